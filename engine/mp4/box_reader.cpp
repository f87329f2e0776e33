/*
 * Turns the bytes of an MP4 file into a tree of Box objects and prints such trees to stderr.
 * ReadBox takes one top-level box; boxreader_read peeks at its type, boxreader_make creates the
 * matching object, and that object's Read takes the fields and calls boxreader_read again for
 * nested boxes. Base class Read calls come first, since Box::Read sets the end against which Get,
 * Skip, GetBytes and CheckCount measure. The per-sample IV size and the count of empty entries are
 * kept per thread between calls, so a tenc has to be read before the senc boxes that depend on it.
 */
#include "mp4/box_reader.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/utils.h"
#include "mp4/atom.h"

namespace {

// The senc IV size of the read going on in this thread.
thread_local int boxreader_iv_size = -1;

// Deeper nesting than any real file has; bounds the recursion on hostile input.
constexpr int kBoxReaderMaxDepth = 64;
// Entries that take no bytes (trun samples without per-sample fields, senc
// samples without IV or subsamples) are still records in memory: one
// top-level box may hold this many of them in all.
constexpr uint64_t kBoxReaderMaxEmptyEntries = 1u << 18;
// Running total for the top-level box being read: CheckCount adds to it and boxreader_top sets it
// back to 0. It must survive from one nested box to the next, or many small boxes could each claim
// the full allowance.
thread_local uint64_t boxreader_empty_entries = 0;

// Picks the class for a type code. The object comes back unread and the caller takes ownership. An
// unlisted type becomes a Free, whose Read passes over the content, so unknown boxes do not stop
// the parse.
Box* boxreader_make(uint32_t t) {
    switch (t) {
        case FourCC("moov"): case FourCC("trak"): case FourCC("mdia"): case FourCC("minf"):
        case FourCC("dinf"): case FourCC("stbl"): case FourCC("edts"): case FourCC("mvex"):
        case FourCC("moof"): case FourCC("traf"): case FourCC("udta"): case FourCC("sinf"):
        case FourCC("schi"): return new Container();
        case FourCC("meta"): return new ContainerEx();
        case FourCC("stsd"): return new ContainerList();
        case FourCC("dref"): return new Dref();
        case FourCC("ftyp"): return new Ftyp();
        case FourCC("styp"): return new Styp();
        case FourCC("mvhd"): return new Mvhd();
        case FourCC("mehd"): return new Mehd();
        case FourCC("trex"): return new Trex();
        case FourCC("sidx"): return new Sidx();
        case FourCC("tkhd"): return new Tkhd();
        case FourCC("mdhd"): return new Mdhd();
        case FourCC("emsg"): return new Emsg();
        case FourCC("mfhd"): return new Mfhd();
        case FourCC("hdlr"): return new Hdlr();
        case FourCC("vmhd"): return new Vmhd();
        case FourCC("url "): return new DrefUrl();
        case FourCC("urn "): return new DrefUrn();
        case FourCC("elst"): return new Elst();
        case FourCC("avc1"): case FourCC("encv"): return new VideoSampleEntry();
        case FourCC("mp4a"): case FourCC("enca"): return new Mp4a();
        case FourCC("esds"): return new Esds();
        case FourCC("stts"): return new Stts();
        case FourCC("stsc"): return new Stsc();
        case FourCC("stsz"): return new Stsz();
        case FourCC("stco"): case FourCC("co64"): return new Stco();
        case FourCC("trun"): return new Trun();
        case FourCC("tfhd"): return new Tfhd();
        case FourCC("tfdt"): return new Tfdt();
        case FourCC("sgpd"): return new Sgpd();
        case FourCC("sbgp"): return new Sbgp();
        case FourCC("saiz"): return new Saiz();
        case FourCC("saio"): return new Saio();
        case FourCC("pasp"): return new Pasp();
        case FourCC("frma"): return new Frma();
        case FourCC("schm"): return new Schm();
        case FourCC("tenc"): return new Tenc();
        // The IV size is fixed when the object is created, not when its fields are read. It is
        // therefore the size from the last tenc read on this thread, the one given to ReadBox or
        // set_iv_size, or -1 when none is known.
        case FourCC("senc"): return new Senc(boxreader_iv_size);
        case FourCC("avcC"): return new Avcc();
        case FourCC("hvcC"): return new Hvcc();
        case FourCC("pssh"): return new Pssh();
        case FourCC("mdat"): return new Mdat();
        default: return new Free();
    }
}

// Reads one box that must end by limit (a bit position).
Box* boxreader_read(int indent, Bits* bits, uint64_t limit, int depth) {
    // A top-level box has depth 0 and children get their parent's depth plus one, so depth 64 is
    // still read and 65 fails.
    if (depth > kBoxReaderMaxDepth) QZ_FAIL("boxes nested deeper than %d levels", kBoxReaderMaxDepth);
    uint64_t p = bits->pos;
    if (p % 8 != 0) QZ_FAIL("box at bit %" PRIu64 " does not start on a byte", p);
    // The clamp comes before the subtraction below, and p > limit is tested first there, because
    // limit - p is unsigned and would wrap to a huge value.
    if (limit > bits->len()) limit = bits->len();
    // 64 bits is the smallest header: a 32-bit size and a 32-bit type. With p = 800 and limit =
    // 840 only 40 bits remain, so this fails and reports 5 bytes left.
    if (p > limit || limit - p < 64)
        QZ_FAIL("box header at byte %" PRIu64 " runs past its parent (%" PRIu64 " bytes left)", p / 8,
                p > limit ? 0 : (limit - p) / 8);
    // Looks ahead past the size field to the type, because the class must be known before the
    // object exists. The position then goes back to p so that Box::Read can take the whole header
    // itself.
    bits->seek(p + 32);
    boxtype type;
    type.ReadNumeric(static_cast<uint32_t>(bits->read_bits(32)));
    bits->seek(p);
    // Held in a unique_ptr so that the box is freed when its Read raises an error; release hands
    // it to the caller only after success.
    std::unique_ptr<Box> ret(boxreader_make(type.numeric));
    // These three must be set before Read: Box::Read bounds the box by limit, and containers pass
    // indent and depth on to their children.
    ret->indent = indent + 4;
    ret->limit = limit;
    ret->depth = depth;
    ret->Read(bits);
    // The header was read twice, once by the look-ahead and once by Box::Read. The two must agree,
    // or the class chosen does not fit the data.
    QZ_ASSERT(ret->type.numeric == type.numeric);
    // Publishes the size for senc boxes read later on this thread. Tenc::Read has already refused
    // sizes other than 0, 8 and 16. With several tenc boxes the last one read wins.
    if (auto* tenc = dynamic_cast<Tenc*>(ret.get())) boxreader_iv_size = tenc->default_Per_Sample_IV_Size;
    // Whatever the reader did not interpret is passed over, so the next box
    // starts where the file says.
    if (bits->pos < ret->end) bits->seek(ret->end);
    return ret.release();
}

// Raises an error for a size other than 0, 8 or 16 bytes. It also refuses -1, so callers that
// allow an unknown size must test for that first.
void boxreader_check_iv_size(int size) {
    if (size != 0 && size != 8 && size != 16) QZ_FAIL("per-sample IV size %d (0, 8 or 16 expected)", size);
}

// Writes the four characters of v and a closing zero into out, first character from the highest
// byte. Only the low 32 bits of v count.
void boxreader_4cc(char (&out)[5], uint64_t v) {
    boxtype t;
    t.ReadNumeric(static_cast<uint32_t>(v));
    std::memcpy(out, t.text, 5);
}

}  // namespace

namespace quarlo::boxread {
// Gives the calling thread's current size, -1 when no tenc or caller has set one.
int iv_size() { return boxreader_iv_size; }
void set_iv_size(int size) { boxreader_iv_size = size; }
}  // namespace quarlo::boxread

namespace {

// A top-level ftyp or moov begins another file, whose senc boxes take the
// IV size of its own tenc boxes only; a moof keeps that of the moov before it.
bool boxreader_starts_file(Bits const& bits) {
    // True only if a complete 8-byte header lies at a byte boundary. Otherwise the answer is false
    // and the error is left to boxreader_read, which reports it with its position.
    uint64_t const p = bits.pos;
    if (p % 8 != 0 || bits.len() < p || bits.len() - p < 64) return false;
    // Works on a copy, so the caller's read position stays at the start of the box.
    Bits cursor = bits;
    cursor.seek(p + 32);
    auto const type = static_cast<uint32_t>(cursor.read_bits(32));
    return type == FourCC("ftyp") || type == FourCC("moov");
}

// Common path of both ReadBox overloads. The empty-entry allowance starts afresh here, once per
// top-level box, and the box may extend to the end of the data.
Box* boxreader_top(int indent, Bits* bits) {
    boxreader_empty_entries = 0;
    return boxreader_read(indent, bits, bits->len(), 0);
}

}  // namespace

// Successive calls on one thread share the IV size, so a moof can be read after its moov in a
// separate call. The stored size is dropped to -1 only when an ftyp or moov comes next. The caller
// owns the result.
Box* ReadBox(int indent, Bits* bits) {
    if (bits != nullptr && boxreader_starts_file(*bits)) boxreader_iv_size = -1;
    return boxreader_top(indent, bits);
}

// For fragments whose tenc is not at hand: the caller supplies the size. It stays in force for
// later calls on this thread until another tenc, another size or the start of a file replaces it.
Box* ReadBox(int indent, Bits* bits, int ivSize) {
    boxreader_check_iv_size(ivSize);
    boxreader_iv_size = ivSize;
    return boxreader_top(indent, bits);
}

// Formats into a buffer of exactly the needed length and returns it for the caller to release with
// free. A null result means that formatting or allocation failed.
char* _applyStringFormat2(char const* format, va_list args) {
    // The arguments are walked twice, once to measure and once to write. A va_list cannot be
    // reused after vsnprintf has consumed it, so the measuring pass gets its own copy.
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) return nullptr;
    // vsnprintf reports the length without the closing zero, hence one byte more: a text of 5
    // characters needs 6 bytes.
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (!text) return nullptr;
    vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
    return text;
}

// Writes one line to stderr. If the text cannot be built the line is dropped silently, so logging
// does not interrupt the caller.
void printbox(int indent, char const* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = _applyStringFormat2(format, args);
    va_end(args);
    if (!text) return;
    // Printing an empty string in a field of width indent yields the leading spaces: indent 4 puts
    // four spaces before the text.
    fprintf(stderr, "%*s%s\n", indent, "", text);
    std::free(text);
}

// Keeps the code both as a number for comparing and as text for messages. The highest byte is the
// first character, so 0x6D6F6F76 becomes "moov". Bytes are not checked for being printable, and a
// zero byte ends the text early when it is printed.
void boxtype::ReadNumeric(uint32_t value) {
    numeric = value;
    text[0] = static_cast<char>(value >> 24);
    text[1] = static_cast<char>(value >> 16);
    text[2] = static_cast<char>(value >> 8);
    text[3] = static_cast<char>(value);
    text[4] = 0;
}

// ---- Box -------------------------------------------------------------------

Box::~Box() = default;

// Reads the header and fixes where the box ends. Derived readers call it before taking any field,
// since type, end and size are not valid until it returns.
void Box::Read(Bits* bits) {
    start = bits->pos;
    // A limit of 0 stands for no parent limit, so the box may reach to the end of the data.
    if (limit == 0 || limit > bits->len()) limit = bits->len();
    if (start > limit || limit - start < 64) QZ_FAIL("box header at byte %" PRIu64 " runs past its parent", start / 8);
    uint64_t field = bits->read_bits(32);
    type.ReadNumeric(static_cast<uint32_t>(bits->read_bits(32)));
    // Whole bytes from the start of the box to its limit, header included, which matches how the
    // size field counts.
    uint64_t left = (limit - start) / 8;
    uint64_t length;
    // A size field of 1 says that the real size follows the type as a 64-bit number. The header is
    // then 16 bytes, so both the space left and the stated size must be at least that.
    if (field == 1) {
        if (left < 16) QZ_FAIL("box '%s' has a 64-bit size past its parent", type.text);
        length = bits->read_bits(64);
        if (length < 16) QZ_FAIL("box '%s' has a 64-bit size of %" PRIu64 " bytes", type.text, length);
    } else if (field == 0) {
        // A size field of 0 means that the box takes everything up to its limit.
        length = left;
    } else if (field < 8) {
        // Values 2 to 7 cannot cover even the 8 header bytes. Accepting them would put end before
        // the current position and the next box inside this header.
        QZ_FAIL("box '%s' has a size of %" PRIu64 " bytes", type.text, field);
    } else {
        length = field;
    }
    // Compared in bytes before the multiplication below: a length that passes is no larger than
    // the real data, so 8 * length cannot overflow.
    if (length > left)
        QZ_FAIL("box '%s' of %" PRIu64 " bytes runs past its parent (%" PRIu64 " bytes left)", type.text, length, left);
    // Positions are in bits and sizes in bytes: a 24-byte box starting at bit 64 ends at bit 256.
    end = start + 8 * length;
    // size has only 32 bits and sticks at 0xFFFFFFFF for larger boxes. Use end, not size, to find
    // the true extent.
    size = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
}

// Returns 0 once the position has reached or passed the end, where a plain unsigned subtraction
// would wrap and let the checks pass.
uint64_t Box::BitsLeft(Bits* bits) const { return bits->pos >= end ? 0 : end - bits->pos; }

// Reads n bits, but only inside this box. Without the check a short box would take its missing
// fields from the box that follows it.
uint64_t Box::Get(Bits* bits, int n) {
    if (static_cast<uint64_t>(n) > BitsLeft(bits))
        QZ_FAIL("box '%s' ends before its field of %d bits (byte %" PRIu64 ")", type.text, n, bits->pos / 8);
    return bits->read_bits(n);
}

// Passes over n bits under the same bound as Get; it is used for reserved fields and for content
// that is not kept.
void Box::Skip(Bits* bits, uint64_t n) {
    if (n > BitsLeft(bits)) QZ_FAIL("box '%s' ends before %" PRIu64 " reserved bits", type.text, n);
    bits->seek(bits->pos + n);
}

std::vector<uint8_t> Box::GetBytes(Bits* bits, uint64_t n) {
    // The length often comes from the file, so it is compared with what is left before the vector
    // is allocated. A length of 0 gives an empty vector.
    if (n > BitsLeft(bits) / 8) QZ_FAIL("box '%s' ends before its %" PRIu64 " bytes", type.text, n);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(bits->read_bits(8));
    return out;
}

// Reads up to a zero byte, which is consumed but not returned. If the box ends first, that is not
// an error: the warning goes to stderr and the characters so far are returned. Callers that accept
// this silently pass an empty warning.
std::string Box::GetString(Bits* bits, char const* warning) {
    std::string s;
    while (true) {
        if (BitsLeft(bits) < 8) {
            fputs(warning, stderr);
            return s;
        }
        char c = static_cast<char>(bits->read_bits(8));
        if (c == 0) return s;
        s += c;
    }
}

// Must run before a vector is resized to a count taken from the file. Otherwise a few bytes could
// demand gigabytes of memory.
void Box::CheckCount(Bits* bits, uint64_t count, uint64_t entryBits, char const* what) const {
    uint64_t left = BitsLeft(bits);
    // Dividing avoids the overflow that count * entryBits could have. With 80 bytes left and
    // 64-bit entries, up to 10 pass. Entries of 0 bits cannot be measured this way and draw on the
    // shared allowance of 262144 instead; its subtraction cannot go below 0, since a count is
    // added only after it fitted.
    bool fits = entryBits == 0 ? count <= kBoxReaderMaxEmptyEntries - boxreader_empty_entries : count <= left / entryBits;
    if (fits && entryBits == 0) boxreader_empty_entries += count;
    if (!fits)
        QZ_FAIL("box '%s' claims %" PRIu64 " %s, more than its %" PRIu64 " bytes left hold", type.text, count, what,
                left / 8);
}

// Reads boxes until this one is used up, with its end as their limit. The loop finishes because a
// box that is read moves the position on by at least its 8-byte header. Leftover bytes too few for
// a header raise an error.
void Box::ReadChildrenToEnd(Bits* bits, std::deque<Box*>& children) {
    while (bits->pos < end) children.push_back(boxreader_read(indent, bits, end, depth + 1));
}

void Box::LogHeader() {
    fputs("\n", stderr);
    printbox(indent, "[ATOM]%s (%d bytes)", type.text, static_cast<int>(size));
}

void Box::Log() { LogHeader(); }

// Base of the boxes that open with a version byte and 24 flag bits. Many derived readers choose
// field widths by version and optional fields by flags, so both must be read first.
void BoxEx::Read(Bits* bits) {
    Box::Read(bits);
    version = static_cast<uint8_t>(Get(bits, 8));
    flags = static_cast<uint32_t>(Get(bits, 24));
}

void BoxEx::Log() {
    Box::Log();
    printbox(indent, "[ATOM-EX]0x%02x 0x%06x", version, flags);
}

void StsdEntry::Read(Bits* bits) {
    Box::Read(bits);
    // Six reserved bytes come before the index in a sample entry.
    Skip(bits, 48);
    data_reference_index = static_cast<uint16_t>(Get(bits, 16));
}

void StsdEntry::Log() {
    Box::Log();
    printbox(indent, "[STSD-E]data_reference_index %d", data_reference_index);
}

// ---- Containers ------------------------------------------------------------

void Container::Read(Bits* bits) {
    Box::Read(bits);
    ReadChildrenToEnd(bits, children);
}

// Prints the box, then its children in file order. Children carry a larger indent, set when they
// were read, so the output shows the nesting.
void Container::Log() {
    Box::Log();
    for (Box* c : children) c->Log();
}

// Searches the direct children only and returns the first match, or null if there is none; to go
// deeper, call it on the result. The pointer refers to the box held in children, so the caller
// must not delete it. A hit also prints a line to stderr.
Box* Container::GetBox(unsigned t) {
    for (Box* c : children) {
        if (c->type.numeric == t) {
            fputs("FOUND BOX\n", stderr);
            return c;
        }
    }
    return nullptr;
}

// Like Container, except that a version and flags stand between the header and the first child.
void ContainerEx::Read(Bits* bits) {
    BoxEx::Read(bits);
    ReadChildrenToEnd(bits, children);
}

void ContainerEx::Log() {
    BoxEx::Log();
    for (Box* c : children) c->Log();
}

void ContainerList::Read(Bits* bits) {
    BoxEx::Read(bits);
    entry_count = static_cast<uint32_t>(Get(bits, 32));
    // The smallest child is a bare 8-byte header, so a count that needs more than the remaining
    // bytes is refused before the loop starts.
    CheckCount(bits, entry_count, 64, "child boxes");
    // Unlike the other containers this one goes by the stated count. A count larger than the boxes
    // present fails in boxreader_read; bytes after the last counted child are passed over.
    for (uint32_t i = 0; i < entry_count; ++i) children.push_back(boxreader_read(indent, bits, end, depth + 1));
}

void ContainerList::Log() {
    BoxEx::Log();
    for (Box* c : children) c->Log();
}

// ---- File and movie boxes --------------------------------------------------

void Ftyp::Read(Bits* bits) {
    Box::Read(bits);
    boxreader_4cc(major_brand, Get(bits, 32));
    // Kept as four raw bytes, not as a number. A minor version of 512 is stored as 0, 0, 2, 0 and
    // therefore prints as an empty text.
    boxreader_4cc(minor_version, Get(bits, 32));
    // The list has no count and runs to the end of the box. Fewer than four trailing bytes are
    // ignored.
    while (BitsLeft(bits) >= 32) {
        char brand[5];
        boxreader_4cc(brand, Get(bits, 32));
        // The explicit length keeps four characters even when a brand contains a zero byte.
        compatible_brands.emplace_back(brand, 4);
    }
}

void Ftyp::Log() {
    Box::Log();
    char const* t = Tag();
    printbox(indent, "[%s]major_brand %s", t, major_brand);
    printbox(indent, "[%s]minor_brand %s", t, minor_version);
    for (auto const& b : compatible_brands) printbox(indent, "[%s]compatible_brand %s", t, b.c_str());
}

// The identity transform. In the MP4 matrix the first two columns are 16.16 fixed point, where
// 0x00010000 is 1.0, and the last column is 2.30, where 0x40000000 is 1.0.
Mvhd::Mvhd() : matrix{0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000} {}

void Mvhd::Read(Bits* bits) {
    BoxEx::Read(bits);
    creation_time = static_cast<uint32_t>(Get(bits, 32));
    modification_time = static_cast<uint32_t>(Get(bits, 32));
    timescale = static_cast<uint32_t>(Get(bits, 32));
    duration = static_cast<uint32_t>(Get(bits, 32));
    rate = static_cast<uint32_t>(Get(bits, 32));
    volume = static_cast<uint16_t>(Get(bits, 16));
    Skip(bits, 80);
    for (auto& m : matrix) m = static_cast<uint32_t>(Get(bits, 32));
    Skip(bits, 192);
    next_track_ID = static_cast<uint32_t>(Get(bits, 32));
}

void Mvhd::Log() {
    BoxEx::Log();
    printbox(indent, "[MVHD]creation_time %lld", (long long)creation_time);
    printbox(indent, "[MVHD]modification_time %lld", (long long)modification_time);
    printbox(indent, "[MVHD]timescale %lld", (long long)timescale);
    printbox(indent, "[MVHD]duration %lld", (long long)duration);
    printbox(indent, "[MVHD]rate %lld", (long long)rate);
    printbox(indent, "[MVHD]volume %lld", (long long)volume);
    for (int i = 0; i < 9; ++i) printbox(indent, "[MVHD] matrix[%d] %lld", i, (long long)matrix[i]);
    printbox(indent, "[MVHD]next_track_ID %lld", (long long)next_track_ID);
}

void Mehd::Read(Bits* bits) {
    BoxEx::Read(bits);
    // Version 1 widens the duration to 64 bits; other versions store 32.
    fragment_duration = Get(bits, version == 1 ? 64 : 32);
}

void Mehd::Log() {
    BoxEx::Log();
    printbox(indent, "[MEHD]fragment_duration %llu", (unsigned long long)fragment_duration);
}

// Reads the track's defaults for movie fragments, which apply where a fragment's own tfhd or trun
// gives no value.
void Trex::Read(Bits* bits) {
    BoxEx::Read(bits);
    track_ID = static_cast<uint32_t>(Get(bits, 32));
    default_sample_description_index = static_cast<uint32_t>(Get(bits, 32));
    default_sample_duration = static_cast<uint32_t>(Get(bits, 32));
    default_sample_size = static_cast<uint32_t>(Get(bits, 32));
    default_sample_flags = static_cast<uint32_t>(Get(bits, 32));
}

void Trex::Log() {
    BoxEx::Log();
    printbox(indent, "[TREX]track_id %llu", (unsigned long long)track_ID);
    printbox(indent, "[TREX]default_sample_description_index %llu", (unsigned long long)default_sample_description_index);
    printbox(indent, "[TREX]default_sample_duration %llu", (unsigned long long)default_sample_duration);
    printbox(indent, "[TREX]default_sample_size %llu", (unsigned long long)default_sample_size);
    printbox(indent, "[TREX]default_sample_flags %llu", (unsigned long long)default_sample_flags);
}

void Sidx::Read(Bits* bits) {
    BoxEx::Read(bits);
    reference_ID = static_cast<uint32_t>(Get(bits, 32));
    timescale = static_cast<uint32_t>(Get(bits, 32));
    // One width serves both time fields. A version 0 box holds 4 bytes for each, any other version
    // 8.
    int w = version != 0 ? 64 : 32;
    earliest_presentation_time = Get(bits, w);
    first_offset = Get(bits, w);
    Skip(bits, 16);
    reference_count = static_cast<uint16_t>(Get(bits, 16));
    // One reference takes 1 + 31 + 32 + 1 + 3 + 28 = 96 bits, the sum of the reads in the loop.
    // Change both together.
    CheckCount(bits, reference_count, 96, "references");
    entries.resize(reference_count);
    for (auto& e : entries) {
        e.reference_type = static_cast<uint8_t>(Get(bits, 1));
        e.referenced_size = static_cast<uint32_t>(Get(bits, 31));
        e.subsegment_duration = static_cast<uint32_t>(Get(bits, 32));
        e.starts_with_SAP = static_cast<uint8_t>(Get(bits, 1));
        e.SAP_type = static_cast<uint8_t>(Get(bits, 3));
        e.SAP_delta_time = static_cast<uint32_t>(Get(bits, 28));
    }
}

void Sidx::Log() {
    BoxEx::Log();
    printbox(indent, "[SIDX]reference_ID %llu", (unsigned long long)reference_ID);
    printbox(indent, "[SIDX]timescale %llu", (unsigned long long)timescale);
    printbox(indent, "[SIDX]earliest_presentation_time %llu", (unsigned long long)earliest_presentation_time);
    printbox(indent, "[SIDX]first_offset %llu", (unsigned long long)first_offset);
    printbox(indent, "[SIDX]reference_count %llu", (unsigned long long)reference_count);
    for (size_t i = 0; i < entries.size(); ++i) {
        auto const& e = entries[i];
        int n = static_cast<int>(i);
        printbox(indent, "[SIDX-E%d]ref_type %d", n, e.reference_type);
        printbox(indent, "[SIDX-E%d]ref_size %d", n, (int)e.referenced_size);
        printbox(indent, "[SIDX-E%d]subsegment_duration %d", n, (int)e.subsegment_duration);
        printbox(indent, "[SIDX-E%d]starts_with_SAP %d", n, e.starts_with_SAP);
        printbox(indent, "[SIDX-E%d]SAP_type %d", n, e.SAP_type);
        printbox(indent, "[SIDX-E%d]SAP_delta %d", n, (int)e.SAP_delta_time);
    }
}

// Same identity transform as in Mvhd.
Tkhd::Tkhd() : matrix{0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000} {}

void Tkhd::Read(Bits* bits) {
    BoxEx::Read(bits);
    // Version 1 widens the two times and the duration, but not track_ID or the reserved field
    // between them. The order of these reads is the file layout, so they cannot be regrouped by
    // width.
    int w = version == 1 ? 64 : 32;
    creation_time = Get(bits, w);
    modification_time = Get(bits, w);
    track_ID = static_cast<uint32_t>(Get(bits, 32));
    Skip(bits, 32);
    duration = Get(bits, w);
    Skip(bits, 64);
    layer = static_cast<uint16_t>(Get(bits, 16));
    alternate_group = static_cast<uint16_t>(Get(bits, 16));
    volume = static_cast<uint16_t>(Get(bits, 16));
    Skip(bits, 16);
    for (auto& m : matrix) m = static_cast<uint32_t>(Get(bits, 32));
    width = static_cast<uint32_t>(Get(bits, 32));
    height = static_cast<uint32_t>(Get(bits, 32));
}

void Tkhd::Log() {
    BoxEx::Log();
    printbox(indent, "[TKHD-Flag]track_enabled %d", (int)(flags & 1));
    // Prints the masked bit, not 0 or 1: a set flag shows as 2 here and as 4 on the next line.
    printbox(indent, "[TKHD-Flag]track_in_movie %d", (int)(flags & 2));
    printbox(indent, "[TKHD-Flag]track_in_preview %d", (int)(flags & 4));
    printbox(indent, "[TKHD]creation_time %llu", (unsigned long long)creation_time);
    printbox(indent, "[TKHD]modification_time %llu", (unsigned long long)modification_time);
    printbox(indent, "[TKHD]track_ID %llu", (unsigned long long)track_ID);
    printbox(indent, "[TKHD]duration %llu", (unsigned long long)duration);
    printbox(indent, "[TKHD]layer %llu", (unsigned long long)layer);
    printbox(indent, "[TKHD]alternate_group %llu", (unsigned long long)alternate_group);
    printbox(indent, "[TKHD]volume %llu", (unsigned long long)volume);
    for (int i = 0; i < 9; ++i) printbox(indent, "[TKHD]matrix[%d] %llu", i, (unsigned long long)matrix[i]);
    // Width and height are 16.16 fixed point and are printed raw: 1920 pixels appear as 1920 *
    // 65536 = 125829120.
    printbox(indent, "[TKHD]width %llu", (unsigned long long)width);
    printbox(indent, "[TKHD]height %llu", (unsigned long long)height);
}

void Mdhd::Read(Bits* bits) {
    BoxEx::Read(bits);
    int w = version == 1 ? 64 : 32;
    creation_time = Get(bits, w);
    modification_time = Get(bits, w);
    timescale = static_cast<uint32_t>(Get(bits, 32));
    duration = Get(bits, w);
    // One padding bit and three 5-bit letters fill 16 bits. A letter is stored as its ASCII code
    // minus 0x60, so "und" gives 21, 14 and 4.
    Skip(bits, 1);
    for (auto& l : language) l = static_cast<uint8_t>(Get(bits, 5));
    Skip(bits, 16);
}

void Mdhd::Log() {
    BoxEx::Log();
    printbox(indent, "[MDHD]creation_time %llu", (unsigned long long)creation_time);
    printbox(indent, "[MDHD]modification_time %llu", (unsigned long long)modification_time);
    printbox(indent, "[MDHD]timescale %llu", (unsigned long long)timescale);
    printbox(indent, "[MDHD]duration %llu", (unsigned long long)duration);
    for (int i = 0; i < 3; ++i) printbox(indent, "[MDHD]language[%d] %llu", i, (unsigned long long)language[i]);
}

void Emsg::Read(Bits* bits) {
    BoxEx::Read(bits);
    // The two strings have no stated length, so the place of the fields after them depends on
    // their closing zeros. If one is not terminated it uses up the box, and the read of timescale
    // then fails.
    scheme_id_uri = GetString(bits, "WARNING: EMSG not null terminated\n");
    value = GetString(bits, "WARNING: EMSG not null terminated\n");
    timescale = static_cast<uint32_t>(Get(bits, 32));
    presentation_time_delta = static_cast<uint32_t>(Get(bits, 32));
    event_duration = static_cast<uint32_t>(Get(bits, 32));
    id = static_cast<uint32_t>(Get(bits, 32));
    // The payload has no length field: it is whatever remains, possibly nothing.
    message_data = GetBytes(bits, BitsLeft(bits) / 8);
}

void Emsg::Log() {
    BoxEx::Log();
    printbox(indent, "[EMSG]scheme_id_uri %s", scheme_id_uri.c_str());
    printbox(indent, "[EMSG]value %s", value.c_str());
    printbox(indent, "[EMSG]timescale %d", (int)timescale);
    printbox(indent, "[EMSG]presentation_time_delta %d", (int)presentation_time_delta);
    printbox(indent, "[EMSG]event_duration %d", (int)event_duration);
    printbox(indent, "[EMSG]id %d", (int)id);
    printbox(indent, "[EMSG]message_data_len %d", (int)message_data.size());
    printbox(indent, "[EMSG]message_data 0x%s", quarlo::to_hex(message_data.data(), message_data.size()).c_str());
}

void Mfhd::Read(Bits* bits) {
    BoxEx::Read(bits);
    sequence_number = static_cast<uint32_t>(Get(bits, 32));
}

void Mfhd::Log() {
    BoxEx::Log();
    printbox(indent, "[MFHD]sequence_number %d", (int)sequence_number);
}

void Hdlr::Read(Bits* bits) {
    BoxEx::Read(bits);
    Skip(bits, 32);
    boxreader_4cc(handler_type, Get(bits, 32));
    Skip(bits, 96);
    // The name is the last field, so a missing closing zero does no harm to other fields and only
    // prints the warning.
    name = GetString(bits, "WARNING: HDLR not null terminated\n");
}

void Hdlr::Log() {
    BoxEx::Log();
    printbox(indent, "[HDLR]handler_type %s", handler_type);
    printbox(indent, "[HDLR]name %s", name.c_str());
}

void Vmhd::Read(Bits* bits) {
    BoxEx::Read(bits);
    graphicsmode = static_cast<uint16_t>(Get(bits, 16));
    for (auto& c : opcolor) c = static_cast<uint16_t>(Get(bits, 16));
}

void Vmhd::Log() {
    BoxEx::Log();
    printbox(indent, "[VMHD]graphics_mode %u", graphicsmode);
    for (int i = 0; i < 3; ++i) printbox(indent, "[VMHD]opcolor[%d] %u", i, opcolor[i]);
}

void DrefUrl::Read(Bits* bits) {
    BoxEx::Read(bits);
    // A url entry may leave out its location when the media is in the same file; location then
    // stays empty. The empty warning keeps an unterminated one quiet as well.
    if (BitsLeft(bits) >= 8) location = GetString(bits, "");
}

void DrefUrl::Log() {
    BoxEx::Log();
    printbox(indent, "[URL ]location %s", location.c_str());
}

// Both strings may be missing: at the end of the box GetString returns an empty text without a
// message.
void DrefUrn::Read(Bits* bits) {
    BoxEx::Read(bits);
    name = GetString(bits, "");
    location = GetString(bits, "");
}

void DrefUrn::Log() {
    BoxEx::Log();
    printbox(indent, "[URN ]name %s", name.c_str());
    printbox(indent, "[URN ]location %s", location.c_str());
}

void Elst::Read(Bits* bits) {
    BoxEx::Read(bits);
    uint32_t count = static_cast<uint32_t>(Get(bits, 32));
    int w = version == 1 ? 64 : 32;
    // An edit has two fields of w bits and two of 16 bits: 96 bits in version 0, 160 in version 1.
    CheckCount(bits, count, 2u * w + 32, "edits");
    entries.resize(count);
    for (auto& e : entries) {
        e.segment_duration = Get(bits, w);
        uint64_t t = Get(bits, w);
        // media_time is signed, and -1 marks an empty edit. The 32-bit form must pass through
        // int32_t to keep its sign: 0xFFFFFFFF becomes -1, where a direct widening would give
        // 4294967295.
        e.media_time = w == 64 ? static_cast<int64_t>(t) : static_cast<int64_t>(static_cast<int32_t>(t));
        e.media_rate_integer = static_cast<int16_t>(Get(bits, 16));
        e.media_rate_fraction = static_cast<int16_t>(Get(bits, 16));
    }
}

void Elst::Log() {
    BoxEx::Log();
    for (size_t i = 0; i < entries.size(); ++i) {
        int n = static_cast<int>(i);
        printbox(indent, "[ELST-E%d]segment_duration %llu", n, (unsigned long long)entries[i].segment_duration);
        printbox(indent, "[ELST-E%d]media_time %lld", n, (long long)entries[i].media_time);
        printbox(indent, "[ELST-E%d]media_rate_integer %d", n, entries[i].media_rate_integer);
        printbox(indent, "[ELST-E%d]media_rate_fraction %d", n, entries[i].media_rate_fraction);
    }
}

// ---- Sample entries ----------------------------------------------------------

void VideoSampleEntry::Read(Bits* bits) {
    StsdEntry::Read(bits);
    // Passes over 16 bytes of predefined and reserved fields between the common sample entry part
    // and the width.
    Skip(bits, 16 + 16 + 96);
    width = static_cast<uint16_t>(Get(bits, 16));
    height = static_cast<uint16_t>(Get(bits, 16));
    horizresolution = static_cast<uint32_t>(Get(bits, 32));
    vertresolution = static_cast<uint32_t>(Get(bits, 32));
    Skip(bits, 32);
    frame_count = static_cast<uint16_t>(Get(bits, 16));
    auto name = GetBytes(bits, 32);
    // Copies the fixed 32-byte field as it stands. In the file format its first byte is the length
    // of the name, so it is not a plain zero-terminated string.
    std::memcpy(compressorname, name.data(), 32);
    depth = static_cast<uint16_t>(Get(bits, 16));
    // A predefined field; its value is dropped, but it has to be consumed so that the children
    // start at the right byte.
    Get(bits, 16);
    // What follows the fixed fields are ordinary boxes, such as avcC, pasp, or sinf in an
    // encrypted entry.
    ReadChildrenToEnd(bits, children);
}

void VideoSampleEntry::Log() {
    StsdEntry::Log();
    printbox(indent, "[MP4V]width %d", width);
    printbox(indent, "[MP4V]height %d", height);
    printbox(indent, "[MP4V]horizresolution %d", (int)horizresolution);
    printbox(indent, "[MP4V]vertresolution %d", (int)vertresolution);
    printbox(indent, "[MP4V]frame_count %d", frame_count);
    printbox(indent, "[MP4V]depth %d", depth);
    for (Box* c : children) c->Log();
}

void AudioSampleEntry::Read(Bits* bits) {
    StsdEntry::Read(bits);
    Skip(bits, 64);
    channelcount = static_cast<uint16_t>(Get(bits, 16));
    samplesize = static_cast<uint16_t>(Get(bits, 16));
    Skip(bits, 32);
    samplerate = static_cast<uint32_t>(Get(bits, 32));
}

void AudioSampleEntry::Log() {
    StsdEntry::Log();
    printbox(indent, "[MP4A]channelcount %d", channelcount);
    printbox(indent, "[MP4A]samplesize %d", samplesize);
    printbox(indent, "[MP4A]samplerate %d", (int)samplerate);
}

// The box owns its child. Deleting null is harmless, which covers an object whose Read failed
// before the child was made.
Mp4a::~Mp4a() { delete child; }

void Mp4a::Read(Bits* bits) {
    // Starts from Box::Read and passes over the six reserved bytes and the 16-bit data reference
    // index itself, so that index is not kept.
    Box::Read(bits);
    Skip(bits, 48 + 16);
    reserved = Get(bits, 64);
    channel_count = static_cast<uint16_t>(Get(bits, 16));
    sample_size = static_cast<uint16_t>(Get(bits, 16));
    pre_defined = static_cast<uint16_t>(Get(bits, 16));
    reserved2 = static_cast<uint16_t>(Get(bits, 16));
    samplerate = static_cast<uint32_t>(Get(bits, 32));
    // Exactly one child is read and it must be present, otherwise boxreader_read fails for lack of
    // a header. Anything after it is passed over when this box's caller seeks to its end.
    child = boxreader_read(indent, bits, end, depth + 1);
}

void Mp4a::Log() {
    Box::Log();
    printbox(indent, "[MP4A]reserved %llu", (unsigned long long)reserved);
    printbox(indent, "[MP4A]channel_count %llu", (unsigned long long)channel_count);
    printbox(indent, "[MP4A]sample_size %llu", (unsigned long long)sample_size);
    printbox(indent, "[MP4A]pre_defined %llu", (unsigned long long)pre_defined);
    printbox(indent, "[MP4A]reserved2 %llu", (unsigned long long)reserved2);
    // The rate is printed as stored, in 16.16 fixed point: 48000 Hz appears as 3145728000.
    printbox(indent, "[MP4A]samplerate %llu", (unsigned long long)samplerate);
    if (child) child->Log();
}

// ---- esds descriptors ----------------------------------------------------------

namespace boxreader {

Descriptor::~Descriptor() = default;

// The counterpart of Box::Get for descriptors. A field must lie within both the descriptor's own
// end and the limit set by its owner.
uint64_t Descriptor::Get(Bits* bits, int n) {
    uint64_t stop = std::min(limit, End());
    if (bits->pos > stop || static_cast<uint64_t>(n) > stop - bits->pos)
        QZ_FAIL("descriptor (tag %d) ends before its field of %d bits", tag, n);
    return bits->read_bits(n);
}

// Reads the tag and the length. The owner must set limit beforehand, and derived readers call this
// first, because Get depends on the length found here.
void Descriptor::Read(Bits* bits) {
    start = bits->pos;
    size = 0;
    sizeLength = 0;
    // Header fields are checked against the enclosing box only.
    auto next = [&](int n) {
        if (bits->pos > limit || static_cast<uint64_t>(n) > limit - bits->pos)
            QZ_FAIL("descriptor header runs past its box");
        return bits->read_bits(n);
    };
    tag = static_cast<uint8_t>(next(8));
    uint64_t b;
    // The length comes in up to four bytes, seven bits each, highest part first; a set top bit
    // says that another byte follows. The bytes 0x81 0x05 give (1 << 7) + 5 = 133. Padded forms
    // such as 0x80 0x80 0x80 0x22 are valid too and give 34. Four bytes hold at most 28 bits, so
    // size cannot overflow.
    do {
        b = next(8);
        size = (size << 7) | static_cast<uint32_t>(b & 0x7F);
        ++sizeLength;
    } while ((b & 0x80) && sizeLength < 4);
    if (End() > limit) QZ_FAIL("descriptor (tag %d) of %u bytes runs past its box", tag, size);
}

void Descriptor::Log(int indent) {
    printbox(indent, "[DESC]tag %d", tag);
    printbox(indent, "[DESC]size %d", (int)size);
}

// Reads the outermost descriptor of an esds box. Three flag bits decide which optional fields
// follow, in the fixed order dependency, URL, OCR.
void ES_Descriptor::Read(Bits* bits) {
    Descriptor::Read(bits);
    ES_ID = static_cast<uint16_t>(Get(bits, 16));
    streamDependenceFlag = static_cast<uint8_t>(Get(bits, 1));
    URL_Flag = static_cast<uint8_t>(Get(bits, 1));
    OCRstreamFlag = static_cast<uint8_t>(Get(bits, 1));
    streamPriority = static_cast<uint8_t>(Get(bits, 5));
    if (streamDependenceFlag) dependsOn_ES_ID = static_cast<uint16_t>(Get(bits, 16));
    if (URL_Flag) {
        URLlength = static_cast<uint8_t>(Get(bits, 8));
        // The URL is not kept, but its bytes must be consumed to reach the fields behind it.
        for (int i = 0; i < URLlength; ++i) Get(bits, 8);
    }
    if (OCRstreamFlag) OCR_ES_Id = static_cast<uint16_t>(Get(bits, 16));
    decConfig = std::make_unique<DecoderConfigDescriptor>();
    // The limit is the end of this descriptor, not of the decoder configuration. That lets
    // DecoderConfigDescriptor::Read go on to the SL configuration, which lies after it.
    decConfig->limit = End();
    decConfig->Read(bits);
}

void ES_Descriptor::Log(int indent) {
    Descriptor::Log(indent);
    printbox(indent, "[ESD]ES_ID %d", ES_ID);
    printbox(indent, "[ESD]streamDependenceFlag %d", streamDependenceFlag);
    printbox(indent, "[ESD]URL_Flag %d", URL_Flag);
    printbox(indent, "[ESD]OCRstreamFlag %d", OCRstreamFlag);
    printbox(indent, "[ESD]streamPriority %d", streamPriority);
    if (streamDependenceFlag) printbox(indent, "[ESD]dependsOn_ES_ID %d", dependsOn_ES_ID);
    if (URL_Flag) printbox(indent, "[ESD]URLlength %d", URLlength);
    if (OCRstreamFlag) printbox(indent, "[ESD]OCR_ES_Id %d", OCR_ES_Id);
    if (decConfig) decConfig->Log(indent);
}

// Reads 13 bytes of fixed fields, then the nested decoder-specific info. It also takes the SL
// configuration that follows it and stores that in slConfig, although in the file the two are
// siblings.
void DecoderConfigDescriptor::Read(Bits* bits) {
    Descriptor::Read(bits);
    objectTypeIndication = static_cast<uint8_t>(Get(bits, 8));
    streamType = static_cast<uint8_t>(Get(bits, 6));
    upStream = static_cast<uint8_t>(Get(bits, 1));
    reserved = static_cast<uint8_t>(Get(bits, 1));
    bufferSizeDB = static_cast<uint32_t>(Get(bits, 24));
    maxBitrate = static_cast<uint32_t>(Get(bits, 32));
    avgBitrate = static_cast<uint32_t>(Get(bits, 32));
    // The decoder-specific info sits inside this descriptor, the SL
    // configuration after it in the ES descriptor; either may be missing.
    if (bits->pos < End()) {
        decSpecificInfo = std::make_unique<AACAudioSpecificConfig>();
        decSpecificInfo->limit = End();
        decSpecificInfo->Read(bits);
    }
    // Moves past whatever the nested descriptor left unread, so that the SL configuration starts
    // at the right byte.
    bits->seek(End());
    if (bits->pos < limit) {
        slConfig = std::make_unique<SLConfigDescriptor>();
        slConfig->limit = limit;
        slConfig->Read(bits);
    }
}

void DecoderConfigDescriptor::Log(int indent) {
    Descriptor::Log(indent);
    printbox(indent, "[DCD]objectTypeIndication %d", objectTypeIndication);
    printbox(indent, "[DCD]streamType %d", streamType);
    printbox(indent, "[DCD]upStream %d", upStream);
    printbox(indent, "[DCD]reserved %d", reserved);
    printbox(indent, "[DCD]bufferSizeDB %d", (int)bufferSizeDB);
    printbox(indent, "[DCD]maxBitrate %d", (int)maxBitrate);
    printbox(indent, "[DCD]avgBitrate %d", (int)avgBitrate);
    if (decSpecificInfo) decSpecificInfo->Log(indent);
    if (slConfig) slConfig->Log(indent);
}

namespace {
// Maps an AAC frequency index to Hz: 3 gives 48000, 4 gives 44100. Indexes outside 0 to 12 give 0;
// callers handle 15 themselves, since it announces an explicit frequency.
int boxreader_frequency(int index) {
    static int const table[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
    return index >= 0 && index < 13 ? table[index] : 0;
}
}  // namespace

// Reads the start of an AAC configuration. For the bytes 0x12 0x10 the bits split into 00010, 0100
// and 0010: object type 2, frequency index 4 (44100 Hz), 2 channels.
void AACAudioSpecificConfig::Read(Bits* bits) {
    Descriptor::Read(bits);
    auto objectType = [&] {
        int t = static_cast<int>(Get(bits, 5));
        // Five bits reach only to 30; the value 31 is an escape, after which six more bits count
        // from 32. Escape bits of 10 thus mean type 42.
        return t == 31 ? 32 + static_cast<int>(Get(bits, 6)) : t;
    };
    audioObjectType = objectType();
    samplingFrequencyIndex = static_cast<int>(Get(bits, 4));
    samplingFrequency = samplingFrequencyIndex == 15 ? static_cast<int>(Get(bits, 24))
                                                      : boxreader_frequency(samplingFrequencyIndex);
    channelConfiguration = static_cast<int>(Get(bits, 4));
    // Type 5 announces SBR: the extension's output frequency comes next, then the object type of
    // the core codec. audioObjectType is therefore overwritten, and the 5 survives in
    // extensionAudioObjectType.
    if (audioObjectType == 5) {
        extensionAudioObjectType = 5;
        sbrPresentFlag = 1;
        extensionSamplingFrequencyIndex = static_cast<int>(Get(bits, 4));
        extensionSamplingFrequency = extensionSamplingFrequencyIndex == 15
                                         ? static_cast<int>(Get(bits, 24))
                                         : boxreader_frequency(extensionSamplingFrequencyIndex);
        audioObjectType = objectType();
    } else {
        extensionAudioObjectType = 0;
    }
    // The codec-specific bits that follow are not interpreted, and the position may be in the
    // middle of a byte here. The seek puts it at the descriptor's end.
    bits->seek(End());
}

void AACAudioSpecificConfig::Log(int indent) {
    Descriptor::Log(indent);
    printbox(indent, "[ASC]object_type %d", audioObjectType);
    printbox(indent, "[ASC]frequency_index %d", samplingFrequencyIndex);
    printbox(indent, "[ASC]frequency %d", samplingFrequency);
    printbox(indent, "[ASC]channel_config %d", channelConfiguration);
    printbox(indent, "[ASC]sbrPresentFlag %d", sbrPresentFlag);
    printbox(indent, "[ASC]extensionSamplingFrequencyIndex %d", extensionSamplingFrequencyIndex);
    printbox(indent, "[ASC]extensionAudioObjectType %d", extensionAudioObjectType);
}

void SLConfigDescriptor::Read(Bits* bits) {
    Descriptor::Read(bits);
    // Only the first byte is kept; explicit settings that may follow it are passed over.
    predefined = static_cast<uint8_t>(Get(bits, 8));
    bits->seek(End());
}

void SLConfigDescriptor::Log(int indent) {
    Descriptor::Log(indent);
    printbox(indent, "[SLC]predefined %d", predefined);
}

}  // namespace boxreader

void Esds::Read(Bits* bits) {
    BoxEx::Read(bits);
    // Must come after BoxEx::Read, which sets end. The whole descriptor tree is bounded by it.
    es.limit = end;
    es.Read(bits);
}

void Esds::Log() {
    BoxEx::Log();
    es.Log(indent);
}

// ---- Sample tables -------------------------------------------------------------

void Stts::Read(Bits* bits) {
    BoxEx::Read(bits);
    uint32_t count = static_cast<uint32_t>(Get(bits, 32));
    CheckCount(bits, count, 64, "entries");
    entries.resize(count);
    for (auto& e : entries) {
        e.sample_count = static_cast<uint32_t>(Get(bits, 32));
        e.sample_delta = static_cast<uint32_t>(Get(bits, 32));
    }
}

void Stts::Log() {
    BoxEx::Log();
    for (size_t i = 0; i < entries.size(); ++i) {
        printbox(indent, "[STTS-E%d]segment_duration %llu", (int)i, (unsigned long long)entries[i].sample_count);
        printbox(indent, "[STTS-E%d]media_time %lld", (int)i, (long long)entries[i].sample_delta);
    }
}

// An entry describes a run of chunks that begins at first_chunk, counted from 1, and lasts until
// the next entry's first_chunk.
void Stsc::Read(Bits* bits) {
    BoxEx::Read(bits);
    uint32_t count = static_cast<uint32_t>(Get(bits, 32));
    CheckCount(bits, count, 96, "entries");
    entries.resize(count);
    for (auto& e : entries) {
        e.first_chunk = static_cast<uint32_t>(Get(bits, 32));
        e.samples_per_chunk = static_cast<uint32_t>(Get(bits, 32));
        e.sample_description_index = static_cast<uint32_t>(Get(bits, 32));
    }
}

void Stsc::Log() {
    BoxEx::Log();
    for (size_t i = 0; i < entries.size(); ++i) {
        printbox(indent, "[STSC-E%d]first_chunk %llu", (int)i, (unsigned long long)entries[i].first_chunk);
        printbox(indent, "[STSC-E%d]samples_per_chunk %lld", (int)i, (long long)entries[i].samples_per_chunk);
        printbox(indent, "[STSC-E%d]sample_description_index %lld", (int)i,
                 (long long)entries[i].sample_description_index);
    }
}

void Stsz::Read(Bits* bits) {
    BoxEx::Read(bits);
    sample_size = static_cast<uint32_t>(Get(bits, 32));
    sample_count = static_cast<uint32_t>(Get(bits, 32));
    // A nonzero sample_size applies to all samples and no table follows. entries then stays empty,
    // so take the number of samples from sample_count, not from entries.size().
    if (sample_size != 0) return;
    CheckCount(bits, sample_count, 32, "sample sizes");
    entries.resize(sample_count);
    for (auto& e : entries) e = static_cast<uint32_t>(Get(bits, 32));
}

void Stsz::Log() {
    BoxEx::Log();
    printbox(indent, "[STSZ]sample_size %llu", (unsigned long long)sample_size);
    printbox(indent, "[STSZ]sample_count %lld", (long long)sample_count);
    for (size_t i = 0; i < entries.size(); ++i) printbox(indent, "[STSZ-E%d]entry_size %u", (int)i, entries[i]);
}

void Stco::Read(Bits* bits) {
    BoxEx::Read(bits);
    uint32_t count = static_cast<uint32_t>(Get(bits, 32));
    // One class serves both box types; they differ only in the width of an offset, which the type
    // decides and not the version.
    int w = type.numeric == FourCC("co64") ? 64 : 32;
    CheckCount(bits, count, w, "chunk offsets");
    chunk_offsets.resize(count);
    for (auto& o : chunk_offsets) o = Get(bits, w);
}

void Stco::Log() {
    BoxEx::Log();
    for (size_t i = 0; i < chunk_offsets.size(); ++i)
        printbox(indent, "[STCO-E%d]chunk_offset %llu", (int)i, (unsigned long long)chunk_offsets[i]);
}

// ---- Fragments -------------------------------------------------------------------

void Trun::Read(Bits* bits) {
    BoxEx::Read(bits);
    sample_count = static_cast<uint32_t>(Get(bits, 32));
    // Optional fields are present only if their flag is set, and they come in this order. Reading
    // one whose flag is clear would shift everything after it.
    if (flags & 0x1) data_offset = static_cast<int32_t>(Get(bits, 32));
    if (flags & 0x4) first_sample_flags = static_cast<uint32_t>(Get(bits, 32));
    // Bits 8 to 11 of flags each add one 32-bit field per sample. Flags 0x301 have bits 8 and 9
    // set, so a sample takes 64 bits. With none of them set the result is 0, and CheckCount then
    // draws on the allowance for empty entries.
    uint64_t per = 32u * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
    CheckCount(bits, sample_count, per, "samples");
    // Records are made even when the samples take no bytes, so entries.size() equals sample_count
    // in all cases.
    entries.resize(sample_count);
    for (auto& e : entries) {
        if (flags & 0x100) e.sample_duration = static_cast<uint32_t>(Get(bits, 32));
        if (flags & 0x200) e.sample_size = static_cast<uint32_t>(Get(bits, 32));
        if (flags & 0x400) e.sample_flags = static_cast<uint32_t>(Get(bits, 32));
        if (flags & 0x800) {
            uint32_t v = static_cast<uint32_t>(Get(bits, 32));
            // Version 0 stores the offset unsigned, later versions signed. The bits 0xFFFFFC00
            // mean 4294966272 in version 0 and -1024 in version 1.
            e.sample_composition_time_offset = version != 0 ? static_cast<int64_t>(static_cast<int32_t>(v)) : v;
        }
    }
}

void Trun::Log() {
    BoxEx::Log();
    printbox(indent, "[TRUN]data_offset %llu", (unsigned long long)(uint32_t)data_offset);
    printbox(indent, "[TRUN]first_sample_flags 0x%08x", first_sample_flags);
    unsigned long long total = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        auto const& e = entries[i];
        int n = static_cast<int>(i);
        if (flags & 0x100) {
            printbox(indent, "[TRUN-E%d]sample_duration %llu", n, (unsigned long long)e.sample_duration);
            // Only durations stored in this box are summed; without flag 0x100 the total stays 0,
            // whatever default applies.
            total += e.sample_duration;
        }
        if (flags & 0x200) printbox(indent, "[TRUN-E%d]sample_size %llu", n, (unsigned long long)e.sample_size);
        if (flags & 0x400) printbox(indent, "[TRUN-E%d]sample_flags %llu", n, (unsigned long long)e.sample_flags);
        if (flags & 0x800)
            printbox(indent, "[TRUN-E%d]sample_composition_time_offset %llu", n,
                     (unsigned long long)e.sample_composition_time_offset);
    }
    printbox(indent, "[TRUN]total_sample_duration %llu samples %llu milliseconds", total, total / 48);
}

void Tfhd::Read(Bits* bits) {
    BoxEx::Read(bits);
    track_ID = static_cast<uint32_t>(Get(bits, 32));
    // The fields after track_ID are optional and follow the order of their flag bits. To tell a
    // stored value from an absent one, test the flag, not the member.
    if (flags & 0x1) base_data_offset = Get(bits, 64);
    if (flags & 0x2) sample_description_index = static_cast<uint32_t>(Get(bits, 32));
    if (flags & 0x8) default_sample_duration = static_cast<uint32_t>(Get(bits, 32));
    if (flags & 0x10) default_sample_size = static_cast<uint32_t>(Get(bits, 32));
    if (flags & 0x20) default_sample_flags = static_cast<uint32_t>(Get(bits, 32));
}

void Tfhd::Log() {
    BoxEx::Log();
    printbox(indent, "[TFHD]track_ID %llu", (unsigned long long)track_ID);
    if (flags & 0x1) printbox(indent, "[TFHD]base_data_offset %llu", (unsigned long long)base_data_offset);
    if (flags & 0x2) printbox(indent, "[TFHD]sample_description_index %llu", (unsigned long long)sample_description_index);
    if (flags & 0x8) printbox(indent, "[TFHD]default_sample_duration %llu", (unsigned long long)default_sample_duration);
    if (flags & 0x10) printbox(indent, "[TFHD]default_sample_size %llu", (unsigned long long)default_sample_size);
    if (flags & 0x20) printbox(indent, "[TFHD]default_sample_flags %llu", (unsigned long long)default_sample_flags);
    // This flag and the next carry no field of their own; their meaning lies in being set, so Read
    // has nothing to take for them.
    if (flags & 0x10000) printbox(indent, "[TFHD]duration-is-empty");
    if (flags & 0x20000) printbox(indent, "[TFHD]default-base-is-moof");
}

void Tfdt::Read(Bits* bits) {
    BoxEx::Read(bits);
    // Version 1 uses 64 bits, since a 32-bit decode time runs out in long streams: at 90000 units
    // per second after about 13 hours.
    baseMediaDecodeTime = Get(bits, version == 1 ? 64 : 32);
}

void Tfdt::Log() {
    BoxEx::Log();
    printbox(indent, "[TFDT]baseMediaDecodeTime %llu", (unsigned long long)baseMediaDecodeTime);
}

void Sgpd::Read(Bits* bits) {
    BoxEx::Read(bits);
    boxreader_4cc(grouping_type, Get(bits, 32));
    if (version == 1) default_length = static_cast<uint32_t>(Get(bits, 32));
    // The group descriptions themselves are not kept; the position goes straight to the end of the
    // box.
    bits->seek(end);
}

void Sgpd::Log() {
    BoxEx::Log();
    printbox(indent, "[SGPD]grouping_type %s", grouping_type);
    if (version == 1) printbox(indent, "[SGPD]default_length %lld", (long long)default_length);
}

// Like Stts, the table holds runs: an entry assigns sample_count samples in a row to one group
// description. An index of 0 means that they belong to no group.
void Sbgp::Read(Bits* bits) {
    BoxEx::Read(bits);
    boxreader_4cc(grouping_type, Get(bits, 32));
    if (version == 1) grouping_type_parameter = static_cast<uint32_t>(Get(bits, 32));
    uint32_t count = static_cast<uint32_t>(Get(bits, 32));
    CheckCount(bits, count, 64, "entries");
    entries.resize(count);
    for (auto& e : entries) {
        e.sample_count = static_cast<uint32_t>(Get(bits, 32));
        e.group_description_index = static_cast<uint32_t>(Get(bits, 32));
    }
}

void Sbgp::Log() {
    BoxEx::Log();
    printbox(indent, "[SBGP]grouping_type %s", grouping_type);
    if (version == 1) printbox(indent, "[SBGP]grouping_type_parameter %lld", (long long)grouping_type_parameter);
    for (size_t i = 0; i < entries.size(); ++i) {
        printbox(indent, "[SBGP-E%d]sample_count %llu", (int)i, (unsigned long long)entries[i].sample_count);
        printbox(indent, "[SBGP-E%d]group_description_index %llu", (int)i,
                 (unsigned long long)entries[i].group_description_index);
    }
}

void Saiz::Read(Bits* bits) {
    BoxEx::Read(bits);
    // The type and its parameter come as a pair, both present or both absent.
    if (flags & 0x1) {
        boxreader_4cc(aux_info_type, Get(bits, 32));
        aux_info_type_parameter = static_cast<uint32_t>(Get(bits, 32));
    }
    default_sample_info_size = static_cast<uint8_t>(Get(bits, 8));
    sample_count = static_cast<uint32_t>(Get(bits, 32));
    // A nonzero default is the size for all samples and no table follows, so sample_info_size
    // stays empty. A default of 0 means one byte per sample comes next.
    if (default_sample_info_size != 0) return;
    CheckCount(bits, sample_count, 8, "sample sizes");
    sample_info_size = GetBytes(bits, sample_count);
}

void Saiz::Log() {
    BoxEx::Log();
    if (flags & 0x1) {
        printbox(indent, "[SAIZ]aux_info_type %s", aux_info_type);
        printbox(indent, "[SAIZ]aux_info_type_parameter %lld", (long long)aux_info_type_parameter);
    }
    printbox(indent, "[SAIZ]default_sample_info_size %d", default_sample_info_size);
    for (size_t i = 0; i < sample_info_size.size(); ++i)
        printbox(indent, "[SAIZ-E%d]sample_info_size %llu", (int)i, (unsigned long long)sample_info_size[i]);
}

void Saio::Read(Bits* bits) {
    BoxEx::Read(bits);
    if (flags & 0x1) {
        boxreader_4cc(aux_info_type, Get(bits, 32));
        aux_info_type_parameter = static_cast<uint32_t>(Get(bits, 32));
    }
    uint32_t count = static_cast<uint32_t>(Get(bits, 32));
    // Offsets are 32 bits in version 0 and 64 bits in any other version.
    int w = version != 0 ? 64 : 32;
    CheckCount(bits, count, w, "offsets");
    offsets.resize(count);
    for (auto& o : offsets) o = Get(bits, w);
}

void Saio::Log() {
    BoxEx::Log();
    if (flags & 0x1) {
        printbox(indent, "[SAIO]aux_info_type %s", aux_info_type);
        printbox(indent, "[SAIO]aux_info_type_parameter %lld", (long long)aux_info_type_parameter);
    }
    for (size_t i = 0; i < offsets.size(); ++i)
        printbox(indent, "[SAIO-E%d]offset %llu", (int)i, (unsigned long long)offsets[i]);
}

// ---- Sample entry extras and protection ----------------------------------------

void Pasp::Read(Bits* bits) {
    Box::Read(bits);
    hSpacing = static_cast<uint32_t>(Get(bits, 32));
    vSpacing = static_cast<uint32_t>(Get(bits, 32));
}

void Pasp::Log() {
    Box::Log();
    printbox(indent, "[PASP]hSpacing %lld", (long long)hSpacing);
    printbox(indent, "[PASP]vSpacing %lld", (long long)vSpacing);
}

// In a protected sample entry this names the format before encryption, for example avc1 inside an
// encv entry.
void Frma::Read(Bits* bits) {
    Box::Read(bits);
    boxreader_4cc(data_format, Get(bits, 32));
}

void Frma::Log() {
    Box::Log();
    printbox(indent, "[PASP]data_format %s", data_format);
}

void Schm::Read(Bits* bits) {
    BoxEx::Read(bits);
    boxreader_4cc(scheme_type, Get(bits, 32));
    scheme_version = static_cast<uint32_t>(Get(bits, 32));
    // The URI is present only with flag 0x1, and a missing closing zero is accepted without a
    // message.
    if (flags & 0x1) scheme_uri = GetString(bits, "");
}

void Schm::Log() {
    BoxEx::Log();
    printbox(indent, "[PASP]scheme_type %s", scheme_type);
    printbox(indent, "[PASP]scheme_version %lld", (long long)scheme_version);
    if (flags & 0x1) printbox(indent, "[PASP]scheme_uri %s", scheme_uri.c_str());
}

void Tenc::Read(Bits* bits) {
    BoxEx::Read(bits);
    Skip(bits, 16);
    default_isProtected = static_cast<uint8_t>(Get(bits, 8));
    default_Per_Sample_IV_Size = static_cast<uint8_t>(Get(bits, 8));
    // Checked here, before boxreader_read copies the value into the thread's state, so that a bad
    // size cannot reach later senc boxes.
    boxreader_check_iv_size(default_Per_Sample_IV_Size);
    auto kid = GetBytes(bits, 16);
    std::memcpy(default_KID, kid.data(), 16);
    // A constant IV (protected, no per-sample IV) follows; it is not kept.
    if (default_isProtected == 1 && default_Per_Sample_IV_Size == 0) {
        // One length byte and then that many bytes of IV; Skip raises an error if they do not fit.
        uint64_t n = Get(bits, 8);
        Skip(bits, 8 * n);
    }
}

void Tenc::Log() {
    BoxEx::Log();
    printbox(indent, "[TENC]default_IsEncrypted %lld", (long long)default_isProtected);
    printbox(indent, "[TENC]default_IV_size %lld", (long long)default_Per_Sample_IV_Size);
    printbox(indent, "[TENC]default_KID %s", quarlo::to_hex(default_KID, 16).c_str());
}

// Reads one record per sample: an IV of ivSize bytes and, with flag 0x2, a list of clear and
// protected byte counts. The box does not state the IV size itself, which is why ivSize comes in
// through the constructor.
void Senc::Read(Bits* bits) {
    BoxEx::Read(bits);
    if (ivSize == -1) {
        QZ_FAIL("senc box before any tenc box: the size of its per-sample IVs is not known");
    }
    boxreader_check_iv_size(ivSize);
    sample_count = static_cast<uint32_t>(Get(bits, 32));
    bool subsamples = flags & 0x2;
    // The least a sample can take: its IV plus, with subsamples, a 16-bit count. An 8-byte IV with
    // subsamples makes 80 bits. Size 0 without subsamples makes 0 bits and draws on the
    // empty-entry allowance.
    CheckCount(bits, sample_count, 8u * ivSize + (subsamples ? 16 : 0), "samples");
    entries.resize(sample_count);
    uint64_t subsample_data_read = 0;
    for (auto& e : entries) {
        auto iv = GetBytes(bits, static_cast<uint64_t>(ivSize));
        // The test avoids calling memcpy with the pointer of an empty vector, which may be null.
        // At most 8 bytes are stored, while GetBytes has consumed the full size, so the position
        // stays right for 16-byte IVs too.
        if (!iv.empty()) std::memcpy(e.IV, iv.data(), std::min<size_t>(iv.size(), 8));
        if (!subsamples) continue;
        uint32_t n = static_cast<uint32_t>(Get(bits, 16));
        // A subsample is 16 bits of clear count and 32 bits of protected count, 48 in all. The
        // check comes before both vectors are resized.
        CheckCount(bits, n, 48, "subsamples");
        e.BytesOfClearData.resize(n);
        e.BytesOfProtectedData.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            e.BytesOfClearData[i] = static_cast<uint16_t>(Get(bits, 16));
            e.BytesOfProtectedData[i] = static_cast<uint32_t>(Get(bits, 32));
        }
        // Two bytes for the count and six per subsample: two subsamples add 14.
        subsample_data_read += 2 + 6ull * n;
    }
    // Cross-check from the other side: the box size less the IVs and 16 bytes of header, version,
    // flags and count. One sample with an 8-byte IV and two subsamples makes a box of 38 bytes,
    // and 38 - 8 - 16 = 14. The arithmetic is signed because the result can be negative. A
    // mismatch is only logged, and the entries are kept.
    int64_t subsample_data_size =
        static_cast<int64_t>(size) - static_cast<int64_t>(ivSize) * sample_count - 16;
    if (subsample_data_size != static_cast<int64_t>(subsample_data_read)) {
        log("senc box of %llu bytes: its samples take %lld bytes of subsample data, its size leaves %lld",
            static_cast<unsigned long long>(size), static_cast<long long>(subsample_data_read),
            static_cast<long long>(subsample_data_size));
    }
}

void Senc::Log() {
    BoxEx::Log();
    // ivSize can still be -1, which would turn into a huge size_t, so it is raised to 0 first. The
    // upper bound of 8 matches what Read stores.
    size_t ivShown = static_cast<size_t>(std::min(ivSize < 0 ? 0 : ivSize, 8));
    for (size_t i = 0; i < entries.size(); ++i) {
        auto const& e = entries[i];
        printbox(indent, "[SENC-E%d]IV %s", (int)i, quarlo::to_hex(e.IV, ivShown).c_str());
        for (size_t j = 0; j < e.BytesOfClearData.size(); ++j) {
            printbox(indent, "[SENC-E%d-%d]clear %d", (int)i, (int)j, e.BytesOfClearData[j]);
            printbox(indent, "[SENC-E%d-%d]crypt %d", (int)i, (int)j, (int)e.BytesOfProtectedData[j]);
        }
    }
}

void Avcc::Read(Bits* bits) {
    // This box has no version and flags word, so it starts from Box::Read; the version byte here
    // belongs to the decoder configuration.
    Box::Read(bits);
    version = static_cast<uint8_t>(Get(bits, 8));
    avc_profile = static_cast<uint8_t>(Get(bits, 8));
    avc_compat = static_cast<uint8_t>(Get(bits, 8));
    avc_level = static_cast<uint8_t>(Get(bits, 8));
    Skip(bits, 6);
    // The file stores the NAL length field's size less one: a stored 3 means 4 bytes.
    nalu_size = static_cast<uint8_t>(Get(bits, 2) + 1);
    Skip(bits, 3);
    if (Get(bits, 5) != 0) {
        has_sps = true;
        // The inner Get takes the 16-bit length and GetBytes then reads that many bytes. has_sps
        // is separate from sps because a set of length 0 also counts as present.
        sps = GetBytes(bits, Get(bits, 16));
    }
    Skip(bits, 3);
    if (Get(bits, 5) != 0) {
        has_pps = true;
        pps = GetBytes(bits, Get(bits, 16));
    }
    // Some profiles append further fields after the parameter sets; they are passed over.
    bits->seek(end);
}

void Avcc::Log() {
    Box::Log();
    printbox(indent, "[AVCC]version %d", version);
    printbox(indent, "[AVCC]avc_profile %d", avc_profile);
    printbox(indent, "[AVCC]avc_compat %d", avc_compat);
    printbox(indent, "[AVCC]avc_level %d", avc_level);
    printbox(indent, "[AVCC]nalu_size %d", nalu_size);
    if (has_sps) printbox(indent, "[AVCC]sps present (%d bytes)", (int)sps.size());
    if (has_pps) printbox(indent, "[AVCC]pps present (%d bytes)", (int)pps.size());
}

// Only the header is kept; the decoder configuration itself is not interpreted.
void Hvcc::Read(Bits* bits) {
    Box::Read(bits);
    bits->seek(end);
}

void Pssh::Read(Bits* bits) {
    BoxEx::Read(bits);
    auto id = GetBytes(bits, 16);
    std::memcpy(SystemID, id.data(), 16);
    // The list of key IDs exists from version 1 on. In version 0 the data size follows the system
    // ID directly, and kids stays empty.
    if (version != 0) {
        uint32_t count = static_cast<uint32_t>(Get(bits, 32));
        CheckCount(bits, count, 128, "key IDs");
        kids.resize(count);
        for (auto& k : kids) {
            auto b = GetBytes(bits, 16);
            std::memcpy(k.data(), b.data(), 16);
        }
    }
    data_size = static_cast<uint32_t>(Get(bits, 32));
    // The system-specific data is not stored, only its size, but the size must still fit the box,
    // or the seek below would leave it.
    if (data_size > BitsLeft(bits) / 8) QZ_FAIL("pssh data of %u bytes runs past its box", data_size);
    // 8ull makes the product 64 bits wide; in 32 bits a data_size of 0x20000000 would wrap to 0.
    bits->seek(bits->pos + 8ull * data_size);
}

void Pssh::Log() {
    BoxEx::Log();
    printbox(indent, "[PSSH]SystemID %s", quarlo::to_hex(SystemID, 16).c_str());
    for (size_t i = 0; i < kids.size(); ++i)
        printbox(indent, "[PSSH-KID%d]kid %s", (int)i, quarlo::to_hex(kids[i].data(), 16).c_str());
    printbox(indent, "[PSSH]data_size %lld", (long long)data_size);
}

// Steps over the media data without loading it. Samples have to be located through the offsets in
// other boxes together with this box's start and end.
void Mdat::Read(Bits* bits) {
    Box::Read(bits);
    bits->seek(end);
}

// Takes any content unread, which is what lets this class stand in for types that boxreader_make
// does not list.
void Free::Read(Bits* bits) {
    Box::Read(bits);
    bits->seek(end);
}

void Free::Log() {
    Box::Log();
    // Since this class also serves unlisted types, the type tells the two cases apart: real free
    // boxes print only the header, others are reported with their code.
    if (type.numeric != FourCC("free")) printbox(indent, "[UNKN]Unkown Box Type %s", type.text);
}
