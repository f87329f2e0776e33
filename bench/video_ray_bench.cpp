// 1080p pictures through the per-ray scaling tree into a four-ray ladder and
// through the top-ray transform to 720p (1, 2, 4, 8 and the automatic number of
// workers), next to one ffmpeg run making the same four sizes with
// split+scale in the same process start-to-end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/frame.h>
}

#include "core/monoclock.h"
#include "graph/graph.h"
#include "media/aplofile.h"
#include "video/ray_transform_component.h"
#include "video/top_ray_transform_component.h"

namespace {

// Times batches of identical 1080p pictures through two component graphs and through an external
// ffmpeg process. This constant sets the batch size for all three, so their items per second can
// be compared. Each graph pass builds a graph, runs it, feeds the messages to its head queue,
// shuts it down and waits, all inside the timed loop, so start and stop costs are spread over the
// batch. Drain components at the ends release the messages.
constexpr int kPictures = 40;

quarlo::AvFrm picture() {
    quarlo::AvFrm f;
    f.width = 1920;
    f.height = 1080;
    f.format = AV_PIX_FMT_YUV420P;
    f.colorspace = AVCOL_SPC_BT709;
    f.color_primaries = AVCOL_PRI_BT709;
    f.color_trc = AVCOL_TRC_BT709;
    // The size and format above have to be in place before the buffer is requested, since they
    // determine its planes.
    f.color_range = AVCOL_RANGE_MPEG;
    av_frame_get_buffer(&f, 0);
    for (int p = 0; p < 3; ++p) {
        int const h = p == 0 ? 1080 : 540;
        for (int y = 0; y < h; ++y) {
            // Fills whole lines, including any padding past the visible width. Values wrap at 256:
            // x = 250, y = 4 gives 262, stored as 6.
            for (int x = 0; x < f.linesize[p]; ++x) f.data[p][y * f.linesize[p] + x] = static_cast<uint8_t>(x + y * 3);
        }
    }
    return f;
}

// Returns a new message that the caller hands on to a queue; Drain drops the reference at the far
// end. The codec and frame records are made anew for each message, so no two messages share them.
GraphMessage* message(quarlo::AvFrm const& pic, int64_t pts) {
    auto* m = new GraphMessage();
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->mediaIndex = 1;
    ai->sampleRate = 48000;
    m->ai = ai;
    auto vi = std::make_shared<APVideoCodecInfo>();
    vi->codecID = AV_CODEC_ID_NONE;
    vi->width = 1920;
    vi->height = 1080;
    vi->pixelFormat = AV_PIX_FMT_YUV420P;
    // Equal terms give square pixels, so fitting into a ray depends on the picture size alone.
    vi->pixelARNum = vi->pixelARDen = 1;
    m->vi = vi;
    auto f = std::make_shared<APFrame>();
    f->pts = f->dts = pts;
    f->avfrm = std::make_shared<quarlo::AvFrm>(pic);
    m->frame = f;
    return m;
}

ProfileRay ray(int w, int h) {
    ProfileRay r;
    r.maxW = w;
    r.maxH = h;
    r.csp = "sdr";
    return r;
}

// Releases what reaches it.
class Drain : public QuarloComponent {
public:
    using QuarloComponent::QuarloComponent;
    // As the end of the line, this must drop the reference; otherwise every pass would leave its
    // messages and their pictures behind.
    void Consume(GraphMessage* m) override { m->Decref(); }
};

void BM_RayTreeFourRays(benchmark::State& state) {
    quarlo::AvFrm const pic = picture();
    for (auto _ : state) {
        quarlo::GenericGraph g("rays");
        auto* rt = new RayTransformComponent("ray_transform");
        g.AddComponent(rt, 8);
        // The component is already in the graph, but the rays are added before Run. Their number
        // must match the drains below, which use queue numbers 0 to 3.
        for (auto const& r : {ray(480, 270), ray(640, 360), ray(960, 540), ray(1280, 720)}) rt->add_ray(r);
        auto* join = new Queue(-1);
        // Each ray's queue gets its own drain, and all four drains share the join queue.
        for (int i = 3; i >= 0; --i) g.AddComponent(new Drain(("drain" + std::to_string(i)).c_str()), -1, rt->QueueNum(i), join);
        g.Run();
        // The picture's index serves as its pts, so times rise by one within a pass and start
        // again at 0 in the next.
        for (int i = 0; i < kPictures; ++i) g.head()->inQ->Put(message(pic, i), 0);
        // Shutdown follows the last Put, and Wait stays inside the loop so that the time covers
        // the graph's finish and not just the queueing.
        g.Shutdown();
        g.Wait(0);
    }
    state.SetItemsProcessed(state.iterations() * kPictures);
    state.counters["cores"] = CountCores();
}

void BM_TopRayTo720(benchmark::State& state) {
    quarlo::AvFrm const pic = picture();
    for (auto _ : state) {
        quarlo::GenericGraph g("top");
        auto* top = new TopRayTransformComponent("top_ray_transform", static_cast<unsigned>(state.range(0)));
        g.AddComponent(top, 10);
        g.AddComponent(new Drain("drain"), 10);
        // The target size reaches the component through this graph setting, so it is stored before
        // Run.
        g.SetStr("profileStr", R"({"rays":[{"preset":"fast","maxW":1280,"maxH":720,"csp":"sdr"}]})");
        g.Run();
        for (int i = 0; i < kPictures; ++i) g.head()->inQ->Put(message(pic, i), 0);
        g.Shutdown();
        g.Wait(0);
        // Read while g is still in scope, since the component was handed to the graph and top is
        // only a plain pointer to it.
        state.counters["workers"] = static_cast<double>(top->transform().worker_count());
    }
    state.SetItemsProcessed(state.iterations() * kPictures);
    state.counters["cores"] = CountCores();
}

// The same four sizes from the ffmpeg tool: one process, kPictures pictures.
void BM_FfmpegSplitScaleFourSizes(benchmark::State& state) {
    // The duration is derived from the batch: 40 / 25.0 is 1.6 s, which at 25 pictures per second
    // yields 40 pictures.
    std::string const cmd =
        "ffmpeg -nostdin -loglevel error -f lavfi -i color=c=gray:s=1920x1080:r=25:d=" + std::to_string(kPictures / 25.0) +
        " -filter_complex \"split=4[a][b][c][d];[a]scale=480:270[o1];[b]scale=640:360[o2];[c]scale=960:540[o3];"
        "[d]scale=1280:720[o4]\" -map [o1] -f null - -map [o2] -f null - -map [o3] -f null - -map [o4] -f null -";
    for (auto _ : state) {
        int const rc = std::system(cmd.c_str());
        benchmark::DoNotOptimize(rc);
    }
    // Counts source pictures, not outputs: one picture scaled to four sizes is one item, as in
    // BM_RayTreeFourRays.
    state.SetItemsProcessed(state.iterations() * kPictures);
    state.counters["cores"] = CountCores();
}

}  // namespace

// Three fixed passes make 120 pictures. Real time is used because the work happens on other
// threads or, for ffmpeg, in a child process.
BENCHMARK(BM_RayTreeFourRays)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TopRayTo720)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegSplitScaleFourSizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
