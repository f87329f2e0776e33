// One cursor that either writes a box's fields or reads them back, so that
// every box lists its layout once and parsing and writing cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/buffer.h"

class Atom;

class BoxBuffer {
public:
    // Writes at bits' cursor.
    explicit BoxBuffer(Bits* bits);
    // Reads at bits' cursor, never past bit position end; a read that would
    // go past it raises Error.
    BoxBuffer(Bits* bits, uint64_t end);

    bool Reading() const { return reading_; }
    Bits* bits() const { return bits_; }
    // Bits left before the end of what is being read (0 when writing).
    uint64_t Left() const;
    // Names the box in error texts.
    void SetContext(std::string what) { what_ = std::move(what); }
    std::string const& Context() const { return what_; }

    // An unsigned field of n bits (n <= 64). Writing a value that does not fit
    // raises Error instead of cutting it.
    void Field(uint64_t& v, unsigned n);
    void Field(uint32_t& v, unsigned n);
    void Field(uint16_t& v, unsigned n);
    void Field(uint8_t& v, unsigned n);
    // A two's-complement field of n bits.
    void Signed(int64_t& v, unsigned n);
    void Signed(int32_t& v, unsigned n);
    void Signed(int16_t& v, unsigned n);
    // A fixed value: written as given, skipped when reading.
    void Fixed(uint64_t value, unsigned n);
    // n bytes at p.
    void Bytes(uint8_t* p, size_t n);
    // n bytes held in v; reading makes v n bytes long.
    void Bytes(std::vector<uint8_t>& v, size_t n);
    // Text followed by one zero byte.
    void CString(std::string& s);
    // Text that runs to the end of the box (no terminator, no length).
    void RestString(std::string& s);
    // Every byte left in the box.
    void RestBytes(std::vector<uint8_t>& v);
    // Reading: the type of the box that starts at the cursor, 0 when no box
    // header is left.
    uint32_t PeekType() const;
    // Reading: moves past every byte left in the box.
    void SkipRest();
    // A whole child box: serialised when writing, parsed when reading.
    void Child(Atom* child);
    // Raises Error naming the box with the given text.
    [[noreturn]] void Fail(char const* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    void need(uint64_t bits) const;

    Bits* bits_;
    bool reading_;
    uint64_t end_ = 0;
    std::string what_;
};

// An entry count of count_bits followed by the entries, each read or written by
// each(entry). Reading refuses a count whose entries (at least entry_bits each)
// cannot fit in the box.
template <class Container, class F>
void CountedList(BoxBuffer& buf, Container& list, unsigned count_bits, uint64_t entry_bits, F&& each) {
    uint64_t count = list.size();
    if (count_bits < 64 && (count >> count_bits) != 0) {
        buf.Fail("%ju entries do not fit a %u-bit count", uintmax_t(count), count_bits);
    }
    buf.Field(count, count_bits);
    if (buf.Reading()) {
        if (entry_bits > 0 && count > buf.Left() / entry_bits) {
            buf.Fail("%ju entries announced, %ju bytes left", uintmax_t(count), uintmax_t(buf.Left() / 8));
        }
        list.clear();
        list.resize(count);
    }
    for (auto& entry : list) each(entry);
}
