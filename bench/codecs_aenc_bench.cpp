// Encoding speed of one 4.096 s stereo 48 kHz slice window through the FFmpeg
// audio encoder (AAC at 128 kbit/s and FLAC), next to the ffmpeg
// command-line tool encoding the same raw samples with the same codec,
// measured in the same run.
//
// Figures: windows per second of each, and their ratio (engine / ffmpeg);
// ffmpeg_copy_wps is the tool passing the same samples through unencoded
// (process start and file reading included in every ffmpeg figure), and
// ffmpeg_net_wps the tool's rate with that cost taken out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/log.h>
}

#include "codecs/audio_encoder.h"
#include "core/monoclock.h"
#include "core/threadbase.h"
#include "media/aplofile.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kSamples = 196608;  // 4.096 s: one default slice window
constexpr int kChunk = 1024;

struct Source {
    std::vector<int16_t> pcm;
    std::string path;
};

// Two tones with a little noise, written once as raw s16le for the tool.
Source const& source() {
    static Source s = [] {
        Source r;
        r.pcm.resize(static_cast<size_t>(kSamples) * kChannels);
        uint32_t x = 1;
        for (int i = 0; i < kSamples; ++i) {
            for (int c = 0; c < kChannels; ++c) {
                x = x * 1103515245u + 12345u;
                double const v = 8000 * std::sin(2 * M_PI * 300 * (c + 1) * i / double(kRate)) + int((x >> 16) % 64) - 32;
                r.pcm[static_cast<size_t>(i) * kChannels + c] = static_cast<int16_t>(v);
            }
        }
        r.path = (std::filesystem::temp_directory_path() / "vusk_bench_window.s16le").string();
        std::ofstream out(r.path, std::ios::binary);
        out.write(reinterpret_cast<char const*>(r.pcm.data()), static_cast<std::streamsize>(r.pcm.size() * 2));
        return r;
    }();
    return s;
}

double ffmpeg_wps(std::string const& codecArgs, int runs) {
    std::string const cmd = "ffmpeg -nostdin -hide_banner -loglevel error -f s16le -ar 48000 -ac 2 -i " +
                            source().path + " " + codecArgs + " -f null -";
    int64_t const start = MonotonicTime();
    for (int i = 0; i < runs; ++i) {
        if (std::system(cmd.c_str()) != 0) return 0;
    }
    return runs * 1e6 / static_cast<double>(MonotonicTime() - start);
}

void BM_AudioEncoderWindow(benchmark::State& state) {
    av_log_set_level(AV_LOG_ERROR);
    unsigned const codec = static_cast<unsigned>(state.range(0));
    Source const& s = source();
    std::vector<std::shared_ptr<APFrame>> frames;
    for (int at = 0; at < kSamples; at += kChunk) {
        auto f = std::make_shared<APFrame>();
        f->data.assign(reinterpret_cast<unsigned char const*>(s.pcm.data() + static_cast<size_t>(at) * kChannels),
                       static_cast<size_t>(kChunk) * kChannels * 2);
        f->pts = f->dts = at;
        frames.push_back(f);
    }
    double seconds = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        Queue q(-1);
        auto const start = std::chrono::steady_clock::now();
        {
            AudioEncoder enc(kRate, kChannels, kChannels, 128, 1, &q, codec);
            for (auto const& f : frames) enc.Encode(f.get());
            enc.Encode(nullptr);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        while (q.Count() > 0) {
            auto* f = static_cast<APFrame*>(q.Get(-1));
            bytes += f->data.size();
            delete f;
        }
    }
    double const engine = static_cast<double>(state.iterations()) / seconds;
    std::string const args = codec == AV_CODEC_ID_AAC ? "-c:a aac -b:a 128k" : "-c:a flac";
    double const tool = ffmpeg_wps(args, 5);
    state.counters["engine_wps"] = engine;
    state.counters["ffmpeg_wps"] = tool;
    state.counters["ratio"] = tool > 0 ? engine / tool : 0;
    double const copy = ffmpeg_wps("-c:a pcm_s16le", 5);
    state.counters["ffmpeg_copy_wps"] = copy;
    double const net = tool > 0 && copy > tool ? 1 / (1 / tool - 1 / copy) : 0;
    state.counters["ffmpeg_net_wps"] = net;
    state.counters["ratio_net"] = net > 0 ? engine / net : 0;
    state.counters["kbit_per_s"] = bytes * 8.0 / 4.096 / 1000 / static_cast<double>(state.iterations());
    state.counters["cores"] = CountCores();
}

BENCHMARK(BM_AudioEncoderWindow)->Arg(AV_CODEC_ID_AAC)->Arg(AV_CODEC_ID_FLAC)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
