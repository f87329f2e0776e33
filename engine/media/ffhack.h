// Value types around FFmpeg frames, packets, bit-stream filters and buffer
// references, so that reference counting, copying and hardware transfers
// follow one set of rules across the engine.
//
// None of these operations throws: FFmpeg's negative error codes are returned
// and failures are logged.
#pragma once

#include <cstdint>  // FFmpeg's headers take UINT64_C from here in C++

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

struct AVBSFContext;
struct AVCodecParameters;

namespace quarlo {

// The one rule behind every copy and assignment of AvFrm: dst drops what it
// holds, then becomes a new reference to src's picture (or hardware surface);
// a src without picture data passes on only its shape and properties.
void assign_frame(AVFrame& dst, AVFrame const& src);

// An AVFrame held by value. It owns the buffer references it holds; copies
// share the picture buffers (reference-counted) instead of copying pixels.
// A frame is a hardware frame when hw_frames_ctx is set: its format is then
// the hardware format and sw_pix_fmt() tells the format of the data behind it.
class AvFrm : public AVFrame {
public:
    AvFrm();
    AvFrm(AvFrm const& src);
    AvFrm(AVFrame const& src);  // NOLINT: converting on purpose, like a copy
    AvFrm& operator=(AvFrm const& src);
    AvFrm& operator=(AVFrame const& src);
    ~AvFrm();

    AVPixelFormat get_pix_fmt() const { return static_cast<AVPixelFormat>(format); }
    AVPixelFormat sw_pix_fmt() const;

    // Downloads a hardware frame into system memory in place; 0 for a
    // software frame. On failure the frame keeps its surface.
    int hwframe_transfer_data();
    // Uploads a software frame into a surface of the given frames context in
    // place. AVERROR(ENOSYS) when the context is missing or does not fit.
    int hwupload(AVBufferRef* hw_frames_ctx);
    // Gives the frame one new buffer for a picture of that format and size;
    // returns the image size in bytes or a negative library error.
    int alloc_video_buffers(int pix_fmt, int width, int height, int align);
    // Makes the frame own writable, reference-counted buffers.
    int make_writable();
    // A new frame (owned by the caller) with its own copy of pixels and
    // properties.
    AvFrm* deep_copy() const;
};

// An AVPacket held by value; owns its buffer reference and side data. Copies
// share the payload when the source is reference-counted.
class AvPkt : public AVPacket {
public:
    AvPkt();
    AvPkt(AvPkt const& src);
    AvPkt(AVPacket const& src);  // NOLINT: converting on purpose, like a copy
    AvPkt& operator=(AvPkt const& src);
    AvPkt& operator=(AVPacket const& src);
    ~AvPkt();
};

// Owner of one bit-stream filter context: open(name), then init(), then feed
// packets with av_bsf_send_packet/av_bsf_receive_packet on ctx.
class AVBSF {
public:
    AVBSF() = default;
    ~AVBSF();
    AVBSF(AVBSF const&) = delete;
    AVBSF& operator=(AVBSF const&) = delete;

    bool open(char const* name);
    bool init(AVCodecParameters const& par, AVRational const& time_base);

    AVBSFContext* ctx = nullptr;
};

// Owner of one AVBufferRef (hardware device and frames contexts). A copy is a
// new reference to the same buffer.
class AvBufferRef {
public:
    AvBufferRef() = default;
    explicit AvBufferRef(AVBufferRef* adopted) : ref(adopted) {}
    AvBufferRef(AvBufferRef const& other);
    AvBufferRef(AvBufferRef&& other) noexcept : ref(other.ref) { other.ref = nullptr; }
    AvBufferRef& operator=(AvBufferRef const& other);
    AvBufferRef& operator=(AvBufferRef&& other) noexcept;
    ~AvBufferRef();

    AVBufferRef* get() const { return ref; }
    explicit operator bool() const { return ref != nullptr; }
    // Drops the held reference and adopts another one (or none).
    void reset(AVBufferRef* adopted = nullptr);

    AVBufferRef* ref = nullptr;
};

// An initialised hardware frames context of that size on the device, or empty.
AvBufferRef make_hwframes_ctx(AVBufferRef* hw_device_ctx, int width, int height);

// Writes the frame's planes, without line padding, to the file named prefix
// followed by "<pix_fmt>.<width>.<height>.bin" (the layout of a raw video
// file of that format).
void save(AvFrm const& frame, char const* prefix);

}  // namespace quarlo
