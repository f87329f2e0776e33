// Loudness analysis speed: ReplayGain::Analyze over 10 s of 48 kHz stereo
// 16-bit noise, next to memcpy of the same bytes measured in the same run.
//
// Figures: samples (sample frames) per second, realtime_x as a multiple of
// 48 kHz, and memcpy_ratio (analysis time / memcpy time of the same bytes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/replaygain.h"
#include "core/monoclock.h"

namespace {

constexpr int kReplayGainBenchFrames = 480000;  // 10 s at 48 kHz

void BM_ReplayGainAnalyze(benchmark::State& state) {
    std::vector<int16_t> pcm(static_cast<size_t>(kReplayGainBenchFrames) * 2);
    uint32_t x = 7;
    for (auto& s : pcm) {
        x = x * 1103515245u + 12345u;
        s = static_cast<int16_t>(static_cast<int32_t>(x >> 16) / 4);
    }
    int64_t rounds = 0;
    int64_t const start = MonotonicTime();
    for (auto _ : state) {
        ReplayGain rg(2, 48000);
        rg.Analyze(pcm.data(), kReplayGainBenchFrames);
        benchmark::DoNotOptimize(rg.CalculateGain());
        ++rounds;
    }
    double const seconds = static_cast<double>(MonotonicTime() - start) / 1e6;
    std::vector<int16_t> copy(pcm.size());
    int64_t const copyStart = MonotonicTime();
    for (int64_t i = 0; i < rounds; ++i) {
        std::memcpy(copy.data(), pcm.data(), pcm.size() * 2);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    double const copySeconds = static_cast<double>(MonotonicTime() - copyStart) / 1e6;
    double const sps = static_cast<double>(rounds) * kReplayGainBenchFrames / seconds;
    state.counters["samples_per_s"] = sps;
    state.counters["realtime_x"] = sps / 48000.0;
    state.counters["memcpy_ratio"] = seconds / copySeconds;
}

}  // namespace

BENCHMARK(BM_ReplayGainAnalyze)->Unit(benchmark::kMillisecond);
