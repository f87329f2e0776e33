// Reading side of ISO BMFF: one reader object per box, each holding the fields
// of its box, with a text dump of itself (Log). Meant for diagnostics and
// tests: the input may be any file, so every read is checked against the
// enclosing box and the data, and malformed bytes raise Error.
#pragma once

#include <cstdarg>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/exception.h"
#include "mp4/movie_atoms.h"
#include "mp4/sample_atoms.h"

struct boxtype {
    uint32_t numeric = 0;
    char text[5] = {0, 0, 0, 0, 0};
    void ReadNumeric(uint32_t value);
};

class Box {
public:
    virtual ~Box();
    virtual void Read(Bits* bits);
    virtual void Log();
    virtual std::deque<Box*> const* HasChildren() const { return nullptr; }

    boxtype type;
    uint32_t size = 0;  // the box length; 0xFFFFFFFF when a 64-bit length does not fit
    int indent = 0;

    // Bit positions of the box's first bit and one past its last, and the end
    // of what encloses it; set while reading.
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t limit = 0;
    int depth = 0;

protected:
    // A field of n bits that must lie inside the box.
    uint64_t Get(Bits* bits, int n);
    void Skip(Bits* bits, uint64_t n);
    // Bytes inside the box; a zero-terminated string up to the box end.
    std::vector<uint8_t> GetBytes(Bits* bits, uint64_t n);
    std::string GetString(Bits* bits, char const* warning);
    // Refuses a count of entries of entryBits each that cannot fit before the box end.
    void CheckCount(Bits* bits, uint64_t count, uint64_t entryBits, char const* what) const;
    uint64_t BitsLeft(Bits* bits) const;
    void LogHeader();
    // Reads children until the box end.
    void ReadChildrenToEnd(Bits* bits, std::deque<Box*>& children);
};

class BoxEx : public Box {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint8_t version = 0;
    uint32_t flags = 0;
};

class StsdEntry : public Box {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint16_t data_reference_index = 0;
};

template <class Base>
class BoxWithChildren : public Base {
public:
    ~BoxWithChildren() override {
        for (Box* b : children) delete b;
    }
    std::deque<Box*> const* HasChildren() const override { return &children; }
    std::deque<Box*> children;
};

class Container : public BoxWithChildren<Box> {
public:
    void Read(Bits* bits) override;
    void Log() override;
    Box* GetBox(unsigned type);
};

class ContainerEx : public BoxWithChildren<BoxEx> {
public:
    void Read(Bits* bits) override;
    void Log() override;
};

class ContainerList : public BoxWithChildren<BoxEx> {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint32_t entry_count = 0;
};

class Dref : public ContainerList {};

class Ftyp : public Box {
public:
    void Read(Bits* bits) override;
    void Log() override;
    virtual char const* Tag() const { return "FTYP"; }
    char major_brand[5] = {};
    char minor_version[5] = {};
    std::vector<std::string> compatible_brands;
};

class Styp : public Ftyp {
public:
    char const* Tag() const override { return "STYP"; }
};

class Mvhd : public BoxEx {
public:
    Mvhd();
    void Read(Bits* bits) override;
    void Log() override;
    uint32_t creation_time = 0, modification_time = 0, timescale = 1000, duration = 0;
    uint32_t rate = 0x00010000;
    uint16_t volume = 0x0100;
    uint32_t matrix[9];
    uint32_t next_track_ID = 0;
};

class Mehd : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint64_t fragment_duration = 0;
};

class Trex : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint32_t track_ID = 0, default_sample_description_index = 0, default_sample_duration = 0,
             default_sample_size = 0, default_sample_flags = 0;
};

class Sidx : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint32_t reference_ID = 0, timescale = 0;
    uint64_t earliest_presentation_time = 0, first_offset = 0;
    uint16_t reference_count = 0;
    std::vector<SIDXEntry> entries;
};

class Tkhd : public BoxEx {
public:
    Tkhd();
    void Read(Bits* bits) override;
    void Log() override;
    uint64_t creation_time = 0, modification_time = 0;
    uint32_t track_ID = 0;
    uint64_t duration = 0;
    uint16_t layer = 0, alternate_group = 0, volume = 0;
    uint32_t matrix[9];
    uint32_t width = 0, height = 0;
};

class Mdhd : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint64_t creation_time = 0, modification_time = 0;
    uint32_t timescale = 0;
    uint64_t duration = 0;
    uint8_t language[3] = {};
};

class Emsg : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    std::string scheme_id_uri, value;
    uint32_t timescale = 0, presentation_time_delta = 0, event_duration = 0, id = 0;
    std::vector<uint8_t> message_data;
};

class Mfhd : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint32_t sequence_number = 0;
};

class Hdlr : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    char handler_type[5] = {};
    std::string name;
};

class Vmhd : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint16_t graphicsmode = 0;
    uint16_t opcolor[3] = {};
};

class DrefUrl : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    std::string location;
};

class DrefUrn : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    std::string name, location;
};

struct ELSTEntry2 {
    uint64_t segment_duration = 0;
    int64_t media_time = 0;
    int16_t media_rate_integer = 0;
    int16_t media_rate_fraction = 0;
};

class Elst : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    std::vector<ELSTEntry2> entries;
};

class VideoSampleEntry : public BoxWithChildren<StsdEntry> {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint16_t width = 0, height = 0;
    uint32_t horizresolution = 0, vertresolution = 0;
    uint16_t frame_count = 0;
    char compressorname[32] = {};
    uint16_t depth = 0;
};

class AudioSampleEntry : public StsdEntry {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint16_t channelcount = 0, samplesize = 0;
    uint32_t samplerate = 0;
};

class Mp4a : public Box {
public:
    ~Mp4a() override;
    void Read(Bits* bits) override;
    void Log() override;
    uint64_t reserved = 0;
    uint16_t channel_count = 0, sample_size = 0, pre_defined = 0, reserved2 = 0;
    uint32_t samplerate = 0;
    Box* child = nullptr;
};

namespace boxreader {

// MPEG-4 descriptors as read inside esds (the writer's descriptor classes
// carry the same names at global scope).
class Descriptor {
public:
    virtual ~Descriptor();
    virtual void Read(Bits* bits);
    virtual void Log(int indent);
    uint8_t tag = 0;
    uint32_t size = 0;
    uint8_t sizeLength = 0;
    uint64_t start = 0;
    uint64_t limit = 0;  // end of the enclosing box, in bits

protected:
    uint64_t Get(Bits* bits, int n);
    uint64_t End() const { return start + 8 + 8ull * sizeLength + 8ull * size; }
};

class DecoderSpecificInfo : public Descriptor {};

class AACAudioSpecificConfig : public DecoderSpecificInfo {
public:
    void Read(Bits* bits) override;
    void Log(int indent) override;
    int audioObjectType = 0, samplingFrequencyIndex = 0, samplingFrequency = 0, channelConfiguration = 0;
    int sbrPresentFlag = -1, extensionSamplingFrequencyIndex = 0, extensionSamplingFrequency = 0,
        extensionAudioObjectType = 0;
};

class SLConfigDescriptor : public Descriptor {
public:
    void Read(Bits* bits) override;
    void Log(int indent) override;
    uint8_t predefined = 0;
};

class DecoderConfigDescriptor : public Descriptor {
public:
    void Read(Bits* bits) override;
    void Log(int indent) override;
    uint8_t objectTypeIndication = 0, streamType = 0, upStream = 0, reserved = 0;
    uint32_t bufferSizeDB = 0, maxBitrate = 0, avgBitrate = 0;
    std::unique_ptr<AACAudioSpecificConfig> decSpecificInfo;
    std::unique_ptr<SLConfigDescriptor> slConfig;
};

class ES_Descriptor : public Descriptor {
public:
    void Read(Bits* bits) override;
    void Log(int indent) override;
    uint16_t ES_ID = 0;
    uint8_t streamDependenceFlag = 0, URL_Flag = 0, OCRstreamFlag = 0, streamPriority = 0;
    uint16_t dependsOn_ES_ID = 0;
    uint8_t URLlength = 0;
    uint16_t OCR_ES_Id = 0;
    std::unique_ptr<DecoderConfigDescriptor> decConfig;
};

}  // namespace boxreader

class Esds : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    boxreader::ES_Descriptor es;
};

struct STTSEntry {
    uint32_t sample_count = 0;
    uint32_t sample_delta = 0;
};

class Stts : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    std::vector<STTSEntry> entries;
};

class Stsc : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    std::vector<STSCEntry> entries;
};

class Stsz : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint32_t sample_size = 0, sample_count = 0;
    std::vector<uint32_t> entries;
};

class Stco : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    std::vector<uint64_t> chunk_offsets;
};

struct TRUNEntry {
    uint32_t sample_duration = 0;
    uint32_t sample_size = 0;
    uint32_t sample_flags = 0;
    int64_t sample_composition_time_offset = 0;
};

class Trun : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint32_t sample_count = 0;
    int32_t data_offset = 0;
    uint32_t first_sample_flags = 0;
    std::vector<TRUNEntry> entries;
};

class Tfhd : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint32_t track_ID = 0;
    uint64_t base_data_offset = 0;
    uint32_t sample_description_index = 0, default_sample_duration = 0, default_sample_size = 0,
             default_sample_flags = 0;
};

class Tfdt : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint64_t baseMediaDecodeTime = 0;
};

class Sgpd : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    char grouping_type[5] = {};
    uint32_t default_length = 0;
};

struct SBGPEntry {
    uint32_t sample_count = 0;
    uint32_t group_description_index = 0;
};

class Sbgp : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    char grouping_type[5] = {};
    uint32_t grouping_type_parameter = 0;
    std::vector<SBGPEntry> entries;
};

class Saiz : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    char aux_info_type[5] = {};
    uint32_t aux_info_type_parameter = 0;
    uint8_t default_sample_info_size = 0;
    uint32_t sample_count = 0;
    std::vector<uint8_t> sample_info_size;
};

class Saio : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    char aux_info_type[5] = {};
    uint32_t aux_info_type_parameter = 0;
    std::vector<uint64_t> offsets;
};

class Pasp : public Box {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint32_t hSpacing = 0, vSpacing = 0;
};

class Frma : public Box {
public:
    void Read(Bits* bits) override;
    void Log() override;
    char data_format[5] = {};
};

class Schm : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    char scheme_type[5] = {};
    uint32_t scheme_version = 0;
    std::string scheme_uri;
};

class Tenc : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint8_t default_isProtected = 0;
    uint8_t default_Per_Sample_IV_Size = 0;
    uint8_t default_KID[16] = {};
};

struct SENCEntry2 {
    uint8_t IV[8] = {};
    std::vector<uint16_t> BytesOfClearData;
    std::vector<uint32_t> BytesOfProtectedData;
};

class Senc : public BoxEx {
public:
    explicit Senc(int ivSize = -1) : ivSize(ivSize) {}
    void Read(Bits* bits) override;
    void Log() override;
    int ivSize;
    uint32_t sample_count = 0;
    std::vector<SENCEntry2> entries;
};

class Avcc : public Box {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint8_t version = 0, avc_profile = 0, avc_compat = 0, avc_level = 0, nalu_size = 0;
    std::vector<uint8_t> sps, pps;
    bool has_sps = false, has_pps = false;
};

class Hvcc : public Box {
public:
    void Read(Bits* bits) override;
};

class Pssh : public BoxEx {
public:
    void Read(Bits* bits) override;
    void Log() override;
    uint8_t SystemID[16] = {};
    std::vector<std::array<uint8_t, 16>> kids;
    uint32_t data_size = 0;
};

class Mdat : public Box {
public:
    void Read(Bits* bits) override;
};

class Free : public Box {
public:
    void Read(Bits* bits) override;
    void Log() override;
};

// Reads one box at the position of bits (the caller owns the result and frees
// the tree by deleting it). The box must lie inside the data; a size of 0 runs
// to the end of the data, 1 takes a 64-bit size. Malformed input raises Error.
// An ftyp or moov begins another file: the IV size of earlier tenc boxes is
// forgotten before it is read.
Box* ReadBox(int indent, Bits* bits);
// As above with the IV size of senc boxes set to ivSize (0, 8 or 16) for the
// calling thread.
Box* ReadBox(int indent, Bits* bits, int ivSize);

namespace quarlo::boxread {
// The per-sample IV size the calling thread's senc boxes read with (-1 when no
// tenc was read yet). Each thread has its own.
int iv_size();
void set_iv_size(int size);
}  // namespace quarlo::boxread

// One line on standard error: indent spaces, the formatted text, a line feed.
void printbox(int indent, char const* format, ...) QZ_PRINTF(2, 3);
// The formatted text in memory from malloc (the caller frees it); null when
// the allocation fails.
char* _applyStringFormat2(char const* format, va_list args);
