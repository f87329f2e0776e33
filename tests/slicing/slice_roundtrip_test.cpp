// The main road of a live vusk: the slicing component cuts the tracks into
// windows, the writer makes one slice of each, the reader brings each back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "slicing/dralox2.h"
#include "slicing/ssreader.h"
#include "support/test_support.h"
#include "sswriter_test_support.h"

using namespace sstest;

namespace {

class DiscardingControl : public SSReader {
public:
    using SSReader::SSReader;
    // Messages passed to Put stay owned by this class until here, so the test can inspect them
    // after Main has returned and still find no live frame at the end.
    ~DiscardingControl() override {
        for (GraphMessage* m : out) m->Decref();
    }
    void Put(GraphMessage* m) override { out.push_back(m); }
    std::vector<GraphMessage*> out;
};

// Ten seconds are 480000 ticks, so windows of 196608 give two full slices and a third that starts
// at 393216 and is ended early by the stream. Each slice gets a reader of its own.
TEST(SliceRoundTrip, WindowsOfTheSlicingComponentReadBackRebased) {
    quarlo_test::LogCapture quiet(3);
    int64_t const kWindow = 196608;
    int64_t const kEnd = 480000;  // 10 s
    Tracks t;
    int videoIn = 0;
    {
        WriterProbe writer;
        {
            IntoWriter slicer(writer);
            std::vector<std::pair<int64_t, int>> ms;
            for (int64_t a = 0; a < kEnd; a += 1024) ms.emplace_back(a, kAudio);
            for (int64_t v = 0; v < kEnd; v += 1600) ms.emplace_back(v, kVideo);
            // Audio and video times coincide every 25600 ticks (25 audio frames, 16 pictures); the
            // second key settles the order of those ties.
            std::sort(ms.begin(), ms.end(), [](auto const& a, auto const& b) {
                return a.first != b.first ? a.first < b.first : a.second > b.second;  // audio first
            });
            for (auto const& [pts, track] : ms) {
                slicer.SyncedGraphMessageReady(msg(t, track, pts, track == kAudio ? 1024 : 1600, nullptr));
                if (track == kVideo) ++videoIn;
            }
            // The slicer feeds the writer, so it is flushed first: what it still holds has to
            // arrive before the writer closes its last slice.
            slicer.SyncCleanup();
            writer.Cleanup();
        }

        auto slices = writer.slices();
        ASSERT_EQ(3u, slices.size());
        int videoOut = 0;
        for (size_t i = 0; i < slices.size(); ++i) {
            SCOPED_TRACE(i);
            GraphMessage const* s = slices[i];
            EXPECT_EQ(static_cast<int64_t>(i), s->tm->sliceNumber);
            EXPECT_EQ(static_cast<int64_t>(i) * kWindow, s->tm->start);
            int64_t const length = s->tm->end - s->tm->start;
            if (i + 1 < slices.size()) {
                EXPECT_EQ(kWindow, length);
                EXPECT_EQ(kWindow, s->sliceDuration);
            }
            EXPECT_EQ(i + 1 == slices.size() ? 1 : 0, s->endVusk);

            auto const bytes = bytes_of(s);
            MediaIndexProvider provider(&log);
            DiscardingControl reader(provider, bytes.data(), bytes.size(), "SSReader");
            reader.Main();
            long long duration = 0;
            ASSERT_TRUE(reader.QueryInt("duration", duration));
            EXPECT_EQ(length, duration);
            for (GraphMessage* m : reader.out) {
                if (!m->frame) continue;
                // Padding audio may reach 0x6000 ticks into the window's neighbours; video never.
                if (m->IsVideo()) {
                    ++videoOut;
                    EXPECT_GE(m->frame->pts, 0);
                    EXPECT_LT(m->frame->pts, length);
                } else {
                    // 0x6000 is 24576 ticks, or 24 audio frames. The lower bound looks at the end
                    // of the frame, so its start may lie up to one duration earlier.
                    EXPECT_GE(m->frame->pts + static_cast<int64_t>(m->frame->dur), -0x6000);
                    EXPECT_LT(m->frame->pts, length + 0x6000);
                }
            }
            EXPECT_EQ(30.0, reader.frame_rate());
        }
        // A picture lost at a cut, or written into two slices, would make this differ from the 300
        // fed.
        EXPECT_EQ(videoIn, videoOut);
    }
    // Counted after the block, when the writer and the readers have released their messages.
    EXPECT_EQ(0u, slicetest::live_frames());
}

}  // namespace
