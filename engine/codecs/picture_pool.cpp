#include "codecs/picture_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#if defined(__SANITIZE_ADDRESS__) || defined(VUSK_SANITIZE_ADDRESS)
#include <sanitizer/asan_interface.h>
#define VUSK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VUSK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
// A poisoned gap after every buffer: a read past a plane's end is reported.
#define VUSK_POOL_GAP 64
#else
#define VUSK_POISON(p, n) ((void)(p), (void)(n))
#define VUSK_UNPOISON(p, n) ((void)(p), (void)(n))
#define VUSK_POOL_GAP 0
#endif

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// FFmpeg's widest SIMD alignment: its buffers start on it and may be read
// up to it past their end (its own pool adds 16 + this - 1 bytes).
constexpr size_t kAlign = 64;
constexpr size_t kMaxRegion = size_t{64} << 20;
// Regions hold this many pictures, so that the partly used huge page at
// each one's end is a small share of the whole.
constexpr size_t kPicturesPerRegion = 16;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

namespace quarlo {

// Anonymous mappings aligned to huge pages, handed out front to back and
// unmapped together when the last buffer carved from them is freed.
class PicturePool::Regions {
public:
    explicit Regions(size_t regionBytes) : regionBytes_(regionBytes) {}

    ~Regions() {
        for (auto const& [base, bytes] : maps_) {
            VUSK_UNPOISON(base, bytes);
            munmap(base, bytes);
        }
    }

    uint8_t* carve(size_t size) {
        size = round_up(std::max<size_t>(size, 1), kAlign);
        std::lock_guard<std::mutex> g(lock_);
        size_t const step = size + VUSK_POOL_GAP;
        if (step > left_ && !map(std::max(regionBytes_, round_up(step, kHugePage)))) return nullptr;
        uint8_t* const p = next_;
        next_ += step;
        left_ -= step;
        VUSK_UNPOISON(p, size);
        return p;
    }

    size_t mapped() const {
        std::lock_guard<std::mutex> g(lock_);
        return mapped_;
    }

private:
    bool map(size_t bytes) {
        // Mapped one huge page over and trimmed, so that it starts on one.
        size_t const over = bytes + kHugePage;
        void* const raw = mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return false;
        auto* const start = static_cast<uint8_t*>(raw);
        auto* const base = reinterpret_cast<uint8_t*>(round_up(reinterpret_cast<uintptr_t>(start), kHugePage));
        size_t const head = static_cast<size_t>(base - start);
        if (head > 0) munmap(start, head);
        if (kHugePage - head > 0) munmap(base + bytes, kHugePage - head);
        // Only a hint: without huge pages the pictures still skip the clearing.
        madvise(base, bytes, MADV_HUGEPAGE);
        VUSK_POISON(base, bytes);
        maps_.emplace_back(base, bytes);
        next_ = base;
        left_ = bytes;
        mapped_ += bytes;
        return true;
    }

    size_t const regionBytes_;
    mutable std::mutex lock_;
    std::vector<std::pair<uint8_t*, size_t>> maps_;
    uint8_t* next_ = nullptr;
    size_t left_ = 0;
    size_t mapped_ = 0;
};

}  // namespace quarlo

namespace {

using RegionsRef = std::shared_ptr<quarlo::PicturePool::Regions>;

// Each buffer and each pool keep the regions alive: a pool whose pictures
// are still held by others is freed after them.
void release_regions(void* opaque) { delete static_cast<RegionsRef*>(opaque); }
void release_buffer(void* opaque, uint8_t*) { release_regions(opaque); }

AVBufferRef* carve_buffer(void* opaque, size_t size) {
    RegionsRef const& regions = *static_cast<RegionsRef*>(opaque);
    uint8_t* const data = regions->carve(size);
    if (data == nullptr) return nullptr;
    auto* keep = new (std::nothrow) RegionsRef(regions);
    if (keep == nullptr) return nullptr;
    AVBufferRef* const buffer = av_buffer_create(data, size, release_buffer, keep, 0);
    if (buffer == nullptr) delete keep;
    return buffer;
}

}  // namespace

namespace quarlo {

PicturePool::PicturePool() = default;

PicturePool::~PicturePool() {
    for (AVBufferPool*& pool : pools_) av_buffer_pool_uninit(&pool);
}

size_t PicturePool::mapped_bytes() const {
    std::lock_guard<std::mutex> g(lock_);
    return regions_ ? regions_->mapped() : 0;
}

// The planes as FFmpeg's own pool lays them out for this codec: its aligned
// size, line lengths on its alignment, one buffer per plane.
bool PicturePool::update(AVCodecContext* context, AVFrame const& frame) {
    if (format_ == frame.format && width_ == frame.width && height_ == frame.height) return true;
    for (AVBufferPool*& pool : pools_) av_buffer_pool_uninit(&pool);
    regions_.reset();
    format_ = -1;

    auto const fmt = static_cast<AVPixelFormat>(frame.format);
    int w = frame.width;
    int h = frame.height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(context, &w, &h, align);
    int linesizes[4] = {};
    for (bool aligned = false; !aligned;) {
        if (av_image_fill_linesizes(linesizes, fmt, w) < 0) return false;
        // The next try doubles the lowest set bit of the width.
        w += w & ~(w - 1);
        aligned = true;
        for (int i = 0; i < 4; ++i) aligned = aligned && (align[i] <= 0 || linesizes[i] % align[i] == 0);
    }
    ptrdiff_t const lines[4] = {linesizes[0], linesizes[1], linesizes[2], linesizes[3]};
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, fmt, h, lines) < 0) return false;

    size_t picture = 0;
    for (size_t const s : sizes) picture += s > 0 ? round_up(s + 16 + kAlign - 1, kAlign) : 0;
    size_t const region = std::clamp(round_up(picture * kPicturesPerRegion, kHugePage), kHugePage, kMaxRegion);
    auto regions = std::make_shared<Regions>(region);
    for (int i = 0; i < 4; ++i) {
        linesizes_[i] = linesizes[i];
        if (sizes[i] == 0) continue;
        auto* keep = new RegionsRef(regions);
        pools_[i] = av_buffer_pool_init2(sizes[i] + 16 + kAlign - 1, keep, carve_buffer, release_regions);
        if (pools_[i] == nullptr) {
            delete keep;
            for (AVBufferPool*& pool : pools_) av_buffer_pool_uninit(&pool);
            return false;
        }
    }
    regions_ = std::move(regions);
    format_ = frame.format;
    width_ = frame.width;
    height_ = frame.height;
    return true;
}

int PicturePool::get(AVCodecContext* context, AVFrame* frame, int flags) {
    auto const* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    bool const own = context->codec_type == AVMEDIA_TYPE_VIDEO && context->hw_frames_ctx == nullptr &&
                     context->codec != nullptr && (context->codec->capabilities & AV_CODEC_CAP_DR1) != 0 &&
                     desc != nullptr &&
                     (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM)) == 0 &&
                     frame->width > 0 && frame->height > 0 && frame->data[0] == nullptr;
    if (!own) return avcodec_default_get_buffer2(context, frame, flags);

    std::lock_guard<std::mutex> g(lock_);
    if (!update(context, *frame)) return avcodec_default_get_buffer2(context, frame, flags);
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        frame->data[i] = nullptr;
        frame->linesize[i] = 0;
    }
    for (int i = 0; i < 4 && pools_[i] != nullptr; ++i) {
        frame->buf[i] = av_buffer_pool_get(pools_[i]);
        if (frame->buf[i] == nullptr) {
            for (int j = 0; j < i; ++j) av_buffer_unref(&frame->buf[j]);
            for (int j = 0; j < 4; ++j) frame->data[j] = nullptr;
            return AVERROR(ENOMEM);
        }
        frame->data[i] = frame->buf[i]->data;
        frame->linesize[i] = linesizes_[i];
    }
    frame->extended_data = frame->data;
    return 0;
}

void mark_callbacks_thread_safe(AVCodecContext* context) {
#if FF_API_THREAD_SAFE_CALLBACKS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    context->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#else
    (void)context;
#endif
}

}  // namespace quarlo
