// Timed metadata set from another thread while the writer writes slices.
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <set>
#include <vector>
#include <thread>

#include "slicing/sswriter.h"
#include "support/test_support.h"
#include "sswriter_test_support.h"

using namespace sstest;

namespace {

TEST(SSWriterThreads, TimedMetadataArrivesWhileSlicesAreWritten) {
    quarlo_test::LogCapture quiet(3);
    constexpr int64_t kWindow = 196608;
    constexpr int kWindows = 12;
    constexpr int kItems = 600;
    Tracks t;
    {
        WriterProbe writer;
        std::thread setter([&] {
            for (int i = 0; i < kItems; ++i) {
                Json::Value item(Json::objectValue);
                item["ts"] = static_cast<Json::Int64>(i) * kWindows * kWindow / kItems + 7;
                item["key"] = "n";
                item["value"] = std::to_string(i);
                writer.SetJSON("timed_meta", item);
            }
        });
        for (int w = 0; w < kWindows; ++w) {
            auto tm = marker(w * kWindow, (w + 1) * kWindow, w);
            writer.Consume(msg(t, kVideo, w * kWindow, 1600, tm));
            for (int64_t p = 0; p < kWindow; p += 4096) writer.Consume(msg(t, kAudio, w * kWindow + p, 4096, tm));
        }
        setter.join();
        writer.Cleanup();

        // Every item is written at most once, into the window that holds it.
        std::set<std::string> written;
        for (GraphMessage* s : writer.slices()) {
            auto records = records_of(bytes_of(s));
            for (auto const& r : records) {
                if (r->type != AP_TYPE_FRAME) continue;
                auto const& f = static_cast<APFrame const&>(*r);
                if (f.mediaIndex != 2) continue;
                EXPECT_GE(f.pts, s->tm->start);
                EXPECT_LE(f.pts, s->tm->end);
                std::string value(reinterpret_cast<char const*>(f.data.bytes()) + 2, f.data.size() - 3);
                EXPECT_TRUE(written.insert(value).second) << value;
            }
        }
        EXPECT_LE(written.size(), static_cast<size_t>(kItems));
        EXPECT_EQ(static_cast<size_t>(kWindows), writer.slices().size());
    }
    EXPECT_EQ(0u, slicetest::live_frames());
}

// What the writer has written is asked from other threads (the seconds
// written, the caption channels seen) while it writes.
TEST(SSWriterThreads, QueriesFromOtherThreadsWhileSlicesAreWritten) {
    quarlo_test::LogCapture quiet(3);
    constexpr int64_t kWindow = 196608;
    constexpr int kWindows = 24;
    Tracks t;
    {
        WriterProbe writer;
        std::atomic<bool> done{false};
        std::atomic<int> asking{0};
        std::vector<std::thread> askers;
        // Per asker: the last seconds seen, and whether every answer came
        // and never went back. Checked after the join: an assertion inside
        // the loop would synchronise the threads and hide a race.
        std::vector<long long> highest(4, 0);
        std::vector<int> sound(4, 1);
        for (int i = 0; i < 4; ++i) {
            askers.emplace_back([&, i] {
                long long last = 0;
                bool counted = false;
                bool ok = true;
                while (!done.load()) {
                    long long seconds = 0;
                    long long channels = 0;
                    ok = ok && writer.QueryInt("secondsWritten", seconds) && writer.QueryInt("cc_chans_seen", channels);
                    ok = ok && seconds >= last && channels >= 0;
                    last = seconds;
                    if (!counted) ++asking;
                    counted = true;
                    // Paced: a tight loop floods the race detector's history,
                    // which then loses the accesses it would compare.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                highest[static_cast<size_t>(i)] = last;
                sound[static_cast<size_t>(i)] = ok ? 1 : 0;
            });
        }
        // Every asker is under way before the first slice.
        while (asking.load() < 4) std::this_thread::yield();
        // Commands and text on CC1.
        std::string const cc("\xFC\x94\x20\xFC\xC1\xC2\xFC\x9C\x20\xFC\xC1\xC2\xFC\x80\x80", 15);
        for (int w = 0; w < kWindows; ++w) {
            auto tm = marker(w * kWindow, (w + 1) * kWindow, w);
            writer.Consume(msg(t, kVideo, w * kWindow, 1600, tm));
            writer.Consume(msg(t, kCc, w * kWindow + 10, 0, tm, cc));
            for (int64_t p = 0; p < kWindow; p += 8192) writer.Consume(msg(t, kAudio, w * kWindow + p, 8192, tm));
        }
        writer.Cleanup();
        done = true;
        for (auto& a : askers) a.join();
        long long seconds = 0;
        ASSERT_TRUE(writer.QueryInt("secondsWritten", seconds));
        EXPECT_EQ(4LL * kWindows, seconds);
        long long channels = 0;
        ASSERT_TRUE(writer.QueryInt("cc_chans_seen", channels));
        EXPECT_NE(0, channels);
        for (int i = 0; i < 4; ++i) {
            EXPECT_LE(highest[static_cast<size_t>(i)], seconds) << i;
            EXPECT_EQ(1, sound[static_cast<size_t>(i)]) << i;
        }
    }
    EXPECT_EQ(0u, slicetest::live_frames());
}

}  // namespace
