// The in-memory transcode and repackaging calls: the graph each builds for
// a request, what players get from a real slice (read back by ffprobe), and
// how failures reach the host's out-info.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "core/mem.h"
#include "media/aplofile.h"
#include "net/profile.h"
#include "pipelines/repackage_slice_graph.h"
#include "pipelines/transcoder_graph.h"
#include "support/fresh_process.h"
#include "support/stderr_capture.h"
#include "support/test_support.h"
#include "transcode_memory_fuzz.h"
#include "transcode_memory_test_support.h"

#ifdef VUSK_SANITIZE_ADDRESS
// libx265 leaks a few kilobytes at every encoder it opens and closes, also
// through ffmpeg's own command-line tool.
extern "C" char const* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

namespace {

constexpr char kTmOneRay[] =
    R"({"rays":[{"preset":"ultrafast","maxW":640,"maxH":360,"fps":25,"vKbps":800,"aKbps":96,"profile":"main"}]})";
constexpr char kTmThreeRays[] =
    R"({"rays":[{"preset":"ultrafast","maxW":320,"maxH":180,"fps":25,"vKbps":300,"aKbps":64,"profile":"main"},)"
    R"({"preset":"ultrafast","maxW":480,"maxH":270,"fps":25,"vKbps":500,"aKbps":64,"profile":"main"},)"
    R"({"preset":"ultrafast","maxW":640,"maxH":360,"fps":25,"vKbps":800,"aKbps":96,"profile":"main"}]})";
constexpr char kTmHevcLower[] =
    R"({"rays":[{"preset":"ultrafast","maxW":320,"maxH":180,"fps":25,"vKbps":300,"aKbps":64,"encoder":"x265"},)"
    R"({"preset":"ultrafast","maxW":640,"maxH":360,"fps":25,"vKbps":800,"aKbps":96,"profile":"main"}]})";

// The names of a built graph's components, in chain order.
std::vector<std::string> tm_names(Graph const& g) {
    std::vector<std::string> out;
    for (QuarloComponent* c = g.head(); c != nullptr; c = c->next) out.push_back(c->current_name());
    return out;
}

bool tm_has(std::vector<std::string> const& names, std::string const& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

class TranscodeMemoryTest : public ::testing::Test {
protected:
    void TearDown() override { cleanup(cmd); }
    std::string out_info() const { return cmd.outInfo != nullptr ? std::string(cmd.outInfo, cmd.outInfoLen) : ""; }
    // The transcode of the request's input slice, or the repackaging of
    // that slice as the input of ray alone.
    int transcode_or_repackage(bool repackage, int ray) {
        if (!repackage) return quarlo::transcode_in_memory(nullptr, &cmd, true);
        cmd.rayInputs[ray] = cmd.input;
        cmd.rayInputLens[ray] = static_cast<uint32_t>(cmd.inputLen);
        cmd.input = nullptr;
        cmd.inputLen = 0;
        return quarlo::repackage_slice(&cmd);
    }
    TranscodeCommand cmd{};
};

TEST_F(TranscodeMemoryTest, GraphShapeFollowsTheRequest) {
    struct Case {
        char const* what;
        char const* profile;
        int audioTracks;
        int outputKind;
        int dash;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        int altTracks;
        int dashAudio;
        bool fairPlay = false;
    };
    std::vector<Case> const cases = {
        {"one ray", kTmOneRay, 1, 0, 0, {"Demux", "ray_a_aenc", "ray_a_ts", "ray_a_summary"},
         {"Tee", "VideoDecoder", "ray_transform", "ray_b_ts"}, 0, 0},
        {"three rays", kTmThreeRays, 1, 0, 0,
         {"Tee", "VideoDecoder", "ThumbnailComponent", "ray_transform", "ray_a_venc", "ray_a_ts", "ray_b_ts",
          "ray_c_ts", "ray_c_cc_sync_in", "ray_c_summary"},
         {"ray_c_venc", "ray_a_aes_ctr"}, 0, 0},
        {"audio only with DASH", kTmThreeRays, 1, 2, 1, {"ray_a_aac", "ray_b_aac", "ray_c_aac", "ray_c_dash_audio"},
         {"ray_a_ts", "ray_c_ts", "ray_a_ifo", "ray_a_dash_audio", "ray_b_dash_audio", "ray_c_aes_ctr"}, 0, 1},
        {"three audio tracks", kTmOneRay, 3, 0, 1,
         {"alt_0_aenc", "alt_1_aenc", "alt_0_dash_audio", "alt_1_aac", "ray_a_aes_ctr"},
         {"alt_2_aenc", "DashVTTWriter"}, 2, 3},
        {"HEVC lower ray", kTmHevcLower, 1, 0, 0, {"ray_a_aes_cbcs", "ray_b_fp_aac", "ray_b_ts"}, {"ray_a_ts"}, 0, 0},
        // SAMPLE-AES TS takes H.264 only: the HEVC ray's FairPlay form is its 'cbcs' MP4.
        {"HEVC lower ray with FairPlay", kTmHevcLower, 1, 0, 0, {"ray_a_aes_cbcs", "ray_a_ifo", "ray_b_fp_ts"},
         {"ray_a_ts", "ray_a_fp_ts"}, 0, 0, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const& slice = tmtest::first_slice(c.audioTracks);
        ASSERT_FALSE(slice.empty());
        tmtest::init_command(cmd, slice, c.profile);
        cmd.outputKind = c.outputKind;
        cmd.dashEnabled = c.dash;
        cmd.FPenabled = c.fairPlay ? 1 : 0;
        cmd.ifoRayMask = c.fairPlay ? 1 : 0;
        TranscoderGraph g(nullptr, &cmd, true);
        g.BuildGraph();
        auto const names = tm_names(g);
        for (auto const& n : c.present) EXPECT_TRUE(tm_has(names, n)) << n;
        for (auto const& n : c.absent) EXPECT_FALSE(tm_has(names, n)) << n;
        EXPECT_EQ(cmd.numAltTracks, c.altTracks);
        EXPECT_EQ(cmd.numDashAudio, c.dashAudio);
        EXPECT_FALSE(g.has_errors());
    }
}

TEST_F(TranscodeMemoryTest, OneRaySliceBecomesTsThatFfprobeReads) {
    auto const& slice = tmtest::first_slice();
    ASSERT_FALSE(slice.empty());
    tmtest::init_command(cmd, slice, kTmOneRay);
    EXPECT_EQ(quarlo::transcode_in_memory(nullptr, &cmd, true), 0) << out_info();
    EXPECT_EQ(out_info(), "null\n");
    EXPECT_EQ(cmd.numRays, 1);
    ASSERT_NE(cmd.dests[0], nullptr);
    ASSERT_GT(cmd.destLens[0], 0);
    std::string const ts = tmtest::write_out("tm_one_ray.ts", cmd.dests[0], static_cast<size_t>(cmd.destLens[0]));
    std::string const probe = tmtest::probe_streams(ts);
    // Every video frame of the slice, at the ray's size.
    int const frames = tmtest::video_frames(slice);
    EXPECT_GT(frames, 25);
    EXPECT_NE(probe.find("h264,640,360," + std::to_string(frames) + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
    std::filesystem::remove(ts);
}

TEST_F(TranscodeMemoryTest, HostOutInfoKeysAndErrorsAreKept) {
    cmd.outInfo = static_cast<char*>(QuarloMalloc(64));
    strcpy(cmd.outInfo, R"({"host":7,"errors":["mine"]})");
    quarlo::update_out_info_json(&cmd, std::string("malformed slice"));
    EXPECT_EQ(out_info(), "{\"errors\":[\"mine\",\"malformed slice\"],\"host\":7}\n");
    EXPECT_EQ(strlen(cmd.outInfo), cmd.outInfoLen);
    quarlo::update_out_info_json(&cmd, std::list<std::shared_ptr<Error>>());
    EXPECT_EQ(out_info(), "{\"errors\":[\"mine\",\"malformed slice\"],\"host\":7}\n");
}

// The host's texts nested deeper than the JSON reader goes are texts that do
// not parse: the work info is left out, the out-info starts anew.
TEST_F(TranscodeMemoryTest, HostTextsNestedTooDeepAreNoJson) {
    std::string const deep(100000, '[');
    quarlo_test::LogCapture quiet(3);
    EXPECT_NO_THROW(TranscoderGraph(deep.c_str(), &cmd, true));
    EXPECT_TRUE(quiet.logged("Failed to parse work info"));
    // The out-info is read again as the failure is noted: nothing may leave the call.
    tmtest::init_command(cmd, {}, kTmOneRay);
    cmd.outInfo = static_cast<char*>(QuarloMalloc(deep.size() + 1));
    memcpy(cmd.outInfo, deep.c_str(), deep.size() + 1);
    int result = -1;
    EXPECT_NO_THROW(result = quarlo::transcode_in_memory(nullptr, &cmd, false));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out_info().rfind("{\"errors\":[\"", 0), 0u) << out_info().substr(0, 80);
}

TEST_F(TranscodeMemoryTest, BadInputIsAnErrorResultNeverAnException) {
    std::mt19937 rng(100);
    std::vector<uint8_t> noise(4096);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    struct Case {
        char const* what;
        std::vector<uint8_t> slice;
        char const* profile;
        bool dolby;
        char const* text;  // part of the out-info's error
    };
    std::vector<uint8_t> truncated = tmtest::first_slice();
    truncated.resize(truncated.size() / 2);
    // A slice whose caption track's frames carry no picture to hold their SEI.
    std::ifstream seed(std::string(VUSK_TEST_DATA_DIR) + "/slicing/ssreader_fuzz/av_captions_meta.zevi", std::ios::binary);
    std::vector<uint8_t> const captions((std::istreambuf_iterator<char>(seed)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(captions.empty());
    std::vector<Case> const cases = {
        {"random bytes", noise, kTmOneRay, false, ""},
        {"empty slice", {}, kTmOneRay, false, "no input slice"},
        {"profile without rays", tmtest::first_slice(), R"({"rays":[]})", false, "the profile has no rays"},
        {"profile not JSON", tmtest::first_slice(), "{{", false, ""},
        {"truncated slice", truncated, kTmThreeRays, true, ""},
        {"captions without pictures", captions, kTmThreeRays, true, "holds no picture"},
    };
    quarlo_test::LogCapture quiet(3);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        tmtest::init_command(cmd, c.slice, c.profile);
        EXPECT_EQ(quarlo::transcode_in_memory(nullptr, &cmd, c.dolby), 1);
        std::string const info = out_info();
        EXPECT_EQ(info.rfind("{\"errors\":[\"", 0), 0u) << info;
        EXPECT_EQ(info.back(), '\n');
        // What is wrong with the slice, not an assertion with a source path.
        EXPECT_EQ(info.find("assertion failed"), std::string::npos) << info;
        EXPECT_EQ(info.find(".cpp:"), std::string::npos) << info;
        EXPECT_NE(info.find(c.text), std::string::npos) << info;
        // No buffer, and nothing that claims one.
        EXPECT_EQ(cmd.numRays, 0);
        EXPECT_EQ(cmd.numDashAudio, 0);
        EXPECT_EQ(cmd.thumbnailLen, 0);
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(cmd.dests[i], nullptr);
            EXPECT_EQ(cmd.destLens[i], 0) << i;
            EXPECT_EQ(cmd.FPdestLens[i], 0) << i;
            EXPECT_EQ(cmd.dashMediaLens[i], 0) << i;
            EXPECT_EQ(cmd.summaryLens[i], 0) << i;
            EXPECT_EQ(cmd.dolbyLens[i], 0) << i;
        }
        cleanup(cmd);
    }
    EXPECT_EQ(quarlo::transcode_in_memory(nullptr, nullptr, true), 1);
}

TEST_F(TranscodeMemoryTest, RepackagingBuildsGraphsOnlyForRaysWithInput) {
    auto const& slice = tmtest::first_slice();
    ASSERT_FALSE(slice.empty());
    tmtest::init_command(cmd, {}, kTmThreeRays);
    cmd.FPenabled = 1;
    // Both ray graphs write index entries at once, each into its own slots.
    cmd.ifoRayMask = 0b101;
    cmd.ifoInterval = 1;
    for (int i : {0, 2}) {
        cmd.rayInputs[i] = slice.data();
        cmd.rayInputLens[i] = static_cast<uint32_t>(slice.size());
    }
    EXPECT_EQ(quarlo::repackage_slice(&cmd), 0) << out_info();
    EXPECT_NE(cmd.FPdests[0], nullptr);
    EXPECT_EQ(cmd.FPdests[1], nullptr);
    EXPECT_NE(cmd.FPdests[2], nullptr);
    EXPECT_NE(cmd.summaries[2], nullptr);
    ASSERT_GE(cmd.numIFOs, 2);
    for (int slot = 0; slot < 32; ++slot) {
        bool const used = slot < 2 * cmd.numIFOs;
        EXPECT_EQ(cmd.ifos[slot] != nullptr, used) << slot;
        EXPECT_EQ(cmd.FPifos[slot] != nullptr, used) << slot;
    }
}

// A ray input of random bytes, or cut short, beside a whole slice: an error
// result with its text in the out-info, no output of any ray, no exception.
TEST_F(TranscodeMemoryTest, RepackagingABadRayInputIsAnErrorResult) {
    auto const& slice = tmtest::first_slice();
    ASSERT_FALSE(slice.empty());
    std::mt19937 rng(1117);
    std::vector<uint8_t> noise(4096);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> const cut(slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(slice.size() / 2));
    quarlo_test::LogCapture quiet(4);
    for (std::vector<uint8_t> const* bad : {&std::as_const(noise), &cut}) {
        SCOPED_TRACE(bad == &noise ? "random bytes" : "cut short");
        tmtest::init_command(cmd, {}, kTmThreeRays);
        cmd.FPenabled = 1;
        for (int i : {0, 2}) {
            cmd.rayInputs[i] = slice.data();
            cmd.rayInputLens[i] = static_cast<uint32_t>(slice.size());
        }
        cmd.rayInputs[1] = bad->data();
        cmd.rayInputLens[1] = static_cast<uint32_t>(bad->size());
        int result = -1;
        EXPECT_NO_THROW(result = quarlo::repackage_slice(&cmd));
        EXPECT_EQ(result, 1);
        EXPECT_EQ(out_info().rfind("{\"errors\":[\"", 0), 0u) << out_info();
        EXPECT_EQ(out_info().find("assertion failed"), std::string::npos) << out_info();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(cmd.FPdests[i], nullptr) << i;
        cleanup(cmd);
    }
}

// A slice declaring a subtitle track (media index 5) ahead of slice's own
// records; the reader keeps the first stream header.
std::vector<uint8_t> tm_with_subtitle_track(std::vector<uint8_t> const& slice) {
    APMemoryWriter w;
    w.WriteHeader();
    APCaptionInfo info;
    info.mediaIndex = 5;
    info.subtype = 2;
    info.Write(&w);
    unsigned char* p = w.AllData();
    std::vector<uint8_t> out(p, p + w.totalBytes);
    QuarloFree(p);
    out.insert(out.end(), slice.begin(), slice.end());
    return out;
}

// DASH WebVTT segments come only with a slice that has subtitles: none at
// all for one without, from the transcode and from the repackaging.
TEST_F(TranscodeMemoryTest, DashWebVttOnlyForSlicesWithSubtitles) {
    auto const& plain = tmtest::first_slice();
    ASSERT_FALSE(plain.empty());
    std::vector<uint8_t> const subtitled = tm_with_subtitle_track(plain);
    std::string keys;
    for (int k = 0; k < 16; ++k) keys += "00112233445566778899aabbccddeeff";
    for (bool repackage : {false, true}) {
        for (auto const* slice : {&plain, &subtitled}) {
            bool const withSubtitles = slice == &subtitled;
            SCOPED_TRACE(std::string(repackage ? "repackaged" : "transcoded") + (withSubtitles ? ", subtitles" : ""));
            tmtest::init_command(cmd, *slice, kTmOneRay);
            cmd.dashEnabled = 1;
            cmd.dashKeys = keys.c_str();
            cmd.dashKeyIds = keys.c_str();
            ASSERT_EQ(transcode_or_repackage(repackage, 0), 0) << out_info();
            EXPECT_NE(cmd.dashInit[0], nullptr);
            int written = 0;
            for (int i = 0; i < 64; ++i) written += cmd.dashVttInit[i] != nullptr && cmd.dashVtt[i] != nullptr;
            EXPECT_EQ(written, withSubtitles ? 64 : 0);
            cleanup(cmd);
        }
    }
}

// Requests neither call can take are refused by both alike, with the same
// text and no output: no input slice at all; a slice with no track at all
// (one byte, or only the first 12 bytes of a real one: its stream header)
// is malformed; a profile of more rays than the record's 32 slots, or with
// an entry no ray can have (a bit rate below 0, a frame rate not above 0
// or neither whole nor NTSC, rays that are no list), is refused before
// anything is built or written, naming the ray and the member.
TEST_F(TranscodeMemoryTest, RequestsNeitherCallCanTakeAreRefusedAlike) {
    auto const& slice = tmtest::first_slice();
    ASSERT_GE(slice.size(), 12u);
    std::string wide = R"({"rays":[)";
    for (int i = 0; i < 5000; ++i) {
        wide += std::string(i > 0 ? "," : "") +
                R"({"preset":"ultrafast","maxW":640,"maxH":360,"fps":25,"vKbps":800,"aKbps":96})";
    }
    wide += "]}";
    struct Case {
        char const* what;
        std::vector<uint8_t> slice;
        char const* profile;
        std::string error;  // as the out-info's JSON writes it
    };
    // A lower ray with the members given, under a top ray.
    auto const lower = [](char const* members) {
        return std::string(R"({"rays":[{"preset":"ultrafast","maxW":320,"maxH":180,"aKbps":64,)") + members +
               R"(},{"preset":"ultrafast","maxW":640,"maxH":360,"fps":25,"vKbps":800}]})";
    };
    std::string const negativeRate = lower(R"("fps":25,"vKbps":-800)");
    std::string const noFps = lower(R"("vKbps":300,"fps":0)");
    std::string const halfFps = lower(R"("vKbps":300,"fps":0.5)");
    std::string const negativeFps = lower(R"("vKbps":300,"fps":-30)");
    std::string const oddFps = lower(R"("vKbps":300,"fps":29.5)");
    char const* const ray0 = R"(failed to parse Profile: \"rays\"[0] has )";
    char const* const notNtsc = ", which is neither a whole frame rate nor an NTSC rate (such as 23.976, 29.97 or 59.94)";
    std::vector<Case> const cases = {
        {"no slice", {}, kTmThreeRays, "no input slice"},
        {"one byte", {slice.begin(), slice.begin() + 1}, kTmThreeRays, "malformed slice"},
        {"stream header alone", {slice.begin(), slice.begin() + 12}, kTmThreeRays, "malformed slice"},
        {"5000 rays", slice, wide.c_str(), "the profile has 5000 rays; a request has room for 32"},
        {"vKbps -800", slice, negativeRate.c_str(), std::string(ray0) + R"(\"vKbps\": -800, which is below 0)"},
        {"fps 0", slice, noFps.c_str(), std::string(ray0) + R"(\"fps\": 0, and a frame rate must be above 0)"},
        {"fps -30", slice, negativeFps.c_str(), std::string(ray0) + R"(\"fps\": -30, and a frame rate must be above 0)"},
        {"fps 0.5", slice, halfFps.c_str(), std::string(ray0) + R"(\"fps\": 0.5)" + notNtsc},
        {"fps 29.5", slice, oddFps.c_str(), std::string(ray0) + R"(\"fps\": 29.5)" + notNtsc},
        {"rays an object", slice, R"({"rays":{}})", R"(failed to parse Profile: \"rays\" is {}, not an array of rays)"},
    };
    quarlo_test::LogCapture quiet(3);
    for (auto const& c : cases) {
        for (bool repackage : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (repackage ? ", repackaged" : ", transcoded"));
            tmtest::init_command(cmd, c.slice, c.profile);
            cmd.FPenabled = 1;
            EXPECT_EQ(transcode_or_repackage(repackage, 0), 1);
            EXPECT_EQ(out_info(), "{\"errors\":[\"" + c.error + "\"]}\n");
            EXPECT_EQ(cmd.numRays, 0);  // a failed call claims no ray
            EXPECT_EQ(cmd.FPdests[0], nullptr);
            EXPECT_EQ(cmd.summaries[0], nullptr);
            cleanup(cmd);
        }
    }
}

// What the record claims without holding it: an output length whose buffer
// is not there (or a buffer without its length), a WebVTT mask bit without
// its document, counts beyond the buffers.
std::vector<std::string> tm_stale_claims(TranscodeCommand const& c) {
    std::vector<std::string> out;
    auto pairs = [&out](char const* name, int32_t const* lens, auto const* ptrs, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if ((lens[i] != 0) != (ptrs[i] != nullptr)) out.push_back(std::string(name) + "[" + std::to_string(i) + "]");
        }
    };
#define TM_PAIRS(lens, ptrs) pairs(#ptrs, c.lens, c.ptrs, std::size(c.ptrs))
    TM_PAIRS(destLens, dests);
    TM_PAIRS(FPdestLens, FPdests);
    TM_PAIRS(dashMediaLens, dashMedia);
    TM_PAIRS(dashInitLens, dashInit);
    TM_PAIRS(dashAudioMediaLens, dashAudioMedia);
    TM_PAIRS(dashAudioInitLens, dashAudioInit);
    TM_PAIRS(dashVttInitLens, dashVttInit);
    TM_PAIRS(dashVttLens, dashVtt);
    TM_PAIRS(cbcsMediaLens, cbcsMedia);
    TM_PAIRS(cbcsInitLens, cbcsInit);
    TM_PAIRS(altTrackLens, altTracks);
    TM_PAIRS(FPaltTrackLens, FPaltTracks);
    TM_PAIRS(altSummaryLens, altSummaries);
    TM_PAIRS(dolbyLens, dolby);
    TM_PAIRS(dolbySummaryLens, dolbySummaries);
    TM_PAIRS(dolby6Lens, dolby6);
    TM_PAIRS(dolby6SummaryLens, dolby6Summaries);
    TM_PAIRS(FPdolbyLens, FPdolby);
    TM_PAIRS(FPdolbySummaryLens, FPdolbySummaries);
    TM_PAIRS(FPdolby6Lens, FPdolby6);
    TM_PAIRS(FPdolby6SummaryLens, FPdolby6Summaries);
    TM_PAIRS(dashDolbyInitLens, dashDolbyInit);
    TM_PAIRS(dashDolbyMediaLens, dashDolbyMedia);
    TM_PAIRS(dashDolby6InitLens, dashDolby6Init);
    TM_PAIRS(dashDolby6MediaLens, dashDolby6Media);
    TM_PAIRS(summaryLens, summaries);
    TM_PAIRS(ifoLens, ifos);
    TM_PAIRS(FPifoLens, FPifos);
    TM_PAIRS(FPifoInitLens, FPifoInit);
    TM_PAIRS(FPifoMediaLens, FPifoMedia);
#undef TM_PAIRS
    pairs("primaryAacTrack", &c.primaryAacTrackLen, &c.primaryAacTrack, 1);
    pairs("primaryAacSummary", &c.primaryAacSummaryLen, &c.primaryAacSummary, 1);
    pairs("thumbnail", &c.thumbnailLen, &c.thumbnail, 1);
    for (int i = 0; i < 64; ++i) {
        if (((c.vttMask >> i) & 1u) != (c.vtt[i] != nullptr ? 1u : 0u)) out.push_back("vtt[" + std::to_string(i) + "]");
    }
    int dashAudio = 0;
    for (auto const* p : c.dashAudioInit) dashAudio += p != nullptr;
    if (c.numDashAudio != dashAudio) out.push_back("numDashAudio " + std::to_string(c.numDashAudio));
    if (c.numIFOs > 0 && c.ifos[0] == nullptr && c.FPifoInit[0] == nullptr) out.push_back("numIFOs");
    if (c.numAltTracks > 0 && c.altTracks[0] == nullptr && c.FPaltTracks[0] == nullptr && c.dashAudioInit[1] == nullptr) {
        out.push_back("numAltTracks");
    }
    return out;
}

// A call on a record an earlier call filled claims only what it writes:
// the host's transcode_command_cleanup released the earlier buffers but
// left their lengths and counts (or the host did not call it at all: the
// call releases them itself). After a three-ray call with FairPlay, DASH,
// subtitles, two audio tracks and I-frame indexes, a
// one-ray transcode after the host's cleanup, then a one-ray repackaging
// without it, each leave every other slot empty and zero.
TEST_F(TranscodeMemoryTest, EachCallClaimsOnlyTheOutputsItWrote) {
    auto const& plain = tmtest::first_slice();
    auto const& two = tmtest::first_slice(2);
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(two.empty());
    std::vector<uint8_t> const subtitled = tm_with_subtitle_track(two);
    std::string keys;
    for (int k = 0; k < 16; ++k) keys += "00112233445566778899aabbccddeeff";
    tmtest::init_command(cmd, subtitled, kTmThreeRays);
    cmd.FPenabled = 1;
    cmd.dashEnabled = 1;
    cmd.dashKeys = keys.c_str();
    cmd.dashKeyIds = keys.c_str();
    cmd.ifoRayMask = 0b111;
    ASSERT_EQ(quarlo::transcode_in_memory(nullptr, &cmd, true), 0) << out_info();
    ASSERT_NE(cmd.FPdests[1], nullptr);
    ASSERT_NE(cmd.dashVtt[0], nullptr);
    ASSERT_EQ(cmd.numDashAudio, 2);
    ASSERT_EQ(cmd.numAltTracks, 1);
    EXPECT_EQ(tm_stale_claims(cmd), std::vector<std::string>{});

    struct Call {
        char const* what;
        bool hostCleanup;  // before it
        bool repackage;
    } const calls[] = {{"a transcode after the host's cleanup", true, false},
                       {"a repackaging without it", false, true}};
    for (auto const& c : calls) {
        SCOPED_TRACE(c.what);
        if (c.hostCleanup) transcode_command_cleanup(&cmd);
        // What a slice with cues and captions would have left as well (the
        // subtitle track above has no cue).
        cmd.vttMask = 0b101;
        cmd.captionChannels = 3;
        // The host's next request on the same record: one ray, nothing else.
        cmd.profile = kTmOneRay;
        cmd.FPenabled = c.repackage ? 1 : 0;
        cmd.dashEnabled = 0;
        cmd.ifoRayMask = 0;
        cmd.input = plain.data();
        cmd.inputLen = static_cast<int32_t>(plain.size());
        ASSERT_EQ(transcode_or_repackage(c.repackage, 0), 0) << out_info();
        EXPECT_EQ(tm_stale_claims(cmd), std::vector<std::string>{});
        EXPECT_EQ(cmd.numRays, 1);
        EXPECT_EQ(cmd.numDashAudio, 0);
        EXPECT_EQ(cmd.numAltTracks, 0);
        EXPECT_EQ(cmd.numIFOs, 0);
        EXPECT_EQ(cmd.vttMask, 0u);
        EXPECT_EQ(cmd.captionChannels, 0);
        for (int i = 1; i < 32; ++i) {
            EXPECT_EQ(cmd.destLens[i], 0) << i;
            EXPECT_EQ(cmd.FPdestLens[i], 0) << i;
        }
        EXPECT_EQ(cmd.dests[0] != nullptr, !c.repackage);
        EXPECT_EQ(cmd.FPdests[0] != nullptr, c.repackage);
        cmd.rayInputs[0] = nullptr;
        cmd.rayInputLens[0] = 0;
    }
}

TEST_F(TranscodeMemoryTest, ThreeRaysGiveTsAtEachRaySize) {
    auto const& slice = tmtest::first_slice();
    ASSERT_FALSE(slice.empty());
    tmtest::init_command(cmd, slice, kTmThreeRays);
    // Two rays ask for I-frame indexes: their writers run in parallel and
    // share the index slots, entry n of the k-th asked ray in slot 2n + k.
    cmd.ifoRayMask = 0b101;
    cmd.ifoInterval = 1;
    ASSERT_EQ(quarlo::transcode_in_memory(nullptr, &cmd, true), 0) << out_info();
    EXPECT_EQ(cmd.numRays, 3);
    char const* const sizes[] = {"h264,320,180,", "h264,480,270,", "h264,640,360,"};
    ASSERT_GE(cmd.numIFOs, 2);
    ASSERT_LE(cmd.numIFOs, 16);
    for (int slot = 0; slot < 32; ++slot) {
        SCOPED_TRACE("index slot " + std::to_string(slot));
        if (slot >= 2 * cmd.numIFOs) {
            EXPECT_EQ(cmd.ifos[slot], nullptr);
            continue;
        }
        ASSERT_NE(cmd.ifos[slot], nullptr);
        std::string const ts = tmtest::write_out("tm_ifo" + std::to_string(slot) + ".ts", cmd.ifos[slot],
                                                 static_cast<size_t>(cmd.ifoLens[slot]));
        std::string const probe = tmtest::probe_streams(ts);
        // One key frame, at the size of the ray it indexes.
        EXPECT_NE(probe.find(std::string(sizes[slot % 2 == 0 ? 0 : 2]) + "1\n"), std::string::npos) << probe;
        std::filesystem::remove(ts);
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(cmd.dests[i], nullptr);
        std::string const ts = tmtest::write_out("tm_ray" + std::to_string(i) + ".ts", cmd.dests[i],
                                                 static_cast<size_t>(cmd.destLens[i]));
        std::string const probe = tmtest::probe_streams(ts);
        EXPECT_NE(probe.find(sizes[i]), std::string::npos) << probe;
        EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
        EXPECT_NE(cmd.summaries[i], nullptr);
        std::filesystem::remove(ts);
    }
    EXPECT_NE(cmd.thumbnail, nullptr);
}

// The cenc fragmented MP4 passes ffprobe and decrypts, with the key, to the
// pictures of the clear TS of the same slice.
TEST_F(TranscodeMemoryTest, CencFmp4DecryptsToTheClearPictures) {
    auto const& slice = tmtest::first_slice();
    ASSERT_FALSE(slice.empty());
    std::string keys;
    for (int k = 0; k < 16; ++k) keys += "00112233445566778899aabbccddeeff";
    std::string const keyIds(16 * 32, 'a');
    tmtest::init_command(cmd, slice, kTmOneRay);
    cmd.dashEnabled = 1;
    cmd.dashKeys = keys.c_str();
    cmd.dashKeyIds = keyIds.c_str();
    ASSERT_EQ(quarlo::transcode_in_memory(nullptr, &cmd, true), 0) << out_info();
    ASSERT_NE(cmd.dashInit[0], nullptr);
    ASSERT_NE(cmd.dashMedia[0], nullptr);
    ASSERT_NE(cmd.dests[0], nullptr);
    std::string const init(reinterpret_cast<char const*>(cmd.dashInit[0]), static_cast<size_t>(cmd.dashInitLens[0]));
    EXPECT_NE(init.find("tenc"), std::string::npos);  // protected: the check below decrypts
    std::vector<uint8_t> mp4(cmd.dashInit[0], cmd.dashInit[0] + cmd.dashInitLens[0]);
    mp4.insert(mp4.end(), cmd.dashMedia[0], cmd.dashMedia[0] + cmd.dashMediaLens[0]);
    std::string const fmp4 = tmtest::write_out("tm_cenc.mp4", mp4.data(), mp4.size());
    std::string const ts = tmtest::write_out("tm_clear.ts", cmd.dests[0], static_cast<size_t>(cmd.destLens[0]));
    int const frames = tmtest::video_frames(slice);
    EXPECT_NE(tmtest::probe_streams(fmp4).find("h264,640,360," + std::to_string(frames)), std::string::npos)
        << tmtest::probe_streams(fmp4);
    auto md5 = [](std::vector<std::string> pre, std::string const& path) {
        std::vector<std::string> args = {"ffmpeg", "-v", "error"};
        args.insert(args.end(), pre.begin(), pre.end());
        for (char const* a : {"-i", path.c_str(), "-map", "0:v", "-f", "framemd5", "-"}) args.emplace_back(a);
        auto r = quarlo_test::run_program(args);
        std::string hashes;  // the hash column of each frame line
        size_t at = 0;
        while (at < r.output.size()) {
            size_t const end = r.output.find('\n', at);
            std::string const line = r.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty() && line[0] != '#') hashes += line.substr(line.rfind(',') + 1) + "\n";
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return hashes;
    };
    std::string const clear = md5({}, ts);
    EXPECT_FALSE(clear.empty());
    EXPECT_EQ(md5({"-decryption_key", "00112233445566778899aabbccddeeff"}, fmp4), clear);
    std::filesystem::remove(fmp4);
    std::filesystem::remove(ts);
}

// A file's first video stream as ffprobe shows it with "-select_streams
// v:0 -show_entries packet=pts_time:stream=r_frame_rate": the presentation
// times of its packets, in seconds, in order (its pictures need not decode:
// nothing is decoded), and its frame rate as "num/den". Read in this
// process, without a key: only a decrypting reader keeps its AES context.
struct TmVideo {
    std::vector<double> times;
    std::string rate;
};
TmVideo tm_video_of(std::string const& path) {
    TmVideo out;
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) return out;
    std::unique_ptr<AVFormatContext, ffview::InputClose> input(opened);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return out;
    int video = -1;
    for (unsigned i = 0; i < input->nb_streams && video < 0; ++i) {
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = static_cast<int>(i);
    }
    if (video < 0) return out;
    AVStream const* st = input->streams[video];
    out.rate = std::to_string(st->r_frame_rate.num) + "/" + std::to_string(st->r_frame_rate.den);
    std::unique_ptr<AVPacket, ffview::PacketFree> pkt(av_packet_alloc());
    while (av_read_frame(input.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == video && pkt->pts != AV_NOPTS_VALUE) {
            out.times.push_back(static_cast<double>(pkt->pts) * av_q2d(st->time_base));
        }
        av_packet_unref(pkt.get());
    }
    std::sort(out.times.begin(), out.times.end());
    return out;
}

// The fragmented MP4 of a ray ('cenc' for H.264, 'cbcs' for HEVC) shows each
// picture when the TS of the same slice does, from the first on: in a
// window that starts between two pictures (23.976 fps), too, transcoded or
// repackaged. A ray of "fps" 23.976 keeps every picture of a 23.976 slice
// (the rate is 24000/1001, not 23), and x264 is told that rate.
TEST_F(TranscodeMemoryTest, Fmp4PicturesShowWhenTheTsOnesDo) {
    auto const& ntsc = tmtest::ntsc_slices();
    ASSERT_GE(ntsc.size(), 2u);
    auto const& second = ntsc[1];
    std::string keys;
    for (int k = 0; k < 16; ++k) keys += "00112233445566778899aabbccddeeff";
    std::string const ladder =
        R"({"rays":[{"preset":"ultrafast","maxW":160,"maxH":90,"fps":23.976,"vKbps":200,"aKbps":64,"profile":"main"},)"
        R"({"preset":"ultrafast","maxW":160,"maxH":90,"fps":23.976,"vKbps":200,"aKbps":64,"encoder":"x265"},)"
        R"({"preset":"ultrafast","maxW":320,"maxH":180,"fps":23.976,"vKbps":500,"aKbps":96,"profile":"main"}]})";
    std::string const oneRay =
        R"({"rays":[{"preset":"ultrafast","maxW":320,"maxH":180,"fps":23.976,"vKbps":500,"aKbps":96,"profile":"main"}]})";
    enum Mp4 { cenc, cbcs };
    struct Check {
        int ray;  // whose fragmented MP4
        Mp4 kind;
        int tsRay;  // whose TS has the same pictures
    };
    struct Case {
        char const* what;
        std::vector<uint8_t> const& slice;
        char const* profile;
        bool repackage;  // of ray 0; its TS is the FairPlay one
        std::vector<Check> checks;
    } const cases[] = {
        {"25 fps, the top ray", tmtest::first_slice(), kTmOneRay, false, {{0, cenc, 0}}},
        {"23.976 fps, lower H.264 and HEVC rays and the top ray", second, ladder.c_str(), false,
         {{0, cenc, 0}, {1, cbcs, 0}, {2, cenc, 2}}},
        {"23.976 fps, repackaged", second, oneRay.c_str(), true, {{0, cenc, 0}}},
    };
    int const pictures = tmtest::video_frames(second);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.slice.empty());
        tmtest::init_command(cmd, c.slice, c.profile);
        cmd.dashEnabled = 1;
        cmd.dashKeys = keys.c_str();
        cmd.dashKeyIds = keys.c_str();
        cmd.FPenabled = c.repackage ? 1 : 0;
        ASSERT_EQ(transcode_or_repackage(c.repackage, 0), 0) << out_info();
        for (Check const& k : c.checks) {
            SCOPED_TRACE("ray " + std::to_string(k.ray));
            uint8_t* const init = k.kind == cenc ? cmd.dashInit[k.ray] : cmd.cbcsInit[k.ray];
            uint8_t* const media = k.kind == cenc ? cmd.dashMedia[k.ray] : cmd.cbcsMedia[k.ray];
            ASSERT_NE(init, nullptr);
            ASSERT_NE(media, nullptr);
            std::vector<uint8_t> mp4(init, init + (k.kind == cenc ? cmd.dashInitLens : cmd.cbcsInitLens)[k.ray]);
            mp4.insert(mp4.end(), media, media + (k.kind == cenc ? cmd.dashMediaLens : cmd.cbcsMediaLens)[k.ray]);
            uint8_t* const ts = c.repackage ? cmd.FPdests[k.tsRay] : cmd.dests[k.tsRay];
            ASSERT_NE(ts, nullptr);
            std::string const mp4Path = tmtest::write_out("tm_times.mp4", mp4.data(), mp4.size());
            std::string const tsPath = tmtest::write_out(
                "tm_times.ts", ts, static_cast<size_t>((c.repackage ? cmd.FPdestLens : cmd.destLens)[k.tsRay]));
            std::vector<double> const inMp4 = tm_video_of(mp4Path).times;
            TmVideo const tsVideo = tm_video_of(tsPath);
            std::vector<double> const& inTs = tsVideo.times;
            ASSERT_FALSE(inTs.empty());
            // Every picture of the NTSC slice, in every ray.
            if (&c.slice == &second) EXPECT_EQ(static_cast<int>(inTs.size()), pictures);
            ASSERT_EQ(inMp4.size(), inTs.size());
            // The TS counts 90 kHz ticks, the MP4 the slice's 48 kHz ones.
            for (size_t i = 0; i < inTs.size(); ++i) EXPECT_NEAR(inMp4[i], inTs[i], 2e-5) << "picture " << i;
            if (k.ray == 0 && !c.repackage && &c.slice == &second) {
                // The lower ray's encoder was told the rate as its fraction.
                EXPECT_EQ(tsVideo.rate, "24000/1001");
            }
            std::filesystem::remove(mp4Path);
            std::filesystem::remove(tsPath);
        }
        cleanup(cmd);
    }
}

// A graph still running when the wait ends is aborted and joined before the
// call returns, and leaves no output behind.
TEST_F(TranscodeMemoryTest, TimeOutAbortsAndReportsTwo) {
    auto const& slice = tmtest::first_slice();
    ASSERT_FALSE(slice.empty());
    EXPECT_EQ(quarlo::transcode_wait_ms, 60000);
    EXPECT_EQ(quarlo::repackage_wait_ms, 30000);
    quarlo_test::LogCapture quiet(3);
    quarlo::transcode_wait_ms = 1;
    tmtest::init_command(cmd, slice, kTmThreeRays);
    int const transcoded = quarlo::transcode_in_memory(nullptr, &cmd, true);
    quarlo::transcode_wait_ms = 60000;
    EXPECT_EQ(transcoded, 2);
    EXPECT_NE(out_info().find("transcode did not finish before timeout deadline"), std::string::npos) << out_info();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cmd.dests[i], nullptr);
    cleanup(cmd);

    quarlo::repackage_wait_ms = 1;
    tmtest::init_command(cmd, {}, kTmThreeRays);
    cmd.FPenabled = 1;
    cmd.ifoRayMask = 0b111;  // every ray graph writes index entries
    for (int i = 0; i < 3; ++i) {
        cmd.rayInputs[i] = slice.data();
        cmd.rayInputLens[i] = static_cast<uint32_t>(slice.size());
    }
    int const repackaged = quarlo::repackage_slice(&cmd);
    quarlo::repackage_wait_ms = 30000;
    EXPECT_EQ(repackaged, 2);
    EXPECT_NE(out_info().find("repackaging did not finish before timeout deadline"), std::string::npos) << out_info();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cmd.FPdests[i], nullptr);
}

// FFmpeg's own log (libavcodec's AAC encoder reports "Qavg" as it closes)
// goes into the engine's log, never to the host's standard error, also for
// a host whose first call into the engine is a transcode (nothing set the
// log up before it): a process of its own.
TEST(TranscodeMemoryStderr, FfmpegLogsIntoTheEngineLogOnly) {
    quarlo_test::in_fresh_process([] {
        auto const& slice = tmtest::first_slice();
        ASSERT_FALSE(slice.empty());
        TranscodeCommand cmd;
        tmtest::init_command(cmd, slice, kTmThreeRays);
        quarlo_test::LogCapture log(-1);
        quarlo_test::StderrCapture err;
        int const r = quarlo::transcode_in_memory(nullptr, &cmd, true);
        std::string const text = err.text();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(quarlo_test::ffmpeg_line_in(text), "") << text.substr(0, 2000);
        EXPECT_TRUE(log.logged("Qavg"));
        cleanup(cmd);
    });
}

// The fuzz target's seed corpus (engine slices, whole and cut short, and
// the fuzzer's findings), replayed in every build: whole slices transcode,
// cut ones are errors.
TEST(TranscodeMemoryFuzzCorpus, SeedsRunClean) {
    quarlo_test::LogCapture quiet(4);
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/pipelines/transcode_memory_fuzz";
    int seeds = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int const r = transcode_memory_fuzz::run_one(bytes.data(), bytes.size());
        std::string const name = entry.path().filename().string();
        if (name.rfind("slice_", 0) == 0) {
            EXPECT_EQ(r, name.find("truncated") != std::string::npos ? 1 : 0);
        } else {
            EXPECT_GE(r, 0);  // findings kept as seeds: any result, no crash
        }
        ++seeds;
    }
    EXPECT_GE(seeds, 3);
}

// With QUARLO_DOT_FILE_DIR set, each call leaves its graph as
// "encodergraph.dot" there.
TEST_F(TranscodeMemoryTest, GraphPictureGoesToTheDotFolder) {
    auto const& slice = tmtest::first_slice();
    ASSERT_FALSE(slice.empty());
    std::string const dir = ffdemux_test::media_dir().path("tm_dot_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("QUARLO_DOT_FILE_DIR", dir.c_str(), 1);
    tmtest::init_command(cmd, slice, kTmOneRay);
    int const r = quarlo::transcode_in_memory(nullptr, &cmd, true);
    unsetenv("QUARLO_DOT_FILE_DIR");
    EXPECT_EQ(r, 0) << out_info();
    std::ifstream dot(dir + "/encodergraph.dot");
    std::string const text((std::istreambuf_iterator<char>(dot)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ray_a_ts"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// A slice of one caption track has nothing to transcode: an error, and the
// host's own keys stay in the out-info.
TEST_F(TranscodeMemoryTest, CaptionOnlySliceIsMalformed) {
    APMemoryWriter w;
    w.WriteHeader();
    APCaptionInfo info;
    info.mediaIndex = 0;
    info.subtype = 1;
    info.Write(&w);
    APTimeMarker tm;
    tm.start = 0;
    tm.end = 196608;
    tm.Write(&w);
    APFrame f;
    f.mediaIndex = 0;
    f.pts = f.dts = 0;
    f.data.assign("\xfc\x94\x20", 3);
    f.Write(&w);
    unsigned char* p = w.AllData();
    std::vector<uint8_t> const slice(p, p + w.totalBytes);
    QuarloFree(p);
    quarlo_test::LogCapture quiet(3);
    for (char const* host : {"", R"({"host":"x"})"}) {
        SCOPED_TRACE(host);
        tmtest::init_command(cmd, slice, kTmOneRay);
        if (*host != 0) {
            cmd.outInfo = static_cast<char*>(QuarloMalloc(strlen(host) + 1));
            strcpy(cmd.outInfo, host);
        }
        EXPECT_EQ(quarlo::transcode_in_memory(nullptr, &cmd, true), 1);
        EXPECT_EQ(out_info(), *host != 0 ? "{\"errors\":[\"malformed slice\"],\"host\":\"x\"}\n"
                                         : "{\"errors\":[\"malformed slice\"]}\n");
        cleanup(cmd);
    }
}

TEST_F(TranscodeMemoryTest, RepackagingGraphShapeFollowsTheRequest) {
    struct Case {
        char const* what;
        char const* profile;
        int ray;
        int audioTracks;
        int outputKind;
        int dash;
        int fairPlay;
        uint64_t ifo;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        int altTracks;
        int dashAudio;
    };
    std::vector<Case> const cases = {
        {"lower ray, FairPlay and index", kTmThreeRays, 1, 1, 0, 0, 1, 2, {"ray_b", "WindowFilter", "sync", "IFOWriter",
         "FP_TSOut", "ray_b_summary"}, {"Fmp4Writer", "DashVTTWriter", "DashAudio_Ray_B"}, 0, 0},
        {"top ray with DASH", kTmThreeRays, 2, 1, 0, 1, 0, 0, {"ray_c", "sync", "Fmp4Writer", "DashAudio_Ray_C"},
         {"DashVTTWriter", "IFOWriter", "FP_TSOut"}, 0, 1},
        {"audio only, lower ray", kTmThreeRays, 1, 1, 2, 1, 1, 0, {"ADTSOut"}, {"AO_DashAudio_Ray_B", "sync"}, 0, 0},
        {"audio only, top ray", kTmThreeRays, 2, 1, 2, 1, 0, 0, {"AO_DashAudio_Ray_C"}, {"ADTSOut", "sync"}, 0, 1},
        {"one ray, two audio tracks", kTmOneRay, 0, 2, 0, 1, 0, 0, {"DashAudio_Ray_A", "Alt_DashAudio_A"},
         {"DashVTTWriter"}, 1, 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const& slice = tmtest::first_slice(c.audioTracks);
        ASSERT_FALSE(slice.empty());
        tmtest::init_command(cmd, {}, c.profile);
        cmd.rayInputs[c.ray] = slice.data();
        cmd.rayInputLens[c.ray] = static_cast<uint32_t>(slice.size());
        cmd.outputKind = c.outputKind;
        cmd.dashEnabled = c.dash;
        cmd.FPenabled = c.fairPlay;
        cmd.ifoRayMask = c.ifo;
        Profile const profile(c.profile, 48000, true);
        RepackageSliceGraph g(cmd, profile, c.ray);
        auto const names = tm_names(g);
        for (auto const& n : c.present) EXPECT_TRUE(tm_has(names, n)) << n;
        for (auto const& n : c.absent) EXPECT_FALSE(tm_has(names, n)) << n;
        EXPECT_EQ(cmd.numAltTracks, c.altTracks);
        EXPECT_EQ(cmd.numDashAudio, c.dashAudio);
    }
}

}  // namespace
