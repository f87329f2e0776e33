// Encoding speed of one x264 window (preset "veryfast") next to the ffmpeg
// command-line tool encoding the same raw frames with libx264 and the same
// bit rate, keyint, B-frames and threads, measured in the same run.
//
// Figures: frames per second of each, and their ratio (engine / ffmpeg);
// ffmpeg_copy_fps is the tool passing the same frames through unencoded.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codecs/venc_x264.h"
#include "core/monoclock.h"

namespace {

constexpr int kFrames = 90;
constexpr int kThreads = 4;
constexpr int kGopSeconds = 2;
constexpr int kBFrames = 3;

struct Source {
    int width;
    int height;
    int kbps;
    std::string path;
    std::vector<unsigned char> bytes;
};

// The frames of ffmpeg's testsrc2 pattern, written once per size.
Source const& source(int width, int height, int kbps) {
    static std::vector<std::unique_ptr<Source>> made;
    for (auto const& s : made) {
        if (s->width == width && s->height == height) return *s;
    }
    auto s = std::make_unique<Source>();
    s->width = width;
    s->height = height;
    s->kbps = kbps;
    s->path = (std::filesystem::temp_directory_path() /
               ("vusk_bench_" + std::to_string(width) + "x" + std::to_string(height) + ".yuv"))
                  .string();
    std::string const cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
                            std::to_string(width) + "x" + std::to_string(height) + ":rate=30 -frames:v " +
                            std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo " + s->path;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg testsrc2 failed\n");
    std::ifstream in(s->path, std::ios::binary);
    s->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    made.push_back(std::move(s));
    return *made.back();
}

// Frames per second of the ffmpeg tool over runs runs (process start and
// reading the raw file included). encode false: the frames are only copied
// through, which shows what the tool spends besides encoding.
double ffmpeg_fps(Source const& s, int runs, bool encode) {
    std::string const input = "ffmpeg -nostdin -hide_banner -loglevel error -f rawvideo -pix_fmt yuv420p -s " +
                              std::to_string(s.width) + "x" + std::to_string(s.height) + " -r 30 -i " + s.path;
    std::string const cmd =
        !encode ? input + " -c:v rawvideo -f null -" : input + " -c:v libx264 -preset veryfast -b:v " +
        std::to_string(s.kbps) + "k -maxrate " + std::to_string(2 * s.kbps) + "k -bufsize " +
        std::to_string(s.kbps) + "k -g " + std::to_string(30 * kGopSeconds + 2) + " -bf " + std::to_string(kBFrames) +
        " -threads " + std::to_string(kThreads) + " -x264-params ref=2:nr=250:qpmin=5:aud=1:stitchable=1 -f null -";
    int64_t const start = MonotonicTime();
    for (int i = 0; i < runs; ++i) {
        if (std::system(cmd.c_str()) != 0) return 0;
    }
    return runs * kFrames * 1e6 / static_cast<double>(MonotonicTime() - start);
}

void BM_VEncX264Window(benchmark::State& state) {
    Source const& s = source(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                             static_cast<int>(state.range(2)));
    size_t const frame_size = static_cast<size_t>(s.width) * s.height * 3 / 2;
    if (s.bytes.size() < frame_size * kFrames) {
        state.SkipWithError("no source frames");
        return;
    }
    VEncParams p;
    p.codecName = "x264";
    p.kbps = s.kbps;
    p.fps = 30;
    p.gop = kGopSeconds;
    p.maxBFrames = kBFrames;
    p.preset = "veryfast";
    p.passes = 1;
    p.inSpecs.width = p.outSpecs.width = s.width;
    p.inSpecs.height = p.outSpecs.height = s.height;
    p.inSpecs.format = AV_PIX_FMT_YUV420P;

    // Frames are made before timing; the encoder copies nothing it need not.
    std::vector<std::shared_ptr<APFrame>> frames;
    for (int i = 0; i < kFrames; ++i) {
        auto f = std::make_shared<APFrame>();
        f->data.assign(s.bytes.data() + i * frame_size, frame_size);
        f->pts = f->dts = i * 1600;
        frames.push_back(f);
    }

    double engine_seconds = 0;
    for (auto _ : state) {
        Queue q(kFrames + 16);
        auto const start = std::chrono::steady_clock::now();
        {
            VEncX264 enc(p, 0, &q);
            enc.threads = kThreads;
            for (auto const& f : frames) enc.Encode(f);
            enc.Encode(nullptr);
        }
        engine_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int out = 0;
        while (q.Count() > 0) {
            delete static_cast<APFrame*>(q.Get(-1));
            ++out;
        }
        if (out != kFrames) state.SkipWithError("frames lost");
    }
    double const engine_fps = kFrames * static_cast<double>(state.iterations()) / engine_seconds;
    double const ff = ffmpeg_fps(s, static_cast<int>(state.iterations()), true);
    state.counters["engine_fps"] = engine_fps;
    state.counters["ffmpeg_fps"] = ff;
    state.counters["ratio"] = ff > 0 ? engine_fps / ff : 0;
    state.counters["ffmpeg_copy_fps"] = ffmpeg_fps(s, static_cast<int>(state.iterations()), false);
    state.counters["cores"] = CountCores();
}

BENCHMARK(BM_VEncX264Window)
    ->Args({1920, 1080, 6000})
    ->Args({1280, 720, 3000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
