// Writing and reading back a slice-sized ZEVI stream, next to a plain memcpy
// of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/mem.h"
#include "media/aplofile.h"

namespace {

// About four seconds of a 6 Mbit/s 30 fps video track and a 48 kHz AAC
// track: some 3 MB in 120 video and 188 audio frames.
struct Slice {
    APVideoCodecInfo vi;
    APAudioCodecInfo ai;
    std::vector<APFrame> frames;

    Slice() {
        vi.codecID = AV_CODEC_ID_H264;
        vi.pixelFormat = AV_PIX_FMT_YUV420P;
        vi.width = 1920;
        vi.height = 1080;
        vi.extradata.alloc(40);
        ai.mediaIndex = 1;
        ai.codecID = AV_CODEC_ID_AAC;
        ai.sampleRate = 48000;
        ai.channels = 2;
        for (int i = 0; i < 120; ++i) {
            APFrame f;
            f.mediaIndex = 0;
            f.pts = f.dts = i * 1600;
            size_t n = i % 30 == 0 ? 120000 : 21000;
            std::memset(f.data.alloc(n), i, n);
            frames.push_back(f);
        }
        for (int i = 0; i < 188; ++i) {
            APFrame f;
            f.mediaIndex = 1;
            f.pts = f.dts = i * 1024;
            std::memset(f.data.alloc(512), i, 512);
            frames.push_back(f);
        }
    }

    // The stream in one QuarloMalloc block; its size in *size.
    unsigned char* write(uint32_t* size) {
        APMemoryWriter w;
        w.WriteHeader();
        vi.Write(&w);
        ai.Write(&w);
        for (auto& f : frames) f.Write(&w);
        w.WriteTimeMarker(0, 192000);
        *size = w.totalBytes;
        return w.AllData();
    }
};

Slice& slice() {
    static Slice s;
    return s;
}

void BM_WriteSlice(benchmark::State& state) {
    uint32_t size = 0;
    for (auto _ : state) {
        unsigned char* all = slice().write(&size);
        benchmark::DoNotOptimize(all);
        QuarloFree(all);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_ReadSlice(benchmark::State& state) {
    uint32_t size = 0;
    unsigned char* all = slice().write(&size);
    for (auto _ : state) {
        APMemoryReader r(all, size, false);
        int records = 0;
        while (std::unique_ptr<APBase> o{r.NextObject()}) ++records;
        benchmark::DoNotOptimize(records);
    }
    QuarloFree(all);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// The same number of bytes copied once, into a block allocated per copy as
// the writer's AllData does.
void BM_MemcpySlice(benchmark::State& state) {
    uint32_t size = 0;
    unsigned char* all = slice().write(&size);
    for (auto _ : state) {
        auto* copy = static_cast<unsigned char*>(QuarloMalloc(size));
        std::memcpy(copy, all, size);
        benchmark::DoNotOptimize(copy);
        QuarloFree(copy);
    }
    QuarloFree(all);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

BENCHMARK(BM_WriteSlice)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSlice)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpySlice)->Unit(benchmark::kMicrosecond);

}  // namespace
