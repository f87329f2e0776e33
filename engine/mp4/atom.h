// The ISO BMFF box model: every box of an MP4 file or fragment is an Atom in a
// tree that is measured and then written in one pass, sizes patched in place.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "core/buffer.h"
#include "mp4/box_buffer.h"

// The 32-bit value of a four-character code, first character most significant.
constexpr uint32_t FourCC(char const (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

// The four characters of a code, for messages.
std::string FourCCText(uint32_t code);

// Box types of the run-length sample tables.
enum MP4AtomType : uint32_t {
    MP4_ATOM_STTS = FourCC("stts"),
    MP4_ATOM_CTTS = FourCC("ctts"),
};

class Atom {
public:
    explicit Atom(unsigned int type);
    virtual ~Atom();
    Atom(Atom const&) = default;
    Atom& operator=(Atom const&) = default;

    // Bytes that Serialize writes. Raises Error where Serialize would.
    virtual uint64_t Size() const;
    // Writes the whole box at the cursor with its true size. Nothing is written
    // when the box is invalid or does not fit: the outermost call measures the
    // box first and raises Error instead.
    virtual void Serialize(Bits* bits) const;
    // Writes the box with 0 in its size field; Serialize patches it.
    virtual void Save(Bits* bits) const;
    // Reads one box of this type at the cursor into this object and leaves the
    // cursor after it. Raises Error when the bytes are not such a box.
    void Parse(Bits* bits);
    // As Parse, never reading past bit position limit.
    void Parse(Bits* bits, uint64_t limit);

    void SetBoxType(unsigned int type);
    uint32_t BoxType() const;

protected:
    // The box's fields after its plain header, for both directions. Boxes call
    // their base's ReadWrite first. Writing never changes the box.
    virtual void ReadWrite(BoxBuffer& buf);
    // Writes the box at the cursor and patches its size field.
    virtual void WriteBox(Bits* bits) const;
    // Writes through ReadWrite; the tree is not changed by writing.
    void WriteFields(BoxBuffer& buf) const { const_cast<Atom*>(this)->ReadWrite(buf); }

    unsigned char type_[4];
};

// A full box: version and 24 bits of flags after the header.
class AtomEx : public Atom {
public:
    AtomEx(unsigned int type, unsigned char version, unsigned int flags);
    void SetVersion(unsigned char version) { version_ = version; }
    void SetFlags(unsigned int flags) { flags_ = flags; }
    unsigned char Version() const { return version_; }
    unsigned int Flags() const { return flags_; }

protected:
    void ReadWrite(BoxBuffer& buf) override;

    unsigned char version_;
    unsigned int flags_;
};

// A box made only of child boxes, written in insertion order. It owns them.
// Reading fills the children it already holds, in order; further children in
// the bytes are skipped.
class ContainerAtom : public Atom {
public:
    explicit ContainerAtom(unsigned int type) : Atom(type) {}
    ~ContainerAtom() override;
    ContainerAtom(ContainerAtom const&) = delete;
    ContainerAtom& operator=(ContainerAtom const&) = delete;

    virtual void SerializeChildren(Bits* bits) const;

    std::deque<Atom*> children;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// A full box holding a 32-bit entry count and that many owned child boxes.
class ListAtom : public AtomEx {
public:
    ListAtom(unsigned int type, unsigned char version, unsigned int flags) : AtomEx(type, version, flags) {}
    ~ListAtom() override;
    ListAtom(ListAtom const&) = delete;
    ListAtom& operator=(ListAtom const&) = delete;

    virtual void SerializeChildren(Bits* bits) const;

    std::deque<Atom*> children;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// Start of an audio or visual sample entry: reserved bytes and data reference index 1.
class SampleAtom : public Atom {
public:
    explicit SampleAtom(unsigned int type) : Atom(type) {}

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// Visual sample entry fields (ISO/IEC 14496-12 VisualSampleEntry).
class VisualSampleAtom : public SampleAtom {
public:
    VisualSampleAtom(unsigned int type, unsigned short width, unsigned short height);

    uint16_t width;
    uint16_t height;
    uint32_t horizresolution = 0x00480000;
    uint32_t vertresolution = 0x00480000;
    uint16_t frame_count = 1;
    uint16_t depth = 0x0018;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// Sample entry start with stored reserved bytes and data reference index.
class SampleEntryAtom : public Atom {
public:
    explicit SampleEntryAtom(unsigned int type, uint16_t data_reference_index = 1);

    unsigned char reserved[6] = {0, 0, 0, 0, 0, 0};
    uint16_t data_reference_index;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// Plain-text sample entry level of ISO/IEC 14496-30.
class PlainTextSampleEntryAtom : public SampleEntryAtom {
public:
    using SampleEntryAtom::SampleEntryAtom;
};

// Run-length coded sample table ('stts', 'ctts'): runs of equal values.
class CompressedEntryListAtom : public AtomEx {
public:
    explicit CompressedEntryListAtom(MP4AtomType type) : AtomEx(type, 0, 0) {}

    void AddEntry(unsigned int value);
    void AddEntries(unsigned long count, unsigned int value);
    // Scales every run's value (truncated toward zero) and recomputes the total.
    void Rescale(double factor);

    std::deque<std::pair<uint32_t, uint32_t>> runs;  // (sample count, value)
    uint64_t total = 0;                              // sum of all values added
    uint64_t sample_count = 0;                       // number of values added

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class STTSAtom : public CompressedEntryListAtom {
public:
    STTSAtom() : CompressedEntryListAtom(MP4_ATOM_STTS) {}
};

class CTTSAtom : public CompressedEntryListAtom {
public:
    CTTSAtom() : CompressedEntryListAtom(MP4_ATOM_CTTS) {}
};

// 'mdat': writes only its header; the writer appends the payload. Payloads of
// 0xFFFFFFF8 bytes or more take the 16-byte header with a 64-bit largesize.
class MDATAtom : public Atom {
public:
    explicit MDATAtom(uint64_t payload_length = 0) : Atom(FourCC("mdat")), payload_length(payload_length) {}

    uint64_t payload_length;

protected:
    void WriteBox(Bits* bits) const override;
    void ReadWrite(BoxBuffer& buf) override;
};

class MOOVAtom : public ContainerAtom {
public:
    MOOVAtom() : ContainerAtom(FourCC("moov")) {}
};
