// Owners that destroy thread objects as soon as they are told the thread has
// ended, and workers started and stopped from several threads at once, with
// more owner threads than cores so that threads are preempted at every point.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/async_thread.h"
#include "core/monoclock.h"
#include "core/quarlo_worker.h"
#include "core/threadbase.h"
#include "support/test_support.h"

namespace {

int owner_count() { return std::min(32, std::max(12, CountCores() + 4)); }

// Runs body(owner) on owner_count() threads at once and waits for them.
template <class Body>
void on_owners(Body body) {
    std::vector<std::thread> owners;
    int n = owner_count();
    for (int i = 0; i < n; ++i) owners.emplace_back([&body, i] { body(i); });
    for (auto& t : owners) t.join();
}

// Each owner stops after its iterations or at the deadline, whichever is first.
struct Budget {
    explicit Budget(int iterations, int64_t ms) : iterations_(iterations), end_(MonotonicTime() + ms * 1000) {}
    bool more(int i) const { return i < iterations_ && MonotonicTime() < end_; }
    int iterations_;
    int64_t end_;
};

void* nothing(void*) { return nullptr; }

}  // namespace

TEST(ThreadLifetimeStress, DeletedAsSoonAsAPollingJoinSaysEnded) {
    Budget budget(400, 1000);
    std::atomic<int> ended{0};
    on_owners([&](int) {
        for (int i = 0; budget.more(i); ++i) {
            auto* t = new Thread(&nothing, nullptr);
            t->Start();
            while (!t->Join(-1)) std::this_thread::yield();
            delete t;
            ++ended;
        }
    });
    EXPECT_GT(ended.load(), 0);
}

TEST(ThreadLifetimeStress, DeletedAfterAWaitingJoinAndRestarted) {
    Budget budget(200, 1000);
    on_owners([&](int owner) {
        for (int i = 0; budget.more(i); ++i) {
            Thread t(&nothing, nullptr);
            t.Start();
            // Timed and unlimited joins, and a second run of the same object.
            ASSERT_TRUE(t.Join(owner % 2 == 0 ? 0 : 5000));
            t.Start();
        }
    });
}

namespace {

// Counts how often it ran; a task that runs twice is the fault.
struct CountedTask : quarlo::Worker::Task {
    void execute(quarlo::Worker const&) override { ++runs; }
    std::atomic<int> runs{0};
};

}  // namespace

TEST(WorkerStartStopRace, OneThreadTakesTasksWhateverTheOrder) {
    // start() on a running worker logs a soft assertion: keep it out of stderr.
    quarlo_test::LogCapture capture(3);
    Budget budget(60, 1000);
    on_owners([&](int owner) {
        for (int i = 0; budget.more(i); ++i) {
            std::vector<std::shared_ptr<CountedTask>> tasks;
            {
                quarlo::Worker worker(static_cast<unsigned>(owner), 1, "race");
                for (int k = 0; k < 16; ++k) {
                    tasks.push_back(std::make_shared<CountedTask>());
                    worker.add(tasks.back());
                }
                std::thread stopper([&worker] { worker.stop(); });
                std::thread starter([&worker] { worker.start(); });
                stopper.join();
                starter.join();
                worker.start();  // running again whichever call came first
                worker.wait_until_finished();
            }
            for (auto const& t : tasks) ASSERT_EQ(1, t->runs.load()) << "owner " << owner << " round " << i;
        }
    });
}

namespace {

// One run of an AsyncThread: it marks that it ran, then holds on until told
// to return, so that the reaper cannot take it while it is watched.
struct HeldRun {
    std::atomic<bool> ran{false};
    std::atomic<bool> release{false};
    static void* body(void* self) {
        auto* run = static_cast<HeldRun*>(self);
        run->ran = true;
        while (!run->release) std::this_thread::yield();
        return nullptr;
    }
};

}  // namespace

TEST(AsyncThreadStartRace, NeverReadsAsEndedBeforeItRan) {
    Budget budget(150, 1000);
    std::vector<std::vector<std::unique_ptr<HeldRun>>> runs(static_cast<size_t>(owner_count()));
    std::atomic<int> early{0};
    on_owners([&](int owner) {
        for (int i = 0; budget.more(i); ++i) {
            runs[static_cast<size_t>(owner)].push_back(std::make_unique<HeldRun>());
            HeldRun* run = runs[static_cast<size_t>(owner)].back().get();
            auto* t = new AsyncThread(&HeldRun::body, run);
            std::thread starter([t] { t->Start(); });
            // What the reaper asks, asked without pause while Start runs.
            while (!run->ran) {
                if (t->WasStarted() && !t->IsAlive() && t->Join(-1) && !run->ran) ++early;
            }
            starter.join();
            run->release = true;
        }
    });
    EXPECT_EQ(0, early.load()) << "a started thread read as ended before its function ran";
    // The reaper looks every 250 ms; everything is gone within a few rounds.
    int64_t deadline = MonotonicTime() + 3000000;
    while (AsyncThread::runningThreads() > 0 && MonotonicTime() < deadline) Sleep(20);
    EXPECT_EQ(0, AsyncThread::runningThreads());
}
