// The fragmented-MP4 writers on one live-sized ray: 4 s of 1080p30 H.264
// and of 1080p30 HEVC (made by the ffmpeg tool at start-up, 120 frames each)
// written as one init and media segment, clear and with 'cenc' (and 'cbcs'
// for HEVC); a plain memcpy of the same bytes is the reference.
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
#include "mp4/fmp4_hevc_writer.h"

namespace {

// Times the H.264 and HEVC fragmented-MP4 writers against a bare copy of their input. The first
// request for a ray encodes both test clips and splits them into access units kept in static
// storage, so later runs reuse them. Each timed iteration builds a writer, feeds it one message
// per access unit between SyncInit and SyncCleanup, takes the segment's length and address from
// the TranscodeCommand and then releases it with cleanup. The owner component handed to each
// writer answers the sample-rate query and drops what is put to it.
constexpr char kFmp4BenchProfile[] =
    R"({"rays":[{"preset":"fast","maxW":1920,"maxH":1080,"fps":30,"vKbps":6000,"aKbps":128,"profile":"high"}],)"
    R"("keymap_for_dash":[0]})";
constexpr char kFmp4BenchHevcProfile[] =
    R"({"rays":[{"preset":"fast","maxW":1920,"maxH":1080,"fps":30,"vKbps":6000,"aKbps":128,"profile":"main","encoder":"libx265"}],)"
    R"("keymap_for_dash":[0],"keymap_for_fairplay":[0]})";

// Returns an empty vector when the file cannot be opened, which the splitting code below turns
// into a ray with no access units.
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

    // When ffmpeg fails this returns early with video empty and bytes at 0; fmp4bench_segment
    // detects that by the unit count.
    explicit Fmp4BenchRay(bool hevc) {
        std::string v = hevc ? "/tmp/fmp4bench_1080p.hevc" : "/tmp/fmp4bench_1080p.h264";
        // The split below relies on aud=1, which makes the encoders emit access unit delimiters.
        // Without B-frames, decode and display order agree, so one value can serve as both pts and
        // dts. The 60-frame GOP setting goes with the key flag put on every 60th frame.
        std::string run = hevc ? "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 4 -c:v libx265 -preset ultrafast "
                                 "-b:v 6M -x265-params log-level=error:bframes=0:keyint=60:aud=1 -f hevc " + v
                               : "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 4 -c:v libx264 -preset ultrafast "
                                 "-b:v 6M -bf 0 -g 60 -x264-params aud=1 -f h264 " + v;
        if (system(run.c_str()) != 0) return;
        auto h = fmp4bench_read(v);
        // Access units begin at their delimiter (H.264 type 9, HEVC type 35).
        std::vector<size_t> starts;
        // HEVC holds the NAL type in bits 1 to 6 of the first header byte, so type 35 reads as 70
        // (0x46), while an H.264 delimiter is the plain byte 0x09. Only four-byte start codes
        // match. Adding 5 to i, rather than subtracting it from the size, keeps input under five
        // bytes from wrapping the unsigned bound.
        for (size_t i = 0; i + 5 <= h.size(); ++i)
            if (h[i] == 0 && h[i + 1] == 0 && h[i + 2] == 0 && h[i + 3] == 1 && h[i + 4] == (hevc ? 35 << 1 : 0x09)) starts.push_back(i);
        // Each unit keeps its start code and delimiter and runs to the next delimiter, the last
        // one to the end of the file. Bytes before the first delimiter belong to no unit.
        for (size_t k = 0; k < starts.size(); ++k)
            video.emplace_back(h.begin() + starts[k], k + 1 < starts.size() ? h.begin() + starts[k + 1] : h.end());
        for (auto const& u : video) bytes += u.size();
    }
};

// Both statics are built on the first call, whichever codec is asked for, so that call waits for
// two encodes. Callers fetch the ray before their timing loop to keep this out of the figures.
Fmp4BenchRay const& fmp4bench_ray(bool hevc = false) {
    static Fmp4BenchRay avc(false);
    static Fmp4BenchRay hvc(true);
    return hevc ? hvc : avc;
}

class Fmp4BenchOwner : public QuarloComponent {
public:
    Fmp4BenchOwner() : QuarloComponent("fmp4_bench_owner") {}
    // The 90000 answer sets the time scale that the marker and frame timestamps below are written
    // in. Other keys report failure and leave out untouched.
    bool QueryInt(char const* key, long long& out) override {
        if (!strcmp(key, "sampleRate")) return out = 90000, true;
        return false;
    }
    void Put(GraphMessage* m) override { m->Decref(); }
};

// scheme 0: clear; otherwise 'cenc' or 'cbcs'.
void fmp4bench_segment(benchmark::State& state, bool hevc, uint32_t scheme) {
    Fmp4BenchRay const& ray = fmp4bench_ray(hevc);
    // A good encode gives 4 s * 30 = 120 units, so fewer than 100 means that ffmpeg failed or the
    // split found too few delimiters.
    if (ray.video.size() < 100) {
        state.SkipWithError("ffmpeg could not make the 1080p ray");
        return;
    }
    quarlo::GenericGraph graph("fmp4_bench");
    auto* owner = new Fmp4BenchOwner();
    graph.AddComponent(owner);
    auto marker = std::make_shared<APTimeMarker>();
    marker->start = 0;
    // 360000 ticks, exactly the 120 frames of 3000 ticks each, so the last frame at 357000 ends on
    // the marker's end.
    marker->end = 4 * 90000;
    auto vi = std::make_shared<APVideoCodecInfo>();
    TranscodeCommand cmd;
    // Fields not set below, the output pointers and lengths among them, start at zero.
    memset(&cmd, 0, sizeof cmd);
    cmd.profile = hevc ? kFmp4BenchHevcProfile : kFmp4BenchProfile;
    cmd.dashClear = scheme ? 0 : 1;
    for (int i = 0; i < 16; ++i) cmd.FPiv[i] = static_cast<uint8_t>(i);
    strcpy(cmd.assetID, "bench");
    size_t out = 0;
    for (auto _ : state) {
        char const* key = "2b7e151628aed2a6abf7158809cf4f3c";
        char const* kid = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
        std::unique_ptr<Fmp4H264Writer> writer;
        // The clear runs still pass 'cenc' as a scheme; what sets them apart is dashClear, set to
        // 1 above.
        if (hevc)
            writer = std::make_unique<Fmp4HevcWriter>(&cmd, 0, key, kid, owner, scheme ? scheme : FourCC("cenc"));
        else
            writer = std::make_unique<Fmp4H264Writer>(&cmd, 0, key, kid, owner, FourCC("cenc"));
        Fmp4H264Writer& w = *writer;
        // SyncInit comes before the first frame and SyncCleanup after the last; the outputs are
        // read only after SyncCleanup.
        w.SyncInit();
        for (size_t v = 0; v < ray.video.size(); ++v) {
            auto* m = new GraphMessage();
            m->vi = vi;
            m->tm = marker;
            auto f = std::make_shared<APFrame>();
            // 90000 / 30 = 3000 ticks per frame, so frame 60 is at 180000, two seconds in.
            f->pts = f->dts = 3000LL * static_cast<long long>(v);
            f->flags = v % 60 == 0 ? 1 : 0;
            // The frame refers to the ray's own bytes, so the writer must leave them unchanged:
            // later iterations feed the same buffers again.
            f->data.shallow_ref(const_cast<uint8_t*>(ray.video[v].data()), ray.video[v].size());
            m->frame = f;
            w.SyncedGraphMessageReady(m);
        }
        w.SyncCleanup();
        // Segments for 'cbcs' come out in separate fields from those that clear and 'cenc' runs
        // share.
        bool cbcs = scheme == FourCC("cbcs");
        out = static_cast<size_t>(cbcs ? cmd.cbcsMediaLens[0] : cmd.dashMediaLens[0]);
        benchmark::DoNotOptimize(cbcs ? cmd.cbcsMedia[0] : cmd.dashMedia[0]);
        // Must follow the reads above, and runs every iteration because the next one writes its
        // outputs into the same cmd.
        cleanup(cmd);
    }
    // Throughput counts input bytes, as the memcpy reference does, so the two compare directly;
    // the segment's own size is reported separately.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ray.bytes));
    state.counters["segment_bytes"] = static_cast<double>(out);
}

void BM_Fmp4H264WriterClear(benchmark::State& state) { fmp4bench_segment(state, false, 0); }
void BM_Fmp4H264WriterCenc(benchmark::State& state) { fmp4bench_segment(state, false, FourCC("cenc")); }
void BM_Fmp4HevcWriterClear(benchmark::State& state) { fmp4bench_segment(state, true, 0); }
void BM_Fmp4HevcWriterCenc(benchmark::State& state) { fmp4bench_segment(state, true, FourCC("cenc")); }
void BM_Fmp4HevcWriterCbcs(benchmark::State& state) { fmp4bench_segment(state, true, FourCC("cbcs")); }

// memcpy of the ray's samples into one buffer: the floor of any writer.
void fmp4bench_memcpy(benchmark::State& state, bool hevc) {
    Fmp4BenchRay const& ray = fmp4bench_ray(hevc);
    // Allocated once outside the loop, so that only copying is timed.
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

void BM_Fmp4MemcpySameBytes(benchmark::State& state) { fmp4bench_memcpy(state, false); }
void BM_Fmp4MemcpySameHevcBytes(benchmark::State& state) { fmp4bench_memcpy(state, true); }

BENCHMARK(BM_Fmp4H264WriterClear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fmp4H264WriterCenc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fmp4MemcpySameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fmp4HevcWriterClear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fmp4HevcWriterCenc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fmp4HevcWriterCbcs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fmp4MemcpySameHevcBytes)->Unit(benchmark::kMillisecond);

}  // namespace
