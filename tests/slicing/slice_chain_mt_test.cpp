// The slicer and the slice writer on their own threads: the slicer moves the
// end of a window whose messages the writer already holds (the end of the
// stream, a cut), and the slice says what the final window holds.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <mutex>
#include <vector>

#include "dralox2_test_support.h"
#include "slicing/dralox2.h"
#include "slicing/sswriter.h"
#include "support/test_support.h"

using namespace slicetest;

namespace {

// Keeps the slices the writer passes on.
class SliceChainCollector : public QuarloComponent {
public:
    SliceChainCollector() : QuarloComponent("collector") {}
    void Consume(GraphMessage* m) override {
        if (m->slice) {
            std::lock_guard<std::mutex> g(mutex);
            slices.push_back(m);
            return;
        }
        m->Decref();
    }
    ~SliceChainCollector() override {
        for (GraphMessage* m : slices) m->Decref();
    }
    std::mutex mutex;
    std::vector<GraphMessage*> slices;
};

GraphMessage* slice_chain_video(int64_t pts, int64_t dur) {
    GraphMessage* m = make(kVideo, pts, dur);
    m->vi->codecID = AV_CODEC_ID_H264;
    m->frame->flags |= AP_FRAME_KEY;
    return m;
}

}  // namespace

// The stream ends with a picture at 9600 lasting nothing: the last window
// ends at 9601, inside the audio frame 9216..10240, which counts up to there.
// Slices of several windows run alongside, so that the writer holds messages
// of a window while the slicer still moves its end.
TEST(SliceChain, SliceDurationCountsTheAudioInTheWindowAsItFinallyEnds) {
    quarlo_test::LogCapture quiet(3);
    constexpr int64_t kWindow = 196608;  // 4 s at 48 kHz
    for (int64_t windows : {0, 2}) {
        SCOPED_TRACE(windows);
        auto* collector = new SliceChainCollector();
        {
            quarlo::GenericGraph g("slice chain");
            g.tracks_.note(kVideo, MediaIndexProvider::E_VIDEO_TRACK);
            g.tracks_.note(kAudio, MediaIndexProvider::E_AUDIO_TRACK);
            g.AddComponent(new Dralox2(), 16);
            g.AddComponent(new SSWriter(), 16);
            g.AddComponent(collector, -1);
            g.Run();
            int64_t const base = windows * kWindow;
            int64_t const last = base + 9600;
            for (int64_t a = 0, v = 0; a < base + 10240; a += 1024) {
                g.head()->inQ->Put(audio(a), 0);
                for (; v < a + 1024 && v < last; v += 1600) g.head()->inQ->Put(slice_chain_video(v, 1600), 0);
            }
            g.head()->inQ->Put(slice_chain_video(last, 0), 0);
            g.Shutdown();
            ASSERT_TRUE(g.Wait(20000));
            EXPECT_FALSE(g.has_errors());
            ASSERT_EQ(static_cast<size_t>(windows + 1), collector->slices.size());
            for (int64_t w = 0; w < windows; ++w) {
                GraphMessage const* s = collector->slices[w];
                EXPECT_EQ(w * kWindow, s->tm->start);
                EXPECT_EQ((w + 1) * kWindow, s->tm->end);
                EXPECT_EQ(kWindow, s->sliceDuration);
            }
            GraphMessage const* s = collector->slices.back();
            EXPECT_EQ(base, s->tm->start);
            EXPECT_EQ(last + 1, s->tm->end);
            EXPECT_EQ(9601, s->sliceDuration);
        }
    }
    EXPECT_EQ(0u, live_frames());
}
