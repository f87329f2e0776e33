// Helpers for the encoder tests: raw pictures from ffmpeg's test source,
// frame records over them, collecting what an encoder puts into its queue,
// and reading streams back with FFmpeg's libraries, ffprobe and ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(VUSK_SANITIZE_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/threadbase.h"
#include "media/aplofile.h"
#include "media/ffmpeg_cli_support.h"
#include "media/vencparams.h"
#include "support/ffmpeg_view.h"

namespace codecs_test {

using vusk_test::Bytes;
using vusk_test::ScratchDir;

// While it lives, allocations are not reported as leaks (for libraries that
// leak on their own failure paths).
struct LeaksIgnored {
#if defined(VUSK_SANITIZE_ADDRESS)
    LeaksIgnored() { __lsan_disable(); }
    ~LeaksIgnored() { __lsan_enable(); }
#endif
};

// What a shell command printed on stdout ("" when it could not run).
inline std::string run_output(std::string const& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// n pictures of ffmpeg's moving test pattern "testsrc2" at 30 fps, planar
// 4:2:0, one after the other without padding. The pattern depends only on
// the picture's index: one run of the tool makes enough pictures of a size
// for every test, and a shorter sequence is the start of the longer one.
inline Bytes testsrc_frames(int width, int height, int n) {
    static std::map<std::pair<int, int>, Bytes> made;
    size_t const picture = static_cast<size_t>(width) * height * 3 / 2;
    Bytes& seq = made[{width, height}];
    if (seq.size() < picture * static_cast<size_t>(n)) {
        int const frames = std::max(n, 40);
        ScratchDir dir;
        std::string const path = dir.path("src.yuv");
        bool const ok = vusk_test::run_ffmpeg("-f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                                              std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
                                              " -pix_fmt yuv420p -f rawvideo " + path);
        EXPECT_TRUE(ok) << "ffmpeg testsrc2";
        seq = vusk_test::read_file(path);
        EXPECT_EQ(seq.size(), picture * static_cast<size_t>(frames));
    }
    return Bytes(seq.begin(), seq.begin() + static_cast<ptrdiff_t>(std::min(seq.size(), picture * static_cast<size_t>(n))));
}

// Encoder settings for pictures of one size arriving in format in.
inline VEncParams sized_params(int width, int height, AVPixelFormat in, int kbps) {
    VEncParams p;
    p.kbps = kbps;
    p.fps = 30;
    p.inSpecs.width = width;
    p.inSpecs.height = height;
    p.inSpecs.format = in;
    p.outSpecs.width = width;
    p.outSpecs.height = height;
    return p;
}

// A 4:2:0 picture of one flat colour.
inline Bytes flat_picture(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    size_t const luma = static_cast<size_t>(width) * height;
    Bytes b(luma + 2 * ((width + 1) / 2) * static_cast<size_t>((height + 1) / 2), u);
    std::fill(b.begin(), b.begin() + static_cast<ptrdiff_t>(luma), y);
    std::fill(b.begin() + static_cast<ptrdiff_t>(luma + (b.size() - luma) / 2), b.end(), v);
    return b;
}

// A raw frame record holding a copy of picture i of the sequence.
inline std::shared_ptr<APFrame> raw_frame(Bytes const& seq, size_t frame_size, int i, int64_t pts) {
    auto f = std::make_shared<APFrame>();
    f->data.assign(seq.data() + static_cast<size_t>(i) * frame_size, frame_size);
    f->pts = f->dts = pts;
    return f;
}

// Takes every record out of an encoder's queue, in order.
inline std::vector<std::unique_ptr<APFrame>> drain(Queue& q) {
    std::vector<std::unique_ptr<APFrame>> out;
    while (q.Count() > 0) out.emplace_back(static_cast<APFrame*>(q.Get(-1)));
    return out;
}

// The encoded frames one after the other (an Annex B stream).
inline Bytes concat(std::vector<std::unique_ptr<APFrame>> const& frames) {
    Bytes all;
    for (auto const& f : frames) all.insert(all.end(), f->data.bytes(), f->data.bytes() + f->data.size());
    return all;
}

// The "key=value" lines of ffprobe's default output, in order.
inline std::vector<std::pair<std::string, std::string>> probe_fields(std::string const& text) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t const end = text.find('\n', pos);
        std::string const line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t const eq = line.find('=');
        if (eq != std::string::npos) fields.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return fields;
}

// What ffprobe's "-select_streams v:0 -show_streams" says of the first video
// stream of a file, for the fields these tests read (codec_name, profile,
// width, height, has_b_frames, r_frame_rate), worked out by FFmpeg's own
// libraries in this process the way ffprobe opens the file and prints them:
// a start of ffprobe costs far more CPU than reading these small streams.
// Empty when FFmpeg cannot read the file or it has no video stream.
inline std::map<std::string, std::string> probe_stream(std::string const& path) {
    std::map<std::string, std::string> fields;
    auto const input = ffview::open_as_ffprobe(path);
    if (!input) return fields;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream const* st = input->streams[i];
        AVCodecParameters const* par = st->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        fields["codec_name"] = ffview::codec_name(par);
        fields["profile"] = ffview::profile_text(par);
        fields["width"] = std::to_string(par->width);
        fields["height"] = std::to_string(par->height);
        fields["has_b_frames"] = std::to_string(par->video_delay);
        fields["r_frame_rate"] = ffview::ratio_text(st->r_frame_rate);
        break;
    }
    return fields;
}

// The first video stream's fields and its pictures' types in order, from
// one run of ffprobe (for fields that reading the pictures leaves alone:
// the decoder may raise has_b_frames).
struct StreamAndPictures {
    std::map<std::string, std::string> stream;
    std::vector<std::string> pict_types;
};
inline StreamAndPictures probe_stream_and_pictures(std::string const& path) {
    StreamAndPictures out;
    for (auto& [key, value] : probe_fields(run_output("ffprobe -v error -select_streams v:0 -show_streams "
                                                      "-show_entries frame=pict_type -of default=nw=1 '" +
                                                      path + "'"))) {
        if (key == "pict_type") {
            out.pict_types.push_back(value);
        } else {
            out.stream.emplace(key, value);
        }
    }
    return out;
}

// The text of x264's settings message in a stream ("" without one).
inline std::string x264_settings(Bytes const& stream) {
    std::string const s(stream.begin(), stream.end());
    size_t const at = s.find("options: ");
    if (at == std::string::npos) return {};
    size_t const end = s.find('\0', at);
    return s.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace codecs_test
