// Frame records and library frames: an APFrame's picture as an FFmpeg frame
// (wrapped over its raw bytes, never copied, or the attached decoded
// picture), the scaler and pixel converter, uncompressed thumbnails, and the
// moves of a record between system memory and a hardware device, which also
// move it from one frame census to the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "core/memdebug.h"
#include "media/aplofile.h"
#include "media/ffhack.h"
#include "media/quarlo_ffmpeg_utils.h"
#include "media/quarlo_filter_chain.h"
#include "media/vencparams.h"

struct AVBufferRef;
struct AVFrame;
namespace Json {
class Value;
}

namespace quarlo {

// The record's picture as a frame of that format and size: the attached
// picture (size and format mismatches are only logged), or a frame laid over
// the record's raw bytes (planes packed without padding), which borrows them:
// the caller keeps the record's data alive while the frame is in use. Either
// way the frame's pts, key_frame and pict_type are set from the record.
// Throws Error when the format and size cannot be laid out, or when the raw
// bytes are fewer than the picture needs.
std::shared_ptr<AvFrm> get_avfrm(APFrame const& frame, AVPixelFormat pix_fmt, int width, int height);
// The same with the stream description's format (0xFFFF: none) and size.
std::shared_ptr<AvFrm> get_avfrm(APFrame const& frame, APVideoCodecInfo const& vi);
// For an encoder: the attached picture untouched, else the first form with
// the format and size of params.inSpecs.
std::shared_ptr<AvFrm> get_avfrm(APFrame const& frame, VEncParams const& params);
// Description of the record's picture, unset colours guessed.
AvFrmSpecs get_specs(APFrame const& frame, APVideoCodecInfo const& vi);

// Copies rows between buffers of different strides, min(dst_stride,
// src_stride) bytes per row, until either range ends; one block copy when
// the strides are equal. Never touches a byte outside either range.
void copy_rows(uint8_t* dst, uint8_t* dst_end, size_t dst_stride, uint8_t const* src, uint8_t const* src_end,
               size_t src_stride);

// The frame scaled to fit width x height (aspect kept, never enlarged, even
// sides) and packed without padding: three 8-bit planes one after another,
// or three-byte packed RGB. Empty for any other format, or when the
// conversion gives nothing; width and height receive the thumbnail's size
// only when one is returned.
APData make_uncompressed_thumbnail(std::shared_ptr<AvFrm> const& frame, int& width, int& height,
                                   AVPixelFormat pix_fmt);

// Moves the record's picture from its hardware device into system memory and
// the record into the census of software frames. 0, or the library's error
// with the record unchanged. block: wait for room in the census.
int hw_download(APFrame& frame, bool block);
// Moves the record's software picture into a surface of hw_frames_ctx and
// the record into the census of hardware frames.
int hw_upload(APFrame& frame, AVBufferRef* hw_frames_ctx, bool block);

}  // namespace quarlo

// Converts pictures from one format and size to another through a video
// filter chain that it keeps (and that rebuilds itself when the frames
// change). Used by one thread at a time.
class VideoScaler {
public:
    VideoScaler(int src_width, int src_height, AVPixelFormat src_pix_fmt, int dst_width, int dst_height,
                AVPixelFormat dst_pix_fmt);

    // The frame in the output format and size (BT.709 limited range for
    // outputs of 8 bits or fewer), or null.
    std::shared_ptr<quarlo::AvFrm> Scale(std::shared_ptr<quarlo::AvFrm> const& frame) const;
    // A new record (the caller owns it) with the converted picture of frame,
    // whose raw bytes are read at the source format and size.
    APFrame* Scale(APFrame const* frame) const;
    // A new record (the caller owns it) with the converted frame, counted as
    // a software frame at census's location (or "VideoScaler::Scale").
    APFrame* Scale(AVFrame const* frame, int mediaIndex, quarlo::Population::Ref const* census,
                   Json::Value const* meta) const;

    int32_t src_width;
    int32_t src_height;
    AVPixelFormat src_pix_fmt;
    int32_t dst_width;
    int32_t dst_height;
    AVPixelFormat dst_pix_fmt;
    mutable quarlo::VideoFilterChain chain;
};

// A new record (the caller owns it) holding the shared frame, counted in the
// hardware or software census from location on.
APFrame* WrapFrame(std::shared_ptr<quarlo::AvFrm> const& frame, int mediaIndex, char const* location, bool block);
