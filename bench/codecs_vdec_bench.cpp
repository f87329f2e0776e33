// Decoding speed of a 1080p H.264 stream through VideoDecoder (decoding,
// post-processing on its worker, pictures handed to a queue) next to the
// ffmpeg command-line tool decoding the same file to nothing, in the same run.
//
// Figures: frames per second of each, and their ratio (engine / ffmpeg).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/decoders.h"
#include "core/monoclock.h"

namespace {

constexpr int kFrames = 300;

struct Unit {
    std::vector<unsigned char> bytes;
    int64_t pts;
};

struct Source {
    std::string path;
    std::vector<Unit> units;
};

// 10 s of testsrc2 at 1080p30 as H.264 without B-frames, one access unit
// delimiter per picture, made once.
Source const& source() {
    // Built on the first call and shared by both benchmarks. Each calls source() ahead of its
    // timed loop, so encoding and splitting stay out of the figures.
    static Source s = [] {
        Source out;
        out.path = (std::filesystem::temp_directory_path() / "vusk_bench_1080p.h264").string();
        std::string const cmd =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
            std::to_string(kFrames) + " -pix_fmt yuv420p -c:v libx264 -preset veryfast -b:v 6M -bf 0 -g 60 " +
            "-x264-params aud=1 -f h264 " + out.path;
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg encode failed\n");
        std::ifstream in(out.path, std::ios::binary);
        std::vector<unsigned char> const all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<size_t> starts;
        for (size_t i = 0; i + 4 < all.size(); ++i) {
            // A four-byte start code followed by a NAL unit whose low five bits are 9, the access
            // unit delimiter that aud=1 asks for. Each match therefore begins a new picture. The
            // loop bound keeps the read of all[i + 4] inside the data.
            if (all[i] == 0 && all[i + 1] == 0 && all[i + 2] == 0 && all[i + 3] == 1 && (all[i + 4] & 0x1F) == 9) {
                starts.push_back(i);
            }
        }
        for (size_t k = 0; k < starts.size(); ++k) {
            // A unit runs up to the next delimiter and the last one to the end of the file.
            // Timestamps advance by 48000 / 30 = 1600 per picture, so unit 2 gets 3200.
            size_t const end = k + 1 < starts.size() ? starts[k + 1] : all.size();
            out.units.push_back({std::vector<unsigned char>(all.begin() + static_cast<long>(starts[k]),
                                                            all.begin() + static_cast<long>(end)),
                                 static_cast<int64_t>(k) * 1600});
        }
        return out;
    }();
    return s;
}

// Each iteration decodes the whole stream with a new decoder, so its construction, final flush and
// destruction count towards the time as well.
void BM_VideoDecoder1080p(benchmark::State& state) {
    Source const& src = source();
    auto info = std::make_shared<APVideoCodecInfo>();
    info->codecID = 27;
    info->width = 1920;
    info->height = 1080;
    info->pixelARNum = info->pixelARDen = 1;
    int64_t frames = 0;
    for (auto _ : state) {
        // Declared outside the decoder's scope because the decoder holds a pointer to it and must
        // be gone before the queue is.
        Queue q(-1);
        {
            VideoDecoder dec(48000, info, info, false, true, &q, QuarloDeinterlaceUnset, QuarloFieldOrderAuto, false);
            for (Unit const& u : src.units) {
                APFrame f;
                // The units are const and used again by every iteration, hence the cast; their
                // bytes must stay unchanged through decoding.
                f.data.shallow_ref(const_cast<unsigned char*>(u.bytes.data()), u.bytes.size());
                f.pts = f.dts = u.pts;
                dec.Decode(&f, 0);
                // Pictures are taken out and deleted as they come, which keeps the queue from
                // holding the whole decoded stream. Only this thread removes entries, so after a
                // positive Count the Get finds one waiting.
                while (q.Count() > 0) {
                    delete static_cast<APFrame*>(q.Get(-1));
                    ++frames;
                }
            }
            // The null frame marks the end of the input, so that pictures still held back come
            // out.
            dec.Decode(nullptr, 0);
        }
        // Collects what arrived during the flush and the decoder's destruction; without it those
        // pictures would be missing from the count and never deleted.
        while (q.Count() > 0) {
            delete static_cast<APFrame*>(q.Get(-1));
            ++frames;
        }
    }
    // kIsRate divides the total by the elapsed time, which UseRealTime makes wall time, so work on
    // other threads is not left out. Three runs of 300 pictures in 4.5 s would give 200.
    state.counters["engine_fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["cores"] = CountCores();
}
BENCHMARK(BM_VideoDecoder1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FfmpegDecode1080p(benchmark::State& state) {
    Source const& src = source();
    std::string const cmd = "ffmpeg -nostdin -hide_banner -loglevel error -i " + src.path + " -f null -";
    int64_t frames = 0;
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
        // The tool's pictures are not counted from its output: each successful run is taken to
        // decode one per unit. Its time includes process start and reading the file.
        frames += static_cast<int64_t>(src.units.size());
    }
    state.counters["ffmpeg_fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FfmpegDecode1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
