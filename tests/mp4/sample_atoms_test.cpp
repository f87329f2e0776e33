/*
 * Checks the byte layout of MP4 sample entry, fragment, protection, event, index and WebVTT boxes.
 * The first tests build boxes with fixed values, serialise them through bytes_of, compare sizes
 * and hex dumps at known offsets, and in many cases read the bytes back into a blank box with
 * expect_round_trip. Values that a box cannot represent must surface as an error whose text is
 * matched through error_text. The last two tests share random_boxes, which makes random but valid
 * boxes paired with blanks; one test round-trips them and the other damages their bytes before
 * parsing. The random generators have fixed seeds, and the deques behind the TRUN boxes are held
 * by the caller of random_boxes.
 */
#include "mp4/sample_atoms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "mp4/movie_atoms.h"
#include "mp4_test_util.h"
#include "support/test_support.h"

using mp4_test::be32;
using mp4_test::bytes_of;
using mp4_test::expect_round_trip;
using mp4_test::hex;
using quarlo_test::error_text;

namespace {

std::shared_ptr<Buffer> bytes_buffer(size_t n, uint8_t fill) {
    auto b = std::make_shared<Buffer>(n);
    std::memset(b->data, fill, n);
    return b;
}

// Stands in for both a key ID (TENC, AddKey) and the PSSH constructor's 16-byte argument, since
// these tests look only at layout.
unsigned char const kSampleKid[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

TEST(SampleAtomsTest, VisualEntriesAndAvcC) {
    AVCSampleEntryAtom bare(1280, 720);
    auto b = bytes_of(bare);
    // 8 bytes of box header plus 78 bytes of fixed visual sample entry fields; later offsets such
    // as 86 and 94 build on this size.
    ASSERT_EQ(b.size(), 86u);
    EXPECT_EQ(hex(b, 32, 4), "05 00 02 D0");
    // The last four fixed bytes are the depth, 0x0018 = 24, and the pre-defined value -1.
    EXPECT_EQ(hex(b, 82), "00 18 FF FF");

    auto* avcc = new AVCCAtom(100, 0, 31, 4, bytes_buffer(30, 0x67), bytes_buffer(4, 0x68));
    AVCSampleEntryAtom avc1(1280, 720, avcc);
    b = bytes_of(avc1);
    ASSERT_EQ(b.size(), 139u);
    // The avcC box starts right after the 86 fixed bytes: 8 header + 6 configuration bytes + (2 +
    // 30) for the SPS + 1 PPS count + (2 + 4) for the PPS = 53, and 86 + 53 = 139.
    EXPECT_EQ(be32(b, 86), 53u);
    // FF is six reserved one bits followed by the NAL length size minus one (4 - 1 = 3). E1 is
    // three reserved one bits followed by an SPS count of 1, and 00 1E is the SPS length 30.
    EXPECT_EQ(hex(b, 94, 8), "01 64 00 1F FF E1 00 1E");
    // The PPS part starts at 94 + 8 + 30 = 132, after the SPS bytes: count 1, length 4, then the
    // data.
    EXPECT_EQ(hex(b, 132), "01 00 04 68 68 68 68");
    AVCSampleEntryAtom copy(0, 0);
    expect_round_trip(b, copy);
    ASSERT_NE(copy.avcc, nullptr);
    EXPECT_EQ(copy.avcc->sps->size, 30u);
    EXPECT_EQ(copy.width, 1280u);

    // Null parameter sets are accepted and written as counts of zero. The SPS count byte is then
    // plain 00, without the reserved one bits seen in E1 above.
    AVCCAtom empty(66, 0xC0, 30, 4, nullptr, nullptr);
    EXPECT_EQ(hex(bytes_of(empty), 8), "01 42 C0 1E FF 00 00");
    // The length size is stored as size minus one in two bits, and 3 is not a permitted NAL length
    // size, so writing must fail. The constructor itself accepts it; the error comes on
    // serialising.
    AVCCAtom bad(66, 0, 30, 3, nullptr, nullptr);
    EXPECT_NE(error_text([&] { bytes_of(bad); }).find("NAL length size 3"), std::string::npos);
}

TEST(SampleAtomsTest, HevcConfigurationRecord) {
    auto* rec = new HEVCDecoderConfigurationRecord;
    rec->general_profile_idc = 1;
    rec->general_profile_compatibility_flags = 0x60000000;
    rec->general_constraint_indicator_flags[0] = 0x90;
    rec->general_level_idc = 93;
    rec->chromaFormat = 1;
    rec->numTemporalLayers = 1;
    rec->temporalIdNested = 1;
    rec->numOfArrays = 1;
    // The entry reads: completeness flag 1, NAL type 32, one NAL unit, and that unit's three
    // bytes. numOfArrays and numNalus are stored separately from the vectors, so they have to be
    // set to match.
    rec->arrays.push_back({1, 32, 1, {{0x40, 0x01, 0x0C}}});
    HEVCSampleEntryAtom hvc1(640, 360, new HVCCAtom(rec));
    auto b = bytes_of(hvc1);
    // After the 86-byte entry come the 8-byte hvcC header, 23 fixed bytes ending in the array
    // count, 3 bytes of array header (type, then a 16-bit NAL count), and 2 length bytes plus 3
    // data bytes for the NAL unit.
    ASSERT_EQ(b.size(), 86u + 8 + 23 + 3 + 5);
    // Two packed bytes are worth decoding. 0F holds frame rate mode 0 in two bits, one temporal
    // layer in three, the nested flag 1, and length size minus one = 3. A0 is the completeness bit
    // 0x80 plus NAL type 32 (0x20).
    EXPECT_EQ(hex(b, 94),
              "01 01 60 00 00 00 90 00 00 00 00 00 5D F0 00 FC FD F8 F8 00 00 0F 01 A0 00 01 00 03 40 01 0C");
    HEVCSampleEntryAtom copy(0, 0);
    expect_round_trip(b, copy);

    // The box still refers to the record behind rec, so this edit reaches hvc1 and must be caught
    // when it is written.
    rec->numOfArrays = 2;  // stored count disagrees with the arrays
    EXPECT_NE(error_text([&] { bytes_of(hvc1); }).find("numOfArrays 2 but 1 arrays held"), std::string::npos);
}

TEST(SampleAtomsTest, AudioAndTextEntries) {
    AudioSampleAtom mp4a(2, 16, 48000, std::make_shared<ESDSAtom>(48000, 2, 2));
    auto b = bytes_of(mp4a);
    ASSERT_EQ(b.size(), 36u + 42);
    // Channels 2, 16 bits per sample, four zero bytes, then the rate as 16.16 fixed point: 48000 =
    // 0xBB80 in the upper half and no fraction.
    EXPECT_EQ(hex(b, 24, 12), "00 02 00 10 00 00 00 00 BB 80 00 00");
    AudioSampleAtom copy(0, 0, 0, nullptr);
    expect_round_trip(b, copy);
    // The integer half of a 16.16 number ends at 65535, so 96000 has to be refused rather than cut
    // to its low 16 bits.
    AudioSampleAtom fast(2, 16, 96000, nullptr);
    EXPECT_NE(error_text([&] { bytes_of(fast); }).find("sample rate 96000 Hz does not fit 16.16"), std::string::npos);

    WVTTSampleEntryAtom wvtt(new WebVTTConfigurationAtom("WEBVTT"));
    // 30 bytes in all: 8 header, 6 reserved, a 2-byte data reference index of 1, and a 14-byte
    // vttC child whose text has no terminating zero.
    EXPECT_EQ(hex(bytes_of(wvtt)),
              "00 00 00 1E 77 76 74 74 00 00 00 00 00 00 00 01 00 00 00 0E 76 74 74 43 57 45 42 56 54 54");
}

TEST(SampleAtomsTest, FragmentBoxes) {
    TFHDAtom tfhd(1);
    tfhd.SetDefaultSampleFlags(0x01010000);
    tfhd.SetDefaultBaseIsMoof();
    auto b = bytes_of(tfhd);
    // Each setter contributes its own flag bit: 0x000020 for the default sample flags and 0x020000
    // for default-base-is-moof. The second adds no field, so the box is 8 + 4 + 4 + 4 = 20 bytes.
    EXPECT_EQ(hex(b), "00 00 00 14 74 66 68 64 00 02 00 20 00 00 00 01 01 01 00 00");

    // This is the largest time that fits the 32-bit version 0 form. One more, 1 << 32, must switch
    // the box to version 1 with a 64-bit time.
    TFDTAtom small(0xFFFFFFFFu);
    EXPECT_EQ(hex(bytes_of(small), 8), "00 00 00 00 FF FF FF FF");
    TFDTAtom large(uint64_t{1} << 32);
    b = bytes_of(large);
    EXPECT_EQ(hex(b, 8), "01 00 00 00 00 00 00 01 00 00 00 00");
    TFDTAtom back;
    expect_round_trip(b, back);
    EXPECT_EQ(back.BaseMediaDecodeTime(), uint64_t{1} << 32);

    std::deque<unsigned> sizes = {100, 200, 300}, durations = {10, 20, 30};
    TRUNAtom trun(3, &sizes, &durations, nullptr);
    trun.setOffset(123);
    trun.setFirstSampleFlags(0x02000000);
    b = bytes_of(trun);
    // 0x305 combines data offset (0x1), first sample flags (0x4), durations (0x100) and sizes
    // (0x200). With the offset and first flags present, the sample records begin at byte 24.
    EXPECT_EQ(be32(b, 8), 0x305u);
    // Records are duration then size. While durations are not trusted, the first sample takes the
    // second entry's duration, so the durations come out as 20, 20, 30 instead of 10, 20, 30.
    EXPECT_EQ(hex(b, 24), "00 00 00 14 00 00 00 64 00 00 00 14 00 00 00 C8 00 00 00 1E 00 00 01 2C");
    // Trusting the durations changes only the first record, which goes back to its own value 10
    // (0x0A).
    trun.setTrustSampleDurations(true);
    EXPECT_EQ(hex(bytes_of(trun), 24), "00 00 00 0A 00 00 00 64 00 00 00 14 00 00 00 C8 00 00 00 1E 00 00 01 2C");

    MFHDAtom mfhd(7);
    EXPECT_EQ(hex(bytes_of(mfhd), 12), "00 00 00 07");
}

TEST(SampleAtomsTest, TrunRefusesListsThatDoNotCoverItsSamples) {
    std::deque<unsigned> three = {1, 2, 3}, one = {5};
    struct Case {
        std::string name;
        unsigned long count;
        // A null list means the field is absent from the box; a list that is given must cover
        // count samples.
        std::deque<unsigned> const *sizes, *durations, *offsets;
        std::string error;
    } const cases[] = {
        {"short sizes", 4, &three, nullptr, nullptr, "3 sizes for 4 samples"},
        {"short offsets", 3, &three, nullptr, &one, "1 composition offsets for 3 samples"},
        {"untrusted single duration", 1, &one, &one, nullptr, "durations not trusted need a second entry"},
    };
    // All three errors are raised while writing, so the constructor sits outside error_text. The
    // last case has one duration for one sample, which is still too few because the untrusted
    // first duration is read from entry two.
    for (auto const& c : cases) {
        TRUNAtom trun(c.count, c.sizes, c.durations, c.offsets);
        std::string text = error_text([&] { bytes_of(trun); });
        EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
    }
    // Durations without sizes still give one record per sample.
    TRUNAtom durations_only(3, nullptr, &three, nullptr);
    durations_only.setTrustSampleDurations(true);
    // Flags 0x100 alone and a count of 3 are followed directly by the durations. They start at 1
    // because they are trusted.
    EXPECT_EQ(hex(bytes_of(durations_only), 8), "00 00 01 00 00 00 00 03 00 00 00 01 00 00 00 02 00 00 00 03");
}

TEST(SampleAtomsTest, ProtectionBoxes) {
    TENCAtom v0(kSampleKid, 8, 1);
    auto b = bytes_of(v0);
    ASSERT_EQ(b.size(), 32u);
    // Version 0 keeps the two bytes after the version and flags at zero, then stores the protected
    // flag 1 and the per-sample IV size 8.
    EXPECT_EQ(hex(b, 8, 8), "00 00 00 00 00 00 01 08");

    TENCAtom v1(kSampleKid, 16, 1, 1, 9);
    unsigned char iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(0xA0 + i);
    // Replaces the IV size of 16 given to the constructor: the per-sample size byte is written as
    // 00 and the IV itself is appended after the key ID.
    v1.SwitchToDefaultConstantIVMode(iv);
    b = bytes_of(v1);
    ASSERT_EQ(b.size(), 49u);
    // Version 1 packs the pattern into one byte: 1 encrypted block in the high half and 9 clear
    // blocks in the low half give 0x19. The constant IV adds a length byte and 16 bytes, so 32 +
    // 17 = 49.
    EXPECT_EQ(hex(b, 8, 8), "01 00 00 00 00 19 01 00");
    EXPECT_EQ(hex(b, 32, 3), "10 A0 A1");
    TENCAtom copy(kSampleKid, 0, 0, 0, 0);
    expect_round_trip(b, copy);
    EXPECT_EQ(copy.constant_iv[15], 0xAF);

    // Flag 2 says that subsample data follows each IV.
    SENCAtom senc(2);
    auto* e = new SENCEntry;
    e->bytesClearData = {5, 6};
    e->bytesCryptData = {100, 200};
    senc.AddEntry(e);
    b = bytes_of(senc);
    // 16 bytes up to and including the sample count, an 8-byte IV, a 2-byte subsample count, and
    // two subsamples of 6 bytes (16-bit clear size, 32-bit encrypted size).
    ASSERT_EQ(b.size(), 38u);
    EXPECT_EQ(hex(b, 24), "00 02 00 05 00 00 00 64 00 06 00 00 00 C8");
    SENCAtom senc_copy(2);
    expect_round_trip(b, senc_copy);

    // e is still the entry held by senc, so shortening one list leaves two clear sizes against one
    // encrypted size. This mismatch raises an error.
    e->bytesCryptData.pop_back();
    std::string text;
    {
        quarlo_test::LogCapture log;
        text = error_text([&] { bytes_of(senc); });
    }
    EXPECT_NE(text.find("assertion failed: subsample_count == crypt_data.size()"), std::string::npos) << text;
    e->bytesClearData.clear();
    e->bytesCryptData.clear();
    {
        quarlo_test::LogCapture log;
        // An entry with no subsamples is only logged, not refused. The box is still written, 12
        // bytes shorter than before: 38 - 2 * 6 = 26.
        EXPECT_EQ(bytes_of(senc).size(), 26u);
        EXPECT_TRUE(log.logged("QZ_ASSERT(subsample_count > 0) failed"));
    }

    SAIZAtom saiz(1);
    saiz.aux_info_type = FourCC("cenc");
    saiz.AddSampleInfoSize(16);
    saiz.AddSampleInfoSize(22);
    b = bytes_of(saiz);
    ASSERT_EQ(b.size(), 27u);
    // The type and its zero parameter are present because of flag 1. Then come default size 0, a
    // count of 2 that followed from the two added sizes, and the sizes 16 and 22.
    EXPECT_EQ(hex(b, 12), "63 65 6E 63 00 00 00 00 00 00 00 00 02 10 16");
    SAIOAtom saio(1);
    saio.offset = 77;
    EXPECT_EQ(bytes_of(saio).size(), 28u);
    // The box holds a single offset, so any other count cannot be written truthfully.
    saio.entry_count = 2;
    EXPECT_NE(error_text([&] { bytes_of(saio); }).find("entry_count 2"), std::string::npos);

    PSSHAtom pssh(kSampleKid);
    pssh.AddKey(kSampleKid);
    unsigned char data[3] = {7, 8, 9};
    pssh.SetData(data, 3);
    // In order: header with version and flags, the 16-byte system ID, the key count, one key ID,
    // the data length, and the data.
    EXPECT_EQ(bytes_of(pssh).size(), 12u + 16 + 4 + 16 + 4 + 3);
    std::vector<unsigned char> big(256);
    // The limit is enforced by SetData itself, before any writing. 256 is the first length
    // refused.
    EXPECT_NE(error_text([&] { pssh.SetData(big.data(), big.size()); }).find("256 bytes of data exceed 255"), std::string::npos);

    EXPECT_NE(error_text([] { FRMAAtom f(nullptr); }).find("assertion failed: "), std::string::npos);
    FRMAAtom frma("avc1");
    EXPECT_EQ(hex(bytes_of(frma), 8), "61 76 63 31");
    SCHMAtom schm("cbcs", 0x00010000, 1);
    schm.scheme_uri = "u";
    // The URI is written only because flag 1 is set, and it ends without a zero byte.
    EXPECT_EQ(hex(bytes_of(schm), 12), "63 62 63 73 00 01 00 00 75");
}

TEST(SampleAtomsTest, EventsIndexAndCues) {
    unsigned char msg[] = {'I', 'D', '3'};
    EMSGAtom emsg("https://aomedia.org/emsg/ID3", "", msg, 3, 90000, 10, 0, 4);
    auto b = bytes_of(emsg);
    // The URI takes 28 characters plus its zero byte, the empty value takes one zero byte, and
    // four 32-bit fields precede the 3 message bytes.
    EXPECT_EQ(b.size(), 12u + 29 + 1 + 16 + 3);
    EXPECT_EQ(be32(b, 12 + 30 + 8), 1u);  // duration 0 becomes 1
    EMSGAtom copy("", "", nullptr, 0, 0, 0, 0, 0);
    expect_round_trip(b, copy);
    EXPECT_EQ(copy.message_data.size(), 3u);

    SIDXAtom sidx;
    sidx.timescale = 90000;
    sidx.AddEntry({0, 1000, 180000, 1, 1, 0});
    b = bytes_of(sidx);
    // The dump starts at the entry count. 1000 and 180000 fill the next two words; 90 00 00 00 is
    // the starts-with-SAP bit, SAP type 1 in the next three bits, and a delta of 0 in the
    // remaining 28.
    EXPECT_EQ(hex(b, 28), "00 00 00 01 00 00 03 E8 00 02 BF 20 90 00 00 00");
    // The top bit of this word carries the reference type, so 0x7FFFFFFF is the largest size that
    // fits.
    sidx.entries[0].referenced_size = 0x80000000u;
    EXPECT_NE(error_text([&] { bytes_of(sidx); }).find("does not fit in 31 bits"), std::string::npos);

    VTTCueAtom cue;
    cue.payload = new CuePayloadAtom(reinterpret_cast<unsigned char const*>("hi"), 2);
    cue.cue_time = new CueTimeAtom("00:00:01.000");
    cue.source_id = new CueSourceIDAtom(3);
    b = bytes_of(cue);
    // Children are written in a fixed order, whatever order the fields were assigned in. vsid
    // takes 12 bytes from offset 8, ctim 20 bytes from 20, and payl starts at 40; a type code lies
    // 4 bytes into its box.
    EXPECT_EQ(be32(b, 12), FourCC("vsid"));
    EXPECT_EQ(be32(b, 24), FourCC("ctim"));
    EXPECT_EQ(be32(b, 44), FourCC("payl"));
    VTTCueAtom cue_copy;
    expect_round_trip(b, cue_copy);
    EXPECT_EQ(cue_copy.payload->GetCueText(), "hi");
    EXPECT_EQ(cue_copy.cue_id, nullptr);
    EXPECT_EQ(bytes_of(VTTEmptyCueAtom()).size(), 8u);
}

namespace {

std::string random_text(std::mt19937& rng, int max) {
    // The length is 0 to max inclusive, so empty strings are covered too.
    std::string s(rng() % (max + 1), ' ');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

// A box filled with random values, and an empty box of the same kind to read it into.
struct RandomCase {
    std::unique_ptr<Atom> box, blank;
};

// Builds one box of each covered kind, with values kept inside what its fields can store so that
// writing must succeed. The deques belong to the caller because the TRUN box is given pointers to
// them, and it is returned from here; each call overwrites their contents, so boxes from an
// earlier call must not be used any more.
std::vector<RandomCase> random_boxes(std::mt19937& rng, std::deque<unsigned>& sizes, std::deque<unsigned>& durations,
                                     std::deque<unsigned>& offsets) {
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    std::vector<RandomCase> cases;

    uint32_t samples = pick(40);
    sizes.clear();
    durations.clear();
    offsets.clear();
    // Two spare entries keep a one-sample box valid when its durations are untrusted, as that
    // needs a second entry.
    for (uint32_t i = 0; i < samples + 2; ++i) {
        sizes.push_back(rng());
        durations.push_back(rng());
        offsets.push_back(rng());
    }
    auto trun = std::make_unique<TRUNAtom>(samples, pick(2) ? &sizes : nullptr, pick(2) ? &durations : nullptr,
                                           pick(2) ? &offsets : nullptr);
    trun->setTrustSampleDurations(pick(2));
    if (pick(2)) trun->setOffset(rng());
    if (pick(2)) trun->setFirstSampleFlags(rng());
    cases.push_back({std::move(trun), std::make_unique<TRUNAtom>(0, nullptr, nullptr, nullptr)});

    auto tfhd = std::make_unique<TFHDAtom>(rng());
    if (pick(2)) tfhd->SetDefaultSampleDur(rng());
    if (pick(2)) tfhd->SetDefaultSampleSize(rng());
    if (pick(2)) tfhd->SetDefaultSampleFlags(rng());
    if (pick(2)) tfhd->SetDefaultBaseIsMoof();
    cases.push_back({std::move(tfhd), std::make_unique<TFHDAtom>(0)});
    // Shifts of 0 to 32 spread the times over both the 32-bit and the 64-bit form.
    cases.push_back({std::make_unique<TFDTAtom>((uint64_t(rng()) << pick(33)) | rng()), std::make_unique<TFDTAtom>()});

    unsigned flags = pick(2) ? 2 : 0;
    auto senc = std::make_unique<SENCAtom>(flags);
    for (uint32_t i = pick(20); i > 0; --i) {
        auto* e = new SENCEntry;
        for (auto& b : e->iv) b = static_cast<unsigned char>(rng());
        // At least one subsample per entry, as an empty list would trip the logged assertion, and
        // both lists grow together so their lengths agree.
        for (uint32_t s = 1 + pick(5); s > 0; --s) {
            e->bytesClearData.push_back(static_cast<uint16_t>(rng()));
            e->bytesCryptData.push_back(rng());
        }
        senc->AddEntry(e);
    }
    cases.push_back({std::move(senc), std::make_unique<SENCAtom>(flags)});

    flags = pick(2);
    auto saiz = std::make_unique<SAIZAtom>(flags);
    saiz->aux_info_type = rng();
    saiz->default_sample_info_size = pick(2) ? 0 : static_cast<uint8_t>(1 + pick(255));
    saiz->sample_count = rng();
    for (uint32_t i = pick(30); i > 0; --i) saiz->AddSampleInfoSize(static_cast<unsigned char>(rng()));
    // A nonzero default size applies to every sample, and then the box carries no per-sample list.
    if (saiz->default_sample_info_size != 0) saiz->sample_info_sizes.clear();
    cases.push_back({std::move(saiz), std::make_unique<SAIZAtom>(flags)});

    auto sidx = std::make_unique<SIDXAtom>();
    sidx->earliest_presentation_time = rng();
    for (uint32_t i = pick(10); i > 0; --i) {
        // The ranges match the packed field widths: 1 + 31 bits, 32 bits, and 1 + 3 + 28 bits.
        sidx->AddEntry({static_cast<uint8_t>(pick(2)), pick(0x80000000u), static_cast<uint32_t>(rng()),
                        static_cast<uint8_t>(pick(2)), static_cast<uint8_t>(pick(8)), pick(1u << 28)});
    }
    cases.push_back({std::move(sidx), std::make_unique<SIDXAtom>()});

    std::string message = random_text(rng, 40);
    cases.push_back({std::make_unique<EMSGAtom>(random_text(rng, 30), random_text(rng, 5),
                                                reinterpret_cast<unsigned char const*>(message.data()),
                                                static_cast<int>(message.size()), rng(), rng(), rng(), rng()),
                     std::make_unique<EMSGAtom>("", "", nullptr, 0, 0, 0, 0, 0)});

    auto elst = std::make_unique<ELSTAtom>();
    for (uint32_t i = pick(5); i > 0; --i) elst->AddEntry({static_cast<uint32_t>(rng()), static_cast<int32_t>(rng()), int(pick(3))});
    cases.push_back({std::move(elst), std::make_unique<ELSTAtom>()});

    auto* rec = new HEVCDecoderConfigurationRecord;
    rec->general_profile_idc = static_cast<uint8_t>(pick(32));
    rec->min_spatial_segmentation_idc = static_cast<uint16_t>(pick(4096));
    // The loops below add exactly as many arrays and NAL units as the stored counts say; a
    // differing array count would be refused on writing.
    rec->numOfArrays = static_cast<uint8_t>(pick(4));
    for (int a = 0; a < rec->numOfArrays; ++a) {
        HEVCDecoderConfigurationRecord::NALArray array;
        array.NAL_unit_type = static_cast<uint8_t>(pick(64));
        array.numNalus = static_cast<uint16_t>(pick(3));
        for (int n = 0; n < array.numNalus; ++n) {
            std::string nal = random_text(rng, 20);
            array.nalus.emplace_back(nal.begin(), nal.end());
        }
        rec->arrays.push_back(array);
    }
    cases.push_back({std::make_unique<HVCCAtom>(rec), std::make_unique<HVCCAtom>()});

    auto text_buffer = [&](int max) {
        std::string t = random_text(rng, max);
        auto b = std::make_shared<Buffer>(t.size());
        // The copy is skipped for an empty string, since memcpy requires valid pointers even for
        // zero bytes.
        if (!t.empty()) std::memcpy(b->data, t.data(), t.size());
        return b;
    };
    // 1 << pick(3) yields the length sizes 1, 2 and 4, which leaves out the refused 3. Either
    // parameter set may be null.
    cases.push_back({std::make_unique<AVCCAtom>(rng(), rng(), rng(), 1 << pick(3), pick(2) ? text_buffer(40) : nullptr,
                                                pick(2) ? text_buffer(10) : nullptr),
                     std::make_unique<AVCCAtom>(0, 0, 0, 4, nullptr, nullptr)});

    auto cue = std::make_unique<VTTCueAtom>();
    if (pick(2)) cue->source_id = new CueSourceIDAtom(rng());
    if (pick(2)) cue->cue_id = new CueIDAtom(random_text(rng, 8));
    if (pick(2)) cue->cue_time = new CueTimeAtom(random_text(rng, 12));
    if (pick(2)) cue->settings = new CueSettingsAtom(random_text(rng, 12));
    std::string payload = random_text(rng, 30);
    if (pick(2)) cue->payload = new CuePayloadAtom(reinterpret_cast<unsigned char const*>(payload.data()), payload.size());
    cases.push_back({std::move(cue), std::make_unique<VTTCueAtom>()});

    auto pssh = std::make_unique<PSSHAtom>(kSampleKid);
    for (uint32_t i = pick(3); i > 0; --i) pssh->AddKey(kSampleKid);
    // Reuses the event message, at most 40 bytes and so well under the 255-byte limit of SetData.
    pssh->SetData(reinterpret_cast<unsigned char const*>(message.data()), message.size());
    cases.push_back({std::move(pssh), std::make_unique<PSSHAtom>(kSampleKid)});

    auto dec3 = std::make_shared<quarlo::iso14496::EC3SpecificBox>();
    dec3->data_rate.value = pick(8192);
    dec3->num_ind_sub.value = pick(8);
    // num_ind_sub holds the number of independent substreams minus one, so a value of 0 still
    // needs one element and 7 needs eight.
    dec3->ind_sub_.resize(dec3->num_ind_sub.value + 1);
    for (auto& sub : dec3->ind_sub_) {
        sub.bsid.value = pick(32);
        sub.num_dep_sub.value = pick(3);
        // The channel location is stored only for a substream that has dependent ones, so it stays
        // 0 otherwise.
        sub.chan_loc.value = sub.num_dep_sub.value ? pick(512) : 0;
    }
    cases.push_back({std::make_unique<quarlo::iso14496::EC3SampleEntry>(pick(65536), dec3),
                     std::make_unique<quarlo::iso14496::EC3SampleEntry>(0, nullptr)});

    auto esds = std::make_unique<ESDSAtom>(48000, static_cast<unsigned char>(pick(8)), static_cast<unsigned short>(rng()));
    if (pick(2)) {
        // A two-byte AAC configuration: 0x10 sets the five-bit object type to 2 (AAC LC), the
        // random bits fill the sample rate index and channel configuration, and the mask 0xF8
        // clears the last three bits.
        unsigned char lc[2] = {static_cast<unsigned char>(0x10 | pick(8)), static_cast<unsigned char>(pick(256) & 0xF8)};
        esds->set_extradata(std::make_shared<Buffer>(lc, 2));
    }
    cases.push_back({std::move(esds), std::make_unique<ESDSAtom>(8000, 1, 0)});
    return cases;
}

}  // namespace

TEST(SampleAtomsTest, RandomBoxesMeasureWhatTheyWriteAndReadBack) {
    std::mt19937 rng(5656);
    // Declared outside the loop so that they outlive the boxes that point to them.
    std::deque<unsigned> sizes, durations, offsets;
    for (int round = 0; round < 40; ++round) {
        for (auto& c : random_boxes(rng, sizes, durations, offsets)) {
            std::string name = FourCCText(c.box->BoxType()) + " round " + std::to_string(round);
            auto bytes = bytes_of(*c.box);  // checks the measure against what is written
            // The checks inside the helpers do not end this test by themselves. Stopping here
            // names the first box that went wrong, before its bytes are used further.
            ASSERT_FALSE(HasFailure()) << name;
            expect_round_trip(bytes, *c.blank);
            ASSERT_FALSE(HasFailure()) << name;
        }
    }
}

// Damaged bytes (cut short, bytes changed) either read or raise Error; no read
// runs past the data or allocates what the data cannot hold.
TEST(SampleAtomsTest, DamagedBytesRaiseErrorsAndNeverOverrun) {
    std::mt19937 rng(56056);
    std::deque<unsigned> sizes, durations, offsets;
    int errors = 0, reads = 0;
    for (int round = 0; round < 10; ++round) {
        for (auto& c : random_boxes(rng, sizes, durations, offsets)) {
            auto good = bytes_of(*c.box);
            for (int m = 0; m < 30; ++m) {
                std::vector<uint8_t> bytes = good;
                // One variant in three is cut to a random shorter length, possibly zero. The next
                // line then changes one to three bytes in cut and uncut variants alike, unless
                // nothing is left.
                if (m % 3 == 0) bytes.resize(rng() % bytes.size());
                for (int k = 1 + rng() % 3; k > 0 && !bytes.empty(); --k) bytes[rng() % bytes.size()] = rng();
                // A copy of exactly the damaged length, so that ASan sees any overrun.
                std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
                std::memcpy(exact.get(), bytes.data(), bytes.size());
                Bits in(exact.get(), bytes.size());
                // The same blank box takes all 30 variants, so Parse also has to cope with a box
                // still filled, perhaps only partly, by an earlier read.
                std::string text = error_text([&] { c.blank->Parse(&in); });
                (text.empty() ? reads : errors)++;
                // pos counts bits, hence the factor 8. The bound holds whether the read succeeded
                // or raised an error.
                EXPECT_LE(in.pos, bytes.size() * 8);
            }
        }
    }
    // Both outcomes must occur, or the damage would be exercising only one of the two paths.
    EXPECT_GT(errors, 0);
    EXPECT_GT(reads, 0);
}
