#include "graph/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/memdebug.h"
#include "graph_test_support.h"
#include "support/test_support.h"

using graphtest::feed;
using graphtest::frame_message;
using graphtest::g_live_frames;
using graphtest::Scripted;
using quarlo_test::LogCapture;

namespace {

using namespace std::chrono_literals;

class GraphTest : public ::testing::Test {
protected:
    void SetUp() override { g_live_frames = 0; }
    // Every frame made in a test is gone once its graph has ended and been destroyed.
    void TearDown() override { EXPECT_EQ(0, g_live_frames.load()); }
};

// Adds n scripted components in a chain with unbounded queues.
std::vector<Scripted*> chain(Graph& g, int n, std::vector<std::string>* events = nullptr) {
    std::vector<Scripted*> out;
    for (int i = 0; i < n; ++i) {
        std::string name = "c" + std::to_string(i);
        auto* c = new Scripted(name.c_str(), events);
        g.AddComponent(c, -1);
        out.push_back(c);
    }
    return out;
}

std::vector<std::string> error_texts(Graph const& g) {
    std::vector<std::string> out;
    for (auto const& e : g.get_errors()) out.emplace_back(e->what());
    return out;
}

void send_frames(Graph& g, int n) {
    for (int i = 0; i < n; ++i) feed(g.head()->inQ, frame_message(i));
}

}  // namespace

TEST_F(GraphTest, AddComponentWiresQueuesAndNamesThreads) {
    quarlo::GenericGraph g("wiring");
    auto* a = new Scripted("alpha");
    EXPECT_EQ(0u, a->threadName.find("_0x"));
    EXPECT_NE(std::string::npos, a->threadName.find("_alpha"));
    Queue* aout = g.AddComponent(a, 4);
    EXPECT_EQ(a->outQ, aout);
    EXPECT_EQ(-1, a->inQ->Capacity());
    EXPECT_EQ(4, aout->Capacity());
    EXPECT_EQ(&g, a->graph);

    std::vector<Scripted*> more;
    for (int i = 1; i < 11; ++i) {
        auto* c = new Scripted(("k" + std::to_string(i)).c_str());
        g.AddComponent(c, 1);
        more.push_back(c);
    }
    EXPECT_EQ(aout, more[0]->inQ);
    EXPECT_EQ(a->next, more[0]);
    EXPECT_EQ(g.tail(), more.back());
    EXPECT_EQ("_00_alpha", a->threadName);
    EXPECT_EQ("_02_k2", more[1]->threadName);
    EXPECT_EQ("_10_k10", more[9]->threadName);

    g.Run();
    EXPECT_FALSE(g.Wait(-1));
    g.Shutdown();
    EXPECT_TRUE(g.Wait(0));
    // Component threads are started by the runner and carry the chain names.
    ASSERT_NE(nullptr, more[1]->thread);
    EXPECT_EQ("_02_k2", more[1]->thread->Name());
}

TEST_F(GraphTest, InitsRunInChainOrderOnTheCallerBeforeAnyThread) {
    std::vector<std::string> events;
    quarlo::GenericGraph g("init");
    auto parts = chain(g, 3, &events);
    g.Run();
    EXPECT_EQ((std::vector<std::string>{"init c0", "init c1", "init c2"}), events);
    g.Run();  // starts nothing, inits nothing
    EXPECT_EQ(3u, events.size());
    send_frames(g, 3);
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));
    EXPECT_EQ((std::vector<int64_t>{0, 1, 2}), parts[2]->pts_seen());
    EXPECT_FALSE(g.has_errors());
}

TEST_F(GraphTest, InitFailureIsRecordedRethrownAndNothingRuns) {
    std::vector<std::string> events;
    quarlo::GenericGraph g("init failure");
    auto parts = chain(g, 3, &events);
    parts[1]->init_error = true;
    try {
        g.Run();
        ADD_FAILURE() << "Run did not throw";
    } catch (Error* e) {
        EXPECT_STREQ("c1 cannot start", e->what());
        delete e;
    }
    EXPECT_EQ((std::vector<std::string>{"init c0", "init c1"}), events);
    EXPECT_EQ((std::vector<std::string>{"c1 cannot start"}), error_texts(g));
    EXPECT_TRUE(g.Wait(0));
    EXPECT_TRUE(g.Wait(-1));
    EXPECT_EQ(nullptr, parts[0]->thread);
}

TEST_F(GraphTest, MessagesPassInOrderAndTheRunReportsWaitTimes) {
    LogCapture capture(2);
    quarlo::GenericGraph g("order");
    auto parts = chain(g, 3);
    g.Run();
    send_frames(g, 50);
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));

    std::vector<int64_t> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    for (auto* c : parts) EXPECT_EQ(expected, c->pts_seen()) << c->name;
    for (auto* c : parts) EXPECT_EQ(1, c->cleanups.load()) << c->name;

    auto lines = capture.lines();
    auto at = std::find(lines.begin(), lines.end(), "Wait times:");
    ASSERT_NE(lines.end(), at);
    ASSERT_GE(lines.end() - at, 4);
    EXPECT_EQ("c0: 0.000s", at[1]);
    EXPECT_EQ("c1: 0.000s", at[2]);
    EXPECT_EQ("c2: 0.000s", at[3]);
}

TEST_F(GraphTest, FullOutputQueueBlocksTheProducerAndCountsTheWait) {
    LogCapture capture(2);
    quarlo::GenericGraph g("pressure");
    auto* fast = new Scripted("fast");
    auto* slow = new Scripted("slow");
    slow->delay_ms = 20;
    g.AddComponent(fast, 1);
    g.AddComponent(slow, -1);
    g.Run();
    send_frames(g, 6);
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));
    // slow holds one, one waits in the queue, and fast waits ~20 ms for each later one.
    EXPECT_GT(fast->waitTime.load(), 40000);
    EXPECT_EQ(0, slow->waitTime.load());
    EXPECT_EQ(6u, slow->pts_seen().size());

    std::string expected = "fast: " + qz_strfmt("%.3f", fast->waitTime.load() / 1e6) + "s";
    auto lines = capture.lines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), expected)) << expected;
}

TEST_F(GraphTest, PushToNoQueueReleasesTheMessage) {
    Scripted c("lonely");
    GraphMessage* m = frame_message(0);
    m->Incref();
    c.Push(nullptr, m);
    EXPECT_EQ(1, m->Refcount());
    c.Push(nullptr, nullptr);
    m->Decref();
}

TEST_F(GraphTest, CensusEntryMovesToTheReaderOfEachQueue) {
    quarlo::Population census(100);
    quarlo::GenericGraph g("census");
    auto parts = chain(g, 3);
    g.Run();
    GraphMessage* m = frame_message(0);
    m->frame->popref_ = std::make_shared<quarlo::Population::Ref>(census, "source", false);
    auto frame = m->frame;
    feed(g.head()->inQ, m);
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));
    EXPECT_EQ((std::vector<std::string>{"c1"}), parts[1]->locations_seen());
    EXPECT_EQ((std::vector<std::string>{"c2"}), parts[2]->locations_seen());
    // The tail's output has no reader: the entry stays with the tail.
    EXPECT_EQ("c2", frame->popref_->location());
}

TEST_F(GraphTest, FlushBeaconAndControlTravelThroughEveryComponent) {
    std::vector<std::string> events;
    quarlo::GenericGraph g("kinds");
    auto parts = chain(g, 3, &events);
    g.Run();
    events.clear();
    feed(g.head()->inQ, FlushMessage());
    feed(g.head()->inQ, BeaconMessage("who"));
    GraphMessage* c = ControlMessage();
    g.SendControlMessage(c);
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));
    for (auto* p : parts) EXPECT_EQ(1, p->flushes.load()) << p->name;
    // Each component that the beacon passes reports its name to all three.
    std::vector<std::string> expected;
    for (auto* passing : parts) {
        for (auto* receiver : parts) expected.push_back(receiver->name + " str who=" + passing->name);
    }
    EXPECT_EQ(expected, events);
}

TEST_F(GraphTest, ControlMessagesAreRefusedWithoutTheFlagOrAChain) {
    quarlo::GenericGraph empty("empty");
    GraphMessage* c = ControlMessage();
    c->Incref();  // the test's own reference
    {
        // Nothing to send to: the graph releases the reference it was given.
        quarlo_test::LogCapture capture(3);
        empty.SendControlMessage(c);
        EXPECT_TRUE(capture.logged("no component to take a control message"));
    }
    EXPECT_EQ(1, c->Refcount());
    empty.SendControlMessage(nullptr);

    quarlo::GenericGraph g("one");
    chain(g, 1);
    GraphMessage* data = frame_message(0);
    g.SendControlMessage(data);
    EXPECT_EQ(0, g.head()->inQ->Count());
    data->Decref();
    g.SendControlMessage(c);
    EXPECT_EQ(1, g.head()->inQ->Count());
    EXPECT_TRUE(g.Wait(0));  // never ran: the queued message goes with the graph
}

// The control interface sends its control messages on threads of its own,
// and a component stops that interface when its thread ends, waiting for the
// requests under way. A request that waits for room in the first queue of a
// graph that is stopping (its first component takes nothing after the
// halting message, while the capture still fills the queue) held that
// component, and so the whole graph, for ever.
TEST_F(GraphTest, ControlMessageForAStoppingGraphDoesNotWaitForRoomForEver) {
    // Ends once the request under way has returned (or after 10 s).
    class Interface : public QuarloComponent {
    public:
        explicit Interface(std::atomic<bool>* returned) : QuarloComponent("interface"), returned_(returned) {}
        void Cleanup() override {
            auto const until = std::chrono::steady_clock::now() + 10s;
            while (!returned_->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            waited_out = !returned_->load();
        }
        std::atomic<bool>* returned_;
        bool waited_out = false;
    };
    LogCapture capture(3);
    quarlo::GenericGraph g("stopping");
    auto* first = new Scripted("first");
    g.AddComponent(first, -1, new Queue(1));
    std::atomic<bool> returned{false};
    auto* web = new Interface(&returned);
    g.AddComponent(web);
    g.Run();
    g.Shutdown();
    auto const until = std::chrono::steady_clock::now() + 10s;
    while ((first->cleanups.load() == 0 || g.head()->inQ->Count() != 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(first->cleanups.load(), 1) << "the first component did not stop";
    feed(g.head()->inQ, frame_message(0));  // the capture fills the queue nobody reads any more
    std::thread request([&] {
        g.SendControlMessage(ControlMessage());
        returned = true;
    });
    bool const ended = g.Wait(20000);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(web->waited_out) << "the request waited for room that never came";
    EXPECT_TRUE(capture.logged("Graph stopping is stopping: control message dropped"));
    // Unstick a request that still waits, so that the test ends.
    while (!returned.load()) {
        if (auto* m = static_cast<GraphMessage*>(g.head()->inQ->Get(10))) m->Decref();
    }
    request.join();
    ASSERT_TRUE(g.Wait(10000));
}

TEST_F(GraphTest, SettingsReachEveryComponentAndProfileGoesToTheCallbackFirst) {
    std::vector<std::string> events;
    quarlo::GenericGraph g("settings");
    chain(g, 3, &events);
    std::vector<std::string> profiles;
    g.SetProfileCallback(
        [](void* user, char const* text) {
            auto* v = static_cast<std::vector<std::string>*>(user);
            v->push_back(text);
        },
        &profiles);
    g.SetInt("bitrate", 5);
    g.SetStr("profileStr", "{}");
    g.SetDouble("gain", 0.5);
    EXPECT_EQ((std::vector<std::string>{"{}"}), profiles);
    EXPECT_EQ((std::vector<std::string>{"c0 int bitrate=5", "c1 int bitrate=5", "c2 int bitrate=5",
                                        "c0 str profileStr={}", "c1 str profileStr={}", "c2 str profileStr={}",
                                        "c0 double gain=0.500000", "c1 double gain=0.500000",
                                        "c2 double gain=0.500000"}),
              events);
}

TEST_F(GraphTest, QueriesAreAnsweredByTheLastComponentThatKnowsTheKey) {
    quarlo::GenericGraph empty("empty");
    EXPECT_THROW(empty.QueryInt("x"), QueryFailed);
    EXPECT_EQ(7, empty.QueryInt("x", 7));

    quarlo::GenericGraph g("questions");
    auto parts = chain(g, 5);
    parts[1]->answers["width"] = 640;
    parts[3]->answers["width"] = 1920;
    parts[0]->answers["height"] = 1080;
    EXPECT_EQ(1920, g.QueryInt("width"));
    EXPECT_EQ(1080, g.QueryInt("height"));
    try {
        g.QueryInt("depth");
        ADD_FAILURE() << "no QueryFailed";
    } catch (QueryFailed const& q) {
        EXPECT_STREQ("depth", q.what());
    }
    EXPECT_EQ(7, g.QueryInt("depth", 7));
    EXPECT_EQ("fallback", g.QueryStr("depth", "fallback"));
    EXPECT_EQ("", g.QueryStr("depth", nullptr));
    EXPECT_EQ(2.5, g.QueryDouble("depth", 2.5));
    EXPECT_EQ(quarlo::Time(3, 2), g.QueryTime("depth", quarlo::Time(3, 2)));
    EXPECT_THROW(g.QueryJSON("depth"), QueryFailed);
}

namespace {

// Answers by throwing: QueryFailed counts as no answer, anything else passes.
class Refuser : public QuarloComponent {
public:
    explicit Refuser(bool hard) : QuarloComponent("refuser"), hard_(hard) {}
    bool QueryInt(char const* key, long long&) override {
        if (hard_) throw std::logic_error("broken");
        throw QueryFailed(key);
    }

private:
    bool hard_;
};

}  // namespace

TEST_F(GraphTest, QueryFailedFromAComponentCountsAsNoAnswer) {
    quarlo::GenericGraph g("refusals");
    auto parts = chain(g, 1);
    parts[0]->answers["n"] = 3;
    g.AddComponent(new Refuser(false));
    EXPECT_EQ(3, g.QueryInt("n"));
    g.AddComponent(new Refuser(true));
    EXPECT_THROW(g.QueryInt("n"), std::logic_error);
    EXPECT_THROW(g.QueryInt("n", 1), std::logic_error);
}

TEST_F(GraphTest, ComponentErrorTakesTheGraphDownAndIsRecorded) {
    struct Case {
        std::function<void(GraphMessage*)> fail;
        char const* text;
    };
    Case const cases[] = {
        {[](GraphMessage*) { throw new Error("bad frame %d", 3); }, "bad frame 3"},
        {[](GraphMessage*) { throw QueryFailed("sampleRate"); }, "Component query error: sampleRate"},
        {[](GraphMessage*) { throw QueryFailed(""); }, "Component query error"},
        {[](GraphMessage*) { throw std::out_of_range("index 9"); }, "Unknown component error: index 9"},
        {[](GraphMessage*) { throw 42; }, "Unknown component error"},
    };
    for (auto const& c : cases) {
        LogCapture capture(2);
        quarlo::GenericGraph g("failing");
        auto parts = chain(g, 3);
        parts[1]->on_consume = [&, fail = c.fail](GraphMessage* m) {
            if (m->frame->pts == 2) {
                m->Decref();
                fail(nullptr);
            }
            parts[1]->Put(m);
        };
        g.Run();
        send_frames(g, 10);
        // No Shutdown: the failing component brings the graph down by itself.
        ASSERT_TRUE(g.Wait(10000)) << c.text;
        EXPECT_EQ((std::vector<std::string>{c.text}), error_texts(g));
        EXPECT_EQ((std::vector<int64_t>{0, 1}), parts[2]->pts_seen()) << c.text;
        // The failed component skips Cleanup; the others run theirs.
        EXPECT_EQ(1, parts[0]->cleanups.load());
        EXPECT_EQ(0, parts[1]->cleanups.load());
        EXPECT_EQ(1, parts[2]->cleanups.load());
        auto lines = capture.lines();
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                         std::string("[c1]Caught component thread error: ") + c.text));
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Wait times:"));
    }
}

TEST_F(GraphTest, SeveralFailingComponentsEndTheGraphOnce) {
    quarlo::GenericGraph g("many failures");
    auto parts = chain(g, 4);
    for (int i : {0, 2, 3}) {
        parts[i]->on_consume = [i](GraphMessage* m) {
            m->Decref();
            throw new Error("component %d failed", i);
        };
    }
    g.Run();
    send_frames(g, 5);
    ASSERT_TRUE(g.Wait(10000));
    // c0 fails on the first frame, so no frame reaches the others.
    EXPECT_EQ((std::vector<std::string>{"component 0 failed"}), error_texts(g));
}

TEST_F(GraphTest, CleanupErrorIsRecordedAndTheHaltingMessageStillPasses) {
    quarlo::GenericGraph g("cleanup");
    auto parts = chain(g, 3);
    parts[0]->cleanup_error = true;
    g.Run();
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));
    EXPECT_EQ((std::vector<std::string>{"unexpected exception: cleanup went wrong"}), error_texts(g));
    EXPECT_EQ(1, parts[2]->cleanups.load());
}

// An aborted graph does not work on what is still in flight: samples and
// pictures not yet encoded that are queued in front of the halting message
// are released unread by every component they reach afterwards, while an
// encoded one still passes. The "Abort" error shows while the graph ends (or
// the first component would hold it for ever) and is gone afterwards.
TEST_F(GraphTest, AbortEndsARunningGraphAndLeavesOnlyComponentErrors) {
    quarlo::GenericGraph g("abort");
    auto parts = chain(g, 3);
    // c0 holds its first frame until the abort has begun and shows.
    std::atomic<bool> holding{false};
    auto abort_shows = [&] {
        for (auto const& e : g.get_errors()) {
            if (std::string(e->what()) == "Abort") return true;
        }
        return false;
    };
    parts[0]->on_consume = [&](GraphMessage* m) {
        holding = true;
        while (!g.aborting() || !abort_shows()) std::this_thread::sleep_for(1ms);
        parts[0]->Put(m);
    };
    g.Run();
    send_frames(g, 20);
    GraphMessage* encoded = frame_message(100);
    encoded->ai->codecID = AV_CODEC_ID_AAC;
    feed(g.head()->inQ, encoded);
    while (!holding) std::this_thread::sleep_for(1ms);
    g.Abort();
    EXPECT_TRUE(g.Wait(-1));
    EXPECT_FALSE(g.has_errors());
    EXPECT_EQ((std::vector<int64_t>{0, 100}), parts[0]->pts_seen());
    EXPECT_EQ((std::vector<int64_t>{100}), parts[1]->pts_seen());
    EXPECT_EQ((std::vector<int64_t>{100}), parts[2]->pts_seen());
    for (auto* c : parts) EXPECT_EQ(1, c->cleanups.load()) << c->name;
}

TEST_F(GraphTest, ShutdownDoesNotHoldTheGraphWhileTheFirstQueueIsFull) {
    quarlo::GenericGraph g("full head");
    auto* gate = new Scripted("gate");
    std::atomic<bool> open{false};
    gate->on_consume = [&](GraphMessage* m) {
        while (!open.load()) std::this_thread::sleep_for(1ms);
        gate->Put(m);
    };
    g.AddComponent(gate, -1, new Queue(1));
    g.Run();
    feed(g.head()->inQ, frame_message(0));  // taken by the gate, which blocks
    auto const taken_by = std::chrono::steady_clock::now() + 20s;
    while (g.head()->inQ->Count() != 0 && std::chrono::steady_clock::now() < taken_by) std::this_thread::sleep_for(1ms);
    if (g.head()->inQ->Count() != 0) {
        open = true;  // so that the graph can still end
        FAIL() << "the gate never took the first message";
    }
    feed(g.head()->inQ, frame_message(1));  // fills the queue

    // Two stop requests at once: one waits for room in the full queue, the
    // other returns at once, whichever comes first; the graph's state does
    // not wait for either.
    std::atomic<int> returned{0};
    std::thread stopper1([&] {
        g.Shutdown();
        ++returned;
    });
    std::thread stopper2([&] {
        g.Shutdown();
        ++returned;
    });
    EXPECT_FALSE(g.Wait(-1));
    auto t0 = std::chrono::steady_clock::now();
    while (returned.load() == 0 && std::chrono::steady_clock::now() - t0 < 10s) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(returned.load(), 1);
    open = true;
    stopper1.join();
    stopper2.join();
    ASSERT_TRUE(g.Wait(10000));
    EXPECT_EQ((std::vector<int64_t>{0, 1}), gate->pts_seen());
}

TEST_F(GraphTest, SourceThatEndsByItselfAndLeftoverMessagesAreReleased) {
    // A source produces its own frames and its own halting message.
    class Source : public QuarloComponent {
    public:
        Source() : QuarloComponent("source") {}
        void Main() override {
            for (int i = 0; i < 5; ++i) Put(frame_message(i));
            Put(ShutdownMessage());
        }
    };
    quarlo::GenericGraph g("source");
    g.AddComponent(new Source());
    auto parts = chain(g, 1);
    // Left in the source's input queue: nobody takes it.
    feed(g.head()->inQ, frame_message(99));
    g.Run();
    ASSERT_TRUE(g.Wait(10000));
    EXPECT_EQ(5u, parts[0]->pts_seen().size());
    g.Shutdown();  // after the end: nothing is sent
}

TEST_F(GraphTest, SourceThatFailsAfterTakingTheHaltingMessageStillEndsTheGraph) {
    // A source looks at its input queue between the messages it makes; when
    // it fails while finishing, the halting message it took there does not
    // come again.
    class Source : public QuarloComponent {
    public:
        Source() : QuarloComponent("source") {}
        void Main() override {
            for (int i = 0; i < 3; ++i) Put(frame_message(i));
            for (;;) {
                GraphMessage* in = Get(0);
                if (in == nullptr) continue;
                if (!in->halting) {
                    Put(in);
                    continue;
                }
                in->Decref();
                throw new Error("source could not finish");
            }
        }
    };
    // The halting message comes from the owner, or from a component behind
    // the source that failed first.
    for (bool const downstreamFails : {false, true}) {
        quarlo::GenericGraph g("failing source");
        g.AddComponent(new Source());
        auto parts = chain(g, 2);
        std::atomic<int> seen{0};
        parts[0]->on_consume = [&](GraphMessage* m) {
            if (++seen == 3 && downstreamFails) {
                m->Decref();
                throw new Error("c0 failed");
            }
            parts[0]->Put(m);
        };
        g.Run();
        if (!downstreamFails) {
            auto const until = std::chrono::steady_clock::now() + 10s;
            while (seen.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            g.Shutdown();
        }
        bool const ended = g.Wait(10000);
        EXPECT_TRUE(ended) << downstreamFails;
        // Unstick a graph that waits for ever, so that the test ends.
        if (!ended) feed(g.head()->inQ, ShutdownMessage());
        ASSERT_TRUE(g.Wait(10000));
        std::vector<std::string> expected{"source could not finish"};
        if (downstreamFails) expected.insert(expected.begin(), "c0 failed");
        EXPECT_EQ(expected, error_texts(g));
        // The halting message passed every component behind the source.
        EXPECT_EQ(1, parts[1]->cleanups.load());
    }
}

TEST_F(GraphTest, WebHandlersAnnounceThemselvesBeforeTheirOwnStart) {
    class Handler : public WebRequestHandler {
    public:
        explicit Handler(std::vector<std::string>* events) : WebRequestHandler("status page"), events_(events) {}
        int HandleRequest(WebRequest&) override { return 200; }
        void WebInit() override { events_->push_back("web init"); }

    private:
        std::vector<std::string>* events_;
    };
    std::vector<std::string> events;
    quarlo::GenericGraph g("web");
    chain(g, 1, &events);
    g.AddComponent(new Handler(&events));
    g.Run();
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));
    EXPECT_EQ((std::vector<std::string>{"init c0", "c0 str web_register=status page", "web init"}), events);
}

namespace {

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

}  // namespace

TEST_F(GraphTest, RunnerAndComponentThreadsCarryTheirNames) {
    quarlo::GenericGraph g("names");
    auto parts = chain(g, 2);
    std::vector<std::string> seen;
    std::atomic<bool> done{false};
    parts[1]->on_consume = [&](GraphMessage* m) {
        seen = thread_names();
        done = true;
        parts[1]->Put(m);
    };
    g.Run();
    feed(g.head()->inQ, frame_message(0));
    auto const consumed_by = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < consumed_by) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done) << "the message never reached the second component";
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));
    // The system keeps 15 bytes of a thread's name.
    for (char const* name : {"Graph::runThrea", "_00_c0", "_01_c1"}) {
        EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), name)) << name;
    }
}
