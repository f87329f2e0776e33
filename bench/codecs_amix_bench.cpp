// Mixing speed of the channel-mix functions: DownMix of 16 interleaved mono
// inputs to stereo and DownMix51 of 5.1 to 5.1, in 1024-sample frames, next
// to memcpy of the same input bytes measured in the same run.
//
// Figures: frames (sample frames, one sample of every input channel) per
// second, realtime_x as a multiple of 48 kHz, and memcpy_ratio (mixing time /
// memcpy time of the same bytes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/audio_mix.h"
#include "core/monoclock.h"

namespace {

constexpr int kAmixBenchFrames = 1024;

std::vector<int16_t> amix_bench_input(int channels) {
    std::vector<int16_t> in(static_cast<size_t>(channels) * kAmixBenchFrames);
    uint32_t x = 1;
    for (auto& s : in) {
        x = x * 1103515245u + 12345u;
        s = static_cast<int16_t>(x >> 16);
    }
    return in;
}

double amix_bench_memcpy_seconds(std::vector<int16_t> const& in, int rounds) {
    std::vector<int16_t> copy(in.size());
    int64_t const start = MonotonicTime();
    for (int i = 0; i < rounds; ++i) {
        std::memcpy(copy.data(), in.data(), in.size() * 2);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    return static_cast<double>(MonotonicTime() - start) / 1e6;
}

template <class Mix>
void amix_bench_run(benchmark::State& state, int inChannels, int outChannels, std::vector<int64_t> const& matrix,
                    Mix mix) {
    std::vector<int16_t> const in = amix_bench_input(inChannels);
    std::vector<int16_t> out(static_cast<size_t>(outChannels) * kAmixBenchFrames);
    int64_t rounds = 0;
    int64_t const start = MonotonicTime();
    for (auto _ : state) {
        mix(in.data(), out.data(), inChannels, kAmixBenchFrames, matrix.data());
        benchmark::DoNotOptimize(out.data());
        ++rounds;
    }
    double const seconds = static_cast<double>(MonotonicTime() - start) / 1e6;
    double const fps = static_cast<double>(rounds) * kAmixBenchFrames / seconds;
    state.counters["frames_per_s"] = fps;
    state.counters["realtime_x"] = fps / 48000.0;
    state.counters["memcpy_ratio"] = seconds / amix_bench_memcpy_seconds(in, static_cast<int>(rounds));
}

void BM_DownMix16MonoToStereo(benchmark::State& state) {
    std::vector<int64_t> matrix(16 * 2);
    for (int i = 0; i < 16; ++i) {
        matrix[static_cast<size_t>(2 * i)] = i % 2 == 0 ? 707 : 100;
        matrix[static_cast<size_t>(2 * i + 1)] = i % 2 == 0 ? 100 : 707;
    }
    amix_bench_run(state, 16, 2, matrix, DownMix);
}

void BM_DownMix51(benchmark::State& state) {
    std::vector<int64_t> matrix(6 * 6, 0);
    for (int i = 0; i < 6; ++i) matrix[static_cast<size_t>(i * 6 + i)] = 1000;
    matrix[2 * 6 + 0] = 707;  // some cross-feed
    amix_bench_run(state, 6, 6, matrix, DownMix51);
}

}  // namespace

BENCHMARK(BM_DownMix16MonoToStereo);
BENCHMARK(BM_DownMix51);
