/*
 * Tests code that runs on background threads: the worker's task queue, the shared queue of Async
 * jobs, the reaping of ended threads, and timers. Tasks and callbacks write what they saw into
 * logs guarded by a mutex, and the tests read those after waiting. A gate can hold a task in the
 * middle, so that the queue can be inspected in a known state. Polling loops on the test side
 * carry a deadline, so a thread that never gets there fails a check and does not hang the loop.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async.h"
#include "core/async_thread.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "core/quarlo_timer.h"
#include "core/quarlo_worker.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Holds a task until the test lets it go. It opens once and stays open, and a test must release it
// before the worker ends, or the task would wait forever.
struct Gate {
    std::mutex m;
    bool open = false;
    std::atomic<bool> entered{false};  // a task is waiting at the gate
    void wait() {
        entered = true;
        for (;;) {
            {
                // The lock is dropped before each sleep, otherwise release could hardly get the
                // mutex.
                std::lock_guard<std::mutex> g(m);
                if (open) return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
    }
};

// Keeps plain pointers to the log, mutex and gate, so tests declare those before the worker and
// they are destroyed after it.
struct RecordTask : quarlo::Worker::Task {
    RecordTask(std::vector<std::string>* log, std::mutex* m, std::string tag, Gate* gate = nullptr)
        : log_(log), m_(m), tag_(std::move(tag)), gate_(gate) {}
    void execute(quarlo::Worker const& w) override {
        // Waits before taking the log mutex, so a held task does not block a test that reads the
        // log.
        if (gate_ != nullptr) gate_->wait();
        char os_name[32] = {};
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        std::lock_guard<std::mutex> g(*m_);
        log_->push_back(tag_ + "@" + std::to_string(w.index()) + "/" + std::to_string(w.pool_size()) + ":" + os_name);
    }
    std::vector<std::string>* log_;
    std::mutex* m_;
    std::string tag_;
    Gate* gate_;
};

}  // namespace

TEST(WorkerTest, TasksRunInOrderSeeingIndexAndPoolSize) {
    std::vector<std::string> log;
    std::mutex m;
    // Linux limits thread names to 15 characters plus the NUL. This one has 17, so two are dropped
    // ahead of "[2]"; cutting the end would lose the index.
    quarlo::Worker w(2, 4, "Clut::workers_[2]");
    w.wait_until_finished();  // idle: returns at once
    // The OS gets a 15-byte copy of the name that keeps the pool index.
    for (auto tag : {"a", "b", "c"}) w.add(std::make_shared<RecordTask>(&log, &m, tag));
    w.wait_until_finished();
    EXPECT_FALSE(w.is_busy());
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(log, (std::vector<std::string>{"a@2/4:Clut::worker[2]", "b@2/4:Clut::worker[2]",
                                             "c@2/4:Clut::worker[2]"}));
}

TEST(WorkerTest, LimitOneMakesAddWaitForThePreviousTask) {
    std::vector<std::string> log;
    std::mutex m;
    Gate gate;
    quarlo::Worker w(0, 1, "sum_luma");
    w.set_queue_size_limit(1);
    w.add(std::make_shared<RecordTask>(&log, &m, "first", &gate));
    EXPECT_TRUE(w.is_busy());
    std::atomic<bool> second_added{false};
    // With the limit reached, add blocks until the gate opens, and this thread is the one that
    // opens it. Calling add here directly would deadlock.
    std::thread adder([&] {
        w.add(std::make_shared<RecordTask>(&log, &m, "second"));
        second_added = true;
    });
    // A slow machine can only make the check below pass too easily; it cannot make it fail
    // wrongly.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(second_added);
    gate.release();
    adder.join();
    EXPECT_TRUE(second_added);
    // After this no task is running, so the log can be read below without its mutex.
    w.wait_until_finished();
    EXPECT_FALSE(w.is_busy());
    EXPECT_EQ(log.size(), 2u);
}

TEST(WorkerTest, StopFinishesTheCurrentTaskOnlyAndStartResumes) {
    std::vector<std::string> log;
    std::mutex m;
    Gate gate;
    quarlo::Worker w(0, 1, "w");
    w.add(std::make_shared<RecordTask>(&log, &m, "running", &gate));
    w.add(std::make_shared<RecordTask>(&log, &m, "pending"));
    int64_t const entered_by = MonotonicTime() + 20000000;
    while (!gate.entered && MonotonicTime() < entered_by) std::this_thread::sleep_for(1ms);
    bool const entered = gate.entered;
    if (!entered) gate.release();  // so that the worker can still end
    ASSERT_TRUE(entered) << "the first task never started";
    // stop returns only after the running task has ended, and that task waits for this thread to
    // open the gate, so the call needs a thread of its own.
    std::thread stopper([&] { w.stop(); });
    // The stop is asked for before the running task ends (a fixed sleep let
    // a busy machine finish it first, and the pending task ran).
    int64_t const asked_by = MonotonicTime() + 20000000;
    while (!w.stopping() && MonotonicTime() < asked_by) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(w.stopping());
    gate.release();
    stopper.join();
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].substr(0, 7), "running");
    }
    EXPECT_TRUE(w.is_busy()) << "the pending task is still counted";
    // Starting again picks up the task that the stop left in the queue.
    w.start();
    w.wait_until_finished();
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(log.size(), 2u);
}

namespace {
// Globals outlive the test body, so a job that runs after the deadline still finds its log and
// counter.
std::mutex g_async_mutex;
std::vector<std::string> g_async_log;
std::atomic<int> g_async_done{0};

struct Job : Async {
    explicit Job(std::string tag, bool fail = false) : tag_(std::move(tag)), fail_(fail) {}
    void Run() override {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::lock_guard<std::mutex> g(g_async_mutex);
            g_async_log.push_back(tag_ + ":" + name);
        }
        // Counted before the throw; otherwise the failing job would be missing and the wait for
        // three would run to its deadline.
        ++g_async_done;
        // Thrown as a pointer, so the code that catches it must take a pointer and not a
        // reference.
        if (fail_) throw new Error("job %s failed", tag_.c_str());
    }
    std::string tag_;
    bool fail_;
};
}  // namespace

TEST(AsyncTest, JobsRunInOrderAndErrorsAreLogged) {
    std::vector<std::string> log_lines;
    // Counter and log keep their values between runs in one process, so both are reset first.
    g_async_done = 0;
    {
        std::lock_guard<std::mutex> g(g_async_mutex);
        g_async_log.clear();
    }
    {
        // Must exist before the first job is queued, or the error line could be logged before
        // anyone captures it.
        quarlo_test::LogCapture capture(2);
        (new Job("one"))->Enqueue();
        (new Job("two", true))->Enqueue();
        (new Job("three"))->Enqueue();
        int64_t const deadline = MonotonicTime() + 20000000;
        while (g_async_done < 3 && MonotonicTime() < deadline) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(5ms);
        log_lines = capture.lines();
    }
    std::lock_guard<std::mutex> g(g_async_mutex);
    // The OS name is the first 15 bytes of "Async::asyncThread".
    EXPECT_EQ(g_async_log, (std::vector<std::string>{"one:Async::asyncThr", "two:Async::asyncThr", "three:Async::asyncThr"}));
    // The third job still ran, so an error ends only the job that threw it and not the thread.
    EXPECT_EQ(log_lines, std::vector<std::string>{"Async error: job two failed"});
}

TEST(AsyncThreadTest, ReaperDeletesOnlyStartedThreadsThatEnded) {
    // Static because a lambda without captures, which is what a plain function pointer needs,
    // cannot reach a local variable.
    static std::atomic<bool> release;
    release = false;
    auto* quick = new AsyncThread([](void*) -> void* { return nullptr; }, nullptr);
    quick->addQuarloFree(QuarloMalloc(64));  // freed by the reaper (LeakSanitizer checks)
    auto* unstarted = new AsyncThread([](void*) -> void* { return nullptr; }, nullptr);
    auto* slow = new AsyncThread(
        [](void*) -> void* {
            while (!release) std::this_thread::sleep_for(1ms);
            return nullptr;
        },
        nullptr);
    // Threads count from construction, so the one not yet started is included.
    EXPECT_EQ(AsyncThread::runningThreads(), 3);
    // From here on the reaper may delete the object at any moment, so a started thread's pointer
    // must not be used again. The unstarted one stays valid until its own Start below.
    quick->Start();
    slow->Start();
    int64_t const reaped = MonotonicTime() + 10000000;
    while (AsyncThread::runningThreads() > 2 && MonotonicTime() < reaped) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(AsyncThread::runningThreads(), 2) << "the ended thread is reaped, the unstarted one is kept";
    release = true;
    unstarted->Start();
    int64_t deadline = MonotonicTime() + 3000000;
    while (AsyncThread::runningThreads() > 0 && MonotonicTime() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(AsyncThread::runningThreads(), 0);
}

namespace {
struct Fired {
    std::mutex m;
    std::vector<int64_t> at_ms;
};
// Runs on the timer's side while the test reads the list, hence the lock. The time is cut to
// milliseconds from the same clock as the start times below.
void on_fire(void* p) {
    auto* f = static_cast<Fired*>(p);
    std::lock_guard<std::mutex> g(f->m);
    f->at_ms.push_back(Now() / 1000);
}
}  // namespace

TEST(TimerTest, SingleShotFiresOnceThenIdles) {
    quarlo::Timer timer;
    // Set to something other than null first, to show that active clears it when no callback is
    // pending.
    void* d = &timer;
    EXPECT_EQ(timer.active(&d), nullptr);
    EXPECT_EQ(d, nullptr);
    // A start without a callback does not count as active. The next line also shows that the out
    // pointer may be null.
    timer.start(10, nullptr, nullptr, true);
    EXPECT_EQ(timer.active(nullptr), nullptr);

    // Never early; late only by scheduling, judged on the best attempt.
    quarlo_test::expect_best_time_below(250, [&] {
        // The timer keeps only a pointer to this local, so the attempt must not end while a firing
        // is still due.
        Fired fired;
        int64_t const start = Now() / 1000;
        timer.single_shot(100, &on_fire, &fired);
        EXPECT_EQ(timer.active(&d), &on_fire);
        EXPECT_EQ(d, &fired);
        auto fires = [&] {
            std::lock_guard<std::mutex> g(fired.m);
            return fired.at_ms.size();
        };
        int64_t const deadline = MonotonicTime() + 10000000;
        while (fires() == 0 && MonotonicTime() < deadline) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(150ms);  // a second firing would come within this
        EXPECT_EQ(timer.active(&d), nullptr);
        std::lock_guard<std::mutex> g(fired.m);
        EXPECT_EQ(fired.at_ms.size(), 1u);
        // With no firing there is no first element to read; the huge value makes this attempt
        // count as far too late.
        if (fired.at_ms.empty()) return int64_t{1} << 40;
        EXPECT_GE(fired.at_ms[0] - start, 99);
        return fired.at_ms[0] - start;
    });
}

TEST(TimerTest, PeriodicStaysOnItsGridUntilCancelled) {
    // Every attempt: never early, never more firings than the time allows, and
    // none after the cancel. At least three firings within 150 ms of their
    // due times: on the best attempt (a loaded machine can hold the timer's
    // thread off the processor for the whole 290 ms once).
    quarlo_test::expect_best_time_below(150, [&] {
        quarlo::Timer timer;
        Fired fired;
        int64_t const start = Now() / 1000;
        timer.start(50, &on_fire, &fired, false);
        std::this_thread::sleep_for(290ms);
        // Must come before the block ends: fired is declared after the timer and so is destroyed
        // first, and a later firing would write into a dead object.
        timer.cancel();
        // A loaded machine can oversleep: the bound is what the time that
        // really passed up to the cancel allows.
        int64_t const cancelled = Now() / 1000;
        size_t count;
        int64_t latest = 0;
        {
            std::lock_guard<std::mutex> g(fired.m);
            count = fired.at_ms.size();
            // A cancel after 290 ms allows 290 / 50 = 5 firings, and one after an overslept 460 ms
            // allows 9.
            EXPECT_LE(count, static_cast<size_t>((cancelled - start) / 50));
            for (size_t i = 0; i < count; ++i) {
                // Due times count from the start and not from the previous firing, so the third is
                // due at start + 150 even if the second came late.
                int64_t due = start + 50 * static_cast<int64_t>(i + 1);
                EXPECT_GE(fired.at_ms[i], due - 1) << i;
                latest = std::max(latest, fired.at_ms[i] - due);
            }
        }
        // Longer than two periods, so a timer that survived the cancel would add to the list.
        std::this_thread::sleep_for(120ms);
        std::lock_guard<std::mutex> g(fired.m);
        EXPECT_EQ(fired.at_ms.size(), count);
        // Fewer than three firings make the attempt fail through the huge value; otherwise the
        // worst delay of any firing is judged.
        return count < 3 ? int64_t{1} << 40 : latest;
    });
}
