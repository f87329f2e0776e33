// Compressed input of a live job: the host declares one H.264-like video
// stream and one audio stream by their FFmpeg codec ids and hands over
// packets; the job decodes them with decoders it keeps and feeds the
// pictures and samples into the same live frame input as raw frames.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "api/quarlo_calls.h"
#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "api/quarlo_live_job.h"
#include "core/exception.h"
#include "core/mem.h"
#include "vusk-dralox.h"

namespace quarlo::capi {

struct DecodeInfo {
    AVCodec const* videoCodec = nullptr;
    AVCodecContext* videoCtx = nullptr;
    AVDictionary* videoOpts = nullptr;
    AVFrame* picture = nullptr;  // reused for every decoded picture
    AVCodec const* audioCodec = nullptr;
    AVCodecContext* audioCtx = nullptr;
    AVDictionary* audioOpts = nullptr;
    AVFrame* samples = nullptr;  // reused for every decoded audio frame
    // Point at the caller's bytes only during a call.
    AVPacket* audioPkt = nullptr;
    AVPacket* videoPkt = nullptr;
    int64_t lastVideoPts = AV_NOPTS_VALUE;
    int videoIndex = -1;
    int audioIndex = -1;
    // What the streams were declared as: decoded pictures and samples must
    // match, since the frame input reads them by these values.
    int videoWidth = 0;
    int videoHeight = 0;
    int videoFormat = AV_PIX_FMT_NONE;
    int audioChannels = 0;
    // One packet's decoded audio, in the declared track's format (16-bit
    // interleaved).
    uint8_t* pcm = nullptr;
    size_t pcmSize = 0;
    int64_t audioSampleCount = 0;  // running, the audio track's pts
    SwrContext* toS16 = nullptr;
    AVChannelLayout toS16Layout{};
    int toS16Format = AV_SAMPLE_FMT_NONE;
    int toS16Rate = 0;
};

void DecodeInfoDeleter::operator()(DecodeInfo* info) const noexcept {
    if (info == nullptr) return;
    avcodec_free_context(&info->videoCtx);
    av_dict_free(&info->videoOpts);
    av_frame_free(&info->picture);
    avcodec_free_context(&info->audioCtx);
    av_dict_free(&info->audioOpts);
    av_frame_free(&info->samples);
    av_packet_free(&info->audioPkt);
    av_packet_free(&info->videoPkt);
    swr_free(&info->toS16);
    av_channel_layout_uninit(&info->toS16Layout);
    QuarloFree(info->pcm);
    delete info;
}

namespace {

// The PCM buffer: room for one packet's audio of this many channels.
constexpr size_t kEncodedPcmPerChannel = 655360;
constexpr size_t kEncodedPcmMinimum = 192000 + 64;
// Rounds of "try again" on one packet before the decoder counts as stuck.
constexpr int kEncodedMaxRounds = 1024;

std::string encoded_av_text(int err) {
    char text[64] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

// A packet that cannot be decoded or handed on: the log line says what
// failed, and the Error raised with the same text becomes the job's text
// (the frame rule answers 7); the decode state stays usable.
[[noreturn]] void encoded_fail(char const* format, ...) QZ_PRINTF(1, 2);
void encoded_fail(char const* format, ...) {
    va_list args;
    va_start(args, format);
    std::string const text = quarlo::vstrfmt(format, args);
    va_end(args);
    elog("%s", text.c_str());
    throw new Error("QZSendEncodedFrame: %s", text.c_str());
}

// _SetupDecodeInfo: the job's decode state, made on first use.
DecodeInfo* setup_decode_info(_QuarloJob* job) {
    if (job->decode_info) return job->decode_info.get();
    std::unique_ptr<DecodeInfo, DecodeInfoDeleter> info(new DecodeInfo());
    info->audioPkt = av_packet_alloc();
    info->videoPkt = av_packet_alloc();
    if (info->audioPkt == nullptr || info->videoPkt == nullptr) throw new Error("Out of memory");
    job->decode_info = std::move(info);
    return job->decode_info.get();
}

// A copy of the host's extradata for a codec context, which frees it with
// FFmpeg's allocator and reads past its end by the input padding.
void encoded_set_extradata(AVCodecContext* ctx, int size, uint8_t const* data) {
    if (size <= 0 || data == nullptr) return;
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata == nullptr) throw new Error("Out of memory");
    std::memcpy(ctx->extradata, data, static_cast<size_t>(size));
    ctx->extradata_size = size;
}

// The decoder for codecId of the given kind, or null with the reason as
// the login's text.
AVCodec const* encoded_find_decoder(_QuarloJob* job, int codecId, AVMediaType type, char const* call) {
    AVCodec const* codec = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
    if (codec != nullptr && codec->type == type) return codec;
    (void)refuse(job, "%s: no %s decoder for codec id %d", call, type == AVMEDIA_TYPE_VIDEO ? "video" : "audio",
                 codecId);
    return nullptr;
}

// A decoder being declared: its context, options and reusable frame, freed
// unless release() hands them to the decode state.
struct EncodedDecoder {
    AVCodec const* codec;
    AVCodecContext* ctx = nullptr;
    AVDictionary* opts = nullptr;
    AVFrame* frame = nullptr;

    explicit EncodedDecoder(AVCodec const* c) : codec(c), ctx(avcodec_alloc_context3(c)), frame(av_frame_alloc()) {
        if (ctx == nullptr || frame == nullptr) {
            free_all();
            throw new Error("Out of memory");
        }
    }
    ~EncodedDecoder() { free_all(); }
    EncodedDecoder(EncodedDecoder const&) = delete;
    EncodedDecoder& operator=(EncodedDecoder const&) = delete;

    // Copies the extradata and opens the decoder: true, or false with the
    // reason logged.
    bool open(int extradataSize, uint8_t const* extradata, char const* call) {
        encoded_set_extradata(ctx, extradataSize, extradata);
        int const err = avcodec_open2(ctx, codec, &opts);
        if (err >= 0) return true;
        elog("%s: cannot open the %s decoder: %s", call, codec->name, encoded_av_text(err).c_str());
        return false;
    }
    void release(AVCodecContext** c, AVDictionary** o, AVFrame** f) {
        *c = std::exchange(ctx, nullptr);
        *o = std::exchange(opts, nullptr);
        *f = std::exchange(frame, nullptr);
    }

private:
    void free_all() {
        avcodec_free_context(&ctx);
        av_dict_free(&opts);
        av_frame_free(&frame);
    }
};

// The declared audio track's 16-bit interleaved samples of frame into out
// (room bytes): the byte count; fails when they do not fit or cannot be
// converted.
int64_t encoded_to_s16(DecodeInfo& info, AVFrame const* frame, uint8_t* out, size_t room) {
    int const channels = frame->ch_layout.nb_channels;
    if (channels != info.audioChannels) {
        encoded_fail("_DecodeAudio: failed to pull frame from decoder: %d channels decoded, %d declared", channels,
                     info.audioChannels);
    }
    int const bytes = av_samples_get_buffer_size(nullptr, channels, frame->nb_samples, AV_SAMPLE_FMT_S16, 1);
    if (bytes < 0 || static_cast<size_t>(bytes) > room) {
        encoded_fail("_DecodeAudio: failed to pull frame from decoder: %d samples of %d channels exceed the %zu-byte "
                     "buffer",
                     frame->nb_samples, channels, info.pcmSize);
    }
    if (info.toS16 == nullptr || info.toS16Format != frame->format || info.toS16Rate != frame->sample_rate ||
        av_channel_layout_compare(&info.toS16Layout, &frame->ch_layout) != 0) {
        swr_free(&info.toS16);
        av_channel_layout_uninit(&info.toS16Layout);
        // FFmpeg 5.1 takes the layouts without const; it only reads them.
        auto* layout = const_cast<AVChannelLayout*>(&frame->ch_layout);
        int err = swr_alloc_set_opts2(&info.toS16, layout, AV_SAMPLE_FMT_S16, frame->sample_rate, layout,
                                      static_cast<AVSampleFormat>(frame->format),
                                      frame->sample_rate, 0, nullptr);
        if (err >= 0) err = swr_init(info.toS16);
        if (err >= 0) err = av_channel_layout_copy(&info.toS16Layout, &frame->ch_layout);
        if (err < 0) {
            swr_free(&info.toS16);
            encoded_fail("_DecodeAudio: failed to pull frame from decoder: %s", encoded_av_text(err).c_str());
        }
        info.toS16Format = frame->format;
        info.toS16Rate = frame->sample_rate;
    }
    uint8_t* planes[1] = {out};
    int const got = swr_convert(info.toS16, planes, frame->nb_samples, const_cast<uint8_t const**>(frame->extended_data),
                                frame->nb_samples);
    if (got < 0) encoded_fail("_DecodeAudio: failed to pull frame from decoder: %s", encoded_av_text(got).c_str());
    return static_cast<int64_t>(got) * channels * 2;
}

int decode_audio(_QuarloJob* job, DecodeInfo& info, uint8_t* data, int size) {
    AVPacket* const pkt = info.audioPkt;
    pkt->data = data;
    pkt->size = size;
    size_t written = 0;
    int64_t decoded = 0;
    int sent = avcodec_send_packet(info.audioCtx, pkt);
    for (int round = 0;; ++round) {
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            encoded_fail("_DecodeAudio: failed to send packet to decoder: %s", encoded_av_text(sent).c_str());
        }
        for (;;) {
            int const err = avcodec_receive_frame(info.audioCtx, info.samples);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
            if (err < 0) {
                encoded_fail("_DecodeAudio: failed to pull frame from decoder: %s", encoded_av_text(err).c_str());
            }
            // The decoded frame goes whatever the conversion gives.
            struct Unref {
                AVFrame* frame;
                ~Unref() { av_frame_unref(frame); }
            } unref{info.samples};
            int64_t const bytes = encoded_to_s16(info, info.samples, info.pcm + written, info.pcmSize - written);
            int const samples = info.samples->nb_samples;
            written += static_cast<size_t>(bytes);
            decoded += samples;
        }
        if (sent != AVERROR(EAGAIN)) break;
        if (round >= kEncodedMaxRounds) {
            encoded_fail("_DecodeAudio: failed to send packet to decoder: the decoder takes no more input");
        }
        sent = avcodec_send_packet(info.audioCtx, pkt);
    }
    pkt->data = nullptr;
    pkt->size = 0;
    if (written == 0) return kOk;
    int const result = QZSendFrameWithDolbyMetadata(job, info.audioIndex, info.pcm, static_cast<int>(written), 0,
                                                    nullptr, 0, nullptr, true, info.audioSampleCount);
    info.audioSampleCount += decoded;
    return result;
}

// The first timestamp of the picture that is set; 0 when none is.
int64_t encoded_picture_pts(AVFrame const* picture, int64_t given) {
    for (int64_t const t : {picture->pts, picture->best_effort_timestamp, given,
                            picture->reordered_opaque}) {
        if (t != AV_NOPTS_VALUE) return t;
    }
    return 0;
}

// The picture in one block of the declared size, planes one after another;
// fails when it cannot be copied.
uint8_t* encoded_copy_picture(DecodeInfo const& info, AVFrame const* picture, int* length) {
    if (picture->width != info.videoWidth || picture->height != info.videoHeight ||
        picture->format != info.videoFormat) {
        char const* decodedName = av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture->format));
        char const* declaredName = av_get_pix_fmt_name(static_cast<AVPixelFormat>(info.videoFormat));
        encoded_fail("_DecodeVideo: failed to copy frame: %dx%d %s decoded, %dx%d %s declared", picture->width,
                     picture->height, decodedName != nullptr ? decodedName : "?", info.videoWidth, info.videoHeight,
                     declaredName != nullptr ? declaredName : "?");
    }
    auto const format = static_cast<AVPixelFormat>(info.videoFormat);
    int const size = av_image_get_buffer_size(format, info.videoWidth, info.videoHeight, 1);
    if (size <= 0) encoded_fail("_DecodeVideo: failed to copy frame: %s", encoded_av_text(size).c_str());
    auto* block = static_cast<uint8_t*>(QuarloMalloc(static_cast<size_t>(size)));
    int const copied = av_image_copy_to_buffer(block, size, picture->data, picture->linesize, format,
                                               info.videoWidth, info.videoHeight, 1);
    if (copied < 0) {
        QuarloFree(block);
        encoded_fail("_DecodeVideo: failed to copy frame: %s", encoded_av_text(copied).c_str());
    }
    *length = size;
    return block;
}

int decode_video(_QuarloJob* job, DecodeInfo& info, uint8_t* data, int size, int64_t pts) {
    AVPacket* const pkt = info.videoPkt;
    pkt->data = data;
    pkt->size = size;
    pkt->pts = pkt->dts = pts;
    info.videoCtx->reordered_opaque = pts;
    struct Detach {
        AVPacket* pkt;
        ~Detach() {
            pkt->data = nullptr;
            pkt->size = 0;
        }
    } detach{pkt};
    int sent = avcodec_send_packet(info.videoCtx, pkt);
    for (int round = 0;; ++round) {
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            encoded_fail("_DecodeVideo: failed to send packet to decoder: %s", encoded_av_text(sent).c_str());
        }
        for (;;) {
            int const err = avcodec_receive_frame(info.videoCtx, info.picture);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
            if (err < 0) {
                encoded_fail("_DecodeVideo: failed to pull frame from decoder: %s", encoded_av_text(err).c_str());
            }
            int64_t const t = encoded_picture_pts(info.picture, pts);
            if (info.lastVideoPts != AV_NOPTS_VALUE && t <= info.lastVideoPts) {
                log("%lld <= %lld, skipping", static_cast<long long>(t), static_cast<long long>(info.lastVideoPts));
                av_frame_unref(info.picture);
                // The picture is dropped; the decoder keeps the rest. A
                // packet the decoder did not take yet is offered again.
                break;
            }
            info.lastVideoPts = t;
            int length = 0;
            uint8_t* block = nullptr;
            try {
                block = encoded_copy_picture(info, info.picture, &length);
            } catch (...) {
                av_frame_unref(info.picture);
                throw;
            }
            av_frame_unref(info.picture);
            int const result = QZSendFrameWithDolbyMetadata(job, info.videoIndex, block, length, 0, nullptr, 0,
                                                            nullptr, false, t);
            if (result == kParameterError) QuarloFree(block);  // 4: the block stays the caller's
            if (result != kOk) {
                log("Returning earlier from video decode %d", result);
                return result;
            }
        }
        if (sent != AVERROR(EAGAIN)) return kOk;
        if (round >= kEncodedMaxRounds) {
            encoded_fail("_DecodeVideo: failed to send packet to decoder: the decoder takes no more input");
        }
        sent = avcodec_send_packet(info.videoCtx, pkt);
    }
}

}  // namespace
}  // namespace quarlo::capi

extern "C" {

int QZSetEncodedVideoInfo(_QuarloJob* job, int codecId, int width, int height, int pixelFormat, int extradataSize,
                          uint8_t* extradata) {
    using namespace quarlo::capi;
    if (job == nullptr) return kTrackRefused;
    if (job->decode_info && job->decode_info->videoIndex >= 0) {
        (void)refuse(job, "QZSetEncodedVideoInfo: the video stream is declared already");
        return kTrackRefused;
    }
    if (live_tracks_closed(job)) return refuse_late_track(job, "QZSetEncodedVideoInfo");
    // The decoded pictures go to a live track: what it cannot take is
    // refused before a decoder is opened for it.
    std::string const refusal = live_video_refusal(width, height, pixelFormat);
    if (!refusal.empty()) {
        (void)refuse(job, "QZSetEncodedVideoInfo: %s", refusal.c_str());
        return kTrackRefused;
    }
    AVCodec const* codec = encoded_find_decoder(job, codecId, AVMEDIA_TYPE_VIDEO, "QZSetEncodedVideoInfo");
    if (codec == nullptr) return kTrackRefused;
    int const rc = guarded(job, Rule::Check, [&] {
        DecodeInfo* info = setup_decode_info(job);
        EncodedDecoder decoder(codec);
        AVCodecContext* ctx = decoder.ctx;
        ctx->codec_type = AVMEDIA_TYPE_VIDEO;
        ctx->codec_id = codec->id;
        ctx->width = width;
        ctx->height = height;
        ctx->pix_fmt = static_cast<AVPixelFormat>(pixelFormat);
        ctx->sample_aspect_ratio = AVRational{1, 1};
        // Still in FFmpeg 5.1 (deprecated): decoders that can take a
        // stream cut anywhere are told the host's packets may be cut so.
        if ((codec->capabilities & AV_CODEC_CAP_TRUNCATED) != 0) ctx->flags |= AV_CODEC_FLAG_TRUNCATED;
        ctx->workaround_bugs = FF_BUG_AUTODETECT;
        ctx->error_concealment = FF_EC_GUESS_MVS | FF_EC_DEBLOCK;
        ctx->err_recognition = AV_EF_CAREFUL;
        ctx->skip_loop_filter = AVDISCARD_DEFAULT;
        ctx->skip_frame = AVDISCARD_DEFAULT;
        if (!decoder.open(extradataSize, extradata, "QZSetEncodedVideoInfo")) return static_cast<int>(kTrackRefused);
        int const format = ctx->pix_fmt;
        int const index = QZSetVideoInfo(job, width, height, format, 1, 1);
        if (index < 0) return static_cast<int>(kTrackRefused);
        info->videoCodec = codec;
        decoder.release(&info->videoCtx, &info->videoOpts, &info->picture);
        info->videoIndex = index;
        info->videoWidth = width;
        info->videoHeight = height;
        info->videoFormat = format;
        return index;
    });
    return rc >= 0 ? rc : kTrackRefused;
}

int QZSetEncodedAudioInfo(_QuarloJob* job, int codecId, int sampleFormat, int sampleRate, int channels,
                          int extradataSize, uint8_t* extradata) {
    using namespace quarlo::capi;
    if (job == nullptr) return kTrackRefused;
    if (job->decode_info && job->decode_info->audioIndex >= 0) {
        (void)refuse(job, "QZSetEncodedAudioInfo: the audio stream is declared already");
        return kTrackRefused;
    }
    if (live_tracks_closed(job)) return refuse_late_track(job, "QZSetEncodedAudioInfo");
    if (sampleFormat < AV_SAMPLE_FMT_NONE || sampleFormat >= AV_SAMPLE_FMT_NB) {
        (void)refuse(job, "QZSetEncodedAudioInfo: sample format %d is no format FFmpeg knows", sampleFormat);
        return kTrackRefused;
    }
    // The decoded samples go to a live track: what it cannot take is
    // refused before a decoder is opened for it.
    std::string const refusal = live_audio_refusal(sampleRate, channels);
    if (!refusal.empty()) {
        (void)refuse(job, "QZSetEncodedAudioInfo: %s", refusal.c_str());
        return kTrackRefused;
    }
    AVCodec const* codec = encoded_find_decoder(job, codecId, AVMEDIA_TYPE_AUDIO, "QZSetEncodedAudioInfo");
    if (codec == nullptr) return kTrackRefused;
    int const rc = guarded(job, Rule::Check, [&] {
        DecodeInfo* info = setup_decode_info(job);
        EncodedDecoder decoder(codec);
        AVCodecContext* ctx = decoder.ctx;
        ctx->codec_type = AVMEDIA_TYPE_AUDIO;
        ctx->sample_fmt = static_cast<AVSampleFormat>(sampleFormat);
        ctx->sample_rate = sampleRate;
        av_channel_layout_default(&ctx->ch_layout, channels);
        if (!decoder.open(extradataSize, extradata, "QZSetEncodedAudioInfo")) return static_cast<int>(kTrackRefused);
        size_t const pcmSize =
            std::max(static_cast<size_t>(channels) * kEncodedPcmPerChannel + 64, kEncodedPcmMinimum);
        std::unique_ptr<uint8_t, void (*)(void*)> pcm(static_cast<uint8_t*>(QuarloMalloc(pcmSize)), &QuarloFree);
        std::memset(pcm.get(), 0, pcmSize);
        int const index = QZAddAudioTrackInfo(job, sampleRate, channels, channels == 1 ? 2 : 3);
        if (index < 0) return static_cast<int>(kTrackRefused);
        info->audioCodec = codec;
        decoder.release(&info->audioCtx, &info->audioOpts, &info->samples);
        info->pcm = pcm.release();
        info->pcmSize = pcmSize;
        info->audioChannels = channels;
        info->audioIndex = index;
        return index;
    });
    return rc >= 0 ? rc : kTrackRefused;
}

int QZSendEncodedFrame(_QuarloJob* job, int track, uint8_t* data, int size, int64_t pts) {
    using namespace quarlo::capi;
    if (job == nullptr) return refuse_without_job("QZSendEncodedFrame");
    DecodeInfo* const info = job->decode_info.get();
    if (info == nullptr) return refuse(job, "QZSendEncodedFrame: no compressed stream is declared");
    bool const audio = track >= 0 && track == info->audioIndex;
    bool const video = !audio && track >= 0 && track == info->videoIndex;
    // Nothing would decode the packet: refused, not answered as sent.
    if (!audio && !video) return refuse(job, "QZSendEncodedFrame: track %d is no declared compressed stream", track);
    // An empty packet would put the decoder into draining for good.
    if (data == nullptr || size <= 0) return refuse(job, "QZSendEncodedFrame: a packet of %d bytes", size);
    return guarded(job, Rule::Frame,
                   [&] { return audio ? decode_audio(job, *info, data, size) : decode_video(job, *info, data, size, pts); });
}

}  // extern "C"
