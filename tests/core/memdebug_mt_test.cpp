/*
 * Runs a population with a member limit under real threads. The first test shows a creator waiting
 * while the population is full, using a pause and an atomic flag; the second lets workers and a
 * reporter overlap and checks the totals after they have joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/memdebug.h"

TEST(CensusThreadsTest, FullPopulationBlocksCreatorsUntilAMemberLeaves) {
    quarlo::Population census(2);
    auto a = std::make_unique<quarlo::Population::Ref>(census, "A", true);
    auto b = std::make_unique<quarlo::Population::Ref>(census, "B", true);
    std::atomic<bool> joined{false};
    std::thread creator([&] {
        quarlo::Population::Ref c(census, "C", true);
        joined = true;
    });
    // Gives the creator time to reach its wait: A and B already fill the limit of 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(joined.load());
    // Frees the place C waits for; without it the join would not return.
    a.reset();
    creator.join();
    EXPECT_TRUE(joined.load());

    std::map<std::string, quarlo::Population::Timesheet> sheets;
    census.get_time_spent(sheets);
    EXPECT_EQ(sheets["A"].count, 1u);
    // C left when the thread's function ended, so its stay is booked before join returns.
    EXPECT_EQ(sheets["C"].count, 1u);
}

// Members come, move and go on several threads while reports are made; every
// stay is booked exactly once.
TEST(CensusThreadsTest, ConcurrentMembersAndReports) {
    constexpr int kThreads = 4;
    constexpr int kFrames = 300;
    quarlo::Population census(8);
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        while (!done.load()) {
            std::map<std::string, unsigned long long> counts;
            census.summarize(counts);
            unsigned long long total = 0;
            for (auto const& kv : counts) total += kv.second;
            EXPECT_LE(total, 8u);
            std::map<std::string, quarlo::Population::Timesheet> sheets;
            census.get_time_spent(sheets);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < kFrames; ++i) {
                auto r = std::make_shared<quarlo::Population::Ref>(census, "in", true);
                r->set_location("mid");
                (void)r->location();
                r->set_location("out");
            }
        });
    }
    for (auto& w : workers) w.join();
    // Set after the workers finish so that reports overlap them, and before the join, since the
    // reporter loops until it sees this.
    done = true;
    reporter.join();

    std::map<std::string, unsigned long long> counts;
    census.summarize(counts);
    EXPECT_TRUE(counts.empty());
    std::map<std::string, quarlo::Population::Timesheet> sheets;
    census.get_time_spent(sheets);
    // Four threads with 300 rounds give 1200 stays per stage.
    for (char const* stage : {"in", "mid", "out"}) EXPECT_EQ(sheets[stage].count, uint64_t{kThreads * kFrames}) << stage;
}
