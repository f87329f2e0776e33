// Helpers of the box tests: serialising a box into exactly its measured size.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mp4/atom.h"

namespace mp4_test {

// The bytes of a box, written into a buffer of exactly Size() bytes; the size
// field must agree with the measure.
inline std::vector<uint8_t> bytes_of(Atom const& atom) {
    uint64_t size = atom.Size();
    std::vector<uint8_t> out(size);
    Bits bits(out.data(), out.size());
    atom.Serialize(&bits);
    EXPECT_EQ(bits.pos, size * 8) << FourCCText(atom.BoxType());
    return out;
}

inline uint32_t be32(std::vector<uint8_t> const& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

inline std::string hex(std::vector<uint8_t> const& b, size_t from = 0, size_t n = SIZE_MAX) {
    static char const digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = from; i < b.size() && i - from < n; ++i) {
        if (!s.empty()) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// Parses bytes into box and writes it again: the bytes must come back.
inline void expect_round_trip(std::vector<uint8_t> bytes, Atom& box) {
    Bits in(bytes.data(), bytes.size());
    box.Parse(&in);
    EXPECT_EQ(in.pos, bytes.size() * 8);
    EXPECT_EQ(hex(bytes_of(box)), hex(bytes)) << FourCCText(box.BoxType());
}

}  // namespace mp4_test
