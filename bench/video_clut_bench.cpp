// Colour converter throughput on 1080p pictures, next to libavfilter doing
// the same work in the same run: 10-bit HLG 4:2:0 to 8-bit SDR 4:2:0 through
// the table (against the zscale chain), and 8-bit 4:2:2 to 4:2:0 format-only
// (against swscale's format conversion).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "core/monoclock.h"
#include "media/quarlo_filter_chain.h"
#include "video/quarlo_clut.h"

namespace {

using quarlo::AvFrm;
using quarlo::AvFrmSpecs;
using quarlo::ColorspaceTransformSettings;

// Measures picture conversion by pushing one synthetic 1080p picture through a converter again and
// again. The two colour descriptions made here drive everything: the source one shapes the input
// picture, and the pair configures either the table converter or the filter chain. The input is
// filled before timing starts and is reused by every pass. The table converter is also constructed
// before the loop, whereas the chain's setup call is repeated inside it. One pass yields one
// picture, so items per second are pictures per second.
AvFrmSpecs specs(AVPixelFormat fmt, bool hlg) {
    AvFrmSpecs s;
    s.width = 1920;
    s.height = 1080;
    s.format = fmt;
    s.color_range = AVCOL_RANGE_MPEG;
    s.colorspace = hlg ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_BT709;
    s.color_primaries = hlg ? AVCOL_PRI_BT2020 : AVCOL_PRI_BT709;
    s.color_trc = hlg ? AVCOL_TRC_ARIB_STD_B67 : AVCOL_TRC_BT709;
    return s;
}

// Smooth gradients within the format's bit width.
AvFrm picture(AvFrmSpecs const& s) {
    AvFrm f;
    // Size and format must be set before av_frame_get_buffer, which derives the plane sizes from
    // them.
    quarlo::override_specs(f, s);
    av_frame_get_buffer(&f, 0);
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(s.format);
    int const depth = d->comp[0].depth;
    // Assumes three separate planes, which holds for the planar YUV formats used here; a
    // semi-planar format would need another loop.
    for (int c = 0; c < 3; ++c) {
        // Chroma sizes are rounded up. For 4:2:0 a chroma plane is 960x540, for 4:2:2 it is
        // 960x1080.
        int const w = c == 0 ? f.width : AV_CEIL_RSHIFT(f.width, d->log2_chroma_w);
        int const h = c == 0 ? f.height : AV_CEIL_RSHIFT(f.height, d->log2_chroma_h);
        for (int y = 0; y < h; ++y) {
            // linesize counts bytes, so the row address is worked out in bytes before any cast to
            // 16-bit samples.
            uint8_t* row = f.data[c] + static_cast<ptrdiff_t>(y) * f.linesize[c];
            for (int x = 0; x < w; ++x) {
                // The modulus keeps samples within the format's depth: x = 200, y = 10, c = 1
                // gives 1480, stored as 456 in 10 bits and as 200 in 8 bits.
                uint32_t const v = static_cast<uint32_t>((x * 7 + y * 3 + c * 50) % (1 << depth));
                if (depth > 8) {
                    reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(v);
                } else {
                    row[x] = static_cast<uint8_t>(v);
                }
            }
        }
    }
    return f;
}

// state.range(0): workers (0: one per processor).
void run_converter(benchmark::State& state, AvFrmSpecs const& src, AvFrmSpecs const& dst) {
    quarlo::ClutTransform const t(src, dst, ColorspaceTransformSettings(), static_cast<unsigned>(state.range(0)));
    AvFrm const in = picture(src);
    for (auto _ : state) {
        AvFrm out = t.transform(in);
        benchmark::DoNotOptimize(out.data[0]);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["cores"] = CountCores();
    // Reports the count the converter really uses, which the argument alone does not tell when it
    // is 0.
    state.counters["workers"] = t.clut().worker_count();
}

void run_chain(benchmark::State& state, AvFrmSpecs const& src, AvFrmSpecs const& dst, int mode) {
    quarlo::VideoFilterChain chain;
    chain.settings_.colorspace_transform = mode;
    chain.threads_ = 0;
    AvFrm const in = picture(src);
    for (auto _ : state) {
        chain.setup(in, AVRational{1, 25}, dst, quarlo::VideoFilterChain::none, nullptr);
        // push takes a pointer to a mutable frame, so it is given a copy and the shared input
        // stays available for the next pass.
        AvFrm copy(in);
        chain.push(&copy);
        AvFrm out;
        AVRational tb{0, 1};
        chain.pull(&out, tb);
        benchmark::DoNotOptimize(out.data[0]);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["cores"] = CountCores();
}

void BM_TableHlgToSdr(benchmark::State& state) {
    run_converter(state, specs(AV_PIX_FMT_YUV420P10LE, true), specs(AV_PIX_FMT_YUV420P, false));
}
void BM_FfmpegZscaleHlgToSdr(benchmark::State& state) {
    run_chain(state, specs(AV_PIX_FMT_YUV420P10LE, true), specs(AV_PIX_FMT_YUV420P, false),
              ColorspaceTransformSettings::zscale);
}
// Both sides carry the same BT.709 limited-range description, so only the chroma layout differs.
void BM_Format422To420(benchmark::State& state) {
    run_converter(state, specs(AV_PIX_FMT_YUV422P, false), specs(AV_PIX_FMT_YUV420P, false));
}
void BM_FfmpegSwscale422To420(benchmark::State& state) {
    run_chain(state, specs(AV_PIX_FMT_YUV422P, false), specs(AV_PIX_FMT_YUV420P, false),
              ColorspaceTransformSettings::none);
}

}  // namespace

// Wall time is what counts here, as the CPU time of the calling thread would miss work done by the
// workers.
BENCHMARK(BM_TableHlgToSdr)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Takes no argument because run_chain never reads state.range; adding one would only repeat the
// same run under another name.
BENCHMARK(BM_FfmpegZscaleHlgToSdr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Format422To420)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegSwscale422To420)->Unit(benchmark::kMillisecond)->UseRealTime();
