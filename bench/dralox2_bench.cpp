#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "graph/graph.h"
#include "graph/tracksync.h"
#include "media/aplofile.h"
#include "slicing/dralox2.h"

namespace {

// One minute of a live feed at 48 kHz: stereo 16-bit audio in 1024-sample
// frames, 30 fps video and one text caption a second.
constexpr int64_t kTicks = 60 * 48000;
constexpr int kVideo = 0;
constexpr int kAudio = 1;
constexpr int kText = 2;

struct Feed {
    std::shared_ptr<APAudioCodecInfo> ai = std::make_shared<APAudioCodecInfo>();
    std::shared_ptr<APVideoCodecInfo> vi = std::make_shared<APVideoCodecInfo>();
    std::shared_ptr<APCaptionInfo> ci = std::make_shared<APCaptionInfo>();
    std::vector<unsigned char> pcm = std::vector<unsigned char>(4096, 1);
    std::vector<unsigned char> picture = std::vector<unsigned char>(2048, 2);

    Feed() {
        ai->mediaIndex = kAudio;
        ai->sampleRate = 48000;
        ai->channels = 2;
        ai->sampleFormat = 1;
        vi->mediaIndex = kVideo;
        vi->width = 1280;
        vi->height = 720;
        ci->mediaIndex = kText;
        ci->subtype = 2;
    }

    GraphMessage* make(int track, int64_t pts, int64_t dur, std::vector<unsigned char> const& bytes) const {
        auto* m = new GraphMessage();
        m->ai = ai;
        if (track == kVideo) m->vi = vi;
        if (track == kText) m->ci = ci;
        auto f = std::make_shared<APFrame>();
        f->mediaIndex = static_cast<uint8_t>(track);
        f->pts = f->dts = pts;
        f->dur = dur;
        f->data.assign(bytes.data(), bytes.size());
        m->frame = f;
        return m;
    }

    // Feeds the minute to c in arrival order; returns the messages sent.
    int64_t run(TrackSync& c) const {
        static std::vector<unsigned char> const cue = {'h', 'e', 'l', 'l', 'o'};
        int64_t n = 0;
        int64_t v = 0;
        int64_t t = 0;
        for (int64_t a = 0; a < kTicks; a += 1024) {
            c.Consume(make(kAudio, a, 1024, pcm));
            ++n;
            for (; v < a + 1024; v += 1600, ++n) c.Consume(make(kVideo, v, 1600, picture));
            for (; t < a + 1024; t += 48000, ++n) c.Consume(make(kText, t, 60000, cue));
        }
        c.Cleanup();
        return n;
    }
};

template <class Base>
class Drain : public Base {
public:
    void Put(GraphMessage* m) override { m->Decref(); }
};

class SyncOnly : public TrackSync {
public:
    SyncOnly() : TrackSync("sync") {}
};

template <class C>
void RunFeed(benchmark::State& state) {
    Feed feed;
    int64_t messages = 0;
    for (auto _ : state) {
        quarlo::GenericGraph g("bench");
        g.tracks_.note(kVideo, MediaIndexProvider::E_VIDEO_TRACK);
        g.tracks_.note(kAudio, MediaIndexProvider::E_AUDIO_TRACK);
        g.tracks_.note(kText, MediaIndexProvider::E_SUBTITLE_TRACK);
        auto* c = new Drain<C>();
        g.AddComponent(c);
        c->Init();
        messages += feed.run(*c);
    }
    state.SetItemsProcessed(messages);
}

// The slicing component on its own thread's work: synchronisation, windows,
// padding copies and caption carry-over.
void BM_Dralox2(benchmark::State& state) { RunFeed<Dralox2>(state); }
BENCHMARK(BM_Dralox2)->Unit(benchmark::kMillisecond);

// Reference: the same messages through track synchronisation alone, which
// the slicing component builds on.
void BM_TrackSyncOnly(benchmark::State& state) { RunFeed<SyncOnly>(state); }
BENCHMARK(BM_TrackSyncOnly)->Unit(benchmark::kMillisecond);

}  // namespace
