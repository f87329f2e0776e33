/*
 * Reads and writes MP4 boxes for sample entries, movie fragments, the segment index and events,
 * common encryption and WebVTT cues. A single ReadWrite per type serves both directions: it lets
 * the base class do its part first, then passes members to the BoxBuffer in the order they lie in
 * the file, so reordering two calls changes the format. Lengths and counts are mostly taken from
 * the members when writing and replaced by the stored value when reading, before anything that
 * depends on them is sized. Child boxes absent from the object are created on reading, once the
 * next box type has been peeked at.
 */
#include "mp4/sample_atoms.h"

#include <cstring>

#include "core/exception.h"

namespace {

// A parameter set with its 16-bit length.
void parameter_set(BoxBuffer& buf, std::shared_ptr<Buffer>& set) {
    // The length stays 0 on reading until Field replaces it, and only then can a buffer of that
    // size be made. A 25-byte set is stored as 00 19 and then its 25 bytes. On writing the set
    // must not be null; the caller ensures this by deriving its count from the pointer.
    uint16_t length = 0;
    if (!buf.Reading()) {
        // Checked before the cast, since 65536 bytes would otherwise be announced as a length of
        // 0.
        if (set->size > 0xFFFF) buf.Fail("parameter set of %ju bytes exceeds 65535", uintmax_t(set->size));
        length = static_cast<uint16_t>(set->size);
    }
    buf.Field(length, 16);
    // A new buffer is made rather than the old one refilled, so other holders of the previous
    // shared buffer keep their bytes.
    if (buf.Reading()) set = std::make_shared<Buffer>(length);
    buf.Bytes(set->data, length);
}

// Reading a sample entry without a configuration child makes one of the type found.
Atom* config_for(uint32_t type) {
    // The zero profile, the length size of 4 and the null sets are start values that ReadWrite
    // overwrites. The caller owns the result; any other type gives null and leaves the entry
    // without a configuration.
    if (type == FourCC("avcC")) return new AVCCAtom(0, 0, 0, 4, nullptr, nullptr);
    if (type == FourCC("hvcC")) return new HVCCAtom(new HEVCDecoderConfigurationRecord);
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- avcC and hvcC

AVCCAtom::AVCCAtom(unsigned char profile, unsigned char compatibility, unsigned char level,
                   unsigned char nal_length_size, std::shared_ptr<Buffer> const& sps,
                   std::shared_ptr<Buffer> const& pps)
    : Atom(FourCC("avcC")),
      profile(profile),
      compatibility(compatibility),
      level(level),
      nal_length_size(nal_length_size),
      sps(sps),
      pps(pps) {}

void AVCCAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    buf.Fixed(1, 8);  // configurationVersion
    buf.Field(profile, 8);
    buf.Field(compatibility, 8);
    buf.Field(level, 8);
    buf.Fixed(0x3F, 6);
    // Only two bits are stored, holding the size less one. They could express 3, which is refused
    // here on writing; on reading the bits give a size from 1 to 4.
    if (!buf.Reading() && nal_length_size != 1 && nal_length_size != 2 && nal_length_size != 4) {
        buf.Fail("NAL length size %u is not 1, 2 or 4", unsigned(nal_length_size));
    }
    // A size of 4 is stored as 3, and a stored 3 is read back as 4. On writing, the addition below
    // restores the value the member already had.
    uint8_t length_minus_one = static_cast<uint8_t>(nal_length_size - 1);
    buf.Field(length_minus_one, 2);
    nal_length_size = static_cast<uint8_t>(length_minus_one + 1);

    // With an SPS: three reserved one bits and a count of 1; without: one zero byte.
    uint8_t sps_count = sps ? 0xE1 : 0;
    // On reading, the stored byte replaces this value, so the three reserved bits are masked off
    // before the count is used: 0xE1 & 0x1F is 1.
    buf.Field(sps_count, 8);
    if ((sps_count & 0x1F) > 1) buf.Fail("%u sequence parameter sets; one is carried", sps_count & 0x1Fu);
    if (sps_count & 0x1F) parameter_set(buf, sps);
    // Unlike the SPS count this one fills its whole byte, so it is compared without a mask.
    uint8_t pps_count = pps ? 1 : 0;
    buf.Field(pps_count, 8);
    if (pps_count > 1) buf.Fail("%u picture parameter sets; one is carried", unsigned(pps_count));
    if (pps_count) parameter_set(buf, pps);
}

// Produces the bare record, without the box header that HVCCAtom puts in front of it. The cast is
// needed because the one ReadWrite serves both directions and so cannot be const.
void HEVCDecoderConfigurationRecord::Serialize(Bits* bits) const {
    BoxBuffer buf(bits);
    buf.SetContext("hvcC record");
    const_cast<HEVCDecoderConfigurationRecord*>(this)->ReadWrite(buf);  // writing changes nothing
}

// No base class call here: the record is not a box itself. The fixed part up to and including
// numOfArrays is 23 bytes, and the fields narrower than a byte are grouped with their reserved
// bits so that each group ends on a byte boundary, such as 4 + 12 or 2 + 3 + 1 + 2.
void HEVCDecoderConfigurationRecord::ReadWrite(BoxBuffer& buf) {
    buf.Field(configurationVersion, 8);
    buf.Field(general_profile_space, 2);
    buf.Field(general_tier_flag, 1);
    buf.Field(general_profile_idc, 5);
    buf.Field(general_profile_compatibility_flags, 32);
    buf.Bytes(general_constraint_indicator_flags, 6);
    buf.Field(general_level_idc, 8);
    buf.Fixed(0xF, 4);
    buf.Field(min_spatial_segmentation_idc, 12);
    buf.Fixed(0x3F, 6);
    buf.Field(parallelismType, 2);
    buf.Fixed(0x3F, 6);
    buf.Field(chromaFormat, 2);
    buf.Fixed(0x1F, 5);
    // Bit depths are held less 8, as stored: 10-bit video has a 2 here.
    buf.Field(bitDepthLumaMinus8, 3);
    buf.Fixed(0x1F, 5);
    buf.Field(bitDepthChromaMinus8, 3);
    buf.Field(avgFrameRate, 16);
    buf.Field(constantFrameRate, 2);
    buf.Field(numTemporalLayers, 3);
    buf.Field(temporalIdNested, 1);
    buf.Field(lengthSizeMinusOne, 2);
    // The counts are stored; one that disagrees with the arrays would make
    // readers misparse everything after it.
    buf.Field(numOfArrays, 8);
    if (buf.Reading()) {
        // Default arrays are put in place first so that the loop below can fill them on reading
        // with the same code that writes them.
        arrays.assign(numOfArrays, NALArray());
    } else if (numOfArrays != arrays.size()) {
        buf.Fail("numOfArrays %u but %zu arrays held", unsigned(numOfArrays), arrays.size());
    }
    for (auto& array : arrays) {
        buf.Field(array.array_completeness, 1);
        buf.Fixed(0, 1);
        buf.Field(array.NAL_unit_type, 6);
        buf.Field(array.numNalus, 16);
        if (buf.Reading()) {
            array.nalus.assign(array.numNalus, {});
        } else if (array.numNalus != array.nalus.size()) {
            // Whoever fills a record has to keep numNalus equal to the number of units held. The
            // length of each unit, by contrast, is worked out from the unit itself.
            buf.Fail("numNalus %u but %zu NAL units held", unsigned(array.numNalus), array.nalus.size());
        }
        for (auto& nalu : array.nalus) {
            if (nalu.size() > 0xFFFF) buf.Fail("NAL unit of %zu bytes exceeds 65535", nalu.size());
            uint16_t length = static_cast<uint16_t>(nalu.size());
            buf.Field(length, 16);
            buf.Bytes(nalu, length);
        }
    }
}

void HVCCAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    // A box with no payload leaves record null, and a null record is written as the box without
    // any payload.
    if (buf.Reading() && !record && buf.Left() > 0) record = new HEVCDecoderConfigurationRecord;
    if (record) record->ReadWrite(buf);
}

// ---------------------------------------------------------------- sample entries

void AVCSampleEntryAtom::ReadWrite(BoxBuffer& buf) {
    VisualSampleAtom::ReadWrite(buf);
    // The peek looks at whatever follows the visual fields, so it has to come after the base class
    // call. With another type next, avcc stays null.
    if (buf.Reading() && !avcc && buf.PeekType() == FourCC("avcC")) avcc = new AVCCAtom(0, 0, 0, 4, nullptr, nullptr);
    buf.Child(avcc);
}

void HEVCSampleEntryAtom::ReadWrite(BoxBuffer& buf) {
    VisualSampleAtom::ReadWrite(buf);
    if (buf.Reading() && !hvcc && buf.PeekType() == FourCC("hvcC")) hvcc = new HVCCAtom;
    buf.Child(hvcc);
}

// Both children are held by raw pointer and belong to this box, whether ReadWrite created them or
// they were set from outside. The audio counterpart shares its children instead.
ENCVAtom::~ENCVAtom() {
    delete config;
    delete sinf;
}

void ENCVAtom::ReadWrite(BoxBuffer& buf) {
    VisualSampleAtom::ReadWrite(buf);
    // The codec configuration is looked for first and sinf directly behind it, the same order in
    // which they are written. Each peek sees only the next box.
    if (buf.Reading() && !config) config = config_for(buf.PeekType());
    buf.Child(config);
    if (buf.Reading() && !sinf && buf.PeekType() == FourCC("sinf")) sinf = new ContainerAtom(FourCC("sinf"));
    buf.Child(sinf);
}

AudioSampleAtom::AudioSampleAtom(unsigned short channelcount, unsigned short samplesize, unsigned int samplerate,
                                 std::shared_ptr<ESDSAtom> const& esds)
    : SampleAtom(FourCC("mp4a")), channelcount(channelcount), samplesize(samplesize), samplerate(samplerate), esds(esds) {}

void AudioSampleAtom::ReadWrite(BoxBuffer& buf) {
    SampleAtom::ReadWrite(buf);
    AudioSampleEntryFields(buf, channelcount, samplesize, samplerate);
    // The box is made here only so that there is an object to read into; an esds supplied
    // beforehand is reused.
    if (buf.Reading() && !esds && buf.PeekType() == FourCC("esds")) esds = std::make_shared<ESDSAtom>(48000, 2, 0);
    buf.Child(esds.get());
}

ENCAAtom::ENCAAtom(unsigned short channelcount, unsigned short samplesize, unsigned int samplerate,
                   std::shared_ptr<Atom> const& codec_box, std::shared_ptr<ContainerAtom> const& sinf)
    : SampleAtom(FourCC("enca")),
      channelcount(channelcount),
      samplesize(samplesize),
      samplerate(samplerate),
      codec_box(codec_box),
      sinf(sinf) {}

void ENCAAtom::ReadWrite(BoxBuffer& buf) {
    SampleAtom::ReadWrite(buf);
    AudioSampleEntryFields(buf, channelcount, samplesize, samplerate);
    if (buf.Reading() && !codec_box) {
        // The type is peeked once and matches at most one of the tests. With none matching,
        // codec_box stays null and the sinf check below looks at the same position.
        uint32_t type = buf.PeekType();
        if (type == FourCC("esds")) codec_box = std::make_shared<ESDSAtom>(48000, 2, 0);
        if (type == FourCC("dac3")) codec_box = std::make_shared<quarlo::iso14496::AC3SpecificBox>();
        if (type == FourCC("dec3")) codec_box = std::make_shared<quarlo::iso14496::EC3SpecificBox>();
    }
    buf.Child(codec_box.get());
    if (buf.Reading() && !sinf && buf.PeekType() == FourCC("sinf")) sinf = std::make_shared<ContainerAtom>(FourCC("sinf"));
    buf.Child(sinf.get());
}

void TextAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    // The text has no stored length: it runs to the end of the box, so nothing can follow it.
    buf.RestString(text);
}

void WVTTSampleEntryAtom::ReadWrite(BoxBuffer& buf) {
    PlainTextSampleEntryAtom::ReadWrite(buf);
    if (buf.Reading() && !config && buf.PeekType() == FourCC("vttC")) config = new WebVTTConfigurationAtom;
    buf.Child(config);
}

// ---------------------------------------------------------------- movie fragments

void MFHDAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    buf.Field(sequence_number, 32);
}

void TFHDAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    buf.Field(track_ID, 32);
    // The flag bits alone decide which optional fields exist. Setting a member without its bit
    // writes nothing, and on reading a member whose bit is clear keeps its value. Flags of
    // 0x000018 give track_ID, duration and size, 12 bytes after the box's version and flags.
    if (flags_ & 0x000001) buf.Field(base_data_offset, 64);
    if (flags_ & 0x000002) buf.Field(sample_description_index, 32);
    if (flags_ & 0x000008) buf.Field(default_sample_duration, 32);
    if (flags_ & 0x000010) buf.Field(default_sample_size, 32);
    if (flags_ & 0x000020) buf.Field(default_sample_flags, 32);
}

void TFDTAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    // The version selects the width below, so it is checked first. Version 0 has 32 bits, which at
    // a 90 kHz timescale last about 13 hours (4294967296 / 90000 = 47721 seconds); longer
    // timelines need version 1.
    if (version_ > 1) buf.Fail("version %u is unknown", unsigned(version_));
    buf.Field(baseMediaDecodeTime, version_ == 1 ? 64 : 32);
}

TRUNAtom::TRUNAtom(unsigned long sample_count, std::deque<unsigned int> const* sizes,
                   std::deque<unsigned int> const* durations, std::deque<unsigned int> const* composition_offsets)
    : AtomEx(FourCC("trun"), 0, 0),
      sample_count(sample_count),
      sizes(sizes),
      durations(durations),
      composition_offsets(composition_offsets) {
    // The lists are kept as pointers, not copied, and must stay alive until the box has been
    // written. Passing a list is what announces its field: sizes and durations together give flags
    // of 0x000300.
    if (sizes) flags_ |= 0x000200;
    if (durations) flags_ |= 0x000100;
    if (composition_offsets) flags_ |= 0x000800;
}

void TRUNAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    // The columns below have no entry for this field, so its 32 bits would shift everything after
    // them in each record.
    if (flags_ & 0x000400) buf.Fail("per-sample flags are not supported");
    // unsigned long may be 64 bits wide, so the test precedes the narrowing cast.
    if (sample_count > 0xFFFFFFFFu) buf.Fail("%lu samples exceed a 32-bit count", sample_count);
    uint32_t count = static_cast<uint32_t>(sample_count);
    buf.Field(count, 32);
    if (flags_ & 0x000001) buf.Field(data_offset, 32);
    if (flags_ & 0x000004) buf.Field(first_sample_flags, 32);

    // The rows stand in the order the fields take within a record, and both loops rely on it. list
    // is a reference to the member pointer itself, so assigning c.list on reading redirects
    // durations, sizes or composition_offsets.
    struct Column {
        unsigned flag;
        std::deque<unsigned int> const*& list;
        std::deque<unsigned int>& storage;
        char const* name;
    } columns[] = {{0x000100, durations, read_durations_, "durations"},
                   {0x000200, sizes, read_sizes_, "sizes"},
                   {0x000800, composition_offsets, read_offsets_, "composition offsets"}};
    uint64_t record_bits = 0;
    for (auto& c : columns) record_bits += (flags_ & c.flag) ? 32 : 0;
    if (buf.Reading()) {
        sample_count = count;
        trust_durations = true;  // the bytes hold each record's own duration
        // Left counts bits. With 800 bits left and two fields (64 bits) per record, 12 records fit
        // and a count of 13 is refused. The test comes before the lists are sized, so a false
        // count cannot cause a huge allocation.
        if (record_bits > 0 && count > buf.Left() / record_bits) buf.Fail("%u samples announced, %ju bytes left", count, uintmax_t(buf.Left() / 8));
        for (auto& c : columns) {
            if (!(flags_ & c.flag)) continue;
            c.storage.assign(count, 0);
            // The box now refers to its own storage and no longer to a list the caller passed in.
            c.list = &c.storage;
        }
    } else {
        // Every announced field needs an entry per sample: a short list would
        // read past its end, a missing one would leave the records short.
        for (auto const& c : columns) {
            if (!(flags_ & c.flag)) continue;
            if (c.list == nullptr) buf.Fail("flags announce %s but no list is given", c.name);
            if (c.list->size() < count) buf.Fail("%zu %s for %u samples", c.list->size(), c.name, count);
        }
        // The second entry is needed even for a single sample, because sample 0 takes its duration
        // from index 1.
        if ((flags_ & 0x000100) && !trust_durations && count > 0 && durations->size() < 2) {
            buf.Fail("durations not trusted need a second entry, %zu given", durations->size());
        }
    }
    // On reading, the count was not checked against the bytes left in this case, so the loop could
    // otherwise make billions of empty passes.
    if (record_bits == 0) return;  // no per-sample fields: nothing to walk
    for (uint32_t i = 0; i < count; ++i) {
        for (auto& c : columns) {
            if (!(flags_ & c.flag)) continue;
            // Not trusted: the first sample's duration is taken from the second.
            size_t at = (c.flag == 0x000100 && !trust_durations && i == 0) ? 1 : i;
            // Untrusted durations of 0, 3000, 3010 are written as 3000, 3000, 3010. On reading,
            // durations are trusted, so the index is always i and the zero fetched here is
            // replaced by the stored value.
            uint32_t v = (*c.list)[at];
            buf.Field(v, 32);
            if (buf.Reading()) c.storage[i] = v;
        }
    }
}

// ---------------------------------------------------------------- events and index

EMSGAtom::EMSGAtom(std::string scheme_id_uri, std::string value, unsigned char const* data, int length,
                   unsigned int timescale, unsigned int presentation_time_delta, unsigned int event_duration,
                   unsigned int id)
    : AtomEx(FourCC("emsg"), 0, 0),
      scheme_id_uri(std::move(scheme_id_uri)),
      value(std::move(value)),
      timescale(timescale),
      presentation_time_delta(presentation_time_delta),
      event_duration(event_duration == 0 ? 1 : event_duration),
      id(id) {
    // A null pointer is accepted only with length 0, which leaves the message empty. The Error is
    // thrown as a pointer, so a handler has to catch Error*.
    if (length < 0 || (length > 0 && data == nullptr)) throw new Error("emsg: message of %d bytes at %p", length, data);
    if (length > 0) message_data.assign(data, data + length);
}

void EMSGAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    // Only the version 0 layout is handled, with the two strings ahead of the numbers; version 1
    // orders them differently.
    if (version_ != 0) buf.Fail("version %u is not written here", unsigned(version_));
    buf.CString(scheme_id_uri);
    buf.CString(value);
    buf.Field(timescale, 32);
    buf.Field(presentation_time_delta, 32);
    buf.Field(event_duration, 32);
    buf.Field(id, 32);
    // The message has no length field of its own and takes the rest of the box, so it must stay
    // last.
    buf.RestBytes(message_data);
}

void SIDXAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    if (version_ != 0) buf.Fail("version %u is not written here", unsigned(version_));
    buf.Field(reference_ID, 32);
    buf.Field(timescale, 32);
    buf.Field(earliest_presentation_time, 32);
    buf.Field(first_offset, 32);
    buf.Field(reserved, 16);
    // The 96 is the size of one entry in bits and has to match what this function moves: 1 + 31,
    // 32, and 1 + 3 + 28. The 16 is the width of the stored count.
    CountedList(buf, entries, 16, 96, [&](SIDXEntry& e) {
        buf.Field(e.reference_type, 1);
        buf.Field(e.referenced_size, 31);
        buf.Field(e.subsegment_duration, 32);
        buf.Field(e.starts_with_SAP, 1);
        buf.Field(e.SAP_type, 3);
        buf.Field(e.SAP_delta_time, 28);
    });
}

// ---------------------------------------------------------------- common encryption

FRMAAtom::FRMAAtom(char const* format) : Atom(FourCC("frma")) {
    QZ_THROW_IF(!format);
    // At most four characters are looked at, so a four-byte code needs no terminator. Shorter ones
    // are padded with spaces: "abc" becomes "abc ".
    size_t n = strnlen(format, 4);
    std::memset(data_format, ' ', 4);
    std::memcpy(data_format, format, n);
}

void FRMAAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    buf.Bytes(data_format, 4);
}

SCHMAtom::SCHMAtom(char const* type, uint32_t scheme_version, unsigned int flags)
    : AtomEx(FourCC("schm"), 0, flags), scheme_version(scheme_version) {
    std::memset(scheme_type, ' ', 4);
    // A null type is allowed and leaves four spaces.
    if (type) std::memcpy(scheme_type, type, strnlen(type, 4));
}

void SCHMAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    buf.Bytes(scheme_type, 4);
    buf.Field(scheme_version, 32);
    // The URI is present only with flag bit 0 and runs to the end of the box; a scheme_uri set
    // without the bit is not written.
    if (flags_ & 0x000001) buf.RestString(scheme_uri);
}

TENCAtom::TENCAtom(unsigned char const* key_id, unsigned char per_sample_iv_size, unsigned int is_protected)
    : AtomEx(FourCC("tenc"), 0, 0),
      is_protected(static_cast<uint8_t>(is_protected)),
      per_sample_iv_size(per_sample_iv_size) {
    QZ_THROW_IF(!key_id);
    // Exactly 16 bytes are copied, so key_id must point to at least that many.
    std::memcpy(kid, key_id, 16);
}

TENCAtom::TENCAtom(unsigned char const* key_id, unsigned char per_sample_iv_size, unsigned int is_protected,
                   unsigned char crypt_byte_block, unsigned char skip_byte_block)
    : TENCAtom(key_id, per_sample_iv_size, is_protected) {
    // The pattern is stored only from version 1 on; in version 0 ReadWrite puts a zero byte in its
    // place. A pattern of 1 encrypted and 9 skipped blocks becomes the byte 0x19.
    version_ = 1;
    this->crypt_byte_block = crypt_byte_block;
    this->skip_byte_block = skip_byte_block;
}

void TENCAtom::SwitchToDefaultConstantIVMode(unsigned char const* iv) {
    QZ_THROW_IF(!iv);
    std::memcpy(constant_iv, iv, 16);
    // The zero is what makes ReadWrite append the constant IV, provided is_protected is 1. The
    // caller's iv must hold 16 bytes.
    per_sample_iv_size = 0;
    constant_iv_size = 16;
}

void TENCAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    if (version_ > 1) buf.Fail("version %u is unknown", unsigned(version_));
    buf.Fixed(0, 8);
    if (version_ == 0) {
        buf.Fixed(0, 8);
    } else {
        buf.Field(crypt_byte_block, 4);
        buf.Field(skip_byte_block, 4);
    }
    buf.Field(is_protected, 8);
    buf.Field(per_sample_iv_size, 8);
    buf.Bytes(kid, 16);
    // Both values have already been read at this point, so on reading the stored box decides
    // whether a constant IV follows.
    if (is_protected == 1 && per_sample_iv_size == 0) {
        buf.Field(constant_iv_size, 8);
        // The stored size can be up to 255, so it is tested before the bytes go into the fixed
        // array.
        if (constant_iv_size > sizeof constant_iv) buf.Fail("constant IV of %u bytes exceeds 16", unsigned(constant_iv_size));
        buf.Bytes(constant_iv, constant_iv_size);
    }
}

PSSHAtom::PSSHAtom(unsigned char const* id, unsigned char version) : AtomEx(FourCC("pssh"), version, 0) {
    QZ_THROW_IF(!id);
    std::memcpy(system_id, id, 16);
}

void PSSHAtom::AddKey(unsigned char const* kid) {
    QZ_THROW_IF(!kid);
    // Copies 16 bytes from kid, so the caller's array can go afterwards.
    keys.emplace_back(kid, kid + 16);
}

void PSSHAtom::SetData(unsigned char const* bytes, size_t length) {
    // The box stores the length in 32 bits, but no more than 255 bytes are accepted, here and in
    // ReadWrite on reading.
    if (length > 255) throw new Error("pssh: %zu bytes of data exceed 255", length);
    if (length > 0 && bytes == nullptr) throw new Error("pssh: %zu bytes of data at a null pointer", length);
    data.assign(bytes, bytes + length);
}

void PSSHAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    buf.Bytes(system_id, 16);
    CountedList(buf, keys, 32, 128, [&](std::vector<uint8_t>& kid) { buf.Bytes(kid, 16); });
    uint32_t size = static_cast<uint32_t>(data.size());
    buf.Field(size, 32);
    // Tested before the payload is read, so a large stored size is refused before it is used.
    if (buf.Reading() && size > 255) buf.Fail("%u bytes of data exceed 255", size);
    buf.Bytes(data, size);
}

// The entries are held by raw pointer and belong to the box.
SENCAtom::~SENCAtom() {
    while (!entries.empty()) {
        delete entries.back();
        entries.pop_back();
    }
}

void SENCAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    if (!buf.Reading()) {
        // Nulls are looked for before the count goes out; the loop further down dereferences every
        // entry without a test.
        for (SENCEntry* e : entries) {
            if (e == nullptr) buf.Fail("holds a null entry");
        }
    }
    uint32_t count = static_cast<uint32_t>(entries.size());
    buf.Field(count, 32);
    if (buf.Reading()) {
        // This is the least an entry can take. An 8-byte IV with subsamples needs 64 + 16 = 80
        // bits, so 800 bits left allow 10 entries. With neither IV nor subsamples nothing would
        // bound the count, so any count above 0 is refused. iv_size is not stored in this box and
        // must be set before reading.
        uint64_t entryBits = uint64_t(iv_size) * 8 + ((flags_ & 0x000002) ? 16 : 0);
        if (count > 0 && (entryBits == 0 || count > buf.Left() / entryBits)) buf.Fail("%u entries announced, %ju bytes left", count, uintmax_t(buf.Left() / 8));
        // Entries from before are freed, so reading into a used box replaces its contents instead
        // of adding to them.
        while (!entries.empty()) {
            delete entries.back();
            entries.pop_back();
        }
        for (uint32_t i = 0; i < count; ++i) entries.push_back(new SENCEntry);
    }
    for (SENCEntry* e : entries) {
        if (iv_size > 8) buf.Fail("IV size %u", unsigned(iv_size));
        buf.Bytes(e->iv, iv_size);
        // Without the subsample flag an entry is its IV alone, and any byte counts it holds are
        // not written.
        if (!(flags_ & 0x000002)) continue;
        // The two lists are parallel: item i of each forms one subsample, so many clear bytes and
        // then so many encrypted ones. The loop below indexes both by one count.
        if (!buf.Reading() && e->bytesClearData.size() != e->bytesCryptData.size()) {
            QZ_FAIL("%s:%d, assertion failed: %s", __FILE__, __LINE__, "subsample_count == crypt_data.size()");
        }
        uint16_t subsample_count = static_cast<uint16_t>(e->bytesClearData.size());
        if (e->bytesClearData.size() > 0xFFFF) buf.Fail("%zu subsamples exceed 65535", e->bytesClearData.size());
        if (!buf.Reading()) QZ_ASSERT(subsample_count > 0);
        buf.Field(subsample_count, 16);
        if (buf.Reading()) {
            // Both lists are sized before the loop assigns into them; the 16-bit count keeps them
            // to 65535 items.
            e->bytesClearData.assign(subsample_count, 0);
            e->bytesCryptData.assign(subsample_count, 0);
        }
        for (size_t i = 0; i < subsample_count; ++i) {
            buf.Field(e->bytesClearData[i], 16);
            buf.Field(e->bytesCryptData[i], 32);
        }
    }
}

void SAIZAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    if (flags_ & 0x000001) {
        buf.Field(aux_info_type, 32);
        buf.Field(aux_info_type_parameter, 32);
    }
    buf.Field(default_sample_info_size, 8);
    // A nonzero default applies to all samples, so just their number is stored: a default of 16
    // for 30 samples takes 5 bytes. A default of 0 means one size byte per sample, listed below,
    // and sample_count is then neither read nor written.
    if (default_sample_info_size != 0) {
        buf.Field(sample_count, 32);
        return;
    }
    CountedList(buf, sample_info_sizes, 32, 8, [&](uint8_t& size) { buf.Field(size, 8); });
}

void SAIOAtom::ReadWrite(BoxBuffer& buf) {
    AtomEx::ReadWrite(buf);
    // The offset below is 32 bits wide, which is the version 0 form; version 1 uses 64 bits.
    if (version_ != 0) buf.Fail("version %u is not written here", unsigned(version_));
    if (flags_ & 0x000001) {
        buf.Field(aux_info_type, 32);
        buf.Field(aux_info_type_parameter, 32);
    }
    buf.Field(entry_count, 32);
    // The box holds one offset; another count would announce offsets it lacks.
    if (entry_count != 1) buf.Fail("entry_count %u; one offset is held", entry_count);
    buf.Field(offset, 32);
}

// ---------------------------------------------------------------- WebVTT cues

void CueSourceIDAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    buf.Field(source_ID, 32);
}

CuePayloadAtom::CuePayloadAtom(unsigned char const* bytes, unsigned int length)
    : TextAtom(FourCC("payl"), std::string(reinterpret_cast<char const*>(bytes), bytes ? length : 0)) {}

// The five children are raw pointers owned by the cue; those never set are null, and deleting them
// does nothing.
VTTCueAtom::~VTTCueAtom() {
    delete source_id;
    delete cue_id;
    delete cue_time;
    delete settings;
    delete payload;
}

void VTTCueAtom::ReadWrite(BoxBuffer& buf) {
    Atom::ReadWrite(buf);
    if (!buf.Reading()) {
        // Writing uses this fixed order, while the loop below accepts the children in any order.
        buf.Child(source_id);
        buf.Child(cue_id);
        buf.Child(cue_time);
        buf.Child(settings);
        buf.Child(payload);
        return;
    }
    while (buf.Left() > 0) {
        uint32_t type = buf.PeekType();
        Atom* child = nullptr;
        // A child that already exists is reused, so a type that occurs twice is read into the same
        // object and the earlier one is not leaked.
        if (type == FourCC("vsid")) child = source_id ? source_id : (source_id = new CueSourceIDAtom);
        if (type == FourCC("iden")) child = cue_id ? cue_id : (cue_id = new CueIDAtom);
        if (type == FourCC("ctim")) child = cue_time ? cue_time : (cue_time = new CueTimeAtom);
        if (type == FourCC("sttg")) child = settings ? settings : (settings = new CueSettingsAtom);
        if (type == FourCC("payl")) child = payload ? payload : (payload = new CuePayloadAtom);
        if (child == nullptr) buf.Fail("unknown cue child '%s'", FourCCText(type).c_str());
        buf.Child(child);
    }
}
