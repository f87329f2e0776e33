#include "codecs/venc_x265.h"

#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

#include "media/ff_error.h"

VEncX265::VEncX265(VEncParams const& params, int index, Queue* queue) : VEncFFmpeg(params, index, queue) {}

void VEncX265::Encode(std::shared_ptr<APFrame> const& frame) {
    if (!ctx_ && frame) {
        VEncParams told = params_;
        told.fps = picture_rate(*frame);
        OpenCodec("libx265", told);
    }
    VEncFFmpeg::Encode(frame);
}

int VEncX265::CodecId() { return AV_CODEC_ID_HEVC; }

int VEncX265::Codec4CC() { return ('H' << 24) | ('E' << 16) | ('V' << 8) | 'C'; }

int VEncX265::PixelFormat() { return ctx_ ? static_cast<int>(ctx_->pix_fmt) : static_cast<int>(pix_fmt_); }

void VEncX265::open_codec(AVCodecContext* ctx, AVCodec const* codec, VEncParams const& params) {
    // The profile names the H.264 profile of the other rays; x265 picks its
    // own (Main for 8-bit pictures). "hp" is the engine's name for veryfast.
    char const* preset = params.preset != nullptr && std::strcmp(params.preset, "hp") != 0 ? params.preset : "veryfast";
    // One pool of the ray's threads: every ray of a transcode encodes at once.
    std::string x265 = "log-level=error:pools=" + std::to_string(threads > 0 ? threads : 1) +
                       ":bframes=" + std::to_string(params.maxBFrames > 0 ? params.maxBFrames : 0);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", preset, 0);
    av_dict_set(&options, "x265-params", x265.c_str(), 0);
    int const opened = avcodec_open2(ctx, codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
        throw std::runtime_error("libx265 refused a " + std::to_string(ctx->width) + "x" + std::to_string(ctx->height) +
                                 " picture at " + std::to_string(params.kbps) + " kbps: " +
                                 quarlo::av_error_text(opened));
    }
}
