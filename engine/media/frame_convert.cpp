/*
 * Turns records into FFmpeg frames and back, and converts pictures between formats, sizes and
 * memory kinds. get_avfrm is the way in: it hands out the attached picture or lays a frame over
 * the raw bytes, and the specs lookup and the record form of VideoScaler::Scale both start from
 * it. VideoScaler pushes one frame through its filter chain and pulls one out, and the thumbnail
 * code then packs that result row by row. hw_download, hw_upload and WrapFrame keep a record's
 * census entry in step with where its pixels are, which hw_frames_ctx decides.
 */
#include "media/frame_convert.h"

#include <json/value.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "core/exception.h"
#include "media/ff_error.h"
#include "media/slicehelper.h"

namespace quarlo {

namespace {

// For a non-key record the type becomes NONE, which leaves an FFmpeg encoder free to choose it;
// the type left by an earlier decode would otherwise act as a request.
void mark_from_record(AvFrm& avframe, APFrame const& frame) {
    avframe.pts = frame.pts;
    bool const key = (frame.flags & AP_FRAME_KEY) != 0;
    avframe.key_frame = key ? 1 : 0;
    avframe.pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
}

// The record's new census entry, at the old entry's location.
void move_census(APFrame& frame, Population* census, char const* fallback_location, bool block) {
    // The location is copied into a string first, because the assignment below drops the old entry
    // it came from. The new entry is constructed before the old one is released.
    std::string const location = frame.popref_ ? frame.popref_->location() : std::string(fallback_location);
    frame.popref_ = std::make_shared<Population::Ref>(*census, location.c_str(), block);
}

}  // namespace

std::shared_ptr<AvFrm> get_avfrm(APFrame const& frame, AVPixelFormat pix_fmt, int width, int height) {
    int const w = width;
    int const h = height;
    std::shared_ptr<AvFrm> result;
    if (frame.avfrm) {
        // The pointer is shared, not the frame duplicated, so the marks set at the end land on the
        // record's own picture and show for every other holder of it.
        result = frame.avfrm;
        AvFrm const& avframe = *result;
        QZ_ASSERT(avframe.width == w);
        QZ_ASSERT(avframe.height == h);
        QZ_ASSERT(avframe.get_pix_fmt() == pix_fmt);
    } else {
        result = std::make_shared<AvFrm>();
        AvFrm& avframe = *result;
        size_t const held = frame.data.size();
        // Only plane pointers and line sizes are filled in, with alignment 1, and no buffer
        // reference is set, so destroying the frame does not free the record's bytes. The return
        // value is the size the layout needs: yuv420p at 640x360 takes 230400 + 2 * 57600 = 345600
        // bytes.
        int const needed = av_image_fill_arrays(avframe.data, avframe.linesize, frame.data.bytes(), pix_fmt, w, h, 1);
        if (needed < 0) QZ_FAIL_AV(needed);
        if (held < static_cast<size_t>(needed)) {
            elog("VEncFFmpeg: expected buffer size %i, received %ju", needed, static_cast<uintmax_t>(held));
            QZ_ASSERT(false);
            // Whoever reads the frame (an encoder, a scaler) would read past
            // the record's bytes: the picture is refused.
            QZ_FAIL("VEncFFmpeg: expected buffer size %i, received %ju", needed, static_cast<uintmax_t>(held));
        }
        avframe.width = w;
        avframe.height = h;
        avframe.format = pix_fmt;
    }
    mark_from_record(*result, frame);
    return result;
}

std::shared_ptr<AvFrm> get_avfrm(APFrame const& frame, APVideoCodecInfo const& vi) {
    return get_avfrm(frame, vi.get_pix_fmt(), vi.width, vi.height);
}

std::shared_ptr<AvFrm> get_avfrm(APFrame const& frame, VEncParams const& params) {
    // Unlike the other forms, an attached picture returns here without mark_from_record, so its
    // own key_frame and pict_type reach the encoder.
    if (frame.avfrm) {
        AvFrm const& frm = *frame.avfrm;
        QZ_ASSERT(frm.pts == frame.pts);
        return frame.avfrm;
    }
    return get_avfrm(frame, params.inSpecs.format, params.inSpecs.width, params.inSpecs.height);
}

AvFrmSpecs get_specs(APFrame const& frame, APVideoCodecInfo const& vi) {
    return AvFrmSpecs(*get_avfrm(frame, vi)).guess_missing_specs();
}

void copy_rows(uint8_t* dst, uint8_t* dst_end, size_t dst_stride, uint8_t const* src, uint8_t const* src_end,
               size_t src_stride) {
    if (dst == nullptr || src == nullptr || dst >= dst_end || src >= src_end) return;
    if (dst_stride == src_stride) {
        // With equal strides the padding between rows is copied too, and the shorter of the two
        // ranges sets the length.
        std::memcpy(dst, src, std::min(static_cast<size_t>(src_end - src), static_cast<size_t>(dst_end - dst)));
        return;
    }
    // For a source stride of 672 and a destination stride of 640, each row copies 640 bytes and
    // skips the 32 bytes of padding.
    size_t const row = std::min(dst_stride, src_stride);
    if (row == 0) return;
    while (src < src_end && dst < dst_end) {
        // A last row shorter than a stride is copied only as far as both ranges go.
        size_t const n = std::min({row, static_cast<size_t>(src_end - src), static_cast<size_t>(dst_end - dst)});
        std::memcpy(dst, src, n);
        // Leaving before the step keeps both pointers inside their ranges; advancing past a short
        // last row would form a pointer beyond the buffer's end.
        if (static_cast<size_t>(src_end - src) <= src_stride || static_cast<size_t>(dst_end - dst) <= dst_stride) break;
        src += src_stride;
        dst += dst_stride;
    }
}

APData make_uncompressed_thumbnail(std::shared_ptr<AvFrm> const& frame, int& width, int& height,
                                   AVPixelFormat pix_fmt) {
    AVPixFmtDescriptor const* desc = av_pix_fmt_desc_get(pix_fmt);
    if (!frame || desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) || desc->nb_components != 3 ||
        desc->comp[0].depth != 8) {
        QZ_ASSERT(false);
        return {};
    }
    // The size goes into locals so that the caller's width and height, which are the bounds on
    // input, stay unchanged on each early return.
    int w = 0;
    int h = 0;
    ScaleDimensions(frame->width, frame->height, width, height, frame->sample_aspect_ratio.num,
                    frame->sample_aspect_ratio.den, &w, &h);
    VideoScaler const scaler(frame->width, frame->height, frame->get_pix_fmt(), w, h, pix_fmt);
    std::shared_ptr<AvFrm> const out = scaler.Scale(frame);
    if (!out) return {};

    APData packed;
    // Counting planes as well as components matters: NV12 has three components but only two
    // planes, so it matches neither layout and ends in the empty result. The step of 3 likewise
    // keeps out RGB stored in four bytes.
    bool const three_planes = (desc->flags & AV_PIX_FMT_FLAG_PLANAR) && av_pix_fmt_count_planes(pix_fmt) == 3;
    bool const packed_rgb =
        (desc->flags & AV_PIX_FMT_FLAG_RGB) && !(desc->flags & AV_PIX_FMT_FLAG_PLANAR) && desc->comp[0].step == 3;
    if (three_planes) {
        // Chroma sides round up so that an odd luma side keeps its last sample. For yuv420p at
        // 160x90 this gives 80x45, so 14400 + 2 * 3600 = 21600 bytes are allocated.
        int const cw = AV_CEIL_RSHIFT(w, desc->log2_chroma_w);
        int const ch = AV_CEIL_RSHIFT(h, desc->log2_chroma_h);
        size_t const luma = static_cast<size_t>(w) * h;
        size_t const chroma = static_cast<size_t>(cw) * ch;
        uint8_t* p = packed.alloc(luma + 2 * chroma);
        if (p == nullptr) return {};
        int const rows[3] = {h, ch, ch};
        int const cols[3] = {w, cw, cw};
        for (int i = 0; i < 3; ++i) {
            size_t const bytes = static_cast<size_t>(cols[i]) * rows[i];
            // The scaler's rows may carry alignment padding; using the visible width as
            // destination stride strips it and leaves p at the start of the next plane.
            copy_rows(p, p + bytes, static_cast<size_t>(cols[i]), out->data[i],
                      out->data[i] + static_cast<ptrdiff_t>(out->linesize[i]) * rows[i],
                      static_cast<size_t>(out->linesize[i]));
            p += bytes;
        }
    } else if (packed_rgb) {
        size_t const row = static_cast<size_t>(w) * 3;
        uint8_t* p = packed.alloc(row * h);
        if (p == nullptr) return {};
        copy_rows(p, p + row * h, row, out->data[0], out->data[0] + static_cast<ptrdiff_t>(out->linesize[0]) * h,
                  static_cast<size_t>(out->linesize[0]));
    } else {
        return {};
    }
    width = w;
    height = h;
    return packed;
}

int hw_download(APFrame& frame, bool block) {
    // A record without an attached picture holds its bytes in system memory already, so there is
    // nothing to move.
    if (!frame.avfrm) return 0;
    if (frame.avfrm->hw_frames_ctx == nullptr) {
        QZ_ASSERT(frame.popref_ && frame.popref_->population_.is(quarlo::swframes()));
        return 0;
    }
    QZ_ASSERT(frame.popref_ && frame.popref_->population_.is(quarlo::hwframes()));
    // The transfer replaces the contents of the shared frame, so other holders of the same pointer
    // see the change. The census moves only after it has succeeded.
    int const err = frame.avfrm->hwframe_transfer_data();
    if (err != 0) {
        QZ_ASSERT(!err);
        return err;
    }
    move_census(frame, swframes(), "quarlo::hw_download", block);
    return 0;
}

int hw_upload(APFrame& frame, AVBufferRef* hw_frames_ctx, bool block) {
    if (!frame.avfrm) return 0;
    if (frame.avfrm->hw_frames_ctx != nullptr) {
        QZ_ASSERT(frame.popref_ && frame.popref_->population_.is(quarlo::hwframes()));
        return 0;
    }
    QZ_ASSERT(frame.popref_ && frame.popref_->population_.is(quarlo::swframes()));
    // This mirrors hw_download: the picture moves first, and an error returns before the census
    // entry is touched.
    int const err = frame.avfrm->hwupload(hw_frames_ctx);
    if (err != 0) {
        QZ_ASSERT(!err);
        return err;
    }
    move_census(frame, hwframes(), "quarlo::hw_upload", block);
    return 0;
}

}  // namespace quarlo

// ---------------------------------------------------------------------------
// VideoScaler

namespace {
// Every scaler reads its source times on the audio sample clock.
constexpr AVRational kScalerTimeBase{1, 48000};
}  // namespace

VideoScaler::VideoScaler(int src_width, int src_height, AVPixelFormat src_pix_fmt, int dst_width, int dst_height,
                         AVPixelFormat dst_pix_fmt)
    : src_width(src_width),
      src_height(src_height),
      src_pix_fmt(src_pix_fmt),
      dst_width(dst_width),
      dst_height(dst_height),
      dst_pix_fmt(dst_pix_fmt) {}

std::shared_ptr<quarlo::AvFrm> VideoScaler::Scale(std::shared_ptr<quarlo::AvFrm> const& frame) const {
    if (!frame) {
        QZ_ASSERT(false);
        return nullptr;
    }
    // A second reference to the same pixels gives the chain a frame structure of its own to work
    // on, leaving the caller's fields alone.
    quarlo::AvFrm in(*frame);
    // The target starts from this frame's own description. The src_ members play no part here;
    // they only tell the record overload how to read raw bytes.
    quarlo::AvFrmSpecs const target =
        quarlo::change_specs(quarlo::AvFrmSpecs(*frame), dst_pix_fmt, dst_width, dst_height);
    chain.setup(in, kScalerTimeBase, target, quarlo::VideoFilterChain::scale, nullptr);
    chain.push(&in);
    auto out = std::make_shared<quarlo::AvFrm>();
    AVRational time_base{0, 1};
    // One frame goes in and one must come out at once; a chain that held the frame back would end
    // in the null result.
    if (chain.pull(out.get(), time_base)) return out;
    QZ_ASSERT(false);
    return nullptr;
}

APFrame* VideoScaler::Scale(APFrame const* frame) const {
    // get_avfrm also copies the record's pts and key mark into the frame, which is where the
    // overload below reads them from.
    std::shared_ptr<quarlo::AvFrm> const picture = quarlo::get_avfrm(*frame, src_pix_fmt, src_width, src_height);
    return Scale(picture.get(), frame->mediaIndex, frame->popref_.get(), &frame->props);
}

APFrame* VideoScaler::Scale(AVFrame const* frame, int mediaIndex, quarlo::Population::Ref const* census,
                            Json::Value const* meta) const {
    // The record is created and counted before the input is checked, so a null frame yields a
    // record without a picture, not a null pointer.
    auto* out = new APFrame();
    std::string const location = census != nullptr ? census->location() : std::string("VideoScaler::Scale");
    out->popref_ = std::make_shared<quarlo::Population::Ref>(*quarlo::swframes(), location.c_str(), false);
    out->mediaIndex = static_cast<uint8_t>(mediaIndex & 0xFF);
    if (frame == nullptr) {
        QZ_ASSERT(frame);
        return out;
    }
    out->avfrm = Scale(std::make_shared<quarlo::AvFrm>(*frame));
    // Timing and flags come from the source frame, so they are filled in even when the conversion
    // gave no picture.
    out->dts = out->pts = frame->pts;
    out->flags = 0;
    if (frame->key_frame != 0 || frame->pict_type == AV_PICTURE_TYPE_I) out->flags |= AP_FRAME_KEY;
    if (frame->interlaced_frame != 0) out->flags |= AP_FRAME_INTERLACED;
    if (meta != nullptr) out->props = *meta;
    return out;
}

APFrame* WrapFrame(std::shared_ptr<quarlo::AvFrm> const& frame, int mediaIndex, char const* location, bool block) {
    auto* out = new APFrame();
    out->mediaIndex = static_cast<uint8_t>(mediaIndex & 0xFF);
    if (!frame) {
        QZ_ASSERT(frame);
        return out;
    }
    out->dts = out->pts = frame->pts;
    out->avfrm = frame;
    if (frame->key_frame == 1 || (frame->key_frame == -1 && frame->pict_type == AV_PICTURE_TYPE_I)) {
        out->flags |= AP_FRAME_KEY;
    }
    if (frame->interlaced_frame != 0) out->flags |= AP_FRAME_INTERLACED;
    // This is the same test that hw_download and hw_upload use, so their census assertions hold
    // for records made here.
    quarlo::Population* census = frame->hw_frames_ctx != nullptr ? quarlo::hwframes() : quarlo::swframes();
    out->popref_ = std::make_shared<quarlo::Population::Ref>(*census, location, block);
    return out;
}
