// Helpers for proving pictures and samples against the ffmpeg command-line
// tool: synthetic inputs, packing frames without padding, and running ffmpeg
// in a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "core/exception.h"
#include "media/ffhack.h"
#include "support/scratch_dir.h"

namespace vusk_test {

using Bytes = std::vector<uint8_t>;

struct ScratchDir : quarlo_test::ScratchDir {
    ScratchDir() : quarlo_test::ScratchDir("vusk_ff") {}
};

inline void write_file(std::string const& path, Bytes const& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// In one read: a byte-by-byte copy of a decoded picture is slow in unoptimised
// test code.
inline Bytes read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::streamoff const size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) return {};
    Bytes bytes(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// Runs ffmpeg quietly with the given arguments; true when it succeeded.
inline bool run_ffmpeg(std::string const& args) {
    std::string const cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
    return std::system(cmd.c_str()) == 0;
}

// Deterministic noise-like bytes, so that any misplaced or differently
// interpolated sample shows.
inline void fill_noise(uint8_t* p, size_t n, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<uint8_t>(x >> 7);
    }
}

// A software picture of that format and size with its own buffer, filled
// with smooth gradients plus noise (8-bit formats only need the bytes).
inline quarlo::AvFrm make_picture(AVPixelFormat fmt, int width, int height, uint32_t seed) {
    quarlo::AvFrm f;
    f.format = fmt;
    f.width = width;
    f.height = height;
    EXPECT_GE(av_frame_get_buffer(&f, 0), 0);
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(fmt);
    for (int p = 0; p < av_pix_fmt_count_planes(fmt); ++p) {
        int const rows = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
        for (int y = 0; y < rows; ++y) {
            uint8_t* row = f.data[p] + static_cast<ptrdiff_t>(y) * f.linesize[p];
            fill_noise(row, static_cast<size_t>(f.linesize[p]), seed + 977u * static_cast<uint32_t>(p * 4096 + y));
            for (int x = 0; x < f.linesize[p]; ++x) {
                row[x] = static_cast<uint8_t>(row[x] / 4 + (x * 3 + y * 2 + static_cast<int>(seed) * 5) % 192);
            }
        }
    }
    return f;
}

// The picture's planes one after the other without line padding.
inline Bytes packed_bytes(AVFrame const& f) {
    auto const fmt = static_cast<AVPixelFormat>(f.format);
    int const size = av_image_get_buffer_size(fmt, f.width, f.height, 1);
    EXPECT_GT(size, 0);
    if (size <= 0) return {};
    Bytes out(static_cast<size_t>(size));
    av_image_copy_to_buffer(out.data(), size, f.data, f.linesize, fmt, f.width, f.height, 1);
    return out;
}

// A YUV4MPEG2 header for 8-bit 4:2:0 pictures; interlace 'p', 't' or 'b'.
// The "420jpeg" tag makes ffmpeg mark the chroma location as centre.
inline std::string y4m_header(int width, int height, char interlace) {
    return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 I" + interlace +
           " A1:1 C420jpeg\n";
}

// The text of the Error that f raises, or "" when it raises none.
template <typename F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (Error* e) {
        std::string const text = e->what();
        delete e;
        return text.empty() ? "(empty)" : text;
    }
    return {};
}

// Index of the first differing byte, or -1 when equal (sizes included).
inline long long first_difference(Bytes const& a, Bytes const& b) {
    size_t const n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<long long>(i);
    }
    return a.size() == b.size() ? -1 : static_cast<long long>(n);
}

}  // namespace vusk_test
