/*
 * Pairs one caption frame with the audio info that supplies its clock and the caption info that
 * supplies its track index. One builder rescales a frame that already exists, the other wraps text
 * in a new frame whose times are stored as given.
 */
#include "captions/caption_message.h"

#include <cstdint>

#include "graph/graphmessage.h"
#include "media/aplofile.h"

namespace quarlo {

namespace {

// Milliseconds on a clock of rate ticks a second, held within 64 bits.
long long caption_ms_to_ticks(long long ms, long long rate) {
    // The product is formed in 128 bits, so it cannot overflow before the clamp below. Division
    // drops the fraction: 1001 ms at 44100 gives 44144, not 44144.1.
    __int128 const ticks = static_cast<__int128>(ms) * rate / 1000;
    if (ticks > INT64_MAX) return INT64_MAX;
    if (ticks < INT64_MIN) return INT64_MIN;
    return static_cast<long long>(ticks);
}

}  // namespace

GraphMessage* caption_message_from_ms(std::shared_ptr<APFrame> const& frame, std::shared_ptr<APAudioCodecInfo> const& ai,
                                      std::shared_ptr<APCaptionInfo> const& ci) {
    long long const rate = ai->sampleRate;
    // The caller's own frame is rewritten, so passing the same frame twice would scale its times
    // twice.
    frame->pts = caption_ms_to_ticks(frame->pts, rate);
    frame->dts = frame->pts;
    frame->dur = static_cast<uint64_t>(caption_ms_to_ticks(static_cast<long long>(frame->dur), rate));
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
