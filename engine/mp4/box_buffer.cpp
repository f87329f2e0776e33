/*
 * Moves a box's fields between memory and a bit stream, in the direction its constructor chose.
 * Each call works at the position held in the shared Bits, so calls must come in layout order, and
 * a nested box carries on where its parent stopped. Reads are checked against end_ before the
 * cursor moves. The narrower and signed fields funnel into the 64-bit Field, which checks the
 * bound when reading and the value's width when writing.
 */
#include "mp4/box_buffer.h"

#include <cstdarg>

#include "core/exception.h"
#include "mp4/atom.h"

BoxBuffer::BoxBuffer(Bits* bits) : bits_(bits), reading_(false) {}

BoxBuffer::BoxBuffer(Bits* bits, uint64_t end) : bits_(bits), reading_(true), end_(end) {}

uint64_t BoxBuffer::Left() const {
    if (!reading_ || bits_->pos >= end_) return 0;
    return end_ - bits_->pos;
}

// The Error is thrown as a pointer, so a handler has to catch Error*. Its text starts with the
// context, or with "box" while none is set.
void BoxBuffer::Fail(char const* format, ...) const {
    va_list args;
    va_start(args, format);
    std::string text = quarlo::vstrfmt(format, args);
    va_end(args);
    std::string where = what_.empty() ? std::string("box") : what_;
    throw new Error("%s: %s", where.c_str(), text.c_str());
}

void BoxBuffer::need(uint64_t bits) const {
    if (Left() < bits) {
        Fail("truncated: %ju more bits needed at bit %ju, %ju left", uintmax_t(bits), uintmax_t(bits_->pos),
             uintmax_t(Left()));
    }
}

void BoxBuffer::Field(uint64_t& v, unsigned n) {
    if (reading_) {
        need(n);
        v = bits_->read_bits(static_cast<int>(n));
        return;
    }
    // Skipped at 64 bits, where the shift would be undefined and every value fits. With n = 8, 256
    // >> 8 is 1 and fails, while 255 passes.
    if (n < 64 && (v >> n) != 0) Fail("value %ju does not fit in %u bits", uintmax_t(v), n);
    bits_->Write(v, n);
}

namespace {
template <class T>
void narrow_field(BoxBuffer& b, T& v, unsigned n) {
    uint64_t wide = v;
    b.Field(wide, n);
    // Stored only when reading, so that writing leaves the box's own member untouched.
    if (b.Reading()) v = static_cast<T>(wide);
}
}  // namespace

void BoxBuffer::Field(uint32_t& v, unsigned n) { narrow_field(*this, v, n); }
void BoxBuffer::Field(uint16_t& v, unsigned n) { narrow_field(*this, v, n); }
void BoxBuffer::Field(uint8_t& v, unsigned n) { narrow_field(*this, v, n); }

void BoxBuffer::Signed(int32_t& v, unsigned n) {
    int64_t lo = -(int64_t{1} << (n - 1)), hi = (int64_t{1} << (n - 1)) - 1;
    if (!reading_ && (v < lo || v > hi)) Fail("value %d does not fit in %u signed bits", v, n);
    uint64_t raw = static_cast<uint64_t>(static_cast<int64_t>(v)) & ((uint64_t{1} << n) - 1);
    Field(raw, n);
    if (reading_) {
        int64_t s = static_cast<int64_t>(raw);
        // A set top bit marks a negative number: for n = 8, raw 0xFE is 254, and taking off 256
        // gives -2.
        if (raw >> (n - 1)) s -= int64_t{1} << n;
        v = static_cast<int32_t>(s);
    }
}

void BoxBuffer::Signed(int64_t& v, unsigned n) {
    if (n < 64) {
        int64_t lo = -(int64_t{1} << (n - 1)), hi = (int64_t{1} << (n - 1)) - 1;
        if (!reading_ && (v < lo || v > hi)) Fail("value %jd does not fit in %u signed bits", intmax_t(v), n);
    }
    uint64_t raw = static_cast<uint64_t>(v);
    // A 64-bit field needs no mask, and shifting by 64 would be undefined.
    if (n < 64) raw &= (uint64_t{1} << n) - 1;
    Field(raw, n);
    if (reading_) {
        v = static_cast<int64_t>(raw);
        if (n < 64 && raw >> (n - 1)) v -= int64_t{1} << n;
    }
}

void BoxBuffer::Signed(int16_t& v, unsigned n) {
    int32_t wide = v;
    Signed(wide, n);
    if (reading_) v = static_cast<int16_t>(wide);
}

void BoxBuffer::Fixed(uint64_t value, unsigned n) {
    if (reading_) {
        need(n);
        bits_->pos += n;
        return;
    }
    bits_->Write(value, n);
}

void BoxBuffer::Bytes(uint8_t* p, size_t n) {
    if (reading_) {
        need(uint64_t{8} * n);
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(bits_->read_bits(8));
        return;
    }
    if (bits_->pos % 8 == 0) {
        bits_->WriteBytes(p, n);
    } else {
        for (size_t i = 0; i < n; ++i) bits_->Write(p[i], 8);
    }
}

void BoxBuffer::Bytes(std::vector<uint8_t>& v, size_t n) {
    if (reading_) {
        // Checked before the resize, so a length beyond the box fails before memory is taken for
        // it.
        need(uint64_t{8} * n);
        v.resize(n);
    } else if (v.size() != n) {
        Fail("%zu bytes held where %zu are written", v.size(), n);
    }
    Bytes(v.data(), n);
}

void BoxBuffer::CString(std::string& s) {
    if (!reading_) {
        // A zero byte inside the text would end it early when it is read back.
        if (s.find('\0') != std::string::npos) Fail("text holds a zero byte");
        Bytes(reinterpret_cast<uint8_t*>(s.data()), s.size());
        bits_->Write(0, 8);
        return;
    }
    s.clear();
    for (;;) {
        uint8_t c = 0;
        Field(c, 8);
        if (c == 0) break;
        s.push_back(static_cast<char>(c));
    }
}

void BoxBuffer::RestString(std::string& s) {
    if (reading_) s.assign(Left() / 8, '\0');
    Bytes(reinterpret_cast<uint8_t*>(s.data()), s.size());
}

void BoxBuffer::RestBytes(std::vector<uint8_t>& v) {
    if (reading_) v.resize(Left() / 8);
    Bytes(v.data(), v.size());
}

void BoxBuffer::Child(Atom* child) {
    if (child == nullptr) return;
    if (reading_) {
        // The child inherits this box's end as its limit, so it cannot read into whatever follows
        // the parent.
        child->Parse(bits_, end_);
    } else {
        child->Serialize(bits_);
    }
}

void BoxBuffer::SkipRest() {
    if (reading_ && bits_->pos < end_) bits_->pos = end_;
}

uint32_t BoxBuffer::PeekType() const {
    if (!reading_ || Left() < 64) return 0;
    // Reads through a copy, so the real cursor stays at the start of the box; the 32 bits passed
    // over are its size field.
    Bits probe = *bits_;
    probe.pos += 32;
    return static_cast<uint32_t>(probe.read_bits(32));
}
