// A running live graph against the service mock and the fake broker on
// 127.0.0.1: host frames go through the whole chain with a two-ray profile
// whose rays differ in size and rate; without a ray of their own the main
// branch's frame-rate reducer and encoder take the top ray (the profile's
// last), the size and rate the pictures were converted to.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../control/mg_test_support.h"
#include "codecs/audio_gain.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "delivery/deliverswitcher.h"
#include "delivery/legitbrokerdeliver.h"
#include "live_graph_test_support.h"
#include "media/aplofile.h"
#include "pipelines/frame_buffer_graph.h"
#include "support/cms_mock_server.h"
#include "support/fake_broker.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"
#include "tools/slice_check.h"

namespace {

std::string const kLiveRunProfile =
    R"({"rays":[{"preset":"ultrafast","maxW":160,"maxH":96,"vKbps":100,"fps":15,"encoder":"x264","threads":1},)"
    R"({"preset":"ultrafast","maxW":320,"maxH":240,"vKbps":300,"fps":30,"encoder":"x264","threads":1}]})";

// A live graph built and running against the service mock and the fake
// broker, which keeps what it receives under received's "slices" folder.
struct LiveRunRig {
    LiveRunRig() {
        options.out_dir = received.path("slices");
        broker = std::make_unique<brokertest::FakeBroker>(options);
    }
    // Builds and runs the graph (320x240 video at index 0, 48 kHz stereo at
    // index 1); false with a test failure when something is missing.
    bool start() {
        if (!broker->ready() || !cms.ready()) return false;
        Json::Value config = broker->service_config();
        config["profile"] = kLiveRunProfile;
        if (!cms.configure(config)) return false;
        auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
        if (!api->AuthenticateWithApiKey("u", "k", "app")) return false;
        g = std::make_unique<FrameBufferGraph>(api, gain);
        EXPECT_EQ(g->SetVideoInfo(320, 240, 0, 1, 1), 0);
        EXPECT_EQ(g->AddAudioTrack(48000, 2, 3), 1);
        g->BuildGraph();
        DeliverSwitcher* upload = nullptr;
        for (QuarloComponent* c = g->head(); c != nullptr; c = c->next) {
            if (auto* s = dynamic_cast<DeliverSwitcher*>(c)) upload = s;
        }
        if (upload == nullptr) return false;
        if (auto* http = dynamic_cast<LegitBrokerDeliver*>(upload->current().get())) {
            http->timing.statusCycleMs = 100;
            http->timing.uploadQueueWaitMs = 50;
            http->timing.waitForBrokerMs = 50;
        }
        g->SetStr("api_port", std::to_string(mgtest::free_port()).c_str());
        g->SetStr("profileStr", kLiveRunProfile.c_str());
        return quarlo_test::error_text([&] { g->Run(); }).empty();
    }
    // Sends frames 0 .. n-1 at 30 fps, each picture after the 1024-sample
    // audio blocks up to its time, calling each (when given) after every
    // picture; then ends the input and waits.
    void feed(int n, std::function<void()> const& each = {}) {
        std::vector<uint8_t> picture(320 * 240 * 3 / 2, 100);
        int64_t audioPts = 0;
        for (int i = 0; i < n; ++i) {
            int64_t const pts = i * 1600LL;
            // Stamped as the C interface stamps every frame: the break
            // scheduler acts only on frames with a capture time.
            Json::Value meta;
            meta["captured"] = Json::Int64(Now() / 1000);
            // A full head queue drops frames: give the chain time instead.
            int64_t const deadline = MonotonicTime() + 20000000;
            while (g->head_queue()->Count() > 50 && MonotonicTime() < deadline) Sleep(2000);
            while (audioPts <= pts) {
                auto* block = static_cast<uint8_t*>(QuarloMalloc(4096));
                std::memset(block, 0, 4096);
                EXPECT_TRUE(g->SendFrame(1, block, 4096, 0, false, audioPts, meta));
                audioPts += 1024;
            }
            EXPECT_TRUE(g->SendFrame(0, picture.data(), static_cast<int>(picture.size()), AP_FRAME_KEY, true, pts, meta));
            if (each) each();
        }
        g->EndOfData();
        ASSERT_TRUE(g->Wait(120000));
        for (auto const& e : g->get_errors()) ADD_FAILURE() << e->what();
    }

    vusk_test::ScratchDir received;
    brokertest::FakeBrokerOptions options;
    std::unique_ptr<brokertest::FakeBroker> broker;
    cmstest::CmsMock cms;
    quarlo::AudioGain gain;
    std::unique_ptr<FrameBufferGraph> g;
};

}  // namespace

TEST(FrameBufferGraphRun, TopRayOfATwoRayProfile) {
    quarlo_test::LogCapture quiet(3);
    LiveRunRig rig;
    ASSERT_TRUE(rig.start());
    rig.feed(150);
    FrameBufferGraph& g = *rig.g;
    std::vector<std::string> names;
    for (QuarloComponent const* c = g.head(); c != nullptr; c = c->next) names.push_back(c->current_name());
    EXPECT_NE(std::find(names.begin(), names.end(), "VideoEncoder320x240"), names.end())
        << ::testing::PrintToString(names);
    EXPECT_NEAR(g.QueryDouble("output_fps_estimator_.estimate_fps()", 0.0), 30.0, 1.5);
    // The slices reached the broker.
    EXPECT_FALSE(std::filesystem::is_empty(rig.options.out_dir));
}

// A vusk that reaches the length limit goes on as a new one. Here the
// limit falls between two audio blocks, on a picture's time: the new
// vusk's slices are numbered from 0 and each window starts where the one
// before ended, as in the first vusk. The seconds uploaded that the host
// polls are the job's: they only grow across the vusks.
TEST(FrameBufferGraphRun, RolloverBetweenAudioBlocksKeepsTheWindowsContiguous) {
    quarlo_test::LogCapture quiet(3);
    LiveRunRig rig;
    ASSERT_TRUE(rig.start());
    // The limit is reached 1.5 s in: at picture 45, 320 ticks after the
    // audio block of 70 began.
    int64_t const limit = FrameBufferGraph::MaxLiveVuskSeconds() * 48000;
    rig.g->SetInt("vuskStart", 72000 - limit);
    std::vector<long long> uploaded;
    auto const poll = [&] { uploaded.push_back(rig.g->QueryInt("secondsUploaded", 0)); };
    rig.feed(200, poll);
    poll();
    EXPECT_TRUE(std::is_sorted(uploaded.begin(), uploaded.end())) << ::testing::PrintToString(uploaded);
    // 200 pictures are 6.7 s, every one of them delivered.
    EXPECT_GE(uploaded.back(), 7) << ::testing::PrintToString(uploaded);
    std::vector<std::string> vusks;
    for (auto const& e : std::filesystem::directory_iterator(rig.options.out_dir)) vusks.push_back(e.path().string());
    std::sort(vusks.begin(), vusks.end());
    ASSERT_EQ(vusks.size(), 2u) << "the rollover starts a second vusk";
    slicecheck::CheckOptions check;
    check.probe = false;
    for (std::string const& folder : vusks) {
        slicecheck::FolderReport const report = slicecheck::check_folder(folder, check);
        EXPECT_GE(report.slices, 1) << folder;
        EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems) << "\n"
                                             << ::testing::PrintToString(report.lines);
    }
}
