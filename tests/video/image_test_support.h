// Helpers of the image tests: still images made by ffmpeg from lavfi
// sources, read back as bytes or Base64, and decoded-picture messages of
// any size and format with an audio clock of 48 kHz.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/mem.h"
#include "graph/graph_test_support.h"
#include "video/clut_test_support.h"
#include "video/ray_test_support.h"
#include "video/video_tool_support.h"

namespace vusk_image_test {

// One picture of the lavfi source, written by ffmpeg as path (its extension
// picks the format) in pix_fmt; "" when ffmpeg fails.
inline std::string make_image(std::string const& name, std::string const& source, char const* pix_fmt) {
    std::string const path = vusk_video_test::temp_path(name);
    if (runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1",
                    "-pix_fmt", pix_fmt, path}) != 0) {
        return "";
    }
    return path;
}

inline std::string base64_of_file(std::string const& path) {
    std::vector<uint8_t> const bytes = vusk_video_test::read_file_bytes(path);
    char* text = base64(bytes.data(), bytes.size());
    std::string out = text;
    QuarloFree(text);
    return out;
}

// A decoded picture of track 0 at pts (1/48000 s) filled with one value per
// component.
inline GraphMessage* flat_picture(AVPixelFormat fmt, int w, int h, int64_t pts, uint32_t y, uint32_t u,
                                  uint32_t v) {
    quarlo::AvFrm f;
    quarlo::override_specs(f, vusk_clut_test::sdr(fmt, w, h));
    EXPECT_GE(av_frame_get_buffer(&f, 0), 0);
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(fmt);
    bool const wide = vusk_clut_test::bits_of(d) > 8;
    uint32_t const values[3] = {y, u, v};
    // Row by row with the descriptor read once: the test code is not
    // optimised and a call per sample costs seconds on large pictures.
    for (int c = 0; c < 3; ++c) {
        AVComponentDescriptor const& comp = d->comp[c];
        int const cw = c == 0 ? w : vusk_clut_test::chroma_w(f);
        int const ch = c == 0 ? h : vusk_clut_test::chroma_h(f);
        for (int yy = 0; yy < ch; ++yy) {
            uint8_t* row = f.data[comp.plane] + static_cast<ptrdiff_t>(yy) * f.linesize[comp.plane] + comp.offset;
            if (wide) {
                auto* p = reinterpret_cast<uint16_t*>(row);
                for (int xx = 0; xx < cw; ++xx, p += comp.step / 2) *p = static_cast<uint16_t>(values[c]);
            } else if (comp.step == 1) {
                std::memset(row, static_cast<int>(values[c]), static_cast<size_t>(cw));
            } else {
                for (int xx = 0; xx < cw; ++xx) row[xx * comp.step] = static_cast<uint8_t>(values[c]);
            }
        }
    }
    return vusk_ray_test::picture_message_of(f, pts);
}

// The three planes of a YUV 4:2:0 picture, packed (each sample as one byte).
inline std::vector<uint8_t> packed_planes(AVFrame const& f) {
    std::vector<uint8_t> out;
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
    bool const wide = vusk_clut_test::bits_of(d) > 8;
    for (int c = 0; c < 3; ++c) {
        AVComponentDescriptor const& comp = d->comp[c];
        int const w = c == 0 ? f.width : vusk_clut_test::chroma_w(f);
        int const h = c == 0 ? f.height : vusk_clut_test::chroma_h(f);
        size_t at = out.size();
        out.resize(at + static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            uint8_t const* row = f.data[comp.plane] + static_cast<ptrdiff_t>(y) * f.linesize[comp.plane] + comp.offset;
            if (!wide && comp.step == 1) {
                std::memcpy(out.data() + at, row, static_cast<size_t>(w));
                at += static_cast<size_t>(w);
                continue;
            }
            for (int x = 0; x < w; ++x, ++at) {
                out[at] = wide ? static_cast<uint8_t>(reinterpret_cast<uint16_t const*>(row)[x * comp.step / 2])
                               : row[x * comp.step];
            }
        }
    }
    return out;
}

}  // namespace vusk_image_test
