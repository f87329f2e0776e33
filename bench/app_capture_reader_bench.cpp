// The capture reader's picture path: 1280x720 YUYV 4:2:2 camera frames (the
// usual webcam format) converted to packed UYVY 4:2:2 and handed to the video
// sink, frame after frame, as the reader thread does it. Items per second are
// frames per second; a camera needs 30 or 60.
#include <benchmark/benchmark.h>

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

#include "capture_reader.h"

namespace {

AVFrame* capture_bench_yuyv_picture(int w, int h) {
    AVFrame* f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = AV_PIX_FMT_YUYV422;
    av_frame_get_buffer(f, 0);
    // Moving gradients, so that no row is like the one before.
    for (int y = 0; y < h; ++y) {
        uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
        for (int x = 0; x < w * 2; ++x) row[x] = static_cast<uint8_t>((x & 1) ? 128 + ((x + y) & 63) : (x / 2 + y) & 0xff);
    }
    return f;
}

void BM_CaptureReaderYuyvToUyvy720p(benchmark::State& state) {
    camdralox::CaptureReader reader({"lavfi", "nullsrc", {}}, "bench");
    AVFrame* frame = capture_bench_yuyv_picture(1280, 720);
    camdralox::CaptureReader::Sinks sinks;
    uint64_t bytes = 0;
    sinks.video = [&](camdralox::VideoSample const& s) {
        benchmark::DoNotOptimize(s.data[s.width]);
        bytes += static_cast<uint64_t>(s.width) * 2 * s.height;
    };
    for (auto _ : state) {
        if (!reader.deliverPicture(frame, sinks)) state.SkipWithError("conversion failed");
        ++frame->pts;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    av_frame_free(&frame);
}
BENCHMARK(BM_CaptureReaderYuyvToUyvy720p)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
