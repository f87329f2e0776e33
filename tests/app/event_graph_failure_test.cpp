// The capture session's event side on the real engine when the job's graph
// fails during the event: the WebSocket broker answers the first slice with
// its non-recoverable error, which fails the live job. The event side goes
// on taking samples (the engine refuses them), and finishing the event ends
// with the job's own failure text instead of "Event Finished".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "app_core_fakes.h"
#include "event_fakes.h"
#include "event_live_engine.h"
#include "support/cms_mock_server.h"
#include "support/fake_broker.h"
#include "vusk-dralox.h"

using camdralox::EventAudioSample;
using camdralox::EventSession;
using camdralox::EventVideoSample;

TEST(EventGraphFailure, ABrokersNonRecoverableErrorEndsTheEventWithTheJobsText) {
    brokertest::FakeBroker broker({.reuse = true});
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(apitest::serve_small_ray(broker, cms));
    // WebSocket brokers, whose upload of the first slice is refused for good.
    Json::Value webSocketBrokers(Json::objectValue);
    webSocketBrokers["use_brokers"] = 2;
    ASSERT_TRUE(cms.configure(webSocketBrokers));
    ASSERT_TRUE(broker.script("upload", cmstest::parse_json_text(R"([{"reply":{"error":2,"msg":"gone"}}])")));
    ASSERT_TRUE(cms.script("camdralox/E7/start", cmstest::parse_json_text(R"({"error":0,"correlator":"c-7"})")));

    quarlo_test::LogCapture engineLog(2);
    std::string error;
    _QuarloHandle* handle = apitest::open_at_service(cms.base_url(), "CameraDralox", error);
    ASSERT_NE(handle, nullptr) << error;
    {
        apptest::LiveTestEngine engine{[handle] { return camdralox::QuarloEngine::Lease::of(handle); }};
        apptest::EventThreadHost host;
        EventSession event(engine, host, std::make_shared<apptest::MemoryDefaults>());
        event.beginEvent("E7", 0, "Failing Service", "dx-7");

        // A tone and a grey picture at about real pace (the engine drops what
        // comes much faster), passed on as the capture threads would, until
        // the engine refuses them: the job has failed.
        constexpr int kRate = 48000, kBlock = 1024, kWidth = 160, kHeight = 90;
        std::vector<int16_t> tone(kBlock * 2, 1000);
        std::vector<uint8_t> picture(kWidth * 2 * kHeight, 128);
        auto const start = std::chrono::steady_clock::now();
        int64_t nextPicture = 0;
        bool refused = false;
        for (int64_t ticks = 0; !refused && ticks < 60 * kRate; ticks += kBlock) {
            EventAudioSample a;
            a.data = reinterpret_cast<uint8_t const*>(tone.data());
            a.bytes = tone.size() * sizeof(int16_t);
            a.pts = ticks;
            a.timeBase = {1, kRate};
            a.sampleRate = kRate;
            a.channels = 2;
            event.onAudioSample(a);
            for (; nextPicture < ticks + kBlock; nextPicture += kRate / 30) {
                EventVideoSample v;
                v.data = picture.data();
                v.width = kWidth;
                v.height = kHeight;
                v.pts = nextPicture;
                v.timeBase = {1, kRate};
                event.onVideoSample(v);
            }
            auto const due = start + std::chrono::microseconds(ticks * 1000000 / kRate);
            host.pumpUntil([&] { return std::chrono::steady_clock::now() >= due; });
            refused = host.logged("onAudioSample: ERROR 7");
        }
        ASSERT_TRUE(refused) << "the job did not fail within a minute of sound";
        EXPECT_TRUE(broker.record_list("uploads").size() >= 1u);

        event.finishEvent("E7");
        ASSERT_TRUE(host.pumpUntil(
            [&] {
                auto notes = host.notesSnapshot();
                return !notes.empty() && notes.back().rfind("finished", 0) == 0;
            },
            std::chrono::seconds(120)));
        std::vector<std::string> const notes = host.notesSnapshot();
        // The job's text, and what the census says no broker took.
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(notes.back().rfind("finished broker has indicated a non-recoverable error, stopping...", 0), 0u)
            << ::testing::PrintToString(notes);
        EXPECT_NE(notes.back().find("were in windows no broker took"), std::string::npos)
            << ::testing::PrintToString(notes);
        EXPECT_TRUE(host.logged("Event upload failed: broker has indicated a non-recoverable error"));
        EXPECT_TRUE(engineLog.logged("Unable to upload slice 0: gone"));
        EXPECT_FALSE(event.isRunning());
    }
    QZClose(handle);
}
