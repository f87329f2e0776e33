/*
 * Checks how Timeline stores, merges and prints spans of time, and how Timesheet prints recorded
 * work. Pushes to a track add up, so an expectation further down a test depends on the pushes
 * above it. Spans are half-open and are read back as plain pairs through spans_of. The printed
 * reports are compared character by character, so spacing and rounding count.
 */
#include "graph/quarlo_timeline.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "graph/quarlo_timesheet.h"

namespace {

using quarlo::Timeline;
using Spans = std::vector<std::pair<long long, long long>>;

Spans spans_of(Timeline const& t, std::string const& track) {
    Spans out;
    if (auto const* list = t.spans(track)) {
        for (auto const& s : *list) out.emplace_back(s.start, s.end);
    }
    return out;
}

}  // namespace

TEST(TimelineTest, PushMergesInOrderSpansWithinTolerance) {
    struct Case {
        std::vector<std::pair<long long, long long>> pushes;  // start, duration
        long long tolerance;
        Spans expected;
    };
    // [0, 100) and [150, 200) lie 50 apart: tolerance 49 leaves two spans and 50 joins them, so a
    // distance equal to the tolerance still merges.
    Case const cases[] = {
        {{{0, 100}, {100, 100}}, 0, {{0, 200}}},
        {{{0, 100}, {150, 50}}, 49, {{0, 100}, {150, 200}}},
        {{{0, 100}, {150, 50}}, 50, {{0, 200}}},
        {{{0, 100}, {20, 30}}, 0, {{0, 100}}},  // inside the last span
        {{{0, 100}, {150, -10}}, 1000, {{0, 100}}},  // negative duration after the first: not stored
    };
    for (auto const& c : cases) {
        Timeline t;
        for (auto const& [start, dur] : c.pushes) t.push("v:0", start, dur, c.tolerance);
        EXPECT_EQ(c.expected, spans_of(t, "v:0")) << "tolerance " << c.tolerance;
    }
}

TEST(TimelineTest, OutOfOrderPushesInsertOrExtendOneSpan) {
    Timeline t;
    t.push("a", 200, 100, 0);
    t.push("a", 0, 100, 0);
    EXPECT_EQ((Spans{{0, 100}, {200, 300}}), spans_of(t, "a"));
    // Within 1 of [0, 100): extends it, whatever the tolerance, and does not
    // join the following span.
    t.push("a", 100, 50, 0);
    EXPECT_EQ((Spans{{0, 150}, {200, 300}}), spans_of(t, "a"));
    // Starts before [200, 300) and reaches it within tolerance: that span grows back.
    t.push("a", 160, 30, 20);
    EXPECT_EQ((Spans{{0, 150}, {160, 300}}), spans_of(t, "a"));
    // Bridges both spans: only the first one grows.
    t.push("a", 140, 100, 0);
    EXPECT_EQ((Spans{{0, 240}, {160, 300}}), spans_of(t, "a"));
    EXPECT_EQ(0, t.extent("a").start);
    EXPECT_EQ(300, t.extent("a").end);
}

TEST(TimelineTest, NegativeFirstSpanIsReplacedByAnEarlierPush) {
    Timeline t;
    // A first push is stored even with a negative duration: 100 - 50 gives the end 50, which lies
    // before the start, and the extent shows it unchanged.
    t.push("a", 100, -50, 0);
    EXPECT_EQ((Spans{{100, 50}}), spans_of(t, "a"));
    EXPECT_EQ(100, t.extent().start);
    EXPECT_EQ(50, t.extent().end);
    t.push("a", 10, 20, 0);
    EXPECT_EQ((Spans{{10, 30}}), spans_of(t, "a"));
}

TEST(TimelineTest, ExtentHasAndGaps) {
    Timeline t;
    EXPECT_FALSE(t.has("v:1"));
    // These are the neutral values for a search: the smaller start and the larger end, taken with
    // a real span, give that span.
    EXPECT_EQ(LLONG_MAX, t.extent("v:1").start);
    EXPECT_EQ(LLONG_MIN, t.extent("v:1").end);
    // True here does not mean that two spans lie apart: a track without pushes answers true as
    // well.
    EXPECT_TRUE(t.gaps("v:1", 800));

    t.push("v:1", 0, 100, 0);
    t.push("v:1", 1000, 100, 0);
    EXPECT_TRUE(t.has("v:1"));
    // The hole from 100 to 1000 is 900 wide, so it counts at 800 but no longer at 900.
    EXPECT_TRUE(t.gaps("v:1", 800));
    EXPECT_FALSE(t.gaps("v:1", 900));
}

TEST(TimelineTest, TextForm) {
    Timeline t;
    // Times count 48000 to the second, so 144000 prints as 3 s. Tracks come out in name order, not
    // in push order.
    t.push("v:1", 0, 48000, 800);
    t.push("v:1", 96000, 48000, 800);
    t.push("a:2", 0, 144000, 800);
    EXPECT_EQ(
        "timeline extent [00:00:00.000, 00:00:03.000); track a:2:  [00:00:00.000, 00:00:03.000); "
        "track v:1:  [00:00:00.000, 00:00:01.000) [00:00:02.000, 00:00:03.000), 1 gap",
        t.to_str(800));

    Timeline two;
    two.push("a", 0, 100, 0);
    two.push("a", 1000, 100, 0);
    two.push("a", 2000, 100, 0);
    EXPECT_NE(std::string::npos, two.to_str(800).find(", 2 gaps"));
    EXPECT_EQ(std::string::npos, two.to_str(900).find("gap"));
}

TEST(TimelineTest, SpanExtend) {
    struct Case {
        Timeline::Span other;
        long long tolerance;
        int result;
        long long end_after;
    };
    // extend() gives 1 when the other span starts too far past the end, and -1 when it starts
    // earlier, even if the two overlap. From 100 to 200 is exactly the tolerance of 100, so that
    // span is absorbed.
    Case const cases[] = {
        {{50, 200}, 0, 0, 200},
        {{300, 400}, 100, 1, 100},
        {{200, 400}, 100, 0, 400},
        {{-10, 5}, 0, -1, 100},
        {{500, 400}, 0, 0, 100},  // empty: nothing to absorb
    };
    for (auto const& c : cases) {
        Timeline::Span s(0, 100);
        EXPECT_EQ(c.result, s.extend(c.other, c.tolerance)) << c.other.start;
        EXPECT_EQ(0, s.start);
        EXPECT_EQ(c.end_after, s.end) << c.other.start;
    }
}

TEST(TimesheetTest, EmptyReportIsTheHeaderAndAnEmptyLine) {
    quarlo::Timesheet sheet;
    std::string text = sheet.to_str();
    std::string const head = "timesheet log, elapsed time: 00:00:00.";
    // Three characters that depend on the elapsed time follow the head, then two newlines. A
    // shorter text must stop the test here, as substr throws on a start past the end.
    ASSERT_EQ(head.size() + 5, text.size()) << text;
    EXPECT_EQ(head, text.substr(0, head.size()));
    EXPECT_EQ("\n\n", text.substr(head.size() + 3));
}

TEST(TimesheetTest, EntriesAreReportedByGroupAndNameWithoutMessage) {
    quarlo::Timesheet sheet;
    using quarlo::Time;
    sheet.record("enc", "video", Time(1, 2), Time(0, 1));
    sheet.record("enc", "video", Time(1, 2), Time(0, 1));
    sheet.record("enc", "audio", Time(1, 4), Time(1, 10));
    sheet.record("enc", "audio", Time(1, 4), Time(1, 10));
    sheet.record("enc", "message", Time(1, 1), Time(1, 1));
    sheet.record("dec", "video", Time(0, 1), Time(0, 1));
    std::string text = sheet.to_str();
    std::string body = text.substr(text.find('\n') + 1);
    // The first fps is the count over the work, the second the count over work plus wait: 2 / 0.7
    // = 2.85714. The figures fit a divisor raised by about a millionth of a second, so zero work
    // prints 1e+06. Entries with no wait leave out the wait columns.
    EXPECT_EQ(
        "  dec\n"
        "    video, count: 1        avg work: 0.000    sum work: 0.000      fps: 1e+06\n"
        "\n"
        "  enc\n"
        "    audio, count: 2        avg work: 0.250    sum work: 0.500      fps: 3.99999    avg wait: 0.200    "
        "sum wait: 0.200      fps: 2.85714\n"
        "    video, count: 2        avg work: 0.500    sum work: 1.000      fps: 2\n"
        "\n"
        "\n",
        body);

    sheet.clear();
    EXPECT_EQ(std::string::npos, sheet.to_str().find("enc"));
}
