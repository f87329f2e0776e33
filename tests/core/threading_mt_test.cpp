/*
 * Exercises the clock, core count, semaphore, locks, condition, queue and thread wrapper, and
 * above all the wait argument they share: -1 tries once without waiting, 0 waits without limit,
 * and a positive number is a limit in milliseconds. Two helpers time the calls with MonotonicTime
 * and pass the result to expect_best_time_below. Worker threads report through atomics, or through
 * plain variables that are read after the join.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/threadbase.h"
#include "support/test_support.h"

namespace {

// MonotonicTime counts microseconds and the division drops the rest, so 29,999 us reads as 29 ms.
int64_t thread_elapsed_ms(int64_t start_us) { return (MonotonicTime() - start_us) / 1000; }

// Timed waits must end near their limit: never early (on every attempt), and
// not much late (on the best attempt: lateness on a loaded machine is
// scheduling, see expect_best_time_below).
template <class Wait>
void expect_wait_near_limit(long limit_ms, Wait wait) {
    quarlo_test::expect_best_time_below(limit_ms + 80, [&] {
        int64_t const start = MonotonicTime();
        wait();
        int64_t const took = thread_elapsed_ms(start);
        // The one millisecond of slack covers that truncation: a 40 ms wait measured as 39.99 ms
        // reads as 39.
        EXPECT_GE(took, limit_ms - 1);
        return took;
    });
}

// A call that must not wait returns at once (on the best attempt).
template <class Call>
void expect_no_wait(Call call) {
    quarlo_test::expect_best_time_below(5, [&] {
        int64_t const start = MonotonicTime();
        call();
        return thread_elapsed_ms(start);
    });
}

}  // namespace

TEST(MonotonicTimeTest, CountsMicroseconds) {
    int64_t a = MonotonicTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int64_t d = MonotonicTime() - a;
    // sleep_for never returns early, so 10 ms must read as at least 10,000.
    EXPECT_GE(d, 10000);
    // Microseconds, not nanoseconds (10,000,000): a loaded machine wakes the
    // sleeper late by tens of milliseconds (83 ms seen), never by seconds.
    EXPECT_LT(d, 2000000);
}

TEST(CountCoresTest, CountsTheProcessorsTheCallerMayRunOn) {
    long const online = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_GE(CountCores(), 1);
    EXPECT_LE(CountCores(), online);
    // A thread pinned to one processor (as taskset pins a process) counts one.
    int pinned = -1;
    // With pid 0 the affinity calls act on the calling thread, so a thread of its own takes the
    // pinning and the test's main thread keeps its processors.
    std::thread t([&] {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
        // Looks for the first processor this thread may use; processor 0 can lie outside the mask,
        // and pinning to it would then fail.
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &mine)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // A failed ASSERT here leaves only the lambda; pinned then stays -1 and the check after
        // the join fails as well.
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        pinned = CountCores();
    });
    t.join();
    EXPECT_EQ(pinned, 1);
}

TEST(SemaphoreTest, CountsAndWaitConvention) {
    Semaphore sem(2);
    EXPECT_TRUE(sem.Dec(-1));
    EXPECT_TRUE(sem.Dec(-1));
    EXPECT_FALSE(sem.Dec(-1));
    // Adding 0 succeeds but gives no count, as the failing Dec after it shows.
    EXPECT_TRUE(sem.Inc(0));
    EXPECT_FALSE(sem.Dec(-1));
    // Adds three counts at once, which the loop uses up, so the fourth Dec has to wait out its 40
    // ms.
    EXPECT_TRUE(sem.Inc(3));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sem.Dec(10));
    expect_wait_near_limit(40, [&] { EXPECT_FALSE(sem.Dec(40)); });

    // A failed creation leaves a semaphore that never succeeds, and says so.
    quarlo_test::LogCapture capture(3);
    // The capture has to exist already, because the assertion line is logged while this object is
    // constructed.
    Semaphore broken(-1);
    std::vector<std::string> const lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("QZ_ASSERT("), std::string::npos);
    EXPECT_FALSE(broken.Dec(-1));
}

TEST(LockTest, WaitConventionOnAHeldLock) {
    Lock lock;
    ASSERT_TRUE(lock.Acquire(-1));

    // Lock does not let its holder in again: the same thread's second Acquire fails, where an
    // RLock would go one level deeper.
    expect_no_wait([&] { EXPECT_FALSE(lock.Acquire(-1)); });
    expect_wait_near_limit(50, [&] { EXPECT_FALSE(lock.Acquire(50)); });

    // The clock starts before the releaser can: its 30 ms then bound the wait.
    int64_t const start = MonotonicTime();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        lock.Release();
    });
    EXPECT_TRUE(lock.Acquire(0));
    // Acquire(0) has no limit and returns only after the release, about 30 ms in; 25 leaves some
    // room for measuring.
    EXPECT_GE(thread_elapsed_ms(start), 25);
    releaser.join();
    lock.Release();
}

TEST(LockTest, ReleasedByAnotherThreadHandsOverToAThird) {
    Lock lock;
    lock.Acquire(0);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        got = lock.Acquire(2000);
        lock.Release();
    });
    // A thread that never acquired the lock releases it, which Lock allows and RLock refuses. The
    // result is the same whether the waiter arrives before or after this release.
    std::thread releaser([&] { lock.Release(); });
    releaser.join();
    waiter.join();
    EXPECT_TRUE(got);
}

TEST(LockTest, ScopeLockHoldsForItsScope) {
    Lock lock;
    {
        ScopeLock hold(&lock);
        EXPECT_FALSE(lock.Acquire(-1));
    }
    // Succeeds only if the ScopeLock let go at the closing brace.
    EXPECT_TRUE(lock.Acquire(-1));
    lock.Release();
    // A ScopeLock over a null pointer must be constructed and destroyed without touching a lock.
    ScopeLock none(static_cast<Lock*>(nullptr));
}

TEST(RLockTest, OwnerReentersAndMustLeaveEveryLevel) {
    RLock lock;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(lock.Acquire(0));
    // The attempt is made on a new thread, since the owner's own Acquire would succeed by
    // re-entry. A successful attempt gives the lock back, so calling this changes nothing.
    auto other_try = [&] {
        bool ok = false;
        std::thread t([&] {
            ok = lock.Acquire(-1);
            if (ok) lock.Release();
        });
        t.join();
        return ok;
    };
    EXPECT_FALSE(other_try());
    lock.Release();
    lock.Release();
    // Three levels were taken and two given back, so one still keeps others out.
    EXPECT_FALSE(other_try());
    lock.Release();
    EXPECT_TRUE(other_try());
}

TEST(RLockTest, MisuseThrowsInvalidArgument) {
    RLock lock;
    try {
        // Nobody holds the lock here, yet the message is the same as for a release from the wrong
        // thread.
        lock.Release();
        FAIL();
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "RLock unlocked from wrong thread");
    }
    lock.Acquire(0);
    std::thread t([&] {
        // The exception has to be caught inside the thread: one that leaves a std::thread function
        // ends the process.
        try {
            lock.Release();
            ADD_FAILURE();
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "RLock unlocked from wrong thread");
        }
    });
    t.join();
    // The refused release must not have cost the owner its level, so this one still succeeds.
    EXPECT_TRUE(lock.Release());
}

TEST(ConditionTest, NotifyWakesEveryWaiterAndWaitTimesOut) {
    Condition cond;
    std::atomic<int> woken{0};
    std::atomic<int> waiting{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            cond.Mutex().Acquire(0);
            // Counted while the lock is held. Once main has seen 4 and got the lock itself, the
            // last waiter can only have let go of it inside Wait, so Notify cannot come too early.
            ++waiting;
            if (cond.Wait(5000)) ++woken;
            // Wait comes back with the mutex held, so it is released here whether the waiter was
            // woken or timed out.
            cond.Mutex().Release();
        });
    }
    // The 20 s bound turns a stuck waiter into a failed check instead of an endless loop.
    auto const all_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waiting < 4 && std::chrono::steady_clock::now() < all_by) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(waiting, 4) << "waiters that never took the lock";
    cond.Mutex().Acquire(0);  // every waiter has released the lock inside Wait
    // One call must wake all four; a waiter left asleep would time out after 5 s and not be
    // counted in woken.
    cond.Notify();
    cond.Mutex().Release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken, 4);

    quarlo_test::expect_best_time_below(30 + 80, [&] {
        cond.Mutex().Acquire(0);
        int64_t const start = MonotonicTime();
        EXPECT_FALSE(cond.Wait(30));
        int64_t const took = thread_elapsed_ms(start);
        EXPECT_GE(took, 29);
        cond.Notify();  // releases the timed-out waiter's lock for reuse
        cond.Mutex().Release();
        return took;
    });
}

TEST(QueueTest, BoundedPutWaitConvention) {
    Queue q(2);
    int a = 1, b = 2, c = 3;
    EXPECT_TRUE(q.Put(&a, -1));
    EXPECT_TRUE(q.Put(&b, -1));
    expect_no_wait([&] { EXPECT_FALSE(q.Put(&c, -1)); });
    expect_wait_near_limit(100, [&] { EXPECT_FALSE(q.Put(&c, 100)); });

    std::thread getter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The oldest item comes out first, and its place lets the waiting Put of c through well
        // inside its 1000 ms.
        EXPECT_EQ(q.Get(0), &a);
    });
    EXPECT_TRUE(q.Put(&c, 1000));
    getter.join();
    EXPECT_EQ(q.Get(-1), &b);
    EXPECT_EQ(q.Get(-1), &c);
    EXPECT_EQ(q.Get(-1), nullptr);
}

TEST(QueueTest, UnboundedNeverWaitsAndEmptyGetTimesOut) {
    Queue q(-1);
    // The queue carries pointers, and the values are all 0, so items are told apart by address
    // alone. The vector must not grow while they are queued.
    std::vector<int> items(1000);
    for (auto& i : items) EXPECT_TRUE(q.Put(&i, -1));
    for (auto& i : items) EXPECT_EQ(q.Get(-1), &i);
    expect_no_wait([&] { EXPECT_EQ(q.Get(-1), nullptr); });
    expect_wait_near_limit(40, [&] { EXPECT_EQ(q.Get(40), nullptr); });
}

TEST(QueueTest, HighCountPeekAndClear) {
    Queue q(5);
    int items[3];
    for (auto& i : items) q.Put(&i, 0);
    EXPECT_EQ(q.Peek(), &items[0]);
    for (int i = 0; i < 3; ++i) q.Get(0);
    // The most items held at once since the last call. Reading it starts a new count, so the
    // second call, on an empty queue, gives 0.
    EXPECT_EQ(q.GetHighCount(), 3);
    EXPECT_EQ(q.GetHighCount(), 0);

    for (auto& i : items) q.Put(&i, 0);
    // Clear must hand back the three places along with the items; otherwise fewer than five of the
    // Puts below would fit.
    q.Clear();
    EXPECT_EQ(q.Peek(), nullptr);
    // Full capacity again, and no removed item ever comes back.
    int fresh[5];
    for (auto& i : fresh) EXPECT_TRUE(q.Put(&i, -1));
    EXPECT_FALSE(q.Put(&items[0], -1));
    for (auto& i : fresh) EXPECT_EQ(q.Get(100), &i);
    EXPECT_EQ(q.Get(50), nullptr);
}

TEST(QueueTest, SetMaxSizeAdjustsFreePlaces) {
    Queue q(1);
    int a, b, c;
    EXPECT_TRUE(q.Put(&a, -1));
    // SetMaxSize returns the previous limit, here 1.
    EXPECT_EQ(q.SetMaxSize(3), 1);
    EXPECT_TRUE(q.Put(&b, -1));
    EXPECT_TRUE(q.Put(&c, -1));
    EXPECT_FALSE(q.Put(&c, -1));
    // Cut below the present count: no place frees until the backlog drains.
    EXPECT_EQ(q.SetMaxSize(1), 3);
    // Three items against a limit of 1: after two Gets one item is left and still fills the queue,
    // and only the third Get opens a place.
    q.Get(0);
    q.Get(0);
    EXPECT_FALSE(q.Put(&a, -1));
    q.Get(0);
    EXPECT_TRUE(q.Put(&a, -1));
    EXPECT_FALSE(q.Put(&a, -1));

    // A producer waiting on a full queue is let through when it becomes unbounded.
    std::atomic<bool> put{false};
    std::thread producer([&] { put = q.Put(&b, 0); });
    // Time for the producer to reach its Put and block. If it is slower, put is still false, as
    // the queue stays full until the limit changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(put);
    EXPECT_EQ(q.SetMaxSize(-1), 1);
    producer.join();
    EXPECT_TRUE(put);
    EXPECT_TRUE(q.Put(&c, -1));
    EXPECT_EQ(q.Count(), 3);
}

TEST(QueueTest, BoundAgainAfterUnboundedCountsOnlyThePresentItems) {
    int a;
    Queue q(4);
    EXPECT_EQ(q.SetMaxSize(-1), 4);
    EXPECT_TRUE(q.Put(&a, -1));
    EXPECT_EQ(q.SetMaxSize(2), -1);
    // The cap of 2000 ends the loop if Put never refuses, so a lost bound shows up as a wrong
    // number and not as a hang.
    int accepted = 0;
    while (accepted < 2000 && q.Put(&a, -1)) ++accepted;
    EXPECT_EQ(accepted, 1) << "a bound of 2 with one item queued leaves one place";
    // Two items are queued; taking one leaves room for exactly one more.
    q.Get(0);
    EXPECT_TRUE(q.Put(&a, -1));
    EXPECT_FALSE(q.Put(&a, -1));
}

TEST(QueueTest, TakeIfRemovesInPlaceAndFreesThePlaces) {
    Queue q(4);
    int items[4] = {0, 1, 2, 3};
    for (auto& i : items) EXPECT_TRUE(q.Put(&i, -1));
    auto const even = [](void const* p) { return *static_cast<int const*>(p) % 2 == 0; };
    // Takes the items holding 0 and 2 and returns them in queue order; 1 and 3 stay, so two of the
    // four places are free again.
    std::vector<void*> const taken = q.TakeIf(even);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], &items[0]);
    EXPECT_EQ(taken[1], &items[2]);
    EXPECT_EQ(q.Count(), 2);
    EXPECT_TRUE(q.Put(&items[0], -1));
    EXPECT_TRUE(q.Put(&items[2], -1));
    EXPECT_FALSE(q.Put(&items[2], -1));
    // The kept ones in their order, then the new ones; nothing more.
    for (int i : {1, 3, 0, 2}) EXPECT_EQ(q.Get(-1), &items[i]);
    EXPECT_EQ(q.Get(-1), nullptr);
    EXPECT_TRUE(q.TakeIf(even).empty());
}

TEST(QueueTest, TakeIfBesideProducerAndConsumerLosesNothingTwice) {
    // So small a bound keeps the producer blocking, so it moves on only when Get or TakeIf really
    // frees a place.
    Queue q(3);
    constexpr int kCount = 3000;
    std::vector<int> values(kCount);
    // Both the consumer and this thread add to these counters, hence atomics; they start at zero.
    std::vector<std::atomic<int>> seen(kCount);
    std::atomic<bool> produced{false};
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            // Written before the pointer is queued, so whoever takes the item reads a finished
            // value.
            values[i] = i;
            q.Put(&values[i], 0);
        }
        // Set after the last Put, so a consumer that sees it and then finds the queue empty knows
        // nothing more will come.
        produced = true;
    });
    std::thread consumer([&] {
        for (;;) {
            // The limit brings the consumer back to look at the flag; with an unlimited Get it
            // would hang after the last item.
            void* item = q.Get(20);
            if (item != nullptr) {
                ++seen[*static_cast<int*>(item)];
            } else if (produced && q.Count() == 0) {
                return;
            }
        }
    });
    auto const third = [](void const* p) { return *static_cast<int const*>(p) % 3 == 0; };
    while (!produced) {
        for (void* item : q.TakeIf(third)) ++seen[*static_cast<int*>(item)];
    }
    producer.join();
    consumer.join();
    // 0 would mean a lost item, 2 one handed to both takers.
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    EXPECT_EQ(q.Get(-1), nullptr);
}

TEST(QueueTest, ManyProducersAndConsumersLoseNothing) {
    Queue q(8);
    constexpr int kPerProducer = 2000;
    constexpr int kProducers = 3;
    // Sized in full beforehand, because the queue holds addresses of these elements.
    std::vector<std::vector<int>> values(kProducers, std::vector<int>(kPerProducer));
    std::atomic<long> sum{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                values[p][i] = i;
                q.Put(&values[p][i], 0);
            }
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            // Each consumer takes 3000 of the 6000 items, so the Gets match the Puts exactly and
            // no unlimited Get is left waiting.
            for (int i = 0; i < kPerProducer * kProducers / 2; ++i) sum += *static_cast<int*>(q.Get(0));
        });
    }
    for (auto& t : threads) t.join();
    // Each producer adds 0 + 1 + ... + 1999 = 1,999,000, so three give 5,997,000.
    EXPECT_EQ(sum, long(kProducers) * kPerProducer * (kPerProducer - 1) / 2);
    EXPECT_EQ(q.Get(-1), nullptr);
}

namespace {
std::atomic<bool> g_release{false};
void* spin_until_released(void* arg) {
    while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return arg;
}
void* record_name(void* arg) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    *static_cast<std::string*>(arg) = name;
    return nullptr;
}
}  // namespace

TEST(ThreadTest, JoinFollowsTheWaitConvention) {
    // The flag is global and this test leaves it true, so a repeated run has to clear it first.
    g_release = false;
    Thread t(&spin_until_released, nullptr);
    EXPECT_TRUE(t.Join(-1)) << "a thread that never started counts as finished";
    t.Start();
    EXPECT_FALSE(t.Join(-1));
    expect_wait_near_limit(30, [&] { EXPECT_FALSE(t.Join(30)); });
    g_release = true;
    EXPECT_TRUE(t.Join(0));
    EXPECT_TRUE(t.Join(-1));
    EXPECT_FALSE(t.IsAlive());

    // A finished thread may be started again.
    g_release = true;
    // The flag is already set, so the second run returns at once.
    t.Start();
    EXPECT_TRUE(t.Join(0));
}

TEST(ThreadTest, OsNameIsAShortCopyOfTheFullName) {
    // Linux limits a thread name to 15 characters. A longer name is cut, but an index at its end
    // is kept: "LegitBrokerD" (12) and "[3]" (3) make 15.
    struct Case {
        char const* full;
        char const* os;
    } cases[] = {
        {"services_api", "services_api"},
        {"Graph::runThread", "Graph::runThrea"},
        {"LegitBrokerDeliver::uploaderThreads[3]", "LegitBrokerD[3]"},
        {"123456789012345", "123456789012345"},
    };
    for (auto const& c : cases) EXPECT_EQ(Thread::os_name(c.full), c.os);

    std::string seen;
    Thread t(&record_name, &seen);
    // Set before Start, so that the name is in place when the thread reads it back.
    t.SetName("StatusComponent::checkinThread");
    t.Start();
    ASSERT_TRUE(t.Join(0));
    EXPECT_EQ(t.Name(), "StatusComponent::checkinThread");
    EXPECT_EQ(seen, "StatusComponent");
}

TEST(ThreadTest, DestructorJoinsARunningThread) {
    std::atomic<bool> done{false};
    struct Arg {
        std::atomic<bool>* done;
    } arg{&done};
    {
        Thread t(
            [](void* p) -> void* {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                *static_cast<Arg*>(p)->done = true;
                return nullptr;
            },
            &arg);
        // There is no Join: the scope ends while the body still sleeps, so done can be true below
        // only if the destructor waited. done and arg are declared outside the scope and outlive
        // the thread.
        t.Start();
    }
    EXPECT_TRUE(done);
}
