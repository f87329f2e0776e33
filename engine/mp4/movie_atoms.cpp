/*
 * Lays out the file, movie, track and sample-table boxes field by field. Each ReadWrite serves
 * both directions: the buffer knows whether it is reading or writing, so one sequence of calls is
 * the format itself, and swapping two lines changes the file. The base class's ReadWrite runs
 * first, and the version checks and field widths after it rely on the version_ it leaves. The
 * sync-sample, size and chunk-offset boxes work through pointers on lists held by the writer,
 * while the other tables keep their own entries.
 */
#include "mp4/movie_atoms.h"

#include "core/monoclock.h"

namespace {

// Seconds from 1904-01-01 to 1970-01-01.
constexpr int64_t kEpoch1904 = 2082844800;

// The identity transform: 0x00010000 is 1.0 in 16.16, and the last element, 0x40000000, is 1.0 in
// 2.30.
void unity_matrix(BoxBuffer& buf) {
    static constexpr uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : matrix) buf.Fixed(v, 32);
}

template <class List>
List& held_list(BoxBuffer& buf, List* list) {
    // Fail has to leave the function here, since the next line dereferences the pointer.
    if (list == nullptr) buf.Fail("has no list to %s", buf.Reading() ? "read into" : "write");
    return *list;
}

}  // namespace

// Now() counts microseconds: a reading of 1000000 is Unix second 1 and gives 2082844801.
uint32_t MP4Now() { return static_cast<uint32_t>(Now() / 1000000 + kEpoch1904); }

// ---------------------------------------------------------------- file level

FTYPAtom::FTYPAtom(uint32_t major_brand, uint32_t minor_version, uint32_t brand1, uint32_t brand2, uint32_t brand3,
                   uint32_t brand4)
    : Atom(FourCC("ftyp")),
      major_brand(major_brand),
      minor_version(minor_version),
      default_brands{brand1, brand2, brand3, brand4} {}

namespace {
// Compatible brands fill the rest of the box, so their count is the rest / 4.
void brand_list(BoxBuffer& buf, std::vector<uint32_t>& brands) {
    if (buf.Reading()) {
        // Left() counts bits, 32 to a brand. With 16 bytes left it is 128, so four brands are
        // allotted and the loop below fills them.
        if (buf.Left() % 32 != 0) buf.Fail("%ju bytes of brands are no whole number of brands", uintmax_t(buf.Left() / 8));
        brands.assign(buf.Left() / 32, 0);
    }
    for (uint32_t& brand : brands) buf.Field(brand, 32);
}
}  // namespace

void FTYPAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    buf.Field(major_brand, 32);
    buf.Field(minor_version, 32);
    // Reading puts what it finds into brands and leaves the defaults alone, so a box read without
    // any compatible brand is written with the constructor's four.
    if (!buf.Reading() && brands.empty()) {
        for (uint32_t& brand : default_brands) buf.Field(brand, 32);
        return;
    }
    brand_list(buf, brands);
}

STYPAtom::STYPAtom() : Atom(FourCC("styp")), major_brand(FourCC("msdh")), brands{FourCC("msdh"), FourCC("msix")} {}

void STYPAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    buf.Field(major_brand, 32);
    buf.Field(minor_version, 32);
    brand_list(buf, brands);
}

// ---------------------------------------------------------------- movie level

MVHDAtom::MVHDAtom(unsigned int timescale, uint64_t duration, unsigned int next_track_ID)
    : AtomEx(FourCC("mvhd"), duration > 0xFFFFFFFFu ? 1 : 0, 0),
      creation_time(MP4Now()),
      modification_time(creation_time),
      timescale(timescale),
      duration(duration),
      next_track_ID(next_track_ID) {}

void MVHDAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    if (version_ > 1) buf.Fail("version %u is unknown", version_);
    // The version read or set earlier picks the width of both times and the duration together; the
    // timescale stays at 32 bits in either version.
    int const wide = version_ == 1 ? 64 : 32;
    buf.Field(creation_time, wide);
    buf.Field(modification_time, wide);
    buf.Field(timescale, 32);
    buf.Field(duration, wide);
    buf.Fixed(0x00010000, 32);  // rate 1.0
    buf.Fixed(0x0100, 16);      // volume 1.0
    buf.Fixed(0, 80);
    unity_matrix(buf);
    buf.Fixed(0, 192);
    buf.Field(next_track_ID, 32);
}

void IODSAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    buf.Bytes(data, sizeof data);
}

void MEHDAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    buf.Field(fragment_duration, 32);
}

void TREXAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    buf.Field(track_ID, 32);
    buf.Field(default_sample_description_index, 32);
    buf.Field(default_sample_duration, 32);
    buf.Field(default_sample_size, 32);
    buf.Field(default_sample_flags, 32);
}

// ---------------------------------------------------------------- track level

TKHDAtom::TKHDAtom(unsigned int track_ID, unsigned short flags, uint64_t duration, unsigned int width,
                   unsigned int height, short volume, short layer)
    : AtomEx(FourCC("tkhd"), duration > 0xFFFFFFFFu ? 1 : 0, flags),
      creation_time(MP4Now()),
      modification_time(creation_time),
      track_ID(track_ID),
      duration(duration),
      layer(layer),
      volume(volume),
      width(width),
      height(height) {}

void TKHDAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    if (version_ > 1) buf.Fail("version %u is unknown", version_);
    int const wide = version_ == 1 ? 64 : 32;
    buf.Field(creation_time, wide);
    buf.Field(modification_time, wide);
    buf.Field(track_ID, 32);
    buf.Fixed(0, 32);
    buf.Field(duration, wide);
    buf.Fixed(0, 64);
    buf.Signed(layer, 16);
    buf.Fixed(0, 16);  // alternate_group
    buf.Signed(volume, 16);
    buf.Fixed(0, 16);
    unity_matrix(buf);
    // Whole pixels in the high half of a 16.16 value.
    buf.Field(width, 16);
    buf.Fixed(0, 16);
    buf.Field(height, 16);
    buf.Fixed(0, 16);
}

void ELSTAtom::AddEntry(ELSTEntry const& entry) {
    // The version covers the whole box, so one large entry widens them all, and adding smaller
    // ones later does not narrow it again. The media time is signed, so -1 for an empty edit still
    // fits version 0.
    if (entry.segment_duration > 0xFFFFFFFFu || entry.media_time < INT32_MIN || entry.media_time > INT32_MAX) version_ = 1;
    entries.push_back(entry);
}

void ELSTAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    if (version_ > 1) buf.Fail("version %u is unknown", version_);
    int const wide = version_ == 1 ? 64 : 32;
    // The entry size in bits is the sum of the fields below: 64 + 64 + 16 + 16 = 160 in version 1,
    // 32 + 32 + 16 + 16 = 96 in version 0. A changed field needs both numbers changed.
    CountedList(buf, entries, 32, version_ == 1 ? 160 : 96, [&](ELSTEntry& e) {
        buf.Field(e.segment_duration, wide);
        buf.Signed(e.media_time, wide);
        int32_t rate = e.media_rate;
        buf.Signed(rate, 16);  // integer part of a 16.16 rate
        buf.Fixed(0, 16);
        e.media_rate = rate;
    });
}

void EDTSAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    buf.Child(elst);
}

// ---------------------------------------------------------------- media level

MDHDAtom::MDHDAtom(uint64_t duration, unsigned int timescale)
    : AtomEx(FourCC("mdhd"), duration > 0xFFFFFFFFu ? 1 : 0, 0),
      creation_time(MP4Now()),
      modification_time(creation_time),
      timescale(timescale),
      duration(duration) {}

void MDHDAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    if (version_ > 1) buf.Fail("version %u is unknown", version_);
    int const wide = version_ == 1 ? 64 : 32;
    // The constructor chose the version from the first duration. One raised later past 32 bits
    // would be cut in a version 0 box, so writing stops instead.
    if (!buf.Reading() && wide == 32 && duration > 0xFFFFFFFFu) buf.Fail("duration %ju needs version 1", uintmax_t(duration));
    buf.Field(creation_time, wide);
    buf.Field(modification_time, wide);
    buf.Field(timescale, 32);
    buf.Field(duration, wide);
    // One padding bit and three letters of five bits make 16 bits; "eng" is stored as 5, 14, 7.
    buf.Fixed(0, 1);
    for (char& letter : language) {
        // Each letter is stored as its code minus 0x60 in five bits.
        uint8_t byte = static_cast<uint8_t>(letter);
        // The limits are what five bits can hold, 0x60 to 0x7F. When reading, the old letter does
        // not matter, because Field replaces the code before it is turned back into a letter.
        if (!buf.Reading() && (byte < 0x60 || byte > 0x7F)) buf.Fail("language letter 0x%02x is not lower case", byte);
        uint8_t code = static_cast<uint8_t>(byte - 0x60);
        buf.Field(code, 5);
        letter = static_cast<char>(code + 0x60);
    }
    buf.Fixed(0, 16);
}

void HDLRAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    buf.Fixed(0, 32);
    buf.Field(handler_type, 32);
    buf.Fixed(0, 96);
    buf.CString(name);
}

void VMHDAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    buf.Field(graphicsmode, 16);
    for (uint16_t& c : opcolor) buf.Field(c, 16);
}

void SMHDAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    buf.Signed(balance, 16);
    buf.Fixed(0, 16);
}

// ---------------------------------------------------------------- sample tables

STSSAtom::~STSSAtom() {
    // The list is emptied but not deleted, so the writer cannot build a second set of headers from
    // the same table once this box is gone.
    if (samples) samples->clear();
}

void STSSAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    CountedList(buf, held_list(buf, samples), 32, 32, [&](uint32_t& n) { buf.Field(n, 32); });
}

void STSCAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    CountedList(buf, entries, 32, 96, [&](STSCEntry& e) {
        buf.Field(e.first_chunk, 32);
        buf.Field(e.samples_per_chunk, 32);
        buf.Field(e.sample_description_index, 32);
    });
}

STSZAtom::~STSZAtom() {
    if (sizes) sizes->clear();
}

void STSZAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    std::deque<uint32_t>& list = held_list(buf, sizes);
    // Zero announces that a table with one size per sample follows. Any other value read here
    // would mean that no table follows, hence the failure below.
    uint32_t constant_size = 0;
    buf.Field(constant_size, 32);
    if (buf.Reading() && constant_size != 0) buf.Fail("the constant-size form is not read here");
    CountedList(buf, list, 32, 32, [&](uint32_t& n) { buf.Field(n, 32); });
}

void STCOAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    // The box type alone decides the entry width, so a retyped box also changes its size and must
    // be measured again.
    bool wide = BoxType() == FourCC("co64");
    CountedList(buf, held_list(buf, offsets), 32, wide ? 64 : 32, [&](uint64_t& offset) {
        uint64_t value = offset + base_offset;
        // A 32-bit table cannot hold a later offset: cutting it would point
        // the player at the wrong bytes, so the writer must use 'co64'.
        if (!buf.Reading() && !wide && value > 0xFFFFFFFFu) {
            buf.Fail("chunk offset %ju needs 'co64'", uintmax_t(value));
        }
        buf.Field(value, wide ? 64 : 32);
        // Undoes the addition above. When writing, the list entry ends up unchanged; when reading,
        // the base is taken off the absolute value. With a base of 1000, entry 100 is written as
        // 1100 and stored back as 100.
        offset = value - base_offset;
    });
}

void PRFLAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    CountedList(buf, features, 32, 128, [&](PRFLFeature& f) {
        buf.Fixed(0, 32);  // the first word is not written
        // Clears the word in memory as well, so an entry read here matches what would be written
        // again.
        if (buf.Reading()) f.word[0] = 0;
        for (int i = 1; i < 4; ++i) buf.Field(f.word[i], 32);
    });
}
