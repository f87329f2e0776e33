// Cost of one live frame call: 1080p UYVY422 pictures handed over with the
// copy flag (copied, laid out and made the engine's own) and 1024-sample
// stereo audio blocks adopted without a copy, into the head queue of a built
// live graph whose messages a sink thread takes and releases; next to a
// plain memcpy of the same picture bytes.
//
// Figures: microseconds per call (the ratio to the memcpy is the one to
// compare between machines).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "codecs/audio_gain.h"
#include "core/exception.h"
#include "core/mem.h"
#include "media/aplofile.h"
#include "pipelines/frame_buffer_graph.h"
// The same logged-in client as the live graph tests.
#include "../tests/pipelines/live_graph_test_support.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kPicture = static_cast<size_t>(kWidth) * kHeight * 2;  // UYVY422
constexpr int kUyvy422 = 15;                                              // AV_PIX_FMT_UYVY422

// A built live graph and the sink thread that empties its head queue.
struct LiveBench {
    LiveBench() {
        graph = std::make_unique<FrameBufferGraph>(live_graph_test::client(), gain);
        graph->SetVideoInfo(kWidth, kHeight, kUyvy422, 1, 1);
        graph->AddAudioTrack(48000, 2, 3);
        graph->BuildGraph();
        sink = std::thread([this] {
            Queue* head = graph->head_queue();
            while (running || head->Count() > 0) {
                if (auto* m = static_cast<GraphMessage*>(head->Get(5))) m->Decref();
            }
        });
    }
    ~LiveBench() {
        running = false;
        sink.join();
    }
    quarlo::AudioGain gain;
    std::unique_ptr<FrameBufferGraph> graph;
    std::atomic<bool> running{true};
    std::thread sink;
};

void BM_LiveVideoFrame1080pUyvy(benchmark::State& state) {
    SetLogLevel(4);
    LiveBench bench;
    std::vector<uint8_t> picture(kPicture, 0x80);
    int64_t pts = 0;
    long long refused = 0;
    for (auto _ : state) {
        Json::Value meta;
        if (!bench.graph->SendFrame(0, picture.data(), static_cast<int>(kPicture), AP_FRAME_KEY, true, pts, meta)) {
            ++refused;
        }
        pts += 1600;
    }
    state.counters["refused"] = static_cast<double>(refused);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPicture));
}
BENCHMARK(BM_LiveVideoFrame1080pUyvy)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LiveAudioFrame1024(benchmark::State& state) {
    SetLogLevel(4);
    LiveBench bench;
    int64_t pts = 0;
    long long refused = 0;
    for (auto _ : state) {
        auto* block = static_cast<uint8_t*>(QuarloMalloc(4096));
        Json::Value meta;
        if (!bench.graph->SendFrame(1, block, 4096, 0, false, pts, meta)) ++refused;
        pts += 1024;
    }
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_LiveAudioFrame1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MemcpyPicture1080pUyvy(benchmark::State& state) {
    std::vector<uint8_t> src(kPicture, 0x80);
    std::vector<uint8_t> dst(kPicture);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst.data(), src.data(), kPicture);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPicture));
}
BENCHMARK(BM_MemcpyPicture1080pUyvy)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
