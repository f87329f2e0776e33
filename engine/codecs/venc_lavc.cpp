/*
 * Opens a libavcodec encoder from the ray's settings and turns filtered pictures into encoded
 * frames for the output queue. A subclass calls OpenCodec, which prepares a context, has
 * open_codec open it and keeps it in ctx_ once that succeeds. Encode then passes frames to the
 * shared intake, which comes back through encode_frame for each filtered picture. An empty frame
 * drains the codec, after which Resume flushes it for another window if the codec allows that;
 * drained_ remembers when it does not.
 */
#include "codecs/venc_lavc.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "core/exception.h"
#include "media/ff_error.h"
#include "media/frame_convert.h"
#include "media/slicehelper.h"

namespace {

// A format without a descriptor, such as AV_PIX_FMT_NONE, counts as a software format.
bool is_hw_format(AVPixelFormat fmt) {
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(fmt);
    return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0;
}

// The first format of the codec's list that is no hardware format and not in
// failed, or AV_PIX_FMT_NONE.
AVPixelFormat first_usable_format(AVCodec const* codec, std::set<AVPixelFormat> const& failed) {
    if (codec->pix_fmts == nullptr) return AV_PIX_FMT_NONE;
    for (AVPixelFormat const* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        if (!is_hw_format(*f) && failed.count(*f) == 0) return *f;
    }
    return AV_PIX_FMT_NONE;
}

bool offers_format(AVCodec const* codec, AVPixelFormat fmt) {
    // Without a list there is nothing to check against, so the wanted format is kept and opening
    // the codec decides.
    if (codec->pix_fmts == nullptr) return true;
    for (AVPixelFormat const* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == fmt) return true;
    }
    return false;
}

}  // namespace

void AVCodecContextDeallocator::operator()(AVCodecContext* ctx) const {
    if (ctx == nullptr) return;
    avcodec_close(ctx);
    avcodec_free_context(&ctx);
}

VEncFFmpeg::VEncFFmpeg(VEncParams const& params, int index, Queue* queue) : VEnc(params, index, queue) {}

// Luma tasks hold a bare pointer to this encoder, so metering has to end before its members are
// destroyed.
VEncFFmpeg::~VEncFFmpeg() { set_sum_luma(false); }

void VEncFFmpeg::OpenCodec(char const* name, VEncParams const& params) {
    AVCodec const* codec = name != nullptr ? avcodec_find_encoder_by_name(name) : nullptr;
    if (codec == nullptr) QZ_RUNTIME_FAIL("No Video Encoder Found For AVCodecID: %s", name != nullptr ? name : "(null)");
    // A hardware format is kept even if the codec does not list it; a software format that is not
    // listed is replaced before the first try.
    if (!is_hw_format(pix_fmt_) && !offers_format(codec, pix_fmt_)) {
        AVPixelFormat const first = first_usable_format(codec, {});
        if (first != AV_PIX_FMT_NONE) pix_fmt_ = first;
    }

    std::set<AVPixelFormat> failed;
    for (;;) {
        // Each try gets a fresh context, and ctx_ is set only after one has opened.
        std::shared_ptr<AVCodecContext> ctx(avcodec_alloc_context3(codec), AVCodecContextDeallocator());
        if (!ctx) QZ_RUNTIME_FAIL("Failed to create AVCodecContext");
        AVCodecContext& c = *ctx;
        // With kbps 5000 and overshoot 1.5 the rate is 5,000,000 bits a second, the peak
        // 7,500,000, and the buffer holds one second of bits, 4,500,000 of them (90 %) filled at
        // the start. The 64-bit product keeps high rates from overflowing.
        int64_t const bps = static_cast<int64_t>(params.kbps) * 1000;
        c.bit_rate = bps;
        c.rc_max_rate = static_cast<int64_t>(static_cast<double>(bps) * params.overshoot);
        c.rc_buffer_size = static_cast<int>(bps);
        c.rc_initial_buffer_occupancy = params.kbps * 900;
        c.width = params.outSpecs.width;
        c.height = params.outSpecs.height;
        c.time_base = AVRational{1, params.timeBase};
        // Rounded to the nearest tick: a time base of 90000 at 29.97 fps gives 3003.003, so 3003.
        c.ticks_per_frame = static_cast<int>(std::floor(params.timeBase / params.fps + 0.5));
        quarlo::FrameRate const rate = quarlo::codec_frame_rate(params.fps);
        c.framerate = AVRational{rate.num, rate.den};
        // Without a gop setting, one group of pictures spans the slice: 4 seconds at 29.97 fps
        // give 119.88, rounded to 120 frames.
        double const gop_seconds = params.gop > 0 ? params.gop : params.secondsPerSlice;
        c.gop_size = static_cast<int>(params.fps * gop_seconds + 0.5);
        c.max_b_frames = std::max(0, params.maxBFrames);
        c.pix_fmt = pix_fmt_;
        quarlo::AvFrmSpecs colour = params.inSpecs;
        colour.override_with(params.outSpecs);
        c.color_range = colour.color_range;
        c.color_primaries = colour.color_primaries;
        c.color_trc = colour.color_trc;
        c.colorspace = colour.colorspace;
        c.chroma_sample_location = colour.chroma_location;
        if (params.hw_frames_ctx) {
            // The context needs references of its own, because freeing it releases them; the one
            // in params stays with its owner.
            c.hw_frames_ctx = av_buffer_ref(params.hw_frames_ctx.get());
            auto const* frames = reinterpret_cast<AVHWFramesContext const*>(params.hw_frames_ctx.get()->data);
            if (frames->device_ref != nullptr) c.hw_device_ctx = av_buffer_ref(frames->device_ref);
        }
        try {
            open_codec(ctx.get(), codec, params);
        } catch (std::exception const&) {
            // Ends the loop. When no untried format is left, pix_fmt_ stays as it is, so the last
            // format is tried a second time and its exception leaves here. With formats A and B
            // both failing, the tries are A, B, B. Only exceptions derived from std::exception
            // lead to another try.
            if (failed.count(pix_fmt_) != 0) throw;
            failed.insert(pix_fmt_);
            AVPixelFormat const next = first_usable_format(codec, failed);
            if (next != AV_PIX_FMT_NONE) pix_fmt_ = next;
            continue;
        }
        ctx_ = ctx;
        break;
    }
    Resume(params_, index_, queue_);
}

bool VEncFFmpeg::Resume(VEncParams const& params, int index, Queue* queue) {
    VEnc::Resume(params, index, queue);
    QZ_ASSERT(this->ctx_);
    if (!ctx_) return true;
    // libavcodec flushes only encoders that declare it; any other encoder
    // stays at its end of stream and cannot take another window.
    if (ctx_->codec != nullptr && (ctx_->codec->capabilities & AV_CODEC_CAP_ENCODER_FLUSH) != 0) {
        avcodec_flush_buffers(ctx_.get());
        drained_ = false;
    }
    // Before a drain this is true for a codec that cannot be flushed as well, since it can still
    // take frames.
    return !drained_;
}

APVideoCodecInfo* VEncFFmpeg::GetOutputCodecInfo() {
    APVideoCodecInfo* vi = VEnc::GetOutputCodecInfo();
    if (ctx_ && ctx_->extradata != nullptr && ctx_->extradata_size > 0) {
        vi->extradata.assign(ctx_->extradata, static_cast<size_t>(ctx_->extradata_size));
    }
    return vi;
}

int VEncFFmpeg::CodecId() {
    QZ_ASSERT(this->ctx_);
    // 0 is AV_CODEC_ID_NONE, as -1 is AV_PIX_FMT_NONE in PixelFormat.
    return ctx_ ? static_cast<int>(ctx_->codec_id) : 0;
}

int VEncFFmpeg::PixelFormat() {
    QZ_ASSERT(this->ctx_);
    return ctx_ ? static_cast<int>(ctx_->pix_fmt) : -1;
}

void VEncFFmpeg::Encode(std::shared_ptr<APFrame> const& frame) {
    // The window ended before a codec was opened, so there is nothing to flush.
    if (!ctx_ && !frame) {
        log("No video in slice");
        return;
    }
    encode_frame_one_pass_helper(frame);
}

void VEncFFmpeg::encode_frame(std::shared_ptr<APFrame> const& frame) {
    QZ_ASSERT(this->ctx_);
    if (!ctx_) return;
    std::shared_ptr<quarlo::AvFrm> picture;
    if (frame) {
        picture = frame->avfrm ? frame->avfrm
                               : quarlo::get_avfrm(*frame, pix_fmt_, params_.outSpecs.width, params_.outSpecs.height);
    }
    AVPacket* pkt = av_packet_alloc();
    for (;;) {
        // A null picture starts the drain. EAGAIN means that the codec takes no input until
        // packets are fetched, so the loop below empties it and the same picture is sent again;
        // after EOF only the remaining packets are fetched.
        int const sent = avcodec_send_frame(ctx_.get(), picture.get());
        if (sent < 0 && sent != AVERROR_EOF && sent != AVERROR(EAGAIN)) {
            elog("VEncFFmpeg: failed to send frame to encoder: %s", quarlo::av_error_text(sent).c_str());
            break;
        }
        for (;;) {
            int const got = avcodec_receive_packet(ctx_.get(), pkt);
            // EAGAIN (more input needed) and EOF (fully drained) are the ordinary ends of this
            // loop, so only other codes are logged.
            if (got < 0) {
                if (got != AVERROR_EOF && got != AVERROR(EAGAIN)) {
                    elog("VEncFFmpeg: failed to pull packet from encoder: %s", quarlo::av_error_text(got).c_str());
                }
                break;
            }
            auto* encoded = new APFrame();
            encoded->mediaIndex = static_cast<uint8_t>(index_ & 0xFF);
            encoded->flags = (pkt->flags & AV_PKT_FLAG_KEY) != 0 ? AP_FRAME_KEY : 0;
            encoded->pts = pkt->pts;
            encoded->dts = pkt->dts;
            encoded->dur = static_cast<uint64_t>(ticks_per_frame_);
            encoded->data.assign(pkt->data, static_cast<size_t>(pkt->size));
            av_packet_unref(pkt);
            FrameReady(encoded);
        }
        if (!frame) {
            // Set before Resume, which clears it again only for a codec that can be flushed. For
            // any other codec it stays true, and later calls of Resume return false.
            drained_ = true;
            Resume(params_, index_, queue_);
        }
        if (sent != AVERROR(EAGAIN)) break;
    }
    av_packet_free(&pkt);
}
