// The export graph over a media file (its own chain behind the source): the
// progressive MP4 ffprobe reads, with its duration and, for an edit offset,
// the edit list; and with the upload, the MP4 arriving in s3rver.
#include <json/value.h>

#include <cstring>
#include <string>

#include "dolby_export_test_support.h"
#include "media/sysinfo.h"
#include "net/storage_peers.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"

namespace {

// Runs an export of the clip into folder; the graph's errors as one text.
std::string export_graph_run(std::string const& folder, char const* prefix, bool noUpload, int offsetMs,
                             Json::Value const& settings = Json::Value(Json::objectValue)) {
    dolbytest::FromFile<ExportGraph> g(dolbytest::clip(), nullptr, dolbytest::kHlsUrl, settings, noUpload, offsetMs);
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
    struct Case {
        int offset;
        char const* probed;  // the 25 fps video loses its first 2 s to the edit list
        uint32_t mediaTime;  // of the video's edit list; 0 for none
    } const cases[] = {{0, "h264,225\naac,423\n9.000000\n", 0}, {2000, "h264,175\naac,423\n9.000000\n", 180000}};
    for (auto const& c : cases) {
        std::string const prefix = "offset" + std::to_string(c.offset);
        ASSERT_EQ(export_graph_run(dir.path(""), prefix.c_str(), true, c.offset), "") << c.offset;
        std::string const mp4 = dir.path(prefix + ".mp4");
        auto const p = quarlo_test::run_program({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                                 "format=duration:stream=codec_name,nb_read_packets", "-of",
                                                 "csv=p=0", mp4});
        EXPECT_EQ(p.output, c.probed) << c.offset;
        std::string const bytes = nettest::read_file(mp4);
        size_t const elst = bytes.find("elst");
        if (c.mediaTime == 0) {
            EXPECT_EQ(elst, std::string::npos);
        } else {
            ASSERT_NE(elst, std::string::npos);
            ASSERT_LT(elst + 20, bytes.size());
            auto const* at = reinterpret_cast<unsigned char const*>(bytes.data() + elst + 16);
            EXPECT_EQ(uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3], c.mediaTime);
        }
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
