// Graphs and message queues owned by more threads than there are cores: a
// graph deleted as soon as Wait says it ended, a graph deleted while it still
// runs, and a counted pointer queued while another thread resets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/monoclock.h"
#include "graph/graph.h"
#include "graph_test_support.h"
#include "support/test_support.h"
#include "support/join_at_end.h"

namespace {

using namespace std::chrono_literals;

int owner_count() { return std::min(32, std::max(12, CountCores() + 4)); }

// Runs body(owner) on owner_count() threads; each stops after its iterations
// or at the deadline, whichever is first.
template <class Body>
void on_owners(int iterations, int64_t ms, Body body) {
    int64_t end = MonotonicTime() + ms * 1000;
    std::vector<std::thread> owners;
    for (int i = 0; i < owner_count(); ++i) {
        owners.emplace_back([&body, i, iterations, end] {
            for (int k = 0; k < iterations && MonotonicTime() < end; ++k) body(i, k);
        });
    }
    for (auto& t : owners) t.join();
}

}  // namespace

TEST(GraphLifetimeStress, DeletedAsSoonAsWaitSaysItEnded) {
    quarlo_test::LogCapture capture(3);  // every run logs its wait times
    std::atomic<int> ended{0};
    on_owners(150, 1500, [&](int owner, int) {
        auto* g = new quarlo::GenericGraph("owned");
        g->AddComponent(new QuarloComponent("only"));
        g->Run();
        g->Shutdown();
        if (owner % 2 == 0) {
            ASSERT_TRUE(g->Wait(0));
        } else {
            while (!g->Wait(-1)) std::this_thread::yield();
        }
        delete g;
        ++ended;
    });
    EXPECT_GT(ended.load(), 0);
}

TEST(GraphLifetimeStress, DestroyingARunningGraphAbortsAndJoinsIt) {
    quarlo_test::LogCapture capture(3);
    graphtest::g_live_frames = 0;
    auto* g = new quarlo::GenericGraph("busy");
    for (char const* name : {"a", "b", "c"}) g->AddComponent(new graphtest::Scripted(name), 2);
    g->Run();
    for (int i = 0; i < 4; ++i) graphtest::feed(g->head()->inQ, graphtest::frame_message(i));

    std::promise<void> gone;
    std::thread owner([g, &gone] {
        delete g;
        gone.set_value();
    });
    bool ended = gone.get_future().wait_for(10s) == std::future_status::ready;
    if (!ended) {
        owner.detach();
        FAIL() << "deleting a running graph did not return";
    }
    owner.join();
    EXPECT_TRUE(capture.logged("Graph busy destroyed while running: aborting it"));
    EXPECT_EQ(0, graphtest::g_live_frames.load()) << "every queued frame was released";
}

namespace {

// A message whose reference counting pauses between being asked for a
// reference and counting it, until the resetting thread has done its part
// (or a few milliseconds have passed, when that thread waits for us).
class SlowIncrefMessage : public GraphMessage {
public:
    explicit SlowIncrefMessage(std::atomic<int>* stage) : stage_(stage) {}
    void Incref() override {
        if (stage_->load() == 1) {
            *stage_ = 2;  // the resetter may go
            int64_t until = MonotonicTime() + 5000;
            while (stage_->load() != 3 && MonotonicTime() < until) std::this_thread::yield();
        }
        GraphMessage::Incref();
    }

private:
    std::atomic<int>* stage_;
};

}  // namespace

TEST(GraphMessageQueueRace, PutTakesItsReferenceBeforeAnotherThreadCanReset) {
    // Stages: 1 the owner puts, 2 the put is counting its reference, 3 reset.
    for (int round = 0; round < 10; ++round) {
        std::atomic<int> stage{0};
        GraphMessageQueue q(-1);
        quarlo::AutoRefPtr<GraphMessage> shared(new SlowIncrefMessage(&stage), false);
        std::thread resetter([&] {
            while (stage.load() != 2) std::this_thread::yield();
            shared.reset();
            stage = 3;
        });
        // A failed assertion below returns from the round: the resetter is let go and joined.
        quarlo_test::JoinAtEnd resetterJoin(resetter, [&] { stage = 2; });
        stage = 1;
        ASSERT_TRUE(q.Put(shared, -1));
        resetter.join();
        auto queued = q.Get(-1);
        ASSERT_TRUE(queued) << "the queue holds a reference of its own";
        EXPECT_EQ(1, queued->Refcount());
    }
}
