// Demuxing speed of the media-file source in a running graph (packets read,
// stamped, copied into messages and passed through a queue to a sink) next to
// the ffmpeg command-line tool copying the same file to nothing, in the same
// run.
//
// Figures: packets per second of each (the ratio engine / ffmpeg is the one to
// compare between machines), and the core count.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/monoclock.h"
#include "graph/graph.h"
#include "pipelines/ffdemux.h"

namespace {

// 20 s of testsrc2 at 1080p30 as H.264 with a 48 kHz AAC sine, made once.
std::string const& anchor_source() {
    static std::string const path = [] {
        std::string p = (std::filesystem::temp_directory_path() / "vusk_bench_anchor_1080p30.mp4").string();
        if (!std::filesystem::exists(p)) {
            std::string const cmd =
                "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 "
                "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 20 -pix_fmt yuv420p -c:v libx264 "
                "-preset veryfast -b:v 6M -g 60 -c:a aac -b:a 128k " +
                p;
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg encode failed\n");
        }
        return p;
    }();
    return path;
}

class PacketCounter : public QuarloComponent {
public:
    PacketCounter() : QuarloComponent("Sink") {}
    void Consume(GraphMessage* m) override {
        if (m->frame) ++packets;
        Put(m);
    }
    std::atomic<long long> packets{0};
};

// Packets of every stream, as the engine's demuxer passes them on.
long long demux_once(std::string const& path) {
    quarlo::GenericGraph graph("bench");
    auto* demux = new FFDemux("Demux");
    graph.AddComponent(demux, 10);
    auto* sink = new PacketCounter();
    graph.AddComponent(sink, 10);
    graph.SetStr("filename", path.c_str());
    graph.Run();
    graph.Wait(0);
    return sink->packets.load();
}

void BM_FFDemuxGraph1080p30(benchmark::State& state) {
    std::string const& path = anchor_source();
    long long packets = 0;
    for (auto _ : state) packets += demux_once(path);
    state.counters["engine_packets_per_s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["cores"] = CountCores();
}
BENCHMARK(BM_FFDemuxGraph1080p30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FfmpegCopy1080p30(benchmark::State& state) {
    std::string const& path = anchor_source();
    long long const perRun = demux_once(path);  // the same packets: one video and one audio stream
    std::string const cmd = "ffmpeg -nostdin -hide_banner -loglevel error -i " + path + " -c copy -f null -";
    long long packets = 0;
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
        packets += perRun;
    }
    state.counters["ffmpeg_packets_per_s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FfmpegCopy1080p30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
