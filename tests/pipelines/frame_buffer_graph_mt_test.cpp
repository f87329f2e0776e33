// A running live graph against the service mock and the fake broker on
// 127.0.0.1: host frames go through the whole chain with a two-ray profile
// whose rays differ in size and rate; without a ray of their own the main
// branch's frame-rate reducer and encoder take the top ray (the profile's
// last), the size and rate the pictures were converted to.
#include <algorithm>
#include <filesystem>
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
#include "support/test_support.h"

namespace {

std::string const kLiveRunProfile =
    R"({"rays":[{"preset":"ultrafast","maxW":160,"maxH":96,"vKbps":100,"fps":15,"encoder":"x264","threads":1},)"
    R"({"preset":"ultrafast","maxW":320,"maxH":240,"vKbps":300,"fps":30,"encoder":"x264","threads":1}]})";

}  // namespace

TEST(FrameBufferGraphRun, TopRayOfATwoRayProfile) {
    quarlo_test::LogCapture quiet(3);
    vusk_test::ScratchDir received;
    brokertest::FakeBrokerOptions options;
    options.out_dir = received.path("slices");
    brokertest::FakeBroker broker(options);
    cmstest::CmsMock cms;
    ASSERT_TRUE(broker.ready() && cms.ready());
    Json::Value config = broker.service_config();
    config["profile"] = kLiveRunProfile;
    ASSERT_TRUE(cms.configure(config));
    auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    ASSERT_TRUE(api->AuthenticateWithApiKey("u", "k", "app"));

    quarlo::AudioGain gain;
    FrameBufferGraph g(api, gain);
    ASSERT_EQ(g.SetVideoInfo(320, 240, 0, 1, 1), 0);
    ASSERT_EQ(g.AddAudioTrack(48000, 2, 3), 1);
    g.BuildGraph();
    DeliverSwitcher* upload = nullptr;
    for (QuarloComponent* c = g.head(); c != nullptr; c = c->next) {
        if (auto* s = dynamic_cast<DeliverSwitcher*>(c)) upload = s;
    }
    ASSERT_NE(upload, nullptr);
    if (auto* http = dynamic_cast<LegitBrokerDeliver*>(upload->current().get())) {
        http->timing.statusCycleMs = 100;
        http->timing.uploadQueueWaitMs = 50;
        http->timing.waitForBrokerMs = 50;
    }
    g.SetStr("api_port", std::to_string(mgtest::free_port()).c_str());
    g.SetStr("profileStr", kLiveRunProfile.c_str());
    ASSERT_EQ(quarlo_test::error_text([&] { g.Run(); }), "");

    std::vector<uint8_t> picture(320 * 240 * 3 / 2, 100);
    int64_t audioPts = 0;
    for (int i = 0; i < 150; ++i) {
        int64_t const pts = i * 1600LL;
        Json::Value meta;
        // A full head queue drops frames: give the chain time instead.
        int64_t const deadline = MonotonicTime() + 20000000;
        while (g.head_queue()->Count() > 50 && MonotonicTime() < deadline) Sleep(2000);
        while (audioPts <= pts) {
            auto* block = static_cast<uint8_t*>(QuarloMalloc(4096));
            std::memset(block, 0, 4096);
            EXPECT_TRUE(g.SendFrame(1, block, 4096, 0, false, audioPts, meta));
            audioPts += 1024;
        }
        EXPECT_TRUE(g.SendFrame(0, picture.data(), static_cast<int>(picture.size()), AP_FRAME_KEY, true, pts, meta));
    }
    g.EndOfData();
    ASSERT_TRUE(g.Wait(120000));
    for (auto const& e : g.get_errors()) ADD_FAILURE() << e->what();
    std::vector<std::string> names;
    for (QuarloComponent const* c = g.head(); c != nullptr; c = c->next) names.push_back(c->current_name());
    EXPECT_NE(std::find(names.begin(), names.end(), "VideoEncoder320x240"), names.end())
        << ::testing::PrintToString(names);
    EXPECT_NEAR(g.QueryDouble("output_fps_estimator_.estimate_fps()", 0.0), 30.0, 1.5);
    // The slices reached the broker.
    EXPECT_FALSE(std::filesystem::is_empty(options.out_dir));
}
