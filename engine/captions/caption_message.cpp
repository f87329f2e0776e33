#include "captions/caption_message.h"

#include "graph/graphmessage.h"
#include "media/aplofile.h"

namespace quarlo {

GraphMessage* caption_message_from_ms(std::shared_ptr<APFrame> const& frame, std::shared_ptr<APAudioCodecInfo> const& ai,
                                      std::shared_ptr<APCaptionInfo> const& ci) {
    long long const rate = ai->sampleRate;
    frame->pts = frame->pts * rate / 1000;
    frame->dts = frame->pts;
    frame->dur = static_cast<uint64_t>(static_cast<long long>(frame->dur) * rate / 1000);
    frame->mediaIndex = ci->mediaIndex;
    auto* out = new GraphMessage();
    out->ai = ai;
    out->ci = ci;
    out->frame = frame;
    return out;
}

GraphMessage* caption_text_message(std::string const& text, std::shared_ptr<APAudioCodecInfo> const& ai,
                                   std::shared_ptr<APCaptionInfo> const& ci, int64_t pts, int64_t dts, uint64_t dur) {
    auto frame = std::make_shared<APFrame>();
    frame->mediaIndex = ci->mediaIndex;
    frame->data = APData(text.data(), text.size());
    frame->pts = pts;
    frame->dts = dts;
    frame->dur = dur;
    auto* out = new GraphMessage();
    out->ai = ai;
    out->ci = ci;
    out->frame = frame;
    return out;
}

}  // namespace quarlo
