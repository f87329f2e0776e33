// Base of encoders from FFmpeg's libavcodec chosen by name: prepares the
// codec context from the settings (falling back to another pixel format the
// codec offers when opening fails), and runs the send/receive loop. The step
// that opens the codec belongs to a concrete subclass.
#pragma once

#include <memory>

#include "codecs/venc.h"

struct AVCodec;
struct AVCodecContext;

// Releases a codec context: close, then free.
struct AVCodecContextDeallocator {
    void operator()(AVCodecContext* ctx) const;
};

class VEncFFmpeg : public VEnc {
public:
    VEncFFmpeg(VEncParams const& params, int index, Queue* queue);
    ~VEncFFmpeg() override;

    // The base's work, then the context is flushed for the next window; false
    // when the window ended and the codec cannot be flushed.
    bool Resume(VEncParams const& params, int index, Queue* queue) override;
    APVideoCodecInfo* GetOutputCodecInfo() override;
    void Encode(std::shared_ptr<APFrame> const& frame) override;
    int CodecId() override;
    int PixelFormat() override;
    void encode_frame(std::shared_ptr<APFrame> const& frame) override;

    AVCodecContext* context() const { return ctx_.get(); }

protected:
    // Looks the encoder up by name and opens it through open_codec; throws
    // std::runtime_error when no encoder has that name, or the exception of
    // open_codec when no pixel format of the codec opens.
    void OpenCodec(char const* name, VEncParams const& params);
    // Opens the prepared context; reports failure by throwing a standard
    // exception.
    virtual void open_codec(AVCodecContext* ctx, AVCodec const* codec, VEncParams const& params) = 0;

    std::shared_ptr<AVCodecContext> ctx_;

private:
    bool drained_ = false;  // the codec reached its end of stream
};
