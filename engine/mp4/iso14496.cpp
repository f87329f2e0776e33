/*
 * Writes and reads MPEG-4 descriptors and the AC-3 and E-AC-3 boxes bit by bit. A ReadWrite method
 * lists its fields once, and the direction of the BoxBuffer decides whether they are stored or
 * filled, so both directions share one field order. Descriptors nest: each wraps a payload in a
 * tag and a length, and the length comes from a trial save of that payload. ESDSAtom fills such a
 * tree in its constructor, may replace the audio configuration from stream data, and writes the
 * tree inside its box.
 */
#include "mp4/iso14496.h"

#include <map>
#include <stdexcept>

#include "core/exception.h"

namespace quarlo::iso14496 {

// ---------------------------------------------------------------- payloads

IPayload::~IPayload() = default;

// Saves into a scratch Bits and takes the final position, so the size follows the fields that save
// really writes, optional ones included.
uint64_t IPayload::size() const {
    Bits counter;
    save(counter);
    return counter.pos;
}

bool IPayload::load(Bits&) { return false; }

void FieldPayload::save(Bits& bits) const {
    BoxBuffer buf(&bits);
    const_cast<FieldPayload*>(this)->ReadWrite(buf);  // writing changes nothing
}

// A failed load can leave the fields before the failure already overwritten, so a caller that must
// keep its old values loads into a separate object.
bool FieldPayload::load(Bits& bits) {
    BoxBuffer buf(&bits, bits.len());
    try {
        ReadWrite(buf);
    } catch (Error* e) {
        // Error is thrown as a pointer, so a handler that does not rethrow it has to delete it.
        delete e;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- LengthField

int LengthField::split_into_bytes(unsigned char* groups) const {
    // Four groups of 7 bits hold 28 bits, which is also the size of the callers' arrays. This
    // exception is not an Error pointer, so FieldPayload::load does not catch it.
    if (value >= (uint64_t{1} << 28)) throw std::runtime_error("illegal LengthField");
    uint64_t rest = value;
    int n = 0;
    // The body runs at least once, so a length of 0 still gives one byte.
    do {
        groups[n++] = static_cast<unsigned char>(rest & 0x7F);
        rest >>= 7;
    } while (rest != 0);
    return n;
}

uint64_t LengthField::size() const {
    unsigned char groups[4];
    return 8 * static_cast<uint64_t>(split_into_bytes(groups));
}

void LengthField::save(Bits& bits) const {
    unsigned char groups[4];
    int n = split_into_bytes(groups);
    // The groups are stored lowest first and written highest first: 200 splits into 0x48 and 0x01
    // and is written as 0x81 0x48.
    for (int i = n - 1; i >= 0; --i) bits.Write(groups[i] | (i > 0 ? 0x80 : 0), 8);
}

// Longer forms than save writes are accepted too: 0x80 0x80 0x80 0x05 reads as 5.
bool LengthField::load(Bits& bits) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (!bits.has_enough_bits(8)) return false;
        uint64_t byte = bits.read_bits(8);
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) return true;
    }
    return false;  // more than four bytes is no length this format has
}

// ---------------------------------------------------------------- descriptors

BaseDescriptor::BaseDescriptor(uint8_t tag_value, std::shared_ptr<IPayload> payload) : payload_(std::move(payload)) {
    // Copying a descriptor copies only the payload pointer, so both copies then share one set of
    // fields.
    tag.value = tag_value;
}

BaseDescriptor::~BaseDescriptor() = default;

// The descriptor must start on a byte boundary, because the padding is worked out from the
// absolute position. An AAC configuration of 33 bits gets length (33 + 7) / 8 = 5 and is followed
// by 7 zero bits.
void BaseDescriptor::save(Bits& bits) const {
    tag.save(bits);
    uint64_t payload_bits = payload_ ? payload_->size() : 0;
    LengthField((payload_bits + 7) / 8).save(bits);
    if (payload_) payload_->save(bits);
    if (bits.pos % 8 != 0) bits.Write(0, 8 - bits.pos % 8);
}

bool BaseDescriptor::load(Bits& bits) {
    // The tag is only peeked at, so a descriptor of another kind leaves the position unchanged.
    if (!bits.has_enough_bits(8) || bits.peek(8) != tag.value) return false;
    bits.read_bits(8);
    LengthField length;
    if (!length.load(bits) || !bits.has_enough_bytes(length.value) || bits.pos % 8 != 0) return false;
    // The payload reads only its own bytes.
    std::vector<uint8_t> bytes(length.value);
    // Taking the whole announced length moves the source past the descriptor even when the payload
    // uses fewer bytes.
    for (auto& b : bytes) b = static_cast<uint8_t>(bits.read_bits(8));
    if (!payload_) return true;
    Bits inner(bytes.data(), bytes.size());
    return payload_->load(inner);
}

void BaseDescriptor::rw(BoxBuffer& buf) {
    if (!buf.Reading()) {
        save(*buf.bits());
        return;
    }
    // load reads from the Bits directly and does not know where the box ends, so the bits it used
    // are compared with what the box had left beforehand.
    uint64_t start = buf.bits()->pos;
    uint64_t left = buf.Left();
    if (!load(*buf.bits()) || buf.bits()->pos - start > left) {
        buf.Fail("descriptor with tag %u does not load", unsigned(tag.value));
    }
}

void SyncExtensionType0x2b7::ReadWrite(BoxBuffer& buf) {
    extensionAudioObjectType.rw(buf);
    sbrPresentFlag.rw(buf);
    if (sbrPresentFlag.value == 1) extensionSamplingFrequencyIndex.rw(buf);
}

void AudioSpecificConfig_AAC_LC::ReadWrite(BoxBuffer& buf) {
    audioObjectType.rw(buf);
    samplingFrequencyIndex.rw(buf);
    channelConfiguration.rw(buf);
    frameLengthFlag.rw(buf);
    dependsOnCoreCoder.rw(buf);
    extensionFlag.rw(buf);
    // Fewer than 11 bits cannot hold the sync word; they are at most padding. A two-byte
    // configuration uses all its 16 bits above and ends here, and the 0 makes a later save leave
    // the extension out as well.
    if (buf.Reading() && buf.Left() < 11) {
        syncExtensionType.value = 0;
        return;
    }
    if (!buf.Reading() && syncExtensionType.value != 0x2B7) return;
    syncExtensionType.rw(buf);
    if (syncExtensionType.value == 0x2B7) extension.ReadWrite(buf);
}

// config() dereferences a cast to this payload type, so the two have to change together.
DecoderSpecificInfo::DecoderSpecificInfo() : BaseDescriptor(5, std::make_shared<AudioSpecificConfig_AAC_LC>()) {}

SLConfigDescriptor::SLConfigDescriptor() : BaseDescriptor(6, std::make_shared<Payload>()) {}

DecoderConfigDescriptor::DecoderConfigDescriptor() : BaseDescriptor(4, std::make_shared<Payload>()) {}

// The fields before the nested descriptor add up to 104 bits, or 13 bytes, which keeps it on the
// byte boundary that its save and load need.
void DecoderConfigDescriptor::Payload::ReadWrite(BoxBuffer& buf) {
    objectTypeIndication.rw(buf);
    streamType.rw(buf);
    upStream.rw(buf);
    reserved.rw(buf);
    bufferSizeDB.rw(buf);
    maxBitrate.rw(buf);
    avgBitrate.rw(buf);
    decSpecificInfo.rw(buf);
}

ES_Descriptor::ES_Descriptor() : BaseDescriptor(3, std::make_shared<Payload>()) {}

// The flags alone decide which optional parts exist: a URL that is set while URL_Flag is 0 is not
// written. Each optional part is a whole number of bytes, so the nested descriptors stay aligned.
void ES_Descriptor::Payload::ReadWrite(BoxBuffer& buf) {
    ES_ID.rw(buf);
    streamDependenceFlag.rw(buf);
    URL_Flag.rw(buf);
    OCRstreamFlag.rw(buf);
    streamPriority.rw(buf);
    if (streamDependenceFlag.value) dependsOn_ES_ID.rw(buf);
    if (URL_Flag.value) {
        if (URL.size() > 255) buf.Fail("URL of %zu bytes is longer than 255", URL.size());
        uint8_t length = static_cast<uint8_t>(URL.size());
        buf.Field(length, 8);
        // When reading, Field has just replaced length with the stored one, and the string must
        // have that size before Bytes fills it.
        if (buf.Reading()) URL.assign(length, '\0');
        buf.Bytes(reinterpret_cast<uint8_t*>(URL.data()), URL.size());
    }
    if (OCRstreamFlag.value) OCR_ES_Id.rw(buf);
    decConfig.rw(buf);
    slConfig.rw(buf);
}

unsigned SamplingFrequencyIndex(unsigned sample_rate) {
    static std::map<unsigned, unsigned> const table = {
        {96000, 0}, {88200, 1}, {64000, 2}, {48000, 3}, {44100, 4},  {32000, 5}, {24000, 6},
        {22050, 7}, {16000, 8}, {12000, 9}, {11025, 10}, {8000, 11}, {7350, 12},
    };
    // Only exact rates match: 44100 gives 4, while 44099 throws.
    auto it = table.find(sample_rate);
    if (it == table.end()) throw std::out_of_range("map::at:  key not found");
    return it->second;
}

// ---------------------------------------------------------------- AC-3 and E-AC-3

void EC3IndependentSubstream::ReadWrite(BoxBuffer& buf) {
    fscod.rw(buf);
    bsid.rw(buf);
    buf.Fixed(0, 1);
    asvc.rw(buf);
    bsmod.rw(buf);
    acmod.rw(buf);
    lfeon.rw(buf);
    buf.Fixed(0, 3);
    num_dep_sub.rw(buf);
    // Either branch ends on a byte boundary: 23 bits plus 1 reserved bit make 3 bytes, and 23 plus
    // the 9 of chan_loc make 4.
    if (num_dep_sub.value != 0) {
        chan_loc.rw(buf);
    } else {
        buf.Fixed(0, 1);
    }
}

void AC3SpecificBox::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    fscod.rw(buf);
    bsid.rw(buf);
    bsmod.rw(buf);
    acmod.rw(buf);
    lfeon.rw(buf);
    bit_rate_code.rw(buf);
    buf.Fixed(0, 5);
}

void EC3SpecificBox::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    data_rate.rw(buf);
    num_ind_sub.rw(buf);
    // A count that disagrees with the substreams would make readers take the
    // following bytes for substreams, or stop short of them.
    if (buf.Reading()) {
        // The stored count is one less than the real one, so 0 means one substream and the largest
        // value, 7, means eight.
        ind_sub_.assign(num_ind_sub.value + 1, EC3IndependentSubstream());
    } else if (num_ind_sub.value + 1 != ind_sub_.size()) {
        // A newly made box holds no substreams and fails here too, so at least one must be added
        // before writing.
        buf.Fail("num_ind_sub %ju announces %ju substreams but %zu are held", uintmax_t(num_ind_sub.value),
                 uintmax_t(num_ind_sub.value + 1), ind_sub_.size());
    }
    for (auto& sub : ind_sub_) sub.ReadWrite(buf);
}

AC3SampleEntry::AC3SampleEntry(unsigned int sample_rate, std::shared_ptr<AC3SpecificBox> const& dac3)
    : SampleAtom(FourCC("ac-3")), sample_rate(sample_rate), dac3_(dac3) {}

void AC3SampleEntry::ReadWrite(BoxBuffer& buf) {
    SampleAtom::ReadWrite(buf);
    // These are locals, so a channel count or sample size that is read is dropped, and writing
    // always gives 2 and 16.
    uint16_t channels = 2, sample_size = 16;
    AudioSampleEntryFields(buf, channels, sample_size, sample_rate);
    // Reading may start without a child box and makes an empty one to fill; writing needs the box
    // given to the constructor.
    if (buf.Reading() && !dac3_) dac3_ = std::make_shared<AC3SpecificBox>();
    QZ_ASSERT(dac3_);
    buf.Child(dac3_.get());
}

EC3SampleEntry::EC3SampleEntry(unsigned int sample_rate, std::shared_ptr<EC3SpecificBox> const& dec3)
    : SampleAtom(FourCC("ec-3")), sample_rate(sample_rate), dec3_(dec3) {}

void EC3SampleEntry::ReadWrite(BoxBuffer& buf) {
    SampleAtom::ReadWrite(buf);
    uint16_t channels = 2, sample_size = 16;
    AudioSampleEntryFields(buf, channels, sample_size, sample_rate);
    // As for AC-3, only reading can supply the missing child.
    if (buf.Reading() && !dec3_) dec3_ = std::make_shared<EC3SpecificBox>();
    QZ_ASSERT(dec3_);
    buf.Child(dec3_.get());
}

}  // namespace quarlo::iso14496

// ---------------------------------------------------------------- esds

ESDSAtom::ESDSAtom(unsigned int sample_rate, unsigned char channels, unsigned short es_id) : Atom(FourCC("esds")) {
    using quarlo::iso14496::SamplingFrequencyIndex;
    if (channels > 15) throw new Error("esds: %u channels do not fit a channelConfiguration", unsigned(channels));
    auto& f = es.fields();
    f.ES_ID.value = es_id;
    auto& dc = *f.decConfig.payload<quarlo::iso14496::DecoderConfigDescriptor::Payload>();
    dc.objectTypeIndication.value = 0x40;  // MPEG-4 audio
    dc.streamType.value = 5;               // audio stream
    auto& asc = dc.decSpecificInfo.config();
    // An unlisted rate throws out of the constructor; 48000 gives index 3.
    asc.samplingFrequencyIndex.value = SamplingFrequencyIndex(sample_rate);
    asc.channelConfiguration.value = channels;
    // The extension is kept for decoders that look for it, but says plainly
    // that no SBR layer follows: announcing one makes players run AAC LC at
    // twice its rate.
    asc.extension.sbrPresentFlag.value = 0;
}

void ESDSAtom::set_extradata(std::shared_ptr<Buffer> const& extradata) {
    if (!extradata) return;
    // Loading into a local keeps the box's configuration intact when the data is short or of
    // another object type. The bytes 0x11 0x90 load as object type 2, frequency index 3 and 2
    // channels.
    quarlo::iso14496::AudioSpecificConfig_AAC_LC loaded;
    Bits bits(extradata->data, extradata->size);
    if (!loaded.load(bits) || loaded.audioObjectType.value != 2) return;
    auto& dc = *es.fields().decConfig.payload<quarlo::iso14496::DecoderConfigDescriptor::Payload>();
    // The whole configuration is replaced, so stream data without the extension also removes the
    // one set by the constructor.
    dc.decSpecificInfo.config() = loaded;
}

void ESDSAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    buf.Fixed(0, 32);  // version and flags
    es.rw(buf);
}

void AudioSampleEntryFields(BoxBuffer& buf, uint16_t& channels, uint16_t& sample_size, uint32_t& sample_rate) {
    buf.Fixed(0, 64);
    buf.Field(channels, 16);
    buf.Field(sample_size, 16);
    buf.Fixed(0, 32);  // pre_defined and reserved
    // Only 16 bits hold the whole Hz, so 96000 fails here although SamplingFrequencyIndex knows
    // it.
    if (!buf.Reading() && sample_rate > 0xFFFF) buf.Fail("sample rate %u Hz does not fit 16.16", sample_rate);
    buf.Field(sample_rate, 16);
    buf.Fixed(0, 16);  // fraction of the 16.16 rate
}
