// The fragmented-MP4 H.264 writer on one live-sized ray: 4 s of 1080p30
// H.264 (made by the ffmpeg tool at start-up, 120 frames) written as one init
// and media segment, clear and with 'cenc'; a plain memcpy of the same bytes
// is the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "captions/transcode_command.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "mp4/atom.h"
#include "mp4/fmp4_h264_writer.h"

namespace {

constexpr char kFmp4BenchProfile[] =
    R"({"rays":[{"preset":"fast","maxW":1920,"maxH":1080,"fps":30,"vKbps":6000,"aKbps":128,"profile":"high"}],)"
    R"("keymap_for_dash":[0]})";

std::vector<uint8_t> fmp4bench_read(std::string const& path) {
    std::vector<uint8_t> out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        fclose(f);
    }
    return out;
}

struct Fmp4BenchRay {
    std::vector<std::vector<uint8_t>> video;  // access units, Annex B
    size_t bytes = 0;

    Fmp4BenchRay() {
        std::string v = "/tmp/fmp4bench_1080p.h264";
        std::string run = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 4 -c:v libx264 -preset ultrafast "
                          "-b:v 6M -bf 0 -g 60 -x264-params aud=1 -f h264 " + v;
        if (system(run.c_str()) != 0) return;
        auto h = fmp4bench_read(v);
        std::vector<size_t> starts;
        for (size_t i = 0; i + 5 <= h.size(); ++i)
            if (h[i] == 0 && h[i + 1] == 0 && h[i + 2] == 0 && h[i + 3] == 1 && h[i + 4] == 0x09) starts.push_back(i);
        for (size_t k = 0; k < starts.size(); ++k)
            video.emplace_back(h.begin() + starts[k], k + 1 < starts.size() ? h.begin() + starts[k + 1] : h.end());
        for (auto const& u : video) bytes += u.size();
    }
};

Fmp4BenchRay const& fmp4bench_ray() {
    static Fmp4BenchRay r;
    return r;
}

class Fmp4BenchOwner : public QuarloComponent {
public:
    Fmp4BenchOwner() : QuarloComponent("fmp4_bench_owner") {}
    bool QueryInt(char const* key, long long& out) override {
        if (!strcmp(key, "sampleRate")) return out = 90000, true;
        return false;
    }
    void Put(GraphMessage* m) override { m->Decref(); }
};

void fmp4bench_segment(benchmark::State& state, bool protect) {
    Fmp4BenchRay const& ray = fmp4bench_ray();
    if (ray.video.size() < 100) {
        state.SkipWithError("ffmpeg could not make the 1080p ray");
        return;
    }
    quarlo::GenericGraph graph("fmp4_bench");
    auto* owner = new Fmp4BenchOwner();
    graph.AddComponent(owner);
    auto marker = std::make_shared<APTimeMarker>();
    marker->start = 0;
    marker->end = 4 * 90000;
    auto vi = std::make_shared<APVideoCodecInfo>();
    TranscodeCommand cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.profile = kFmp4BenchProfile;
    cmd.dashClear = protect ? 0 : 1;
    strcpy(cmd.assetID, "bench");
    size_t out = 0;
    for (auto _ : state) {
        Fmp4H264Writer w(&cmd, 0, "2b7e151628aed2a6abf7158809cf4f3c", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", owner,
                         FourCC("cenc"));
        w.SyncInit();
        for (size_t v = 0; v < ray.video.size(); ++v) {
            auto* m = new GraphMessage();
            m->vi = vi;
            m->tm = marker;
            auto f = std::make_shared<APFrame>();
            f->pts = f->dts = 3000LL * static_cast<long long>(v);
            f->flags = v % 60 == 0 ? 1 : 0;
            f->data.shallow_ref(const_cast<uint8_t*>(ray.video[v].data()), ray.video[v].size());
            m->frame = f;
            w.SyncedGraphMessageReady(m);
        }
        w.SyncCleanup();
        out = static_cast<size_t>(cmd.dashMediaLens[0]);
        benchmark::DoNotOptimize(cmd.dashMedia[0]);
        cleanup(cmd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ray.bytes));
    state.counters["segment_bytes"] = static_cast<double>(out);
}

void BM_Fmp4H264WriterClear(benchmark::State& state) { fmp4bench_segment(state, false); }
void BM_Fmp4H264WriterCenc(benchmark::State& state) { fmp4bench_segment(state, true); }

// memcpy of the ray's samples into one buffer: the floor of any writer.
void BM_Fmp4MemcpySameBytes(benchmark::State& state) {
    Fmp4BenchRay const& ray = fmp4bench_ray();
    std::vector<uint8_t> dst(ray.bytes);
    for (auto _ : state) {
        size_t at = 0;
        for (auto const& u : ray.video) {
            memcpy(dst.data() + at, u.data(), u.size());
            at += u.size();
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ray.bytes));
}

BENCHMARK(BM_Fmp4H264WriterClear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fmp4H264WriterCenc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fmp4MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
