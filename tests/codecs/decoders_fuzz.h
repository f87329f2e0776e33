// One fuzz input through the decoders' C interface: the first byte chooses
// the decoder (bit 0 set: H.264, else AAC), then packets follow, each a
// 16-bit big-endian length and its bytes; a length past the end takes what
// is left. Shared by the libFuzzer entry and the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/decoder_api.h"
#include "core/mem.h"

namespace decoders_fuzz {

inline int run_one(uint8_t const* data, size_t size) {
    if (size == 0) return 0;
    bool const video = (data[0] & 1) != 0;
    void* dec = video ? NewVideoDecoder(48000, 64, 48) : NewAudioDecoder(48000, 2);
    if (dec == nullptr) return 0;
    size_t pos = 1;
    long long pts = 0;
    while (pos < size) {
        size_t n = 0;
        if (pos + 2 <= size) n = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (pos > size) break;
        if (n > size - pos) n = size - pos;
        uint8_t const* packet = data + pos;
        pos += n;
        if (video) {
            VideoDecoderDecode(dec, packet, static_cast<int>(n), pts, pts);
            uint8_t* picture = nullptr;
            while (VideoDecoderGetFrame(dec, &picture) > 0) QuarloFree(picture);
        } else {
            uint8_t* pcm = nullptr;
            size_t bytes = 0;
            DecodeAudio(dec, packet, static_cast<int>(n), &pcm, &bytes);
            QuarloFree(pcm);
        }
        pts += 1600;
    }
    if (video) {
        VideoDecoderDecode(dec, nullptr, 0, 0, 0);
        uint8_t* picture = nullptr;
        while (VideoDecoderGetFrame(dec, &picture) > 0) QuarloFree(picture);
        DeleteVideoDecoder(dec);
    } else {
        DeleteAudioDecoder(dec);
    }
    return 0;
}

}  // namespace decoders_fuzz
