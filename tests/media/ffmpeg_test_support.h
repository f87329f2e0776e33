// Shared helpers of the FFmpeg wrapper tests: pictures.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "core/exception.h"
#include "media/quarlo_ffmpeg_utils.h"

namespace vusk_test {

// Fills every plane of a software picture (padding included) with a pattern
// that differs per plane, row and byte, so that misplaced bytes show.
inline void fill_pattern(AVFrame& f, int seed) {
    auto const fmt = static_cast<AVPixelFormat>(f.format);
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(fmt);
    int const planes = av_pix_fmt_count_planes(fmt);
    for (int p = 0; p < planes; ++p) {
        int const rows = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(f.height, d->log2_chroma_h) : f.height;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < f.linesize[p]; ++x) {
                f.data[p][y * f.linesize[p] + x] = static_cast<uint8_t>(seed + p * 31 + y * 7 + x);
            }
        }
    }
}

// A picture description; unset colours unless given.
inline quarlo::AvFrmSpecs make_specs(AVPixelFormat fmt, AVColorSpace cs = AVCOL_SPC_UNSPECIFIED,
                                     AVColorPrimaries pri = AVCOL_PRI_UNSPECIFIED,
                                     AVColorTransferCharacteristic trc = AVCOL_TRC_UNSPECIFIED,
                                     AVColorRange range = AVCOL_RANGE_UNSPECIFIED,
                                     AVChromaLocation loc = AVCHROMA_LOC_UNSPECIFIED, int width = 1920,
                                     int height = 1080) {
    quarlo::AvFrmSpecs s;
    s.width = width;
    s.height = height;
    s.format = fmt;
    s.colorspace = cs;
    s.color_primaries = pri;
    s.color_trc = trc;
    s.color_range = range;
    s.chroma_location = loc;
    return s;
}

}  // namespace vusk_test
