/*
 * Wraps FFmpeg's frame, packet, bitstream filter and buffer reference in C++ types that keep the
 * library's reference counts in step. Frame and packet copies go through assign_frame and
 * assign_packet, which drop what the target held and then share the source's data where it is
 * reference counted; deep_copy allocates separate data instead. Moving a frame to or from the
 * hardware fills a scratch frame, taken over only once the transfer has succeeded. The last
 * functions build a hardware frames context and write a frame's planes to a raw file.
 */
#include "media/ffhack.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavcodec/codec_par.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "core/exception.h"
#include "core/utils.h"

namespace quarlo {

namespace {

// The empty state of an engine frame: the library's defaults, except that a
// frame is not a key frame until someone says so.
void make_empty(AVFrame& f) {
    std::memset(&f, 0, sizeof f);
    // av_frame_unref releases whatever pointers it finds, so the memory is zeroed first; on a
    // zeroed frame it only sets the defaults, among them unset timestamps and extended_data
    // pointing at data.
    av_frame_unref(&f);
    f.width = 0;
    f.height = 0;
    f.format = AV_PIX_FMT_NONE;
    f.key_frame = 0;
    f.pict_type = AV_PICTURE_TYPE_NONE;
    f.sample_aspect_ratio = AVRational{0, 1};
    f.color_range = AVCOL_RANGE_UNSPECIFIED;
    f.color_primaries = AVCOL_PRI_UNSPECIFIED;
    f.color_trc = AVCOL_TRC_UNSPECIFIED;
    f.colorspace = AVCOL_SPC_UNSPECIFIED;
    f.chroma_location = AVCHROMA_LOC_UNSPECIFIED;
}

void make_zeroed(AVFrame& f) {
    std::memset(&f, 0, sizeof f);
}

// A zeroed packet unreferenced once carries exactly the library's defaults.
void make_empty(AVPacket& p) {
    std::memset(&p, 0, sizeof p);
    av_packet_unref(&p);
}

void assign_packet(AVPacket& dst, AVPacket const& src) {
    // Unreferencing dst first would release the very data about to be referenced.
    if (&dst == &src) return;
    av_packet_unref(&dst);
    av_packet_ref(&dst, &src);
}

}  // namespace

void assign_frame(AVFrame& dst, AVFrame const& src) {
    if (&dst == &src) return;
    av_frame_unref(&dst);
    // av_frame_ref needs an unreferenced target, hence the unref above. It shares counted buffers
    // and copies data that has none, so dst does not depend on the owner of foreign memory.
    if (src.data[0] != nullptr || src.hw_frames_ctx != nullptr) {
        av_frame_ref(&dst, &src);
        return;
    }
    // No picture: pass on the shape and the properties only.
    av_channel_layout_copy(&dst.ch_layout, &src.ch_layout);
    dst.width = src.width;
    dst.height = src.height;
    dst.nb_samples = src.nb_samples;
    dst.format = src.format;
    av_frame_copy_props(&dst, &src);
}

// ---------------------------------------------------------------------------
// AvFrm

AvFrm::AvFrm() : AVFrame() {
    make_empty(*this);
}

AvFrm::AvFrm(AvFrm const& src) : AVFrame() {
    make_zeroed(*this);
    assign_frame(*this, src);
}

AvFrm::AvFrm(AVFrame const& src) : AVFrame() {
    make_zeroed(*this);
    assign_frame(*this, src);
}

AvFrm& AvFrm::operator=(AvFrm const& src) {
    assign_frame(*this, src);
    return *this;
}

AvFrm& AvFrm::operator=(AVFrame const& src) {
    assign_frame(*this, src);
    return *this;
}

AvFrm::~AvFrm() {
    av_frame_unref(this);
}

AVPixelFormat AvFrm::sw_pix_fmt() const {
    // A hardware frame's format only names the surface type; the layout of its pixels is in the
    // frames context. A CUDA frame may give AV_PIX_FMT_NV12 here while its format is
    // AV_PIX_FMT_CUDA.
    if (this->hw_frames_ctx == nullptr) return get_pix_fmt();
    auto const* hw_frames_ctx = reinterpret_cast<AVHWFramesContext const*>(this->hw_frames_ctx->data);
    QZ_ASSERT(hw_frames_ctx);
    if (hw_frames_ctx == nullptr) return get_pix_fmt();
    return hw_frames_ctx->sw_format;
}

// Downloads a hardware frame and turns this object into the software one; a software frame is left
// as it is and counts as success. On a failed transfer the frame keeps its hardware picture.
int AvFrm::hwframe_transfer_data() {
    if (hw_frames_ctx == nullptr) return 0;
    // The scratch frame has no format, so the library picks the first format
    // the frames context can download into.
    AvFrm scratch;
    int err = av_hwframe_transfer_data(&scratch, this, 0);
    if (err < 0) {
        elog("av_hwframe_transfer_data failed, %s", av_errstr(err).c_str());
        return err;
    }
    // The transfer moves only the picture, so timestamps and other properties are copied before
    // assign_frame releases the old contents.
    av_frame_copy_props(&scratch, this);
    assign_frame(*this, scratch);
    return 0;
}

int AvFrm::hwupload(AVBufferRef* hw_frames_ctx) {
    // Two references to one context differ as pointers but share data, so data is compared. A
    // frame already there needs no upload.
    if (hw_frames_ctx != nullptr && this->hw_frames_ctx != nullptr &&
        hw_frames_ctx->data == this->hw_frames_ctx->data) {
        return 0;
    }
    if (hw_frames_ctx == nullptr) {
        QZ_ASSERT(hw_frames_ctx);
        return AVERROR(ENOSYS);
    }
    auto const* frames = reinterpret_cast<AVHWFramesContext const*>(hw_frames_ctx->data);
    if (frames->sw_format != format || frames->width != width || frames->height != height) {
        QZ_ASSERT(false);
        return AVERROR(ENOSYS);
    }
    AvFrm scratch;
    int err = av_hwframe_get_buffer(hw_frames_ctx, &scratch, 0);
    if (err) {
        // Without a surface the library would have nothing to upload into
        // (it would read this software frame as a hardware one): stop here.
        QZ_ASSERT(!err);
        return err;
    }
    err = av_hwframe_transfer_data(&scratch, this, 0);
    if (err) {
        QZ_ASSERT(!err);
        return err;
    }
    av_frame_copy_props(&scratch, this);
    assign_frame(*this, scratch);
    return 0;
}

int AvFrm::alloc_video_buffers(int pix_fmt, int width, int height, int align) {
    auto const fmt = static_cast<AVPixelFormat>(pix_fmt);
    // Bytes for all planes in one block: yuv420p at 4x2 with align 1 needs 8 + 2 + 2 = 12, and 76
    // are allocated. A negative size is an error code and returns before the frame is touched.
    int const size = av_image_get_buffer_size(fmt, width, height, align);
    if (size < 0) return size;
    AVBufferRef* buffer = av_buffer_alloc(static_cast<size_t>(size) + 64);
    if (buffer == nullptr) return AVERROR(ENOMEM);
    for (auto& b : buf) av_buffer_unref(&b);
    buf[0] = buffer;
    this->format = pix_fmt;
    this->width = width;
    this->height = height;
    // Points data and linesize into the block and returns its size, so success is a positive
    // number, not 0.
    return av_image_fill_arrays(data, linesize, buffer->data, fmt, width, height, align);
}

int AvFrm::make_writable() {
    int err = 0;
    if (buf[0] == nullptr) {
        // Foreign data: the library copies it into buffers of our own.
        AvFrm tmp;
        err = av_frame_ref(&tmp, this);
        if (err) {
            QZ_ASSERT(!err);
            return err;
        }
        // tmp now holds the copy together with the properties, and this frame takes a second
        // reference to it. tmp ends with the block, leaving one owner, so the call below has
        // nothing more to copy.
        av_frame_unref(this);
        err = av_frame_ref(this, &tmp);
        QZ_ASSERT(!err);
    }
    err = av_frame_make_writable(this);
    QZ_ASSERT(!err);
    return err;
}

// The caller owns the returned object and deletes it. Its pixels or samples are copied, not shared
// as they can be by the copy constructor.
AvFrm* AvFrm::deep_copy() const {
    auto* copy = new AvFrm();
    copy->width = width;
    copy->height = height;
    copy->nb_samples = nb_samples;
    copy->format = format;
    av_channel_layout_copy(&copy->ch_layout, &ch_layout);
    av_frame_copy_props(copy, this);
    // A format the library cannot allocate (a hardware format) gives a copy
    // without data.
    if (av_frame_get_buffer(copy, 0) >= 0) av_frame_copy(copy, this);
    return copy;
}

// ---------------------------------------------------------------------------
// AvPkt

AvPkt::AvPkt() : AVPacket() {
    make_empty(*this);
}

AvPkt::AvPkt(AvPkt const& src) : AVPacket() {
    std::memset(static_cast<AVPacket*>(this), 0, sizeof(AVPacket));
    assign_packet(*this, src);
}

AvPkt::AvPkt(AVPacket const& src) : AVPacket() {
    std::memset(static_cast<AVPacket*>(this), 0, sizeof(AVPacket));
    assign_packet(*this, src);
}

AvPkt& AvPkt::operator=(AvPkt const& src) {
    assign_packet(*this, src);
    return *this;
}

AvPkt& AvPkt::operator=(AVPacket const& src) {
    assign_packet(*this, src);
    return *this;
}

AvPkt::~AvPkt() {
    av_packet_unref(this);
}

// ---------------------------------------------------------------------------
// AVBSF

AVBSF::~AVBSF() {
    if (ctx != nullptr) av_bsf_free(&ctx);
}

bool AVBSF::open(char const* name) {
    if (name == nullptr || *name == '\0') return false;
    AVBitStreamFilter const* filter = av_bsf_get_by_name(name);
    if (filter == nullptr) {
        log("av_bsf_get_by_name failed: %s", name);
        return false;
    }
    // Built aside, so a failure leaves the context already held, if any, in place.
    AVBSFContext* opened = nullptr;
    int const err = av_bsf_alloc(filter, &opened);
    if (err < 0) {
        log("av_bsf_alloc failed: %s", av_errstr(err).c_str());
        return false;
    }
    // Opening again replaces the context; the old one is released, not leaked.
    if (ctx != nullptr) av_bsf_free(&ctx);
    ctx = opened;
    return true;
}

// Call after open; without a context it returns false. The time base and parameters are set first
// because av_bsf_init reads them to set up the filter and its output side.
bool AVBSF::init(AVCodecParameters const& par, AVRational const& time_base) {
    if (ctx == nullptr) return false;
    ctx->time_base_in = time_base;
    int err = avcodec_parameters_copy(ctx->par_in, &par);
    if (err < 0) {
        log("avcodec_parameters_copy failed: %s", av_errstr(err).c_str());
        return false;
    }
    err = av_bsf_init(ctx);
    if (err < 0) {
        log("av_bsf_init failed: %s", av_errstr(err).c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// AvBufferRef

AvBufferRef::AvBufferRef(AvBufferRef const& other)
    : ref(other.ref != nullptr ? av_buffer_ref(other.ref) : nullptr) {}

AvBufferRef& AvBufferRef::operator=(AvBufferRef const& other) {
    // The new reference is taken before reset drops the old one, so two holders of the same buffer
    // can be assigned to each other.
    if (this != &other) reset(other.ref != nullptr ? av_buffer_ref(other.ref) : nullptr);
    return *this;
}

AvBufferRef& AvBufferRef::operator=(AvBufferRef&& other) noexcept {
    if (this != &other) {
        reset(other.ref);
        // Ownership has moved: left in place, the pointer would be released twice.
        other.ref = nullptr;
    }
    return *this;
}

AvBufferRef::~AvBufferRef() {
    av_buffer_unref(&ref);
}

// Takes over the caller's reference without adding one, after dropping its own. Null just empties
// it.
void AvBufferRef::reset(AVBufferRef* adopted) {
    av_buffer_unref(&ref);
    ref = adopted;
}

// ---------------------------------------------------------------------------
// Free functions

AvBufferRef make_hwframes_ctx(AVBufferRef* hw_device_ctx, int width, int height) {
    // The result is an empty reference when there is no device, no constraints are reported, the
    // size exceeds the device's limits, or the allocation or init fails.
    if (hw_device_ctx == nullptr) return {};
    AvBufferRef frames(av_hwframe_ctx_alloc(hw_device_ctx));
    if (!frames) return {};
    AvBufferRef result;
    AVHWFramesConstraints* constraints = av_hwdevice_get_hwframe_constraints(hw_device_ctx, nullptr);
    if (constraints != nullptr && constraints->max_width >= width && constraints->max_height >= height) {
        auto* ctx = reinterpret_cast<AVHWFramesContext*>(frames.get()->data);
        ctx->width = width;
        ctx->height = height;
        ctx->format = constraints->valid_hw_formats != nullptr ? constraints->valid_hw_formats[0] : AV_PIX_FMT_NONE;
        ctx->sw_format =
            constraints->valid_sw_formats != nullptr ? constraints->valid_sw_formats[0] : AV_PIX_FMT_NONE;
        int const err = av_hwframe_ctx_init(frames.get());
        QZ_ASSERT(!err);
        if (!err) result = std::move(frames);
    }
    // Any context not handed out is released with `frames`.
    av_hwframe_constraints_free(&constraints);
    return result;
}

void save(AvFrm const& frame, char const* prefix) {
    AVPixelFormat const fmt = frame.get_pix_fmt();
    AVPixFmtDescriptor const* desc = av_pix_fmt_desc_get(fmt);
    // Packed row sizes as a raw video file holds them: the widest component
    // of each plane decides (a 4:2:2 packed row of odd width keeps its last
    // chroma pair), and bit-stream formats round up to whole bytes.
    int row_bytes[4] = {0, 0, 0, 0};
    if (desc == nullptr || av_image_fill_linesizes(row_bytes, fmt, frame.width) < 0) {
        elog("save: cannot write pixel format %d", frame.format);
        return;
    }
    // With prefix "out_", a yuv420p frame of 1920x1080 goes to out_yuv420p.1920.1080.bin; the name
    // carries what a raw file cannot say about itself.
    std::string const path = std::string(prefix != nullptr ? prefix : "") + desc->name + "." +
                             std::to_string(frame.width) + "." + std::to_string(frame.height) + ".bin";
    OpenFile file(path, "wb");
    if (!file.isOpen()) {
        elog("save: cannot open %s", path.c_str());
        return;
    }
    // Each plane once, in plane order.
    int const planes = av_pix_fmt_count_planes(fmt);
    for (int plane = 0; plane < planes; ++plane) {
        // Only the two chroma planes are subsampled; alpha is full size.
        bool const chroma = plane == 1 || plane == 2;
        // Rounds up: a yuv420p frame 5 rows high has 3 rows in each chroma plane, not 2.
        int const rows = chroma ? AV_CEIL_RSHIFT(frame.height, desc->log2_chroma_h) : frame.height;
        long long const out_row_bytes = row_bytes[plane];
        long long const src_row_bytes = std::llabs(static_cast<long long>(frame.linesize[plane]));
        QZ_ASSERT(out_row_bytes <= src_row_bytes);
        uint8_t const* data = frame.data[plane];
        QZ_ASSERT(data);
        if (data == nullptr) continue;
        // Never read past a line.
        size_t const n = static_cast<size_t>(std::min(out_row_bytes, src_row_bytes));
        for (int row = 0; row < rows; ++row) {
            // linesize is negative for a picture stored bottom-up, and the signed step then walks
            // backwards through memory. Padding at the end of a row is left out. A failed write
            // leaves the file short.
            if (!OpenFile::write(file.get(), data + static_cast<ptrdiff_t>(row) * frame.linesize[plane], n)) {
                elog("save: write to %s failed", path.c_str());
                return;
            }
        }
    }
}

}  // namespace quarlo
