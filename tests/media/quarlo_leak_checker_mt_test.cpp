/*
 * Runs the checker's static hooks on four worker threads while another thread keeps dumping
 * reports and copying the live buffers. Workers use disjoint blocks, so one thread alone shapes
 * each buffer's history and it can be checked while still changing. The done flag is set after the
 * workers are joined, which lets reporting go on through the last hook; the final totals are read
 * once no other thread runs.
 */
#include "media/quarlo_leak_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using quarlo::LeakChecker;

void pool_free(void*, uint8_t*) {}

// Hooks arrive from many threads while reports are written: every reference
// change lands in the right history and no report sees a half-made record.
TEST(LeakCheckerThreadsTest, ConcurrentHooksAndReportsStayConsistent) {
    LeakChecker checker;
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<bool> done{false};

    std::thread reporter([&] {
        while (!done.load()) {
            std::ostringstream os;
            checker.dump(os, "live", true);
            std::list<LeakChecker::Alive> alive;
            checker.get_alive_buffers(alive);
            for (auto const& a : alive) {
                // Counting from 0, creation must read 1, the extra reference 2 and its release 1;
                // a lost or foreign entry would give a step other than one.
                int previous = 0;
                for (auto const& change : a.history_) {
                    EXPECT_EQ(std::abs(change.refs - previous), 1);
                    previous = change.refs;
                }
            }
        }
    });

    std::vector<std::thread> workers;
    std::vector<uint8_t> blocks(kThreads * kRounds);
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Thread 2 in round 5 gets index 2 * 200 + 5 = 405. No real AVBuffer lives there:
                // the address only identifies the record.
                uint8_t* block = &blocks[t * kRounds + i];
                auto* buf = reinterpret_cast<AVBuffer*>(block);
                LeakChecker::buffer_create_cb(&checker, pool_free, buf, 16);
                LeakChecker::buffer_incref_cb(&checker, pool_free, buf);
                LeakChecker::mem_alloc_cb(&checker, block, 8);
                LeakChecker::buffer_decref_cb(&checker, pool_free, buf);
                LeakChecker::mem_free_cb(&checker, block);
                LeakChecker::buffer_decref_cb(&checker, pool_free, buf);
            }
        });
    }
    for (auto& w : workers) w.join();
    done.store(true);
    reporter.join();

    std::list<LeakChecker::Alive> alive;
    checker.get_alive_buffers(alive);
    EXPECT_TRUE(alive.empty());
    LeakChecker::Summary allocated, freed;
    LeakChecker::Records mem;
    checker.get_mem(&mem, &allocated, &freed);
    EXPECT_TRUE(mem.empty());
    EXPECT_EQ(allocated.count, kThreads * kRounds);
    // 4 * 200 = 800 blocks of 8 bytes: 6400.
    EXPECT_EQ(freed.bytes, 8 * kThreads * kRounds);
}

}  // namespace
