// The offline tools end to end: a local file cut into numbered slice files
// that the slice reader reads back with consecutive windows, a slice rebuilt
// from its sources and WebVTT texts, and a poster that ffprobe reads.
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ffdemux_test_support.h"
#include "captions/caption_sei.h"
#include "captions/transcode_command.h"
#include "pipelines/local_slice_tools.h"
#include "pipelines/transcoder_graph.h"
#include "slicing/ssreader.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"
#include "net/json_text.h"
#include "tools/slice_check.h"
#include "video/poster.h"

namespace {

std::string const kLocalToolsProfile =
    R"({"rays":[{"preset":"ultrafast","maxW":320,"maxH":240,"vKbps":300,"fps":15,"encoder":"x264","threads":1}]})";

// One start of ffmpeg makes the three files: a 9 s clip, a 4 s clip with one
// key frame and 4 s of audio alone.
struct LocalToolsMedia {
    std::string clip, clip4, audio, video4;
};

LocalToolsMedia const& local_tools_media() {
    static LocalToolsMedia const m = [] {
        LocalToolsMedia r;
        r.clip4 = ffdemux_test::media_dir().path("local_tools_clip4.mp4");
        r.audio = ffdemux_test::media_dir().path("local_tools_audio.m4a");
        r.video4 = ffdemux_test::media_dir().path("local_tools_video4.mp4");
        std::string const video = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac";
        r.clip = ffdemux_test::media(
            "local_tools_clip.mp4",
            "-y -f lavfi -i testsrc2=size=320x240:rate=15:duration=9 -f lavfi -i sine=frequency=440:duration=9 "
            "-t 4 -map 0:v -map 1:a " + video + " -g 60 " + r.clip4 + " -t 4 -map 1:a -c:a aac " + r.audio +
            " -t 4 -map 0:v -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 60 " + r.video4 +
            " -map 0:v -map 1:a " + video + " -g 15 -shortest");
        return r;
    }();
    return m;
}

std::string local_tools_clip() { return local_tools_media().clip; }
std::string local_tools_clip4() { return local_tools_media().clip4; }
std::string local_tools_audio() { return local_tools_media().audio; }
std::string local_tools_video4() { return local_tools_media().video4; }

// The video descriptions and subtitle texts of a slice file, record by record.
struct LocalToolsRecords {
    std::map<int, APVideoCodecInfo> video;
    std::map<int, int> captionSubtype;
    std::vector<std::string> subtitles;
};

LocalToolsRecords local_tools_records(std::string const& path) {
    LocalToolsRecords r;
    APFileReader reader(path.c_str());
    while (APBase* o = reader.NextObject()) {
        std::unique_ptr<APBase> held(o);
        if (auto* vi = dynamic_cast<APVideoCodecInfo*>(o)) r.video.emplace(vi->mediaIndex, *vi);
        if (auto* ci = dynamic_cast<APCaptionInfo*>(o)) r.captionSubtype[ci->mediaIndex] = ci->subtype;
        auto* f = dynamic_cast<APFrame*>(o);
        if (f != nullptr && r.captionSubtype.count(f->mediaIndex) != 0) {
            r.subtitles.emplace_back(reinterpret_cast<char const*>(f->data.bytes()), f->data.size());
        }
    }
    return r;
}

// The "%08X.ss" files of folder, in order, read back with the slice reader.
std::vector<slicecheck::SliceInfo> local_tools_read(std::string const& folder, std::vector<std::string>* names) {
    std::vector<slicecheck::SliceInfo> slices;
    for (int n = 0;; ++n) {
        std::string const name = qz_strfmt("%08X.ss", static_cast<unsigned>(n));
        std::string const path = folder + "/" + name;
        if (!std::filesystem::exists(path)) break;
        if (names != nullptr) names->push_back(name);
        slices.push_back(slicecheck::read_slice_file(path));
    }
    return slices;
}

void local_tools_expect_contiguous(std::vector<slicecheck::SliceInfo> const& slices, std::string const& scratch) {
    for (size_t i = 0; i < slices.size(); ++i) {
        SCOPED_TRACE("slice " + std::to_string(i));
        EXPECT_TRUE(slices[i].marked);
        if (i > 0) {
            EXPECT_EQ(slices[i].start, slices[i - 1].end);
        }
        EXPECT_LT(slices[i].start, slices[i].end);
        EXPECT_GT(slices[i].audioFrames, 0);
        ASSERT_EQ(slices[i].rays.size(), 1u);
        auto const& ray = slices[i].rays.begin()->second;
        EXPECT_TRUE(ray.keyFlagFirst && ray.idrFirst);
        auto const probed = slicecheck::probe_elementary(ray.codec, ray.elementary, scratch);
        EXPECT_TRUE(probed.ok) << probed.error;
        EXPECT_EQ(probed.width, 320);
        EXPECT_EQ(probed.height, 240);
        EXPECT_EQ(probed.frames, ray.frames);
    }
}

}  // namespace

TEST(LocalFileSliceRun, NumberedSlicesInTheFolderReadBackContiguous) {
    quarlo_test::LogCapture quiet(3);
    quarlo_test::ScratchDir out("vusk_local_slices");
    ASSERT_EQ(quarlo::RunLocalFileSlice(local_tools_clip().c_str(), kLocalToolsProfile.c_str(), out.path("").c_str(), 0,
                                        0, nullptr),
              0);
    std::vector<std::string> names;
    auto const slices = local_tools_read(out.path(""), &names);
    ASSERT_GE(slices.size(), 2u);
    // Nothing but the numbered slices lands there.
    size_t files = 0;
    for (auto const& e : std::filesystem::directory_iterator(out.path(""))) {
        ++files;
        EXPECT_NE(std::find(names.begin(), names.end(), e.path().filename().string()), names.end()) << e.path();
    }
    EXPECT_EQ(files, slices.size());
    local_tools_expect_contiguous(slices, out.path("probe.h264"));
}

TEST(LocalFileSliceRun, WithoutAFolderTheSlicesLandInTheWorkingFolder) {
    quarlo_test::LogCapture quiet(3);
    quarlo_test::ScratchDir cwd("vusk_local_cwd");
    std::string const clip = local_tools_clip();
    std::filesystem::path const before = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path(""));
    // From the first slice's end to the second's: "trimDur" ends the source
    // at 8 s, the trimmer cuts away its first 4 s.
    int const rc = quarlo::RunLocalFileSlice(clip.c_str(), kLocalToolsProfile.c_str(), nullptr, 1, 2, nullptr);
    std::filesystem::current_path(before);
    ASSERT_EQ(rc, 0);
    auto const slices = local_tools_read(cwd.path(""), nullptr);
    ASSERT_EQ(slices.size(), 1u);
    local_tools_expect_contiguous(slices, cwd.path("probe.h264"));
}

TEST(LocalFileSliceRun, UnwritableFolderOrUnreadableSourceFailsWithALogLine) {
    quarlo_test::LogCapture log(3);
    quarlo_test::ScratchDir out("vusk_local_bad");
    EXPECT_EQ(quarlo::RunLocalFileSlice(local_tools_clip().c_str(), kLocalToolsProfile.c_str(),
                                        out.path("missing/folder").c_str(), 0, 0, nullptr),
              1);
    EXPECT_TRUE(log.logged("Unable to open: " + out.path("missing/folder") + "/00000000.ss"));
    log.clear();
    EXPECT_EQ(quarlo::RunLocalFileSlice(out.path("nothing.mp4").c_str(), kLocalToolsProfile.c_str(),
                                        out.path("").c_str(), 0, 0, nullptr),
              1);
    EXPECT_TRUE(log.logged("LocalFileSlice error:"));
    EXPECT_TRUE(std::filesystem::is_empty(out.path("")));

    // Random bytes as the media file, or as the source info, end at once
    // with 1, a bounded log and nothing written.
    quarlo_test::ScratchDir src("vusk_local_random");
    std::mt19937 rng(95);
    std::string noise(8192, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    vusk_test::write_file(src.path("noise.mp4"), vusk_test::Bytes(noise.begin(), noise.end()));
    log.clear();
    EXPECT_EQ(quarlo::RunLocalFileSlice(src.path("noise.mp4").c_str(), kLocalToolsProfile.c_str(), out.path("").c_str(),
                                        0, 0, nullptr),
              1);
    PosterCommand cmd{};
    std::string const noisePath = src.path("noise.mp4");
    cmd.input = noisePath.c_str();
    EXPECT_EQ(quarlo::RunPosterTool(&cmd), 1);
    EXPECT_EQ(cmd.output, nullptr);
    EXPECT_EQ(quarlo::RunReassembleSlice(noise.c_str(), out.path("x.ss").c_str(), 0), 1);
    EXPECT_TRUE(std::filesystem::is_empty(out.path("")));
    EXPECT_LT(log.lines().size(), 200u);
}

// A 2 s clip at 30 fps whose every picture carries CEA-608 (CC1 "AB") in a
// caption SEI, with a tone; made once per process.
std::string const& local_tools_captioned_clip() {
    static quarlo_test::ScratchDir const dir("vusk_local_captions");
    static std::string const path = [] {
        std::string const plain = ffdemux_test::media(
            "local_tools_plain.h264", "-f lavfi -i testsrc2=size=320x240:rate=30:duration=2 -c:v libx264 -preset "
                                      "ultrafast -g 30 -x264-params aud=1 -f h264");
        vusk_test::Bytes const stream = vusk_test::read_file(plain);
        // Access units start at each delimiter (x264 writes them with four-byte start codes).
        std::vector<size_t> starts;
        for (size_t i = 0; i + 4 < stream.size(); ++i) {
            if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
                (stream[i + 4] & 0x1F) == 9)
                starts.push_back(i);
        }
        starts.push_back(stream.size());
        vusk_test::Bytes captioned;
        for (size_t k = 0; k + 1 < starts.size(); ++k) {
            auto au = std::make_shared<Buffer>(starts[k + 1] - starts[k]);
            std::copy(stream.begin() + static_cast<long>(starts[k]), stream.begin() + static_cast<long>(starts[k + 1]),
                      au->data);
            quarlo::cc_data_list cc = {{0xFC, 0xC1, 0xC2}};
            std::shared_ptr<Buffer> out = InsertSEI(au, cc);
            if (out) captioned.insert(captioned.end(), out->data, out->data + out->size);
        }
        std::string const raw = dir.path("captioned.h264");
        std::string const clip = dir.path("captioned.mp4");
        vusk_test::write_file(raw, captioned);
        bool const made = vusk_test::run_ffmpeg("-f h264 -framerate 30 -i " + raw +
                                                " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:v copy "
                                                "-c:a aac -shortest " + clip);
        return made ? clip : std::string();
    }();
    return path;
}

// The source's CEA-608 captions reach the slices of both tools, as the file
// job's: as many caption frames as ffmpeg's decoder finds pictures with
// captions, each with the source's bytes (the profile's 15 fps keeps every
// second picture, and every caption).
TEST(LocalFileSliceRun, CaptionsOfTheSourceReachTheSlices) {
    std::string const& clip = local_tools_captioned_clip();
    ASSERT_FALSE(clip.empty());
    auto const probe = quarlo_test::run_program(
        {"ffprobe", "-v", "error", "-show_frames", "-show_entries", "frame_side_data=side_data_type", clip});
    int captionsIn = 0;
    for (size_t at = probe.output.find("ATSC A53"); at != std::string::npos; at = probe.output.find("ATSC A53", at + 1)) {
        ++captionsIn;
    }
    EXPECT_EQ(captionsIn, 60);
    quarlo_test::LogCapture quiet(3);
    for (bool second : {false, true}) {
        SCOPED_TRACE(second ? "LocalFileSlice2" : "LocalFileSlice");
        quarlo_test::ScratchDir out("vusk_local_captions_out");
        int const r = second ? quarlo::RunLocalFileSlice2(clip.c_str(), kLocalToolsProfile.c_str(), out.path("").c_str(),
                                                          1, 2 * 48000)
                             : quarlo::RunLocalFileSlice(clip.c_str(), kLocalToolsProfile.c_str(), out.path("").c_str(),
                                                         0, 0, nullptr);
        ASSERT_EQ(r, 0);
        std::vector<std::string> names;
        auto const slices = local_tools_read(out.path(""), &names);
        ASSERT_FALSE(slices.empty());
        int64_t pictures = 0;
        int captions = 0;
        for (size_t i = 0; i < slices.size(); ++i) {
            for (auto const& [index, ray] : slices[i].rays) pictures += ray.frames;
            auto const records = local_tools_records(out.path(names[i]));
            for (auto const& [index, subtype] : records.captionSubtype) EXPECT_EQ(subtype, 1);
            for (auto const& bytes : records.subtitles) {
                EXPECT_NE(bytes.find("\xFC\xC1\xC2"), std::string::npos);
                ++captions;
            }
        }
        EXPECT_GE(pictures, 29);
        EXPECT_EQ(captions, captionsIn);
    }
}

TEST(LocalFileSlice2Run, KeepsTheSourceAudioInOneSliceBetweenTheLimits) {
    quarlo_test::LogCapture quiet(3);
    quarlo_test::ScratchDir out("vusk_local_slices2");
    // From the first tick to 3 s, in ticks of the source's 44.1 kHz audio.
    ASSERT_EQ(quarlo::RunLocalFileSlice2(local_tools_clip4().c_str(), kLocalToolsProfile.c_str(), out.path("").c_str(),
                                         1, 3 * 44100),
              0);
    auto const slices = local_tools_read(out.path(""), nullptr);
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].audioCodec, "aac");
    EXPECT_EQ(slices[0].end - slices[0].start, 3 * 44100 - 1);
    local_tools_expect_contiguous(slices, out.path("probe.h264"));
}

TEST(LocalFileSlice2Run, WithoutBothLimitsNothingIsWritten) {
    quarlo_test::LogCapture log(3);
    quarlo_test::ScratchDir out("vusk_local_slices2_none");
    for (auto [start, end] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 44100}, std::pair{-1, 44100}}) {
        EXPECT_EQ(quarlo::RunLocalFileSlice2(local_tools_clip4().c_str(), kLocalToolsProfile.c_str(),
                                             out.path("").c_str(), start, end),
                  1);
    }
    EXPECT_TRUE(log.logged("LocalFileSlice2 error: LocalFileSlice2 needs pts limits above 0 (start 0, end 0)"));
    EXPECT_TRUE(std::filesystem::is_empty(out.path("")));
    // An end at or before the start leaves no window to cut: no slice whose
    // marker ends before it starts.
    for (auto [start, end] : {std::pair{44100, 1}, std::pair{44100, 44100}}) {
        EXPECT_EQ(quarlo::RunLocalFileSlice2(local_tools_clip4().c_str(), kLocalToolsProfile.c_str(),
                                             out.path("").c_str(), start, end),
                  1);
    }
    EXPECT_TRUE(log.logged("LocalFileSlice2 error: LocalFileSlice2 needs a pts limit end after its start (start "
                           "44100, end 1)"));
    EXPECT_TRUE(std::filesystem::is_empty(out.path("")));
}

TEST(ReassembleSliceRun, RebuildsASliceFromItsSourceAndWebVtt) {
    quarlo_test::LogCapture quiet(3);
    quarlo_test::ScratchDir out("vusk_reassemble");
    Json::Value info;
    info["sources"][0]["filename"] = local_tools_clip4();
    info["subtitles"]["5"][0] =
        "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n\n"
        "00:00:01.000 --> 00:00:02.000\nfirst &lt;cue&gt;\n\n00:00:02.500 --> 00:00:03.000\nsecond\n";
    info["ray_summary"]["hasVideo"] = 1;
    std::string const ss = out.path("slice.ss");
    ASSERT_EQ(quarlo::RunReassembleSlice(nettest::compact_json(info).c_str(), ss.c_str(), 7), 0);
    auto const slice = slicecheck::read_slice_file(ss);
    EXPECT_TRUE(slice.marked);
    EXPECT_GT(slice.audioFrames, 0);
    ASSERT_EQ(slice.rays.count(1), 1u);
    auto const& ray = slice.rays.at(1);
    EXPECT_TRUE(ray.keyFlagFirst && ray.idrFirst);
    EXPECT_EQ(ray.frames, 60);
    auto const probed = slicecheck::probe_elementary(ray.codec, ray.elementary, out.path("probe.h264"));
    EXPECT_TRUE(probed.ok) << probed.error;
    EXPECT_EQ(probed.frames, 60);
    auto const records = local_tools_records(ss);
    ASSERT_EQ(records.subtitles.size(), 2u);
    EXPECT_EQ(records.subtitles[0], "-->line:67% align:middle\nfirst <cue>");
    EXPECT_EQ(records.subtitles[1], "-->line:67% align:middle\nsecond");
    EXPECT_EQ(records.captionSubtype.count(5) ? records.captionSubtype.at(5) : -1, 2);
}

// The subtitle cues of a slice file as the slice reader gives them (times
// from the window's start), and the window's start.
struct LocalToolsCue {
    int64_t pts;
    uint64_t dur;
};
class LocalToolsCueReader : public SSReader {
public:
    using SSReader::SSReader;
    void Put(GraphMessage* m) override {
        if (m->ci && m->frame && m->ci->subtype != 1) cues.push_back({m->frame->pts, m->frame->dur});
        if (m->tm) windowStart = m->tm->start;
        m->Decref();
    }
    std::vector<LocalToolsCue> cues;
    int64_t windowStart = 0;
};

// A cue that began before the rebuilt slice and ends inside it is kept,
// from the window's start to its own end, and so reaches the transcode's
// WebVTT like the cues inside.
TEST(ReassembleSliceRun, CueFromBeforeTheSliceIsClippedToItsStart) {
    quarlo_test::LogCapture quiet(3);
    quarlo_test::ScratchDir out("vusk_reassemble");
    Json::Value info;
    info["sources"][0]["filename"] = local_tools_audio();
    info["subtitles"]["5"][0] =
        "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n\n"
        "-00:00:00.500 --> 00:00:01.000\nearly\n\n00:00:02.500 --> 00:00:03.000\ninside\n";
    std::string const ss = out.path("slice.ss");
    ASSERT_EQ(quarlo::RunReassembleSlice(nettest::compact_json(info).c_str(), ss.c_str(), 0), 0);
    MediaIndexProvider provider(&log);
    LocalToolsCueReader reader(provider, ss.c_str(), "cues");
    reader.Main();
    ASSERT_EQ(reader.cues.size(), 2u);
    ASSERT_LT(reader.windowStart, 0);  // the window starts with the audio's priming, before 0 s
    EXPECT_EQ(reader.cues[0].pts, 0);
    // It still ends at 1 s (the clip's audio clock counts 44100 a second).
    EXPECT_EQ(reader.cues[0].pts + static_cast<int64_t>(reader.cues[0].dur), 44100 - reader.windowStart);

    std::vector<uint8_t> const bytes = vusk_test::read_file(ss);
    TranscodeCommand cmd{};
    cmd.input = bytes.data();
    cmd.inputLen = static_cast<int32_t>(bytes.size());
    cmd.profile = kLocalToolsProfile.c_str();
    int const transcoded = quarlo::transcode_in_memory(nullptr, &cmd, false);
    std::string const outInfo = cmd.outInfo != nullptr ? cmd.outInfo : "";
    std::string const vtt = cmd.vtt[5] != nullptr ? cmd.vtt[5] : "";
    cleanup(cmd);
    EXPECT_EQ(transcoded, 0) << outInfo;
    EXPECT_NE(vtt.find("early"), std::string::npos) << vtt;
    EXPECT_NE(vtt.find("inside"), std::string::npos) << vtt;
}

TEST(ReassembleSliceRun, VideoAndAudioFromTwoSourcesShareTheFirstOnesTimeline) {
    quarlo_test::LogCapture quiet(3);
    quarlo_test::ScratchDir out("vusk_reassemble_two");
    Json::Value info;
    info["sources"][0]["filename"] = local_tools_video4();
    info["sources"][1]["filename"] = local_tools_audio();
    std::string const ss = out.path("slice.ss");
    ASSERT_EQ(quarlo::RunReassembleSlice(nettest::compact_json(info).c_str(), ss.c_str(), 2), 0);
    auto const slice = slicecheck::read_slice_file(ss);
    EXPECT_TRUE(slice.marked);
    EXPECT_GT(slice.audioFrames, 150);
    ASSERT_EQ(slice.rays.count(1), 1u);
    EXPECT_EQ(slice.rays.at(1).frames, 60);
    // Both tracks cover the same 4 s.
    EXPECT_LT(slice.audioFrom, slice.sampleRate / 10);
}

TEST(ReassembleSliceRun, AudioOnlySourcesGetTheSummarysVideoTrack) {
    quarlo_test::LogCapture quiet(3);
    quarlo_test::ScratchDir out("vusk_reassemble_audio");
    Json::Value info;
    info["sources"][0]["filename"] = local_tools_audio();
    info["ray_summary"]["hasVideo"] = 1;
    info["ray_summary"]["hevc"] = 1;
    info["ray_summary"]["w"] = 1280;
    info["ray_summary"]["h"] = 720;
    std::string const ss = out.path("slice.ss");
    ASSERT_EQ(quarlo::RunReassembleSlice(nettest::compact_json(info).c_str(), ss.c_str(), 7), 0);
    auto const slice = slicecheck::read_slice_file(ss);
    EXPECT_TRUE(slice.marked);
    EXPECT_GT(slice.audioFrames, 0);
    // The slice writer keeps the track's description; its one frame has no
    // payload and so is not written.
    auto const records = local_tools_records(ss);
    ASSERT_EQ(records.video.count(1), 1u);
    EXPECT_EQ(records.video.at(1).codecID, 173);
    EXPECT_EQ(records.video.at(1).width, 1280);
    EXPECT_EQ(records.video.at(1).height, 720);
}

TEST(ReassembleSliceRun, BadSourceInfoFailsWithItsLogLine) {
    quarlo_test::LogCapture log(3);
    quarlo_test::ScratchDir out("vusk_reassemble_bad");
    std::string const ss = out.path("slice.ss");
    EXPECT_EQ(quarlo::RunReassembleSlice("{not json", ss.c_str(), 0), 1);
    EXPECT_TRUE(log.logged("Failed to parse source info: {not json"));
    // Nesting deeper than the JSON reader goes, and random bytes, are texts
    // that do not parse either: the same answer, not an exception.
    std::string const deep(100000, '[');
    log.clear();
    EXPECT_EQ(quarlo::RunReassembleSlice(deep.c_str(), ss.c_str(), 0), 1);
    EXPECT_TRUE(log.logged("Failed to parse source info: [[["));
    std::mt19937 rng(1116);
    std::string noise(1 << 20, ' ');
    for (char& c : noise) c = static_cast<char>(1 + rng() % 255);
    log.clear();
    EXPECT_EQ(quarlo::RunReassembleSlice(noise.c_str(), ss.c_str(), 0), 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_LT(log.lines()[0].size(), 30000u);
    EXPECT_FALSE(std::filesystem::exists(ss));
    std::string const missing = R"({"sources":[{"filename":")" + out.path("none.mp4") + R"("}]})";
    EXPECT_EQ(quarlo::RunReassembleSlice(missing.c_str(), ss.c_str(), 0), 1);
    EXPECT_TRUE(log.logged("ReassembleSliceGraph error:"));
    // Subtitles already queued when a later track is refused ("3x" reads as
    // the index 3 again) go with the graph.
    Json::Value info;
    info["sources"][0]["filename"] = local_tools_clip4();
    info["subtitles"]["3"][0] = "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n\n00:01.000 --> 00:02.000\nx\n";
    info["subtitles"]["3x"][0] = "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n\n";
    log.clear();
    EXPECT_EQ(quarlo::RunReassembleSlice(nettest::compact_json(info).c_str(), ss.c_str(), 0), 1);
    EXPECT_TRUE(log.logged("ReassembleSliceGraph error:"));
    EXPECT_FALSE(std::filesystem::exists(ss));
}

TEST(GetPosterRun, JpegAtTheRequestedSize) {
    quarlo_test::LogCapture quiet(3);
    PosterCommand cmd{};
    std::string const clip = local_tools_clip();
    cmd.input = clip.c_str();
    cmd.width = 160;
    cmd.height = 120;
    cmd.posterTime = 48000;
    ASSERT_EQ(quarlo::RunPosterTool(&cmd), 0);
    ASSERT_NE(cmd.output, nullptr);
    ASSERT_GT(cmd.outputLen, 0);
    quarlo_test::ScratchDir out("vusk_poster");
    std::string const jpeg = out.path("poster.jpg");
    vusk_test::write_file(jpeg, vusk_test::Bytes(cmd.output, cmd.output + cmd.outputLen));
    free(cmd.output);
    auto const r = quarlo_test::run_program({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                           "-of", "csv=p=0", jpeg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "mjpeg,160,120\n");
}

// A poster that cannot be made is refused with its reason, never answered 0
// without a picture: a size not above 0 before any graph runs, and a
// poster time before the first picture after the run.
TEST(GetPosterRun, NoPictureIsAFailure) {
    std::string const clip = local_tools_clip();
    struct Case {
        char const* what;
        int width, height;
        uint32_t posterTime;
        char const* logged;
    };
    Case const cases[] = {
        {"0x0", 0, 0, 48000, "a 0x0 poster cannot be made"},
        {"-5x100000", -5, 100000, 48000, "a -5x100000 poster cannot be made"},
        {"too large", 100000, 100000, 48000, "no picture was made of"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        quarlo_test::LogCapture log(3);
        PosterCommand cmd{};
        cmd.input = clip.c_str();
        cmd.width = c.width;
        cmd.height = c.height;
        cmd.posterTime = c.posterTime;
        EXPECT_EQ(quarlo::RunPosterTool(&cmd), 1);
        EXPECT_EQ(cmd.output, nullptr);
        EXPECT_EQ(cmd.outputLen, 0);
        EXPECT_TRUE(log.logged(c.logged));
    }
}

