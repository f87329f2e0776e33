/*
 * Encodes six-channel 16-bit PCM as E-AC-3, collecting input of arbitrary length into frames of
 * 1536 samples. Encode copies samples into ring_, encode_buffered cuts whole frames from it, and
 * encode_one converts each to float, passes it to FFmpeg and queues the resulting packets. The
 * codec opens on the first frame, whose metadata record also fixes whether decoded Dolby input is
 * accepted later. Output times come from a running clock, outPts_, which starts at the first
 * frame's pts and jumps forward over large gaps. A null frame pads out and encodes what is left.
 */
#include "codecs/dolby_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "core/exception.h"
#include "core/threadbase.h"
#include "media/aplofile.h"
#include "media/ff_error.h"

namespace {

// Used for both channel counts. At 48000 Hz a frame of 1536 samples lasts 32 ms, so 256 kbit/s
// comes to 1024 bytes a frame.
constexpr int kDolbyEncoderKbps = 256;
constexpr uint32_t kDolbyEncoderTag = 0x65633320;  // "ec3 "

// Lo/Ro of a 5.1 sample (FL FR FC LFE SL SR), scaled so that full-scale
// inputs on every channel cannot clip.
constexpr float kDolbyDownmixLevel = 0.7071f;
// The front, centre and surround weights add up to 1 + 2 * 0.7071 = 2.4142, so the factor is about
// 0.4142 and three full-scale inputs sum to full scale.
constexpr float kDolbyDownmixNorm = 1.0f / (1.0f + 2 * kDolbyDownmixLevel);

}  // namespace

DolbyEncoder::DolbyEncoder(int mediaIndex, Queue* q, std::shared_ptr<APAudioCodecInfo> const& info, bool sixChannel,
                           std::string const&)
    : BaseAudioEncoder(q, info ? info->channels : 0, sixChannel ? 6 : 2),
      mediaIndex_(static_cast<uint8_t>(mediaIndex)),
      sixChannel_(sixChannel),
      ring_(kRingValues, 0) {
    std::memset(&defaults_, 0, sizeof defaults_);
    // Has to be set after the clearing: zero is kDolbyInputDecoded, so an all-zero record would
    // pass plain PCM off as decoded Dolby.
    defaults_.inputKind = quarlo::kDolbyInputPcm;
}

DolbyEncoder::~DolbyEncoder() {
    // FFmpeg's free functions accept null, so this also holds when no frame ever came and nothing
    // was opened.
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

// Reads nothing from the codec context, so it can be called before the first frame. The
// sub-indexes must match those encode_one puts on the packets.
APAudioCodecInfo* DolbyEncoder::GetOutputCodecInfo() const {
    auto* ai = new APAudioCodecInfo();
    ai->mediaIndex = mediaIndex_;
    ai->mediaSubIndex = sixChannel_ ? 1 : 2;
    ai->codecID = AV_CODEC_ID_EAC3;
    ai->codec4CC = kDolbyEncoderTag;
    ai->sampleFormat = AV_SAMPLE_FMT_FLTP;
    ai->channels = static_cast<uint8_t>(sixChannel_ ? 6 : 2);
    ai->sampleRate = 48000;
    return ai;
}

// Called once by Encode, with the first frame's record or the PCM defaults.
void DolbyEncoder::open(quarlo::dolby_dec_mdat const& sys) {
    std::fprintf(stderr, "dptrans_sys_params %d %d %d %d\n", sys.inputKind, sys.evolution, sys.sysValue3,
                 sys.sysValue5);
    // Fixed for the life of the encoder: check_transcode later refuses decoded input if the first
    // frame was plain PCM.
    transcoderDecoded_ = sys.inputKind != quarlo::kDolbyInputPcm;
    elog("Initialize Encoder");
    AVCodec const* codec = avcodec_find_encoder(AV_CODEC_ID_EAC3);
    if (codec == nullptr) throw new Error("ddpi_enc_query Fatal error %d", -1);
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (ctx_ == nullptr || frame_ == nullptr || packet_ == nullptr) throw new Error("couldn't allocate static params");
    ctx_->sample_rate = 48000;
    ctx_->time_base = AVRational{1, 48000};
    ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx_->bit_rate = static_cast<int64_t>(kDolbyEncoderKbps) * 1000;
    av_channel_layout_uninit(&ctx_->ch_layout);
    // The default layouts for 6 and 2 channels are 5.1 and stereo; encode_one fills the planes in
    // that channel order.
    av_channel_layout_default(&ctx_->ch_layout, sixChannel_ ? 6 : 2);
    int const err = avcodec_open2(ctx_, codec, nullptr);
    if (err < 0) throw new Error("ddpi_enc_open Fatal error %d (%s)", err, quarlo::av_error_text(err).c_str());
    // The ring arithmetic, the sample loops and the output clock are all built on 1536 samples, so
    // another frame size cannot be used.
    if (ctx_->frame_size != kFrameSamples) {
        throw new Error("ddpi_enc_open Fatal error: frames of %d samples, not %d", ctx_->frame_size, kFrameSamples);
    }
    // The library accounts for its own start-up padding: nothing is discarded
    // here and nothing needs pushing out at the end.
    delayCount_ = 0;
    flushDelay_ = 0;
    std::fprintf(stderr, "Encoder Delay %d, %d\n", delayCount_, flushDelay_);
}

// Frames may have any length: samples short of a whole frame wait in ring_ for the next call. A
// null frame flushes without sending FFmpeg its end-of-stream signal, so more input may follow it.
void DolbyEncoder::Encode(APFrame* frame) {
    if (frame == nullptr) {
        // Nothing was ever encoded, so there is nothing to flush.
        if (ctx_ == nullptr) return;
        // The input ends: its last samples are padded with silence to whole
        // frames, far enough that the codec's own look-ahead (initial
        // padding) has them all, rather than dropped. Input that ended on a
        // whole frame still has its last samples in the look-ahead.
        int const left = (writeIndex_ - readIndex_) / kInputChannels;
        // Counted once per run of input; a second null in a row finds no samples and no
        // look-ahead, and adds nothing.
        int const lookAhead = unflushed_ ? std::max(ctx_->initial_padding, 0) : 0;
        unflushed_ = false;
        int tailSamples = 0;
        if (left > 0 || lookAhead > 0) {
            int const wanted = left + lookAhead;
            // Rounds up to whole frames, then takes off what is already buffered. With a
            // look-ahead of 256, 100 samples left need 1436 of silence for one frame, while 1400
            // left need 1672 for two.
            tailSamples = (wanted + kFrameSamples - 1) / kFrameSamples * kFrameSamples - left;
        }
        std::vector<int16_t> const pad(static_cast<size_t>(3 * flushDelay_ + tailSamples * kInputChannels), 0);
        size_t done = 0;
        while (done < pad.size()) {
            size_t const n = std::min(pad.size() - done, static_cast<size_t>(kRingValues - writeIndex_));
            std::copy_n(pad.data() + done, n, ring_.data() + writeIndex_);
            writeIndex_ += static_cast<int>(n);
            done += n;
            // Null arguments mark padding: there is no frame whose metadata encode_one could
            // check.
            encode_buffered(nullptr, nullptr);
        }
        encode_buffered(nullptr, nullptr);
        return;
    }
    if (srcChannels != kInputChannels) {
        throw new Error("DolbyEncoder: input of %d channels, the encoder takes six-channel PCM", srcChannels);
    }
    // Samples of several inputs can share one packet, which then carries the value of the latest
    // input.
    opaque_ = frame->opaque;
    quarlo::dolby_dec_mdat const* sys = &defaults_;
    if (!frame->ddmd.empty()) {
        // The bytes are read below as the struct itself, so a record of any other size is refused
        // first.
        if (frame->ddmd.size() != sizeof(quarlo::dolby_dec_mdat)) {
            throw new Error("DolbyEncoder: Dolby metadata record of %zu bytes, not %zu", frame->ddmd.size(),
                            sizeof(quarlo::dolby_dec_mdat));
        }
        sys = reinterpret_cast<quarlo::dolby_dec_mdat const*>(frame->ddmd.bytes());
    }
    if (ctx_ == nullptr) {
        open(*sys);
        // The clock starts at the first frame's pts and from then on advances by packets, not by
        // input times.
        outPts_ = static_cast<uint64_t>(frame->pts);
    }
    // Small jitter is ignored. With the clock at 10000, a frame at 14608 changes nothing and one
    // at 14609 moves the clock there; a frame behind the clock never moves it back.
    if (frame->pts > static_cast<int64_t>(outPts_ + kGapSamples)) {
        dlog("DolbyEncoder detected a gap in the timeline, curPTS %llu, frame->pts %llu",
             static_cast<unsigned long long>(outPts_), static_cast<unsigned long long>(frame->pts));
        outPts_ = static_cast<uint64_t>(frame->pts);
    }
    decodedInput_ = sys->inputKind != quarlo::kDolbyInputPcm;

    // Whole samples only; the ring's room is checked before every write, so
    // a frame larger than the ring is taken in parts.
    size_t const values = frame->data.size() / 2 / kInputChannels * kInputChannels;
    // Incomplete samples are cut off: 100 bytes make 50 values, of which 48, or eight samples, are
    // used. A frame without a whole sample leaves the flag alone, as it adds nothing to flush.
    if (values > 0) unflushed_ = true;
    auto const* src = reinterpret_cast<int16_t const*>(frame->data.bytes());
    size_t done = 0;
    while (done < values) {
        // Always at least one: encode_buffered leaves less than one frame in the ring, moved to
        // its start, so 15 of the 16 frames' room is free and the loop cannot stall.
        size_t const n = std::min(values - done, static_cast<size_t>(kRingValues - writeIndex_));
        std::memcpy(ring_.data() + writeIndex_, src + done, n * 2);
        writeIndex_ += static_cast<int>(n);
        done += n;
        encode_buffered(frame, sys);
    }
}

// Encodes while a whole frame of 9216 values is buffered, then moves the rest to the front. On
// return readIndex_ is 0 and writeIndex_ is the count of values left.
void DolbyEncoder::encode_buffered(APFrame const* frame, quarlo::dolby_dec_mdat const* sys) {
    while (writeIndex_ - readIndex_ >= kFrameValues) {
        // Holds as long as writers keep writeIndex_ within kRingValues; it stops a read past the
        // end of the ring if that rule is ever broken.
        if (readIndex_ > kRingValues - kFrameValues) {
            throw new Error("Buffer overflow %d > %d", readIndex_ + kFrameValues, kRingValues);
        }
        encode_one(frame, sys);
        readIndex_ += kFrameValues;
    }
    if (readIndex_ == writeIndex_) {
        readIndex_ = writeIndex_ = 0;
    } else if (readIndex_ > 0) {
        // Source and target may overlap, which memmove allows and memcpy does not.
        std::memmove(ring_.data(), ring_.data() + readIndex_, static_cast<size_t>(writeIndex_ - readIndex_) * 2);
        writeIndex_ -= readIndex_;
        readIndex_ = 0;
    }
}

// Called just for input marked as not PCM. A stream that began with decoded input may continue
// with plain PCM, but one that began with PCM fails here on its first decoded frame.
void DolbyEncoder::check_transcode(APFrame const* frame) const {
    if (frame->ddmd.empty()) throw new Error("no ddmd on frame for DDP?");
    auto const* md = reinterpret_cast<quarlo::dolby_dec_mdat const*>(frame->ddmd.bytes());
    if (md->inputKind != quarlo::kDolbyInputDecoded) throw new Error("Pulling meta from non DDP source?");
    if (!transcoderDecoded_) throw new Error("Transcoder not configured for DD input %d", md->inputKind);
}

void DolbyEncoder::encode_one(APFrame const* frame, quarlo::dolby_dec_mdat const*) {
    // Decoded Dolby input keeps its metadata only through the transcoder,
    // which is not available: its checks still hold, nothing more is carried.
    if (decodedInput_ && frame != nullptr) check_transcode(frame);

    // The codec may still hold a reference to the last frame's buffers, so each frame gets new
    // ones instead of overwriting them.
    av_frame_unref(frame_);
    frame_->nb_samples = kFrameSamples;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = 48000;
    av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
    int err = av_frame_get_buffer(frame_, 0);
    if (err < 0) throw new Error("Error: %s - %i", "Dolby Digital Plus encoder library error code", err);
    int16_t const* in = ring_.data() + readIndex_;
    // Maps the 16-bit range to floats from -1.0 for -32768 to just under 1.0 for 32767.
    float constexpr scale = 1.0f / 32768.0f;
    if (sixChannel_) {
        for (int c = 0; c < 6; ++c) {
            auto* dst = reinterpret_cast<float*>(frame_->extended_data[c]);
            // Splits interleaved samples into planes: channel c of sample i sits at i * 6 + c.
            for (int i = 0; i < kFrameSamples; ++i) dst[i] = in[i * 6 + c] * scale;
        }
    } else {
        auto* left = reinterpret_cast<float*>(frame_->extended_data[0]);
        auto* right = reinterpret_cast<float*>(frame_->extended_data[1]);
        for (int i = 0; i < kFrameSamples; ++i) {
            // Index 3, the LFE channel, is left out of both sides.
            int16_t const* s = in + i * 6;
            float const centre = kDolbyDownmixLevel * s[2];
            left[i] = (s[0] + centre + kDolbyDownmixLevel * s[4]) * kDolbyDownmixNorm * scale;
            right[i] = (s[1] + centre + kDolbyDownmixLevel * s[5]) * kDolbyDownmixNorm * scale;
        }
    }
    frame_->pts = static_cast<int64_t>(outPts_);
    err = avcodec_send_frame(ctx_, frame_);
    if (err < 0) {
        std::fprintf(stderr, "Error: %s - %i\n", "Dolby Digital Plus encoder library error code", err);
        throw new Error("Error: %s - %i", "Dolby Digital Plus encoder library error code", err);
    }
    for (;;) {
        err = avcodec_receive_packet(ctx_, packet_);
        // EAGAIN means the codec wants another frame first; that is the usual way out of the loop.
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
        if (err < 0) {
            std::fprintf(stderr, "Error: %s - %i\n", "Dolby Digital Plus encoder library error code", err);
            throw new Error("Error: %s - %i", "Dolby Digital Plus encoder library error code", err);
        }
        if (delayCount_ > 0) {
            delayCount_ -= kFrameSamples;
        } else {
            auto* out = new APFrame();
            out->mediaIndex = mediaIndex_;
            out->mediaSubIndex = sixChannel_ ? 1 : 2;
            out->flags = AP_FRAME_KEY | AP_FRAME_DOLBY;
            // Packets take their time from the clock, not from FFmpeg's packet pts, which it
            // shifts by its start-up padding.
            out->pts = out->dts = static_cast<int64_t>(outPts_);
            out->dur = kFrameSamples;
            out->opaque = opaque_;
            out->data.assign(packet_->data, static_cast<size_t>(packet_->size));
            // The frame belongs to the queue from here on, so it must not be touched after this
            // call.
            outQ->Put(out, 0);
            outPts_ += kFrameSamples;
        }
        av_packet_unref(packet_);
    }
}
