// File, movie, track and sample-table boxes: the layouts of ftyp/styp, moov
// and its track tree down to the sample tables, as players read them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "mp4/atom.h"

// Seconds from 1904-01-01 (the MP4 epoch) to now on the engine's wall clock.
uint32_t MP4Now();

class FTYPAtom : public Atom {
public:
    FTYPAtom(uint32_t major_brand, uint32_t minor_version, uint32_t brand1, uint32_t brand2, uint32_t brand3,
             uint32_t brand4);
    // Once a brand is added, the four default brands are no longer written.
    void AddBrand(unsigned int brand) { brands.push_back(brand); }

    uint32_t major_brand;
    uint32_t minor_version;
    uint32_t default_brands[4];
    std::vector<uint32_t> brands;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// Segment type of DASH media segments: 'msdh' with 'msdh' and 'msix'.
class STYPAtom : public Atom {
public:
    STYPAtom();
    void AddBrand(unsigned int brand) { brands.push_back(brand); }

    uint32_t major_brand;
    uint32_t minor_version = 0;
    std::vector<uint32_t> brands;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class MVHDAtom : public AtomEx {
public:
    // A duration past 32 bits takes version 1, whose times and duration are
    // 64 bits wide.
    MVHDAtom(unsigned int timescale, uint64_t duration, unsigned int next_track_ID);

    uint64_t creation_time;
    uint64_t modification_time;
    uint32_t timescale;
    uint64_t duration;
    uint32_t next_track_ID;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// Initial object descriptor: nine bytes set by the creator, written as they are.
class IODSAtom : public AtomEx {
public:
    IODSAtom() : AtomEx(FourCC("iods"), 0, 0) {}

    unsigned char data[9] = {};

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class MEHDAtom : public AtomEx {
public:
    MEHDAtom() : AtomEx(FourCC("mehd"), 0, 0) {}

    uint32_t fragment_duration = 0;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class TREXAtom : public AtomEx {
public:
    TREXAtom() : AtomEx(FourCC("trex"), 0, 0) {}

    uint32_t track_ID = 0;
    uint32_t default_sample_description_index = 0;
    uint32_t default_sample_duration = 0;
    uint32_t default_sample_size = 0;
    uint32_t default_sample_flags = 0;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class TKHDAtom : public AtomEx {
public:
    // Width and height are whole pixels (written 16.16); volume is 8.8. A
    // duration past 32 bits takes version 1, whose times and duration are
    // 64 bits wide.
    TKHDAtom(unsigned int track_ID, unsigned short flags, uint64_t duration, unsigned int width,
             unsigned int height, short volume, short layer = 0);

    uint64_t creation_time;
    uint64_t modification_time;
    uint32_t track_ID;
    uint64_t duration;
    int16_t layer;
    int16_t volume;
    uint32_t width;
    uint32_t height;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

struct ELSTEntry {
    uint64_t segment_duration = 0;  // movie timescale
    int64_t media_time = 0;         // media timescale; -1 for an empty edit
    int media_rate = 1;
};

class ELSTAtom : public AtomEx {
public:
    ELSTAtom() : AtomEx(FourCC("elst"), 0, 0) {}
    // An entry whose duration or media time passes 32 bits makes the box
    // version 1, whose entries are 64 bits wide.
    void AddEntry(ELSTEntry const& entry);

    std::deque<ELSTEntry> entries;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// Edit box with its one owned 'elst'.
class EDTSAtom : public Atom {
public:
    explicit EDTSAtom(ELSTAtom* elst = nullptr) : Atom(FourCC("edts")), elst(elst) {}
    ~EDTSAtom() override { delete elst; }
    EDTSAtom(EDTSAtom const&) = delete;
    EDTSAtom& operator=(EDTSAtom const&) = delete;

    ELSTAtom* elst;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class MDHDAtom : public AtomEx {
public:
    // Duration first; the language is "eng". A duration past 32 bits takes
    // version 1, whose times and duration are 64 bits wide.
    MDHDAtom(uint64_t duration, unsigned int timescale);

    uint64_t creation_time;
    uint64_t modification_time;
    uint32_t timescale;
    uint64_t duration;
    char language[3] = {'e', 'n', 'g'};  // ISO 639-2/T, lower-case letters

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class HDLRAtom : public AtomEx {
public:
    HDLRAtom(uint32_t handler_type, std::string name)
        : AtomEx(FourCC("hdlr"), 0, 0), handler_type(handler_type), name(std::move(name)) {}

    uint32_t handler_type;
    std::string name;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class VMHDAtom : public AtomEx {
public:
    explicit VMHDAtom(unsigned int flags = 1) : AtomEx(FourCC("vmhd"), 0, flags) {}

    uint16_t graphicsmode = 0;
    uint16_t opcolor[3] = {0, 0, 0};

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class SMHDAtom : public AtomEx {
public:
    SMHDAtom() : AtomEx(FourCC("smhd"), 0, 0) {}

    int16_t balance = 0;  // 8.8

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// Subtitle media header: no fields.
class STHDAtom : public AtomEx {
public:
    STHDAtom() : AtomEx(FourCC("sthd"), 0, 0) {}
};

class DREFAtom : public ListAtom {
public:
    DREFAtom() : ListAtom(FourCC("dref"), 0, 0) {}
};

// Data entry: flag 1 says the media is in the same file.
class URLAtom : public AtomEx {
public:
    URLAtom() : AtomEx(FourCC("url "), 0, 1) {}
};

class STSDAtom : public ListAtom {
public:
    STSDAtom() : ListAtom(FourCC("stsd"), 0, 0) {}
};

// Sync samples; the list (sample numbers from 1) belongs to the writer and is
// emptied when the box is destroyed.
class STSSAtom : public AtomEx {
public:
    explicit STSSAtom(std::deque<uint32_t>* samples) : AtomEx(FourCC("stss"), 0, 0), samples(samples) {}
    ~STSSAtom() override;
    STSSAtom(STSSAtom const&) = delete;
    STSSAtom& operator=(STSSAtom const&) = delete;

    std::deque<uint32_t>* samples;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

struct STSCEntry {
    uint32_t first_chunk = 0;
    uint32_t samples_per_chunk = 0;
    uint32_t sample_description_index = 0;
};

class STSCAtom : public AtomEx {
public:
    STSCAtom() : AtomEx(FourCC("stsc"), 0, 0) {}
    void AddEntry(STSCEntry const& entry) { entries.push_back(entry); }

    std::deque<STSCEntry> entries;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// Sample sizes, always one per sample; the list belongs to the writer and is
// emptied when the box is destroyed.
class STSZAtom : public AtomEx {
public:
    explicit STSZAtom(std::deque<uint32_t>* sizes) : AtomEx(FourCC("stsz"), 0, 0), sizes(sizes) {}
    ~STSZAtom() override;
    STSZAtom(STSZAtom const&) = delete;
    STSZAtom& operator=(STSZAtom const&) = delete;

    std::deque<uint32_t>* sizes;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// Chunk offsets: 'stco' (32-bit) or, retyped with SetBoxType, 'co64'. Each
// entry is the list value plus the base offset. The list belongs to the writer.
class STCOAtom : public AtomEx {
public:
    explicit STCOAtom(std::deque<uint64_t>* offsets, uint32_t base_offset = 0)
        : AtomEx(FourCC("stco"), 0, 0), base_offset(base_offset), offsets(offsets) {}

    uint32_t base_offset;
    std::deque<uint64_t>* offsets;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// Four words of which the first is written as zero.
struct PRFLFeature {
    uint32_t word[4] = {0, 0, 0, 0};
};

class PRFLAtom : public AtomEx {
public:
    PRFLAtom() : AtomEx(FourCC("prfl"), 0, 0) {}
    void AddFeature(PRFLFeature const& feature) { features.push_back(feature); }

    std::deque<PRFLFeature> features;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};
