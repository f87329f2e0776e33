// Helpers of the image tests: still images made by ffmpeg from lavfi
// sources, read back as bytes or Base64, and decoded-picture messages of
// any size and format with an audio clock of 48 kHz.
#pragma once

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
    GraphMessage* m = vusk_ray_test::picture_message(vusk_clut_test::sdr(fmt, w, h), pts);
    AVFrame& f = *m->frame->avfrm;
    for (int yy = 0; yy < h; ++yy) {
        for (int xx = 0; xx < w; ++xx) vusk_clut_test::put(f, 0, xx, yy, y);
    }
    for (int yy = 0; yy < vusk_clut_test::chroma_h(f); ++yy) {
        for (int xx = 0; xx < vusk_clut_test::chroma_w(f); ++xx) {
            vusk_clut_test::put(f, 1, xx, yy, u);
            vusk_clut_test::put(f, 2, xx, yy, v);
        }
    }
    return m;
}

// The three planes of a YUV 4:2:0 picture, packed.
inline std::vector<uint8_t> packed_planes(AVFrame const& f) {
    std::vector<uint8_t> out;
    for (int c = 0; c < 3; ++c) {
        int const w = c == 0 ? f.width : vusk_clut_test::chroma_w(f);
        int const h = c == 0 ? f.height : vusk_clut_test::chroma_h(f);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) out.push_back(static_cast<uint8_t>(vusk_clut_test::get(f, c, x, y)));
        }
    }
    return out;
}

}  // namespace vusk_image_test
