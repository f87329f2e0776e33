// Helpers of the colour-converter tests: descriptions, pictures with chosen
// samples, generic sample access through the pixel-format descriptor, and
// the ffmpeg tool's PSNR between two raw pictures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "media/ffhack.h"
#include "media/ffmpeg_cli_support.h"
#include "media/ffmpeg_test_support.h"
#include "media/quarlo_ffmpeg_utils.h"

namespace vusk_clut_test {

inline quarlo::AvFrmSpecs specs(AVPixelFormat fmt, int w, int h, AVColorSpace cs, AVColorPrimaries pri,
                                AVColorTransferCharacteristic trc) {
    return vusk_test::make_specs(fmt, cs, pri, trc, AVCOL_RANGE_MPEG, AVCHROMA_LOC_UNSPECIFIED, w, h);
}
inline quarlo::AvFrmSpecs sdr(AVPixelFormat fmt, int w, int h) {
    return specs(fmt, w, h, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709);
}
inline quarlo::AvFrmSpecs hlg(AVPixelFormat fmt, int w, int h) {
    return specs(fmt, w, h, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_ARIB_STD_B67);
}
inline quarlo::AvFrmSpecs pq(AVPixelFormat fmt, int w, int h) {
    return specs(fmt, w, h, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084);
}
inline quarlo::AvFrmSpecs bt2020(AVPixelFormat fmt, int w, int h) {
    return specs(fmt, w, h, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_10);
}

inline int bits_of(AVPixFmtDescriptor const* d) { return d->comp[0].shift + d->comp[0].depth; }

// Address of sample (x, y) of component c in its own plane's grid.
inline uint8_t* sample_at(AVFrame const& f, int c, int x, int y) {
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
    AVComponentDescriptor const& comp = d->comp[c];
    return f.data[comp.plane] + static_cast<ptrdiff_t>(y) * f.linesize[comp.plane] +
           static_cast<ptrdiff_t>(x) * comp.step + comp.offset;
}
// The whole container value (8 or 16 bits).
inline uint32_t get(AVFrame const& f, int c, int x, int y) {
    uint8_t const* p = sample_at(f, c, x, y);
    if (bits_of(av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format))) <= 8) return *p;
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void put(AVFrame& f, int c, int x, int y, uint32_t v) {
    uint8_t* p = sample_at(f, c, x, y);
    if (bits_of(av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format))) <= 8) {
        *p = static_cast<uint8_t>(v);
        return;
    }
    auto const w = static_cast<uint16_t>(v);
    std::memcpy(p, &w, 2);
}

// Chroma plane size of a picture.
inline int chroma_w(AVFrame const& f) {
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
    return AV_CEIL_RSHIFT(f.width, d->log2_chroma_w);
}
inline int chroma_h(AVFrame const& f) {
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
    return AV_CEIL_RSHIFT(f.height, d->log2_chroma_h);
}

// A picture of that description with noise samples inside the format's bit
// width (or over the whole container with stray_bits).
inline quarlo::AvFrm noise_picture(quarlo::AvFrmSpecs const& s, uint32_t seed, bool stray_bits = false) {
    quarlo::AvFrm f;
    quarlo::override_specs(f, s);
    EXPECT_GE(av_frame_get_buffer(&f, 0), 0);
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(s.format);
    int const bits = bits_of(d);
    uint32_t const container = bits <= 8 ? 0xffu : 0xffffu;
    // Samples sit in the high bits of P010-like formats.
    uint32_t const mask = stray_bits ? container : ((1u << d->comp[0].depth) - 1u) << d->comp[0].shift;
    uint32_t x = seed * 2654435761u + 1u;
    bool const wide = bits > 8;
    // The test code is not optimised: the generator stays inline and each
    // row is written through one typed pointer, no call per sample.
    for (int c = 0; c < 3; ++c) {
        int const w = c == 0 ? f.width : chroma_w(f);
        int const h = c == 0 ? f.height : chroma_h(f);
        AVComponentDescriptor const& comp = d->comp[c];
        for (int yy = 0; yy < h; ++yy) {
            uint8_t* row = f.data[comp.plane] + static_cast<ptrdiff_t>(yy) * f.linesize[comp.plane] + comp.offset;
            if (wide) {
                // Planes are aligned and 16-bit samples sit at even offsets.
                auto* p = reinterpret_cast<uint16_t*>(row);
                int const step = comp.step / 2;
                for (int xx = 0; xx < w; ++xx, p += step) {
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    *p = static_cast<uint16_t>(x & mask);
                }
            } else {
                uint8_t* p = row;
                int const step = comp.step;
                for (int xx = 0; xx < w; ++xx, p += step) {
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    *p = static_cast<uint8_t>(x & mask);
                }
            }
        }
    }
    return f;
}

// ffmpeg input options that give raw pictures the description's colours.
inline std::string colour_options(quarlo::AvFrmSpecs const& s) {
    return std::string("-colorspace ") + av_color_space_name(s.colorspace) + " -color_primaries " +
           av_color_primaries_name(s.color_primaries) + " -color_trc " + av_color_transfer_name(s.color_trc) +
           " -color_range " + av_color_range_name(s.color_range);
}

// ffmpeg input options for a raw picture file of that format and size.
inline std::string raw_input(std::string const& path, char const* pix_fmt, int w, int h,
                             std::string const& extra = {}) {
    return "-f rawvideo -pix_fmt " + std::string(pix_fmt) + " -s " + std::to_string(w) + "x" + std::to_string(h) +
           (extra.empty() ? "" : " " + extra) + " -i " + path + " ";
}

// Runs one ffmpeg over inputs with a filter graph whose comparisons are
// psnr filters named "psnr@<name>": several comparisons cost one start of
// the tool. Each name's average PSNR (1000 when equal); a name the tool did
// not report (it failed) is missing.
inline std::map<std::string, double> ffmpeg_psnrs(std::string const& inputs, std::string const& graph) {
    std::string const cmd = "ffmpeg -nostdin -hide_banner -loglevel info " + inputs + "-filter_complex \"" + graph +
                            "\" -f null - 2>&1";
    std::map<std::string, double> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    if (pclose(p) != 0) return out;
    // "[psnr@<name> @ 0x...] PSNR y:... average:<value> min:..."
    for (size_t at = text.find("[psnr@"); at != std::string::npos; at = text.find("[psnr@", at + 1)) {
        size_t const name_end = text.find(' ', at);
        size_t const avg = text.find("average:", at);
        size_t const line_end = text.find('\n', at);
        if (name_end == std::string::npos || avg == std::string::npos || avg > line_end) continue;
        std::string const name = text.substr(at + 6, name_end - at - 6);
        out[name] = text.compare(avg + 8, 3, "inf") == 0 ? 1000 : std::atof(text.c_str() + avg + 8);
    }
    return out;
}

// ffmpeg's average PSNR of two raw pictures of one format and size; -1 when
// the tool fails.
inline double ffmpeg_psnr(std::string const& a, std::string const& b, char const* pix_fmt, int w, int h) {
    auto const psnr = ffmpeg_psnrs(raw_input(a, pix_fmt, w, h) + raw_input(b, pix_fmt, w, h), "[0][1]psnr@ab");
    auto const it = psnr.find("ab");
    return it == psnr.end() ? -1 : it->second;
}

}  // namespace vusk_clut_test
