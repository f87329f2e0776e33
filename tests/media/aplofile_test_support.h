// Shared helpers of the ZEVI record and stream tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/mem.h"
#include "media/aplofile.h"
#include "support/test_support.h"

namespace vusk_test {

using Bytes = std::vector<uint8_t>;

// Everything the writer holds, through AllData.
inline Bytes written(APMemoryWriter& w) {
    unsigned char* all = w.AllData();
    Bytes out(all, all + w.totalBytes);
    QuarloFree(all);
    return out;
}

// Little-endian pieces for hand-made streams.
inline void put(Bytes& b, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void put_record_head(Bytes& b, uint16_t type, uint32_t length) {
    put(b, type, 2);
    put(b, length, 4);
}

inline Bytes header_record(uint16_t version, uint32_t magic = 0x4F4C5041) {
    Bytes b;
    put_record_head(b, 1, 6);
    put(b, magic, 4);
    put(b, version, 2);
    return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every record of a stream, in order; an Error or runtime error propagates.
inline std::vector<std::unique_ptr<APBase>> read_all(Bytes const& bytes) {
    APMemoryReader r(bytes.data(), static_cast<unsigned int>(bytes.size()), false);
    std::vector<std::unique_ptr<APBase>> out;
    while (APBase* o = r.NextObject()) out.emplace_back(o);
    return out;
}

// The message of the Error that f raises; fails the test when none is raised.
template <class F>
std::string error_of(F&& f) {
    bool returned = false;
    std::string text = quarlo_test::error_text([&] {
        f();
        returned = true;
    });
    if (returned) ADD_FAILURE() << "no Error raised";
    return text;
}

// Whether f raises Error (which is released).
template <class F>
bool raises(F&& f) {
    try {
        f();
    } catch (Error* e) {
        delete e;
        return true;
    }
    return false;
}

}  // namespace vusk_test
