/*
 * Checks that the MPEG-4 descriptor and Dolby audio boxes serialise to exact bytes and survive
 * parsing. Boxes are built from codec parameters, written through bytes_of and compared as hex
 * from a chosen offset. Round trips parse those bytes into a box built with different values or no
 * child box, so a field the parser skipped would show up. Inputs that cannot be encoded must raise
 * an error.
 */
#include "mp4/iso14496.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "mp4_test_util.h"
#include "support/test_support.h"

using mp4_test::bytes_of;
using mp4_test::expect_round_trip;
using mp4_test::hex;
using namespace quarlo::iso14496;

namespace {

// A payload's size() counts bits, so it is rounded up to whole bytes here.
std::vector<uint8_t> saved(IPayload const& p) {
    std::vector<uint8_t> out((p.size() + 7) / 8);
    Bits bits(out.data(), out.size());
    p.save(bits);
    return out;
}

AudioSpecificConfig_AAC_LC& asc_of(ESDSAtom& esds) {
    return esds.es.fields().decConfig.payload<DecoderConfigDescriptor::Payload>()->decSpecificInfo.config();
}

}  // namespace

TEST(Iso14496Test, LengthFieldUsesTheShortestForm) {
    struct Case {
        uint64_t value;
        std::string bytes;
    } const cases[] = {
        {0, "00"}, {127, "7F"}, {128, "81 00"}, {16383, "FF 7F"}, {16384, "81 80 00"}, {(1u << 28) - 1, "FF FF FF 7F"},
    };
    for (auto const& c : cases) {
        LengthField f(c.value);
        auto b = saved(f);
        EXPECT_EQ(hex(b), c.bytes) << c.value;
        LengthField back;
        Bits in(b.data(), b.size());
        ASSERT_TRUE(back.load(in));
        EXPECT_EQ(back.value, c.value);
    }
    try {
        // Four groups of seven bits hold at most 2^28 - 1, so this value would need a fifth byte.
        LengthField(1u << 28).size();
        ADD_FAILURE() << "2^28 accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "illegal LengthField");
    }
}

TEST(Iso14496Test, EsdsAnnouncesAacLcWithoutSbr) {
    ESDSAtom esds(48000, 2, 2);
    auto b = bytes_of(esds);
    // 12 bytes of full box header, 2 of tag and length, then 0x1C = 28 of descriptor content.
    ASSERT_EQ(b.size(), 42u);
    // The sync extension 0x2B7 with SBR signalled absent: ffmpeg writes the same.
    EXPECT_EQ(hex(b, 12),
              "03 1C 00 02 00 04 14 40 15 00 00 00 00 00 00 00 00 00 00 00 05 05 11 90 56 E5 00 06 01 02");

    struct Case {
        unsigned rate, index;
    } const cases[] = {{44100, 4}, {24000, 6}, {8000, 11}, {96000, 0}, {88200, 1}};
    for (auto const& c : cases) {
        ESDSAtom e(c.rate, 2, 1);
        EXPECT_EQ(asc_of(e).samplingFrequencyIndex.value, c.index) << c.rate;
        EXPECT_EQ(asc_of(e).extension.sbrPresentFlag.value, 0u) << c.rate;
    }
    try {
        // The rate has no index in the table; the message is compared exactly, including its
        // double space.
        ESDSAtom e(1000, 2, 1);
        ADD_FAILURE() << "1000 Hz accepted";
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(e.what(), "map::at:  key not found");
    }
    // The channel configuration has four bits, so 15 is the largest value it can hold.
    EXPECT_NE(quarlo_test::error_text([] { ESDSAtom e(48000, 16, 1); }).find("16 channels"), std::string::npos);

    ESDSAtom copy(8000, 1, 9);
    expect_round_trip(b, copy);
    EXPECT_EQ(copy.es.fields().ES_ID.value, 2u);
    // Index 3 is 48000 Hz, replacing the 8000 Hz the copy was built with.
    EXPECT_EQ(asc_of(copy).samplingFrequencyIndex.value, 3u);
}

TEST(Iso14496Test, ExtradataReplacesTheConfigOnlyWhenItIsAacLc) {
    ESDSAtom esds(44100, 2, 1);
    esds.set_extradata(nullptr);
    auto before = bytes_of(esds);

    unsigned char he_aac[] = {0x2B, 0x92, 0x08, 0x00};  // audioObjectType 5
    esds.set_extradata(std::make_shared<Buffer>(he_aac, sizeof he_aac));
    EXPECT_EQ(hex(bytes_of(esds)), hex(before));
    // 0x12 is 00010 010: the object type is complete, but only three of the four frequency index
    // bits are present.
    unsigned char short_config[] = {0x12};  // runs out inside the leading fields
    esds.set_extradata(std::make_shared<Buffer>(short_config, sizeof short_config));
    EXPECT_EQ(hex(bytes_of(esds)), hex(before));

    unsigned char lc[] = {0x12, 0x10};  // AAC LC, 44100 Hz, stereo, no extension
    esds.set_extradata(std::make_shared<Buffer>(lc, sizeof lc));
    auto b = bytes_of(esds);
    EXPECT_EQ(hex(b, 32), "05 02 12 10 06 01 02");
    // The config shrinks from five bytes to two because the sync extension is gone.
    EXPECT_EQ(b.size(), 42u - 3);
}

TEST(Iso14496Test, DolbyBoxes) {
    auto dac3 = std::make_shared<AC3SpecificBox>();
    EXPECT_EQ(hex(bytes_of(*dac3)), "00 00 00 0B 64 61 63 33 00 00 00");
    dac3->fscod.value = 1;
    dac3->bsid.value = 8;
    dac3->acmod.value = 7;
    dac3->lfeon.value = 1;
    dac3->bit_rate_code.value = 14;
    EXPECT_EQ(hex(bytes_of(*dac3), 8), "50 3D C0");  // 01 01000 000 111 1 01110 00000

    auto dec3 = std::make_shared<EC3SpecificBox>();
    dec3->ind_sub_.resize(1);
    // 8 header bytes, 2 for data_rate and num_ind_sub, 3 for the substream; a nonzero num_dep_sub
    // adds chan_loc and a fourth substream byte.
    EXPECT_EQ(bytes_of(*dec3).size(), 13u);
    dec3->data_rate.value = 448;
    dec3->ind_sub_[0].num_dep_sub.value = 1;
    dec3->ind_sub_[0].chan_loc.value = 0x100;
    // 448 << 3 is 0x0E00, and num_dep_sub 1 above the nine chan_loc bits gives 0x0300.
    EXPECT_EQ(hex(bytes_of(*dec3), 8), "0E 00 00 00 03 00");
    dec3->num_ind_sub.value = 1;  // announces two substreams, holds one
    EXPECT_NE(quarlo_test::error_text([&] { bytes_of(*dec3); }).find("num_ind_sub 1 announces 2 substreams but 1"),
              std::string::npos);
    // The field stores the count minus one; the box is reused in the sample entry below, so it
    // must match its single substream again.
    dec3->num_ind_sub.value = 0;

    AC3SampleEntry ac3(48000, dac3);
    auto b = bytes_of(ac3);
    ASSERT_EQ(b.size(), 36u + 11);
    EXPECT_EQ(hex(b, 4, 32), "61 63 2D 33 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 02 00 10 00 00 00 00 BB 80 00 00");
    AC3SampleEntry ac3_copy(0, nullptr);
    expect_round_trip(b, ac3_copy);
    EXPECT_EQ(ac3_copy.dac3_->bit_rate_code.value, 14u);

    EC3SampleEntry ec3(44100, dec3);
    b = bytes_of(ec3);
    EC3SampleEntry ec3_copy(0, nullptr);
    expect_round_trip(b, ec3_copy);
    EXPECT_EQ(ec3_copy.sample_rate, 44100u);
    EXPECT_EQ(ec3_copy.dec3_->ind_sub_[0].chan_loc.value, 0x100u);

    // Without its specific box the entry ends after its fixed fields.
    quarlo_test::LogCapture log;
    EC3SampleEntry bare(48000, nullptr);
    EXPECT_EQ(bytes_of(bare).size(), 36u);
    EXPECT_TRUE(log.logged("QZ_ASSERT(dec3_) failed"));
}
