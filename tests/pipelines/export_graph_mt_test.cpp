// The export graph over a media file (its own chain behind the source): the
// progressive MP4 ffprobe reads, with its duration and, for an edit offset,
// the edit list; and with the upload, the MP4 arriving in s3rver.
#include <json/value.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "dolby_export_test_support.h"
#include "m3u8demux_test_support.h"
#include "media/sysinfo.h"
#include "net/storage_peers.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"

namespace {

// Runs an export of the clip into folder; the graph's errors as one text.
std::string export_graph_run(std::string const& folder, char const* prefix, bool noUpload, int offsetMs,
                             Json::Value const& settings = Json::Value(Json::objectValue),
                             std::string const& clip = dolbytest::clip()) {
    dolbytest::FromFile<ExportGraph> g(clip, nullptr, dolbytest::kHlsUrl, settings, noUpload, offsetMs);
    g.BuildGraph();
    g.SetStr("export_folder", folder.c_str());
    g.SetStr("mp4_writer_output_prefix", prefix);
    g.Run();
    if (!g.Wait(120000)) return "the export did not end";
    std::string errors;
    for (auto const& e : g.get_errors()) errors += std::string(e->what()) + ";";
    return errors;
}

}  // namespace

TEST(ExportGraphRun, NoUploadWritesTheMP4WithItsDurationAndEditList) {
    quarlo_test::ScratchDir dir("vusk_export_graph");
    // The caption file goes beside the MP4, never into the working folder
    // (here an empty one), where every export of the process would share it.
    std::string const here = std::filesystem::current_path().string();
    std::string const cwd = dir.path("cwd");
    std::filesystem::create_directories(cwd);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    struct Back {
        std::string here;
        ~Back() { EXPECT_EQ(chdir(here.c_str()), 0); }
    } back{here};
    // The clip's audio begins with the AAC encoder's 1024 samples of priming
    // (21 ms) before its first picture; the file keeps them, so the video
    // waits 21 ms (an empty edit) before it starts.
    struct Case {
        int offset;
        char const* probed;   // the 25 fps video loses its first 2 s to the edit list
        int64_t mediaTime;    // of the video's edit list after its empty edit
    } const cases[] = {{0, "h264,225\naac,423\n9.024000\n", 0}, {2000, "h264,175\naac,423\n9.024000\n", 180000}};
    for (auto const& c : cases) {
        std::string const prefix = "offset" + std::to_string(c.offset);
        ASSERT_EQ(export_graph_run(dir.path(""), prefix.c_str(), true, c.offset), "") << c.offset;
        std::string const mp4 = dir.path(prefix + ".mp4");
        EXPECT_TRUE(std::filesystem::exists(dir.path(prefix + ".ttml"))) << c.offset;
        EXPECT_TRUE(std::filesystem::is_empty(cwd)) << c.offset;
        auto const p = quarlo_test::run_program({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                                 "format=duration:stream=codec_name,nb_read_packets", "-of",
                                                 "csv=p=0", mp4});
        EXPECT_EQ(p.output, c.probed) << c.offset;
        // One edit list (the video's), version 0: two entries of duration,
        // media time and rate.
        std::string const bytes = nettest::read_file(mp4);
        size_t const elst = bytes.find("elst");
        ASSERT_NE(elst, std::string::npos);
        EXPECT_EQ(bytes.find("elst", elst + 4), std::string::npos);
        ASSERT_LT(elst + 36, bytes.size());
        auto word = [&](size_t at) {
            auto const* b = reinterpret_cast<unsigned char const*>(bytes.data() + elst + at);
            return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        };
        ASSERT_EQ(word(8), 2u) << c.offset;
        EXPECT_EQ(word(12), 21u) << c.offset;
        EXPECT_EQ(static_cast<int32_t>(word(16)), -1) << c.offset;
        EXPECT_EQ(static_cast<int32_t>(word(28)), c.mediaTime) << c.offset;
    }
}

TEST(ExportGraphRun, UploadStoresTheMP4InS3) {
    if (nettest::S3rverPeer::package().empty()) VUSK_MISSING_PEER() << nettest::S3rverPeer::kInstall;
    LibVuskInit(nullptr);
    nettest::ProxyEnvironment proxies;
    nettest::S3rverPeer peer;
    ASSERT_TRUE(peer.ready());
    nettest::RedirectScope redirect(nettest::s3_curl_names(), "http://127.0.0.1:" + std::to_string(peer.port()));
    Json::Value const info = nettest::s3rver_export_info("E", "jobs", "export.mp4");
    quarlo_test::ScratchDir dir("vusk_export_graph");
    testing::internal::CaptureStdout();
    std::string const errors = export_graph_run(dir.path(""), "up", false, 0, info);
    std::string const printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(errors, "");
    std::string const local = nettest::read_file(dir.path("up.mp4"));
    ASSERT_GT(local.size(), 1000u);
    EXPECT_EQ(peer.object("jobs/E/export.mp4", local.size()), local);
    EXPECT_NE(printed.find("export.mp4"), std::string::npos) << printed;
}

// ffprobe's start time of video less that of audio, in seconds.
double export_graph_av_offset(std::string const& path) {
    auto const p = quarlo_test::run_program(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,start_time", "-of", "csv=p=0", path});
    double video = 0, audio = 0;
    std::istringstream in(p.output);
    for (std::string line; std::getline(in, line);) {
        size_t const comma = line.find(',');
        if (comma == std::string::npos) continue;
        double const t = std::stod(line.substr(comma + 1));
        (line.rfind("video", 0) == 0 ? video : audio) = t;
    }
    return video - audio;
}

// An export of ffmpeg's HLS keeps the presentation's audio against its
// video as ffprobe sees both: the video's first picture 21 ms after the
// audio's first frame (to the millisecond of the source's FLV times).
TEST(ExportGraphRun, HlsExportKeepsTheSourcesSync) {
    hlstest::HlsSite& site = hlstest::HlsSite::get();
    ASSERT_TRUE(site.ready());
    double const source = export_graph_av_offset(site.file("clear/index.m3u8"));
    ASSERT_GT(source, 0.01);
    quarlo_test::ScratchDir dir("vusk_export_sync");
    ExportGraph g(nullptr, site.url("clear/index.m3u8").c_str(), Json::Value(Json::objectValue), true, 0);
    g.BuildGraph();
    g.SetStr("export_folder", dir.path("").c_str());
    g.SetStr("mp4_writer_output_prefix", "sync");
    quarlo_test::LogCapture quiet(4);
    g.Run();
    ASSERT_TRUE(g.Wait(120000));
    ASSERT_TRUE(g.get_errors().empty()) << g.get_errors().front()->what();
    EXPECT_NEAR(export_graph_av_offset(dir.path("sync.mp4")), source, 0.0015);
}

// An edit offset at or past the video's end would leave a file without a
// picture: the export fails naming the offset and the video's length, and
// leaves no MP4 behind.
TEST(ExportGraphRun, EditOffsetPastTheVideoFailsNamingIt) {
    quarlo_test::ScratchDir dir("vusk_export_past");
    quarlo_test::LogCapture quiet(4);
    for (int offset : {9000, 30000, 2147483647}) {
        SCOPED_TRACE(offset);
        std::string const prefix = "past" + std::to_string(offset);
        std::string const errors = export_graph_run(dir.path(""), prefix.c_str(), true, offset);
        EXPECT_EQ(errors, "The edit offset of " + std::to_string(offset) +
                              " ms is outside the asset: its video lasts 9.000 s;");
        EXPECT_FALSE(std::filesystem::exists(dir.path(prefix + ".mp4")));
    }
    // A video of 10 pictures at 29.97 fps lasts 333.7 ms: 333 ms is inside it.
    std::string const ntsc = ffdemux_test::media("export_ntsc_clip.mp4",
                                                 "-f lavfi -i testsrc2=size=64x36:rate=30000/1001 -f lavfi -i "
                                                 "sine=sample_rate=48000 -frames:v 10 -t 0.5 -c:v libx264 -g 10 -c:a aac");
    EXPECT_EQ(export_graph_run(dir.path(""), "inside", true, 333, Json::Value(Json::objectValue), ntsc), "");
    EXPECT_TRUE(std::filesystem::exists(dir.path("inside.mp4")));
    EXPECT_EQ(export_graph_run(dir.path(""), "outside", true, 334, Json::Value(Json::objectValue), ntsc),
              "The edit offset of 334 ms is outside the asset: its video lasts 0.334 s;");
}
