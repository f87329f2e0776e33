// One fuzz input for the ADTS conversion: the first byte gives the length of
// the AudioSpecificConfig (modulo 8) that follows; the rest is the AAC frame.
// Any input either raises Error or yields the frame behind a consistent
// header. Shared by the libFuzzer target and the corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/adts.h"
#include "core/buffer.h"
#include "core/exception.h"

namespace adts_fuzz {

// A failed property is a finding: stop so that the fuzzer keeps the input.
inline void require(bool property) {
    if (!property) std::abort();
}

inline std::shared_ptr<Buffer> copy(uint8_t const* p, size_t n) {
    auto b = std::make_shared<Buffer>(n);
    if (n > 0) std::memcpy(b->data, p, n);
    return b;
}

inline int run_one(uint8_t const* data, size_t size) {
    if (size == 0) return 0;
    size_t const ascLen = std::min<size_t>(data[0] % 8, size - 1);
    auto const asc = copy(data + 1, ascLen);
    auto const frame = copy(data + 1 + ascLen, size - 1 - ascLen);
    std::shared_ptr<Buffer> out;
    try {
        out = quarlo::aac_to_adts(frame, asc);
    } catch (Error* e) {
        delete e;
        return 0;
    }
    bool const wasAdts = frame->size >= 2 && frame->data[0] == 0xFF && (frame->data[1] & 0xF0) == 0xF0;
    require((out == frame) == wasAdts);
    if (wasAdts) return 0;
    require(out->size == frame->size + 7 && out->size < 8192);
    require(frame->size == 0 || std::memcmp(out->data + 7, frame->data, frame->size) == 0);
    Bits r(out);
    require(r.read_bits(12) == 0xFFF && r.read_bits(4) == 1);
    r.read_bits(2);
    require(r.read_bits(4) <= 12 && r.read_bits(1) == 0);
    r.read_bits(3);
    require(r.read_bits(4) == 0 && r.read_bits(13) == out->size && r.read_bits(11) == 0x7FF && r.read_bits(2) == 0);
    return 0;
}

}  // namespace adts_fuzz
