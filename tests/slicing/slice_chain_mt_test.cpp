// The slicer and the slice writer on their own threads: the slicer moves the
// end of a window whose messages the writer already holds (the end of the
// stream, a cut), and the slice says what the final window holds.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <condition_variable>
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

// A writer that tells which audio it has taken in.
class SliceChainWriter : public SSWriter {
public:
    void Consume(GraphMessage* m) override {
        int64_t const pts = m->IsAudio() && m->frame ? m->frame->pts : -1;
        SSWriter::Consume(m);
        std::lock_guard<std::mutex> g(mutex);
        if (pts > newestAudio) newestAudio = pts;
        taken.notify_all();
    }
    bool wait_for_audio(int64_t pts) {
        std::unique_lock<std::mutex> g(mutex);
        return taken.wait_for(g, std::chrono::seconds(10), [&] { return newestAudio >= pts; });
    }

private:
    std::mutex mutex;
    std::condition_variable taken;
    int64_t newestAudio = -1;
};

GraphMessage* slice_chain_video(int64_t pts, int64_t dur) {
    GraphMessage* m = make(kVideo, pts, dur);
    m->vi->codecID = AV_CODEC_ID_H264;
    m->frame->flags |= AP_FRAME_KEY;
    return m;
}

}  // namespace

// The stream ends with a picture at 9600 lasting nothing, inside the audio
// frame 9216..10240: the last window holds that frame whole (its sound was
// given and is not cut off), so it ends at 10240 and counts all of it.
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
            EXPECT_EQ(base + 10240, s->tm->end);
            EXPECT_EQ(10240, s->sliceDuration);
        }
    }
    EXPECT_EQ(0u, live_frames());
}

// A cut at 100800 ends the first window inside the long audio frame
// 98304..102400, which the writer has already taken in when the slicer moves
// the window's end (the slicer holds the cut back until it has seen 0xC000
// ticks past it; the test waits for the writer before sending those): the
// slice counts that frame only up to the cut.
TEST(SliceChain, ACutMovingTheEndOfAWindowTheWriterHoldsCountsItsAudioUpToTheCut) {
    quarlo_test::LogCapture quiet(3);
    constexpr int64_t kCut = 100800;
    constexpr int64_t kStraddling = 98304;
    constexpr int64_t kEnd = 200000;
    auto* writer = new SliceChainWriter();
    auto* collector = new SliceChainCollector();
    {
        quarlo::GenericGraph g("slice chain cut");
        g.tracks_.note(kVideo, MediaIndexProvider::E_VIDEO_TRACK);
        g.tracks_.note(kAudio, MediaIndexProvider::E_AUDIO_TRACK);
        g.AddComponent(new Dralox2(), 16);
        g.AddComponent(writer, 16);
        g.AddComponent(collector, -1);
        g.Run();
        // Audio every 1024 ticks but one frame of 4096, video every 1600.
        std::vector<GraphMessage*> stream;
        for (int64_t a = 0, v = 0; a < kEnd;) {
            int64_t const dur = a == kStraddling ? 4096 : 1024;
            stream.push_back(make(kAudio, a, dur));
            a += dur;
            for (; v < a; v += 1600) {
                GraphMessage* m = slice_chain_video(v, 1600);
                if (v == kCut) m->discont = 1;
                stream.push_back(m);
            }
        }
        size_t i = 0;
        for (; i < stream.size() && stream[i]->frame->pts < kCut + 0xC000; ++i) g.head()->inQ->Put(stream[i], 0);
        bool const taken = writer->wait_for_audio(kStraddling);
        for (; i < stream.size(); ++i) g.head()->inQ->Put(stream[i], 0);
        g.Shutdown();
        ASSERT_TRUE(g.Wait(20000));
        ASSERT_TRUE(taken);
        EXPECT_FALSE(g.has_errors());
        ASSERT_EQ(2u, collector->slices.size());
        GraphMessage const* first = collector->slices[0];
        EXPECT_EQ(0, first->tm->start);
        EXPECT_EQ(kCut, first->tm->end);
        EXPECT_EQ(kCut, first->sliceDuration);
        EXPECT_EQ(kCut, collector->slices[1]->tm->start);
    }
    EXPECT_EQ(0u, live_frames());
}
