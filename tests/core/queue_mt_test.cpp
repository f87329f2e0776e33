#include "core/quarlo_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>
#include "support/join_at_end.h"

namespace {
int64_t elapsed_ms(int64_t start_us) { return (MonotonicTime() - start_us) / 1000; }
}  // namespace

TEST(TypedQueueTest, WaitConvention) {
    quarlo::queue<int> q(1);
    EXPECT_TRUE(q.push(1, -1));
    EXPECT_FALSE(q.push(2, -1));
    // Never early on any attempt; late only by scheduling, so on the best one.
    quarlo_test::expect_best_time_below(280, [&] {
        int64_t const start = MonotonicTime();
        EXPECT_FALSE(q.push(2, 200));
        int64_t const took = elapsed_ms(start);
        EXPECT_GE(took, 199);
        return took;
    });

    int x = 0;
    EXPECT_TRUE(q.peek(x));
    EXPECT_EQ(x, 1);
    EXPECT_TRUE(q.wait(x, -1));
    EXPECT_EQ(x, 1);
    quarlo_test::expect_best_time_below(5, [&] {
        int64_t const start = MonotonicTime();
        EXPECT_FALSE(q.wait(x, -1));
        return elapsed_ms(start);
    });
    EXPECT_FALSE(q.peek(x));
    quarlo_test::expect_best_time_below(140, [&] {
        int64_t const start = MonotonicTime();
        EXPECT_FALSE(q.wait(x, 60));
        int64_t const took = elapsed_ms(start);
        EXPECT_GE(took, 59);
        return took;
    });
}

TEST(TypedQueueTest, BlockedPushProceedsWhenSpaceFrees) {
    quarlo::queue<std::shared_ptr<int>> q(2);
    q.push(std::make_shared<int>(1), 0);
    q.push(std::make_shared<int>(2), 0);
    std::thread consumer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::shared_ptr<int> v;
        EXPECT_TRUE(q.wait(v, 0));
        EXPECT_EQ(*v, 1);
    });
    EXPECT_TRUE(q.push(std::make_shared<int>(3), 0));
    consumer.join();
    EXPECT_EQ(q.highest(), 2u);
    std::vector<int> rest;
    std::shared_ptr<int> v;
    while (q.wait(v, -1)) rest.push_back(*v);
    EXPECT_EQ(rest, (std::vector<int>{2, 3}));
}

TEST(TypedQueueTest, OrderIsKeptAcrossThreads) {
    quarlo::queue<int> q(4);
    constexpr int kCount = 5000;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) ASSERT_TRUE(q.push(i, 0));
    });
    // A failed assertion below returns from the test: what the producer still
    // pushes is taken until it has ended, and it is joined.
    quarlo_test::JoinAtEnd producerJoin(producer, [&] {
        for (int v; q.wait(v, 2000);) {
        }
    });
    for (int i = 0; i < kCount; ++i) {
        int v = -1;
        ASSERT_TRUE(q.wait(v, 0));
        ASSERT_EQ(v, i);
    }
    producer.join();
    EXPECT_LE(q.highest(), 4u);
}

TEST(ConditionVariableTest, NotifyAllWakesEveryWaiter) {
    Lock mutex;
    quarlo::condition_variable cv;
    std::atomic<int> waiting{0}, woken{0};
    bool ready = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            quarlo::unique_lock<Lock> guard(mutex);
            ++waiting;
            while (!ready) cv.wait(guard, 0);
            EXPECT_TRUE(guard.owns_lock());
            ++woken;
        });
    }
    auto const all_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waiting < 3 && std::chrono::steady_clock::now() < all_by) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(waiting, 3) << "waiters that never took the lock";
    {
        quarlo::unique_lock<Lock> guard(mutex);
        ready = true;
        cv.notify_all();
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken, 3);

    quarlo::unique_lock<Lock> guard(mutex);
    EXPECT_FALSE(cv.wait(guard, 20));
    EXPECT_TRUE(guard.owns_lock());
    cv.notify_all();  // nobody waits: returns at once
}

TEST(ThreadSafeDequeTest, EraseAndPop) {
    ThreadSafeDeque<int> d;
    for (int x : {5, 1, 5, 2, 5}) d.push_back(x);
    d.erase_first(5);
    EXPECT_EQ(d.to_vector(), (std::vector<int>{1, 5, 2, 5}));
    d.erase_all(5);
    EXPECT_EQ(d.to_vector(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(d.contains(2));
    EXPECT_FALSE(d.contains(5));
    EXPECT_EQ(d.find_first_nolock(2), 1);
    EXPECT_EQ(d.find_first_nolock(9), -1);
    d.erase_nolock(7);
    EXPECT_EQ(d.pop_front(), 1);
    EXPECT_EQ(d.pop_front(), 2);
    EXPECT_THROW(d.pop_front(), std::out_of_range);
}

TEST(ThreadSafeDequeTest, PointerElementsCompareByTarget) {
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(1);
    ThreadSafeDeque<std::shared_ptr<int>> d;
    d.push_back(a);
    d.push_back(b);
    d.push_back(a);
    d.erase_all(a);
    ASSERT_EQ(d.to_vector().size(), 1u);
    EXPECT_EQ(d.to_vector()[0], b);
}

namespace {
struct RecordingQueue {
    std::vector<long long> got;
    bool Put(long long v, long) {
        got.push_back(v);
        return true;
    }
};
}  // namespace

TEST(ThreadSafeMapTest, InsertGetAtAndListings) {
    ThreadSafeMap<int, long long> m;
    EXPECT_TRUE(m.insert(3, 30));
    EXPECT_FALSE(m.insert(3, 31));
    EXPECT_EQ(m.at(3), 30);
    m.always_insert(3, 33);
    EXPECT_EQ(m.at(3), 33);
    m.insert(1, 10);
    long long v = 0;
    EXPECT_TRUE(m.get(1, v));
    EXPECT_EQ(v, 10);
    EXPECT_FALSE(m.get(2, v));
    try {
        m.at(2);
        FAIL();
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(e.what(), "key not found");
    }
    std::vector<int> keys;
    RecordingQueue values;
    m.keysAndValues(keys, values);
    EXPECT_EQ(keys, (std::vector<int>{1, 3}));
    EXPECT_EQ(values.got, (std::vector<long long>{10, 33}));
    EXPECT_EQ(m.erase(1), 1u);
    EXPECT_EQ(m.erase(1), 0u);
    EXPECT_EQ(m.map().size(), 1u);
    m.clear();
    keys.clear();
    m.keys(keys);
    EXPECT_TRUE(keys.empty());
}
