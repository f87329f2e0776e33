// HEVC framing, profile_tier_level's constraint bytes, the sample aspect
// ratio and the slice segment header's index checks and long-term and list
// modification paths, on small hand-made inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "streams/h265.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes syntax elements most significant bit first.
class Writer {
public:
    // Emits the low n bits of v and drops higher ones, so a value too wide for its field is cut
    // without notice. With n zero nothing is written, which ue relies on for the value 0.
    // Returning the writer lets a header be chained in bitstream order.
    Writer& u(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
        return *this;
    }
    // Unsigned Exp-Golomb: v + 1 in binary, preceded by one zero fewer than it has digits. For v =
    // 4, x is 5 (101) and n ends at 2, so 00101 is written. The sum is made in 64 bits because the
    // largest uint32_t would otherwise wrap to 0.
    Writer& ue(uint32_t v) {
        uint64_t x = uint64_t{v} + 1;
        int n = 0;
        while ((x >> n) > 1) ++n;
        return u(0, n).u(x, n + 1);
    }
    // Signed values share the unsigned code: positive v goes to the odd number 2v - 1, zero and
    // negatives to the even -2v. So 1 becomes 1, -1 becomes 2 and -3 becomes 6.
    Writer& se(int32_t v) { return ue(v > 0 ? 2 * v - 1 : -2 * v); }
    size_t size() const { return bits_.size(); }
    // Padded with zero bits to whole bytes.
    Bytes bytes() const {
        Bytes out((bits_.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits_.size(); ++i)
            if (bits_[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        return out;
    }

private:
    std::vector<int> bits_;
};

// Runs a parser over data until it gives no more units. Passing headers also switches the parser
// call to the one that keeps the start code in the unit and reports its length. The parser gets a
// pointer into data, so data must outlive the loop.
std::vector<Bytes> units_of(Bytes data, int mode, std::vector<int>* headers = nullptr) {
    h265::H265Parser parser;
    parser.Initialize(data.data(), static_cast<unsigned>(data.size()), mode);
    std::vector<Bytes> units;
    while (true) {
        int header = 0;
        auto unit = headers != nullptr ? parser.GetNextNALWithHeader(&header) : parser.GetNextNAL();
        // Only a missing unit ends the loop. A unit of size zero still counts and is stored as an
        // empty vector, which the cases with {} in their expected list depend on.
        if (!unit) break;
        units.emplace_back(unit->data, unit->data + unit->size);
        if (headers != nullptr) headers->push_back(header);
    }
    return units;
}

// In mode 1 units are cut at start codes, in mode 2 by a four-byte big-endian length. The prefix
// 00 00 01 00 therefore means 256 bytes in mode 2, and with only 10 left no unit comes out,
// although the same bytes begin like a start code.
TEST(H265ParserTest, CutsUnitsInBothFramings) {
    Bytes const A = {0x40, 0x01}, B = {0x42, 0x01, 0x07};
    struct Case {
        char const* what;
        Bytes data;
        int mode;
        std::vector<Bytes> units;
    } const cases[] = {
        {"four-byte then three-byte start code", {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0x07}, 1, {A, B}},
        {"three-byte then four-byte: the zero stays with A", {0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0x07}, 1,
         {{0x40, 0x01, 0x00}, B}},
        {"no start code", {0x40, 0x01, 0, 0, 2}, 1, {}},
        {"bytes before the first start code are dropped", {9, 9, 0, 0, 1, 0x40, 0x01}, 1, {A}},
        {"start code as the last three bytes", {0, 0, 1, 0x40, 0x01, 0, 0, 1}, 1, {A, {}}},
        {"length-prefixed, a zero length, the last unit ends the data",
         {0, 0, 0, 2, 0x40, 0x01, 0, 0, 0, 0, 0, 0, 0, 3, 0x42, 0x01, 0x07}, 2, {A, {}, B}},
        {"a prefix 00 00 01 00 with 10 bytes after it", {0, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 2, {}},
        {"fewer than 4 bytes where a prefix is due", {0, 0, 0, 2, 0x40, 0x01, 0, 0}, 2, {A}},
        {"empty length-prefixed data", {}, 2, {}},
        {"an unknown mode", {0, 0, 1, 0x40, 0x01}, 3, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(units_of(c.data, c.mode), c.units);
    }

    std::vector<int> headers;
    auto units = units_of({0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0x07}, 1, &headers);
    EXPECT_EQ(units, (std::vector<Bytes>{{0, 0, 0, 1, 0x40, 0x01}, {0, 0, 1, 0x42, 0x01, 0x07}}));
    EXPECT_EQ(headers, (std::vector<int>{4, 3}));
    headers.clear();
    // Same data as the second case above, but the extra zero changes sides: here it belongs to the
    // four-byte start code of the second unit, while GetNextNAL leaves it at the end of the first.
    units = units_of({0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0x07}, 1, &headers);
    EXPECT_EQ(units, (std::vector<Bytes>{{0, 0, 1, 0x40, 0x01}, {0, 0, 0, 1, 0x42, 0x01, 0x07}}));
    EXPECT_EQ(headers, (std::vector<int>{3, 4}));
}

TEST(H265ProfileTierLevelTest, KeepsTheConstraintBytesAndReadsOnFromTheCompatibilityFlags) {
    Writer w;
    w.u(0, 2).u(0, 1).u(1, 5);                          // space, tier, profile_idc 1
    // Flag j is bit 31 - j of this word, so 0x60000000, with bits 30 and 29 set, turns on flags 1
    // and 2.
    w.u(0x60000000, 32);                                // compatibility flags 1 and 2
    // These fields add up to 4 + 43 + 1 = 48 bits, the six constraint bytes. The source flags 1001
    // and the first four reserved zeros make the first byte 0x90.
    w.u(1, 1).u(0, 1).u(0, 1).u(1, 1).u(0, 43).u(0, 1); // source flags 1, 0, 0, 1; reserved; inbld
    w.u(93, 8);                                         // level
    Bytes bytes = w.bytes();
    Bits r(bytes.data(), bytes.size());
    h265::ProfileTierLevel ptl(1, 0);
    ptl.Parse(&r);
    uint8_t const expected[6] = {0x90, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(ptl.general_constraint_indicator_flags, expected, 6));
    EXPECT_EQ(ptl.general_profile_idc, 1u);
    EXPECT_EQ(ptl.general_profile_compatibility_flag[1], 1u);
    EXPECT_EQ(ptl.general_profile_compatibility_flag[2], 1u);
    EXPECT_EQ(ptl.general_progressive_source_flag, 1u);
    EXPECT_EQ(ptl.general_frame_only_constraint_flag, 1u);
    EXPECT_EQ(ptl.general_level_idc, 93u);
    // Shows that the constraint bytes are consumed once although they are exposed both raw and as
    // single flags; a second read would leave the position, and the level, off.
    EXPECT_EQ(r.pos, w.size());
}

TEST(H265SpsTest, SampleAspectRatioFollowsTableE1) {
    struct Case {
        uint32_t present, idc;
        uint16_t sar_w, sar_h;
        unsigned short w, h;
    } const cases[] = {{1, 1, 0, 0, 1, 1},      {1, 13, 0, 0, 160, 99}, {1, 14, 0, 0, 4, 3}, {1, 16, 0, 0, 2, 1},
                       {1, 255, 4, 3, 4, 3},    {1, 200, 4, 3, 0, 0},   {1, 0, 0, 0, 0, 0},  {0, 14, 0, 0, 0, 0}};
    // Index 255 takes the explicit width and height. Index 200 yields 0:0 even with 4:3 stored
    // beside it, and an absent aspect ratio yields 0:0 whatever the index says.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.idc);
        h265::SPS sps;
        sps.vui_parameters_present_flag = 1;
        sps.vui_parameters = std::make_unique<h265::VuiParameters>(0);
        sps.vui_parameters->aspect_ratio_info_present_flag = c.present;
        sps.vui_parameters->aspect_ratio_idc = c.idc;
        sps.vui_parameters->sar_width = c.sar_w;
        sps.vui_parameters->sar_height = c.sar_h;
        // Starting from 9 makes a call that leaves its outputs untouched fail, since 9 is in none
        // of the expected results.
        unsigned short w = 9, h = 9;
        h265::GetSarValues(&sps, w, h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
    unsigned short w = 9, h = 9;
    h265::GetSarValues(nullptr, w, h);
    EXPECT_EQ(w + h, 0);
}

TEST(H265SpsTest, SegmentAddressWidthsFromThePictureSize) {
    // 1080 / 64 is 16.9, so 17 rows of 30 blocks make 510 addresses, which fit in 9 bits (512).
    // The exact powers 1 and 4 below check that the result isn't rounded up one too far.
    EXPECT_EQ(h265::CeilLog2(30 * 17), 9u);    // 1920x1080, 64x64 CTBs
    EXPECT_EQ(h265::CeilLog2(80 * 45), 12u);   // 1280x720, 16x16 CTBs
    EXPECT_EQ(h265::CeilLog2(1), 0u);
    EXPECT_EQ(h265::CeilLog2(4), 2u);
    EXPECT_EQ(h265::CeilLog2(5), 3u);
}

// An SPS and PPS for P slices with 4-bit picture order counts, built as
// records; each case changes what it tests.
struct Sets {
    h265::SPS sps;
    h265::PPS pps;
    // Both maps point at the records in this same object, so a test can alter sps or pps after
    // construction and the parser sees the change. The key 0 matches the ids the headers refer to.
    std::map<unsigned int, h265::SPS*> spsMap{{0, &sps}};
    std::map<unsigned int, h265::PPS*> ppsMap{{0, &pps}};

    Sets() {
        sps.pic_width_in_luma_samples = 64;
        sps.pic_height_in_luma_samples = 64;
        sps.chroma_format_idc = 1;
        sps.num_short_term_ref_pic_sets = 1;
        // The single short-term set has two earlier pictures, both used by the current one. They
        // supply the 2 in the picture total that sizes the list modification entries.
        sps.derived.NumNegativePics[0] = 2;
        sps.derived.NumDeltaPocs[0] = 2;
        sps.derived.UsedByCurrPicS0[0] = {{0, 1}, {1, 1}};
    }
    // Header start of a first P slice in a TRAIL_R unit, POC lsb 5, SPS set.
    static Writer p_slice() {
        Writer w;
        // The last bit chooses a set from the SPS. With just one set there its index takes no
        // bits, so what a test appends starts at the next syntax element; with three sets the test
        // must add a two-bit index first.
        w.u(1, 1).ue(0).ue(1).u(5, 4).u(1, 1);
        return w;
    }
    void parse(h265::SliceSegmentHeader& header, Writer const& w, uint32_t type = 1) {
        Bytes bytes = w.bytes();
        Bits r(bytes.data(), bytes.size());
        h265::NAL nal;
        nal.header.nal_unit_type = type;
        header.Parse(&nal, &ppsMap, &spsMap, &r);
        // Reached only when Parse returns; if it raises, end keeps its earlier value.
        end = r.pos;
    }
    uint64_t end = 0;
};

TEST(H265SliceSegmentHeaderTest, LongTermEntriesAndListModification) {
    Sets s;
    s.sps.long_term_ref_pics_present_flag = 1;
    s.sps.num_long_term_ref_pics_sps = 1;  // lt_idx_sps is not coded
    s.sps.long_term_ref_pics_sps = {{7, 1}};
    s.pps.lists_modification_present_flag = 1;
    // Since the override flag is written as 0, this default decides how many list entries are
    // read: 1 + 1 = 2.
    s.pps.num_ref_idx_l0_default_active_minus1 = 1;
    Writer w = Sets::p_slice();
    w.ue(1).ue(1);                     // num_long_term_sps, num_long_term_pics
    w.u(0, 1);                         // entry 0 from the SPS; no MSB
    w.u(9, 4).u(0, 1).u(1, 1).ue(2);   // entry 1: poc lsb 9, unused, MSB cycle 2
    w.u(0, 1);                         // num_ref_idx_active_override_flag
    // Three candidate pictures need CeilLog2(3) = 2 bits per entry. Long-term entry 1 is marked
    // unused and adds nothing to the total; counting it would give 4, which also takes two bits,
    // so the total is checked separately below.
    w.u(1, 1).u(2, 2).u(1, 2);         // two 2-bit entries: NumPicTotalCurr is 2 + 1
    w.ue(0).se(-3);                    // five_minus_max_num_merge_cand, slice_qp_delta
    size_t body = w.size();
    // The header proper ends at bit 38, so a one and a single zero align it to 40. The parser has
    // to consume both for its end position to match.
    w.u(1, 1);
    while (w.size() % 8) w.u(0, 1);
    h265::SliceSegmentHeader h;
    s.parse(h, w);
    EXPECT_EQ(s.end, w.size());
    EXPECT_GT(w.size(), body);
    EXPECT_EQ(h.lt_idx_sps, std::vector<uint32_t>{0});
    // Holds just the entry coded in the header, whereas the MSB cycles have one value per
    // long-term picture, SPS entries first. Index 0 here thus belongs to index 1 there and in the
    // derived arrays.
    EXPECT_EQ(h.poc_lsb_lt, std::vector<uint32_t>{9});
    EXPECT_EQ(h.delta_poc_msb_cycle_lt, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(s.sps.derived.PocLsbLt[0], 7u);
    EXPECT_EQ(s.sps.derived.UsedByCurrPicLt[0], 1u);
    EXPECT_EQ(s.sps.derived.PocLsbLt[1], 9u);
    EXPECT_EQ(h.GetNumPicTotalCurr(&s.pps, &s.sps), 3);
    ASSERT_TRUE(h.ref_pic_lists_modification);
    EXPECT_EQ(h.ref_pic_lists_modification->list_entry_l0, (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(h.slice_qp_delta, -3);
}

TEST(H265SliceSegmentHeaderTest, AlignmentReadsAWholeByteAfterAByteBoundary) {
    Sets s;
    s.sps.num_short_term_ref_pic_sets = 0;
    // IDR I slice: first flag, no_output flag, pps id, slice_type 2, qp delta:
    // 1 + 1 + 1 + 3 + 2 bits = 8, then a whole alignment byte.
    Writer w;
    w.u(1, 1).u(0, 1).ue(0).ue(2).se(1).u(0x80, 8);
    h265::SliceSegmentHeader h;
    // An IDR unit carries the no_output flag but no picture order count or reference sets, so the
    // writer goes from slice type straight to the QP delta.
    s.parse(h, w, h265::NALUnitHeader::kIdrWRadl);
    EXPECT_EQ(s.end, 16u);
    EXPECT_EQ(h.slice_type, 2u);
    EXPECT_EQ(h.slice_qp_delta, 1);
}

TEST(H265SliceSegmentHeaderTest, MissingSetsAndIndicesOutOfRangeRaise) {
    {
        Sets s;
        s.ppsMap.clear();
        s.ppsMap[2] = &s.pps;
        s.ppsMap[5] = &s.pps;
        h265::SliceSegmentHeader h;
        // Capture must begin before the parse that prints, and GetCapturedStderr must end it
        // before the next block starts another, as GoogleTest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        std::string text = quarlo_test::error_text([&] { s.parse(h, Sets::p_slice()); });
        // The engine's log of the failure follows on the same stream.
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("NO PPS?!?! wanted 0\n\nPPS HAVE 2\nPPS HAVE 5\n", 0), 0u);
        EXPECT_NE(text.find("PPS 0"), std::string::npos) << text;
    }
    {
        Sets s;
        s.spsMap.clear();
        h265::SliceSegmentHeader h;
        testing::internal::CaptureStderr();
        std::string text = quarlo_test::error_text([&] { s.parse(h, Sets::p_slice()); });
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("NO SPS?!?! wanted 0\n\n", 0), 0u);
        EXPECT_NE(text, "");
    }
    {
        Sets s;
        s.sps.num_short_term_ref_pic_sets = 3;
        Writer w = Sets::p_slice();
        // Three sets need a two-bit index, which can also hold the invalid value 3. The 32 zero
        // bits after it keep the data from running out, so the error comes from the index check.
        w.u(3, 2).u(0, 32);  // short_term_ref_pic_set_idx 3 of 3 sets
        h265::SliceSegmentHeader h;
        EXPECT_NE(quarlo_test::error_text([&] { s.parse(h, w); }).find("short-term set 3 of 3"), std::string::npos);
    }
    {
        Sets s;
        s.sps.long_term_ref_pics_present_flag = 1;
        s.sps.num_long_term_ref_pics_sps = 3;
        s.sps.long_term_ref_pics_sps = {{1, 1}, {2, 1}, {3, 0}};
        Writer w = Sets::p_slice();
        w.ue(1).ue(0).u(3, 2).u(0, 32);  // lt_idx_sps 3 of 3 entries
        h265::SliceSegmentHeader h;
        EXPECT_NE(quarlo_test::error_text([&] { s.parse(h, w); }).find("long-term entry 3 of 3"), std::string::npos);
    }
    {
        Sets s;  // a header cut short
        h265::SliceSegmentHeader h;
        // Padding turns these two bits into 11000000. The six zeros are then read as the start of
        // the slice type, whose terminating one never comes.
        EXPECT_NE(quarlo_test::error_text([&] { s.parse(h, Writer().u(1, 1).ue(0)); }), "");
    }
}

// Extensions FFmpeg does not read: the multilayer PPS extension with a
// colour mapping table whose root octant splits, and the 3D PPS extension
// with value flags and a delta_dlt.
TEST(H265PpsExtensionTest, MultilayerColourMappingAnd3dDepthLookupTables) {
    Writer w;
    w.ue(0).ue(0).u(0, 1).u(0, 1).u(0, 3).u(0, 1).u(0, 1).ue(0).ue(0).se(0);  // up to init_qp_minus26
    w.u(0, 1).u(0, 1).u(0, 1).se(0).se(0).u(0, 1).u(0, 1).u(0, 1).u(0, 1);    // .. transquant bypass
    w.u(0, 1).u(0, 1).u(0, 1).u(0, 1).u(0, 1).u(0, 1).ue(0).u(0, 1);           // .. header extension
    w.u(1, 1).u(0, 1).u(1, 1).u(1, 1).u(0, 1).u(0, 4);                          // multilayer and 3D
    // Multilayer: one reference layer (id 5) with scaled offsets and phases.
    w.u(1, 1).u(1, 1).u(7, 6).ue(1).u(5, 6);
    // Four signed offsets, a zero flag for the reference region, then four phases. The parsed
    // values are keyed by the layer id 5 and not by loop position, hence the at(5) lookups below.
    w.u(1, 1).se(-1).se(2).se(-3).se(4).u(0, 1).u(1, 1).ue(1).ue(2).ue(3).ue(4);
    w.u(1, 1);                                       // colour mapping
    w.ue(0).u(9, 6).u(1, 2).u(0, 2);                 // one layer, octant depth 1, one Y part
    w.ue(0).ue(0).ue(0).ue(0).u(3, 2).u(3, 2);       // res_coeff_r width 9 - 3 - 3 = 3
    w.se(1).se(-1);                                  // adapt thresholds (depth 1)
    w.u(1, 1);                                       // root split into eight octants
    for (int child = 0; child < 8; ++child) {
        for (int j = 0; j < 4; ++j) {
            // Only the fourth vertex of the last octant has residuals; the other 31 flags are
            // zero. A slip anywhere in the walk over the children would move the values to another
            // key.
            bool coded = child == 7 && j == 3;
            w.u(coded ? 1 : 0, 1);
            if (coded)
                for (int c = 0; c < 3; ++c)  // q, r and (q or r being set) the sign
                    w.ue(c).u(c == 2 ? 0 : 5, 3).u(c == 2 ? 1 : 0, 1);
        }
    }
    // 3D: two depth layers at 8 bits: 256 value flags, then a delta_dlt of two values.
    w.u(1, 1).u(1, 6).u(0, 4);
    w.u(1, 1).u(0, 1).u(1, 1);
    for (int j = 0; j < 256; ++j) w.u(j % 3 == 0, 1);
    w.u(1, 1).u(1, 1);                               // predicted: a delta_dlt
    // With only two values, the minimum difference isn't coded and is inferred as max_diff - 1 =
    // 39. As 40 is not above 39 + 1, no per-value differences follow either, so the list stays
    // empty.
    w.u(2, 8).u(40, 8).u(17, 8);                     // two values, max_diff 40, first 17
    size_t end = w.size();
    // Ones beyond the end give an overlong read real data to consume, so it shows up as a wrong
    // position against the end saved before them.
    w.u(0xFF, 8);
    Bytes bytes = w.bytes();
    Bits r(bytes.data(), bytes.size());
    h265::PPS pps;
    pps.Parse(&r);
    EXPECT_EQ(r.pos, end);
    ASSERT_TRUE(pps.pps_multilayer_extension && pps.pps_3d_extension);
    EXPECT_FALSE(pps.pps_range_extension || pps.pps_scc_extension);
    auto const& ml = *pps.pps_multilayer_extension;
    EXPECT_EQ(ml.pps_scaling_list_ref_layer_id, 7u);
    EXPECT_EQ(ml.scaled_ref_layer_bottom_offset.at(5), 4);
    EXPECT_EQ(ml.phase_ver_chroma_plus8.at(5), 4u);
    ASSERT_TRUE(ml.colour_mapping_table && ml.colour_mapping_table->octants);
    auto const& root = *ml.colour_mapping_table->octants;
    EXPECT_EQ(root.inpLength, 2u);
    EXPECT_EQ(root.split_octant_flag, 1u);
    auto const& last = *root.octants[1][1][1];
    EXPECT_EQ(last.inpDepth, 1u);
    EXPECT_EQ(last.inpLength, 1u);
    EXPECT_EQ(last.idxY, 1u);
    EXPECT_EQ(last.idxCr, 1u);
    EXPECT_EQ(last.res_coeff_r.at({1, 1, 1, 3, 1}), 5u);
    // The sign is read if either part is nonzero: component 0 has quotient 0 and remainder 5,
    // component 2 has quotient 2 and remainder 0. Testing only one part would lose one of these
    // signs.
    EXPECT_EQ(last.res_coeff_s.count({1, 1, 1, 3, 0}), 1u);
    EXPECT_EQ(last.res_coeff_s.at({1, 1, 1, 3, 2}), 1u);
    auto const& d3 = *pps.pps_3d_extension;
    ASSERT_EQ(d3.dlt_value_flag.size(), 2u);
    EXPECT_EQ(d3.dlt_value_flag[0].size(), 256u);
    EXPECT_EQ(d3.dlt_val_flags_present_flag, (std::vector<uint32_t>{1, 0}));
    auto const& delta = d3.delta_dlt.at(1);
    EXPECT_EQ(delta.max_diff, 40u);
    EXPECT_EQ(delta.min_diff_minus1, 39u);
    EXPECT_EQ(delta.delta_dlt_val0, 17u);
    EXPECT_TRUE(delta.delta_val_diff_minus_min.empty());
}

TEST(H265SpsTest, ChromaSubsamplingAndInheritedSubLayerOrdering) {
    for (uint32_t idc : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(idc);
        Writer w;
        w.u(0, 4).u(2, 3).u(1, 1);                                // vps id, 3 sub-layers
        w.u(0, 8).u(0x40000000, 32).u(0, 48).u(60, 8);            // general profile 0, level 60
        // Two lower sub-layers take two flags each, and the six unused slots up to eight take two
        // reserved bits each: 4 + 12 = 16 bits.
        w.u(0, 2).u(0, 2).u(0, 2).u(0, 2).u(0, 2).u(0, 2).u(0, 2).u(0, 2);   // no sub-layer info; reserved
        w.ue(0).ue(idc);
        // Only 4:4:4 codes the separate colour plane flag; writing it for the others would shift
        // the picture size that follows.
        if (idc == 3) w.u(0, 1);
        w.ue(64).ue(64).u(0, 1).ue(0).ue(0).ue(0);
        w.u(0, 1).ue(4).ue(2).ue(7);                              // ordering for the top sub-layer only
        Bytes bytes = w.bytes();
        h265::SPS sps;
        Bits r(bytes.data(), bytes.size());
        // The data stops on purpose, so Parse raises. The checks below read what it had stored by
        // then, and therefore depend on the chroma factors and the copied ordering values being
        // set as soon as their fields are read.
        EXPECT_NE(quarlo_test::error_text([&] { sps.Parse(&r); }), "");  // cut after the ordering
        EXPECT_EQ(sps.derived.SubWidthC, idc == 1 || idc == 2 ? 2 : 1);
        EXPECT_EQ(sps.derived.SubHeightC, idc == 1 ? 2 : 1);
        // With the flag at 0 the ordering values are coded once, for the highest sub-layer, and
        // the lower two inherit them, giving three equal entries.
        EXPECT_EQ(sps.sps_max_dec_pic_buffering_minus1, (std::vector<uint32_t>{4, 4, 4}));
        EXPECT_EQ(sps.sps_max_latency_increase_plus1, (std::vector<uint32_t>{7, 7, 7}));
    }
}

}  // namespace
