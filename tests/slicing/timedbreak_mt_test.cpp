// Break requests from other threads while the break scheduler's own thread
// applies them: nothing is lost, nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "timedbreak_test_support.h"

using tbtest::Rig;

// Four threads share one scheduler. The component thread feeds frames, while the others add breaks
// by pts, schedule and delete them by timecode, and push whole schedules until the frames run out.
// The outcome is read after all four joins, so those reads need no lock.
TEST(TimedBreakMtTest, RequestsFromOtherThreadsDuringARun) {
    quarlo_test::LogCapture capture(3);
    Rig rig(Json::Value::null);
    rig.tb->SetWallClock([] { return 1765000000000000LL; });
    constexpr int kFrames = 400;
    std::atomic<bool> running{true};

    std::thread component([&] {
        for (int i = 0; i < kFrames; ++i) {
            GraphMessage* m = Rig::message(slicetest::kVideo, i * 1600LL);
            // Packs 10:00 plus i / 30 seconds and i % 30 frames. Frame 299 is 10:00:09;29, so the
            // run passes the timecodes the other threads ask for.
            m->meta["timecode"] = Json::Int64((10LL << 24) | ((i / 30) << 8) | (i % 30));
            rig.tb->SyncedGraphMessageReady(m);
        }
        running = false;
    });
    std::thread host([&] {
        BreakType const kinds[] = {BT_POD_START, BT_POD_END, BT_NONE, BT_TIMED_META};
        for (int i = 0; running && i < 2000; ++i) {
            Json::Value meta;
            meta["n"] = i;
            rig.tb->AddTimedBreak(i * 400LL, kinds[i % 4], -1, meta);
        }
    });
    std::thread web([&] {
        for (int i = 0; running && i < 500; ++i) {
            long long const id = rig.tb->ScheduleTimedBreak("10:00:0" + std::to_string(i % 10) + ";00",
                                                            i % 2 ? BT_POD_END : BT_POD_START, -1, Json::Value());
            if (i % 3 == 0) rig.tb->DeleteScheduledBreak(id);
        }
    });
    std::thread checkin([&] {
        for (int i = 0; running && i < 200; ++i) {
            Json::Value schedule;
            Json::Value entry;
            entry["date"] = "2025-12-06";
            entry["timecode"] = "10:00:0" + std::to_string(i % 10) + ";00";
            entry["break_type"] = "pod_start";
            schedule["entries"].append(entry);
            // A new revision each round keeps a push from being dismissed as a repeat of the last.
            schedule["rev"] = i;
            rig.tb->SetJSON("schedule", schedule);
        }
    });
    component.join();
    host.join();
    web.join();
    checkin.join();
    EXPECT_EQ(rig.tb->out_count(), static_cast<size_t>(kFrames));  // every message passed on
    // The final state depends on how the threads interleave. No blackout or replacement is
    // requested, which leaves these two states.
    int const state = rig.tb->State();
    EXPECT_TRUE(state == BS_SLICING || state == BS_AD_BREAK) << state;
}
