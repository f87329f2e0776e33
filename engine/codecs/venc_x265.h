// The HEVC encoder: libx265 through FFmpeg's libavcodec, one window per
// encoder in one pass, every key frame carrying its parameter sets in band
// (as the TS and fragmented-MP4 writers read them).
#pragma once

#include <memory>

#include "codecs/venc_lavc.h"

class VEncX265 : public VEncFFmpeg {
public:
    VEncX265(VEncParams const& params, int index, Queue* queue);

    // Opens libx265 at the window's first frame, told the rate the pictures
    // come at when slower than the ray's (the caller sets the thread count
    // after creation); raises std::runtime_error when it will not open.
    void Encode(std::shared_ptr<APFrame> const& frame) override;
    int CodecId() override;
    int Codec4CC() override;
    int PixelFormat() override;

protected:
    void open_codec(AVCodecContext* ctx, AVCodec const* codec, VEncParams const& params) override;
};
