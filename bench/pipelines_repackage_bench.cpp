// Repackaging speed: one 4 s slice window of a 4-ray 1080p ladder (each ray's
// slice made from its own H.264 + AAC clip by the engine's slicing chain) is
// repackaged by the ray graphs into FairPlay TS, and into fragmented MP4 with
// DASH audio.
//
// Figures: wall time per window, and how many times real time that is per
// core (media seconds / process CPU seconds of the call).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "captions/transcode_command.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "pipelines/graph_chain.h"
#include "pipelines/repackage_slice_graph.h"
#include "slicing/dralox2.h"
#include "slicing/sswriter.h"

namespace {

constexpr char kLadder[] =
    R"({"rays":[{"preset":"veryfast","maxW":640,"maxH":360,"fps":30,"vKbps":800,"aKbps":128,"profile":"main"},)"
    R"({"preset":"veryfast","maxW":854,"maxH":480,"fps":30,"vKbps":1500,"aKbps":128,"profile":"main"},)"
    R"({"preset":"veryfast","maxW":1280,"maxH":720,"fps":30,"vKbps":3000,"aKbps":128,"profile":"main"},)"
    R"({"preset":"veryfast","maxW":1920,"maxH":1080,"fps":30,"vKbps":6000,"aKbps":128,"profile":"main"}]})";
constexpr double kWindowSeconds = 196608.0 / 48000.0;

class BenchSliceKeeper : public QuarloComponent {
public:
    explicit BenchSliceKeeper(std::vector<std::vector<uint8_t>>& out) : QuarloComponent("Keeper"), out_(out) {}
    void Consume(GraphMessage* m) override {
        if (m->slice) {
            unsigned char* p = m->slice->AllData();
            out_.emplace_back(p, p + m->slice->totalBytes);
            QuarloFree(p);
        }
        Put(m);
    }

private:
    std::vector<std::vector<uint8_t>>& out_;
};

// The second slice window (a whole one) of a clip at size with bit rate kbps.
std::vector<uint8_t> ray_slice(char const* size, int kbps) {
    std::string const path = (std::filesystem::temp_directory_path() /
                              (std::string("vusk_bench_ray_") + size + ".ts")).string();
    if (!std::filesystem::exists(path)) {
        std::string const cmd = std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=") +
                                size + ":rate=30 -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 10 -pix_fmt yuv420p "
                                "-c:v libx264 -preset veryfast -b:v " + std::to_string(kbps) +
                                "k -g 120 -keyint_min 120 -sc_threshold 0 -c:a aac -b:a 128k " + path;
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg encode failed\n");
    }
    std::vector<std::vector<uint8_t>> slices;
    quarlo::GenericGraph g("SliceMaker");
    g.AddComponent(quarlo::MakeFileJobSource(path).release(), 10);
    g.AddComponent(new Dralox2(), 10);
    g.AddComponent(new SSWriter(), 10);
    g.AddComponent(new BenchSliceKeeper(slices), 10);
    g.SetStr("filename", path.c_str());
    g.Run();
    g.Wait(0);
    return slices.size() > 1 ? slices[1] : std::vector<uint8_t>();
}

std::vector<std::vector<uint8_t>> const& ladder_slices() {
    static std::vector<std::vector<uint8_t>> const slices = {ray_slice("640x360", 800), ray_slice("854x480", 1500),
                                                             ray_slice("1280x720", 3000),
                                                             ray_slice("1920x1080", 6000)};
    return slices;
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void repackage(benchmark::State& state, bool fmp4) {
    auto const& slices = ladder_slices();
    std::string keys;
    for (int k = 0; k < 16; ++k) keys += "00112233445566778899aabbccddeeff";
    double cpu = 0;
    int calls = 0;
    for (auto _ : state) {
        TranscodeCommand cmd;
        memset(&cmd, 0, sizeof cmd);
        cmd.profile = kLadder;
        for (int i = 0; i < 4; ++i) {
            cmd.rayInputs[i] = slices[i].data();
            cmd.rayInputLens[i] = static_cast<uint32_t>(slices[i].size());
        }
        if (fmp4) {
            cmd.dashEnabled = 1;
            cmd.dashKeys = keys.c_str();
            cmd.dashKeyIds = keys.c_str();
        } else {
            cmd.FPenabled = 1;
        }
        double const before = process_cpu_seconds();
        int const r = quarlo::repackage_slice(&cmd);
        cpu += process_cpu_seconds() - before;
        ++calls;
        if (r != 0) state.SkipWithError(cmd.outInfo != nullptr ? cmd.outInfo : "repackaging failed");
        cleanup(cmd);
    }
    state.counters["x_realtime_per_core"] = calls * kWindowSeconds / cpu;
    state.counters["cores"] = CountCores();
}

void BM_RepackageLadderToFairPlayTs(benchmark::State& state) { repackage(state, false); }
void BM_RepackageLadderToFmp4(benchmark::State& state) { repackage(state, true); }
BENCHMARK(BM_RepackageLadderToFairPlayTs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepackageLadderToFmp4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
