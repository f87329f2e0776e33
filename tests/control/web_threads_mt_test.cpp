// The control interface's server threads against the threads that feed and
// set the component: break state and vusk start read by requests while the
// component's thread moves them on, a component that fails taking its
// server down with it, and several interfaces started, asked, reconfigured
// and stopped at once.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/web.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "mg_test_support.h"
#include "stress_test_support.h"
#include "support/component_harness.h"
#include "support/test_support.h"
#include "support/join_at_end.h"

namespace {

// Passes nothing on: what the scheduler forwards is released at once.
class WebThreadsComponent : public WebComponent {
public:
    WebThreadsComponent() : WebComponent(nullptr, nullptr) {}
    void Put(GraphMessage* m) override { m->Decref(); }
};

// Fails on the first message it is given, as a component whose work throws.
class WebThreadsFailing : public WebComponent {
public:
    WebThreadsFailing() : WebComponent(nullptr, nullptr) {}
    void Consume(GraphMessage* m) override {
        m->Decref();
        throw new Error("broken on purpose");
    }
};

// A component whose start fails.
class WebThreadsBadInit : public QuarloComponent {
public:
    WebThreadsBadInit() : QuarloComponent("bad start") {}
    void Init() override { throw new Error("cannot start"); }
};

// Answers "sampleRate" from any thread.
class WebThreadsAnswers : public QuarloComponent {
public:
    WebThreadsAnswers() : QuarloComponent("answers") {}
    bool QueryInt(char const* key, long long& out) override {
        if (std::string(key) != "sampleRate") return false;
        out = 48000;
        return true;
    }
};

struct WebThreadsReply {
    int status = 0;  // 0: no answer (refused or cut)
    Json::Value json;
};

WebThreadsReply web_threads_get(int port, std::string const& target) {
    std::string const raw = mgtest::exchange(port, "GET " + target + " HTTP/1.0\r\n\r\n", 5000);
    WebThreadsReply r;
    if (raw.rfind("HTTP/1.1 ", 0) != 0) return r;
    r.status = std::atoi(raw.c_str() + 9);
    size_t const body = raw.find("\r\n\r\n");
    if (body != std::string::npos) Json::Reader().parse(raw.substr(body + 4), r.json);
    return r;
}

// An audio frame of 1024 ticks at 48 kHz, seen by the capture stage.
GraphMessage* web_threads_audio(long long pts) {
    auto* m = new GraphMessage();
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->mediaIndex = 1;
    ai->sampleRate = 48000;
    ai->channels = 2;
    m->ai = ai;
    auto f = std::make_shared<APFrame>();
    f->mediaIndex = 1;
    f->pts = f->dts = pts;
    f->dur = 1024;
    m->frame = f;
    m->meta["captured"] = static_cast<Json::Int64>(1765000000000LL + pts / 48);
    return m;
}

bool web_threads_wait_state(WebComponent const& web, int state) {
    int64_t const deadline = MonotonicTime() + 5000000;
    while (web.State() != state) {
        if (MonotonicTime() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace

// The component's thread applies breaks (moving the break end, the last pts
// and, at each content start, the vusk start) while requests on the server's
// threads read them: "/state" for the time left, offsets from the vusk start.
TEST(WebComponentThreads, BreakStateAndVuskStartReadWhileTheComponentRuns) {
    quarlo_test::LogCapture quiet(3);
    WebThreadsComponent web;
    harnesstest::ComponentHarness harness(&web);
    harness.graph.answer("sampleRate", 48000);
    harness.graph.answer("cc_chans_seen", 0);  // the slice writer's answer: no captions
    harness.graph.reflect_to(&web);  // "vuskStart" comes back to the component
    int const port = mgtest::free_port();
    web.SetStr("api_port", std::to_string(port).c_str());
    web.SyncInit();

    std::atomic<bool> done{false};
    std::thread component([&] {
        for (long long pts = 0; !done.load(); pts += 1024) {
            web.SyncedGraphMessageReady(web_threads_audio(pts));
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    // A failed assertion below returns from the test: the thread is stopped
    // and joined then too.
    quarlo_test::JoinAtEnd componentJoin(component, [&] { done = true; });
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(web_threads_get(port, "/replace_pod?duration=1000&offset_time_ms=0").status, 200);
        ASSERT_TRUE(web_threads_wait_state(web, BS_AD_BREAK));
        WebThreadsReply const state = web_threads_get(port, "/state");
        EXPECT_EQ(state.json["state_name"].asString(), "Ad");
        double const left = state.json["remaining"].asDouble();
        EXPECT_GT(left, 0.0);
        EXPECT_LE(left, 1000.0);
        ASSERT_EQ(web_threads_get(port, "/pod_end?offset_time_ms=0").status, 200);
        ASSERT_TRUE(web_threads_wait_state(web, BS_SLICING));
        // A content start begins a new vusk, whose start the next round's
        // offsets count from.
        ASSERT_EQ(web_threads_get(port, "/content_start?offset_time_ms=0").status, 200);
        int64_t const deadline = MonotonicTime() + 5000000;
        while (harness.graph.history("vuskStart").size() < static_cast<size_t>(round + 1) &&
               MonotonicTime() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    done = true;
    component.join();
    web.SyncCleanup();
    // Each content start told the graph where its vusk began.
    EXPECT_GE(harness.graph.history("vuskStart").size(), 12u);
}

// A component that fails never sees the end of the run: its server still
// stops with its thread, before the graph deletes what requests reach.
TEST(WebComponentThreads, ServerStopsWhenTheComponentFails) {
    quarlo_test::LogCapture quiet(3);
    int const port = mgtest::free_port();
    auto graph = std::make_unique<quarlo::GenericGraph>("failing web");
    auto* web = new WebThreadsFailing();
    graph->AddComponent(web);
    graph->AddComponent(new WebThreadsAnswers());
    web->SetStr("api_port", std::to_string(port).c_str());
    graph->Run();
    // Served once the component's thread runs.
    int64_t const deadline = MonotonicTime() + 5000000;
    while (web_threads_get(port, "/state").status != 200 && MonotonicTime() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(web_threads_get(port, "/state").status, 200);

    std::atomic<bool> asking{true};
    std::thread client([&] {
        while (asking.load()) web_threads_get(port, "/state");
    });
    graph->head()->inQ->Put(new GraphMessage(), 0);
    ASSERT_TRUE(graph->Wait(10000));
    EXPECT_TRUE(graph->has_errors());
    int const s = mgtest::connect_to(port);
    EXPECT_LT(s, 0) << "the server outlived the component's thread";
    if (s >= 0) close(s);
    // Requests keep coming while the graph and its components go.
    graph.reset();
    asking = false;
    client.join();
}

// A component after the interface fails to start: the graph's start fails
// with the server already open, and the graph is deleted while requests
// come. The server reaches neither the graph nor its components meanwhile.
TEST(WebComponentThreads, GraphWhoseStartFailsIsNeverReachedByRequests) {
    quarlo_test::LogCapture quiet(3);
    int const port = mgtest::free_port();
    auto graph = std::make_unique<quarlo::GenericGraph>("unstarted web");
    graph->AddComponent(new WebThreadsAnswers());
    auto* web = new WebComponent(nullptr, nullptr);
    graph->AddComponent(web);
    graph->AddComponent(new WebThreadsBadInit());
    web->SetStr("api_port", std::to_string(port).c_str());
    EXPECT_EQ(quarlo_test::error_text([&] { graph->Run(); }), "cannot start");

    std::atomic<bool> asking{true};
    std::atomic<int> refused{0};
    std::thread client([&] {
        while (asking.load()) {
            WebThreadsReply const r = web_threads_get(port, "/state");
            if (r.status == 400 && r.json["msg"].asString() == "The live job is not running") ++refused;
        }
    });
    int64_t const deadline = MonotonicTime() + 5000000;
    while (refused.load() == 0 && MonotonicTime() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(refused.load(), 0);
    graph.reset();
    asking = false;
    client.join();
}

// Several interfaces at once, each with requests in flight and settings
// changing under them, stopped while the requests still come: every stop
// returns in bounded time and later connections are refused.
TEST(WebComponentStress, InterfacesStartServeReconfigureAndStopAtOnce) {
    quarlo_test::LogCapture quiet(3);
    std::atomic<int> answered{0};
    stresstest::on_owners(4, 2000, [&](int owner, int round) {
        auto graph = std::make_unique<quarlo::GenericGraph>("web stress");
        auto* web = new WebThreadsComponent();
        graph->AddComponent(web);
        graph->AddComponent(new WebThreadsAnswers());
        int const port = mgtest::free_port();
        web->SetStr("api_port", std::to_string(port).c_str());
        try {
            web->SyncInit();
        } catch (Error* e) {
            delete e;  // the free port was taken meanwhile: another round
            return;
        }
        std::atomic<bool> stop{false};
        std::atomic<int> mine{0};  // this owner's answered requests
        char const* const targets[] = {"/state?callback=cb", "/pod_start?offset_time_ms=5", "/testpage",
                                       "/list_breaks", "/nowhere"};
        std::vector<std::thread> clients;
        for (int c = 0; c < 2; ++c) {
            clients.emplace_back([&, c] {
                for (int i = 0; !stop.load() && i < 200; ++i) {
                    if (web_threads_get(port, targets[(i + c) % 5]).status != 0) {
                        ++answered;
                        ++mine;
                    }
                }
            });
        }
        std::thread settings([&] {
            for (int i = 0; !stop.load() && i < 200; ++i) {
                web->SetInt("vuskStart", i * 1024LL);
                web->SetInt("api_jsonp", i % 2);
                web->SetStr("api_allow_origins", i % 2 ? "https://a.example" : "https://a.example,https://b.example");
                web->SetStr("cms_dralox_id", ("enc-" + std::to_string(owner) + "-" + std::to_string(i)).c_str());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // Stop while requests are in flight, once the server has answered
        // some: on a loaded machine the first answer may take a while.
        int64_t const answered_by = MonotonicTime() + 5000000;
        while (mine.load() == 0 && MonotonicTime() < answered_by) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * ((owner + round) % 3)));
        int64_t const took = stresstest::elapsed_ms([&] { web->SyncCleanup(); });
        EXPECT_LT(took, stresstest::kStopBoundMs) << "owner " << owner;
        stop = true;
        for (auto& t : clients) t.join();
        settings.join();
        int const s = mgtest::connect_to(port);
        EXPECT_LT(s, 0) << "still listening after the stop";
        if (s >= 0) close(s);
        graph.reset();
    });
    EXPECT_GT(answered.load(), 0);
}
