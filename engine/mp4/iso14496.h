// MPEG-4 Systems descriptors (the 'esds' contents, ISO/IEC 14496-1), the AAC
// AudioSpecificConfig (14496-3) and the AC-3/E-AC-3 boxes (ETSI TS 102 366),
// built from bit-exact fields that can be written and read back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "mp4/atom.h"

namespace quarlo::iso14496 {

// A piece of bit-exact data.
class IPayload {
public:
    virtual ~IPayload();
    // Bits that save writes.
    virtual uint64_t size() const;
    virtual void save(Bits& bits) const = 0;
    // Reads the piece; false when the source runs out. The base reads nothing and fails.
    virtual bool load(Bits& bits);
};

// A payload whose fields are listed once, in ReadWrite, for both directions.
class FieldPayload : public IPayload {
public:
    void save(Bits& bits) const override;
    bool load(Bits& bits) override;
    virtual void ReadWrite(BoxBuffer& buf) = 0;
};

// One unsigned field of N bits. Saving a value wider than N bits raises Error.
template <unsigned N, uint64_t Default>
class Bit : public IPayload {
public:
    void save(Bits& bits) const override {
        BoxBuffer buf(&bits);
        uint64_t v = value;
        buf.Field(v, N);
    }
    bool load(Bits& bits) override {
        if (!bits.has_enough_bits(N)) return false;
        value = bits.read_bits(N);
        return true;
    }
    void rw(BoxBuffer& buf) { buf.Field(value, N); }

    uint64_t value = Default;
};

// The byte length of a descriptor's payload: 7-bit groups, most significant
// first, 0x80 on every byte but the last, in the shortest form.
class LengthField : public IPayload {
public:
    explicit LengthField(uint64_t value = 0) : value(value) {}
    // The groups, least significant first; returns their count. A value of
    // 2^28 or more throws std::runtime_error("illegal LengthField").
    int split_into_bytes(unsigned char* groups) const;
    uint64_t size() const override;
    void save(Bits& bits) const override;
    bool load(Bits& bits) override;

    uint64_t value;
};

// Tag, length and payload of one descriptor.
class BaseDescriptor {
public:
    BaseDescriptor(uint8_t tag, std::shared_ptr<IPayload> payload);
    virtual ~BaseDescriptor();
    virtual void save(Bits& bits) const;
    // Reads a descriptor of this tag into the payload; false when the bytes are not one.
    bool load(Bits& bits);
    // Writes or reads this descriptor inside a box's fields.
    void rw(BoxBuffer& buf);

    template <class T>
    T* payload() const {
        return dynamic_cast<T*>(payload_.get());
    }

    Bit<8, 0> tag;
    std::shared_ptr<IPayload> payload_;
};

class SyncExtensionType0x2b7 : public FieldPayload {
public:
    void ReadWrite(BoxBuffer& buf) override;

    Bit<5, 5> extensionAudioObjectType;  // SBR
    Bit<1, 1> sbrPresentFlag;
    Bit<4, 0> extensionSamplingFrequencyIndex;
};

// AAC LC configuration with an optional explicit SBR extension (present or
// explicitly absent).
class AudioSpecificConfig_AAC_LC : public FieldPayload {
public:
    void ReadWrite(BoxBuffer& buf) override;

    Bit<5, 2> audioObjectType;
    Bit<4, 0> samplingFrequencyIndex;
    Bit<4, 0> channelConfiguration;
    Bit<1, 0> frameLengthFlag;
    Bit<1, 0> dependsOnCoreCoder;
    Bit<1, 0> extensionFlag;
    Bit<11, 695> syncExtensionType;  // 0x2B7 announces the extension
    SyncExtensionType0x2b7 extension;
};

class DecoderSpecificInfo : public BaseDescriptor {
public:
    DecoderSpecificInfo();
    AudioSpecificConfig_AAC_LC& config() const { return *payload<AudioSpecificConfig_AAC_LC>(); }
};

class SLConfigDescriptor : public BaseDescriptor {
public:
    class Payload : public FieldPayload {
    public:
        void ReadWrite(BoxBuffer& buf) override { predefined.rw(buf); }
        Bit<8, 2> predefined;
    };
    SLConfigDescriptor();
};

class DecoderConfigDescriptor : public BaseDescriptor {
public:
    class Payload : public FieldPayload {
    public:
        void ReadWrite(BoxBuffer& buf) override;

        Bit<8, 0> objectTypeIndication;
        Bit<6, 0> streamType;
        Bit<1, 0> upStream;
        Bit<1, 1> reserved;
        Bit<24, 0> bufferSizeDB;
        Bit<32, 0> maxBitrate;
        Bit<32, 0> avgBitrate;
        DecoderSpecificInfo decSpecificInfo;
    };
    DecoderConfigDescriptor();
};

class ES_Descriptor : public BaseDescriptor {
public:
    class Payload : public FieldPayload {
    public:
        void ReadWrite(BoxBuffer& buf) override;

        Bit<16, 0> ES_ID;
        Bit<1, 0> streamDependenceFlag;
        Bit<1, 0> URL_Flag;
        Bit<1, 0> OCRstreamFlag;
        Bit<5, 0> streamPriority;
        // The optional parts, written only when their flag is set.
        Bit<16, 0> dependsOn_ES_ID;
        std::string URL;
        Bit<16, 0> OCR_ES_Id;
        DecoderConfigDescriptor decConfig;
        SLConfigDescriptor slConfig;
    };
    ES_Descriptor();
    Payload& fields() const { return *payload<Payload>(); }
};

// MPEG-4 samplingFrequencyIndex of a rate in Hz; a rate outside the table
// throws std::out_of_range("map::at:  key not found").
unsigned SamplingFrequencyIndex(unsigned sample_rate);

// One independent substream of a 'dec3' box.
class EC3IndependentSubstream : public FieldPayload {
public:
    void ReadWrite(BoxBuffer& buf) override;

    Bit<2, 0> fscod;
    Bit<5, 0> bsid;
    Bit<1, 0> asvc;
    Bit<3, 0> bsmod;
    Bit<3, 0> acmod;
    Bit<1, 0> lfeon;
    Bit<4, 0> num_dep_sub;
    Bit<9, 0> chan_loc;  // written only with dependent substreams
};

// 'dac3'
class AC3SpecificBox : public Atom {
public:
    AC3SpecificBox() : Atom(FourCC("dac3")) {}

    Bit<2, 0> fscod;
    Bit<5, 0> bsid;
    Bit<3, 0> bsmod;
    Bit<3, 0> acmod;
    Bit<1, 0> lfeon;
    Bit<5, 0> bit_rate_code;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// 'dec3'. Writing raises Error unless num_ind_sub + 1 substreams are held.
class EC3SpecificBox : public Atom {
public:
    EC3SpecificBox() : Atom(FourCC("dec3")) {}

    Bit<13, 0> data_rate;
    Bit<3, 0> num_ind_sub;  // independent substreams minus one
    std::vector<EC3IndependentSubstream> ind_sub_;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// 'ac-3' sample entry: two channels of 16 bits and its 'dac3'.
class AC3SampleEntry : public SampleAtom {
public:
    AC3SampleEntry(unsigned int sample_rate, std::shared_ptr<AC3SpecificBox> const& dac3);

    uint32_t sample_rate;
    std::shared_ptr<AC3SpecificBox> dac3_;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// 'ec-3' sample entry: two channels of 16 bits and its 'dec3'.
class EC3SampleEntry : public SampleAtom {
public:
    EC3SampleEntry(unsigned int sample_rate, std::shared_ptr<EC3SpecificBox> const& dec3);

    uint32_t sample_rate;
    std::shared_ptr<EC3SpecificBox> dec3_;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

}  // namespace quarlo::iso14496

// 'esds': the ES_Descriptor of an AAC track.
class ESDSAtom : public Atom {
public:
    // AAC LC whose extension signals that no SBR is present; a rate with no
    // sampling frequency index throws std::out_of_range.
    ESDSAtom(unsigned int sample_rate, unsigned char channels, unsigned short es_id);
    // Adopts a stream's AudioSpecificConfig when it loads and is AAC LC;
    // otherwise the box keeps its configuration.
    void set_extradata(std::shared_ptr<Buffer> const& extradata);

    quarlo::iso14496::ES_Descriptor es;

protected:
    void ReadWrite(BoxBuffer& buf) override;
};

// Fields shared by the audio sample entries: two reserved words, channel
// count, sample size, 32 reserved bits and the rate in whole Hz as 16.16.
void AudioSampleEntryFields(BoxBuffer& buf, uint16_t& channels, uint16_t& sample_size, uint32_t& sample_rate);
