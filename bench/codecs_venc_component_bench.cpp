// Encoding speed of the video encoder component: 20 s of 1080p30 (testsrc2)
// into one 720p "veryfast" ray in 4 s windows, with one worker and with the
// automatic worker count, next to the ffmpeg tool encoding the same frames
// with libx264 at the same settings, in the same run.
//
// Figures: frames per second of each, and the ratio to ffmpeg.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/video_encoder_component.h"
#include "core/monoclock.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"

namespace {

// The 600 frames fall into five windows of 120, and the 30 stored pictures are shown 20 times
// over.
constexpr int kFrames = 600;     // 20 s at 30 fps
constexpr int kDistinct = 30;    // pictures cycled through
constexpr int kPerWindow = 120;  // 4 s windows
// One frame lasts 1600 ticks, so 30 frames make 48000 ticks, the same number as the sample rate
// given in the audio info.
constexpr int64_t kTick = 1600;
// A yuv420p picture is a full luma plane plus two quarter-size chroma planes: 1920 * 1080 * 3 / 2
// = 3110400 bytes.
constexpr size_t kPicture = 1920 * 1080 * 3 / 2;

struct Source {
    std::string path;
    std::vector<unsigned char> bytes;
};

// The function-local static runs ffmpeg once per process, whichever benchmark asks first. The path
// is kept along with the bytes because the ffmpeg benchmark reads the file itself.
Source const& source() {
    static Source s = [] {
        Source out;
        out.path = (std::filesystem::temp_directory_path() / "vusk_bench_1080p30.yuv").string();
        std::string const cmd =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
            std::to_string(kDistinct) + " -pix_fmt yuv420p -f rawvideo " + out.path;
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg testsrc2 failed\n");
        std::ifstream in(out.path, std::ios::binary);
        out.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return out;
    }();
    return s;
}

char const* kProfile =
    R"({"rays":[{"preset":"veryfast","maxW":1280,"maxH":720,"vKbps":3000,"fps":30,"vPasses":1,"encoder":"x264"}]})";

// Feeds all frames from the calling thread and counts the messages that come out, so the rate
// reflects finished output and not accepted input. workers goes straight to the component: 1 for a
// single worker, -1 for the automatic count.
void run_component(benchmark::State& state, int workers) {
    Source const& src = source();
    auto vi = std::make_shared<APVideoCodecInfo>();
    vi->codecID = 0;
    vi->pixelFormat = 0;
    vi->width = 1920;
    vi->height = 1080;
    vi->pixelARNum = vi->pixelARDen = 1;
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->mediaIndex = 1;
    ai->sampleRate = 48000;
    int64_t frames = 0;
    for (auto _ : state) {
        Queue out(-1);
        VideoEncoderComponent c(workers, -1, false, "VideoEncoder");
        c.outQ = &out;
        c.SetStr("profileStr", kProfile);
        std::shared_ptr<APTimeMarker> tm;
        for (int i = 0; i < kFrames; ++i) {
            // A new marker starts at frames 0, 120, 240, 360 and 480, and the frames between share
            // it. Frame 120 gets start 192000, end 384000 and slice number 1.
            if (i % kPerWindow == 0) {
                tm = std::make_shared<APTimeMarker>();
                tm->start = i * kTick;
                tm->end = (i + kPerWindow) * kTick;
                tm->sliceNumber = i / kPerWindow;
            }
            auto* m = new GraphMessage();
            m->vi = vi;
            m->ai = ai;
            m->tm = tm;
            m->frame = std::make_shared<APFrame>();
            // The picture bytes belong to the static source, which outlives the messages. Frame 31
            // takes picture 1, at offset 3110400.
            m->frame->data.shallow_ref(const_cast<unsigned char*>(src.bytes.data()) + (i % kDistinct) * kPicture,
                                       kPicture);
            m->frame->pts = m->frame->dts = i * kTick;
            m->frame->dur = kTick;
            c.Consume(m);
            // Output is drained while feeding so that finished messages do not pile up. Each
            // message taken from the queue is released here.
            while (out.Count() > 0) {
                static_cast<GraphMessage*>(out.Get(-1))->Decref();
                ++frames;
            }
        }
        // Cleanup comes before the last drain, so that messages delivered during it are counted
        // and released too.
        c.Cleanup();
        while (out.Count() > 0) {
            static_cast<GraphMessage*>(out.Get(-1))->Decref();
            ++frames;
        }
    }
    // kIsRate divides the count by the measured time, which is wall time here because the
    // benchmarks use UseRealTime.
    state.counters["engine_fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["cores"] = CountCores();
}

void BM_VideoEncoderComponentOneWorker(benchmark::State& state) { run_component(state, 1); }
BENCHMARK(BM_VideoEncoderComponentOneWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_VideoEncoderComponentAutoWorkers(benchmark::State& state) { run_component(state, -1); }
BENCHMARK(BM_VideoEncoderComponentAutoWorkers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_FfmpegX264SameFrames(benchmark::State& state) {
    Source const& src = source();
    // stream_loop counts the repeats after the first pass: 600 / 30 - 1 = 19, giving 20 passes of
    // 30 pictures. A keyint of 120 matches the 4 s windows, and the scale filter matches the 720p
    // limit in the profile.
    std::string const cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 1920x1080 "
                            "-r 30 -stream_loop " + std::to_string(kFrames / kDistinct - 1) + " -i " + src.path +
                            " -vf scale=1280:720 -c:v libx264 -preset veryfast -b:v 3000k -g 120 -f null -";
    int64_t frames = 0;
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
        frames += kFrames;
    }
    state.counters["ffmpeg_fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FfmpegX264SameFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
