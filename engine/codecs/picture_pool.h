// The buffers a software video decoder decodes its pictures into: FFmpeg's
// own layout and recycling, carved from large huge-page regions.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

namespace quarlo {

// A decoder keeps every picture it ever handed out in its pool: a 1080p job
// holds some 80 of them at once, and FFmpeg's own pool takes each from the
// C library as a separate mapping that it clears byte by byte, so the first
// touch of each of its pages (4 KiB) costs a fault. This pool lays the
// planes out as FFmpeg's does and recycles them the same way (a picture's
// buffers go back to the pool when its last reference goes), but carves
// them from regions mapped in 2 MiB pages: fresh from the kernel, so already
// zero, and faulted in 512 times fewer steps.
class PicturePool {
public:
    PicturePool();
    ~PicturePool();

    // For AVCodecContext::get_buffer2 (any thread): a picture of the frame's
    // format and size in pool buffers; hardware frames, paletted formats and
    // codecs that do not decode into outside buffers get FFmpeg's own.
    int get(AVCodecContext* context, AVFrame* frame, int flags);

    // Bytes mapped for pictures so far (a test's check on reuse).
    size_t mapped_bytes() const;

    PicturePool(PicturePool const&) = delete;
    PicturePool& operator=(PicturePool const&) = delete;

    // The regions the buffers are carved from; shared with the buffers, which
    // may outlive the pool.
    class Regions;

private:
    bool update(AVCodecContext* context, AVFrame const& frame);

    mutable std::mutex lock_;
    std::shared_ptr<Regions> regions_;
    AVBufferPool* pools_[4] = {};
    int linesizes_[4] = {};
    int format_ = -1;
    int width_ = 0;
    int height_ = 0;
};

// Says that the context's get_buffer2 may be called from its frame threads
// at once (FFmpeg warns of every other, though it calls them so anyway).
void mark_callbacks_thread_safe(AVCodecContext* context);

}  // namespace quarlo
