#include "codecs/silent_aac.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace quarlo {

namespace {

// The codecs whose frames stand alone once made by another encoder at the
// same rate and channel count.
bool silence_encodable(AVCodecID id, int channels) {
    switch (id) {
        case AV_CODEC_ID_MP2:
        case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_AC3:
        case AV_CODEC_ID_EAC3:
        case AV_CODEC_ID_FLAC:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S24BE:
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S32BE:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F32BE:
        case AV_CODEC_ID_PCM_F64LE:
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S8: return true;
        // Beyond two channels an Opus stream's packets follow its own
        // mapping of streams to channels.
        case AV_CODEC_ID_OPUS: return channels <= 2;
        default: return false;
    }
}

// Encodes silence until the encoder's start-up frames are past and returns
// a frame from its steady state: that one decodes to silence on its own.
SilentFrame silent_frame_make(AVCodecID id, int rate, int channels, int64_t bitRatePerChannel) {
    AVCodec const* codec = avcodec_find_encoder(id);
    if (codec == nullptr || rate <= 0 || channels < 1 || channels > 8) return {};
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    SilentFrame out;
    if (ctx != nullptr && frame != nullptr && pkt != nullptr) {
        ctx->sample_rate = rate;
        av_channel_layout_default(&ctx->ch_layout, channels);
        ctx->sample_fmt = codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        ctx->bit_rate = bitRatePerChannel * channels;
        ctx->time_base = AVRational{1, rate};
        // An MP3 frame may keep bits of its data in the frames before it;
        // a filler frame repeated, or followed by the source's, must not.
        av_opt_set_int(ctx, "reservoir", 0, AV_OPT_SEARCH_CHILDREN);
        if (avcodec_open2(ctx, codec, nullptr) >= 0) {
            frame->nb_samples = ctx->frame_size > 0 ? ctx->frame_size : 1024;
            frame->format = ctx->sample_fmt;
            frame->sample_rate = rate;
            av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
            if (av_frame_get_buffer(frame, 0) >= 0) {
                int got = 0;
                for (int i = 0; i < 12 && out.bytes.empty(); ++i) {
                    if (av_frame_make_writable(frame) < 0) break;
                    av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, channels, ctx->sample_fmt);
                    frame->pts = static_cast<int64_t>(i) * frame->nb_samples;
                    if (avcodec_send_frame(ctx, frame) < 0) break;
                    while (avcodec_receive_packet(ctx, pkt) >= 0) {
                        // A frame from the encoder's steady state, as long
                        // as the frames it was given.
                        if (++got >= 3 && out.bytes.empty() && pkt->size > 0 &&
                            (pkt->duration == 0 || pkt->duration == frame->nb_samples)) {
                            out.bytes.assign(pkt->data, pkt->data + pkt->size);
                            out.samples = frame->nb_samples;
                        }
                        av_packet_unref(pkt);
                    }
                }
            }
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

}  // namespace

SilentFrame silent_frame(int codecID, int rate, int channels) {
    static std::mutex lock;
    static std::map<std::tuple<int, int, int>, SilentFrame> made;
    std::lock_guard<std::mutex> guard(lock);
    auto const key = std::make_tuple(codecID, rate, channels);
    auto found = made.find(key);
    if (found == made.end()) {
        auto const id = static_cast<AVCodecID>(codecID);
        SilentFrame frame;
        if (silence_encodable(id, channels)) frame = silent_frame_make(id, rate, channels, 64000);
        found = made.emplace(key, frame).first;
    }
    return found->second;
}

std::vector<uint8_t> silent_aac_frame(int rate, int channels) {
    static std::mutex lock;
    static std::map<std::pair<int, int>, std::vector<uint8_t>> made;
    std::lock_guard<std::mutex> guard(lock);
    auto const key = std::make_pair(rate, channels);
    auto found = made.find(key);
    if (found == made.end()) found = made.emplace(key, silent_frame_make(AV_CODEC_ID_AAC, rate, channels, 32000).bytes).first;
    return found->second;
}

int aac_object_type(uint8_t const* extradata, size_t extradataSize, uint8_t const* frame, size_t frameSize) {
    if (extradata != nullptr && extradataSize >= 2) {
        int const type = extradata[0] >> 3;
        return type == 31 ? 32 + (((extradata[0] & 7) << 3) | (extradata[1] >> 5)) : type;
    }
    if (frame != nullptr && frameSize >= 7 && frame[0] == 0xFF && (frame[1] & 0xF6) == 0xF0) {
        return ((frame[2] >> 6) & 3) + 1;
    }
    return 0;
}

std::vector<uint8_t> with_adts_header(std::vector<uint8_t> const& raw, uint8_t const* model, size_t modelSize) {
    if (model == nullptr || modelSize < 7 || raw.empty()) return {};
    std::vector<uint8_t> out(model, model + 7);
    out[1] |= 1;  // no CRC
    size_t const length = raw.size() + 7;
    out[3] = static_cast<uint8_t>((out[3] & 0xFC) | ((length >> 11) & 3));
    out[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
    out[6] = 0xFC;  // one raw data block, buffer fullness "variable"
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

}  // namespace quarlo
