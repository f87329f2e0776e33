#include "graph/quarlo_timecode_extrapolator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graph_test_support.h"
#include "support/test_support.h"

using quarlo_test::LogCapture;
using quarlo::TimecodeExtrapolator;

namespace {

constexpr long long kRate = 48000;
constexpr long long kNone = -1;

long long tc(int h, int m, int s, int f) {
    return static_cast<long long>(h) << 24 | static_cast<long long>(m) << 16 | static_cast<long long>(s) << 8 | f;
}

struct Release {
    void operator()(GraphMessage* m) const { m->Decref(); }
};
using Message = std::unique_ptr<GraphMessage, Release>;

// A video frame of media index 0 timed by a 48 kHz audio clock, with a
// real timecode unless timecode is kNone.
Message video_message(long long timecode) {
    Message m(new GraphMessage());
    m->ai = graphtest::audio_info(1, kRate);
    m->vi = graphtest::video_info(0);
    m->frame = std::make_shared<APFrame>();
    m->frame->mediaIndex = 0;
    if (timecode != kNone) m->meta["timecode"] = Json::Int64(timecode);
    return m;
}

long long timecode_of(GraphMessage const* m) {
    Json::Value meta = m->GetMeta();
    return meta.isMember("timecode") ? meta["timecode"].asInt64() : kNone;
}

int count_lines(std::string const& needle) {
    int n = 0;
    for (auto const& line : LogCapture::lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

// Runs one frame through x and answers the timecode it leaves.
long long run(TimecodeExtrapolator& x, long long pts, long long real, double fps) {
    Message m = video_message(real);
    x.extrapolate(m.get(), pts, fps);
    return timecode_of(m.get());
}

}  // namespace

// A frame rate n times the timecode rate repeats each timecode n - 1 times;
// repeats beyond that are logged once and left to the made-up sequence
// (min_gap 0 so that a made-up timecode is written at once).
TEST(TimecodeExtrapolator, RepeatedRealTimecodes) {
    struct Case {
        double fps;
        int accepted;  // repeats of one timecode that are kept
    };
    Case const cases[] = {{25.0, 0}, {29.97, 0}, {30.0, 0}, {50.0, 0}, {59.94, 1}, {60.0, 1}, {120.0, 3},
                         // A measured rate just below 60 counts as 60.
                         {59.9, 1}};
    long long const T = tc(1, 0, 0, 0);
    for (auto const& c : cases) {
        LogCapture logs(1);
        TimecodeExtrapolator x(0.0);
        long long const step = static_cast<long long>(kRate / c.fps);
        EXPECT_EQ(T, run(x, 0, T, c.fps)) << c.fps;
        for (int i = 1; i <= 5; ++i) {
            long long got = run(x, i * step, T, c.fps);
            if (i <= c.accepted) {
                EXPECT_EQ(T, got) << c.fps << " fps, repeat " << i;
            } else {
                // Replaced by the real timecode advanced by the elapsed i frames.
                EXPECT_EQ(tc(1, 0, 0, i), got) << c.fps << " fps, repeat " << i;
            }
        }
        EXPECT_EQ(1, count_lines("duplicate REAL TIMECODE")) << c.fps;

        // A new timecode ends the episode: its repeats are logged again.
        long long const T2 = tc(2, 0, 0, 0);
        EXPECT_EQ(T2, run(x, 10 * step, T2, c.fps));
        for (int i = 11; i <= 11 + c.accepted; ++i) run(x, i * step, T2, c.fps);
        EXPECT_EQ(2, count_lines("duplicate REAL TIMECODE")) << c.fps;
    }
}

TEST(TimecodeExtrapolator, DuplicateLogLine) {
    LogCapture logs(1);
    TimecodeExtrapolator x(4.0);
    run(x, 0, tc(1, 0, 0, 0), 29.97);
    run(x, 1600, tc(1, 0, 0, 0), 29.97);
    EXPECT_EQ((std::vector<std::string>{"[VIDEO 0] duplicate REAL TIMECODE: pts 1600 (00:00:00.033), [timecode] "
                                        "01:00:00;00, 29.970000 fps"}),
              LogCapture::lines());
}

// Made-up timecodes continue the last real one once min_gap has passed.
TEST(TimecodeExtrapolator, MadeUpTimecodes) {
    struct Frame {
        long long pts;  // 1/48000 s
        long long real;
        long long expected;
    };
    struct Case {
        char const* name;
        double fps;
        std::vector<Frame> frames;
    };
    Case const cases[] = {
        {"continues the real timecode after 4 s",
         30.0,
         {{0, tc(1, 0, 0, 0), tc(1, 0, 0, 0)},
          {48000, kNone, kNone},
          {191999, kNone, kNone},
          {192000, kNone, tc(1, 0, 4, 0)},
          // Same made-up timecode as the frame before: not written again.
          {192800, kNone, kNone},
          {193600, kNone, tc(1, 0, 4, 1)},
          {240000, kNone, tc(1, 0, 5, 0)}}},
        {"wraps at midnight",
         30.0,
         {{0, tc(23, 59, 58, 10), tc(23, 59, 58, 10)},
          {192000, kNone, tc(0, 0, 2, 10)},
          {240000, kNone, tc(0, 0, 3, 10)}}},
        {"a new real timecode restarts the sequence",
         25.0,
         {{0, tc(10, 0, 0, 0), tc(10, 0, 0, 0)},
          {240000, kNone, tc(10, 0, 5, 0)},
          {288000, tc(11, 0, 0, 0), tc(11, 0, 0, 0)},
          {336000, kNone, kNone},
          {480000, kNone, tc(11, 0, 4, 0)}}},
        {"nothing before the first real timecode", 30.0, {{0, kNone, kNone}, {480000, kNone, kNone}}},
        {"no rate, no made-up timecode", 0.0, {{0, tc(1, 0, 0, 0), tc(1, 0, 0, 0)}, {480000, kNone, kNone}}},
    };
    for (auto const& c : cases) {
        TimecodeExtrapolator x(4.0);
        for (auto const& f : c.frames) {
            EXPECT_EQ(f.expected, run(x, f.pts, f.real, c.fps)) << c.name << ", pts " << f.pts;
        }
    }
}

// A real timecode less than a second behind the last made-up one would make
// the timecode run backward: it is removed, but still restarts the sequence.
TEST(TimecodeExtrapolator, RealTimecodeBehindTheMadeUpOne) {
    LogCapture logs(2);
    TimecodeExtrapolator x(4.0);
    double const fps = 30.0;
    run(x, 0, tc(1, 0, 0, 0), fps);
    EXPECT_EQ(tc(1, 0, 5, 0), run(x, 5 * kRate, kNone, fps));

    // 0.5 s behind 01:00:05:00: dropped and logged.
    EXPECT_EQ(kNone, run(x, 5 * kRate + 24000, tc(1, 0, 4, 15), fps));
    EXPECT_EQ((std::vector<std::string>{"[VIDEO 0] dropping REAL TIMECODE: pts 264000 (00:00:05.500), [timecode] "
                                        "01:00:04;15, 30.000000 fps because it's not newer than the last fake "
                                        "timecode 01:00:05;00"}),
              LogCapture::lines());
    // The dropped timecode is the new reference: 4 s after it, 01:00:08:15.
    EXPECT_EQ(kNone, run(x, 6 * kRate, kNone, fps));
    EXPECT_EQ(tc(1, 0, 8, 15), run(x, 9 * kRate + 24000, kNone, fps));

    // Dropped again in the same episode: not logged a second time.
    EXPECT_EQ(kNone, run(x, 10 * kRate, tc(1, 0, 8, 0), fps));
    EXPECT_EQ(1u, LogCapture::lines().size());

    // 2 s behind the made-up sequence is far enough to be a real jump: kept.
    EXPECT_EQ(tc(1, 0, 12, 0), run(x, 14 * kRate, kNone, fps));
    EXPECT_EQ(tc(1, 0, 10, 0), run(x, 14 * kRate + 1600, tc(1, 0, 10, 0), fps));
    EXPECT_EQ(1u, LogCapture::lines().size());
}

TEST(TimecodeExtrapolator, FailuresLeaveTheMessageUnchanged) {
    LogCapture logs(3);
    TimecodeExtrapolator x(0.0);
    run(x, 0, tc(1, 0, 0, 0), 30.0);

    // No sample clock to time the frame by.
    Message no_clock = video_message(tc(1, 0, 1, 0));
    no_clock->ai.reset();
    x.extrapolate(no_clock.get(), 48000, 30.0);
    EXPECT_EQ(tc(1, 0, 1, 0), timecode_of(no_clock.get()));

    // A timecode entry that is no number.
    Message text = video_message(kNone);
    text->meta["timecode"] = "01:00:01:00";
    x.extrapolate(text.get(), 48000, 30.0);
    EXPECT_EQ("01:00:01:00", text->GetMeta()["timecode"].asString());

    auto lines = LogCapture::lines();
    ASSERT_EQ(2u, lines.size());
    for (auto const& line : lines) EXPECT_NE(std::string::npos, line.find(": unexpected exception: ")) << line;
    EXPECT_NE(std::string::npos, lines[0].find("quarlo_timecode_extrapolator.cpp:"));

    // The extrapolator goes on afterwards.
    EXPECT_EQ(tc(1, 0, 2, 0), run(x, 2 * kRate, kNone, 30.0));
}
