// The media-file demuxer in running graphs: the graph ends when the last of
// its demuxers has finished, a failure ends it with the error recorded, and
// an abort in the middle of a file leaves no message, held picture or
// registry entry behind.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/threadbase.h"
#include "ffdemux_test_support.h"
#include "m3u8demux_test_support.h"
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

// Notes the pts of every frame and where flush messages came, and signals
// once `enough` frames have passed.
class FFDemuxTimesSink : public QuarloComponent {
public:
    explicit FFDemuxTimesSink(size_t enough) : QuarloComponent("Times"), enough_(enough) {}
    void Consume(GraphMessage* m) override {
        if (m->frame) {
            pts.push_back(m->frame->pts);
            if (pts.size() == enough_) reached.Inc(1);
        }
        Put(m);
    }
    void Flush() override { flushedAt.push_back(pts.size()); }
    std::vector<long long> pts;
    std::vector<size_t> flushedAt;
    Semaphore reached{0};

private:
    size_t enough_;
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
        // lets anything through again, unless the demuxer took it first (it
        // may read its input between two pictures; it then leaves the
        // registry of running demuxers at once). The deadline only keeps a
        // fault from spinning for ever.
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (demux->inQ->Count() == 0 && ffdemux_registered(&graph) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        gate.Inc(1);
        aborter.join();
        EXPECT_TRUE(graph.Wait(-1));
        EXPECT_FALSE(graph.has_errors());
        EXPECT_LT(sink->frames.load(), total);
        EXPECT_FALSE(ffdemux_registered(&graph));
    }
    EXPECT_TRUE(audio.expired());
}

// "rewind" plays the file again from its start, after a flush, with times
// that go on from the last one.
TEST(FFDemuxGraph, RewindLoopsWithTimesGoingOn) {
    std::string const path = ffdemux_test::media(
        "short_video.mkv", "-f lavfi -i testsrc2=size=160x120:rate=30:duration=0.5 -c:v libx264 -preset ultrafast");
    size_t const perPass = static_cast<size_t>(ffdemux_test::probe_counts(path).at(0));
    quarlo_test::LogCapture log(2);
    quarlo::GenericGraph graph("rewind");
    graph.AddComponent(new FFDemux("Demux"), 4);
    auto* sink = new FFDemuxTimesSink(3 * perPass);
    graph.AddComponent(sink, 4);
    graph.SetInt("rewind", 1);
    graph.SetStr("filename", path.c_str());
    graph.Run();
    sink->reached.Dec(0);
    graph.Shutdown();
    ASSERT_TRUE(graph.Wait(10000));
    EXPECT_FALSE(graph.has_errors());
    EXPECT_TRUE(log.logged("rewinding... loop 2"));
    ASSERT_GE(sink->flushedAt.size(), 2u);
    EXPECT_EQ(sink->flushedAt[0], perPass);
    EXPECT_EQ(sink->flushedAt[1], 2 * perPass);
    // Presentation order within a pass may differ from decode order, so
    // compare the passes' spans: each starts where the previous one ended.
    auto span = [&](size_t pass) {
        auto first = sink->pts.begin() + static_cast<long>(pass * perPass);
        return std::make_pair(*std::min_element(first, first + static_cast<long>(perPass)),
                              *std::max_element(first, first + static_cast<long>(perPass)));
    };
    EXPECT_EQ(span(1).first, span(0).second);
    EXPECT_EQ(span(2).first, span(1).second);
}

// A file read over HTTP from a server that stops sending mid-file (it
// announced more than it sent and keeps the connection open): an abort ends
// the waiting read at once instead of leaving the job hanging on it.
TEST(FFDemuxGraph, AbortEndsAReadThatWaitsOnAStalledServer) {
    hlstest::HlsSite& site = hlstest::HlsSite::get();
    ASSERT_TRUE(site.ready());
    quarlo_test::LogCapture quiet(4);
    quarlo::GenericGraph graph("stalled");
    auto* demux = new FFDemux("Demux");
    graph.AddComponent(demux, -1);
    auto* sink = new FFDemuxCountingSink();
    graph.AddComponent(sink, -1);
    graph.SetStr("filename", site.url("stall/clear/index0.ts").c_str());
    ASSERT_NE(demux->input, nullptr);
    graph.Run();
    // Every packet of the file is passed on before the read that waits.
    int const total = ffdemux_test::probe_counts(site.file("clear/index0.ts")).at(0);
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sink->frames.load() < total / 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(sink->frames.load(), total / 2);
    auto const start = std::chrono::steady_clock::now();
    graph.Abort();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(graph.Wait(-1));
    EXPECT_FALSE(ffdemux_registered(&graph));
}
