/*
 * Checks how Framedrops turns reports of dropped frames into an ordered list of time spans and a
 * total duration. The tests feed it single times or whole spans, then compare the list as text and
 * the sum as a Time. Each test starts from a fresh record, as earlier reports shape later results.
 */
#include "graph/framedrops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quarlo::Framedrops;
using quarlo::Time;
using quarlo::Timespan;

Time s(long long seconds) { return Time(seconds * 48000, 48000); }

std::vector<std::string> spans_text(Framedrops const& f) {
    std::vector<std::string> out;
    for (auto const& span : f.spans()) out.push_back(span.start.sec_msec() + "-" + span.end.sec_msec());
    return out;
}

}  // namespace

TEST(FramedropsTest, EmptyRecordAnswersZero) {
    Framedrops f;
    EXPECT_EQ(Time(0, 1), f.calc_duration());
    EXPECT_TRUE(f.spans().empty());
}

TEST(FramedropsTest, StartedStillAndAWholeSliceMergeIntoOneSpan) {
    Framedrops f;
    f.started_dropping_frames(s(10));
    f.still_dropping_frames(s(12));
    f.dropping_whole_slice(Timespan{s(11), s(15)});
    // The slice overlaps 10-12, so the shared second counts once: 5 s in total, not 2 + 4.
    EXPECT_EQ((std::vector<std::string>{"10.000-15.000"}), spans_text(f));
    EXPECT_EQ(s(5), f.calc_duration());
    f.reset();
    EXPECT_EQ(Time(0, 1), f.calc_duration());
}

TEST(FramedropsTest, StillWithoutStartOpensASpanAndWidensBothWays) {
    Framedrops f;
    f.still_dropping_frames(s(5));
    // The span grows from the single point 5 to 3-5, then to 3-7.
    f.still_dropping_frames(s(3));
    f.still_dropping_frames(s(7));
    EXPECT_EQ((std::vector<std::string>{"3.000-7.000"}), spans_text(f));
}

TEST(FramedropsTest, MergeKeepsOrderAndJoinsOnlyWhatTouches) {
    Framedrops f;
    f.merge(Timespan{s(1), s(2)});
    f.merge(Timespan{s(20), s(21)});  // after every span: appended
    f.merge(Timespan{s(5), s(6)});    // lies before the newest: that one is set behind it
    EXPECT_EQ((std::vector<std::string>{"1.000-2.000", "5.000-6.000", "20.000-21.000"}), spans_text(f));

    // Touches 5-6 and reaches into 20-21: joins both into one.
    f.merge(Timespan{s(6), s(20)});
    EXPECT_EQ((std::vector<std::string>{"1.000-2.000", "5.000-21.000"}), spans_text(f));
    // 1 s from the first span plus 16 s from 5-21.
    EXPECT_EQ(s(17), f.calc_duration());

    // Times at other rates compare exactly.
    f.merge(Timespan{Time(1500, 1000), Time(5, 1)});
    // 1500/1000 is 1.5 s, inside 1-2, and 5/1 meets the start of 5-21, so the new span bridges
    // both.
    EXPECT_EQ((std::vector<std::string>{"1.000-21.000"}), spans_text(f));
}
