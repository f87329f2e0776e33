/*
 * Collects one window of 16-bit PCM in a single buffer and, when told the input is over, encodes
 * it whole. Encode sends the first frame through start_window, which puts silence in front so the
 * window begins on a codec-frame boundary, and then appends each frame's samples. The closing null
 * pads the end, cuts the buffer into codec frames and passes them through the filter chain, which
 * converts the sample format, into the codec. Packets leave as new APFrames on the output queue.
 * Times count samples, and an encoder serves one window only.
 */
#include "codecs/audio_encoder.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "codecs/adts.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/threadbase.h"
#include "media/aplofile.h"
#include "media/ff_error.h"
#include "media/quarlo_filter_chain.h"

namespace {

// Codec ids leave the process in stored records with FFmpeg 4's numbers;
// the linked library must number these codecs the same way.
static_assert(AV_CODEC_ID_AAC == 86018 && AV_CODEC_ID_FLAC == 86028 && AV_CODEC_ID_EAC3 == 86056 &&
              AV_CODEC_ID_OPUS == 86076);

constexpr int kBytesPerSample = 2;  // interleaved signed 16-bit
constexpr int kSecondsPerWindow = 20;

// A codec without a format list gives false here, while lists_rate answers true for a missing
// list; the constructor therefore tests sample_fmts for null itself.
bool lists_format(AVCodec const* codec, AVSampleFormat fmt) {
    if (codec->sample_fmts == nullptr) return false;
    for (AVSampleFormat const* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == fmt) return true;
    }
    return false;
}

// True when the codec takes the rate (a codec that lists no rates takes any).
bool lists_rate(AVCodec const* codec, int rate) {
    if (codec->supported_samplerates == nullptr) return true;
    for (int const* r = codec->supported_samplerates; *r != 0; ++r) {
        if (*r == rate) return true;
    }
    return false;
}

// "48000, 24000, ..." for an error text.
std::string listed_rates(AVCodec const* codec) {
    std::string out;
    for (int const* r = codec->supported_samplerates; r != nullptr && *r != 0; ++r) {
        if (!out.empty()) out += ", ";
        out += std::to_string(*r);
    }
    return out;
}

// The first encoder for the id that takes 16-bit samples as they are, else
// the library's default encoder for it.
AVCodec const* find_encoder(AVCodecID id) {
    void* it = nullptr;
    while (AVCodec const* c = av_codec_iterate(&it)) {
        if (c->id == id && av_codec_is_encoder(c) && lists_format(c, AV_SAMPLE_FMT_S16)) return c;
    }
    return avcodec_find_encoder(id);
}

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

// The buffer is allocated last, because its size depends on the frame size that opening the codec
// fixes. The destructor does not run when the constructor throws, so the catch block frees the
// codec context itself.
AudioEncoder::AudioEncoder(int sampleRate, int srcChannels, int destChannels, int kbps, int mediaIndex, Queue* q,
                           unsigned codecId)
    : BaseAudioEncoder(q, srcChannels, destChannels),
      codecId_(codecId),
      mediaIndex_(static_cast<uint8_t>(mediaIndex)),
      chain_(std::make_unique<quarlo::AudioFilterChain>()) {
    if (q == nullptr) throw new Error("AudioEncoder needs an output queue");
    if (sampleRate <= 0 || destChannels < 1) {
        throw new Error("Invalid audio encoder settings: rate %d, %d channels", sampleRate, destChannels);
    }
    auto const id = static_cast<AVCodecID>(codecId);
    AVCodec const* codec = find_encoder(id);
    if (codec == nullptr) throw new Error("No Audio Encoder Found For AVCodecID: %d", static_cast<int>(codecId));

    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) throw new Error("Failed to create AVCodec Context");
    ctx_ = ctx;
    try {
        // One tick is one sample, so pts can be advanced by sample counts.
        ctx->time_base = AVRational{1, sampleRate};
        ctx->bit_rate = static_cast<int64_t>(kbps) * 1000;
        if (lists_format(codec, AV_SAMPLE_FMT_S16) || codec->sample_fmts == nullptr) {
            ctx->sample_fmt = AV_SAMPLE_FMT_S16;
        } else {
            // The first listed format becomes the codec's input; the filter chain converts the
            // 16-bit samples to it.
            ctx->sample_fmt = codec->sample_fmts[0];
        }
        ctx->sample_rate = sampleRate;
        av_channel_layout_default(&ctx->ch_layout, destChannels);
        // Only the native order keeps a channel mask in u.mask, which is read next for the filter
        // chain; a channel count without a standard layout ends here.
        if (ctx->ch_layout.order != AV_CHANNEL_ORDER_NATIVE) {
            throw new Error("No channel layout for %d audio channels", destChannels);
        }
        layout_ = static_cast<long long>(ctx->ch_layout.u.mask);
        if (id == AV_CODEC_ID_AAC) ctx->profile = FF_PROFILE_AAC_LOW;

        // append can drop channels but cannot make new ones.
        if (destChannels > srcChannels) {
            throw new Error("Audio encoder %s cannot make %d channels from %d", codec->name, destChannels,
                            srcChannels);
        }
        if (!lists_rate(codec, sampleRate)) {
            throw new Error("Audio encoder %s refused %d Hz (it takes %s Hz)", codec->name, sampleRate,
                            listed_rates(codec).c_str());
        }
        AVDictionary* opts = nullptr;
        int const opened = avcodec_open2(ctx, codec, &opts);
        av_dict_free(&opts);
        if (opened < 0) {
            throw new Error("Audio encoder %s refused %d Hz, %d channels, %s, %d kbps: %s", codec->name, sampleRate,
                            destChannels, av_get_sample_fmt_name(ctx->sample_fmt), kbps,
                            quarlo::av_error_text(opened).c_str());
        }
        // Every window is cut into whole codec frames; a codec that takes
        // frames of any size has no frame to cut to.
        if (ctx->frame_size <= 0) {
            throw new Error("Audio encoder %s has no fixed frame size", codec->name);
        }

        // With 1024-sample frames in stereo a frame is 1024 * 2 * 2 = 4096 bytes; at 48000 Hz the
        // window limit below is 48000 * 2 * 2 * 20 = 3840000 bytes.
        size_t const frameBytes = static_cast<size_t>(ctx->frame_size) * destChannels * kBytesPerSample;
        inBuffLen_ = static_cast<size_t>(sampleRate) * destChannels * kBytesPerSample * kSecondsPerWindow;
        // Room for the silence before the first sample and for padding the
        // last frame, both shorter than a frame.
        allocLen_ = inBuffLen_ + 2 * frameBytes;
        inBuff_ = static_cast<unsigned char*>(QuarloMalloc(allocLen_));
        curInBuff_ = curInOut_ = inBuff_;
    } catch (...) {
        avcodec_free_context(&ctx_);
        throw;
    }
}

AudioEncoder::~AudioEncoder() {
    avcodec_free_context(&ctx_);
    QuarloFree(inBuff_);
}

int AudioEncoder::frame_size() const { return ctx_->frame_size; }

APAudioCodecInfo* AudioEncoder::GetOutputCodecInfo() const {
    auto* info = new APAudioCodecInfo();
    info->mediaIndex = mediaIndex_;
    info->codecID = static_cast<int32_t>(codecId_);
    info->codec4CC = ctx_->codec_tag;
    info->sampleFormat = static_cast<uint16_t>(ctx_->sample_fmt);
    info->channels = static_cast<uint8_t>(destChannels);
    info->sampleRate = static_cast<uint32_t>(ctx_->sample_rate);
    if (ctx_->extradata != nullptr && ctx_->extradata_size > 0) {
        info->extradata.assign(ctx_->extradata, static_cast<size_t>(ctx_->extradata_size));
    }
    return info;
}

void AudioEncoder::Encode(APFrame* frame) {
    if (frame == nullptr) {
        // With nothing buffered, encode_window cuts no frames and goes straight to flushing the
        // chain and the codec.
        if (!spent_) encode_window();
        spent_ = true;
        return;
    }
    if (spent_) throw new Error("AudioEncoder: audio after the end of its window");
    // An empty buffer means the window has not begun. Only the pts of the frame that starts it
    // counts: later samples are laid directly behind the earlier ones, whatever their pts, so gaps
    // in the input are not kept.
    if (curInBuff_ == inBuff_) start_window(frame->pts);
    append(frame->data.bytes(), frame->data.size());
    // Encoding waits for the end of the window, so every packet carries the opaque of the last
    // frame taken.
    opaque_ = frame->opaque;
}

void AudioEncoder::start_window(int64_t pts) {
    // The window's first codec frame starts on a multiple of the frame size
    // of the sample clock, so that windows encoded apart line up.
    nextPts_ = pts;
    int64_t const fs = ctx_->frame_size;
    // In C++ the remainder of a negative pts is negative or zero, so the frame size is added and
    // the remainder taken again. With frames of 1024, pts 2500 gives r = 452 and a start at 2048;
    // pts -100 gives r = 924 and a start at -1024.
    int64_t const r = ((pts % fs) + fs) % fs;
    silenceLen_ = static_cast<size_t>(r) * destChannels * kBytesPerSample;
    if (r != 0) {
        std::memset(curInBuff_, 0, silenceLen_);
        curInBuff_ += silenceLen_;
        nextPts_ = pts - r;
    }
}

void AudioEncoder::append(unsigned char const* p, size_t n) {
    if (p == nullptr || n == 0) return;
    // The silence in front does not count toward the 20 seconds; allocLen_ has separate room for
    // it.
    size_t const buffered = static_cast<size_t>(curInBuff_ - inBuff_) - silenceLen_;
    if (destChannels < srcChannels) {
        // Keep the first destChannels channels of every sample.
        size_t const bytesPerInputSample = static_cast<size_t>(srcChannels) * kBytesPerSample;
        size_t const bytesPerOutputSample = static_cast<size_t>(destChannels) * kBytesPerSample;
        // Input must hold whole samples, since the loop steps by a full input sample; from 6
        // channels to 2 it copies the first 4 of every 12 bytes.
        QZ_ASSERT(n % bytesPerInputSample == 0);
        size_t const samples = n / bytesPerInputSample;
        size_t const out = samples * bytesPerOutputSample;
        if (buffered + out > inBuffLen_) {
            throw new Error("Too much audio for slice: %d + %d > %d", static_cast<int>(buffered),
                            static_cast<int>(out), static_cast<int>(inBuffLen_));
        }
        for (size_t i = 0; i < samples; ++i) {
            std::memcpy(curInBuff_, p + i * bytesPerInputSample, bytesPerOutputSample);
            curInBuff_ += bytesPerOutputSample;
        }
        return;
    }
    // The constructor refused more output than input channels, so the counts are equal here and
    // the bytes go in unchanged.
    if (buffered + n > inBuffLen_) {
        throw new Error("Too much audio for slice: %d + %d > %d", static_cast<int>(buffered), static_cast<int>(n),
                        static_cast<int>(inBuffLen_));
    }
    std::memcpy(curInBuff_, p, n);
    curInBuff_ += n;
}

void AudioEncoder::encode_window() {
    int const channels = ctx_->ch_layout.nb_channels;
    size_t const bytesPerSample = kBytesPerSample;
    size_t const F = static_cast<size_t>(ctx_->frame_size) * channels * bytesPerSample;
    curInOut_ = inBuff_;
    size_t const buffered = static_cast<size_t>(curInBuff_ - inBuff_);
    // The outer remainder makes the padding 0 when the audio already ends on a frame boundary.
    // With F = 4096 and 10000 bytes buffered, 10000 % 4096 = 1808, so 2288 bytes of silence fill
    // up the third frame.
    size_t const pad = (F - buffered % F) % F;
    std::memset(curInBuff_, 0, pad);
    curInBuff_ += pad;

    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!frame) throw new Error("Out of memory");
    for (;;) {
        QZ_ASSERT(curInOut_ <= curInBuff_);
        unsigned char* const end = std::min(curInBuff_, curInOut_ + F);
        int const n = static_cast<int>((end - curInOut_) / (channels * bytesPerSample));
        // The padding made the length a multiple of F, so this is reached only when everything has
        // been cut. The chain is ended and emptied first because the codec accepts no more frames
        // once it has been sent null.
        if (n < 1) {
            QZ_ASSERT(curInOut_ == curInBuff_);
            chain_->push(nullptr);
            drain_chain();
            encode_frame(nullptr);
            return;
        }
        if (chain_->setup(AVRational{1, ctx_->sample_rate}, AV_SAMPLE_FMT_S16, ctx_->sample_rate, layout_,
                         ctx_->sample_fmt, ctx_->sample_rate, layout_, nullptr)) {
            dlog("[AUDIO %d] AudioEncoder filters: %s", mediaIndex_, chain_->filters_desc().c_str());
        }
        // Unreferencing also resets the fields, so format, rate, pts and layout are set again for
        // each frame.
        av_frame_unref(frame.get());
        frame->nb_samples = n;
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = ctx_->sample_rate;
        frame->pts = nextPts_;
        av_channel_layout_copy(&frame->ch_layout, &ctx_->ch_layout);
        size_t const frameSize = static_cast<size_t>(end - curInOut_);
        QZ_ASSERT(frameSize / (channels * bytesPerSample) == static_cast<size_t>(ctx_->frame_size));
        // This points the frame into the window buffer without copying; alignment 1 means no
        // padding, so the size is exactly that of the samples.
        int const err = avcodec_fill_audio_frame(frame.get(), channels, AV_SAMPLE_FMT_S16, curInOut_,
                                                 static_cast<int>(frameSize), 1);
        if (err < 0) {
            elog("AudioEncoder: failed to fill out frame: %s", quarlo::av_error_text(err).c_str());
            QZ_ASSERT(false);
            return;
        }
        curInOut_ = end;
        nextPts_ += n;
        // The chain copies the samples: the frame does not own them.
        chain_->push(frame.get());
        drain_chain();
    }
}

void AudioEncoder::drain_chain() {
    quarlo::AvFrm out;
    AVRational tb{0, 1};
    while (chain_->pull(&out, tb)) {
        out.pts = av_rescale_q(out.pts, tb, AVRational{1, ctx_->sample_rate});
        encode_frame(&out);
    }
}

// A null frame starts the codec's flush. EAGAIN means its output must be read before it takes
// more, so the packets are fetched and the same frame is sent once more. Failures other than end
// of stream are logged and the window goes on.
void AudioEncoder::encode_frame(AVFrame* frame) {
    int err = avcodec_send_frame(ctx_, frame);
    if (err == AVERROR(EAGAIN)) {
        drain_codec();
        err = avcodec_send_frame(ctx_, frame);
    }
    if (err < 0 && err != AVERROR_EOF) {
        elog("AudioEncoder: failed to send frame to encoder: %s", quarlo::av_error_text(err).c_str());
    }
    drain_codec();
}

void AudioEncoder::drain_codec() {
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    if (!pkt) throw new Error("Out of memory");
    for (;;) {
        int const err = avcodec_receive_packet(ctx_, pkt.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
        if (err < 0) {
            elog("AudioEncoder: failed to pull packet from encoder: %s", quarlo::av_error_text(err).c_str());
            return;
        }
        // FLAC ends its stream with a packet that only updates the stream
        // info: it holds no audio and would be an empty frame downstream.
        if (pkt->size <= 0) {
            av_packet_unref(pkt.get());
            continue;
        }
        auto* f = new APFrame();
        f->mediaIndex = mediaIndex_;
        f->flags = AP_FRAME_KEY;
        f->dts = pkt->dts;
        f->pts = pkt->pts;
        f->dur = static_cast<uint64_t>(pkt->duration);
        f->opaque = opaque_;
        // AAC packets pass through aac_to_adts together with the codec's extradata; packets of
        // other codecs go out as they are.
        if (codecId_ == AV_CODEC_ID_AAC) {
            auto raw = std::make_shared<Buffer>(pkt->data, static_cast<size_t>(pkt->size));
            auto asc = std::make_shared<Buffer>(ctx_->extradata, static_cast<size_t>(std::max(0, ctx_->extradata_size)));
            std::shared_ptr<Buffer> adts;
            try {
                adts = quarlo::aac_to_adts(raw, asc);
            } catch (...) {
                // f is a plain pointer that nothing else owns yet, so it is deleted before the
                // exception goes on.
                delete f;
                throw;
            }
            // Getting the same buffer back means there is nothing new to share, and the packet's
            // bytes are assigned; otherwise the frame shares the returned buffer.
            if (adts == raw) {
                f->data.assign(pkt->data, static_cast<size_t>(pkt->size));
            } else {
                f->data.data_ = adts;
            }
        } else {
            f->data.assign(pkt->data, static_cast<size_t>(pkt->size));
        }
        av_packet_unref(pkt.get());
        outQ->Put(f, 0);
    }
}
