/*
 * Writes and reads trees of MP4 boxes, with one ReadWrite per class describing the fields for both
 * directions. Serialize on the root measures the whole tree, checks the room and then goes through
 * WriteBox and Save; containers serialise their children from inside their own ReadWrite, and each
 * box fills in its size once its content is written. Parse goes the other way: it checks the
 * header, confines ReadWrite to the box's end and fills a tree that was built beforehand. Failures
 * are thrown as pointers to Error, and container atoms own their children.
 */
#include "mp4/atom.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/exception.h"

namespace {

// Depth of Serialize and Size calls on this thread: only the outermost
// Serialize measures the tree first, so that a tree is measured once.
thread_local int nesting = 0;

// Being tied to scope, the count is restored when an Error passes through; a leftover level would
// make later Serialize calls on this thread skip their checks.
struct Nest {
    Nest() { ++nesting; }
    ~Nest() { --nesting; }
    Nest(Nest const&) = delete;
    Nest& operator=(Nest const&) = delete;
};

std::string box_name(uint32_t type) { return "box '" + FourCCText(type) + "'"; }

// Reads or writes a child list's entries: writing serialises every child,
// reading fills the children held, in order.
void read_write_children(BoxBuffer& buf, std::deque<Atom*>& children) {
    for (Atom* child : children) buf.Child(child);
}

// Children go last added first.
void delete_children(std::deque<Atom*>& children) {
    // The list owns its atoms: each must come from new and belong to one list only.
    while (!children.empty()) {
        delete children.back();
        children.pop_back();
    }
}

void serialize_children(std::deque<Atom*> const& children, Bits* bits) {
    for (Atom* child : children) {
        // Null entries are allowed and write nothing; ListAtom leaves them out of its count for
        // the same reason.
        if (child) child->Serialize(bits);
    }
}

}  // namespace

// Bytes outside printable ASCII become '?', so damaged codes can go into error texts. 0x6D646174
// gives "mdat".
std::string FourCCText(uint32_t code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((code >> shift) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return s;
}

// ---------------------------------------------------------------- Atom

Atom::Atom(unsigned int type) { SetBoxType(type); }

Atom::~Atom() = default;

void Atom::SetBoxType(unsigned int type) {
    // Stored most significant byte first, the order in the box, so Save can write the four bytes
    // as they are.
    type_[0] = static_cast<unsigned char>(type >> 24);
    type_[1] = static_cast<unsigned char>(type >> 16);
    type_[2] = static_cast<unsigned char>(type >> 8);
    type_[3] = static_cast<unsigned char>(type);
}

uint32_t Atom::BoxType() const {
    return (uint32_t(type_[0]) << 24) | (uint32_t(type_[1]) << 16) | (uint32_t(type_[2]) << 8) | uint32_t(type_[3]);
}

uint64_t Atom::Size() const {
    // Must come before Serialize: the extra level keeps that call from being the outermost, which
    // would call Size again without end. It also skips the room check, which the counter could not
    // meet.
    Nest nest;
    Bits counter;
    Serialize(&counter);
    return counter.pos / 8;
}

void Atom::Serialize(Bits* bits) const {
    Nest nest;
    // The level was already raised above, so 1 means that no other Serialize or Size is running on
    // this thread.
    bool outer = nesting == 1;
    uint64_t expected = 0;
    if (outer) {
        expected = Size();
        // A position beyond the end counts as no room; the bare subtraction would wrap to a huge
        // value.
        uint64_t room = bits->pos <= bits->len() ? (bits->len() - bits->pos) / 8 : 0;
        if (bits->pos % 8 != 0 || expected > room) {
            throw new Error("Unable to write %s: %ju bytes needed, %ju left at bit %ju", box_name(BoxType()).c_str(),
                            uintmax_t(expected), uintmax_t(room), uintmax_t(bits->pos));
        }
    }
    uint64_t start = bits->pos;
    WriteBox(bits);
    uint64_t written = bits->pos - start;
    // Catches a box whose content differs between measuring and writing. The bytes are already in
    // the buffer by then, so the output is not usable after this Error.
    if (outer && written != expected * 8) {
        throw new Error("%s wrote %ju bits but measured %ju bytes", box_name(BoxType()).c_str(), uintmax_t(written),
                        uintmax_t(expected));
    }
}

void Atom::WriteBox(Bits* bits) const {
    // A copy of the cursor stays at the size field while the original moves on. With 4 bytes of
    // fields after the 8-byte header, 96 bits are written and the copy then puts 12 in front.
    Bits size_field = *bits;
    uint64_t start = bits->pos;
    Save(bits);
    uint64_t written = bits->pos - start;
    if (written % 8 != 0) {
        throw new Error("%s wrote %ju bits, not whole bytes", box_name(BoxType()).c_str(), uintmax_t(written));
    }
    if (written / 8 > 0xFFFFFFFFu) {
        throw new Error("%s is %ju bytes, more than a 32-bit size holds", box_name(BoxType()).c_str(),
                        uintmax_t(written / 8));
    }
    size_field.Write(written / 8, 32);
}

void Atom::Save(Bits* bits) const {
    BoxBuffer buf(bits);
    buf.SetContext(box_name(BoxType()));
    // Holds the place of the size, which is known only after the fields; WriteBox overwrites it.
    buf.Fixed(0, 32);
    buf.Bytes(const_cast<unsigned char*>(type_), 4);
    WriteFields(buf);
}

void Atom::Parse(Bits* bits) { Parse(bits, bits->len()); }

// The limit is a bit position in the buffer, not a length. On success the cursor stands exactly at
// the end of the box.
void Atom::Parse(Bits* bits, uint64_t limit) {
    uint64_t start = bits->pos;
    BoxBuffer head(bits, limit);
    head.SetContext(box_name(BoxType()));
    if (start % 8 != 0) head.Fail("does not start on a byte boundary");
    uint32_t size = 0, type = 0;
    head.Field(size, 32);
    head.Field(type, 32);
    if (type != BoxType()) head.Fail("found '%s' where it was expected", FourCCText(type).c_str());
    uint64_t bytes = size;
    // Size 1 announces a 64-bit size after the type, making the header 16 bytes instead of 8; size
    // 0 means that the box runs to the limit.
    if (size == 1) head.Field(bytes, 64);
    uint64_t available = (limit - start) / 8;
    if (size == 0) bytes = available;
    uint64_t header = (bits->pos - start) / 8;
    // Sizes include the header, so a smaller one would put the end before the cursor. The next
    // test must also precede the multiplication by 8, which could otherwise overflow with a 64-bit
    // size.
    if (bytes < header) head.Fail("size %ju is smaller than its %ju-byte header", uintmax_t(bytes), uintmax_t(header));
    if (bytes > available) head.Fail("size %ju exceeds the %ju bytes left", uintmax_t(bytes), uintmax_t(available));
    uint64_t end = start + bytes * 8;
    BoxBuffer buf(bits, end);
    buf.SetContext(head.Context());
    ReadWrite(buf);
    // Each box must consume its content to the last byte; classes that tolerate extra data call
    // SkipRest for it.
    if (bits->pos != end) buf.Fail("%ju bytes left unread", uintmax_t(buf.Left() / 8));
}

// The base adds no fields. Overrides call their parent first, which puts the inherited fields
// ahead of their own.
void Atom::ReadWrite(BoxBuffer&) {}

// ---------------------------------------------------------------- AtomEx

AtomEx::AtomEx(unsigned int type, unsigned char version, unsigned int flags)
    : Atom(type), version_(version), flags_(flags) {}

void AtomEx::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    buf.Field(version_, 8);
    // A local copy is needed because Field works in both directions; writing leaves flags_ as it
    // was, high bits included.
    uint32_t flags = flags_ & 0xFFFFFF;  // only the low 24 bits exist in the box
    buf.Field(flags, 24);
    if (buf.Reading()) flags_ = flags;
}

// ---------------------------------------------------------------- containers

ContainerAtom::~ContainerAtom() { delete_children(children); }

void ContainerAtom::SerializeChildren(Bits* bits) const { serialize_children(children, bits); }

void ContainerAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    if (!buf.Reading()) {
        SerializeChildren(buf.bits());
        return;
    }
    // Reading creates no atoms: the children already held must match the box in type and order,
    // and whatever follows them is skipped.
    read_write_children(buf, children);
    buf.SkipRest();
}

ListAtom::~ListAtom() { delete_children(children); }

void ListAtom::SerializeChildren(Bits* bits) const { serialize_children(children, bits); }

void ListAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    uint32_t held = 0;
    // Only entries that will really be written are counted, so the stored count agrees with the
    // boxes that follow.
    for (Atom* child : children) held += child != nullptr;
    uint32_t count = held;
    buf.Field(count, 32);
    if (!buf.Reading()) {
        SerializeChildren(buf.bits());
        return;
    }
    // With two children held, a count of 3 reads two and skips the third, while a count of 1
    // fails.
    if (count < held) buf.Fail("holds %u entries where %u are expected", count, held);
    read_write_children(buf, children);
    buf.SkipRest();
}

// ---------------------------------------------------------------- sample entries

void SampleAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    buf.Fixed(0, 48);
    buf.Fixed(1, 16);  // data_reference_index
}

VisualSampleAtom::VisualSampleAtom(unsigned int type, unsigned short width, unsigned short height)
    : SampleAtom(type), width(width), height(height) {}

void VisualSampleAtom::ReadWrite(BoxBuffer& buf) {
    // The fields here and in SampleAtom come to 78 bytes, 86 with the header. Child boxes start
    // right after them, so no width may change.
    SampleAtom::ReadWrite(buf);
    buf.Fixed(0, 16);  // pre_defined
    buf.Fixed(0, 16);  // reserved
    buf.Fixed(0, 96);  // pre_defined
    buf.Field(width, 16);
    buf.Field(height, 16);
    buf.Field(horizresolution, 32);
    buf.Field(vertresolution, 32);
    buf.Fixed(0, 32);
    buf.Field(frame_count, 16);
    buf.Fixed(0, 256);  // compressorname
    buf.Field(depth, 16);
    buf.Fixed(0xFFFF, 16);  // pre_defined
}

SampleEntryAtom::SampleEntryAtom(unsigned int type, uint16_t data_reference_index)
    : Atom(type), data_reference_index(data_reference_index) {}

void SampleEntryAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    // Unlike SampleAtom, which has fixed values here, this class keeps the reserved bytes and the
    // index as members.
    buf.Bytes(reserved, sizeof reserved);
    buf.Field(data_reference_index, 16);
}

// ---------------------------------------------------------------- run-length tables

void CompressedEntryListAtom::AddEntry(unsigned int value) {
    // Runs are pairs of count and value: adding 5, 5, 7 gives (2,5) and (1,7), total 17 and
    // sample_count 3. A run whose 32-bit count is full is followed by a new one with the same
    // value.
    if (!runs.empty() && runs.back().second == value && runs.back().first != 0xFFFFFFFFu) {
        ++runs.back().first;
    } else {
        runs.emplace_back(1, value);
    }
    total += value;
    ++sample_count;
}

void CompressedEntryListAtom::AddEntries(unsigned long count, unsigned int value) {
    // A run at a time, as AddEntry would lay them out one by one: a long
    // track of equal values is tens of millions of them.
    total += uint64_t{value} * count;
    sample_count += count;
    while (count > 0) {
        // The new run starts at count 0 and is filled below, so room is above 0 and every pass
        // makes progress. 5000000000 equal values on an empty table become runs of 4294967295 and
        // 705032705; a count of 0 adds no run.
        if (runs.empty() || runs.back().second != value || runs.back().first == 0xFFFFFFFFu) runs.emplace_back(0, value);
        uint64_t const room = 0xFFFFFFFFu - runs.back().first;
        uint32_t const n = static_cast<uint32_t>(std::min<uint64_t>(count, room));
        runs.back().first += n;
        count -= n;
    }
}

void CompressedEntryListAtom::Rescale(double factor) {
    total = 0;
    for (auto& run : runs) {
        // Each value is cut to a whole number and total is rebuilt from the results: a run of 3 x
        // 1001 at factor 0.5 becomes 3 x 500, total 1500 and not 1501. Repeated rescaling
        // therefore adds up losses. Neighbouring runs that become equal stay separate.
        run.second = static_cast<uint32_t>(static_cast<uint64_t>(std::trunc(run.second * factor)));
        total += uint64_t{run.second} * run.first;
    }
}

void CompressedEntryListAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    CountedList(buf, runs, 32, 64, [&](std::pair<uint32_t, uint32_t>& run) {
        buf.Field(run.first, 32);
        buf.Field(run.second, 32);
    });
    if (buf.Reading()) {
        // The box stores only the runs, so both sums have to be rebuilt after reading.
        total = sample_count = 0;
        for (auto const& run : runs) {
            total += uint64_t{run.first} * run.second;
            sample_count += run.first;
        }
    }
}

// ---------------------------------------------------------------- mdat

void MDATAtom::WriteBox(Bits* bits) const {
    // Only the header is written, so Size() is 8 or 16 and never includes the payload. The copied
    // cursor lets the size be replaced after Atom::WriteBox has filled in 8.
    Bits size_field = *bits;
    Atom::WriteBox(bits);  // size 8 and the type
    // The 32-bit size covers the 8-byte header too: a payload of 0xFFFFFFF7 just fits as
    // 0xFFFFFFFF. From 0xFFFFFFF8 on, the field holds 1 and a 64-bit size follows, counting a
    // 16-byte header.
    if (payload_length < 0xFFFFFFF8u) {
        size_field.Write(payload_length + 8, 32);
    } else {
        size_field.Write(1, 32);
        bits->Write(payload_length + 16, 64);
    }
}

void MDATAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    if (buf.Reading()) {
        // Parse has already passed the header, long or short, so what is left is the payload
        // alone. Its bytes are skipped and not kept.
        payload_length = buf.Left() / 8;
        buf.SkipRest();
    }
}
