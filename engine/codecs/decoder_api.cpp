/*
 * Wraps the video and audio decoders in plain C functions that work on opaque handles. Video runs
 * in two steps: VideoDecoderDecode feeds the decoder, whose pictures land in the handle's queue,
 * and the GetFrame functions take them out one at a time. Audio returns its samples from the same
 * call. Calls into the decoders go through guarded, so errors reach the host as a null handle, -1
 * or 0. Data handed out is a separate block from QuarloMalloc that belongs to the host.
 */
#include "codecs/decoder_api.h"

#include <cstring>
#include <exception>
#include <memory>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "codecs/decoders.h"
#include "core/exception.h"
#include "core/mem.h"

namespace {

struct VideoHandle {
    Queue queue{-1};
    std::unique_ptr<VideoDecoder> decoder;

    // The decoder holds a pointer to queue, so it goes first. The queue stores raw pointers, so
    // frames nobody fetched have to be deleted here.
    ~VideoHandle() {
        decoder.reset();
        while (queue.Count() > 0) delete static_cast<APFrame*>(queue.Get(-1));
    }
};

// Runs f, turning an escaping exception into a logged failure: nothing may
// unwind into the host's C code.
template <class F>
bool guarded(char const* what, F&& f) {
    try {
        f();
        return true;
    } catch (Error* e) {
        // Error is thrown as a pointer, so this handler owns the object and deletes it once its
        // text is logged.
        elog("%s: %s", what, e->what());
        delete e;
    } catch (std::exception const& e) {
        elog("%s: %s", what, e.what());
    }
    return false;
}

// The picture's planes packed without padding, in a block from QuarloMalloc;
// null and 0 for a frame without picture.
long take_picture(APFrame const& frame, uint8_t** out) {
    if (frame.avfrm) {
        quarlo::AvFrm pic(*frame.avfrm);
        // A picture in hardware memory has to be brought into system memory before its planes can
        // be copied.
        if (pic.hw_frames_ctx != nullptr && pic.hwframe_transfer_data() < 0) return 0;
        auto const fmt = static_cast<AVPixelFormat>(pic.format);
        // The last argument is the alignment; 1 means rows without padding, so 1920x1080 in planar
        // 4:2:0 takes 3110400 bytes.
        int const n = av_image_get_buffer_size(fmt, pic.width, pic.height, 1);
        if (n <= 0) return 0;
        auto* bytes = static_cast<uint8_t*>(QuarloMalloc(static_cast<size_t>(n)));
        if (av_image_copy_to_buffer(bytes, n, pic.data, pic.linesize, fmt, pic.width, pic.height, 1) < 0) {
            QuarloFree(bytes);
            return 0;
        }
        *out = bytes;
        return n;
    }
    if (frame.data.empty()) {
        *out = nullptr;
        return 0;
    }
    auto* bytes = static_cast<uint8_t*>(QuarloMalloc(frame.data.size()));
    std::memcpy(bytes, frame.data.bytes(), frame.data.size());
    *out = bytes;
    return static_cast<long>(frame.data.size());
}

long get_frame(void* decoder, uint8_t** out, long long* pts) {
    auto* h = static_cast<VideoHandle*>(decoder);
    // On this return *out and *pts keep their old values, so the host has to go by the result.
    // Once a frame is taken it is used up, even if copying its picture fails and 0 is returned.
    if (h == nullptr || out == nullptr || h->queue.Count() == 0) return 0;
    std::unique_ptr<APFrame> frame(static_cast<APFrame*>(h->queue.Get(-1)));
    if (!frame) return 0;
    if (pts != nullptr) *pts = frame->pts;
    *out = nullptr;
    long n = 0;
    guarded("VideoDecoderGetFrame", [&] { n = take_picture(*frame, out); });
    return n;
}

}  // namespace

extern "C" {

void* NewVideoDecoder(long long timescale, int width, int height) {
    auto h = std::make_unique<VideoHandle>();
    auto info = std::make_shared<APVideoCodecInfo>();
    info->codecID = 27;  // H.264
    info->pixelFormat = 0;  // planar 4:2:0
    info->pixelARNum = 1;
    info->pixelARDen = 1;
    info->width = static_cast<uint16_t>(width);
    info->height = static_cast<uint16_t>(height);
    // The info fields are 16 bits wide, so a width of 65536 would have become 0; such sizes are
    // refused before a decoder is built. On failure h frees the handle.
    bool const ok = width > 0 && height > 0 && width <= 0xFFFF && height <= 0xFFFF &&
                    guarded("NewVideoDecoder", [&] {
                        h->decoder = std::make_unique<VideoDecoder>(timescale, info, info, false, true, &h->queue,
                                                                    QuarloDeinterlaceUnset, QuarloFieldOrderAuto,
                                                                    false);
                    });
    return ok ? h.release() : nullptr;
}

int VideoDecoderDecode(void* decoder, uint8_t const* data, int size, long long pts, long long dts) {
    auto* h = static_cast<VideoHandle*>(decoder);
    if (h == nullptr) return -1;
    bool const ok = guarded("VideoDecoderDecode", [&] {
        if (data == nullptr) {
            h->decoder->Decode(nullptr, 0);
            return;
        }
        APFrame frame;
        // A negative size counts as 0, since the cast to size_t would turn it into a huge length.
        frame.data.shallow_ref(const_cast<uint8_t*>(data), size > 0 ? static_cast<size_t>(size) : 0);
        frame.pts = pts;
        frame.dts = dts;
        h->decoder->Decode(&frame, 0);
    });
    return ok ? 0 : -1;
}

long VideoDecoderGetFrame(void* decoder, uint8_t** out) { return get_frame(decoder, out, nullptr); }

long VideoDecoderGetFrameAndPTS(void* decoder, uint8_t** out, long long* pts) { return get_frame(decoder, out, pts); }

void DeleteVideoDecoder(void* decoder) { delete static_cast<VideoHandle*>(decoder); }

void* NewAudioDecoder(int sampleRate, int channels) {
    auto info = std::make_shared<APAudioCodecInfo>();
    info->codecID = 86018;  // AAC
    info->sampleFormat = 1;  // signed 16-bit
    info->sampleRate = sampleRate > 0 ? static_cast<uint32_t>(sampleRate) : 0;
    // The field holds 8 bits, so a count of 300 would wrap to 44; counts out of range become 0
    // instead.
    info->channels = static_cast<uint8_t>(channels > 0 && channels < 256 ? channels : 0);
    AudioDecoder* d = nullptr;
    guarded("NewAudioDecoder", [&] { d = new AudioDecoder(info, false, 0); });
    return d;
}

int DecodeAudio(void* decoder, uint8_t const* data, int size, uint8_t** out, size_t* outSize) {
    // Cleared before anything can fail, so the host never reads stale values. A result of 0 with a
    // null *out means that the call raised no error but gave no samples.
    if (out != nullptr) *out = nullptr;
    if (outSize != nullptr) *outSize = 0;
    auto* d = static_cast<AudioDecoder*>(decoder);
    if (d == nullptr || out == nullptr || outSize == nullptr) return -1;
    bool const ok = guarded("DecodeAudio", [&] {
        APFrame in;
        in.data.shallow_ref(const_cast<uint8_t*>(data), data != nullptr && size > 0 ? static_cast<size_t>(size) : 0);
        std::unique_ptr<APFrame> pcm(d->Decode(&in));
        if (!pcm || pcm->data.empty()) return;
        auto* bytes = static_cast<uint8_t*>(QuarloMalloc(pcm->data.size()));
        std::memcpy(bytes, pcm->data.bytes(), pcm->data.size());
        *out = bytes;
        *outSize = pcm->data.size();
    });
    return ok ? 0 : -1;
}

void DeleteAudioDecoder(void* decoder) { delete static_cast<AudioDecoder*>(decoder); }
}
