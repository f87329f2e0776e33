#include "core/quarlo_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <stdexcept>
#include <string>

using quarlo::Time;

namespace {

// Compares count and base exactly (operator== is tolerant below one tick).
void expect_exact(Time const& t, long long count, long long base, std::string const& what) {
    EXPECT_EQ(t.count(), count) << what;
    EXPECT_EQ(t.base(), base) << what;
}

std::string str(Time const& t) {
    std::ostringstream os;
    os << t;
    return os.str();
}

}  // namespace

TEST(TimeTest, ConstructorsKeepTheBasePositive) {
    expect_exact(Time(), 0, 1, "default");
    expect_exact(Time(7), 7, 1, "whole seconds");
    expect_exact(Time(5, -10), -5, 10, "negative base");
    expect_exact(Time(-5, -10), 5, 10, "both negative");
    EXPECT_EQ(str(Time(-3, 2)), "-3/2");
}

TEST(TimeTest, ArithmeticWorksInTheLargerBaseAndDropsFinerFractions) {
    struct Case {
        Time a;
        char op;
        Time b;
        long long count, base;
    } const cases[] = {
        {Time(1, 2), '+', Time(1, 3), 2, 3},  // the half second becomes one third
        {Time(3, 2), '-', Time(1, 3), 3, 3},
        {Time(48000, 48000), '+', Time(1, 90000), 90001, 90000},
        {Time(-3, 2), '+', Time(1, 4), -5, 4},  // whole part -2, fraction 1/2
        {Time(-1, 3), '-', Time(1, 3), -2, 3},
        {Time(1, 1000), '-', Time(1, 3), -332, 1000},
        {Time(7, 2), '%', Time(1, 1), 1, 2},
        {Time(-7, 2), '%', Time(1, 1), -1, 2},  // sign of the dividend
        {Time(7, 2), '%', Time(-1, 1), -1, 2},  // a negative divisor negates the dividend
        {Time(10, 1), '%', Time(3, 1), 1, 1},
        {Time(5, 48000), '%', Time(1, 90000), 0, 90000},  // 5/48000 s is 9 ticks of 1/90000 s
    };
    for (auto const& c : cases) {
        Time r = c.op == '+' ? c.a + c.b : c.op == '-' ? c.a - c.b : c.a % c.b;
        expect_exact(r, c.count, c.base, str(c.a) + " " + c.op + " " + str(c.b));
        Time in_place = c.a;
        if (c.op == '+') in_place += c.b;
        if (c.op == '-') in_place -= c.b;
        if (c.op == '%') in_place %= c.b;
        expect_exact(in_place, c.count, c.base, "in place");
    }
}

TEST(TimeTest, HugeWholePartsFallBackToTheSmallerBase) {
    // 10^13 s does not fit in ticks of 1/705600000 s, so the sum is in whole seconds.
    Time big(10000000000000LL, 1);
    expect_exact(big + Time(1, 705600000), 10000000000000LL, 1, "sum");
    EXPECT_TRUE(Time(1, 705600000) < big);
    EXPECT_TRUE(Time::MinFlicks < Time(0, 48000));
    EXPECT_TRUE(Time(123456789, 48000) < Time::MaxFlicks);
    EXPECT_FALSE(Time::MaxFlicks < Time::MaxFlicks);
    EXPECT_TRUE(Time::MaxFlicks == Time::MaxFlicks);
}

TEST(TimeTest, ComparisonToleratesLessThanOneTickOfTheLargerBase) {
    struct Case {
        Time a, b;
        bool eq, lt;
    } const cases[] = {
        {Time(1, 3), Time(333, 1000), true, false},
        {Time(1, 3), Time(334, 1000), false, true},
        {Time(1, 2), Time(500, 1000), true, false},
        {Time(-1, 2), Time(0, 1), false, true},
        {Time(-3, 2), Time(-1, 1), false, true},  // whole parts -2 and -1
        {Time(-1, 3), Time(-333, 1000), false, true},  // fractions 2/3 and 667/1000: 666 < 667
        {Time(2, 1), Time(1, 1), false, false},
    };
    for (auto const& c : cases) {
        std::string what = str(c.a) + " vs " + str(c.b);
        EXPECT_EQ(c.a == c.b, c.eq) << what;
        EXPECT_EQ(c.a != c.b, !c.eq) << what;
        EXPECT_EQ(c.a < c.b, c.lt) << what;
        EXPECT_EQ(c.a >= c.b, !c.lt) << what;
    }
}

TEST(TimeTest, GetAndRebasedRoundTowardMinusInfinity) {
    EXPECT_EQ(Time(-1, 3).get(1000), -334);
    EXPECT_EQ(Time(1, 3).get(1000), 333);
    EXPECT_EQ(Time(3, 2).get(48000), 72000);
    EXPECT_EQ(Time(1, 705600000).get(48000), 0);
    // A day at 705600000 ticks per second stays exact.
    EXPECT_EQ(Time(86400LL * 705600000, 705600000).get(90000), 86400LL * 90000);
    expect_exact(Time(1, 3).rebased(1000), 333, 1000, "rebased");
    // A negative base is normalised like the constructor does: the same time.
    expect_exact(Time(1, 3).rebased(-1000), 333, 1000, "rebased to a negative base");
}

TEST(TimeTest, RoundingMovesToWholeSecondsIncludingNegativeTimes) {
    struct Case {
        Time t;
        long long ceil, floor, round;
    } const cases[] = {
        {Time(3, 2), 4, 2, 4},     {Time(5, 4), 8, 4, 4},     {Time(7, 4), 8, 4, 8},
        {Time(4, 2), 4, 4, 4},     {Time(0, 5), 0, 0, 0},
        // Before zero the same rules hold: ceil up, floor down, halves up.
        {Time(-3, 2), -2, -4, -2}, {Time(-2, 2), -2, -2, -2}, {Time(-5, 4), -4, -8, -4},
        {Time(-7, 4), -4, -8, -8},
    };
    for (auto const& c : cases) {
        expect_exact(c.t.ceil(), c.ceil, c.t.base(), "ceil " + str(c.t));
        expect_exact(c.t.floor(), c.floor, c.t.base(), "floor " + str(c.t));
        expect_exact(c.t.round(), c.round, c.t.base(), "round " + str(c.t));
    }
}

TEST(TimeTest, SecMsecShowsThreeDecimals) {
    struct Case {
        Time t;
        char const* text;
    } const cases[] = {
        {Time(3, 2), "1.500"},    {Time(-3, 2), "-1.500"}, {Time(-1, 3), "-0.334"},
        {Time(0, 1), "0.000"},    {Time(1, 3), "0.333"},   {Time(3723005, 1000), "3723.005"},
        {Time(-1, 1000), "-0.001"},
    };
    for (auto const& c : cases) EXPECT_EQ(c.t.sec_msec(), c.text) << str(c.t);
}

TEST(TimeTest, SubsecPrintsSecondsAndFraction) {
    std::ostringstream os;
    os << quarlo::subsec_t{3, 1, 4};
    EXPECT_EQ(os.str(), "3.(1/4)");
}

TEST(TimeTest, ParsesTimeTexts) {
    struct Case {
        char const* text;
        double fps;
        bool ok;
        long long count;
    } const cases[] = {
        {"01:02:03.5", 30, true, 3723500},
        {"1:30", 30, true, 90000},
        {"01:00:00:15", 30, true, 3600500},
        {"00:00:01;30", 30, true, 2000},  // a frame count equal to the rate is accepted
        {"00:00:00;31", 30, false, 0},
        {"-1.25", 30, true, -1250},
        {"--5", 30, true, 5000},
        {"", 30, true, 0},
        {"1:2:3:4:5", 30, false, 0},
        {"12a", 30, false, 0},
        {"00:00:00:15", 29.97, true, 500},  // frames count at the rounded-up rate
        {"00:01:02.123", 30, true, 62123},
        {"::5", 30, true, 5000},           // empty fields count as 0
        {"1.0005", 30, true, 1000},        // finer than the base: truncated
        {"1.2.3", 30, false, 0},           // the fraction must be digits
        {"1.5x", 30, false, 0},
        {"1:2:3:4.5", 30, false, 0},       // four fields and a fraction
        {"1:2:3:4;5", 30, false, 0},
        {"1.123456789012345678", 30, true, 1123},
        {"1.1234567890123456789", 30, false, 0},  // 19 digits: the scale no longer fits
        {"99999999999999999999", 30, false, 0},   // seconds beyond 64 bits
        {"9223372036854775807", 30, false, 0},    // fits as seconds, not as milliseconds
        {"00:00:01;-15", 30, true, 500},
        {"00:00:00;-1e300", 30, false, 0},        // a frame count beyond 64 bits of ticks
        {"00:00:00;-1e20", 30, false, 0},
    };
    for (auto const& c : cases) {
        Time t(42, 7);
        bool ok = t.parse(c.text, 1000, c.fps);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        if (ok) {
            expect_exact(t, c.count, 1000, c.text);
        } else {
            expect_exact(t, 42, 7, std::string("unchanged after ") + c.text);
        }
    }
}

TEST(TimeTest, WholeSecondsTooLargeFailAtBaseOne) {
    struct Case {
        char const* text;
        bool ok;
        long long count;
    } const cases[] = {
        {"9223372036854775807", true, LLONG_MAX},
        {"9223372036854775808", false, 0},
        {"99999999999999999999", false, 0},
        {"99999999999999999999:00", false, 0},
        {"2562047788015215:30:07", true, LLONG_MAX},  // LLONG_MAX seconds as hh:mm:ss
        {"2562047788015215:30:08", false, 0},
    };
    for (auto const& c : cases) {
        Time t(42, 7);
        EXPECT_EQ(t.parse(c.text, 1, 30), c.ok) << c.text;
        if (c.ok) {
            expect_exact(t, c.count, 1, c.text);
        } else {
            expect_exact(t, 42, 7, std::string("unchanged after ") + c.text);
        }
    }
}

TEST(TimeTest, RemainderBelowOneTickOfTheFallbackBase) {
    // The dividend's whole part does not fit in ticks of 1/1000000 s, so the
    // operands meet in the coarser base, where the divisor is less than a tick.
    struct Case {
        Time a, b;
        long long count, base;
    } const cases[] = {
        {Time(LLONG_MAX / 2, 1), Time(1, 1000000), 0, 1000000},
        {Time(4611686018427387903LL, 2), Time(7, 1000000), 5, 1000000},
        {Time(-4611686018427387903LL, 2), Time(7, 1000000), -5, 1000000},   // sign of the dividend
        {Time(4611686018427387903LL, 1), Time(-7, 1000000), -3, 1000000},   // a negative divisor negates the dividend
        {Time(7, 2), Time(1, 1), 1, 2},  // a divisor of whole ticks keeps the common base
    };
    for (auto const& c : cases) {
        expect_exact(c.a % c.b, c.count, c.base, str(c.a) + " % " + str(c.b));
    }
}

TEST(TimeTest, TextConstructorThrowsWithTheText) {
    expect_exact(Time("00:00:02.25", 48000, 30), 108000, 48000, "parsed");
    try {
        Time("12a", 1000, 30);
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "unable to parse timecode \"12a\"");
    }
}

// Expected epoch seconds were computed independently with Python's calendar.timegm.
TEST(TimeTest, DateTimecodesConvertBothWays) {
    long long const tc = 0x07E8030506070809LL;  // 2024-03-05 06:07:08, frame 9
    expect_exact(quarlo::date_timecode_to_time(tc, 0), 1709618828, 1, "fps 0");
    Time at30 = quarlo::date_timecode_to_time(tc, 30);
    expect_exact(at30, 1709618828LL * 30 + 9, 30, "fps 30");
    EXPECT_EQ(quarlo::time_to_date_timecode(at30, 30, 0), tc);
    // 29.97 counts frames at 30 per second, both ways.
    expect_exact(quarlo::date_timecode_to_time(tc, 29.97), 1709618828LL * 30 + 9, 30, "fps 29.97");
    EXPECT_EQ(quarlo::time_to_date_timecode(quarlo::date_timecode_to_time(tc, 29.97), 29.97, 0), tc);
    // Without a rate the frame argument is stored as given.
    EXPECT_EQ(quarlo::time_to_date_timecode(Time(1709618828, 1), 0, 9), tc);
    // Around the leap day.
    expect_exact(quarlo::date_timecode_to_time(0x07E8021D0C000000LL, 0), 1709208000, 1, "2024-02-29 12:00");
    expect_exact(quarlo::date_timecode_to_time(0x07E8030100000000LL, 0), 1709251200, 1, "2024-03-01");
    EXPECT_EQ(quarlo::time_to_date_timecode(Time(1709251200 - 1, 1), 0, 0), 0x07E8021D173B3B00LL);
    // The epoch, and a time given in another base.
    EXPECT_EQ(quarlo::time_to_date_timecode(Time(0, 1), 0, 0), 0x07B2010100000000LL);
    EXPECT_EQ(quarlo::time_to_date_timecode(Time(1709618828LL * 48000 + 24000, 48000), 30, 0), tc - 9 + 15);
}

TEST(TimeTest, ShiftingDateTimecodesCarriesIntoTheCalendar) {
    struct Case {
        long long tc;
        Time delta;
        double fps;
        long long expected;
    } const cases[] = {
        // 2024-02-28 23:59:50 + 24 h: the leap day, same time and frame.
        {0x07E8021C173B3205LL, Time(86400, 1), 0, 0x07E8021D173B3205LL},
        // 2024-02-29 12:00:00 + 1 day: into March.
        {0x07E8021D0C000000LL, Time(86400, 1), 0, 0x07E803010C000000LL},
        // 2023-02-28 12:00:00 + 1 day: no leap day.
        {0x07E7021C0C000000LL, Time(86400, 1), 0, 0x07E703010C000000LL},
        // 2024-01-31 23:59:59 + 1.9 s without a rate moves one whole second.
        {0x07E8011F173B3B07LL, Time(19, 10), 0, 0x07E8020100000007LL},
        // 2023-12-31 23:59:59 frame 29 + 1/30 s at 30 fps: the new year.
        {0x07E70C1F173B3B1DLL, Time(1, 30), 30, 0x07E8010100000000LL},
        // 2024-03-01 00:00:00 - 1 s: back over the leap day.
        {0x07E8030100000000LL, Time(-1, 1), 0, 0x07E8021D173B3B00LL},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(quarlo::shift_date_timecode(c.tc, c.delta, c.fps), c.expected) << std::hex << c.tc;
    }
}

TEST(OptionalTest, GetFailsUntilSet) {
    quarlo::Optional<Time> o;
    EXPECT_TRUE(o.empty());
    try {
        o.get();
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "optional value is not ready");
    }
    o = Time(3, 2);
    EXPECT_FALSE(o.empty());
    expect_exact(o.get(), 3, 2, "set");
    o.reset();
    EXPECT_THROW(o.get(), std::runtime_error);
    quarlo::Optional<int> i(4);
    EXPECT_EQ(i.get(), 4);
}
