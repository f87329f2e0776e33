// Raw video messages of one stream for the deinterlacing component's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "graph/graphmessage.h"
#include "graph_test_support.h"
#include "media/aplofile.h"

namespace avftest {

constexpr int kVideo = 0;
constexpr int kAudio = 1;

struct Stream {
    std::shared_ptr<APVideoCodecInfo> vi;
    // Each Stream gets audio info by default, while vi stays null until stream() fills it.
    std::shared_ptr<APAudioCodecInfo> ai = graphtest::audio_info(kAudio);
};

inline Stream stream(int w, int h) {
    Stream s;
    s.vi = std::make_shared<APVideoCodecInfo>();
    s.vi->mediaIndex = kVideo;
    // The cast keeps 16 bits, so w and h must stay within 65535; 65536 would become 0.
    s.vi->width = static_cast<uint16_t>(w);
    s.vi->height = static_cast<uint16_t>(h);
    s.vi->pixelFormat = AV_PIX_FMT_YUV420P;
    return s;
}

// Deterministic bytes that differ per picture and per line.
inline std::vector<uint8_t> raw_picture(int w, int h, int seed) {
    std::vector<uint8_t> b(static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1)));
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * 13 + (i / w) * 29 + seed * 71) % 251);
    return b;
}

// Messages made from one Stream share its vi and ai objects, so a change made through one shows in
// the others.
inline GraphMessage* video_message(Stream const& s, int64_t pts, bool interlaced, int seed) {
    auto* m = new GraphMessage();
    m->vi = s.vi;
    m->ai = s.ai;
    m->frame = std::make_shared<APFrame>();
    m->frame->mediaIndex = kVideo;
    m->frame->pts = m->frame->dts = pts;
    m->frame->flags = interlaced ? AP_FRAME_INTERLACED : 0;
    std::vector<uint8_t> const b = raw_picture(s.vi->width, s.vi->height, seed);
    m->frame->data.assign(b.data(), b.size());
    return m;
}

}  // namespace avftest
