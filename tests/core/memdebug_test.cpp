#include "core/memdebug.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fresh_process.h"

namespace {

// The census reads this clock (microseconds) instead of the monotonic one.
int64_t g_now = 0;
int64_t fake_clock() { return g_now; }
void advance_ms(int64_t ms) { g_now += ms * 1000; }

class CensusTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000000000;
        quarlo::detail::set_census_clock(&fake_clock);
    }
    void TearDown() override { quarlo::detail::set_census_clock(nullptr); }

    static std::map<std::string, unsigned long long> members(quarlo::Population const& p) {
        std::map<std::string, unsigned long long> out;
        p.summarize(out);
        return out;
    }
    static std::map<std::string, quarlo::Population::Timesheet> sheets(quarlo::Population const& p) {
        std::map<std::string, quarlo::Population::Timesheet> out;
        p.get_time_spent(out);
        return out;
    }
    // Timesheet as (total in microseconds, count).
    static std::map<std::string, std::pair<long long, uint64_t>> booked(quarlo::Population const& p) {
        std::map<std::string, std::pair<long long, uint64_t>> out;
        for (auto const& [name, sheet] : sheets(p)) out[name] = {sheet.total.get(1000000), sheet.count};
        return out;
    }
};

using Booked = std::map<std::string, std::pair<long long, uint64_t>>;
using Counts = std::map<std::string, unsigned long long>;

}  // namespace

TEST_F(CensusTest, EveryStayIsBookedOnceUnderItsStage) {
    quarlo::Population census(100);
    auto frame = std::make_unique<quarlo::Population::Ref>(census, "framebuffergraph", true);
    EXPECT_EQ(frame->location(), "framebuffergraph");
    advance_ms(10);
    frame->set_location("A");
    advance_ms(30);
    frame->set_location("B");
    EXPECT_EQ(booked(census), (Booked{{"framebuffergraph", {10000, 1}}, {"A", {30000, 1}}}));
    EXPECT_EQ(members(census), (Counts{{"B", 1}}));
    advance_ms(5);
    frame.reset();
    EXPECT_EQ(booked(census), (Booked{{"framebuffergraph", {10000, 1}}, {"A", {30000, 1}}, {"B", {5000, 1}}}));
    EXPECT_TRUE(members(census).empty());
    EXPECT_EQ(sheets(census)["A"].total.base(), 1000000);
}

TEST_F(CensusTest, StaysAddUpPerLocationAndUnnamedStaysAreNotBooked) {
    quarlo::Population census(100);
    quarlo::Population::Ref a(census, "decoder", true);
    advance_ms(2);
    quarlo::Population::Ref b(census, "decoder", true);
    auto unnamed = std::make_unique<quarlo::Population::Ref>(census, "", true);
    advance_ms(3);
    a.set_location("encoder");  // 5 ms at decoder
    b.set_location("encoder");  // 3 ms at decoder
    unnamed->set_location("encoder");
    EXPECT_EQ(booked(census), (Booked{{"decoder", {8000, 2}}}));
    EXPECT_EQ(members(census), (Counts{{"encoder", 3}}));

    advance_ms(1);
    unnamed->set_location("");  // 1 ms at encoder
    advance_ms(7);
    unnamed.reset();  // leaves without a location: nothing booked
    EXPECT_EQ(booked(census), (Booked{{"decoder", {8000, 2}}, {"encoder", {1000, 1}}}));

    // Moving to the same stage closes the stay there and opens a new one.
    b.set_location("encoder");
    EXPECT_EQ(booked(census)["encoder"], (std::pair<long long, uint64_t>{1000 + 8000, 2}));
}

TEST_F(CensusTest, SummarizeAddsToExistingEntries) {
    quarlo::Population census(100);
    quarlo::Population::Ref a(census, "A", true);
    quarlo::Population::Ref b(census, "A", true);
    quarlo::Population::Ref c(census, "C", true);
    Counts out{{"A", 10}, {"Z", 4}};
    census.summarize(out);
    EXPECT_EQ(out, (Counts{{"A", 12}, {"C", 1}, {"Z", 4}}));
}

TEST_F(CensusTest, FullPopulationAdmitsNonBlockingMembers) {
    quarlo::Population census(1);
    quarlo::Population::Ref a(census, "A", true);
    quarlo::Population::Ref b(census, "B", false);  // would wait forever with block
    EXPECT_EQ(members(census), (Counts{{"A", 1}, {"B", 1}}));
}

TEST_F(CensusTest, GlobalCensusesAreDistinctAndStable) {
    EXPECT_EQ(quarlo::hwframes(), quarlo::hwframes());
    EXPECT_EQ(quarlo::swframes(), quarlo::swframes());
    EXPECT_TRUE(quarlo::swframes()->is(quarlo::swframes()));
    EXPECT_FALSE(quarlo::swframes()->is(quarlo::hwframes()));
    quarlo::Population local(1);
    quarlo::Population::Ref r(local, "x", true);
    EXPECT_TRUE(r.population_.is(&local));
    EXPECT_FALSE(r.population_.is(quarlo::hwframes()));
}

namespace {

void census_report_texts() {
    using Ref = quarlo::Population::Ref;
    EXPECT_EQ(quarlo::video_frames_census(), "");
    EXPECT_EQ(quarlo::video_frames_time_spent(), "");

    std::vector<std::unique_ptr<Ref>> sw, hw;
    for (int i = 0; i < 2; ++i) sw.push_back(std::make_unique<Ref>(*quarlo::swframes(), "B", true));
    for (int i = 0; i < 5; ++i) sw.push_back(std::make_unique<Ref>(*quarlo::swframes(), "C", true));
    EXPECT_EQ(quarlo::video_frames_census(), "swframes: { B: 2, C: 5 }");
    for (int i = 0; i < 3; ++i) hw.push_back(std::make_unique<Ref>(*quarlo::hwframes(), "A", true));
    EXPECT_EQ(quarlo::video_frames_census(), "hwframes: { A: 3 }, swframes: { B: 2, C: 5 }");
    EXPECT_EQ(quarlo::video_frames_time_spent(), "");

    // Hardware stays of half a millisecond: the hardware part has no entry and
    // no separator follows it.
    g_now += 500;
    hw.clear();
    EXPECT_EQ(quarlo::video_frames_census(), "swframes: { B: 2, C: 5 }");
    EXPECT_EQ(quarlo::video_frames_time_spent(), "hwframes: {  }");

    // 1005 ms at B for both frames.
    g_now += 1005000 - 500;
    sw[0]->set_location("D");
    sw[1]->set_location("D");
    EXPECT_EQ(quarlo::video_frames_time_spent(), "hwframes: {  }swframes: { B: { n: 2, avg: 1.005 } }");

    // The average is rounded up: stays at C of 1004.999 ms and 1005 ms
    // average 1005 ms, not 1004.
    g_now -= 1;
    sw[2].reset();
    g_now += 1;
    sw[3].reset();
    EXPECT_EQ(quarlo::video_frames_time_spent(),
              "hwframes: {  }swframes: { B: { n: 2, avg: 1.005 }, C: { n: 2, avg: 1.005 } }");

    // A hardware entry of 1 ms or more brings the separator; A now averages
    // (1.5 ms + 62003 ms) / 4.
    hw.push_back(std::make_unique<Ref>(*quarlo::hwframes(), "A", true));
    hw.push_back(std::make_unique<Ref>(*quarlo::hwframes(), "E", true));
    advance_ms(62003);
    hw.clear();
    EXPECT_EQ(quarlo::video_frames_time_spent(),
              "hwframes: { A: { n: 4, avg: 15.501 }, E: { n: 1, avg: 62.003 } }, "
              "swframes: { B: { n: 2, avg: 1.005 }, C: { n: 2, avg: 1.005 } }");
    EXPECT_EQ(quarlo::video_frames_census(), "swframes: { C: 3, D: 2 }");
}

}  // namespace

// The report texts read the two process-wide censuses, whose timesheets only
// grow; so this is the one test of the binary that puts members into them,
// and it checks them in a process of its own, where they are empty whatever
// ran before in this one (an earlier run of this test included).
TEST_F(CensusTest, ReportTexts) { quarlo_test::in_fresh_process(census_report_texts); }

TEST(MemDebugTest, AnswersThatMemoryDebuggingIsNotEnabled) {
    EXPECT_EQ(MemDebugStartGeneration(), -1);

    Json::Value report(Json::objectValue);
    report["generation"] = 7;
    MemDebugReport(0, report);
    EXPECT_EQ(report["allocations"].asString(), "Memory debugging is not enabled");
    EXPECT_EQ(report["generation"].asInt(), 7);

    Json::Value traceback(Json::arrayValue);
    traceback.append("earlier");
    MemDebugTraceback(&traceback, traceback);
    ASSERT_EQ(traceback.size(), 2u);
    EXPECT_EQ(traceback[0].asString(), "earlier");
    EXPECT_EQ(traceback[1].asString(), "Memory debugging is not enabled");
}
