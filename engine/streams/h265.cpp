// HEVC NAL units, parameter sets, their extensions and slice segment headers.
#include "streams/h265.h"

#include <algorithm>
#include <cstdio>

#include "core/exception.h"

namespace h265 {

namespace {

// u(n) of a width that the stream itself may give: wider than 32 bits cannot
// be held and means corrupt data.
uint32_t u(Bits* r, uint64_t n) {
    // The check comes before the read because n is often computed from earlier syntax elements,
    // such as offset_len_minus1 + 1, and the narrowing casts to int and uint32_t below are only
    // lossless up to 32 bits. Callers can therefore pass an unchecked 64-bit width and rely on
    // this to stop the parse.
    if (n > 32) QZ_FAIL("HEVC syntax element of %ju bits; at most 32 are supported", static_cast<uintmax_t>(n));
    return static_cast<uint32_t>(r->read_bits(static_cast<int>(n)));
}
uint32_t flag(Bits* r) { return static_cast<uint32_t>(r->read_bits(1)); }
uint32_t ue(Bits* r) { return r->read_ue(); }
int32_t se(Bits* r) { return r->read_se(); }

// An extension record for its owner when its flag is set.
template <class Extension, class Owner>
void parse_extension(uint32_t present, std::unique_ptr<Extension>& slot, Owner* owner, Bits* r) {
    // The slot keeps whatever it held when the flag is clear, so other code tests the pointer
    // rather than the flag.
    if (!present) return;
    // The record is stored in the owner's slot before it is parsed. PPS3dExtension::Parse depends
    // on this order, since DeltaDlt::Parse reaches back through pps->pps_3d_extension while that
    // extension is still being read and fails when the slot is empty.
    slot = std::make_unique<Extension>(owner);
    slot->Parse(r);
}

}  // namespace

// Smallest n with 2^n >= x, found by counting up: 5 gives 3, 8 gives 3, and both 0 and 1 give 0.
// The n < 64 test keeps the shift defined, so values above 2^63 end at 64. Callers use it for
// fields whose width depends on how many choices exist.
uint32_t CeilLog2(uint64_t x) {
    uint32_t n = 0;
    while (n < 64 && (uint64_t{1} << n) < x) ++n;
    return n;
}

// ---------------------------------------------------------------- framing

void H265Parser::Initialize(unsigned char* data, unsigned int size, int mode) { units_.Initialize(data, size, mode); }
// Splitting the stream into units is left entirely to units_, so Initialize has to supply the data
// before any of these getters is called. The variants differ only in the framing that they ask
// units_ for.
std::shared_ptr<Buffer> H265Parser::GetNextNAL() { return units_.GetNextNAL(); }
std::shared_ptr<Buffer> H265Parser::GetNextAnnexbNAL() { return units_.GetNextAnnexbNAL(); }
std::shared_ptr<Buffer> H265Parser::GetNextAvccNAL() { return units_.GetNextAvccNAL(); }
std::shared_ptr<Buffer> H265Parser::GetNextNALWithHeader(int* headerLength) {
    return units_.GetNextNALWithHeader(headerLength);
}

// ---------------------------------------------------------------- NAL unit header

NALUnitHeader::~NALUnitHeader() = default;

// Reads exactly 16 bits, 1 + 6 + 6 + 3. The bytes 0x40 0x01, for example, give type 32, layer 0
// and nuh_temporal_id_plus1 1. The temporal id is kept in its coded plus-one form.
void NALUnitHeader::Parse(Bits* r) {
    forbidden_zero_bit = flag(r);
    nal_unit_type = u(r, 6);
    nuh_layer_id = u(r, 6);
    nuh_temporal_id_plus1 = u(r, 3);
}

// Only the header is consumed, which leaves the reader at the first payload bit for the parser of
// the specific unit type. A false result means the forbidden bit was set; the header fields are
// filled in even then.
bool NAL::Parse(Bits* r) {
    header.Parse(r);
    return header.forbidden_zero_bit == 0;
}

// Two separate ranges are tested, so the reserved types lying between RASL_R and BLA_W_LP, and
// those above CRA, count as non-VCL.
bool NAL::IsVcl() const {
    uint32_t t = header.nal_unit_type;
    return t <= NALUnitHeader::kRaslR || (t >= NALUnitHeader::kBlaWLp && t <= NALUnitHeader::kCraNut);
}

// ---------------------------------------------------------------- profile_tier_level

ProfileTierLevel::ProfileTierLevel(uint32_t profilePresentFlag, uint32_t maxNumSubLayersMinus1)
    : profilePresentFlag(profilePresentFlag), maxNumSubLayersMinus1(maxNumSubLayersMinus1) {}

namespace {

// The 44 bits after the compatibility flags (source flags, constraint flags,
// reserved bits, inbld), shared by the general and sub-layer forms.
struct ConstraintFields {
    // One plain record serves both forms because the general values live in scalars and the
    // sub-layer values in arrays. ProfileTierLevel::Parse copies each field to its destination
    // after the parse.
    uint32_t progressive_source_flag, interlaced_source_flag, non_packed_constraint_flag, frame_only_constraint_flag;
    uint32_t max_12bit, max_10bit, max_8bit, max_422chroma, max_420chroma, max_monochrome, intra, one_picture_only,
        lower_bit_rate, max_14bit;
    uint32_t reserved_33, reserved_34, reserved_43, inbld_flag, reserved_bit;

    // Every path consumes the same 48 bits: 4 source and frame flags, 43 bits whose meaning
    // depends on the profile, and 1 final bit. The middle part is 9 + 1 + 33, 9 + 34 or 43 bits.
    // Keep that sum when adding a profile, or the level that follows will be read from the wrong
    // position.
    void Parse(Bits* r, uint32_t profile_idc, uint32_t const* compatibility) {
        // A profile applies when it is the coded profile_idc or when its compatibility flag is
        // set, so a stream with profile_idc 1 and compatibility flag 4 still takes the
        // range-extension branch. The array is indexed by profile number and must cover the
        // largest number listed.
        auto either = [&](std::initializer_list<uint32_t> profiles) {
            for (uint32_t p : profiles)
                if (profile_idc == p || compatibility[p]) return true;
            return false;
        };
        *this = {};
        // The fields of the branches not taken keep the zero assigned just above, so a caller can
        // copy all of them without knowing which layout was read.
        progressive_source_flag = flag(r);
        interlaced_source_flag = flag(r);
        non_packed_constraint_flag = flag(r);
        frame_only_constraint_flag = flag(r);
        if (either({4, 5, 6, 7, 8, 9, 10})) {
            max_12bit = flag(r);
            max_10bit = flag(r);
            max_8bit = flag(r);
            max_422chroma = flag(r);
            max_420chroma = flag(r);
            max_monochrome = flag(r);
            intra = flag(r);
            one_picture_only = flag(r);
            lower_bit_rate = flag(r);
            // This test is nested because it splits the 34 bits left after the nine flags: these
            // profiles define the first one as max_14bit and reserve 33, the others reserve all
            // 34.
            if (either({5, 9, 10})) {
                max_14bit = flag(r);
                reserved_33 = static_cast<uint32_t>(r->read_bits(33));
            } else {
                reserved_34 = static_cast<uint32_t>(r->read_bits(34));
            }
        } else {
            reserved_43 = static_cast<uint32_t>(r->read_bits(43));
        }
        // The last bit is read on both sides, and only its name depends on the profile. The list
        // differs from the one above: profiles 1 to 3 carry the inbld flag although they have no
        // constraint flags.
        if (either({1, 2, 3, 4, 5, 9}))
            inbld_flag = flag(r);
        else
            reserved_bit = flag(r);
    }
};

}  // namespace

// Layout: the general profile if profilePresentFlag is set, then the general level, a pair of
// presence flags for each sub-layer, padding, and finally the sub-layer records. Both constructor
// arguments decide what is read, so they must come from the enclosing syntax structure.
void ProfileTierLevel::Parse(Bits* r) {
    if (profilePresentFlag) {
        general_profile_space = u(r, 2);
        general_tier_flag = flag(r);
        general_profile_idc = u(r, 5);
        for (auto& f : general_profile_compatibility_flag) f = flag(r);
        // The constraint bits are read twice, first as raw bytes and then, after seeking back to
        // this mark, as individual flags. The second pass is the one that decides where the reader
        // ends up.
        uint64_t mark = r->pos;
        for (auto& b : general_constraint_indicator_flags) b = static_cast<uint8_t>(r->read_bits(8));
        r->seek(mark);
        ConstraintFields c{};
        c.Parse(r, general_profile_idc, general_profile_compatibility_flag);
        general_progressive_source_flag = c.progressive_source_flag;
        general_interlaced_source_flag = c.interlaced_source_flag;
        general_non_packed_constraint_flag = c.non_packed_constraint_flag;
        general_frame_only_constraint_flag = c.frame_only_constraint_flag;
        general_max_12bit_constraint_flag = c.max_12bit;
        general_max_10bit_constraint_flag = c.max_10bit;
        general_max_8bit_constraint_flag = c.max_8bit;
        general_max_422chroma_constraint_flag = c.max_422chroma;
        general_max_420chroma_constraint_flag = c.max_420chroma;
        general_max_monochrome_constraint_flag = c.max_monochrome;
        general_intra_constraint_flag = c.intra;
        general_one_picture_only_constraint_flag = c.one_picture_only;
        general_lower_bit_rate_constraint_flag = c.lower_bit_rate;
        general_max_14bit_constraint_flag = c.max_14bit;
        general_reserved_zero_33bits = c.reserved_33;
        general_reserved_zero_34bits = c.reserved_34;
        general_reserved_zero_43bits = c.reserved_43;
        general_inbld_flag = c.inbld_flag;
        general_reserved_zero_bit = c.reserved_bit;
    }
    // The general level sits outside the condition, so it is read even when the profile part is
    // absent.
    general_level_idc = u(r, 8);
    // All presence pairs come before the first sub-layer record, so they have to be stored and
    // then consulted in a second loop.
    for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
        sub_layer_profile_present_flag[i] = flag(r);
        sub_layer_level_present_flag[i] = flag(r);
    }
    // The padding fills the presence pairs up to eight, making 16 bits in total. With
    // maxNumSubLayersMinus1 of 2, two pairs are followed by six 2-bit fields. With no sub-layers
    // there is no padding at all.
    if (maxNumSubLayersMinus1 > 0)
        for (uint32_t i = maxNumSubLayersMinus1; i < 8; ++i) reserved_zero_2bits[i] = u(r, 2);
    for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
        if (sub_layer_profile_present_flag[i]) {
            sub_layer_profile_space[i] = u(r, 2);
            sub_layer_tier_flag[i] = flag(r);
            sub_layer_profile_idc[i] = u(r, 5);
            uint32_t compatibility[32];
            // The flags go to the member array and also to a local one, because
            // ConstraintFields::Parse takes a plain array of 32 values for a single layer.
            for (uint32_t j = 0; j < 32; ++j) compatibility[j] = sub_layer_profile_compatibility_flag[i][j] = flag(r);
            ConstraintFields c{};
            c.Parse(r, sub_layer_profile_idc[i], compatibility);
            sub_layer_progressive_source_flag[i] = c.progressive_source_flag;
            sub_layer_interlaced_source_flag[i] = c.interlaced_source_flag;
            sub_layer_non_packed_constraint_flag[i] = c.non_packed_constraint_flag;
            sub_layer_frame_only_constraint_flag[i] = c.frame_only_constraint_flag;
            sub_layer_max_12bit_constraint_flag[i] = c.max_12bit;
            sub_layer_max_10bit_constraint_flag[i] = c.max_10bit;
            sub_layer_max_8bit_constraint_flag[i] = c.max_8bit;
            sub_layer_max_422chroma_constraint_flag[i] = c.max_422chroma;
            sub_layer_max_420chroma_constraint_flag[i] = c.max_420chroma;
            sub_layer_max_monochrome_constraint_flag[i] = c.max_monochrome;
            sub_layer_intra_constraint_flag[i] = c.intra;
            sub_layer_one_picture_only_constraint_flag[i] = c.one_picture_only;
            sub_layer_lower_bit_rate_constraint_flag[i] = c.lower_bit_rate;
            sub_layer_max_14bit_constraint_flag[i] = c.max_14bit;
            sub_layer_reserved_zero_33bits[i] = c.reserved_33;
            sub_layer_reserved_zero_34bits[i] = c.reserved_34;
            sub_layer_reserved_zero_43bits[i] = c.reserved_43;
            sub_layer_inbld_flag[i] = c.inbld_flag;
            sub_layer_reserved_zero_bit[i] = c.reserved_bit;
        }
        // The level has its own presence flag, so a sub-layer may give a level without a profile,
        // or the reverse.
        if (sub_layer_level_present_flag[i]) sub_layer_level_idc[i] = u(r, 8);
    }
}

// ---------------------------------------------------------------- scaling lists, HRD, VUI

void ScalingListData::Parse(Bits* r) {
    // The size index runs over 4x4, 8x8, 16x16 and 32x32. For 32x32 the matrix index steps by 3,
    // so only matrices 0 and 3 are coded there and the entries between them are not written.
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        for (int matrixId = 0; matrixId < 6; matrixId += (sizeId == 3) ? 3 : 1) {
            scaling_list_pred_mode_flag[sizeId][matrixId] = flag(r);
            // A clear flag means the list is predicted from another one, and only the distance to
            // it is coded. The copying itself is not done here; a user of this record has to
            // resolve the reference.
            if (!scaling_list_pred_mode_flag[sizeId][matrixId]) {
                scaling_list_pred_matrix_id_delta[sizeId][matrixId] = ue(r);
                continue;
            }
            // Gives 16 coefficients for sizeId 0 and 64 for the others: 1 << 4, 1 << 6, and then 1
            // << 8 and 1 << 10 capped at 64. Larger matrices are coded as 8x8 and carry a separate
            // DC value.
            int coefNum = std::min(64, 1 << (4 + (sizeId << 1)));
            // DC values exist only for sizeId 2 and 3, hence the shift by 2 in the first index.
            if (sizeId > 1) scaling_list_dc_coef_minus8[sizeId - 2][matrixId] = se(r);
            // The deltas are read to move the reader past the list. Each one overwrites the same
            // field, so only the last remains afterwards.
            for (int i = 0; i < coefNum; ++i) scaling_list_delta_coef = se(r);
        }
    }
}

void SubLayerHrdParameters::Parse(Bits* r, uint32_t cpb_cnt, uint32_t sub_pic) {
    cpb_cnt_minus1 = cpb_cnt;
    sub_pic_hrd_params_present_flag = sub_pic;
    // cpb_cnt is a minus-one value, so the loop is inclusive and 0 still reads one entry. The
    // 64-bit counter lets the loop end even when cpb_cnt is the largest 32-bit value, where a
    // 32-bit counter would wrap to 0.
    for (uint64_t i = 0; i <= cpb_cnt; ++i) {
        bit_rate_value_minus1.push_back(ue(r));
        cpb_size_value_minus1.push_back(ue(r));
        if (sub_pic) {
            cpb_size_du_value_minus1.push_back(ue(r));
            bit_rate_du_value_minus1.push_back(ue(r));
        }
        cbr_flag.push_back(flag(r));
    }
}

HrdParameters::HrdParameters(uint32_t commonInfPresentFlag, uint32_t maxNumSubLayersMinus1)
    : commonInfPresentFlag(commonInfPresentFlag), maxNumSubLayersMinus1(maxNumSubLayersMinus1) {}

// The common part sets the presence flags that control the loop over sub-layers below. When
// commonInfPresentFlag is 0 they keep their initial values. The per-layer HRD vectors are appended
// to, so parse into a fresh object.
void HrdParameters::Parse(Bits* r) {
    if (commonInfPresentFlag) {
        nal_hrd_parameters_present_flag = flag(r);
        vcl_hrd_parameters_present_flag = flag(r);
        if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag) {
            sub_pic_hrd_params_present_flag = flag(r);
            if (sub_pic_hrd_params_present_flag) {
                tick_divisor_minus2 = u(r, 8);
                du_cpb_removal_delay_increment_length_minus1 = u(r, 5);
                sub_pic_cpb_params_in_pic_timing_sei_flag = flag(r);
                dpb_output_delay_du_length_minus1 = u(r, 5);
            }
            bit_rate_scale = u(r, 4);
            cpb_size_scale = u(r, 4);
            if (sub_pic_hrd_params_present_flag) cpb_size_du_scale = u(r, 4);
            initial_cpb_removal_delay_length_minus1 = u(r, 5);
            au_cpb_removal_delay_length_minus1 = u(r, 5);
            dpb_output_delay_length_minus1 = u(r, 5);
        } else {
            // These lengths are inferred when neither NAL nor VCL parameters are present; 23 in
            // minus-one form means 24 bits.
            initial_cpb_removal_delay_length_minus1 = 23;
            au_cpb_removal_delay_length_minus1 = 23;
            dpb_output_delay_length_minus1 = 23;
        }
    }
    // The argument is again a minus-one value, so the mask bounds the result to 1 through 8
    // layers. The vectors are sized up front because the loop writes only the elements that are
    // coded for each layer, and the rest must read as 0.
    size_t layers = size_t{maxNumSubLayersMinus1 & 7} + 1;  // the caller's 3-bit field
    fixed_pic_rate_general_flag.assign(layers, 0);
    fixed_pic_rate_within_cvs_flag.assign(layers, 0);
    elemental_duration_in_tc_minus1.assign(layers, 0);
    low_delay_hrd_flag.assign(layers, 0);
    cpb_cnt_minus1.assign(layers, 0);
    for (size_t i = 0; i < layers; ++i) {
        fixed_pic_rate_general_flag[i] = flag(r);
        // A rate fixed in general is also fixed within the coded video sequence, so the second
        // flag is read only when the first is 0 and is otherwise inferred as 1.
        fixed_pic_rate_within_cvs_flag[i] = fixed_pic_rate_general_flag[i] ? 1 : flag(r);
        // Exactly one of these two elements is coded. A layer with a fixed rate therefore keeps
        // low_delay_hrd_flag at 0, which in turn makes the next line read its CPB count.
        if (fixed_pic_rate_within_cvs_flag[i])
            elemental_duration_in_tc_minus1[i] = ue(r);
        else
            low_delay_hrd_flag[i] = flag(r);
        if (!low_delay_hrd_flag[i]) cpb_cnt_minus1[i] = ue(r);
        // One record is appended for each layer, so the index in this vector equals the sub-layer
        // index. NAL and VCL records for a layer are interleaved in the stream, which is why both
        // are read inside the same iteration.
        if (nal_hrd_parameters_present_flag)
            nal_sub_layer_hrd_parameters.emplace_back().Parse(r, cpb_cnt_minus1[i], sub_pic_hrd_params_present_flag);
        if (vcl_hrd_parameters_present_flag)
            vcl_sub_layer_hrd_parameters.emplace_back().Parse(r, cpb_cnt_minus1[i], sub_pic_hrd_params_present_flag);
    }
}

VuiParameters::VuiParameters(uint32_t sps_max_sub_layers_minus1, uint32_t extended_sar)
    : sps_max_sub_layers_minus1(sps_max_sub_layers_minus1), EXTENDED_SAR(extended_sar) {}

// The fields form one unbroken bit sequence, with each group introduced by its own flag. A field
// whose flag is clear keeps its initial value, so check the flag before using the field.
void VuiParameters::Parse(Bits* r) {
    aspect_ratio_info_present_flag = flag(r);
    if (aspect_ratio_info_present_flag) {
        aspect_ratio_idc = u(r, 8);
        // An explicit width and height follow only for the extended code. The other codes index
        // the fixed table in GetSarValues.
        if (aspect_ratio_idc == EXTENDED_SAR) {
            sar_width = static_cast<uint16_t>(u(r, 16));
            sar_height = static_cast<uint16_t>(u(r, 16));
        }
    }
    overscan_info_present_flag = flag(r);
    if (overscan_info_present_flag) overscan_appropriate_flag = flag(r);
    video_signal_type_present_flag = flag(r);
    if (video_signal_type_present_flag) {
        video_format = u(r, 3);
        video_full_range_flag = flag(r);
        colour_description_present_flag = flag(r);
        if (colour_description_present_flag) {
            colour_primaries = u(r, 8);
            transfer_characteristics = u(r, 8);
            matrix_coeffs = u(r, 8);
        }
    }
    chroma_loc_info_present_flag = flag(r);
    if (chroma_loc_info_present_flag) {
        chroma_sample_loc_type_top_field = ue(r);
        chroma_sample_loc_type_bottom_field = ue(r);
    }
    neutral_chroma_indication_flag = flag(r);
    field_seq_flag = flag(r);
    frame_field_info_present_flag = flag(r);
    default_display_window_flag = flag(r);
    if (default_display_window_flag) {
        def_disp_win_left_offset = ue(r);
        def_disp_win_right_offset = ue(r);
        def_disp_win_top_offset = ue(r);
        def_disp_win_bottom_offset = ue(r);
    }
    vui_timing_info_present_flag = flag(r);
    if (vui_timing_info_present_flag) {
        vui_num_units_in_tick = u(r, 32);
        vui_time_scale = u(r, 32);
        vui_poc_proportional_to_timing_flag = flag(r);
        if (vui_poc_proportional_to_timing_flag) vui_num_ticks_poc_diff_one_minus1 = ue(r);
        // The HRD block is nested inside the timing information, so it cannot occur without a tick
        // and time scale.
        vui_hrd_parameters_present_flag = flag(r);
        if (vui_hrd_parameters_present_flag) {
            // The 1 requests the common part, and the sub-layer count is handed down from the SPS
            // because the VUI does not code it again.
            hrd_parameters = std::make_unique<HrdParameters>(1, sps_max_sub_layers_minus1);
            hrd_parameters->Parse(r);
        }
    }
    bitstream_restriction_flag = flag(r);
    if (bitstream_restriction_flag) {
        tiles_fixed_structure_flag = flag(r);
        motion_vectors_over_pic_boundaries_flag = flag(r);
        restricted_ref_pic_lists_flag = flag(r);
        min_spatial_segmentation_idc = ue(r);
        max_bytes_per_pic_denom = ue(r);
        max_bits_per_min_cu_denom = ue(r);
        log2_max_mv_length_horizontal = ue(r);
        log2_max_mv_length_vertical = ue(r);
    }
}

// ---------------------------------------------------------------- short-term reference picture sets

StRefPicSet::~StRefPicSet() = default;
DerivedFields::~DerivedFields() = default;

// Reads one set either from the SPS, where stRpsIdx is its position, or from a slice header, where
// it equals num_short_term_ref_pic_sets. The raw syntax stays in this object, while the resulting
// POC deltas and used flags go to sps->derived under idx. Later sets and GetNumPicTotalCurr read
// them from there, so sets must be parsed in ascending order.
void StRefPicSet::Parse(Bits* r, SPS* sps) {
    DerivedFields& d = sps->derived;
    uint32_t const idx = stRpsIdx;
    // A set coded in a slice header replaces the previous slice's one.
    d.UsedByCurrPicS0.erase(idx);
    d.UsedByCurrPicS1.erase(idx);
    d.DeltaPocS0.erase(idx);
    d.DeltaPocS1.erase(idx);

    // Set 0 has no predecessor to be predicted from, so the flag is not coded for it.
    if (idx != 0) inter_ref_pic_set_prediction_flag = flag(r);
    if (inter_ref_pic_set_prediction_flag) {
        // Only a set in a slice header may choose which earlier set it refers to. Within the SPS
        // the field keeps its initial value.
        if (idx == sps->num_short_term_ref_pic_sets) delta_idx_minus1 = ue(r);
        // Widening to 64 bits keeps the + 1 from wrapping. For idx 3, a delta_idx_minus1 of 2
        // refers to set 0 and passes, while 3 would lie before the first set and fails. Past this
        // check, ref is smaller than idx, so source and destination sets are distinct.
        if (uint64_t{delta_idx_minus1} + 1 > idx)
            QZ_FAIL("Short-term reference picture set %u predicted from a set before the first (delta_idx_minus1 %u)",
                    idx, delta_idx_minus1);
        delta_rps_sign = flag(r);
        abs_delta_rps_minus1 = ue(r);
        uint32_t const ref = idx - (delta_idx_minus1 + 1);
        uint64_t const refNeg = d.NumNegativePics[ref];
        uint64_t const refPos = d.NumPositivePics[ref];
        uint64_t const refDelta = d.NumDeltaPocs[ref];
        // The flag vectors below get refDelta + 1 entries but are indexed up to refNeg + refPos,
        // so the two totals must agree before anything is indexed.
        if (refNeg + refPos != refDelta)
            QZ_FAIL("Short-term reference picture set %u refers to set %u, which was not read whole", idx, ref);
        // The flags come in this order: the negative pictures of the reference set, its positive
        // pictures at offset refNeg, and at index refDelta the reference set's own picture. That
        // last one is why the bound is inclusive. use_delta_flag is coded only for a picture the
        // current one does not use, and is otherwise 1.
        for (uint64_t j = 0; j <= refDelta; ++j) {
            used_by_curr_pic_flag.push_back(flag(r));
            use_delta_flag.push_back(used_by_curr_pic_flag.back() ? 1 : flag(r));
        }
        // Sign 0 gives a positive delta and sign 1 a negative one: sign 1 with
        // abs_delta_rps_minus1 of 2 gives -3.
        int64_t const deltaRps = (1 - 2 * int64_t{delta_rps_sign}) * (int64_t{abs_delta_rps_minus1} + 1);
        auto& refS0 = d.DeltaPocS0[ref];
        auto& refS1 = d.DeltaPocS1[ref];
        auto& s0 = d.DeltaPocS0[idx];
        auto& s1 = d.DeltaPocS1[idx];
        auto& u0 = d.UsedByCurrPicS0[idx];
        auto& u1 = d.UsedByCurrPicS1[idx];
        // A missing entry reads as 0 and, unlike operator[], the lookup does not insert it into
        // the reference set.
        auto value = [](SMap& m, uint64_t k) -> int64_t {
            auto it = m.find(static_cast<uint32_t>(k));
            return it == m.end() ? 0 : it->second;
        };

        // Builds the negative list from the nearest picture outwards: positive pictures from
        // farthest to nearest, then the reference picture itself, then the negative ones. Example:
        // S0 {-1, -3}, S1 {2}, deltaRps -1 and every use_delta_flag set. 2 - 1 = 1 is skipped,
        // then -1, -2 and -4 are stored, so i ends at 3.
        uint32_t i = 0;  // equation 7-61
        for (uint64_t j = refPos; j-- > 0;) {
            int64_t dPoc = value(refS1, j) + deltaRps;
            if (dPoc < 0 && use_delta_flag[refNeg + j]) {
                s0[i] = static_cast<int32_t>(dPoc);
                u0[i++] = used_by_curr_pic_flag[refNeg + j];
            }
        }
        if (deltaRps < 0 && use_delta_flag[refDelta]) {
            s0[i] = static_cast<int32_t>(deltaRps);
            u0[i++] = used_by_curr_pic_flag[refDelta];
        }
        for (uint64_t j = 0; j < refNeg; ++j) {
            int64_t dPoc = value(refS0, j) + deltaRps;
            if (dPoc < 0 && use_delta_flag[j]) {
                s0[i] = static_cast<int32_t>(dPoc);
                u0[i++] = used_by_curr_pic_flag[j];
            }
        }
        d.NumNegativePics[idx] = i;

        // The mirror image for positive deltas: negative pictures from last to first, the
        // reference picture, then the positive ones. In the same example the negative deltas stay
        // below zero and deltaRps is not positive, so only 2 - 1 = 1 is stored. A result of
        // exactly 0 enters neither list, because that is the current picture.
        i = 0;  // equation 7-62
        for (uint64_t j = refNeg; j-- > 0;) {
            int64_t dPoc = value(refS0, j) + deltaRps;
            if (dPoc > 0 && use_delta_flag[j]) {
                s1[i] = static_cast<int32_t>(dPoc);
                u1[i++] = used_by_curr_pic_flag[j];
            }
        }
        if (deltaRps > 0 && use_delta_flag[refDelta]) {
            s1[i] = static_cast<int32_t>(deltaRps);
            u1[i++] = used_by_curr_pic_flag[refDelta];
        }
        for (uint64_t j = 0; j < refPos; ++j) {
            int64_t dPoc = value(refS1, j) + deltaRps;
            if (dPoc > 0 && use_delta_flag[refNeg + j]) {
                s1[i] = static_cast<int32_t>(dPoc);
                u1[i++] = used_by_curr_pic_flag[refNeg + j];
            }
        }
        d.NumPositivePics[idx] = i;
        // The total counts the pictures that were kept, not those of the reference set. The
        // example yields 3 + 1 = 4 from a reference set of 3.
        d.NumDeltaPocs[idx] = d.NumNegativePics[idx] + i;
        return;
    }

    // Explicit form. The counts are stored before the entries are read, since both loops and any
    // later set predicted from this one depend on them.
    num_negative_pics = ue(r);
    num_positive_pics = ue(r);
    d.NumNegativePics[idx] = num_negative_pics;
    d.NumPositivePics[idx] = num_positive_pics;
    d.NumDeltaPocs[idx] = num_negative_pics + num_positive_pics;
    // Each delta is relative to the previous picture, so the running sum gives the distance from
    // the current one. Coded values 0 and 1 yield -1 and then -1 - 2 = -3. The sum restarts at 0
    // for the positive pictures, which count upwards.
    int64_t poc = 0;
    for (uint64_t i = 0; i < num_negative_pics; ++i) {
        delta_poc_s0_minus1.push_back(ue(r));
        used_by_curr_pic_s0_flag.push_back(flag(r));
        poc -= int64_t{delta_poc_s0_minus1.back()} + 1;
        d.DeltaPocS0[idx][static_cast<uint32_t>(i)] = static_cast<int32_t>(poc);
        d.UsedByCurrPicS0[idx][static_cast<uint32_t>(i)] = used_by_curr_pic_s0_flag.back();
    }
    poc = 0;
    for (uint64_t i = 0; i < num_positive_pics; ++i) {
        delta_poc_s1_minus1.push_back(ue(r));
        used_by_curr_pic_s1_flag.push_back(flag(r));
        poc += int64_t{delta_poc_s1_minus1.back()} + 1;
        d.DeltaPocS1[idx][static_cast<uint32_t>(i)] = static_cast<int32_t>(poc);
        d.UsedByCurrPicS1[idx][static_cast<uint32_t>(i)] = used_by_curr_pic_s1_flag.back();
    }
}

// ---------------------------------------------------------------- SPS extensions

void SPSRangeExtension::Parse(Bits* r) {
    transform_skip_rotation_enabled_flag = flag(r);
    transform_skip_context_enabled_flag = flag(r);
    implicit_rdpcm_enabled_flag = flag(r);
    explicit_rdpcm_enabled_flag = flag(r);
    extended_precision_processing_flag = flag(r);
    intra_smoothing_disabled_flag = flag(r);
    high_precision_offsets_enabled_flag = flag(r);
    persistent_rice_adaptation_enabled_flag = flag(r);
    cabac_bypass_alignment_enabled_flag = flag(r);
}

void SPSMultiLayerExtension::Parse(Bits* r) { inter_view_mv_vert_constraint_flag = flag(r); }

// The extension has one pass for d = 0 and one for d = 1, sharing only the first two flags. The
// remaining fields belong to a single pass, so the other element of those arrays keeps its initial
// value.
void SPS3dExtension::Parse(Bits* r) {
    for (int d = 0; d <= 1; ++d) {
        iv_di_mc_enabled_flag[d] = flag(r);
        iv_mv_scal_enabled_flag[d] = flag(r);
        if (d == 0) {
            log2_ivmc_sub_pb_size_minus3[d] = ue(r);
            iv_res_pred_enabled_flag[d] = flag(r);
            depth_ref_enabled_flag[d] = flag(r);
            vsp_mc_enabled_flag[d] = flag(r);
            dbbp_enabled_flag[d] = flag(r);
        } else {
            tex_mc_enabled_flag[d] = flag(r);
            log2_texmc_sub_pb_size_minus3[d] = ue(r);
            intra_contour_enabled_flag[d] = flag(r);
            intra_dc_only_wedge_enabled_flag[d] = flag(r);
            cqt_cu_part_pred_enabled_flag[d] = flag(r);
            inter_dc_only_enabled_flag[d] = flag(r);
            skip_intra_enabled_flag[d] = flag(r);
        }
    }
}

// Depends on the chroma format and bit depths of the owning SPS, which are read long before its
// extensions.
void SPSSccExtension::Parse(Bits* r) {
    sps_curr_pic_ref_enabled_flag = flag(r);
    palette_mode_enabled_flag = flag(r);
    if (palette_mode_enabled_flag) {
        palette_max_size = ue(r);
        delta_palette_max_predictor_size = ue(r);
        sps_palette_predictor_initializers_present_flag = flag(r);
        if (sps_palette_predictor_initializers_present_flag) {
            sps_num_palette_predictor_initializers_minus1 = ue(r);
            // Monochrome video has a single palette component, the other formats have three.
            int numComps = sps->chroma_format_idc == 0 ? 1 : 3;
            for (int comp = 0; comp < numComps; ++comp) {
                // Each initializer is as wide as a sample of its component:
                // bit_depth_chroma_minus8 of 2 makes the second and third components 10 bits wide.
                // The 64-bit sum cannot wrap, so an absurd depth reaches the width check in u()
                // unchanged.
                uint64_t bits = (comp == 0 ? uint64_t{sps->bit_depth_luma_minus8} : sps->bit_depth_chroma_minus8) + 8;
                for (uint64_t i = 0; i <= sps_num_palette_predictor_initializers_minus1; ++i)
                    sps_palette_predictor_initializer[comp].push_back(u(r, bits));
            }
        }
    }
    motion_vector_resolution_control_idc = u(r, 2);
    intra_boundary_filtering_disabled_flag = flag(r);
}

// ---------------------------------------------------------------- SPS

SPS::SPS() = default;
SPS::~SPS() = default;

// Parses from the first bit after the NAL header. Order matters beyond the bit positions: the
// sub-layer count, chroma format, bit depths and POC length read early determine the size or
// presence of later elements. Vectors and derived tables are added to rather than reset, so use a
// new SPS for every parameter set received.
void SPS::Parse(Bits* r) {
    sps_video_parameter_set_id = u(r, 4);
    sps_max_sub_layers_minus1 = u(r, 3);
    sps_temporal_id_nesting_flag = flag(r);
    profile_tier_level = std::make_unique<ProfileTierLevel>(1, sps_max_sub_layers_minus1);
    profile_tier_level->Parse(r);
    sps_seq_parameter_set_id = ue(r);
    chroma_format_idc = ue(r);
    if (chroma_format_idc == 3) separate_colour_plane_flag = flag(r);
    // Chroma subsampling factors: 4:2:0 (format 1) gives 2 and 2, 4:2:2 (format 2) gives 2 and 1,
    // and both 4:4:4 and monochrome give 1 and 1.
    derived.SubWidthC = (chroma_format_idc == 1 || chroma_format_idc == 2) ? 2 : 1;
    derived.SubHeightC = chroma_format_idc == 1 ? 2 : 1;
    pic_width_in_luma_samples = ue(r);
    pic_height_in_luma_samples = ue(r);
    conformance_window_flag = flag(r);
    if (conformance_window_flag) {
        conf_win_left_offset = ue(r);
        conf_win_right_offset = ue(r);
        conf_win_top_offset = ue(r);
        conf_win_bottom_offset = ue(r);
    }
    bit_depth_luma_minus8 = ue(r);
    bit_depth_chroma_minus8 = ue(r);
    log2_max_pic_order_cnt_lsb_minus4 = ue(r);
    sps_sub_layer_ordering_info_present_flag = flag(r);
    // The count comes from a 3-bit field, so there are 1 to 8 layers and layers - 1 below is a
    // valid index.
    size_t layers = size_t{sps_max_sub_layers_minus1} + 1;
    sps_max_dec_pic_buffering_minus1.assign(layers, 0);
    sps_max_num_reorder_pics.assign(layers, 0);
    sps_max_latency_increase_plus1.assign(layers, 0);
    // Without per-layer information just one triple is coded, for the highest layer. With three
    // layers and the flag at 0, reading starts and ends at index 2; with the flag at 1 it covers 0
    // to 2.
    for (size_t i = sps_sub_layer_ordering_info_present_flag ? 0 : layers - 1; i < layers; ++i) {
        sps_max_dec_pic_buffering_minus1[i] = ue(r);
        sps_max_num_reorder_pics[i] = ue(r);
        sps_max_latency_increase_plus1[i] = ue(r);
    }
    // Copies the highest layer's triple down to the layers that had none coded, so readers can
    // index any layer without testing the flag.
    for (size_t i = 0; i + 1 < layers && !sps_sub_layer_ordering_info_present_flag; ++i) {
        sps_max_dec_pic_buffering_minus1[i] = sps_max_dec_pic_buffering_minus1[layers - 1];
        sps_max_num_reorder_pics[i] = sps_max_num_reorder_pics[layers - 1];
        sps_max_latency_increase_plus1[i] = sps_max_latency_increase_plus1[layers - 1];
    }
    log2_min_luma_coding_block_size_minus3 = ue(r);
    log2_diff_max_min_luma_coding_block_size = ue(r);
    log2_min_luma_transform_block_size_minus2 = ue(r);
    log2_diff_max_min_luma_transform_block_size = ue(r);
    max_transform_hierarchy_depth_inter = ue(r);
    max_transform_hierarchy_depth_intra = ue(r);
    scaling_list_enabled_flag = flag(r);
    if (scaling_list_enabled_flag) {
        // Scaling lists may be enabled without being sent. scaling_list_data then stays null, so
        // test the pointer as well as the enabling flag.
        sps_scaling_list_data_present_flag = flag(r);
        if (sps_scaling_list_data_present_flag) {
            scaling_list_data = std::make_unique<ScalingListData>();
            scaling_list_data->Parse(r);
        }
    }
    amp_enabled_flag = flag(r);
    sample_adaptive_offset_enabled_flag = flag(r);
    pcm_enabled_flag = flag(r);
    if (pcm_enabled_flag) {
        pcm_sample_bit_depth_luma_minus1 = u(r, 4);
        pcm_sample_bit_depth_chroma_minus1 = u(r, 4);
        log2_min_pcm_luma_coding_block_size_minus3 = ue(r);
        log2_diff_max_min_pcm_luma_coding_block_size = ue(r);
        pcm_loop_filter_disabled_flag = flag(r);
    }
    // This count must be stored before the first set is parsed, because StRefPicSet::Parse
    // compares its index with it to tell an SPS set from one coded in a slice header.
    num_short_term_ref_pic_sets = ue(r);
    for (uint32_t i = 0; i < num_short_term_ref_pic_sets; ++i) {
        StRefPicSet set(i);
        // Sets are parsed one after another because each may be predicted from the one before it
        // through the derived tables.
        set.Parse(r, this);
        st_ref_pic_set.push_back(std::move(set));
    }
    long_term_ref_pics_present_flag = flag(r);
    if (long_term_ref_pics_present_flag) {
        num_long_term_ref_pics_sps = ue(r);
        for (uint32_t i = 0; i < num_long_term_ref_pics_sps; ++i) {
            LongTermRefPicsSpsInfo info;
            // The width is that of slice_pic_order_cnt_lsb: a coded value of 4 means 8 bits. Slice
            // headers copy these entries into PocLsbLt by index.
            info.lt_ref_pic_poc_lsb_sps = u(r, uint64_t{log2_max_pic_order_cnt_lsb_minus4} + 4);
            info.used_by_curr_pic_lt_sps_flag = flag(r);
            long_term_ref_pics_sps.push_back(info);
        }
    }
    sps_temporal_mvp_enabled_flag = flag(r);
    strong_intra_smoothing_enabled_flag = flag(r);
    vui_parameters_present_flag = flag(r);
    if (vui_parameters_present_flag) {
        vui_parameters = std::make_unique<VuiParameters>(sps_max_sub_layers_minus1, VuiParameters::kExtendedSar);
        vui_parameters->Parse(r);
    }
    // When this flag is 0 the extension flags keep their initial values and are still handed to
    // the calls below.
    sps_extension_present_flag = flag(r);
    if (sps_extension_present_flag) {
        sps_range_extension_flag = flag(r);
        sps_multilayer_extension_flag = flag(r);
        sps_3d_extension_flag = flag(r);
        sps_scc_extension_flag = flag(r);
        sps_extension_4bits = u(r, 4);
    }
    // The payloads follow each other without any length, in the same order as their flags, so a
    // wrong read in one shifts all those after it. No payload is parsed for sps_extension_4bits;
    // reading ends here.
    parse_extension(sps_range_extension_flag, sps_range_extension, this, r);
    parse_extension(sps_multilayer_extension_flag, sps_multilayer_extension, this, r);
    parse_extension(sps_3d_extension_flag, sps_3d_extension, this, r);
    parse_extension(sps_scc_extension_flag, sps_scc_extension, this, r);
}

void GetSarValues(SPS* sps, unsigned short& width, unsigned short& height) {
    // The pair 0 and 0 is the answer whenever no ratio is known: a null SPS, no VUI, no aspect
    // ratio information, code 0, or a code that is neither in the table nor the extended one.
    // Callers must test for it before dividing.
    width = height = 0;
    if (sps == nullptr || !sps->vui_parameters_present_flag || !sps->vui_parameters) return;
    VuiParameters const& vui = *sps->vui_parameters;
    if (!vui.aspect_ratio_info_present_flag) return;
    static unsigned short const kTable[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                                 {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                                 {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
    // The table index is the code itself, so code 14 gives 4:3 and code 16 gives 2:1. The bound
    // has to follow the table size of 17.
    if (vui.aspect_ratio_idc < 17) {
        width = kTable[vui.aspect_ratio_idc][0];
        height = kTable[vui.aspect_ratio_idc][1];
    } else if (vui.aspect_ratio_idc == VuiParameters::kExtendedSar) {
        width = vui.sar_width;
        height = vui.sar_height;
    }
}

// ---------------------------------------------------------------- PPS extensions

void PPSRangeExtension::Parse(Bits* r) {
    // The block size limit is coded only if the PPS itself enabled transform skip, so the base PPS
    // fields must already be in place.
    if (pps->transform_skip_enabled_flag) log2_max_transform_skip_block_size_minus2 = ue(r);
    cross_component_prediction_enabled_flag = flag(r);
    chroma_qp_offset_list_enabled_flag = flag(r);
    if (chroma_qp_offset_list_enabled_flag) {
        diff_cu_chroma_qp_offset_depth = ue(r);
        chroma_qp_offset_list_len_minus1 = ue(r);
        // The list has one more entry than the coded value. The 64-bit counter again keeps an
        // inclusive bound of the largest 32-bit value from looping forever.
        for (uint64_t i = 0; i <= chroma_qp_offset_list_len_minus1; ++i) {
            cb_qp_offset_list.push_back(se(r));
            cr_qp_offset_list.push_back(se(r));
        }
    }
    log2_sao_offset_scale_luma = ue(r);
    log2_sao_offset_scale_chroma = ue(r);
}

void PPSMultiLayerExtension::Parse(Bits* r) {
    poc_reset_info_present_flag = flag(r);
    pps_infer_scaling_list_flag = flag(r);
    if (pps_infer_scaling_list_flag) pps_scaling_list_ref_layer_id = u(r, 6);
    num_ref_loc_offsets = ue(r);
    // Two ways of indexing are in use. The layer ids and presence flags are vectors in coded
    // order, while the offsets and phases are keyed by layer id. To find an offset, take the id at
    // position i and look that up; if an id occurs twice, the later values replace the earlier
    // ones.
    for (uint32_t i = 0; i < num_ref_loc_offsets; ++i) {
        uint32_t id = u(r, 6);
        ref_loc_offset_layer_id.push_back(id);
        scaled_ref_layer_offset_present_flag.push_back(flag(r));
        if (scaled_ref_layer_offset_present_flag.back()) {
            scaled_ref_layer_left_offset[id] = se(r);
            scaled_ref_layer_top_offset[id] = se(r);
            scaled_ref_layer_right_offset[id] = se(r);
            scaled_ref_layer_bottom_offset[id] = se(r);
        }
        ref_region_offset_present_flag.push_back(flag(r));
        if (ref_region_offset_present_flag.back()) {
            ref_region_left_offset[id] = se(r);
            ref_region_top_offset[id] = se(r);
            ref_region_right_offset[id] = se(r);
            ref_region_bottom_offset[id] = se(r);
        }
        resample_phase_set_present_flag.push_back(flag(r));
        if (resample_phase_set_present_flag.back()) {
            phase_hor_luma[id] = ue(r);
            phase_ver_luma[id] = ue(r);
            phase_hor_chroma_plus8[id] = ue(r);
            phase_ver_chroma_plus8[id] = ue(r);
        }
    }
    // The table gets the PPS rather than this extension as its owner.
    colour_mapping_enabled_flag = flag(r);
    if (colour_mapping_enabled_flag) {
        colour_mapping_table = std::make_unique<ColourMappingTable>(pps);
        colour_mapping_table->Parse(r);
    }
}

// Reads the parameters for the whole table and then the octant tree, whose nodes look back at
// these fields for the depth, the number of luma parts and the residual width. They must all be
// set before the root is parsed.
void ColourMappingTable::Parse(Bits* r) {
    num_cm_ref_layers_minus1 = ue(r);
    for (uint64_t i = 0; i <= num_cm_ref_layers_minus1; ++i) cm_ref_layer_id.push_back(u(r, 6));
    cm_octant_depth = u(r, 2);
    cm_y_part_num_log2 = u(r, 2);
    luma_bit_depth_cm_input_minus8 = ue(r);
    chroma_bit_depth_cm_input_minus8 = ue(r);
    luma_bit_depth_cm_output_minus8 = ue(r);
    chroma_bit_depth_cm_output_minus8 = ue(r);
    cm_res_quant_bits = u(r, 2);
    cm_delta_flc_bits_minus1 = u(r, 2);
    if (cm_octant_depth == 1) {
        cm_adapt_threshold_u_delta = se(r);
        cm_adapt_threshold_v_delta = se(r);
    }
    // The root covers the full range, 2^cm_octant_depth units per side, so that halving at every
    // split leaves length 1 at the maximum depth.
    octants = std::make_unique<ColourMappingOctants>(this, 0, 0, 0, 0, 1u << cm_octant_depth);
    octants->Parse(r);
}

ColourMappingOctants::ColourMappingOctants(ColourMappingTable* table, uint32_t inpDepth, uint32_t idxY,
                                           uint32_t idxCb, uint32_t idxCr, uint32_t inpLength)
    : table(table), inpDepth(inpDepth), idxY(idxY), idxCb(idxCb), idxCr(idxCr), inpLength(inpLength) {}

void ColourMappingOctants::Parse(Bits* r) {
    ColourMappingTable const& t = *table;
    uint32_t const PartNumY = 1u << t.cm_y_part_num_log2;
    // No split flag is coded at the maximum depth, which ends the recursion. As cm_octant_depth
    // has 2 bits, the tree is at most 3 splits deep.
    if (inpDepth < t.cm_octant_depth) split_octant_flag = flag(r);
    if (split_octant_flag) {
        // The eight children are coded luma first, then Cb, then Cr. The luma index is scaled by
        // PartNumY because each octant is further cut into that many luma parts: with half = 1 and
        // PartNumY = 4, the two luma halves start at idxY and idxY + 4.
        uint32_t half = inpLength / 2;
        for (uint32_t k = 0; k < 2; ++k)
            for (uint32_t m = 0; m < 2; ++m)
                for (uint32_t n = 0; n < 2; ++n) {
                    auto& child = octants[k][m][n];
                    child = std::make_unique<ColourMappingOctants>(table, inpDepth + 1, idxY + PartNumY * k * half,
                                                                   idxCb + m * half, idxCr + n * half, half);
                    child->Parse(r);
                }
        return;
    }
    // Width of the fixed-length residual part. It can go negative, hence the signed 64-bit
    // arithmetic and the clamp to 0. Example: 8-bit input, 10-bit output, cm_res_quant_bits 1 and
    // cm_delta_flc_bits_minus1 1 give 9 + 0 - 2 - 1 - 1 = 5 bits.
    int64_t rBits = 9 + int64_t{t.luma_bit_depth_cm_input_minus8} - t.luma_bit_depth_cm_output_minus8 -
                    t.cm_res_quant_bits - t.cm_delta_flc_bits_minus1;
    uint64_t const width = static_cast<uint64_t>(std::max<int64_t>(0, rBits));
    for (uint32_t i = 0; i < PartNumY; ++i) {
        // A leaf above the maximum depth covers several of the finest luma positions, so its parts
        // are spaced by the remaining depth: with depth 2 and inpDepth 1, the parts start at idxY,
        // idxY + 2 and so on.
        uint32_t idxShiftY = idxY + (i << (t.cm_octant_depth - inpDepth));
        for (uint32_t j = 0; j < 4; ++j) {
            // The flag is stored even when it is 0, whereas the residual maps receive entries only
            // for coded vertices. Treat an absent residual key as zero.
            uint32_t coded = coded_res_flag[{idxShiftY, idxCb, idxCr, j}] = flag(r);
            if (!coded) continue;
            for (uint32_t c = 0; c < 3; ++c) {
                Key5 key{idxShiftY, idxCb, idxCr, j, c};
                uint32_t q = res_coeff_q[key] = ue(r);
                uint32_t rr = res_coeff_r[key] = u(r, width);
                // A sign is sent only for a non-zero residual, so res_coeff_s has no entry when
                // both q and r are 0.
                if (q || rr) res_coeff_s[key] = flag(r);
            }
        }
    }
}

// Describes the depth values of a layer as a first value and a series of differences. The values
// are as wide as the depth samples, and that width comes from the enclosing 3D extension, which
// must already be attached to the PPS.
void DeltaDlt::Parse(Bits* r) {
    if (pps == nullptr || !pps->pps_3d_extension) QZ_FAIL("delta_dlt outside a PPS 3D extension");
    uint64_t const bits = uint64_t{pps->pps_3d_extension->pps_bit_depth_for_depth_layers_minus8} + 8;
    num_val_delta_dlt = u(r, bits);
    if (num_val_delta_dlt == 0) return;
    // A largest difference exists only with at least two values, and a smallest one is coded only
    // with more than two. Otherwise the minimum is taken to equal the maximum, so no individual
    // differences need to follow.
    max_diff = num_val_delta_dlt > 1 ? u(r, bits) : 0;
    if (num_val_delta_dlt > 2 && max_diff > 0)
        min_diff_minus1 = u(r, CeilLog2(uint64_t{max_diff} + 1));
    else
        min_diff_minus1 = max_diff - 1;
    // For max_diff 0 the inferred minimum above wraps to a huge value. The 64-bit comparison after
    // this line is then false, and no differences are read.
    delta_dlt_val0 = u(r, bits);
    // Differences are coded relative to the minimum, in just enough bits for the range. With
    // max_diff 5 and min_diff_minus1 1 the minimum is 2, the range 2 to 5 has 4 values, and
    // CeilLog2(5 - 1) gives 2 bits. The loop starts at 1 because the first value has been read
    // already.
    if (max_diff > uint64_t{min_diff_minus1} + 1) {
        uint64_t width = CeilLog2(uint64_t{max_diff} - min_diff_minus1);
        for (uint32_t k = 1; k < num_val_delta_dlt; ++k) delta_val_diff_minus_min.push_back(u(r, width));
    }
}

void PPS3dExtension::Parse(Bits* r) {
    dlts_present_flag = flag(r);
    if (!dlts_present_flag) return;
    pps_depth_layers_minus1 = u(r, 6);
    pps_bit_depth_for_depth_layers_minus8 = u(r, 4);
    // Largest depth value for the coded bit depth: 8 bits give 255, so an explicit table further
    // down has 256 flags.
    uint32_t const depthMaxValue = (1u << (pps_bit_depth_for_depth_layers_minus8 + 8)) - 1;
    for (uint32_t i = 0; i <= pps_depth_layers_minus1; ++i) {
        // Every layer appends to all four vectors, with 0 or an empty list where nothing is coded.
        // This keeps the layer number valid as an index into each of them.
        dlt_flag.push_back(flag(r));
        dlt_pred_flag.push_back(0);
        dlt_val_flags_present_flag.push_back(0);
        dlt_value_flag.emplace_back();
        if (!dlt_flag.back()) continue;
        dlt_pred_flag.back() = flag(r);
        // A predicted table is coded as differences, so the flag choosing the explicit form is
        // read only without prediction.
        if (!dlt_pred_flag.back()) dlt_val_flags_present_flag.back() = flag(r);
        if (dlt_val_flags_present_flag.back()) {
            for (uint32_t j = 0; j <= depthMaxValue; ++j) dlt_value_flag.back().push_back(flag(r));
        } else {
            // emplace leaves an existing entry untouched, so a record already stored for this
            // layer has to go first. Otherwise the new values would be parsed on top of the old
            // vector.
            delta_dlt.erase(i);
            delta_dlt.emplace(i, DeltaDlt(pps)).first->second.Parse(r);
        }
    }
}

void PPSSccExtension::Parse(Bits* r) {
    pps_curr_pic_ref_enabled_flag = flag(r);
    residual_adaptive_colour_transform_enabled_flag = flag(r);
    if (residual_adaptive_colour_transform_enabled_flag) {
        pps_slice_act_qp_offsets_present_flag = flag(r);
        pps_act_y_qp_offset_plus5 = se(r);
        pps_act_cb_qp_offset_plus5 = se(r);
        pps_act_cr_qp_offset_plus3 = se(r);
    }
    pps_palette_predictor_initializers_present_flag = flag(r);
    if (!pps_palette_predictor_initializers_present_flag) return;
    pps_num_palette_predictor_initializers = ue(r);
    // Zero entries is a valid count here, unlike the minus-one count in the SPS extension, and the
    // format and bit depth fields are then not coded either.
    if (pps_num_palette_predictor_initializers == 0) return;
    monochrome_palette_flag = flag(r);
    luma_bit_depth_entry_minus8 = ue(r);
    if (!monochrome_palette_flag) chroma_bit_depth_entry_minus8 = ue(r);
    int numComps = monochrome_palette_flag ? 1 : 3;
    for (int comp = 0; comp < numComps; ++comp) {
        // The entry widths come from this extension and not from the SPS, so a PPS can be parsed
        // without access to its SPS.
        uint64_t bits = (comp == 0 ? uint64_t{luma_bit_depth_entry_minus8} : chroma_bit_depth_entry_minus8) + 8;
        for (uint32_t i = 0; i < pps_num_palette_predictor_initializers; ++i)
            pps_palette_predictor_initializer[comp].push_back(u(r, bits));
    }
}

// ---------------------------------------------------------------- PPS

PPS::PPS() = default;
PPS::~PPS() = default;

// Stores the SPS id without looking it up, so a PPS may be parsed before the SPS it names has
// arrived. The link is made when a slice header refers to both. The lists are appended to, so each
// received PPS needs a new object.
void PPS::Parse(Bits* r) {
    pps_pic_parameter_set_id = ue(r);
    pps_seq_parameter_set_id = ue(r);
    dependent_slice_segments_enabled_flag = flag(r);
    output_flag_present_flag = flag(r);
    num_extra_slice_header_bits = u(r, 3);
    sign_data_hiding_enabled_flag = flag(r);
    cabac_init_present_flag = flag(r);
    num_ref_idx_l0_default_active_minus1 = ue(r);
    num_ref_idx_l1_default_active_minus1 = ue(r);
    init_qp_minus26 = se(r);
    constrained_intra_pred_flag = flag(r);
    transform_skip_enabled_flag = flag(r);
    cu_qp_delta_enabled_flag = flag(r);
    if (cu_qp_delta_enabled_flag) diff_cu_qp_delta_depth = ue(r);
    pps_cb_qp_offset = se(r);
    pps_cr_qp_offset = se(r);
    pps_slice_chroma_qp_offsets_present_flag = flag(r);
    weighted_pred_flag = flag(r);
    weighted_bipred_flag = flag(r);
    transquant_bypass_enabled_flag = flag(r);
    tiles_enabled_flag = flag(r);
    entropy_coding_sync_enabled_flag = flag(r);
    if (tiles_enabled_flag) {
        num_tile_columns_minus1 = ue(r);
        num_tile_rows_minus1 = ue(r);
        uniform_spacing_flag = flag(r);
        if (!uniform_spacing_flag) {
            // Only the sizes of all but the last column and row are coded; the last one takes
            // whatever remains of the picture. Three columns (minus-one value 2) therefore give
            // two entries.
            for (uint32_t i = 0; i < num_tile_columns_minus1; ++i) column_width_minus1.push_back(ue(r));
            for (uint32_t i = 0; i < num_tile_rows_minus1; ++i) row_height_minus1.push_back(ue(r));
        }
        loop_filter_across_tiles_enabled_flag = flag(r);
    }
    pps_loop_filter_across_slices_enabled_flag = flag(r);
    deblocking_filter_control_present_flag = flag(r);
    if (deblocking_filter_control_present_flag) {
        deblocking_filter_override_enabled_flag = flag(r);
        pps_deblocking_filter_disabled_flag = flag(r);
        if (!pps_deblocking_filter_disabled_flag) {
            pps_beta_offset_div2 = se(r);
            pps_tc_offset_div2 = se(r);
        }
    }
    pps_scaling_list_data_present_flag = flag(r);
    if (pps_scaling_list_data_present_flag) {
        scaling_list_data = std::make_unique<ScalingListData>();
        scaling_list_data->Parse(r);
    }
    lists_modification_present_flag = flag(r);
    log2_parallel_merge_level_minus2 = ue(r);
    slice_segment_header_extension_present_flag = flag(r);
    pps_extension_present_flag = flag(r);
    if (pps_extension_present_flag) {
        pps_range_extension_flag = flag(r);
        pps_multilayer_extension_flag = flag(r);
        pps_3d_extension_flag = flag(r);
        pps_scc_extension_flag = flag(r);
        pps_extension_4bits = u(r, 4);
    }
    // As in the SPS, the payloads are back to back in flag order. The range extension also reads
    // transform_skip_enabled_flag from this PPS, which was set above.
    parse_extension(pps_range_extension_flag, pps_range_extension, this, r);
    parse_extension(pps_multilayer_extension_flag, pps_multilayer_extension, this, r);
    parse_extension(pps_3d_extension_flag, pps_3d_extension, this, r);
    parse_extension(pps_scc_extension_flag, pps_scc_extension, this, r);
}

// ---------------------------------------------------------------- slice segment header

namespace {

template <class Record>
Record* find_or_fail(std::map<unsigned int, Record*>* map, unsigned int id, char const* kind) {
    // A null map and a null entry are both treated like a missing id, so the returned pointer can
    // be used without a check. It still belongs to the map's owner.
    if (map != nullptr) {
        auto it = map->find(id);
        if (it != map->end() && it->second != nullptr) return it->second;
    }
    std::fprintf(stderr, "NO %s?!?! wanted %u\n\n", kind, id);
    // Lists the ids that are present, which shows whether the parameter set was lost or the id was
    // misread.
    if (map != nullptr)
        for (auto const& entry : *map) std::fprintf(stderr, "%s HAVE %u\n", kind, entry.first);
    QZ_FAIL("HEVC slice header refers to %s %u, which has not been received", kind, id);
}

// Count of the non-zero values with a key below n; absent keys read 0, so
// only the stored entries need looking at.
uint32_t count_set(UMap const& m, uint64_t n) {
    uint32_t count = 0;
    for (auto const& [key, value] : m) {
        // Stopping early relies on the map visiting its keys in ascending order.
        if (key >= n) break;
        if (value != 0) ++count;
    }
    return count;
}

}  // namespace

// Number of pictures the current one may refer to: the used entries of the active short-term set
// on both sides, the used long-term entries, and one more if the PPS allows the picture to refer
// to itself. It reads sps->derived, so the reference set part of this header must have been parsed
// first.
uint8_t SliceSegmentHeader::GetNumPicTotalCurr(PPS* pps, SPS* sps) {
    DerivedFields& d = sps->derived;
    // A set coded in the slice header is stored one past the last SPS set, the same index that
    // Parse gives to its StRefPicSet.
    uint32_t idx = short_term_ref_pic_set_sps_flag ? short_term_ref_pic_set_idx : sps->num_short_term_ref_pic_sets;
    idx &= 0xFF;
    uint32_t total = 0;
    auto lookup = [](UMap2 const& m, uint32_t k) -> UMap const* {
        auto it = m.find(k);
        return it == m.end() ? nullptr : &it->second;
    };
    auto count = [](UMap const& m, uint32_t k) -> uint32_t {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
    };
    if (auto s0 = lookup(d.UsedByCurrPicS0, idx)) total += count_set(*s0, count(d.NumNegativePics, idx));
    if (auto s1 = lookup(d.UsedByCurrPicS1, idx)) total += count_set(*s1, count(d.NumPositivePics, idx));
    // The bound comes from this header's own counts, so long-term entries left in the shared table
    // by an earlier slice are not counted when this one has none.
    total += count_set(d.UsedByCurrPicLt, uint64_t{num_long_term_sps} + num_long_term_pics);
    if (pps->pps_scc_extension && pps->pps_scc_extension->pps_curr_pic_ref_enabled_flag) ++total;
    return static_cast<uint8_t>(total);
}

void RefPicListsModification::Parse(SliceSegmentHeader* header, PPS* pps, SPS* sps, Bits* r) {
    // Each list entry selects one of the available pictures: 3 pictures need 2 bits, 4 also need
    // 2, and 5 need 3. The active counts used below must have been settled by the slice header
    // beforehand.
    uint32_t const bits = CeilLog2(header->GetNumPicTotalCurr(pps, sps));
    ref_pic_list_modification_flag_l0 = flag(r);
    if (ref_pic_list_modification_flag_l0)
        for (uint64_t i = 0; i <= header->num_ref_idx_l0_active_minus1; ++i) list_entry_l0.push_back(u(r, bits));
    if (header->slice_type != SliceSegmentHeader::kB) return;
    ref_pic_list_modification_flag_l1 = flag(r);
    if (ref_pic_list_modification_flag_l1)
        for (uint64_t i = 0; i <= header->num_ref_idx_l1_active_minus1; ++i) list_entry_l1.push_back(u(r, bits));
}

namespace {

// Holds references to the vectors of one list, so the same code fills the L0 and L1 members of
// PredWeightTable in place. The object is a temporary and must not outlive that table.
struct WeightList {
    std::vector<uint32_t>& luma_flag;
    std::vector<uint32_t>& chroma_flag;
    std::vector<int32_t>& luma_weight;
    std::vector<int32_t>& luma_offset;
    std::vector<std::array<int32_t, 2>>& chroma_weight;
    std::vector<std::array<int32_t, 2>>& chroma_offset;

    void Parse(Bits* r, uint32_t active_minus1, bool chroma) {
        uint64_t n = uint64_t{active_minus1} + 1;
        // The flags are grouped: all luma flags, then all chroma flags, and only then the weights.
        // They cannot be merged into a single loop. Without chroma nothing is read, but zeros are
        // stored so that chroma_flag[i] stays valid.
        for (uint64_t i = 0; i < n; ++i) luma_flag.push_back(flag(r));
        for (uint64_t i = 0; i < n; ++i) chroma_flag.push_back(chroma ? flag(r) : 0);
        for (uint64_t i = 0; i < n; ++i) {
            // Every reference gets an element, zero when its flag is clear, so all vectors share
            // the reference index. The coded deltas are stored as read, without adding the default
            // weight.
            luma_weight.push_back(0);
            luma_offset.push_back(0);
            chroma_weight.push_back({});
            chroma_offset.push_back({});
            if (luma_flag[i]) {
                luma_weight.back() = se(r);
                luma_offset.back() = se(r);
            }
            if (chroma_flag[i]) {
                for (int j = 0; j < 2; ++j) {
                    chroma_weight.back()[j] = se(r);
                    chroma_offset.back()[j] = se(r);
                }
            }
        }
    }
};

}  // namespace

void PredWeightTable::Parse(PPS*, SPS* sps, Bits* r) {
    // The test uses ChromaArrayType() and not chroma_format_idc, because 4:4:4 video with
    // separately coded colour planes has no chroma weights.
    bool const chroma = sps->ChromaArrayType() != 0;
    luma_log2_weight_denom = ue(r);
    if (chroma) delta_chroma_log2_weight_denom = se(r);
    WeightList{luma_weight_l0_flag, chroma_weight_l0_flag,  delta_luma_weight_l0,
               luma_offset_l0,      delta_chroma_weight_l0, delta_chroma_offset_l0}
        .Parse(r, header->num_ref_idx_l0_active_minus1, chroma);
    if (header->slice_type == SliceSegmentHeader::kB)
        WeightList{luma_weight_l1_flag, chroma_weight_l1_flag,  delta_luma_weight_l1,
                   luma_offset_l1,      delta_chroma_weight_l1, delta_chroma_offset_l1}
            .Parse(r, header->num_ref_idx_l1_active_minus1, chroma);
}

// Resolves the PPS and through it the SPS, then reads a sequence in which nearly every step
// depends on one of them. It also writes the reference sets into sps->derived, so those tables
// describe the latest slice parsed and two headers sharing an SPS must not be parsed at once. Its
// own vectors are appended to, so use a fresh header for each slice segment.
void SliceSegmentHeader::Parse(NAL* nal, std::map<unsigned int, PPS*>* ppsMap, std::map<unsigned int, SPS*>* spsMap,
                               Bits* r) {
    uint32_t const type = nal->header.nal_unit_type;
    first_slice_segment_in_pic_flag = flag(r);
    // This range covers all random access types, including the reserved ones, because the bit is
    // present for every one of them.
    if (type >= NALUnitHeader::kBlaWLp && type <= NALUnitHeader::kRsvIrap23) no_output_of_prior_pics_flag = flag(r);
    slice_pic_parameter_set_id = ue(r);
    PPS* pps = find_or_fail(ppsMap, slice_pic_parameter_set_id, "PPS");
    SPS* sps = find_or_fail(spsMap, pps->pps_seq_parameter_set_id, "SPS");
    DerivedFields& d = sps->derived;

    // The first segment of a picture has address 0 and cannot be dependent, so neither element is
    // coded for it.
    if (!first_slice_segment_in_pic_flag) {
        if (pps->dependent_slice_segments_enabled_flag) dependent_slice_segment_flag = flag(r);
        uint64_t ctbLog2 = uint64_t{sps->log2_min_luma_coding_block_size_minus3} + 3 +
                           sps->log2_diff_max_min_luma_coding_block_size;
        // Checked before the shift below, which would be undefined for a count of 64 or more.
        if (ctbLog2 > 31) QZ_FAIL("HEVC coding tree block of 2^%ju samples", static_cast<uintmax_t>(ctbLog2));
        uint64_t ctb = uint64_t{1} << ctbLog2;
        // Picture size in coding tree blocks, with each dimension rounded up so that partial
        // blocks count. For 1920x1080 and 64-sample blocks this is 30 * 17 = 510, which makes the
        // address 9 bits wide.
        uint64_t picSizeInCtbsY = ((sps->pic_width_in_luma_samples + ctb - 1) / ctb) *
                                  ((sps->pic_height_in_luma_samples + ctb - 1) / ctb);
        slice_segment_address = u(r, CeilLog2(picSizeInCtbsY));
    }

    // A dependent segment takes all of these values from the preceding independent one. They are
    // not copied here, so the fields keep their initial values and the caller has to look them up
    // in the earlier header.
    if (!dependent_slice_segment_flag) {
        for (uint32_t i = 0; i < pps->num_extra_slice_header_bits; ++i) slice_reserved_flag.push_back(flag(r));
        slice_type = ue(r);
        if (pps->output_flag_present_flag) pic_output_flag = flag(r);
        if (sps->separate_colour_plane_flag) colour_plane_id = u(r, 2);
        // IDR pictures use no earlier pictures, so they carry neither a POC nor reference sets.
        if (type != NALUnitHeader::kIdrWRadl && type != NALUnitHeader::kIdrNLp) {
            slice_pic_order_cnt_lsb = u(r, uint64_t{sps->log2_max_pic_order_cnt_lsb_minus4} + 4);
            short_term_ref_pic_set_sps_flag = flag(r);
            if (!short_term_ref_pic_set_sps_flag) {
                // The index is one past the SPS sets. That marks the set as belonging to a slice,
                // and its results replace those of the previous slice in sps->derived.
                st_ref_pic_set = std::make_unique<StRefPicSet>(sps->num_short_term_ref_pic_sets);
                st_ref_pic_set->Parse(r, sps);
            } else if (sps->num_short_term_ref_pic_sets > 1) {
                // The width may allow more values than there are sets: 5 sets need 3 bits, which
                // can also express 5 to 7. With a single set nothing is coded and the index keeps
                // its initial value.
                short_term_ref_pic_set_idx = u(r, CeilLog2(sps->num_short_term_ref_pic_sets));
            }
            // Covers both an index beyond the last set and an SPS that has no sets at all.
            if (short_term_ref_pic_set_sps_flag && short_term_ref_pic_set_idx >= sps->num_short_term_ref_pic_sets)
                QZ_FAIL("HEVC slice header names short-term set %u of %u", short_term_ref_pic_set_idx,
                        sps->num_short_term_ref_pic_sets);
            if (sps->long_term_ref_pics_present_flag) {
                if (sps->num_long_term_ref_pics_sps > 0) num_long_term_sps = ue(r);
                num_long_term_pics = ue(r);
                // The tables are shared by all slices using this SPS, so entries of an earlier,
                // longer list have to be removed.
                d.PocLsbLt.clear();
                d.UsedByCurrPicLt.clear();
                uint64_t total = uint64_t{num_long_term_sps} + num_long_term_pics;
                uint32_t const pocBits = sps->log2_max_pic_order_cnt_lsb_minus4 + 4;
                // The first num_long_term_sps entries pick candidates from the SPS, and the rest
                // carry their own POC. The derived maps and the two MSB vectors are indexed by i,
                // but poc_lsb_lt and used_by_curr_pic_lt_flag hold only the explicit entries, so
                // their index is i - num_long_term_sps.
                for (uint64_t i = 0; i < total; ++i) {
                    auto key = static_cast<uint32_t>(i);
                    if (i < num_long_term_sps) {
                        uint32_t ltIdx = 0;
                        if (sps->num_long_term_ref_pics_sps > 1) ltIdx = u(r, CeilLog2(sps->num_long_term_ref_pics_sps));
                        // As with the short-term index, the coded width can express more than the
                        // SPS holds. It also catches an index of 0 into an empty list.
                        if (ltIdx >= sps->long_term_ref_pics_sps.size())
                            QZ_FAIL("HEVC slice header names long-term entry %u of %zu", ltIdx,
                                    sps->long_term_ref_pics_sps.size());
                        lt_idx_sps.push_back(ltIdx);
                        d.PocLsbLt[key] = sps->long_term_ref_pics_sps[ltIdx].lt_ref_pic_poc_lsb_sps;
                        d.UsedByCurrPicLt[key] = sps->long_term_ref_pics_sps[ltIdx].used_by_curr_pic_lt_sps_flag;
                    } else {
                        poc_lsb_lt.push_back(u(r, pocBits));
                        used_by_curr_pic_lt_flag.push_back(flag(r));
                        d.PocLsbLt[key] = poc_lsb_lt.back();
                        d.UsedByCurrPicLt[key] = used_by_curr_pic_lt_flag.back();
                    }
                    delta_poc_msb_present_flag.push_back(flag(r));
                    // Stored as coded, with 0 where the flag is clear. The values are not
                    // accumulated over the preceding entries here.
                    delta_poc_msb_cycle_lt.push_back(delta_poc_msb_present_flag.back() ? ue(r) : 0);
                }
            }
            if (sps->sps_temporal_mvp_enabled_flag) slice_temporal_mvp_enabled_flag = flag(r);
        }
        if (sps->sample_adaptive_offset_enabled_flag) {
            slice_sao_luma_flag = flag(r);
            if (sps->ChromaArrayType() != 0) slice_sao_chroma_flag = flag(r);
        }
        if (slice_type == kP || slice_type == kB) {
            num_ref_idx_active_override_flag = flag(r);
            // The PPS defaults are set first and overwritten only if the override flag is set. For
            // P slices the L1 count keeps its default, although the list is not used.
            num_ref_idx_l0_active_minus1 = pps->num_ref_idx_l0_default_active_minus1;
            num_ref_idx_l1_active_minus1 = pps->num_ref_idx_l1_default_active_minus1;
            if (num_ref_idx_active_override_flag) {
                num_ref_idx_l0_active_minus1 = ue(r);
                if (slice_type == kB) num_ref_idx_l1_active_minus1 = ue(r);
            }
            // With a single candidate picture there is nothing to reorder, so the syntax is
            // absent. The count depends on the reference sets read above, which is why this cannot
            // move further up.
            if (pps->lists_modification_present_flag && GetNumPicTotalCurr(pps, sps) > 1) {
                ref_pic_lists_modification = std::make_unique<RefPicListsModification>();
                ref_pic_lists_modification->Parse(this, pps, sps, r);
            }
            if (slice_type == kB) mvd_l1_zero_flag = flag(r);
            if (pps->cabac_init_present_flag) cabac_init_flag = flag(r);
            if (slice_temporal_mvp_enabled_flag) {
                // P slices have only list 0, so the flag is inferred as 1 for them.
                collocated_from_l0_flag = slice_type == kB ? flag(r) : 1;
                uint32_t active = collocated_from_l0_flag ? num_ref_idx_l0_active_minus1 : num_ref_idx_l1_active_minus1;
                // An index is coded only if the chosen list has more than one active entry; the
                // count is in minus-one form.
                if (active > 0) collocated_ref_idx = ue(r);
            }
            // P and B slices are each governed by their own PPS flag.
            if ((pps->weighted_pred_flag && slice_type == kP) || (pps->weighted_bipred_flag && slice_type == kB)) {
                pred_weight_table = std::make_unique<PredWeightTable>(this);
                pred_weight_table->Parse(pps, sps, r);
            }
            five_minus_max_num_merge_cand = ue(r);
            if (sps->sps_scc_extension) {
                uint32_t idc = sps->sps_scc_extension->motion_vector_resolution_control_idc;
                // The SPS value 2 leaves the choice to each slice; 0 and 1 fix it for the whole
                // sequence and serve directly as the flag.
                use_integer_mv_flag = idc == 2 ? flag(r) : idc;
            }
        }
        slice_qp_delta = se(r);
        if (pps->pps_slice_chroma_qp_offsets_present_flag) {
            slice_cb_qp_offset = se(r);
            slice_cr_qp_offset = se(r);
        }
        if (pps->pps_scc_extension && pps->pps_scc_extension->pps_slice_act_qp_offsets_present_flag) {
            slice_act_y_qp_offset = se(r);
            slice_act_cb_qp_offset = se(r);
            slice_act_cr_qp_offset = se(r);
        }
        if (pps->pps_range_extension && pps->pps_range_extension->chroma_qp_offset_list_enabled_flag)
            cu_chroma_qp_offset_enabled_flag = flag(r);
        if (pps->deblocking_filter_override_enabled_flag) deblocking_filter_override_flag = flag(r);
        // The PPS values apply unless the slice overrides them. An override that disables the
        // filter sends no offsets, in which case the inherited ones remain but have no effect.
        slice_deblocking_filter_disabled_flag = pps->pps_deblocking_filter_disabled_flag;
        slice_beta_offset_div2 = static_cast<int32_t>(pps->pps_beta_offset_div2);
        slice_tc_offset_div2 = static_cast<int32_t>(pps->pps_tc_offset_div2);
        if (deblocking_filter_override_flag) {
            slice_deblocking_filter_disabled_flag = flag(r);
            if (!slice_deblocking_filter_disabled_flag) {
                slice_beta_offset_div2 = se(r);
                slice_tc_offset_div2 = se(r);
            }
        }
        slice_loop_filter_across_slices_enabled_flag = pps->pps_loop_filter_across_slices_enabled_flag;
        // The flag is coded only if at least one in-loop filter is active in this slice, since
        // otherwise it would change nothing. It then keeps the PPS value assigned just above. The
        // SAO and deblocking fields must be final by this point.
        if (pps->pps_loop_filter_across_slices_enabled_flag &&
            (slice_sao_luma_flag || slice_sao_chroma_flag || !slice_deblocking_filter_disabled_flag))
            slice_loop_filter_across_slices_enabled_flag = flag(r);
    }

    // Entry points and the header extension lie outside the block above, so dependent segments
    // carry them as well.
    if (pps->tiles_enabled_flag || pps->entropy_coding_sync_enabled_flag) {
        num_entry_point_offsets = ue(r);
        // The length is coded only when offsets follow. Its minus-one value may be at most 31, as
        // u() rejects a wider field.
        if (num_entry_point_offsets > 0) {
            offset_len_minus1 = ue(r);
            for (uint32_t i = 0; i < num_entry_point_offsets; ++i)
                entry_point_offset_minus1.push_back(u(r, uint64_t{offset_len_minus1} + 1));
        }
    }
    if (pps->slice_segment_header_extension_present_flag) {
        slice_segment_header_extension_length = ue(r);
        // The extension is kept as raw bytes and not interpreted; its length must still be
        // consumed for the alignment bits to be found.
        for (uint32_t i = 0; i < slice_segment_header_extension_length; ++i)
            slice_segment_header_extension_data_byte.push_back(u(r, 8));
    }
    // byte_alignment(): a one bit, then zero bits up to the byte boundary.
    flag(r);
    while (r->pos % 8 != 0) flag(r);
}

}  // namespace h265
