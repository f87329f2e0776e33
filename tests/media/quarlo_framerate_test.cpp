#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "media/quarlo_fixed_size_fifo.h"
#include "media/quarlo_framerate_estimator.h"
#include "media/quarlo_framerate_history.h"
#include "media/quarlo_framerate_reducer.h"
#include "media/quarlo_timecode_monitor.h"

using quarlo::FixedSizeFifo;
using quarlo::FramerateEstimator;
using quarlo::FramerateHistory;
using quarlo::FramerateReducer;
using quarlo::Time;
using quarlo::TimecodeMonitor;

namespace {

std::vector<long long> contents(FixedSizeFifo<long long> const& f) { return {f.begin(), f.end()}; }

long long tc(int h, int m, int s, int f) {
    return static_cast<long long>(h) << 24 | static_cast<long long>(m) << 16 | static_cast<long long>(s) << 8 | f;
}

}  // namespace

TEST(FixedSizeFifo, KeepsTheNewestItemsOldestFirst) {
    FixedSizeFifo<long long> f(3);
    for (long long v = 1; v <= 5; ++v) f.push(v);
    EXPECT_EQ((std::vector<long long>{3, 4, 5}), contents(f));
    EXPECT_EQ(3u, f.count());
    EXPECT_EQ(3, f.front());
    EXPECT_EQ(5, f.back());

    f.reset(2);
    EXPECT_TRUE(f.empty());
    for (long long v = 7; v <= 9; ++v) f.push(v);
    EXPECT_EQ((std::vector<long long>{8, 9}), contents(f));

    // A history without room keeps nothing rather than growing past it.
    FixedSizeFifo<long long> none(0);
    none.push(1);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(0u, none.count());
}

TEST(FramerateEstimator, RateOverTheWindow) {
    struct Case {
        unsigned long window;
        std::vector<long long> pts;  // 1/48000 s
        double fps;
    };
    Case const cases[] = {
        {60, {}, 0.0},
        {60, {1600}, 0.0},
        {60, {0, 1600, 3200}, 30.0},
        {60, {0, 1601, 3202, 4803, 6404}, 4 * 48000.0 / 6404},
        // Only the last three times count: two frames 1600 apart -> 60 fps.
        {3, {0, 100000, 101600, 103200}, 2 * 48000.0 / 3200},
        // Equal times give no rate instead of an infinite one.
        {60, {4800, 4800}, 0.0},
        {3, {0, 9600, 9600, 9600}, 0.0},
    };
    for (auto const& c : cases) {
        FramerateEstimator e(c.window);
        for (long long p : c.pts) e.push(p);
        EXPECT_DOUBLE_EQ(c.fps, e.estimate_fps()) << "window " << c.window << ", " << c.pts.size() << " times";
    }
}

TEST(FramerateHistory, MostFrequentRate) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> pushed;
        double expected;
    };
    Case const cases[] = {
        {{}, 0.0},
        // Equal counts: the smaller key (29.97 -> 30000, 30 -> 30030) wins.
        {{30.0, 29.97, 30.0, 29.97}, 30000 / 1001.0},
        {{29.97, 30.0, 30.0, 29.97, 30.0}, 30.0},
        // 29.97 and the exact NTSC rate share a key.
        {{30000.0 / 1001, 29.97, 25.0}, 30000 / 1001.0},
        {{59.94, 25.0, 59.94}, 60000 / 1001.0},
        // Rates whose key does not fit an int, and NaN, are not counted.
        {{1e12, 1e12, -1e12, nan, nan, 25.0}, 25025 / 1001.0},
    };
    for (auto const& c : cases) {
        FramerateHistory h;
        for (double r : c.pushed) h.push(r);
        EXPECT_DOUBLE_EQ(c.expected, h.most_frequent()) << c.pushed.size() << " rates pushed";
    }
}

TEST(FramerateReducer, FrameDurationFollowsTheTargetRate) {
    struct Case {
        double fps;
        Time duration;
    };
    Case const cases[] = {
        {29.97, Time(1001, 30000)}, {30.0, Time(1, 30)},         {59.94, Time(1001, 60000)},
        {23.976, Time(1001, 24000)}, {12.5, Time(1001, 13000)}, {25.0, Time(1, 25)},
    };
    FramerateReducer r(60.0, 60);
    for (auto const& c : cases) {
        r.reset(c.fps, 30);
        EXPECT_EQ(c.duration.count() * r.frame_duration().base(), r.frame_duration().count() * c.duration.base())
            << c.fps;
        EXPECT_EQ(c.fps, r.fps());
    }
}

// A steady input at rate num/den fps (frame i at i * den / num s).
TEST(FramerateReducer, SteadyInputKeepsTheTargetRateWithEvenTimes) {
    struct Case {
        char const* name;
        long long num, den;  // input rate
        double target;
        Time out_step;                // spacing of the kept frames' times
        std::vector<int> first_kept;  // kept frames before the steady pattern
        int steady_from, steady_every;
    };
    Case const cases[] = {
        // Frame 1 lies half a slot after frame 0 and takes the next slot;
        // from then on every odd frame has one and every even frame finds
        // its nearest slot held and the next a whole frame away.
        {"59.94 -> 29.97", 60000, 1001, 29.97, Time(1001, 30000), {0}, 1, 2},
        {"50 -> 25", 50, 1, 25.0, Time(1, 25), {0}, 1, 2},
        {"30 -> 30", 30, 1, 30.0, Time(1, 30), {}, 0, 1},
        {"29.97 -> 29.97", 30000, 1001, 29.97, Time(1001, 30000), {}, 0, 1},
    };
    for (auto const& c : cases) {
        FramerateReducer r(c.target, static_cast<unsigned long>(std::ceil(c.target)));
        std::vector<int> kept;
        std::vector<Time> times;
        int const frames = 300;  // well past the history length
        for (int i = 0; i < frames; ++i) {
            Time pts(i * c.den, c.num);
            Time correct(-1, 1);
            if (!r.maybe_skip_frame(pts, &correct, nullptr, nullptr)) {
                kept.push_back(i);
                times.push_back(correct);
            }
        }
        std::vector<int> expected = c.first_kept;
        for (int i = c.steady_from; i < frames; i += c.steady_every) expected.push_back(i);
        EXPECT_EQ(expected, kept) << c.name;
        // Kept frames keep their own times: evenly spaced after the first.
        for (size_t j = 1; j + 1 < times.size(); ++j) {
            ASSERT_EQ(c.out_step, times[j + 1] - times[j]) << c.name << ", kept frame " << j;
        }
    }
}

TEST(FramerateReducer, WithoutCorrectionTheFrameKeepsItsTime) {
    // 59.94 -> 29.97, frame i at i * D/2 with D = 1001/30000 s.
    FramerateReducer r(29.97, 30);
    std::vector<bool> dropped;
    for (int i = 0; i < 7; ++i) dropped.push_back(r.maybe_skip_frame(Time(i * 1001LL, 60000), nullptr, nullptr, nullptr));
    EXPECT_EQ((std::vector<bool>{false, false, true, false, true, false, true}), dropped);
}

// A source at the target rate whose times jitter (by up to 15 ms at 30 fps,
// in a pattern or at random), in which every fourth frame comes half a
// step after the one before (as the decoder places a picture that repeats
// its neighbour's time), or that runs below it keeps every frame, each at
// its own time; one above it keeps one frame per slot of the grid.
TEST(FramerateReducer, EveryFrameOnItsOwnSlotIsKept) {
    struct Case {
        char const* name;
        double source;
        double jitterMs;
        int kept;  // of 181
        bool random = false;
        bool halfStep = false;
    };
    Case const cases[] = {
        {"30 fps, 3.3 ms of jitter", 30, 3.3, 181},
        {"30 fps, 15 ms of jitter", 30, 15, 181},
        {"30 fps, up to 15 ms of random jitter", 30, 15, 181, true},
        {"30 fps, every fourth frame half a step after the one before", 30, 0, 181, false, true},
        {"30 fps, that with 3.3 ms of jitter", 30, 3.3, 181, false, true},
        {"25 fps", 25, 0, 181},
        {"25 fps, up to 15 ms of random jitter", 25, 15, 181, true},
        {"60 fps", 60, 0, 91},
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    for (auto const& c : cases) {
        FramerateReducer r(30.0, 30);
        int kept = 0;
        Time last(-1, 1);
        double before = 0;  // the time of the frame before, in seconds
        for (int i = 0; i < 181; ++i) {
            double jitter = (i % 2 == 0 ? 1 : -1) * c.jitterMs / 1000.0 * (i % 3 == 0 ? 1.0 : 0.5);
            if (c.random) jitter = spread(random) * c.jitterMs / 1000.0;
            double at = i / c.source + jitter + 1.0;
            if (c.halfStep && i % 4 == 3) at = before + 0.5 / c.source;
            before = at;
            Time const pts(std::llround(at * 90000), 90000);
            Time correct;
            if (r.maybe_skip_frame(pts, &correct, nullptr, nullptr)) continue;
            ++kept;
            EXPECT_EQ(pts, correct) << c.name << " frame " << i;
            EXPECT_TRUE(last < correct) << c.name << " frame " << i;
            last = correct;
        }
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

TEST(FramerateReducer, JumpRestartsTheReduction) {
    Time const half(1001, 60000);  // 59.94 fps input into a 29.97 target
    for (long long jump : {-30LL, 4LL, 600LL}) {  // in input frames
        FramerateReducer r(29.97, 30);
        Time pts;
        Time correct;
        for (int i = 0; i < 20; ++i) {
            pts = Time(i * half.count(), half.base());
            r.maybe_skip_frame(pts, &correct, nullptr, nullptr);
        }
        // Frame 19 was dropped; the jump comes from there.
        Time after = Time((19 + jump) * half.count(), half.base());
        ASSERT_FALSE(r.maybe_skip_frame(after, &correct, nullptr, nullptr)) << jump;
        EXPECT_EQ(after, correct) << jump;
        // As after a fresh start, the grid starts at that frame: the next
        // frame half a period later takes the next slot, the one after that
        // finds none free.
        Time next = after + half;
        ASSERT_FALSE(r.maybe_skip_frame(next, &correct, nullptr, nullptr)) << jump;
        EXPECT_EQ(next, correct) << jump;
        EXPECT_TRUE(r.maybe_skip_frame(next + half, &correct, nullptr, nullptr)) << jump;
    }
    // The step is measured from the last frame: one 1.9 D before it starts
    // the grid afresh and is kept.
    FramerateReducer r(29.97, 30);
    Time correct;
    r.maybe_skip_frame(Time(0, 60000), &correct, nullptr, nullptr);
    EXPECT_FALSE(r.maybe_skip_frame(Time(1001, 60000), &correct, nullptr, nullptr));
    ASSERT_FALSE(r.maybe_skip_frame(Time(-2803, 60000), &correct, nullptr, nullptr));
    EXPECT_EQ(Time(-2803, 60000), correct);
}

TEST(FramerateReducer, BoundsDropFramesOutsideTheWindow) {
    FramerateReducer r(30.0, 30);
    Time const lo(2, 30), hi(5, 30);
    std::vector<int> kept;
    for (int i = 0; i < 8; ++i) {
        Time correct;
        if (!r.maybe_skip_frame(Time(i, 30), &correct, &lo, &hi)) {
            kept.push_back(i);
            EXPECT_EQ(Time(i, 30), correct);
        }
    }
    // [lo, hi): frames 2, 3 and 4; frame 5 lies on the upper bound.
    EXPECT_EQ((std::vector<int>{2, 3, 4}), kept);

    // A bound drop leaves the output history as it was: the next frame inside
    // the window is measured against the last kept one and stays.
    FramerateReducer s(30.0, 30);
    Time correct;
    Time const top(2, 30);
    EXPECT_FALSE(s.maybe_skip_frame(Time(0, 30), &correct, nullptr, &top));
    EXPECT_FALSE(s.maybe_skip_frame(Time(1, 30), &correct, nullptr, &top));
    EXPECT_TRUE(s.maybe_skip_frame(Time(2, 30), &correct, nullptr, &top));
    EXPECT_FALSE(s.maybe_skip_frame(Time(3, 30), &correct, nullptr, nullptr));
    EXPECT_EQ(Time(3, 30), correct);
}

TEST(TimecodeMonitor, RateOfChangeAgainstTheCaptureClock) {
    struct Case {
        char const* name;
        int frames;
        int tc_step;  // timecode frames per captured frame (30 fps timecode, 30 fps capture)
        double rate;
    };
    Case const cases[] = {
        {"runs with the clock", 40, 1, 1.0},
        {"stands still", 40, 0, 0.0},
        {"runs twice as fast", 40, 2, 2.0},
        // Only the second frame gives the estimator a rate; one recorded
        // frame has no span.
        {"single recorded frame", 2, 1, 0.0},
        {"nothing recorded", 1, 1, 0.0},
    };
    for (auto const& c : cases) {
        TimecodeMonitor m(30);
        for (int i = 0; i < c.frames; ++i) {
            int f = 10 * 30 + i * c.tc_step;  // from 00:00:10:00
            m.push(Time(i, 30), tc(0, f / 1800 % 60, f / 30 % 60, f % 30));
        }
        EXPECT_NEAR(c.rate, m.rate_of_change(), 1e-9) << c.name;
        EXPECT_FALSE(m.straddling_24hr_mark(60)) << c.name;
    }

    // A capture clock that runs backward gives no rate.
    TimecodeMonitor back(30);
    for (int i = 0; i < 5; ++i) back.push(Time(100 - i, 30), tc(1, 0, 0, i));
    EXPECT_EQ(0.0, back.rate_of_change());
}

TEST(TimecodeMonitor, StraddlingMidnight) {
    TimecodeMonitor m(3);
    // Capture once a second; the first push only feeds the estimator.
    m.push(Time(0, 1), tc(23, 59, 20, 0));
    m.push(Time(1, 1), tc(23, 59, 30, 0));
    EXPECT_FALSE(m.straddling_24hr_mark(60));  // one recorded time: no span
    m.push(Time(2, 1), tc(23, 59, 50, 0));
    m.push(Time(3, 1), tc(0, 0, 10, 0));
    // Oldest kept 23:59:30, newest 00:00:10: a = -86360 + 86400 = 40.
    EXPECT_TRUE(m.straddling_24hr_mark(60));
    EXPECT_TRUE(m.straddling_24hr_mark(40));
    EXPECT_FALSE(m.straddling_24hr_mark(30));
    // Once the window holds only times after midnight the wrap is over.
    m.push(Time(4, 1), tc(0, 0, 20, 0));
    m.push(Time(5, 1), tc(0, 0, 30, 0));
    EXPECT_FALSE(m.straddling_24hr_mark(60));
}
