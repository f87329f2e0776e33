// The live FLV push end to end through the WebSocket broker delivery: a
// login that asks for WebSocket brokers (use_brokers 2), an FLV stream made
// by ffmpeg pushed in blocks, and the fake broker's slices read back with
// every picture and the sound that went in.
#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/quarlo_job.h"
#include "api/quarlo_login.h"
#include "api_test_support.h"
#include "delivery/legitwsbrokerdeliver.h"
#include "pipelines/live_flv_graph.h"
#include "support/cms_mock_server.h"
#include "support/fake_broker.h"
#include "support/ffmpeg_view.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "tools/slice_check.h"

namespace {

constexpr char kFlvWsKey[] = "flv-ws-key-2";

// The service's address for the engine's logins while it lives.
struct FlvWsServiceScope {
    explicit FlvWsServiceScope(std::string const& base) : previous(quarlo::capi::set_service_base_url(base)) {}
    ~FlvWsServiceScope() { quarlo::capi::set_service_base_url(previous); }
    std::string previous;
};

}  // namespace

TEST(LiveFLVPushWebSocketBroker, AnFfmpegStreamArrivesWholeAsConsecutiveSlices) {
    quarlo_test::ScratchDir dir("vusk_flv_ws");
    std::string const flv = dir.path("in.flv");
    quarlo_test::ProgramRun made = quarlo_test::run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=6", "-f",
         "lavfi", "-i", "sine=sample_rate=48000:duration=6", "-c:v", "libx264", "-preset", "ultrafast", "-g", "60",
         "-c:a", "aac", "-f", "flv", flv});
    ASSERT_EQ(made.status, 0) << made.output;
    // The pictures FFmpeg decodes of its video, counted in this process.
    int64_t framesIn = 0;
    Json::Value const view = ffview::read(flv, true);
    for (auto const& stream : view["streams"]) {
        if (stream["codec_type"].asString() == "video") {
            framesIn = std::stoll(stream.get("nb_read_frames", "0").asString());
            break;
        }
    }
    ASSERT_EQ(framesIn, 180);

    brokertest::FakeBrokerOptions options;
    options.reuse = true;
    options.out_dir = dir.path("slices");
    brokertest::FakeBroker broker(options);
    cmstest::CmsMock cms(cmstest::kReusedPeer, {"u:k", std::string("flvws:") + kFlvWsKey});
    ASSERT_TRUE(apitest::serve_small_ray(broker, cms));
    // The service's logins ask for WebSocket brokers.
    Json::Value webSocketBrokers(Json::objectValue);
    webSocketBrokers["use_brokers"] = 2;
    ASSERT_TRUE(cms.configure(webSocketBrokers));
    FlvWsServiceScope service(cms.base_url());

    quarlo_test::LogCapture logs(2);
    _QuarloJob* job = nullptr;
    ASSERT_EQ(0, LiveFLVOpen(&job, "container-ws", "flvws", kFlvWsKey));
    ASSERT_NE(nullptr, job);
    Graph* graph = job->graph.load();
    ASSERT_NE(nullptr, graph);
    EXPECT_NE(nullptr, dynamic_cast<LegitWSBrokerDeliver*>(graph->tail())) << "the login asked for WebSocket brokers";

    std::ifstream in(flv, std::ios::binary);
    std::vector<uint8_t> const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), static_cast<size_t>(LiveFLVGraph::kBlockData));
    for (size_t at = 0; at < bytes.size(); at += LiveFLVGraph::kBlockData) {
        int const n = static_cast<int>(std::min<size_t>(LiveFLVGraph::kBlockData, bytes.size() - at));
        ASSERT_EQ(0, LiveFLVSendData(&job, const_cast<uint8_t*>(bytes.data() + at), n)) << at;
    }
    EXPECT_EQ(0, LiveFLVClose(&job));
    EXPECT_TRUE(logs.logged("Dralox Return Code 0"));

    // The delivery kept its event connection to the broker, which has every
    // slice, numbered from 0 without a gap, each reading back.
    EXPECT_GT(broker.records()["ws_connects"].size(), 0u);
    std::string folder;
    for (auto const& e : std::filesystem::directory_iterator(options.out_dir)) {
        if (e.is_directory()) folder = e.path().string();
    }
    ASSERT_FALSE(folder.empty()) << "the broker kept no slice";
    slicecheck::CheckOptions check;
    check.scratchDir = dir.path("");
    check.sizes = {"160x90"};
    slicecheck::FolderReport const report = slicecheck::check_folder(folder, check);
    EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems);
    ASSERT_GE(report.slices, 2);
    int64_t framesOut = 0, audioTicks = 0;
    for (int n = 0; n < report.slices; ++n) {
        slicecheck::SliceInfo const slice = slicecheck::read_slice_file(folder + "/" + std::to_string(n) + ".bin");
        for (auto const& [track, ray] : slice.rays) framesOut += ray.frames;
        audioTicks += slice.end - slice.start;
        EXPECT_GT(slice.audioFrames, 0) << "slice " << n;
    }
    EXPECT_EQ(framesOut, framesIn);
    // The windows cover the stream's 6 s of sound (at 48000 ticks a second),
    // give or take one AAC frame at either end.
    EXPECT_NEAR(static_cast<double>(audioTicks), 6.0 * 48000, 2 * 1024.0);
}
