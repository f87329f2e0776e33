// The fragmented-MP4 writer component: which builder serves a ray, where its
// segments land, and how the three settings reach the builder, driven
// through the component's own Init, Consume and Cleanup.
#include <cstring>

#include <json/json.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "captions/transcode_command.h"
#include "core/base64.h"
#include "core/exception.h"
#include "fmp4_test_support.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "mp4/atom.h"
#include "mp4/fmp4_hevc_writer.h"
#include "mp4/fmp4_writer.h"
#include "support/component_harness.h"
#include "support/ffmpeg_view.h"
#include "support/test_support.h"

namespace {

// Drives Fmp4Writer with real H.264 and HEVC pictures and checks what it leaves in a
// TranscodeCommand. The fixture owns the command, the slice's time marker and the summaries of the
// last run; run() builds a harness around a writer, delivers the frames and cleans up, and only
// then do the tests look at the slots. Segments are judged by writing init and media into one file
// for ffmpeg to read, failures by the log or the thrown error. The profile has two rays, H.264 at
// index 0 and HEVC at 1, whose key maps differ on purpose of the key checks.
constexpr char kFmp4WriterProfile[] =
    R"({"rays":[{"preset":"fast","maxW":320,"maxH":240,"fps":25,"vKbps":800,"aKbps":96,"profile":"main","encoder":"libx264"},)"
    R"({"preset":"fast","maxW":320,"maxH":240,"fps":25,"vKbps":600,"aKbps":64,"profile":"main","encoder":"libx265"}],)"
    R"("keymap_for_dash":[0,1],"keymap_for_fairplay":[1,0]})";
// Two 16-byte keys of 32 hex digits each, back to back; the profile's key maps hold indexes into
// them. Ray 1 has index 1 in keymap_for_dash, so 'cenc' takes the second key (0102...), but index
// 0 in keymap_for_fairplay, so 'cbcs' takes the first (2b7e...).
constexpr char kFmp4WriterKeys[] = "2b7e151628aed2a6abf7158809cf4f3c0102030405060708090a0b0c0d0e0f10";
constexpr char kFmp4WriterKids[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

class Fmp4WriterTest : public quarlo_test::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // The tests tell a filled slot from an unused one by its pointer, so all of them have to
        // start out null.
        memset(&cmd, 0, sizeof cmd);
        cmd.profile = kFmp4WriterProfile;
        cmd.dashKeys = kFmp4WriterKeys;
        cmd.dashKeyIds = kFmp4WriterKids;
        snprintf(cmd.assetID, sizeof cmd.assetID, "asset");
        cmd.sliceNumber = 3;
        marker = std::make_shared<APTimeMarker>();
        marker->start = 0;
        // At the 48000 sample rate the graph answers, 96000 ticks are a 2 s slice, room for 50
        // frames of 1920 ticks.
        marker->end = 96000;
    }
    void TearDown() override {
        cleanup(cmd);
        LogCaptureTest::TearDown();
    }

    // Builds one video message on the heap, for the receiver to release. The pictures have no
    // B-frames, so one time serves as both pts and dts, and every message shares the fixture's
    // marker and so belongs to the same slice.
    GraphMessage* frame(int codec, int64_t t, std::vector<uint8_t> const& bytes, bool key) {
        auto* m = new GraphMessage();
        m->vi = std::make_shared<APVideoCodecInfo>();
        m->vi->mediaIndex = 0;
        m->vi->codecID = codec;
        m->tm = marker;
        auto f = std::make_shared<APFrame>();
        f->pts = f->dts = t;
        f->flags = key ? 1 : 0;
        f->data.assign(bytes.data(), bytes.size());
        m->frame = f;
        return m;
    }

    // The H.264 test media (parameter sets in band unless outOfBand) or the
    // HEVC stream, frames frames at 25 fps, through a component's Init,
    // Consume and Cleanup. before runs after Init, after runs after the
    // second frame. Returns the number of messages passed on.
    size_t run(Fmp4Writer& w, bool hevc, int frames, std::function<void(harnesstest::ComponentHarness&)> const& before = {},
               std::function<void(harnesstest::ComponentHarness&)> const& after = {}, bool outOfBand = false,
               bool lengths = false) {
        harnesstest::ComponentHarness h(&w);
        h.graph.reflect_to(&w);
        h.graph.answer("sampleRate", 48000);
        // Track 0 matches the mediaIndex that frame() puts into each message.
        h.graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
        w.Init();
        if (before) before(h);
        size_t passed = 0;
        for (int i = 0; i < frames; ++i) {
            std::vector<std::vector<uint8_t>> units;
            if (hevc) {
                auto const& s = fmp4test::stream();
                if (i == 0) units = {s.vps, s.sps, s.pps};
                // There is no bounds check here, so frames must not exceed the pictures in the
                // stream, 50 for HEVC.
                units.insert(units.end(), s.aus[i].begin(), s.aus[i].end());
            } else {
                auto const& media = tstest::media();
                // With outOfBand set, the H.264 frames carry no parameter sets and the builder
                // depends on the sps_pps_nals setting. The HEVC branch ignores the flag.
                if (i == 0 && !outOfBand) units = {media.sps, media.pps};
                units.insert(units.end(), media.aus[i].begin(), media.aus[i].end());
            }
            // 48000 / 25 gives 1920 ticks a frame, so frame 4 is at 7680. Only the first frame is
            // flagged as a key frame.
            h.deliver(frame(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, int64_t(i) * 1920, tstest::join_units(units, lengths), i == 0));
            if (i == 1 && after) after(h);
            // Summing after each delivery is right only if forwarded() yields just the messages
            // since its previous call; a cumulative list would count 1 + 2 + 3 and so on.
            passed += h.forwarded().size();
        }
        w.Cleanup();
        passed += h.forwarded().size();
        // Copied out because the harness and its graph end with this function, while the tests
        // read the summaries afterwards.
        summaries = h.graph.history("profile_ray_summary");
        return passed;
    }

    static bool ready() { return tstest::media().ok && fmp4test::stream().ok; }

    // Writers keep working on this object through the address they are given, so it has to outlive
    // them.
    TranscodeCommand cmd;
    std::shared_ptr<APTimeMarker> marker;
    std::vector<Json::Value> summaries;
};

TEST_F(Fmp4WriterTest, TheRayCodecPicksTheBuilderAndItsSlots) {
    if (!ready()) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    struct Case {
        int ray;
        char const* scheme;
        bool hevc;
        bool dash, cbcs;
        char const* decryptKey;
    } const cases[] = {
        {0, "cbcs", false, true, false, "2b7e151628aed2a6abf7158809cf4f3c"},  // H.264 is always 'cenc'
        {1, "cenc", true, true, false, "0102030405060708090a0b0c0d0e0f10"},
        {1, "cbcs", true, false, true, "2b7e151628aed2a6abf7158809cf4f3c"},
    };
    std::vector<std::pair<std::string, std::string>> written;  // decryption option, file
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.ray) + c.scheme);
        // The last two cases share ray 1, so slots left from the 'cenc' case would spoil the null
        // checks of the 'cbcs' one.
        cleanup(cmd);
        uint32_t scheme = !strcmp(c.scheme, "cbcs") ? FourCC("cbcs") : FourCC("cenc");
        Fmp4Writer w(&cmd, c.ray, kFmp4WriterKeys, kFmp4WriterKids, scheme, "ray_b_aes");
        EXPECT_EQ(run(w, c.hevc, 10), 10u);
        ASSERT_TRUE(w.writer);
        EXPECT_EQ(dynamic_cast<Fmp4HevcWriter*>(w.writer.get()) != nullptr, c.hevc);
        // Case 0 asks for 'cbcs' on the H.264 ray and must still end up with 'cenc'.
        EXPECT_EQ(w.writer->m_scheme, c.hevc ? scheme : FourCC("cenc"));
        EXPECT_EQ(cmd.dashMedia[c.ray] != nullptr, c.dash);
        EXPECT_EQ(cmd.cbcsMedia[c.ray] != nullptr, c.cbcs);
        // Only the 'cbcs' run is expected to report a ray summary.
        EXPECT_EQ(summaries.size(), c.cbcs ? 1u : 0u);
        if (c.cbcs) {
            EXPECT_EQ(summaries[0]["ray_index"].asInt(), 1);
        }
        uint8_t* init = c.dash ? cmd.dashInit[c.ray] : cmd.cbcsInit[c.ray];
        uint8_t* media = c.dash ? cmd.dashMedia[c.ray] : cmd.cbcsMedia[c.ray];
        ASSERT_NE(media, nullptr);
        std::string path = tstest::temp_path("fmp4_writer_ray" + std::to_string(written.size()) + ".mp4");
        tstest::write_file(path, init, c.dash ? cmd.dashInitLens[c.ray] : cmd.cbcsInitLens[c.ray]);
        // The media goes after the init segment in the same file, since the fragments cannot be
        // decoded without the init's track description.
        tstest::write_file(path, media, c.dash ? cmd.dashMediaLens[c.ray] : cmd.cbcsMediaLens[c.ray], true);
        written.emplace_back(std::string("-decryption_key ") + c.decryptKey, path);
    }
    // Each ray's segments decrypt to its ten pictures (one ffmpeg start for all).
    ASSERT_EQ(written.size(), std::size(cases));
    auto decoded = mp4_test::decode_each(written);
    for (size_t k = 0; k < written.size(); ++k) {
        SCOPED_TRACE(std::to_string(cases[k].ray) + cases[k].scheme);
        // Dropping the "#" header lines leaves one line per decoded picture, so counting line
        // feeds counts pictures.
        std::string frames = mp4_test::other_lines(decoded[k], {"#"});
        EXPECT_EQ(std::count(frames.begin(), frames.end(), '\n'), 10) << frames;
    }

    // An HEVC ray served by both components of a request fills both slot sets.
    cleanup(cmd);
    Fmp4Writer ctr(&cmd, 1, kFmp4WriterKeys, kFmp4WriterKids, FourCC("cenc"), "ray_b_aes_ctr");
    Fmp4Writer cbc(&cmd, 1, kFmp4WriterKeys, kFmp4WriterKids, FourCC("cbcs"), "ray_b_aes_cbcs");
    run(ctr, true, 3);
    // No cleanup between the two runs: the second must leave the first one's slots in place.
    run(cbc, true, 3);
    EXPECT_NE(cmd.dashMedia[1], nullptr);
    EXPECT_NE(cmd.cbcsMedia[1], nullptr);
    EXPECT_NE(cmd.dashInit[1], nullptr);
    EXPECT_NE(cmd.cbcsInit[1], nullptr);
}

TEST_F(Fmp4WriterTest, SettingsReachTheBuilderOnceAndOnlyTheirOwnKeys) {
    if (!ready()) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    auto const& media = tstest::media();
    cmd.dashClear = 1;
    Json::Value first, second;
    first["sps_data"].append(quarlo::b64encode(media.sps.data(), media.sps.size()));
    first["pps_data"].append(quarlo::b64encode(media.pps.data(), media.pps.size()));
    // If this value reached the builder, collecting it would log the exception looked for below.
    second["sps_data"].append("AAAA");
    Fmp4Writer w(&cmd, 0, kFmp4WriterKeys, kFmp4WriterKids, FourCC("cenc"), "ray_a_aes_ctr");
    // The two closing flags fit the settings: parameter sets stay out of the frames, so they can
    // come only from sps_pps_nals, and the units get length prefixes, as input_bitstream_is_avcc
    // announces.
    run(
        w, false, 5,
        [&](harnesstest::ComponentHarness& h) {
            h.graph.SetJSON("sps_pps_nals", first);
            h.graph.SetJSON("sps_pps_nals", second);  // the first value wins
            h.graph.SetInt("sei_inserter_found_captions", 0);
            h.graph.SetInt("input_bitstream_is_avcc", 1);
            h.graph.SetInt("pts_adjust", 48000);  // not this component's
        },
        [&](harnesstest::ComponentHarness& h) { h.graph.SetInt("sei_inserter_found_captions", 1); }, true, true);
    EXPECT_FALSE(logged("CollectSPSData exception"));  // the second value never reached the builder
    EXPECT_TRUE(w.spsPpsApplied);
    EXPECT_TRUE(w.captionsApplied);
    std::vector<uint8_t> seg(cmd.dashMedia[0], cmd.dashMedia[0] + cmd.dashMediaLens[0]);
    // styp is built at the end: captions found mid-slice still give 'ccea'.
    ASSERT_EQ(fmp4test::text(seg, 4, 4), "styp");
    // The first four bytes give the size of styp, so size - 4 is where its last compatible brand
    // starts; in a 24-byte box that is offset 20.
    EXPECT_EQ(fmp4test::text(seg, fmp4test::be32(seg, 0) - 4, 4), "ccea");
    std::string path = tstest::temp_path("fmp4_writer_settings.mp4");
    tstest::write_file(path, cmd.dashInit[0], cmd.dashInitLens[0]);
    tstest::write_file(path, cmd.dashMedia[0], cmd.dashMediaLens[0], true);
    std::string expect;
    // The times expected are 0, 1920, 3840, 5760 and 7680; applying the 48000 of pts_adjust would
    // move them.
    for (int i = 0; i < 5; ++i) expect += std::to_string(i * 1920) + "\n";  // no pts_adjust shift
    EXPECT_EQ(ffview::packet_pts_csv(path, false), expect);
}

TEST_F(Fmp4WriterTest, ARayOutsideTheProfileIsAnErrorWithoutSlot) {
    if (!ready()) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    cmd.dashClear = 1;
    // The profile has rays 0 and 1, so 2 is the first index past the end.
    Fmp4Writer w(&cmd, 2, kFmp4WriterKeys, kFmp4WriterKids, FourCC("cenc"), "ray_c_aes_ctr");
    harnesstest::ComponentHarness h(&w);
    h.graph.answer("sampleRate", 48000);
    h.graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
    w.Init();
    // Init only logs the failed check and returns; the error itself is thrown when the first real
    // video frame arrives.
    EXPECT_TRUE(logged("rayNum < profile.rayCount"));
    EXPECT_FALSE(w.writer);
    // A message without video codec information passes unchanged.
    auto* plain = frame(0, 0, {1, 2, 3}, false);
    plain->vi.reset();
    w.SyncedGraphMessageReady(plain);
    EXPECT_EQ(h.forwarded().size(), 1u);
    auto const& media = tstest::media();
    std::string text = quarlo_test::error_text(
        [&] { w.SyncedGraphMessageReady(frame(AV_CODEC_ID_H264, 0, tstest::join_units({media.sps, media.pps, media.aus[0][0]}, false), true)); });
    EXPECT_NE(text.find("the profile names 2 rays"), std::string::npos) << text;
    // Cleaning up after the error must not publish a segment either, so every slot is checked, not
    // just that of ray 2.
    w.SyncCleanup();
    for (int r = 0; r < 32; ++r) EXPECT_EQ(cmd.dashMedia[r], nullptr);
}

}  // namespace
