// Media for the live preview tests: the stream descriptions and raw
// pictures (a moving gradient) and PCM sound as a live graph hands them on.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "media/ffhack.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace lptest {

// Video of width x height on track 0, stereo 16-bit sound at 48 kHz on track 1.
inline void describe(APVideoCodecInfo& vi, APAudioCodecInfo& ai, int width, int height) {
    vi.mediaIndex = 0;
    vi.codecID = 0;
    vi.pixelFormat = AV_PIX_FMT_YUV420P;
    vi.width = width;
    vi.height = height;
    vi.pixelARNum = 1;
    vi.pixelARDen = 1;
    ai.mediaIndex = 1;
    ai.codecID = 0;
    ai.sampleFormat = AV_SAMPLE_FMT_S16;
    ai.channels = 2;
    ai.sampleRate = 48000;
}

// A moving gradient; meta "timecode" when timecode >= 0.
inline GraphMessage* video(std::shared_ptr<APVideoCodecInfo> const& vi, std::shared_ptr<APAudioCodecInfo> const& ai,
                           int64_t pts, int64_t timecode = -1) {
    auto* m = new GraphMessage();
    m->vi = vi;
    m->ai = ai;
    m->frame = std::make_shared<APFrame>();
    m->frame->mediaIndex = 0;
    m->frame->pts = m->frame->dts = pts;
    auto picture = std::make_shared<quarlo::AvFrm>();
    EXPECT_GE(picture->alloc_video_buffers(AV_PIX_FMT_YUV420P, vi->width, vi->height, 1), 0);
    int const shift = static_cast<int>(pts / 1000);
    for (int y = 0; y < vi->height; ++y) {
        std::memset(picture->data[0] + y * picture->linesize[0], (y + shift) & 0xff, vi->width);
    }
    for (int p = 1; p < 3; ++p) std::memset(picture->data[p], 128, picture->linesize[p] * (vi->height / 2));
    picture->pts = pts;
    m->frame->avfrm = picture;
    if (timecode >= 0) m->meta["timecode"] = static_cast<Json::Int64>(timecode);
    return m;
}

// 1024 sample frames of a constant amplitude on every channel.
inline GraphMessage* audio(std::shared_ptr<APAudioCodecInfo> const& ai, int64_t pts, int16_t amplitude) {
    auto* m = new GraphMessage();
    m->ai = ai;
    m->frame = std::make_shared<APFrame>();
    m->frame->mediaIndex = 1;
    m->frame->pts = pts;
    std::vector<int16_t> samples(1024 * ai->channels, amplitude);
    m->frame->data = APData(samples.data(), samples.size() * sizeof(int16_t));
    return m;
}

}  // namespace lptest
