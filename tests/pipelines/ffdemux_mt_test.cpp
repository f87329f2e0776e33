// The media-file demuxer in running graphs: the graph ends when the last of
// its demuxers has finished, a failure ends it with the error recorded, and
// an abort in the middle of a file leaves no message, held picture or
// registry entry behind.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/threadbase.h"
#include "ffdemux_test_support.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "pipelines/ffdemux.h"
#include "support/test_support.h"

namespace {

// Counts the media messages that pass; with a gate, holds the first one
// until the gate opens.
class FFDemuxCountingSink : public QuarloComponent {
public:
    explicit FFDemuxCountingSink(Semaphore* gate = nullptr) : QuarloComponent("Sink"), gate_(gate) {}
    void Consume(GraphMessage* m) override {
        if (m->frame) {
            if (frames.fetch_add(1) == 0 && gate_ != nullptr) {
                arrived.Inc(1);
                gate_->Dec(0);
            }
        }
        Put(m);
    }
    std::atomic<int> frames{0};
    Semaphore arrived{0};

private:
    Semaphore* gate_;
};

bool ffdemux_registered(Graph* g) {
    ScopeLock guard(get_ffdemux_instance_mutex());
    return FFDEMUX_INSTANCES.count(g) != 0;
}

std::string ffdemux_mt_errors(Graph const& g) {
    std::string text;
    for (auto const& e : g.get_errors()) text += std::string(e->what()) + ";";
    return text;
}

}  // namespace

// Two demuxers writing into one queue: the graph ends after both files.
TEST(FFDemuxGraph, EndsWhenTheLastDemuxerHasFinished) {
    std::string const a = ffdemux_test::three_audio_mkv();
    std::string const b = ffdemux_test::media(
        "short_video.mkv", "-f lavfi -i testsrc2=size=160x120:rate=30:duration=0.5 -c:v libx264 -preset ultrafast");
    int const expected = ffdemux_test::probe_counts(a).at(0) + ffdemux_test::probe_counts(a).at(1) +
                         ffdemux_test::probe_counts(b).at(0);
    auto graph = std::make_unique<quarlo::GenericGraph>("two_sources");  // deletes every input queue
    auto* first = new FFDemux("Demux");
    Queue* shared = graph->AddComponent(first, 4);
    auto* second = new FFDemux("Demux2");
    graph->AddComponent(second, -1, new Queue(-1), shared);
    auto* sink = new FFDemuxCountingSink();
    graph->AddComponent(sink, -1);
    ASSERT_TRUE(first->Open(a.c_str()));
    ASSERT_TRUE(second->Open(b.c_str()));
    ASSERT_EQ(quarlo_test::error_text([&] { graph->Run(); }), "");
    ASSERT_TRUE(graph->Wait(20000));
    EXPECT_EQ(ffdemux_mt_errors(*graph), "");
    EXPECT_EQ(sink->frames.load(), expected);
    EXPECT_FALSE(ffdemux_registered(graph.get()));
}

TEST(FFDemuxGraph, NothingIngestedFailsTheGraph) {
    std::string const empty = ffdemux_test::media("empty.wav", "-f lavfi -i sine -t 0 -c:a pcm_s16le");
    quarlo_test::LogCapture quiet(4);
    quarlo::GenericGraph graph("empty_source");
    auto* demux = new FFDemux("Demux");
    graph.AddComponent(demux, 10);
    graph.AddComponent(new FFDemuxCountingSink(), 10);
    graph.SetStr("filename", empty.c_str());
    graph.Run();
    ASSERT_TRUE(graph.Wait(10000));
    EXPECT_EQ(ffdemux_mt_errors(graph), "Did not ingest anything;");
    EXPECT_FALSE(ffdemux_registered(&graph));
}

// Aborted while pictures are held back for caption ordering and the queue
// behind it is full: everything is released.
TEST(FFDemuxGraph, AbortMidFileReleasesEverything) {
    std::string const path = ffdemux_test::media(
        "mpeg2_abort.ts", "-f lavfi -i testsrc2=size=160x120:rate=30:duration=4 -c:v mpeg2video -g 15 -f mpegts");
    int const total = ffdemux_test::probe_counts(path).at(0);
    std::weak_ptr<APAudioCodecInfo> audio;
    Semaphore gate(0);
    {
        quarlo::GenericGraph graph("abort");
        auto* demux = new FFDemux("Demux");
        graph.AddComponent(demux, 2);
        auto* sink = new FFDemuxCountingSink(&gate);
        graph.AddComponent(sink, 2);
        graph.SetInt("mp2captions", 1);
        graph.SetStr("filename", path.c_str());
        graph.Run();
        audio = demux->currentAudio;
        sink->arrived.Dec(0);
        std::thread aborter([&graph] { graph.Abort(); });
        // The halting message waits in the demuxer's input before the sink
        // lets anything through again.
        while (demux->inQ->Count() == 0) std::this_thread::yield();
        gate.Inc(1);
        aborter.join();
        EXPECT_TRUE(graph.Wait(-1));
        EXPECT_FALSE(graph.has_errors());
        EXPECT_LT(sink->frames.load(), total);
        EXPECT_FALSE(ffdemux_registered(&graph));
    }
    EXPECT_TRUE(audio.expired());
}
