// Timed metadata set from another thread while the writer writes slices.
#include <gtest/gtest.h>
#include <json/value.h>

#include <set>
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

}  // namespace
