/*
 * Fits a picture into a box, converts it to packed RGB and compresses it with libjpeg into the
 * caller's buffer. The raw-bytes entry points wrap the bytes in a frame and join the frame path,
 * which scales, calls the optional hook and ends in MakeAVFrameThumb. That function gives the
 * compressor a destination limited to width x height x 3 bytes and an error handler that jumps
 * back instead of exiting. Most failures are logged or asserted and come back as 0, so callers
 * must treat 0 as no picture.
 */
#include "codecs/jpeg_thumb.h"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <memory>

extern "C" {
#include <jpeglib.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "core/exception.h"
#include "media/frame_convert.h"
#include "media/slicehelper.h"

namespace {

// Memory destination bounded by the caller's buffer. What would run past the
// end goes into a scratch block instead and marks the output as too large.
struct BoundedDest {
    // Must stay the first member: libjpeg hands back only a pointer to it, which dest_full casts
    // to the whole struct.
    jpeg_destination_mgr mgr;
    JOCTET* start;
    size_t room;
    bool overflow;
    JOCTET scratch[4096];
};

// Nothing to do, since compress_rgb sets the output pointers before compression starts.
void dest_init(j_compress_ptr) {}
// Nothing to flush: the bytes are already in the caller's buffer, and the size is read from
// next_output_byte.
void dest_term(j_compress_ptr) {}

// libjpeg calls this when the current block is full. Returning TRUE tells it to carry on, so the
// rest of the picture is compressed into scratch, which is overwritten from its start each time it
// fills. The overflow flag stays set, and compress_rgb then reports 0 instead of a size.
boolean dest_full(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<BoundedDest*>(cinfo->dest);
    d->overflow = true;
    d->mgr.next_output_byte = d->scratch;
    d->mgr.free_in_buffer = sizeof d->scratch;
    return TRUE;
}

// As with BoundedDest, the libjpeg struct comes first so that error_exit can cast cinfo->err back
// to the whole.
struct ErrorJump {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

// libjpeg's default ends the process; a failed thumbnail ends only the call.
void error_exit(j_common_ptr cinfo) {
    // The message is formatted before the jump, while the failing cinfo still holds its code and
    // parameters.
    auto* e = reinterpret_cast<ErrorJump*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->text);
    longjmp(e->jump, 1);
}

// Plain C state only between setjmp and longjmp. Returns the JPEG size, 0
// when it does not fit, -1 on a libjpeg failure (text in error->text).
long compress_rgb(AVFrame const* frame, unsigned char* out, ErrorJump* error, BoundedDest* dest) {
    jpeg_compress_struct cinfo;
    // jpeg_std_error fills in every handler, so the own error_exit has to be set after it.
    cinfo.err = jpeg_std_error(&error->mgr);
    error->mgr.error_exit = error_exit;
    // Armed before jpeg_create_compress, which can already fail. A later libjpeg error lands here
    // with a nonzero value, and the compressor's memory is released before returning.
    if (setjmp(error->jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        return -1;
    }
    jpeg_create_compress(&cinfo);

    dest->mgr.init_destination = dest_init;
    dest->mgr.empty_output_buffer = dest_full;
    dest->mgr.term_destination = dest_term;
    dest->mgr.next_output_byte = out;
    dest->mgr.free_in_buffer = dest->room;
    dest->start = out;
    dest->overflow = false;
    cinfo.dest = &dest->mgr;

    cinfo.image_width = static_cast<JDIMENSION>(frame->width);
    cinfo.image_height = static_cast<JDIMENSION>(frame->height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Picks its defaults from in_color_space, which therefore has to be set first.
    jpeg_set_defaults(&cinfo);
    // TRUE limits the quantisation tables to 8-bit values, as baseline JPEG requires.
    jpeg_set_quality(&cinfo, 75, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // Rows are found through linesize, since a frame's lines may be padded beyond width x 3
        // bytes.
        JSAMPROW row = frame->data[0] + static_cast<ptrdiff_t>(cinfo.next_scanline) * frame->linesize[0];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // After an overflow next_output_byte points into scratch, so the difference from start would
    // mean nothing.
    long const size = dest->overflow ? 0 : static_cast<long>(dest->mgr.next_output_byte - dest->start);
    jpeg_destroy_compress(&cinfo);
    return size;
}

// Rejects numbers FFmpeg has no descriptor for and hardware formats, whose pixels are not plain
// bytes in memory.
bool usable_software_format(int pix_fmt) {
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pix_fmt));
    return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0;
}

}  // namespace

long MakeThumb(int width, int height, int pix_fmt, int* box_width, int* box_height, unsigned char const* bytes,
               unsigned char* out) {
    return MakeThumbHook(width, height, pix_fmt, box_width, box_height, bytes, out, nullptr, nullptr);
}

long MakeThumbHook(int width, int height, int pix_fmt, int* box_width, int* box_height, unsigned char const* bytes,
                   unsigned char* out, ThumbHook hook, void* context) {
    if (!usable_software_format(pix_fmt)) {
        QZ_ASSERT(false);
        return 0;
    }
    auto const fmt = static_cast<AVPixelFormat>(pix_fmt);
    // Alignment 1 means lines without padding: 1920x1080 in yuv420p gives 3110400 bytes. Bad
    // dimensions give a negative error code, caught by the same test as an empty size.
    int const size = av_image_get_buffer_size(fmt, width, height, 1);
    if (size <= 0 || bytes == nullptr) {
        elog("MakeThumb: no %dx%d picture in %s", width, height, av_get_pix_fmt_name(fmt));
        return 0;
    }
    APFrame frame;
    frame.data.shallow_ref(const_cast<unsigned char*>(bytes), static_cast<size_t>(size));
    std::shared_ptr<quarlo::AvFrm> const picture = quarlo::get_avfrm(frame, fmt, width, height);
    return ScaleAVFrameThumbHook(picture.get(), box_width, box_height, out, hook, context);
}

long ScaleAVFrameThumb(AVFrame const* frame, int* box_width, int* box_height, unsigned char* out) {
    return ScaleAVFrameThumbHook(frame, box_width, box_height, out, nullptr, nullptr);
}

long ScaleAVFrameThumbHook(AVFrame const* frame, int* box_width, int* box_height, unsigned char* out,
                           ThumbHook hook, void* context) {
    if (frame == nullptr || box_width == nullptr || box_height == nullptr || out == nullptr) {
        QZ_ASSERT(false);
        return 0;
    }
    // The box is saved first because the fit writes its result through the same pointers, and the
    // clamp still needs the limits.
    int const max_width = *box_width;
    int const max_height = *box_height;
    // std::clamp below requires its upper limit to be no less than 1.
    if (max_width <= 0 || max_height <= 0) {
        elog("ScaleAVFrameThumb: no thumbnail of %dx%d fits a %dx%d box", frame->width, frame->height, max_width,
             max_height);
        return 0;
    }
    ScaleDimensionsNoOptimization(frame->width, frame->height, max_width, max_height, 1, 1, box_width, box_height);
    // The fit rounds the width to a multiple of 4 and the height to even,
    // which can step past the box; callers size their buffer by the box.
    *box_width = std::clamp(*box_width, 1, max_width);
    *box_height = std::clamp(*box_height, 1, max_height);
    if (*box_width <= 0 || *box_height <= 0) {
        elog("ScaleAVFrameThumb: no thumbnail of %dx%d fits a %dx%d box", frame->width, frame->height, *box_width,
             *box_height);
        return 0;
    }
    VideoScaler const scaler(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), *box_width,
                             *box_height, AV_PIX_FMT_RGB24);
    std::shared_ptr<quarlo::AvFrm> rgb;
    // Errors are thrown as pointers, so the handler owns the object and has to delete it after
    // logging its text.
    try {
        rgb = scaler.Scale(std::make_shared<quarlo::AvFrm>(*frame));
    } catch (Error* e) {
        elog("ScaleAVFrameThumb: a %dx%d picture cannot be scaled to %dx%d: %s", frame->width, frame->height,
             *box_width, *box_height, e->what());
        delete e;
        return 0;
    }
    if (!rgb) {
        elog("ScaleAVFrameThumb: the picture could not be scaled");
        return 0;
    }
    // Runs after scaling and before compression, so changes the hook makes to the pixels appear in
    // the JPEG.
    if (hook != nullptr) hook(context, rgb.get());
    return MakeAVFrameThumb(rgb.get(), out);
}

long MakeAVFrameThumb(AVFrame const* avframe, unsigned char* out) {
    QZ_THROW_IF(!(avframe && avframe->format == AV_PIX_FMT_RGB24));
    if (out == nullptr || avframe->width <= 0 || avframe->height <= 0) {
        QZ_ASSERT(false);
        return 0;
    }
    // Both structs live on the heap, outside the function that calls setjmp, so their contents are
    // still valid after the jump and error->text can be logged.
    auto error = std::make_unique<ErrorJump>();
    auto dest = std::make_unique<BoundedDest>();
    // The limit follows from the picture size: 160x90 allows 43200 bytes. A smaller buffer behind
    // out would be overrun, as its real size is not known here.
    dest->room = static_cast<size_t>(avframe->width) * static_cast<size_t>(avframe->height) * 3;
    long const size = compress_rgb(avframe, out, error.get(), dest.get());
    if (size < 0) {
        elog("MakeAVFrameThumb: libjpeg failed: %s", error->text);
        return 0;
    }
    if (size == 0) {
        elog("MakeAVFrameThumb: the JPEG of a %dx%d picture does not fit its %zu bytes", avframe->width,
             avframe->height, dest->room);
    }
    return size;
}
