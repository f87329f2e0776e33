/*
 * Checks how timecodes are parsed, compared, converted and printed. A timecode is one integer with
 * a byte each for hours, minutes, seconds and frames, and the date, where there is one, sits in
 * the bits above. Much of the work is done by tables of inputs and expected results, with tc
 * building the packed values.
 */
#include "core/timecode.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

namespace {
// tc(1, 2, 3, 4) is 0x01020304. Fields are not masked, so one above 255 would run into its
// neighbour.
constexpr long long tc(long long h, long long m, long long s, long long f) { return h << 24 | m << 16 | s << 8 | f; }
}  // namespace

TEST(TimecodeTest, ParsersReadTimecodesAndDates) {
    struct Case {
        char const* text;
        // -1 stands for text that does not parse, such as a missing field or a dot before the
        // frames. 300 frames are 0x12C, which reads back as 1 second and 44 frames.
        long long packed;
    } const timecodes[] = {
        {"01:02:03;04", 0x01020304},
        {"01:02:03:04", 0x01020304},
        {"01:02:03.04", -1},
        {"1:2:3", -1},
        {"", -1},
        {"23:59:59;29", tc(23, 59, 59, 29)},
        {"00:00:00:300", 0x12C},          // fields are not range-checked: 300 spills into the seconds
        {"-1:00:00:00", -(1LL << 24)},    // a negative field keeps its sign
    };
    for (auto const& c : timecodes) EXPECT_EQ(ParseTimecode(c.text), c.packed) << c.text;

    struct DateCase {
        char const* text;
        // Year, month and day are packed as year << 16 | month << 8 | day: 2024 is 0x7E8, giving
        // 0x7E80506. The year 40000 sets bit 31, so its result is negative.
        long long packed;
    } const dates[] = {
        {"2024-05-06", 0x7E80506},
        {"1999-12-31", 0x7CF0C1F},
        {"2024/05/06", -1},
        {"2024-05", -1},
        {"40000-01-01", static_cast<int>(40000u << 16 | 0x101)},  // formed in 32 bits, then widened
    };
    for (auto const& c : dates) EXPECT_EQ(ParseTimecodeDate(c.text), c.packed) << c.text;
}

TEST(TimecodeTest, PastTestUsesTheTwentyFourHourCircle) {
    struct Case {
        long long a, b;
        // True when b lies less than twelve hours ahead of a going round the clock: from 23:00 to
        // 01:00 is two hours, so 23:00 is past. An a of -1 is past whatever b is here, while a
        // valid a is not past a b of -1.
        bool past;
    } const cases[] = {
        {tc(23, 0, 0, 0), tc(1, 0, 0, 0), true},    // b has wrapped past midnight
        {tc(1, 0, 0, 0), tc(23, 0, 0, 0), false},   // a lies 22 hours before b: taken as the future
        {tc(10, 0, 0, 0), tc(10, 0, 0, 0), false},
        {tc(10, 0, 0, 0), tc(10, 0, 0, 1), true},
        {tc(10, 0, 0, 0), tc(21, 59, 59, 29), true},
        {tc(10, 0, 0, 0), tc(22, 0, 0, 0), false},  // exactly twelve hours
        {tc(10, 0, 0, 1), tc(10, 0, 0, 0), false},
        {tc(22, 0, 0, 1), tc(10, 0, 0, 0), true},   // more than twelve hours after b
        {tc(22, 0, 0, 0), tc(10, 0, 0, 1), false},  // less than twelve hours after b
        {-1, tc(5, 0, 0, 0), true},
        {-1, -1, true},
        {tc(5, 0, 0, 0), -1, false},
        {LLONG_MIN + 1, LLONG_MAX, false},          // extreme values do not overflow
    };
    for (auto const& c : cases) EXPECT_EQ(TimecodeIsPast(c.a, c.b), c.past) << std::hex << c.a << " vs " << c.b;
}

TEST(TimecodeTest, TimecodeToMsCounts33MsPerFrame) {
    // 1000 + 15 * 33 = 1495.
    EXPECT_EQ(TimecodeToMS(tc(0, 0, 1, 15)), 1495u);
    EXPECT_EQ(TimecodeToMS(tc(1, 2, 3, 0)), 3723000u);
    // Frame 59 is counted as it stands: 59 * 33 = 1947 ms, which takes the result beyond 24 hours.
    EXPECT_EQ(TimecodeToMS(tc(23, 59, 59, 59)), 86399000u + 59 * 33);
}

TEST(TimecodeTest, TimeToTimecodeAndBack) {
    // Half a second gives frame 15, so 29.97 counts as 30 frames here; 0.5 * 29.97 = 14.985 would
    // be cut to 14.
    EXPECT_EQ(quarlo::to_timecode(90000LL * 3661 + 45000, 90000, 29.97), tc(1, 1, 1, 15));
    EXPECT_EQ(quarlo::to_timecode(48000LL * (25 * 3600 + 1), 48000, 25), tc(1, 0, 1, 0));  // hours wrap at 24
    // 0.999 * 30 = 29.97 is cut to 29, so the frame number stays below the rate.
    EXPECT_EQ(quarlo::to_timecode(999, 1000, 30), tc(0, 0, 0, 29));
    EXPECT_EQ(quarlo::to_timecode(123, 1000, 0), 0);
    // Before zero: the previous day's clock.
    EXPECT_EQ(quarlo::to_timecode(-1000, 1000, 30), tc(23, 59, 59, 0));
    EXPECT_EQ(quarlo::to_timecode(-500, 1000, 30), tc(23, 59, 59, 15));

    EXPECT_EQ(quarlo::tc_to_time(tc(0, 0, 1, 45), 1000, 30), 2000);  // 45 frames count as 30
    // In this direction the exact rate is used: 15 / 29.97 s is 45045 ticks of 1/90000 s, not
    // 45000.
    EXPECT_EQ(quarlo::tc_to_time(tc(1, 1, 1, 15), 90000, 29.97), 90000LL * 3661 + 45045);
    EXPECT_EQ(quarlo::tc_to_time(tc(0, 0, 2, 7), 1000, 0), 2000);  // no rate: frames carry no time
    // Bits above 31 (a date) are ignored.
    EXPECT_EQ(quarlo::tc_to_time(0x07E8030500000100LL, 1000, 30), 1000);

    // At 48000 ticks and 30 frames a second each frame is exactly 1600 ticks, so every frame
    // number survives the round trip.
    for (long long f = 0; f < 30; ++f) {
        long long t = tc(12, 34, 56, f);
        EXPECT_EQ(quarlo::to_timecode(quarlo::tc_to_time(t, 48000, 30), 48000, 30), t) << f;
    }
}

TEST(TimecodeTest, TimecodeTexts) {
    // Reads in hex as 07E8 (2024), 03, 05 for the date, then 06, 07, 08, 09 for the time and
    // frames.
    long long const dated = 0x07E8030506070809LL;
    EXPECT_EQ(quarlo::tc_to_string(dated, 0, ";"), "2024-03-05 06:07:08;09");
    // The second argument picks the parts: 1 the date, 2 the time, and both for 0 as well as for 7
    // below.
    EXPECT_EQ(quarlo::tc_to_string(dated, 1, ";"), "2024-03-05");
    EXPECT_EQ(quarlo::tc_to_string(dated, 2, ":"), "06:07:08:09");
    EXPECT_EQ(quarlo::tc_to_string(tc(1, 2, 3, 4), 7, ":"), "0000-00-00 01:02:03:04");
    EXPECT_EQ(quarlo::tc_to_hhmmss_vf(tc(23, 59, 59, 29), ";"), "23:59:59;29");
    EXPECT_EQ(quarlo::to_hhmmss_vf(90000LL * 3661 + 45000, 90000, 29.97, ";"), "01:01:01;15");
}

TEST(TimecodeTest, TimeTexts) {
    struct Case {
        // The value counts ticks of 1/timescale s. Milliseconds are cut toward zero: 24 / 48000 s
        // is 0.5 ms and prints as .000, and -2 / 3 s prints as -00:00:00.666.
        long long value, timescale;
        char const* hhmmss;
        char const* hhmmss_ms;
    } const cases[] = {
        {-1500, 1000, "-00:00:01", "-00:00:01.500"},
        {-500, 1000, "00:00:00", "-00:00:00.500"},  // under a second: only the millisecond text is signed
        {0, 1, "00:00:00", "00:00:00.000"},
        {48000LL * 3723 + 24, 48000, "01:02:03", "01:02:03.000"},
        {360000LL * 1000 + 7, 1000, "100:00:00", "100:00:00.007"},  // hours are not wrapped
        {1, 3, "00:00:00", "00:00:00.333"},
        {-2, 3, "00:00:00", "-00:00:00.666"},
        {9000000000000000000LL, 90000, "27777777777:46:40", "27777777777:46:40.000"},  // no overflow in value * 1000
        {LLONG_MAX, 1, "2562047788015215:30:07", "2562047788015215:30:07.000"},  // milliseconds beyond 64 bits
        {LLONG_MIN, 1, "-2562047788015215:30:08", "-2562047788015215:30:08.000"},
        {LLONG_MAX, 1000, "2562047788015:12:55", "2562047788015:12:55.807"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(quarlo::to_hhmmss(c.value, c.timescale, ":"), c.hhmmss) << c.value << "/" << c.timescale;
        EXPECT_EQ(quarlo::to_hhmmss_ms(c.value, c.timescale, ":", "."), c.hhmmss_ms) << c.value << "/" << c.timescale;
    }
    EXPECT_EQ(quarlo::to_hhmmss(3723, 1, "-"), "01-02-03");
    EXPECT_EQ(quarlo::to_hhmmss_ms(3723004, 1000, "_", ","), "01_02_03,004");
}

TEST(TimecodeTest, FfmpegTimeBaseTextsRoundToTheNearestMillisecond) {
    struct Case {
        long long value;
        // Seconds per tick, the inverse of the timescale above: 3 ticks of 2/1 are 6 s, and 1001
        // ticks of 1/30000 are 33.37 ms, printed as .033.
        AVRational tb;
        char const* text;
    } const cases[] = {
        {100LL * 3600 * 90000, {1, 90000}, "100:00:00.000"},
        {1, {1, 3000}, "00:00:00.000"},  // 0.333 ms
        {2, {1, 3000}, "00:00:00.001"},  // 0.667 ms
        {-3723500, {1, 1000}, "-01:02:03.500"},
        {1001, {1, 30000}, "00:00:00.033"},
        {3, {2, 1}, "00:00:06.000"},
    };
    for (auto const& c : cases) EXPECT_EQ(quarlo::hhmmss_ms(c.value, c.tb), c.text) << c.value;
}
