// Payload bytes, the frame record and the small records.
#include "media/aplofile.h"

#include <json/value.h>

#include <cstring>
#include <stdexcept>

#include "core/exception.h"
#include "core/mem.h"
#include "media/ffhack.h"

namespace {

// Dolby decoder metadata travels as one opaque block of this size; its layout
// belongs to the Dolby libraries.
struct dolby_dec_mdat {
    // Only the size of this block is used, to check ddmd in APFrame::Copy.
    unsigned char raw[45008];
};

}  // namespace

// ---- APData -----------------------------------------------------------------

APData::APData(size_t n) : data_(std::make_shared<Buffer>(n)) {}

APData::APData(void const* p, size_t n) { assign(static_cast<unsigned char const*>(p), n); }

// Puts a new buffer in place of the old one, whose contents are not carried over. Other holders of
// the old buffer keep it. A size of 0 drops the buffer and returns null.
unsigned char* APData::alloc(size_t n) {
    if (n == 0) {
        data_.reset();
        return nullptr;
    }
    data_ = std::make_shared<Buffer>(n);
    return data_->data;
}

// The source must not lie in a buffer that only this object holds: alloc lets go of the old buffer
// before the bytes are copied.
template <class T>
T* APData::assign(T const* p, size_t n) {
    if (p == nullptr || n == 0) {
        data_.reset();
        return nullptr;
    }
    unsigned char* bytes = alloc(n);
    std::memcpy(bytes, p, n);
    return reinterpret_cast<T*>(bytes);
}

// The template body is visible only in this unit, so the types other units may use are
// instantiated here. Both have one-byte elements, which is why n can serve as a byte count.
template char* APData::assign<char>(char const*, size_t);
template unsigned char* APData::assign<unsigned char>(unsigned char const*, size_t);

// With a size of 0 the block is not adopted, even if p is not null, and stays with the caller.
void APData::take_custody(void* p, size_t n) {
    if (p == nullptr || n == 0) {
        data_.reset();
        return;
    }
    // An empty owning buffer adopts the block, so no allocation is wasted.
    auto buffer = std::make_shared<Buffer>(size_t{0});
    buffer->take_custody(static_cast<unsigned char*>(p), n);
    data_ = std::move(buffer);
}

void APData::shallow_ref(void* p, size_t n) {
    if (p == nullptr || n == 0) {
        data_.reset();
        return;
    }
    data_ = std::make_shared<Buffer>(p, n);
}

// The test stands outside the assertion because the assertion only reports; the throw is what
// prevents the access.
unsigned char& APData::operator[](size_t i) const {
    if (!(i < size())) {
        QZ_ASSERT(i < size());
        throw std::out_of_range("APData: access beyond bounds");
    }
    return data_->data[i];
}

void APData::out_of_bounds() {
    ::quarlo::detail::soft_assert(__FILE__, __LINE__, "QZ_ASSERT", "j < z");
    throw std::out_of_range("APData: access beyond bounds");
}

void APData::shrink(size_t z) {
    if (z == 0) {
        data_.reset();
        return;
    }
    if (!(data_ && z <= data_->size)) {
        QZ_ASSERT(data_ && z <= data_->size);
        return;
    }
    // Only the recorded size drops; the bytes are neither moved nor reallocated. Whoever shares
    // this buffer sees the smaller size too.
    data_->size = z;
}

// ---- APBase -------------------------------------------------------------------

void APBase::Read(APReader* r, int /*payloadLength*/) { Read(r); }

// ---- APFrame ------------------------------------------------------------------

APFrame::APFrame() : APBase(AP_TYPE_FRAME) {}

APFrame::~APFrame() = default;

void APFrame::Write(APWriter* w) {
    uint32_t v = w->version;
    // A stream older than 4 has no subtype byte and thus no sub-index either:
    // such frames are written in the old layout.
    bool withSubtype = v >= 4;
    // Read applies the same two conditions, version and nonzero subtype, to decide which optional
    // bytes to expect, so both methods must change together.
    bool withSubIndex = withSubtype && subtype != 0;
    uint32_t n = static_cast<uint32_t>(data.size());
    w->W16(AP_TYPE_FRAME);
    // The fixed 30 bytes are media index and flags (2), three 64-bit times (24) and the payload
    // size (4). A version 4 frame with a subtype and 100 payload bytes gives 30 + 1 + 1 + 100 =
    // 132.
    w->W32(30 + (withSubtype ? 1 : 0) + (withSubIndex ? 1 : 0) + n);
    if (withSubtype) w->W8(subtype);
    w->W8(mediaIndex);
    if (withSubIndex) w->W8(mediaSubIndex);
    w->W8(flags);
    w->WI64(dts);
    w->WI64(pts);
    w->WI64(static_cast<int64_t>(dur));
    w->W32(n);
    if (n > 0) w->WN(data.bytes(), static_cast<int>(n));
}

// Counts the header bytes while reading, so that the payload size can be checked against the
// record length. A payloadLength of -1 skips that check and leaves the stored size to decide.
void APFrame::Read(APReader* r, int payloadLength) {
    // Streams older than 4 carry no subtype, so a reused frame must not keep its former one.
    subtype = 0;
    int header = 30;
    if (r->version >= 4) {
        subtype = r->R8();
        header = 31;
    }
    mediaIndex = r->R8();
    if (subtype != 0) {
        header += 1;
        mediaSubIndex = r->R8();
    }
    flags = r->R8();
    dts = r->RI64();
    pts = r->RI64();
    dur = static_cast<uint64_t>(r->RI64());
    int64_t n = r->R32();
    if (payloadLength != -1) {
        if (payloadLength < header) QZ_FAIL("Frame record of %d bytes is shorter than its %d-byte header", payloadLength, header);
        if (n != payloadLength - header) {
            // A hostile slice may hold nothing but such frames: the first few
            // are logged, the rest counted at the end of the stream.
            if (++r->payloadSizeMismatches <= APReader::kLoggedPayloadSizeMismatches)
                log("Invalid payload size, falling back to remainder of data");
            // The record length wins over the stored size, so reading ends at the record's end: a
            // record of 131 bytes with a 31-byte header yields 100 payload bytes.
            n = payloadLength - header;
        }
    }
    if (n > 0) {
        // The limit leaves room for the 8 also passed to RN, so that their sum still fits an int.
        if (n > INT32_MAX - 8) QZ_FAIL("Frame payload of %lld bytes is too large", static_cast<long long>(n));
        data.data_ = r->RN(static_cast<int>(n), 8);
        QZ_THROW_IF(!data);
    } else {
        data.data_.reset();
    }
}

// Starts from a member-wise copy and then replaces the shared parts with separate ones. The
// unique_ptr frees the new frame if a step throws; on return the caller owns it.
APFrame* APFrame::Copy() const {
    auto f = std::make_unique<APFrame>(*this);
    if (popref_) {
        f->popref_ = std::make_shared<quarlo::Population::Ref>(popref_->population_, popref_->location().c_str(), false);
    }
    if (avfrm) f->avfrm.reset(avfrm->deep_copy());
    if (!data.empty()) {
        // The source bytes stay alive during this call because this frame still holds the buffer
        // the copy is about to let go.
        f->data.assign(data.bytes(), data.size());
        QZ_THROW_IF(!f->data);
    }
    if (!ddmd.empty()) {
        // An unexpected size is reported, but the block is copied at its real size anyway.
        QZ_ASSERT(ddmd.size() == sizeof(dolby_dec_mdat));
        f->ddmd.assign(ddmd.bytes(), ddmd.size());
    }
    return f.release();
}

APFrame* APFrame::ShallowCopy() const {
    auto f = std::make_unique<APFrame>(*this);
    // The copy gets its own AvFrm object, so SetPts on one frame does not change the time stored
    // in the other's.
    if (avfrm) f->avfrm = std::make_shared<quarlo::AvFrm>(*avfrm);
    return f.release();
}

Json::Value APFrame::ToJson() const {
    Json::Value v(Json::objectValue);
    v["subtype"] = subtype;
    v["mediaIndex"] = mediaIndex;
    v["mediaSubIndex"] = mediaSubIndex;
    v["flags"] = flags;
    v["dts"] = Json::Int64(dts);
    v["pts"] = Json::Int64(pts);
    v["dur"] = Json::UInt64(dur);
    v["opaque"] = Json::UInt64(opaque);
    return v;
}

void APFrame::SetPts(int64_t value) {
    pts = value;
    // The decoded frame carries its own pts, which has to follow the record's.
    if (avfrm) avfrm->pts = value;
}

// ---- Small records ------------------------------------------------------------

void APHeader::Read(APReader* r) {
    magic = r->R32();
    version = r->R16();
    // Later records depend on this version, as APFrame::Read does for its optional bytes, so the
    // header has to be read before them.
    r->version = version;
}

void APHeader::Write(APWriter* w) {
    w->W16(AP_TYPE_HEADER);
    // Four bytes of magic and two of version.
    w->W32(6);
    w->W32(magic);
    w->W16(version);
    // Frames written afterwards choose their layout by this version, so the header must be written
    // first.
    w->version = version;
}

void APTimeMarker::Read(APReader* r) {
    start = r->RI64();
    end = r->RI64();
}

void APTimeMarker::Write(APWriter* w) { w->WriteTimeMarker(start, end); }

void APTrackInfo::Read(APReader* r) {
    subtype = r->R8();
    mediaIndex = r->R8();
}

void APTrackInfo::Write(APWriter* w) {
    w->W16(type);
    w->W32(2);
    w->W8(subtype);
    w->W8(mediaIndex);
}

void APRayInfo::Read(APReader* r) {
    byte1 = r->R8();
    byte2 = r->R8();
    word1 = r->R16();
    word2 = r->R16();
    word3 = r->R16();
    dword = r->R32();
    byte3 = r->R8();
}

void APRayInfo::Write(APWriter* w) {
    w->W16(AP_TYPE_RAY_INFO);
    // Three single bytes, three 16-bit words and one 32-bit word: 3 + 6 + 4 = 13.
    w->W32(13);
    w->W8(byte1);
    w->W8(byte2);
    w->W16(word1);
    w->W16(word2);
    w->W16(word3);
    w->W32(dword);
    w->W8(byte3);
}

namespace {

std::string read_short_text(APReader* r) {
    uint8_t l = r->R8();
    std::shared_ptr<Buffer> b = r->RN(l, 0);
    // An empty text and a failed read both give an empty string.
    if (!b || l == 0) return std::string();
    return std::string(reinterpret_cast<char const*>(b->data), l);
}

void write_short_text(APWriter* w, std::string const& text) {
    // The length has one byte, so the caller must refuse texts over 255 bytes beforehand, as
    // APVuskSegment::Write does.
    w->W8(static_cast<uint8_t>(text.size()));
    if (!text.empty()) w->WN(reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
}

void write_text(APWriter* w, std::string const& text) {
    w->W32(static_cast<uint32_t>(text.size()));
    if (!text.empty()) w->WN(reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
}

}  // namespace

void APVuskSegment::Read(APReader* r) {
    version = r->R8();
    for (uint8_t& b : id1) b = r->R8();
    for (uint8_t& b : id2) b = r->R8();
    for (uint32_t& v : u32a) v = r->R32();
    for (uint64_t& v : u64) v = r->R64();
    u32b = r->R32();
    text1 = read_short_text(r);
    text2 = read_short_text(r);
}

void APVuskSegment::Write(APWriter* w) {
    // Checked before the first write, so a text that is too long leaves no partial record in the
    // output.
    QZ_THROW_IF(text1.size() > 255 || text2.size() > 255);
    w->W16(AP_TYPE_VUSK_SEGMENT);
    // The fixed 67 includes the length bytes of both texts; texts of 3 and 5 bytes give 75. It
    // must be adjusted whenever a fixed field changes.
    w->W32(static_cast<uint32_t>(67 + text1.size() + text2.size()));
    w->W8(version);
    w->WN(id1, sizeof id1);
    w->WN(id2, sizeof id2);
    for (uint32_t v : u32a) w->W32(v);
    for (uint64_t v : u64) w->W64(v);
    w->W32(u32b);
    write_short_text(w, text1);
    write_short_text(w, text2);
}

// This record can be written but not read back; reading it is an error.
void APBreakInfo::Read(APReader* /*r*/) { QZ_FAIL("APBreakInfo::Read called"); }

void APBreakInfo::Write(APWriter* w) {
    size_t texts = text1.size() + text2.size() + text3.size() + text4.size() + text5.size() + text6.size();
    w->W16(AP_TYPE_BREAK_INFO);
    // Of the fixed 75 bytes, 24 are the 32-bit lengths that write_text puts before each of the six
    // texts. Empty texts still write their length, so the fixed part does not vary.
    w->W32(static_cast<uint32_t>(75 + texts));
    write_text(w, text1);
    for (uint8_t b : bytes1) w->W8(b);
    write_text(w, text2);
    w->W8(byte2);
    write_text(w, text3);
    write_text(w, text4);
    write_text(w, text5);
    for (uint8_t b : bytes3) w->W8(b);
    for (uint64_t v : u64) w->W64(v);
    for (uint8_t b : bytes4) w->W8(b);
    w->W32(u32a);
    write_text(w, text6);
    for (uint32_t v : u32b) w->W32(v);
}

// Neither reading nor writing is supported for this record; both calls fail.
void APSliceInfo::Read(APReader* /*r*/) { QZ_FAIL("APSliceInfo::Read called"); }

void APSliceInfo::Write(APWriter* /*w*/) { QZ_FAIL("APSliceInfo::Write called"); }
