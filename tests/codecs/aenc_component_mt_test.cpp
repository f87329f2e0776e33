// The audio encoder component on its own thread in a running graph: windows,
// flush and shutdown in order, the volume reaching the graph's settings, and
// a failure recorded by the graph without losing a message.
#include <gtest/gtest.h>

#include <mutex>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "audio_encoder_test_support.h"
#include "codecs/aenc_component.h"
#include "support/test_support.h"

namespace {

using aenc_test::Pcm;

// One frame spans 4.5 of the 1024-sample messages fed below, so the encoder has to join input
// across messages.
constexpr int kFrame = 4608;  // FLAC at 48 kHz
constexpr char kProfile[] = R"({"rays":[{"preset":"fast","aKbps":96,"aMaxChannels":2}]})";

// Records what reaches the end of the graph.
class Collector : public QuarloComponent {
public:
    Collector() : QuarloComponent("collector") {}
    void Consume(GraphMessage* m) override {
        {
            // The inner block releases the lock before Put, and the message is read before it is
            // passed on.
            std::lock_guard<std::mutex> g(mutex);
            // A message without a time marker is recorded with window -1.
            if (m->IsAudio()) seen.push_back({m->ai->codecID, m->frame->pts, m->tm ? m->tm->start : -1});
        }
        Put(m);
    }
    void Flush() override {
        std::lock_guard<std::mutex> g(mutex);
        // The flush goes into the same list as the audio, so its place among the frames can be
        // compared too.
        seen.push_back({-1, -1, -1});
    }
    void SetInt(char const* key, long long value) override {
        std::lock_guard<std::mutex> g(mutex);
        if (std::string(key) == "ustatus_vol") vol = value;
    }
    struct Seen {
        int codec;
        int64_t pts;
        int64_t window;
        bool operator==(Seen const& o) const { return codec == o.codec && pts == o.pts && window == o.window; }
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    // Stays -1 until the setting arrives, which tells a missing value from silence at 0.
    long long vol = -1;
};

// from and n count samples per channel, and tm may be null.
GraphMessage* raw(Pcm const& pcm, int from, int n, int64_t pts, std::shared_ptr<APTimeMarker> const& tm) {
    auto* m = new GraphMessage();
    m->ai = std::make_shared<APAudioCodecInfo>();
    m->ai->mediaIndex = 1;
    m->ai->sampleRate = 48000;
    m->ai->channels = 2;
    m->ai->sampleFormat = 1;
    m->frame = aenc_test::pcm_frame(pcm, 2, from, n, pts);
    m->tm = tm;
    return m;
}

using AudioEncoderComponentGraphTest = quarlo_test::LogCaptureTest;

TEST_F(AudioEncoderComponentGraphTest, WindowsAndFlushInOrder) {
    quarlo::GenericGraph g("aenc");
    g.AddComponent(new AudioEncoderComponent(AV_CODEC_ID_FLAC, -1, true, "flac"));
    auto* sink = new Collector();
    g.AddComponent(sink);
    // Without this call the encoder fails on its first audio, as the next test shows.
    g.SetStr("profileStr", kProfile);
    g.Run();
    // Full-scale samples, so that the meter must read 100.
    Pcm const pcm(3 * kFrame * 2, 32767);
    auto a = std::make_shared<APTimeMarker>();
    a->start = 0;
    auto b = std::make_shared<APTimeMarker>();
    b->start = 2 * kFrame;
    // Window a is 9216 samples per channel: nine messages, giving encoded frames at 0 and 4608.
    for (int at = 0; at < 2 * kFrame; at += 1024) {
        g.head()->inQ->Put(raw(pcm, at, std::min(1024, 2 * kFrame - at), at, a), 0);
    }
    // The marker changes here, so window b gets its own frame at 9216. All samples are equal, so
    // reading from offset 0 again makes no difference.
    g.head()->inQ->Put(raw(pcm, 0, kFrame, 2 * kFrame, b), 0);
    g.head()->inQ->Put(FlushMessage(), 0);
    g.Shutdown();
    ASSERT_TRUE(g.Wait(20000));
    EXPECT_FALSE(g.has_errors());
    std::lock_guard<std::mutex> lock(sink->mutex);
    // The flush entry comes last: both windows must be out before the flush reaches the sink.
    std::vector<Collector::Seen> const want = {{AV_CODEC_ID_FLAC, 0, 0},
                                               {AV_CODEC_ID_FLAC, kFrame, 0},
                                               {AV_CODEC_ID_FLAC, 2 * kFrame, 2 * kFrame},
                                               {-1, -1, -1}};
    EXPECT_TRUE(sink->seen == want) << sink->seen.size();
    EXPECT_EQ(sink->vol, 100);
}

TEST_F(AudioEncoderComponentGraphTest, MissingProfileFailsTheGraph) {
    quarlo::GenericGraph g("aenc");
    g.AddComponent(new AudioEncoderComponent(AV_CODEC_ID_FLAC, -1, true, "flac"));
    g.Run();
    Pcm const pcm(2 * 1024, 0);
    g.head()->inQ->Put(raw(pcm, 0, 1024, 0, nullptr), 0);
    g.Shutdown();
    ASSERT_TRUE(g.Wait(20000));
    auto const errors = g.get_errors();
    // Stops the test here if nothing was recorded, since front() needs an element.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(std::string(errors.front()->what()).find("profileStr.empty()"), std::string::npos);
}

}  // namespace
