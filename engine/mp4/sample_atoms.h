// Sample entries with their codec configurations, movie-fragment boxes, common
// encryption boxes, event messages, the segment index and WebVTT cue boxes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "mp4/atom.h"
#include "mp4/iso14496.h"

// ---------------------------------------------------------------- codec configuration

// 'avcC' with at most one SPS and one PPS (shared with the caller).
class AVCCAtom : public Atom {
public:
    AVCCAtom(unsigned char profile, unsigned char compatibility, unsigned char level, unsigned char nal_length_size,
             std::shared_ptr<Buffer> const& sps, std::shared_ptr<Buffer> const& pps);

    uint8_t profile;
    uint8_t compatibility;
    uint8_t level;
    uint8_t nal_length_size;  // 1, 2 or 4
    std::shared_ptr<Buffer> sps;
    std::shared_ptr<Buffer> pps;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// The body of 'hvcC' (ISO/IEC 14496-15). Counts are stored, and writing
// raises Error when they disagree with the arrays held.
struct HEVCDecoderConfigurationRecord {
    struct NALArray {
        uint8_t array_completeness = 0;
        uint8_t NAL_unit_type = 0;
        uint16_t numNalus = 0;
        std::vector<std::vector<uint8_t>> nalus;
    };

    void Serialize(Bits* bits) const;
    void ReadWrite(BoxBuffer& buf);

    uint8_t configurationVersion = 1;
    uint8_t general_profile_space = 0;
    uint8_t general_tier_flag = 0;
    uint8_t general_profile_idc = 0;
    uint32_t general_profile_compatibility_flags = 0;
    uint8_t general_constraint_indicator_flags[6] = {0, 0, 0, 0, 0, 0};
    uint8_t general_level_idc = 0;
    uint16_t min_spatial_segmentation_idc = 0;
    uint8_t parallelismType = 0;
    uint8_t chromaFormat = 0;
    uint8_t bitDepthLumaMinus8 = 0;
    uint8_t bitDepthChromaMinus8 = 0;
    uint16_t avgFrameRate = 0;
    uint8_t constantFrameRate = 0;
    uint8_t numTemporalLayers = 0;
    uint8_t temporalIdNested = 0;
    uint8_t lengthSizeMinusOne = 3;
    uint8_t numOfArrays = 0;
    std::vector<NALArray> arrays;
};

// 'hvcC': owns its record; empty without one.
class HVCCAtom : public Atom {
public:
    explicit HVCCAtom(HEVCDecoderConfigurationRecord* record = nullptr) : Atom(FourCC("hvcC")), record(record) {}
    ~HVCCAtom() override { delete record; }
    HVCCAtom(HVCCAtom const&) = delete;
    HVCCAtom& operator=(HVCCAtom const&) = delete;

    HEVCDecoderConfigurationRecord* record;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// ---------------------------------------------------------------- sample entries

// 'avc1' with its owned 'avcC'.
class AVCSampleEntryAtom : public VisualSampleAtom {
public:
    AVCSampleEntryAtom(unsigned short width, unsigned short height, AVCCAtom* avcc = nullptr)
        : VisualSampleAtom(FourCC("avc1"), width, height), avcc(avcc) {}
    ~AVCSampleEntryAtom() override { delete avcc; }
    AVCSampleEntryAtom(AVCSampleEntryAtom const&) = delete;
    AVCSampleEntryAtom& operator=(AVCSampleEntryAtom const&) = delete;

    AVCCAtom* avcc;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// 'hvc1' with its owned 'hvcC'.
class HEVCSampleEntryAtom : public VisualSampleAtom {
public:
    HEVCSampleEntryAtom(unsigned short width, unsigned short height, HVCCAtom* hvcc = nullptr)
        : VisualSampleAtom(FourCC("hvc1"), width, height), hvcc(hvcc) {}
    ~HEVCSampleEntryAtom() override { delete hvcc; }
    HEVCSampleEntryAtom(HEVCSampleEntryAtom const&) = delete;
    HEVCSampleEntryAtom& operator=(HEVCSampleEntryAtom const&) = delete;

    HVCCAtom* hvcc;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// 'encv': an encrypted visual entry with its owned codec configuration
// ('avcC' or 'hvcC') and 'sinf'.
class ENCVAtom : public VisualSampleAtom {
public:
    ENCVAtom(unsigned short width, unsigned short height, Atom* config = nullptr, ContainerAtom* sinf = nullptr)
        : VisualSampleAtom(FourCC("encv"), width, height), config(config), sinf(sinf) {}
    ~ENCVAtom() override;
    ENCVAtom(ENCVAtom const&) = delete;
    ENCVAtom& operator=(ENCVAtom const&) = delete;

    Atom* config;
    ContainerAtom* sinf;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// 'mp4a' with its shared 'esds'. The rate is whole Hz below 65536.
class AudioSampleAtom : public SampleAtom {
public:
    AudioSampleAtom(unsigned short channelcount, unsigned short samplesize, unsigned int samplerate,
                    std::shared_ptr<ESDSAtom> const& esds);

    uint16_t channelcount;
    uint16_t samplesize;
    uint32_t samplerate;
    std::shared_ptr<ESDSAtom> esds;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// 'enca': an encrypted audio entry with its shared codec box ('esds', 'dac3'
// or 'dec3') and 'sinf'.
class ENCAAtom : public SampleAtom {
public:
    ENCAAtom(unsigned short channelcount, unsigned short samplesize, unsigned int samplerate,
             std::shared_ptr<Atom> const& codec_box, std::shared_ptr<ContainerAtom> const& sinf);

    uint16_t channelcount;
    uint16_t samplesize;
    uint32_t samplerate;
    std::shared_ptr<Atom> codec_box;
    std::shared_ptr<ContainerAtom> sinf;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// A box whose payload is exactly the bytes of a text: no terminator, no length.
class TextAtom : public Atom {
public:
    TextAtom(unsigned int type, std::string text) : Atom(type), text(std::move(text)) {}

    std::string text;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// 'vttC': the WebVTT file header text.
class WebVTTConfigurationAtom : public TextAtom {
public:
    explicit WebVTTConfigurationAtom(std::string config = "WEBVTT") : TextAtom(FourCC("vttC"), std::move(config)) {}
};

// 'vlab': the source label.
class WebVTTSourceLabelAtom : public TextAtom {
public:
    explicit WebVTTSourceLabelAtom(std::string label = "") : TextAtom(FourCC("vlab"), std::move(label)) {}
};

// 'wvtt' with its owned 'vttC'.
class WVTTSampleEntryAtom : public PlainTextSampleEntryAtom {
public:
    explicit WVTTSampleEntryAtom(WebVTTConfigurationAtom* config = nullptr)
        : PlainTextSampleEntryAtom(FourCC("wvtt")), config(config) {}
    ~WVTTSampleEntryAtom() override { delete config; }
    WVTTSampleEntryAtom(WVTTSampleEntryAtom const&) = delete;
    WVTTSampleEntryAtom& operator=(WVTTSampleEntryAtom const&) = delete;

    WebVTTConfigurationAtom* config;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// ---------------------------------------------------------------- movie fragments

class MFHDAtom : public AtomEx {
public:
    explicit MFHDAtom(unsigned int sequence_number = 0) : AtomEx(FourCC("mfhd"), 0, 0), sequence_number(sequence_number) {}

    uint32_t sequence_number;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class TFHDAtom : public AtomEx {
public:
    explicit TFHDAtom(unsigned int track_ID) : AtomEx(FourCC("tfhd"), 0, 0), track_ID(track_ID) {}
    void SetDefaultSampleDur(unsigned int v) { default_sample_duration = v; flags_ |= 0x000008; }
    void SetDefaultSampleSize(unsigned int v) { default_sample_size = v; flags_ |= 0x000010; }
    void SetDefaultSampleFlags(unsigned int v) { default_sample_flags = v; flags_ |= 0x000020; }
    void SetDefaultBaseIsMoof() { flags_ |= 0x020000; }

    uint32_t track_ID;
    uint64_t base_data_offset = 0;
    uint32_t sample_description_index = 0;
    uint32_t default_sample_duration = 0;
    uint32_t default_sample_size = 0;
    uint32_t default_sample_flags = 0;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// 'tfdt': version 1 (64-bit) exactly when the time needs more than 32 bits.
class TFDTAtom : public AtomEx {
public:
    explicit TFDTAtom(uint64_t base_media_decode_time = 0) : AtomEx(FourCC("tfdt"), 0, 0) {
        SetBaseMediaDecodeTime(base_media_decode_time);
    }
    void SetBaseMediaDecodeTime(uint64_t t) {
        baseMediaDecodeTime = t;
        version_ = t > 0xFFFFFFFFu ? 1 : 0;
    }
    uint64_t BaseMediaDecodeTime() const { return baseMediaDecodeTime; }

protected:
    void ReadWrite(BoxBuffer& buf) override;

private:
    uint64_t baseMediaDecodeTime;
};

// 'trun' over lists that the writer owns and keeps alive until the box is
// written. One record per sample; every list given must hold sample_count
// entries. Durations not trusted: the first record takes the second duration.
class TRUNAtom : public AtomEx {
public:
    TRUNAtom(unsigned long sample_count, std::deque<unsigned int> const* sizes,
             std::deque<unsigned int> const* durations, std::deque<unsigned int> const* composition_offsets);
    // A copy of a parsed box would point at the original's lists.
    TRUNAtom(TRUNAtom const&) = delete;
    TRUNAtom& operator=(TRUNAtom const&) = delete;
    void setOffset(unsigned int offset) { data_offset = offset; flags_ |= 0x000001; }
    void setFirstSampleFlags(unsigned int f) { first_sample_flags = f; flags_ |= 0x000004; }
    void setTrustSampleDurations(bool trust) { trust_durations = trust; }

    unsigned long sample_count;
    uint32_t data_offset = 0;
    uint32_t first_sample_flags = 0;
    bool trust_durations = false;
    std::deque<unsigned int> const* sizes;
    std::deque<unsigned int> const* durations;
    std::deque<unsigned int> const* composition_offsets;

protected:
    void ReadWrite(BoxBuffer& buf) override;

private:
    // Lists filled when the box is parsed.
    std::deque<unsigned int> read_sizes_, read_durations_, read_offsets_;
};

// ---------------------------------------------------------------- events and index

class EMSGAtom : public AtomEx {
public:
    // Copies the message; an event_duration of 0 is stored as 1.
    EMSGAtom(std::string scheme_id_uri, std::string value, unsigned char const* data, int length,
             unsigned int timescale, unsigned int presentation_time_delta, unsigned int event_duration,
             unsigned int id);

    std::string scheme_id_uri;
    std::string value;
    uint32_t timescale;
    uint32_t presentation_time_delta;
    uint32_t event_duration;
    uint32_t id;
    std::vector<uint8_t> message_data;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

struct SIDXEntry {
    uint8_t reference_type = 0;
    uint32_t referenced_size = 0;  // 31 bits
    uint32_t subsegment_duration = 0;
    uint8_t starts_with_SAP = 0;
    uint8_t SAP_type = 0;        // 3 bits
    uint32_t SAP_delta_time = 0;  // 28 bits
};

class SIDXAtom : public AtomEx {
public:
    SIDXAtom() : AtomEx(FourCC("sidx"), 0, 0) {}
    void AddEntry(SIDXEntry const& e) { entries.push_back(e); }

    uint32_t reference_ID = 0;
    uint32_t timescale = 0;
    uint32_t earliest_presentation_time = 0;
    uint32_t first_offset = 0;
    uint16_t reserved = 0;
    std::deque<SIDXEntry> entries;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// ---------------------------------------------------------------- common encryption

class FRMAAtom : public Atom {
public:
    // The first four characters; a null format raises Error.
    explicit FRMAAtom(char const* data_format);

    unsigned char data_format[4];

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class SCHMAtom : public AtomEx {
public:
    SCHMAtom(char const* scheme_type = "cenc", uint32_t scheme_version = 0x00010000, unsigned int flags = 0);

    unsigned char scheme_type[4];
    uint32_t scheme_version;
    std::string scheme_uri;  // written only with flag 1

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class TENCAtom : public AtomEx {
public:
    // Version 0.
    TENCAtom(unsigned char const* kid, unsigned char per_sample_iv_size, unsigned int is_protected);
    // Version 1 with the pattern of encrypted and skipped blocks.
    TENCAtom(unsigned char const* kid, unsigned char per_sample_iv_size, unsigned int is_protected,
             unsigned char crypt_byte_block, unsigned char skip_byte_block);
    // One constant 16-byte IV for every sample instead of per-sample IVs.
    virtual void SwitchToDefaultConstantIVMode(unsigned char const* iv);

    uint8_t crypt_byte_block = 0;
    uint8_t skip_byte_block = 0;
    uint8_t is_protected;
    uint8_t per_sample_iv_size;
    unsigned char kid[16];
    uint8_t constant_iv_size = 0;
    unsigned char constant_iv[16] = {};

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class PSSHAtom : public AtomEx {
public:
    PSSHAtom(unsigned char const* system_id, unsigned char version = 1);
    void AddKey(unsigned char const* kid);
    // At most 255 bytes; more raises Error.
    void SetData(unsigned char const* data, size_t length);

    unsigned char system_id[16];
    std::vector<std::vector<uint8_t>> keys;
    std::vector<uint8_t> data;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// One sample's IV and subsample map.
struct SENCEntry {
    unsigned char iv[8] = {};
    std::vector<uint16_t> bytesClearData;
    std::vector<uint32_t> bytesCryptData;
};

class SENCAtom : public AtomEx {
public:
    explicit SENCAtom(unsigned int flags = 0) : AtomEx(FourCC("senc"), 0, flags) {}
    ~SENCAtom() override;
    SENCAtom(SENCAtom const&) = delete;
    SENCAtom& operator=(SENCAtom const&) = delete;
    // Takes ownership of the entry.
    void AddEntry(SENCEntry* entry) { entries.push_back(entry); }

    std::deque<SENCEntry*> entries;
    // Bytes of each entry's IV: 8, or 0 when 'tenc' gives a constant IV.
    uint8_t iv_size = 8;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class SAIZAtom : public AtomEx {
public:
    explicit SAIZAtom(unsigned int flags = 0) : AtomEx(FourCC("saiz"), 0, flags) {}
    void AddSampleInfoSize(unsigned char size) { sample_info_sizes.push_back(size); }

    uint32_t aux_info_type = 0;
    uint32_t aux_info_type_parameter = 0;
    uint8_t default_sample_info_size = 0;
    uint32_t sample_count = 0;  // written when the default size is not 0
    std::deque<uint8_t> sample_info_sizes;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class SAIOAtom : public AtomEx {
public:
    explicit SAIOAtom(unsigned int flags = 0) : AtomEx(FourCC("saio"), 0, flags) {}

    uint32_t aux_info_type = 0;
    uint32_t aux_info_type_parameter = 0;
    uint32_t entry_count = 1;
    uint32_t offset = 0;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// ---------------------------------------------------------------- WebVTT cues

class CueSourceIDAtom : public Atom {
public:
    explicit CueSourceIDAtom(uint32_t source_ID = 0) : Atom(FourCC("vsid")), source_ID(source_ID) {}

    uint32_t source_ID;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

class CueIDAtom : public TextAtom {
public:
    explicit CueIDAtom(std::string id = "") : TextAtom(FourCC("iden"), std::move(id)) {}
    CueIDAtom(CueIDAtom const&) = default;
};

class CueTimeAtom : public TextAtom {
public:
    explicit CueTimeAtom(std::string time = "") : TextAtom(FourCC("ctim"), std::move(time)) {}
};

class CueSettingsAtom : public TextAtom {
public:
    explicit CueSettingsAtom(std::string settings = "") : TextAtom(FourCC("sttg"), std::move(settings)) {}
};

class CuePayloadAtom : public TextAtom {
public:
    CuePayloadAtom() : TextAtom(FourCC("payl"), "") {}
    CuePayloadAtom(unsigned char const* text, unsigned int length);
    std::string GetCueText() const { return text; }
};

// 'vtta'
class VTTAdditionalTextAtom : public TextAtom {
public:
    explicit VTTAdditionalTextAtom(std::string text = "") : TextAtom(FourCC("vtta"), std::move(text)) {}
};

// 'vttc': owns its optional children, written vsid, iden, ctim, sttg, payl.
class VTTCueAtom : public Atom {
public:
    VTTCueAtom() : Atom(FourCC("vttc")) {}
    ~VTTCueAtom() override;
    VTTCueAtom(VTTCueAtom const&) = delete;
    VTTCueAtom& operator=(VTTCueAtom const&) = delete;

    CueSourceIDAtom* source_id = nullptr;
    CueIDAtom* cue_id = nullptr;
    CueTimeAtom* cue_time = nullptr;
    CueSettingsAtom* settings = nullptr;
    CuePayloadAtom* payload = nullptr;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// 'vtte': a stretch without cues.
class VTTEmptyCueAtom : public Atom {
public:
    VTTEmptyCueAtom() : Atom(FourCC("vtte")) {}
};
