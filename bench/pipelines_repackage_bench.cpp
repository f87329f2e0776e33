// Repackaging speed on the engine's own slices: one 4 s slice window of a
// 4-ray 1080p ladder, each ray's slice made from one source clip by the
// file job's chain (demuxer, decoders, frame-rate reduction, top-ray
// transform, slicing, the engine's x264 encoder, slice writer; its delivery
// left out), so the audio is AAC without ADTS headers, as a file job's
// slices carry it. Each ray alone and the whole window are repackaged into
// FairPlay TS, and into fragmented MP4 with DASH audio.
//
// Figures, per process CPU second of the calls: media seconds per ray
// (one ray's input alone), and whole windows (all four rays' graphs at
// once); with the core count. Run it on an idle machine, and pinned
// (taskset -c 0,1) for the 2-core figures.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "captions/transcode_command.h"
#include "codecs/audio_decoder_component.h"
#include "codecs/video_decoder_component.h"
#include "codecs/video_encoder_component.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "graph/tracksync.h"
#include "media/aplofile.h"
#include "pipelines/graph_chain.h"
#include "pipelines/repackage_slice_graph.h"
#include "slicing/dralox2.h"
#include "slicing/sswriter.h"
#include "video/frameratereducercomponent.h"
#include "video/top_ray_transform_component.h"

namespace {

struct BenchRay {
    int width, height, kbps;
};
constexpr BenchRay kRays[] = {{640, 360, 800}, {854, 480, 1500}, {1280, 720, 3000}, {1920, 1080, 6000}};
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

// A 10 s 1080p30 clip with AAC audio in MP4 (raw AAC, as files carry it).
std::string const& bench_source() {
    static std::string const path = [] {
        std::string const p = (std::filesystem::temp_directory_path() / "vusk_bench_repackage_source.mp4").string();
        if (!std::filesystem::exists(p)) {
            std::string const cmd =
                "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 "
                "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 10 -pix_fmt yuv420p -c:v libx264 -preset "
                "veryfast -crf 18 -c:a aac -b:a 128k " + p;
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg encode failed\n");
        }
        return p;
    }();
    return path;
}

// The second slice window (a whole one) of the source as the file job's
// chain makes it for a one-ray profile of that ray.
std::vector<uint8_t> ray_slice(BenchRay const& ray) {
    char profile[256];
    snprintf(profile, sizeof profile,
             R"({"rays":[{"preset":"veryfast","maxW":%d,"maxH":%d,"fps":30,"vKbps":%d,"aKbps":128,"profile":"main"}]})",
             ray.width, ray.height, ray.kbps);
    std::vector<std::vector<uint8_t>> slices;
    quarlo::GenericGraph g("SliceMaker");
    g.AddComponent(quarlo::MakeFileJobSource(bench_source()).release(), 10);
    g.AddComponent(new AudioDecoderComponent(true, "AudioDecoder"), 10);
    g.AddComponent(new TrackSync("Sync"), 1);
    g.AddComponent(new VideoDecoderComponent(false, "VideoDecoder"), 1);
    g.AddComponent(new FramerateReducerComponent(-1, false, "FramerateReducerComponent"), 1);
    g.AddComponent(new TopRayTransformComponent("top_ray_transform"), 10);
    g.AddComponent(new Dralox2(), 10);
    g.AddComponent(new VideoEncoderComponent(-1, -1, false, "VideoEncoder"), 10);
    g.AddComponent(new SSWriter(), 10);
    g.AddComponent(new BenchSliceKeeper(slices), 10);
    g.SetStr("profileStr", profile);
    g.SetStr("filename", bench_source().c_str());
    g.Run();
    g.Wait(0);
    if (g.has_errors()) std::fprintf(stderr, "slicing failed: %s\n", g.get_errors().front()->what());
    return slices.size() > 1 ? slices[1] : std::vector<uint8_t>();
}

std::vector<std::vector<uint8_t>> const& ladder_slices() {
    static std::vector<std::vector<uint8_t>> const slices = [] {
        std::vector<std::vector<uint8_t>> out;
        for (BenchRay const& ray : kRays) out.push_back(ray_slice(ray));
        return out;
    }();
    return slices;
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// state.range(0): the one ray repackaged, or -1 for all four at once.
void repackage(benchmark::State& state, bool fmp4) {
    auto const& slices = ladder_slices();
    int const only = static_cast<int>(state.range(0));
    for (auto const& s : slices) {
        if (s.empty()) {
            state.SkipWithError("no slice was made");
            return;
        }
    }
    std::string keys;
    for (int k = 0; k < 16; ++k) keys += "00112233445566778899aabbccddeeff";
    double cpu = 0;
    int calls = 0;
    for (auto _ : state) {
        TranscodeCommand cmd;
        memset(&cmd, 0, sizeof cmd);
        cmd.profile = kLadder;
        for (int i = 0; i < 4; ++i) {
            if (only >= 0 && i != only) continue;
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
    if (only >= 0) {
        state.counters["media_s_per_cpu_s"] = calls * kWindowSeconds / cpu;
        state.SetLabel(std::to_string(kRays[only].width) + "x" + std::to_string(kRays[only].height));
    } else {
        state.counters["windows_per_cpu_s"] = calls / cpu;
        state.SetLabel("4 rays");
    }
    state.counters["cores"] = CountCores();
}

void BM_RepackageToFairPlayTs(benchmark::State& state) { repackage(state, false); }
void BM_RepackageToFmp4(benchmark::State& state) { repackage(state, true); }
BENCHMARK(BM_RepackageToFairPlayTs)->DenseRange(-1, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepackageToFmp4)->DenseRange(-1, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
