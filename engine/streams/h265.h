// HEVC (ITU-T H.265) bitstream reader: NAL unit iteration in both framings,
// the NAL unit header, the sequence and picture parameter sets with their
// range, multilayer, 3D and screen-content extensions, and the slice segment
// header, whose end position says how many bytes of a slice stay clear under
// 'cbcs' encryption. Syntax elements keep the standard's names.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/buffer.h"
#include "media/h264.h"

namespace h265 {

// Per-index syntax elements; looking up an absent key reads 0 (and creates it).
using UMap = std::map<uint32_t, uint32_t>;
using SMap = std::map<uint32_t, int32_t>;
using UMap2 = std::map<uint32_t, UMap>;
using SMap2 = std::map<uint32_t, SMap>;

// ---------------------------------------------------------------- framing

// Cuts a block that the caller keeps alive into NAL units (borrowed, never
// copied, emulation prevention left in place). The framing is the H.264
// one: Annex B start codes or 4-byte big-endian length prefixes.
class H265Parser {
public:
    // Initialize takes the mode as a plain int, so these numbers are part of its contract;
    // renumbering them would break a caller that passes 1 or 2 directly.
    enum Mode { kAnnexB = 1, kAvcc = 2 };

    // Mode 1 is Annex B, 2 length-prefixed; any other mode yields no unit.
    void Initialize(unsigned char* data, unsigned int size, int mode);
    // The next unit without start code or prefix; empty once none is left.
    // A length prefix that would pass the end of the data, or fewer than 4
    // bytes where a prefix is due, ends the iteration.
    std::shared_ptr<Buffer> GetNextNAL();
    std::shared_ptr<Buffer> GetNextAnnexbNAL();
    std::shared_ptr<Buffer> GetNextAvccNAL();
    // Annex B only: the next unit with its start code, whose length (3 or 4)
    // is stored through headerLength.
    std::shared_ptr<Buffer> GetNextNALWithHeader(int* headerLength);

private:
    // Holds the whole iteration state. The H.264 splitter can serve HEVC because start codes and
    // length prefixes delimit a unit without looking at its header, which is one byte in H.264 and
    // two here.
    H264Parser units_;
};

// ---------------------------------------------------------------- NAL unit header

struct NALUnitHeader {
    // A selection of the type numbers, mostly those that bound a range or need special handling.
    // nal_unit_type stays a plain integer because a stream may carry values without a name here.
    // Types 16 to 23 form the random access range, wider than the 16 to 21 that IsVcl accepts.
    enum Type {
        kTrailN = 0,
        kRaslR = 9,
        kBlaWLp = 16,
        kIdrWRadl = 19,
        kIdrNLp = 20,
        kCraNut = 21,
        kRsvIrap23 = 23,
        kVps = 32,
        kSps = 33,
        kPps = 34,
    };

    virtual ~NALUnitHeader();
    // Splits 16 bits into fields of 1, 6, 6 and 3 bits. The bytes 0x42 0x01 give
    // forbidden_zero_bit 0, nal_unit_type 33 (an SPS), nuh_layer_id 0 and nuh_temporal_id_plus1 1.
    void Parse(Bits* reader);

    uint32_t forbidden_zero_bit = 0;
    uint32_t nal_unit_type = 0;
    uint32_t nuh_layer_id = 0;
    // The temporal id is this value minus 1. A conforming stream does not code 0, so 0 means a
    // header that is unparsed or invalid, and subtracting from it wraps because the field is
    // unsigned.
    uint32_t nuh_temporal_id_plus1 = 0;
};

// Parse has to run before IsVcl: the header's default type is 0, which lies in the slice range, so
// an unparsed record looks like a slice.
struct NAL {
    // Reads the 2-byte header; true when forbidden_zero_bit is 0.
    bool Parse(Bits* reader);
    // Slice segment NAL unit types: 0 to 9 and 16 to 21.
    bool IsVcl() const;

    NALUnitHeader header;
};

// H.264's dec_ref_pic_marking(), which this namespace shares with the H.264 readers.
using dec_ref_pic_marking = ::dec_ref_pic_marking;

// ---------------------------------------------------------------- records
//
// Each Parse reads from the current bit position and leaves the reader after
// the last element it read; reading past the end raises the reader's Error,
// and so does an index or a field width that cannot be honoured (a reference
// to a set or entry that does not exist, a field wider than 32 bits).

struct SPS;
// Declared ahead because the extension records below keep pointers back to the parameter set that
// owns them.
struct PPS;

// The two constructor arguments are not in the bitstream; they decide which elements are read, so
// a wrong value shifts everything after this structure. With the profile present and
// maxNumSubLayersMinus1 0, it takes 2+1+5+32+48+8 = 96 bits and the sub-layer maps stay empty.
struct ProfileTierLevel {
    ProfileTierLevel(uint32_t profilePresentFlag, uint32_t maxNumSubLayersMinus1);
    void Parse(Bits* reader);
    void Log() const {}

    uint32_t profilePresentFlag;
    uint32_t maxNumSubLayersMinus1;

    uint32_t general_profile_space = 0;
    uint32_t general_tier_flag = 0;
    uint32_t general_profile_idc = 0;
    // Indexed by profile number in reading order, so flag 0 is the top bit when the flags are
    // packed into 32 bits. Flags 1 and 2 alone pack to 0x60000000.
    uint32_t general_profile_compatibility_flag[32] = {};
    uint32_t general_progressive_source_flag = 0;
    uint32_t general_interlaced_source_flag = 0;
    uint32_t general_non_packed_constraint_flag = 0;
    uint32_t general_frame_only_constraint_flag = 0;
    // This flag and the ones down to general_reserved_zero_bit share 44 bits whose layout depends
    // on the profile number and compatibility flags. A 0 can therefore mean that the profile does
    // not code the element.
    uint32_t general_max_12bit_constraint_flag = 0;
    uint32_t general_max_10bit_constraint_flag = 0;
    uint32_t general_max_8bit_constraint_flag = 0;
    uint32_t general_max_422chroma_constraint_flag = 0;
    uint32_t general_max_420chroma_constraint_flag = 0;
    uint32_t general_max_monochrome_constraint_flag = 0;
    uint32_t general_intra_constraint_flag = 0;
    uint32_t general_one_picture_only_constraint_flag = 0;
    uint32_t general_lower_bit_rate_constraint_flag = 0;
    uint32_t general_max_14bit_constraint_flag = 0;
    // The field is one bit wider than its storage, so the top bit is lost. The original 48
    // constraint bits cannot be rebuilt from the separate elements; take them from
    // general_constraint_indicator_flags.
    uint32_t general_reserved_zero_33bits = 0;  // low 32 bits
    uint32_t general_reserved_zero_34bits = 0;  // low 32 bits
    uint32_t general_reserved_zero_43bits = 0;  // low 32 bits
    uint32_t general_inbld_flag = 0;
    uint32_t general_reserved_zero_bit = 0;
    // Thirty times the level number: level 4.1 is stored as 123.
    uint32_t general_level_idc = 0;
    // The 48 bits after the compatibility flags, as hvcC carries them.
    uint8_t general_constraint_indicator_flags[6] = {};

    // The sub-layer maps are keyed by sub-layer index. An absent key reads 0 just like a coded 0,
    // so consult the two presence maps before trusting a profile or level value.
    UMap sub_layer_profile_present_flag;
    UMap sub_layer_level_present_flag;
    // Padding that fills the presence flags up to eight pairs, coded only when
    // maxNumSubLayersMinus1 is above 0. With 2 sub-layers described, 2 pairs of flags and 6 pads
    // make 16 bits, which keeps what follows byte aligned.
    UMap reserved_zero_2bits;
    UMap sub_layer_profile_space;
    UMap sub_layer_tier_flag;
    UMap sub_layer_profile_idc;
    // The outer key is the sub-layer, the inner one the profile number from 0 to 31.
    UMap2 sub_layer_profile_compatibility_flag;
    UMap sub_layer_progressive_source_flag;
    UMap sub_layer_interlaced_source_flag;
    UMap sub_layer_non_packed_constraint_flag;
    UMap sub_layer_frame_only_constraint_flag;
    UMap sub_layer_max_12bit_constraint_flag;
    UMap sub_layer_max_10bit_constraint_flag;
    UMap sub_layer_max_8bit_constraint_flag;
    UMap sub_layer_max_422chroma_constraint_flag;
    UMap sub_layer_max_420chroma_constraint_flag;
    UMap sub_layer_max_monochrome_constraint_flag;
    UMap sub_layer_intra_constraint_flag;
    UMap sub_layer_one_picture_only_constraint_flag;
    UMap sub_layer_lower_bit_rate_constraint_flag;
    UMap sub_layer_max_14bit_constraint_flag;
    UMap sub_layer_reserved_zero_33bits;
    UMap sub_layer_reserved_zero_34bits;
    UMap sub_layer_reserved_zero_43bits;
    UMap sub_layer_inbld_flag;
    UMap sub_layer_reserved_zero_bit;
    UMap sub_layer_level_idc;
};

// The first index is sizeId (0 for 4x4 up to 3 for 32x32), the second matrixId. Coefficients are
// decoded to move past them but not kept: scaling_list_delta_coef holds a single value, so the
// matrices cannot be rebuilt from this record.
struct ScalingListData {
    void Parse(Bits* reader);

    uint32_t scaling_list_pred_mode_flag[4][6] = {};
    uint32_t scaling_list_pred_matrix_id_delta[4][6] = {};
    // The first index is sizeId minus 2, since the two smaller sizes have no separate DC value.
    // The DC coefficient is the stored value plus 8, so 8 stands for 16.
    int32_t scaling_list_dc_coef_minus8[2][6] = {};  // sizeId 2 and 3
    int32_t scaling_list_delta_coef = 0;             // the last one read
};

// The arguments come from the enclosing HrdParameters and fix the layout: the loop covers
// cpb_cnt_minus1 + 1 entries, and the two du vectors are coded only when
// sub_pic_hrd_params_present_flag is 1.
struct SubLayerHrdParameters {
    void Parse(Bits* reader, uint32_t cpb_cnt_minus1, uint32_t sub_pic_hrd_params_present_flag);

    std::vector<uint32_t> bit_rate_value_minus1;
    std::vector<uint32_t> cpb_size_value_minus1;
    std::vector<uint32_t> cpb_size_du_value_minus1;
    std::vector<uint32_t> bit_rate_du_value_minus1;
    std::vector<uint32_t> cbr_flag;
    uint32_t cpb_cnt_minus1 = 0;
    uint32_t sub_pic_hrd_params_present_flag = 0;
};

// As with ProfileTierLevel, the constructor arguments steer the parse. The common part is read
// only when commonInfPresentFlag is 1, then the loop covers maxNumSubLayersMinus1 + 1 sub-layers,
// and each sub-layer may have a NAL and a VCL set of its own.
struct HrdParameters {
    HrdParameters(uint32_t commonInfPresentFlag, uint32_t maxNumSubLayersMinus1);
    void Parse(Bits* reader);

    uint32_t commonInfPresentFlag;
    uint32_t maxNumSubLayersMinus1;
    uint32_t nal_hrd_parameters_present_flag = 0;
    uint32_t vcl_hrd_parameters_present_flag = 0;
    uint32_t sub_pic_hrd_params_present_flag = 0;
    uint32_t tick_divisor_minus2 = 0;
    uint32_t du_cpb_removal_delay_increment_length_minus1 = 0;
    uint32_t sub_pic_cpb_params_in_pic_timing_sei_flag = 0;
    uint32_t dpb_output_delay_du_length_minus1 = 0;
    // Scales the per-entry rates: bits per second are (bit_rate_value_minus1 + 1) << (6 +
    // bit_rate_scale). A stored 15624 with scale 0 gives 15625 * 64 = 1000000.
    uint32_t bit_rate_scale = 0;
    uint32_t cpb_size_scale = 0;
    uint32_t cpb_size_du_scale = 0;
    uint32_t initial_cpb_removal_delay_length_minus1 = 0;
    uint32_t au_cpb_removal_delay_length_minus1 = 0;
    uint32_t dpb_output_delay_length_minus1 = 0;
    std::vector<uint32_t> fixed_pic_rate_general_flag;
    // Not coded when fixed_pic_rate_general_flag is 1, and then counts as 1. The inference matters
    // for parsing, because this flag chooses whether elemental_duration_in_tc_minus1 or
    // low_delay_hrd_flag is read next.
    std::vector<uint32_t> fixed_pic_rate_within_cvs_flag;
    std::vector<uint32_t> elemental_duration_in_tc_minus1;
    std::vector<uint32_t> low_delay_hrd_flag;
    // Coded for a sub-layer only when its low_delay_hrd_flag is 0; otherwise 0, meaning one entry,
    // applies. The value sets the loop length of the sub-layer records below.
    std::vector<uint32_t> cpb_cnt_minus1;
    std::vector<SubLayerHrdParameters> nal_sub_layer_hrd_parameters;
    std::vector<SubLayerHrdParameters> vcl_sub_layer_hrd_parameters;
};

// Nonzero defaults here are the values the standard assigns to elements that are not coded, such
// as 5 and 2 for unspecified format and colour. Changing one alters what a stream without that
// element means.
struct VuiParameters {
    static constexpr uint32_t kExtendedSar = 255;

    VuiParameters(uint32_t sps_max_sub_layers_minus1, uint32_t extended_sar = kExtendedSar);
    void Parse(Bits* reader);

    uint32_t sps_max_sub_layers_minus1;
    uint32_t EXTENDED_SAR;
    uint32_t aspect_ratio_info_present_flag = 0;
    uint32_t aspect_ratio_idc = 0;
    // Coded only when aspect_ratio_idc equals EXTENDED_SAR. For the other codes the ratio comes
    // from a table, so read it through GetSarValues and not from these two fields.
    uint16_t sar_width = 0;
    uint16_t sar_height = 0;
    uint32_t overscan_info_present_flag = 0;
    uint32_t overscan_appropriate_flag = 0;
    uint32_t video_signal_type_present_flag = 0;
    uint32_t video_format = 5;
    uint32_t video_full_range_flag = 0;
    uint32_t colour_description_present_flag = 0;
    uint32_t colour_primaries = 2;
    uint32_t transfer_characteristics = 2;
    uint32_t matrix_coeffs = 2;
    uint32_t chroma_loc_info_present_flag = 0;
    uint32_t chroma_sample_loc_type_top_field = 0;
    uint32_t chroma_sample_loc_type_bottom_field = 0;
    uint32_t neutral_chroma_indication_flag = 0;
    uint32_t field_seq_flag = 0;
    uint32_t frame_field_info_present_flag = 0;
    uint32_t default_display_window_flag = 0;
    // Counted in chroma sample units like the SPS's conformance window, so a horizontal offset is
    // multiplied by SubWidthC and a vertical one by SubHeightC to get luma samples.
    uint32_t def_disp_win_left_offset = 0;
    uint32_t def_disp_win_right_offset = 0;
    uint32_t def_disp_win_top_offset = 0;
    uint32_t def_disp_win_bottom_offset = 0;
    uint32_t vui_timing_info_present_flag = 0;
    // One clock tick lasts this many units of 1/vui_time_scale seconds: 1001 over 60000 is about
    // 16.68 ms. Both stay 0 without timing info, so test vui_timing_info_present_flag before
    // dividing.
    uint32_t vui_num_units_in_tick = 0;
    uint32_t vui_time_scale = 0;
    uint32_t vui_poc_proportional_to_timing_flag = 0;
    uint32_t vui_num_ticks_poc_diff_one_minus1 = 0;
    uint32_t vui_hrd_parameters_present_flag = 0;
    // Null until coded HRD parameters are read, so check it before use. Owning it through
    // unique_ptr also makes the whole record non-copyable.
    std::unique_ptr<HrdParameters> hrd_parameters;
    uint32_t bitstream_restriction_flag = 0;
    uint32_t tiles_fixed_structure_flag = 0;
    uint32_t motion_vectors_over_pic_boundaries_flag = 1;
    uint32_t restricted_ref_pic_lists_flag = 0;
    uint32_t min_spatial_segmentation_idc = 0;
    uint32_t max_bytes_per_pic_denom = 2;
    uint32_t max_bits_per_min_cu_denom = 1;
    uint32_t log2_max_mv_length_horizontal = 15;
    uint32_t log2_max_mv_length_vertical = 15;
};

// st_ref_pic_set(stRpsIdx). Parsing writes the SPS's derived maps for stRpsIdx.
struct StRefPicSet {
    // The index tells where the set is coded: below num_short_term_ref_pic_sets it is in the SPS,
    // equal to it in a slice header. Only the latter form codes delta_idx_minus1.
    explicit StRefPicSet(uint32_t stRpsIdx = 0) : stRpsIdx(stRpsIdx) {}
    virtual ~StRefPicSet();
    StRefPicSet(StRefPicSet const&) = default;
    StRefPicSet& operator=(StRefPicSet const&) = default;
    // Sets must be parsed in index order. A predicted set takes its length and deltas from the
    // derived maps of an earlier set, number stRpsIdx - (delta_idx_minus1 + 1); in the SPS that is
    // the set just before, so set 3 builds on set 2. Set 0 cannot be predicted.
    void Parse(Bits* reader, SPS* sps);

    uint32_t stRpsIdx;
    uint32_t inter_ref_pic_set_prediction_flag = 0;
    uint32_t delta_idx_minus1 = 0;
    // Sign and magnitude combine to (1 - 2 * delta_rps_sign) * (abs_delta_rps_minus1 + 1), the
    // shift applied to the earlier set's deltas: sign 1 with magnitude field 3 gives -4.
    uint32_t delta_rps_sign = 0;
    uint32_t abs_delta_rps_minus1 = 0;
    // Used with prediction, with one entry more than the earlier set has pictures; the extra one
    // stands for that set's own picture. use_delta_flag is coded only where this flag is 0 and
    // counts as 1 otherwise.
    std::vector<uint32_t> used_by_curr_pic_flag;
    std::vector<uint32_t> use_delta_flag;
    // The elements from here on are coded only without prediction. To get the size and deltas of a
    // set coded either way, use the SPS's derived maps at stRpsIdx.
    uint32_t num_negative_pics = 0;
    uint32_t num_positive_pics = 0;
    // Each entry is a distance from the previous picture in the list, less 1, so deltas
    // accumulate. Stored 0 and 1 give -1 and then -3 in DeltaPocS0; the s1 list counts upwards the
    // same way.
    std::vector<uint32_t> delta_poc_s0_minus1;
    std::vector<uint32_t> used_by_curr_pic_s0_flag;
    std::vector<uint32_t> delta_poc_s1_minus1;
    std::vector<uint32_t> used_by_curr_pic_s1_flag;
};

// Variables the standard derives; the slice header parser rewrites the
// entries of set index num_short_term_ref_pic_sets and the long-term maps.
struct DerivedFields {
    virtual ~DerivedFields();

    // The count maps and the S0 and S1 maps are keyed by set index first. NumDeltaPocs is the sum
    // of the negative and positive counts.
    UMap NumNegativePics;
    UMap NumPositivePics;
    UMap NumDeltaPocs;
    UMap2 UsedByCurrPicS0;
    UMap2 UsedByCurrPicS1;
    SMap2 DeltaPocS0;  // picture order count differences are signed
    SMap2 DeltaPocS1;
    // Keyed by the slice's long-term entry, not by a set index. Parsing the next slice header
    // overwrites these maps, so they describe the latest slice parsed against this SPS, and two
    // slices sharing an SPS must not be parsed at the same time.
    UMap PocLsbLt;
    UMap UsedByCurrPicLt;
    // Luma samples per chroma sample across, and SubHeightC down: 2 and 2 for 4:2:0, 2 and 1 for
    // 4:2:2, 1 and 1 for 4:4:4 and monochrome.
    uint8_t SubWidthC = 1;
    uint8_t SubHeightC = 1;
};

// ---------------------------------------------------------------- extensions

struct SPSRangeExtension {
    // The pointer is borrowed. The SPS owns its extension records and cannot be copied or moved,
    // so the pointer stays valid as long as the record remains in its SPS.
    explicit SPSRangeExtension(SPS* sps) : sps(sps) {}
    void Parse(Bits* reader);

    SPS* sps;
    uint32_t transform_skip_rotation_enabled_flag = 0;
    uint32_t transform_skip_context_enabled_flag = 0;
    uint32_t implicit_rdpcm_enabled_flag = 0;
    uint32_t explicit_rdpcm_enabled_flag = 0;
    uint32_t extended_precision_processing_flag = 0;
    uint32_t intra_smoothing_disabled_flag = 0;
    // Changes how weighted prediction offsets are read: when set, they are in units of the full
    // sample bit depth, and the allowed range grows with that depth.
    uint32_t high_precision_offsets_enabled_flag = 0;
    uint32_t persistent_rice_adaptation_enabled_flag = 0;
    uint32_t cabac_bypass_alignment_enabled_flag = 0;
};

struct SPSMultiLayerExtension {
    explicit SPSMultiLayerExtension(SPS* sps) : sps(sps) {}
    void Parse(Bits* reader);

    SPS* sps;
    uint32_t inter_view_mv_vert_constraint_flag = 0;
};

// Each element indexed by d = 0 (texture) and 1 (depth); only the entries the
// syntax reads for that d are set.
struct SPS3dExtension {
    explicit SPS3dExtension(SPS* sps) : sps(sps) {}
    void Parse(Bits* reader);

    SPS* sps;
    uint32_t iv_di_mc_enabled_flag[2] = {};
    uint32_t iv_mv_scal_enabled_flag[2] = {};
    // The sub-block size is 1 << (value + 3), so 0 means 8 samples. It belongs to the texture
    // entry, as log2_texmc_sub_pb_size_minus3 belongs to the depth entry.
    uint32_t log2_ivmc_sub_pb_size_minus3[2] = {};
    uint32_t iv_res_pred_enabled_flag[2] = {};
    uint32_t depth_ref_enabled_flag[2] = {};
    uint32_t vsp_mc_enabled_flag[2] = {};
    uint32_t dbbp_enabled_flag[2] = {};
    uint32_t tex_mc_enabled_flag[2] = {};
    uint32_t log2_texmc_sub_pb_size_minus3[2] = {};
    uint32_t intra_contour_enabled_flag[2] = {};
    uint32_t intra_dc_only_wedge_enabled_flag[2] = {};
    uint32_t cqt_cu_part_pred_enabled_flag[2] = {};
    uint32_t inter_dc_only_enabled_flag[2] = {};
    uint32_t skip_intra_enabled_flag[2] = {};
};

struct SPSSccExtension {
    explicit SPSSccExtension(SPS* sps) : sps(sps) {}
    void Parse(Bits* reader);

    SPS* sps;
    uint32_t sps_curr_pic_ref_enabled_flag = 0;
    uint32_t palette_mode_enabled_flag = 0;
    uint32_t palette_max_size = 0;
    uint32_t delta_palette_max_predictor_size = 0;
    uint32_t sps_palette_predictor_initializers_present_flag = 0;
    // Each component codes this value plus 1 entries, each as wide as that component's bit depth.
    // The parse therefore depends on the bit depths and chroma_format_idc already being set in the
    // SPS; monochrome has one component, other formats three.
    uint32_t sps_num_palette_predictor_initializers_minus1 = 0;
    std::vector<uint32_t> sps_palette_predictor_initializer[3];
    // The value 2 leaves the choice to each slice, and use_integer_mv_flag is then coded in the
    // slice header; missing this case would misplace every later element.
    uint32_t motion_vector_resolution_control_idc = 0;
    uint32_t intra_boundary_filtering_disabled_flag = 0;
};

struct PPSRangeExtension {
    explicit PPSRangeExtension(PPS* pps) : pps(pps) {}
    void Parse(Bits* reader);

    PPS* pps;
    // Coded only when the PPS has transform_skip_enabled_flag set, so the main PPS fields must be
    // read before this extension.
    uint32_t log2_max_transform_skip_block_size_minus2 = 0;
    uint32_t cross_component_prediction_enabled_flag = 0;
    uint32_t chroma_qp_offset_list_enabled_flag = 0;
    uint32_t diff_cu_chroma_qp_offset_depth = 0;
    // Both offset lists hold this value plus 1 entries, coded in pairs of one Cb and one Cr
    // offset.
    uint32_t chroma_qp_offset_list_len_minus1 = 0;
    std::vector<int32_t> cb_qp_offset_list;
    std::vector<int32_t> cr_qp_offset_list;
    uint32_t log2_sao_offset_scale_luma = 0;
    uint32_t log2_sao_offset_scale_chroma = 0;
};

// Table and octants refer to each other: the table owns the root octant, and each octant points
// back to the table for its depth and bit widths.
struct ColourMappingTable;

// colour_mapping_octants(inpDepth, idxY, idxCb, idxCr, inpLength).
struct ColourMappingOctants {
    using Key4 = std::array<uint32_t, 4>;  // idxShiftY, idxCb, idxCr, j
    using Key5 = std::array<uint32_t, 5>;  // and c

    // A node of the recursive cube. The root has depth 0 and length 1 << cm_octant_depth; a split
    // makes eight children at depth + 1 with half the length. At cm_octant_depth no split flag is
    // read, which ends the recursion: with depth 1 the root has length 2 and its children, of
    // length 1, are leaves.
    ColourMappingOctants(ColourMappingTable* table, uint32_t inpDepth, uint32_t idxY, uint32_t idxCb, uint32_t idxCr,
                         uint32_t inpLength);
    void Parse(Bits* reader);

    ColourMappingTable* table;
    uint32_t inpDepth;
    uint32_t idxY;
    uint32_t idxCb;
    uint32_t idxCr;
    uint32_t inpLength;
    uint32_t split_octant_flag = 0;
    // The pointers are null in a leaf, which carries the coefficients below instead.
    std::unique_ptr<ColourMappingOctants> octants[2][2][2];  // [k][m][n] when split
    // The first key part is idxY plus the luma partition number shifted left by cm_octant_depth -
    // inpDepth, so one leaf covers several luma partitions. j runs over the 4 coded vertices.
    std::map<Key4, uint32_t> coded_res_flag;
    // Quotient, remainder and sign of one residual: the value is (q << bits) + r, negated when s
    // is 1. With 3 remainder bits, q 2, r 5 and s 1 give -21. The sign is coded only when q or r
    // is nonzero.
    std::map<Key5, uint32_t> res_coeff_q;
    std::map<Key5, uint32_t> res_coeff_r;
    std::map<Key5, uint32_t> res_coeff_s;
};

struct ColourMappingTable {
    explicit ColourMappingTable(PPS* pps) : pps(pps) {}
    void Parse(Bits* reader);

    PPS* pps;
    uint32_t num_cm_ref_layers_minus1 = 0;
    std::vector<uint32_t> cm_ref_layer_id;
    uint32_t cm_octant_depth = 0;
    uint32_t cm_y_part_num_log2 = 0;
    uint32_t luma_bit_depth_cm_input_minus8 = 0;
    uint32_t chroma_bit_depth_cm_input_minus8 = 0;
    uint32_t luma_bit_depth_cm_output_minus8 = 0;
    uint32_t chroma_bit_depth_cm_output_minus8 = 0;
    uint32_t cm_res_quant_bits = 0;
    // Together with cm_res_quant_bits and the luma input and output depths, this fixes the width
    // of res_coeff_r, so all of them must be read before the octants.
    uint32_t cm_delta_flc_bits_minus1 = 0;
    // The two threshold deltas are coded only when cm_octant_depth is 1.
    int32_t cm_adapt_threshold_u_delta = 0;
    int32_t cm_adapt_threshold_v_delta = 0;
    std::unique_ptr<ColourMappingOctants> octants;
};

struct PPSMultiLayerExtension {
    explicit PPSMultiLayerExtension(PPS* pps) : pps(pps) {}
    void Parse(Bits* reader);

    PPS* pps;
    uint32_t poc_reset_info_present_flag = 0;
    uint32_t pps_infer_scaling_list_flag = 0;
    uint32_t pps_scaling_list_ref_layer_id = 0;
    uint32_t num_ref_loc_offsets = 0;
    // Maps loop position to layer id. The flag vectors are indexed by position but the offset maps
    // by layer id: if entry 0 is 3, its offsets are at key 3, not at key 0.
    std::vector<uint32_t> ref_loc_offset_layer_id;
    std::vector<uint32_t> scaled_ref_layer_offset_present_flag;
    SMap scaled_ref_layer_left_offset;  // by reference layer id
    SMap scaled_ref_layer_top_offset;
    SMap scaled_ref_layer_right_offset;
    SMap scaled_ref_layer_bottom_offset;
    std::vector<uint32_t> ref_region_offset_present_flag;
    SMap ref_region_left_offset;
    SMap ref_region_top_offset;
    SMap ref_region_right_offset;
    SMap ref_region_bottom_offset;
    std::vector<uint32_t> resample_phase_set_present_flag;
    UMap phase_hor_luma;
    UMap phase_ver_luma;
    // Holds the phase plus 8, so convert to signed before subtracting. An absent key reads 0,
    // which would look like phase -8; check resample_phase_set_present_flag first.
    UMap phase_hor_chroma_plus8;
    UMap phase_ver_chroma_plus8;
    uint32_t colour_mapping_enabled_flag = 0;
    std::unique_ptr<ColourMappingTable> colour_mapping_table;
};

// delta_dlt(i) of a depth layer.
struct DeltaDlt {
    // Describes a depth value set by its steps. max_diff is coded only for more than one value,
    // and min_diff_minus1 only for more than two with max_diff above 0; otherwise the smallest
    // step counts as equal to max_diff.
    explicit DeltaDlt(PPS* pps) : pps(pps) {}
    void Parse(Bits* reader);

    PPS* pps;
    uint32_t num_val_delta_dlt = 0;
    uint32_t max_diff = 0;
    uint32_t min_diff_minus1 = 0;
    uint32_t delta_dlt_val0 = 0;
    // Each entry is a step less the smallest step, in CeilLog2(max_diff - smallest + 1) bits:
    // steps between 2 and 9 need CeilLog2(8) = 3 bits. Nothing is coded when all steps are equal.
    std::vector<uint32_t> delta_val_diff_minus_min;
};

struct PPS3dExtension {
    explicit PPS3dExtension(PPS* pps) : pps(pps) {}
    void Parse(Bits* reader);

    PPS* pps;
    uint32_t dlts_present_flag = 0;
    uint32_t pps_depth_layers_minus1 = 0;
    uint32_t pps_bit_depth_for_depth_layers_minus8 = 0;
    // One entry per depth layer (0 where the syntax reads nothing).
    std::vector<uint32_t> dlt_flag;
    std::vector<uint32_t> dlt_pred_flag;
    std::vector<uint32_t> dlt_val_flags_present_flag;
    // When flags are coded for a layer, there is one for each possible depth sample value, so a
    // bit depth of 8 means 256 of them.
    std::vector<std::vector<uint32_t>> dlt_value_flag;
    // DeltaDlt has no default constructor, so operator[] does not compile on this map; insert with
    // emplace and look up with find.
    std::map<uint32_t, DeltaDlt> delta_dlt;  // by depth layer
};

struct PPSSccExtension {
    explicit PPSSccExtension(PPS* pps) : pps(pps) {}
    void Parse(Bits* reader);

    PPS* pps;
    uint32_t pps_curr_pic_ref_enabled_flag = 0;
    uint32_t residual_adaptive_colour_transform_enabled_flag = 0;
    uint32_t pps_slice_act_qp_offsets_present_flag = 0;
    // The suffix names the bias to remove: a stored 0 here means an offset of -5, and in
    // pps_act_cr_qp_offset_plus3 it means -3. The slice's act offsets are added to the result.
    int32_t pps_act_y_qp_offset_plus5 = 0;
    int32_t pps_act_cb_qp_offset_plus5 = 0;
    int32_t pps_act_cr_qp_offset_plus3 = 0;
    uint32_t pps_palette_predictor_initializers_present_flag = 0;
    // A plain count, unlike the SPS's minus1 element, so 0 is valid and means an empty predictor;
    // the fields below are then not coded.
    uint32_t pps_num_palette_predictor_initializers = 0;
    uint32_t monochrome_palette_flag = 0;
    // The palette entry widths are coded here, so the PPS extension can be parsed without looking
    // up its SPS. The chroma depth is left out when monochrome_palette_flag is 1.
    uint32_t luma_bit_depth_entry_minus8 = 0;
    uint32_t chroma_bit_depth_entry_minus8 = 0;
    std::vector<uint32_t> pps_palette_predictor_initializer[3];
};

// ---------------------------------------------------------------- parameter sets

struct SPS {
    // One candidate long-term picture that slices select by index. Its order count is coded in
    // log2_max_pic_order_cnt_lsb_minus4 + 4 bits, so that element has to be read first.
    struct LongTermRefPicsSpsInfo {
        uint32_t lt_ref_pic_poc_lsb_sps = 0;
        uint32_t used_by_curr_pic_lt_sps_flag = 0;
    };

    SPS();
    ~SPS();
    // Copying is ruled out because the extension records point back to this object; a copy's
    // records would refer to the source. Deleting the copy also leaves no move, so share an SPS by
    // pointer.
    SPS(SPS const&) = delete;
    SPS& operator=(SPS const&) = delete;

    // Reads the RBSP after the NAL unit header (emulation prevention already
    // removed) up to the extensions; trailing bits are not read.
    void Parse(Bits* reader);
    void Log() const {}
    // ChromaArrayType: 0 with separate colour planes, else chroma_format_idc.
    uint32_t ChromaArrayType() const { return separate_colour_plane_flag ? 0 : chroma_format_idc; }

    uint32_t sps_video_parameter_set_id = 0;
    uint32_t sps_max_sub_layers_minus1 = 0;
    uint32_t sps_temporal_id_nesting_flag = 0;
    std::unique_ptr<ProfileTierLevel> profile_tier_level;
    uint32_t sps_seq_parameter_set_id = 0;
    uint32_t chroma_format_idc = 0;
    uint32_t separate_colour_plane_flag = 0;
    // The coded size, before cropping. The conformance window offsets are in chroma units: height
    // 1088 with conf_win_bottom_offset 4 and SubHeightC 2 leaves 1088 - 2 * 4 = 1080 rows.
    uint32_t pic_width_in_luma_samples = 0;
    uint32_t pic_height_in_luma_samples = 0;
    uint32_t conformance_window_flag = 0;
    uint32_t conf_win_left_offset = 0;
    uint32_t conf_win_right_offset = 0;
    uint32_t conf_win_top_offset = 0;
    uint32_t conf_win_bottom_offset = 0;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    // Sets the width of slice_pic_order_cnt_lsb and of the long-term order counts: 4 means 8 bits,
    // so the value wraps at 256.
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    // When 0, one set of values is coded, for the highest sub-layer, and it applies to the lower
    // ones too.
    uint32_t sps_sub_layer_ordering_info_present_flag = 0;
    std::vector<uint32_t> sps_max_dec_pic_buffering_minus1;  // by sub-layer
    std::vector<uint32_t> sps_max_num_reorder_pics;
    // 0 means no latency limit, not a limit of -1.
    std::vector<uint32_t> sps_max_latency_increase_plus1;
    // The coding tree block size is 1 << (this + 3 + log2_diff_max_min_luma_coding_block_size): 0
    // and 3 give 64. The slice header needs it to size slice_segment_address.
    uint32_t log2_min_luma_coding_block_size_minus3 = 0;
    uint32_t log2_diff_max_min_luma_coding_block_size = 0;
    uint32_t log2_min_luma_transform_block_size_minus2 = 0;
    uint32_t log2_diff_max_min_luma_transform_block_size = 0;
    uint32_t max_transform_hierarchy_depth_inter = 0;
    uint32_t max_transform_hierarchy_depth_intra = 0;
    uint32_t scaling_list_enabled_flag = 0;
    // With scaling lists enabled, 0 here selects the standard's default lists, not flat scaling.
    uint32_t sps_scaling_list_data_present_flag = 0;
    std::unique_ptr<ScalingListData> scaling_list_data;
    uint32_t amp_enabled_flag = 0;
    uint32_t sample_adaptive_offset_enabled_flag = 0;
    uint32_t pcm_enabled_flag = 0;
    uint32_t pcm_sample_bit_depth_luma_minus1 = 0;
    uint32_t pcm_sample_bit_depth_chroma_minus1 = 0;
    uint32_t log2_min_pcm_luma_coding_block_size_minus3 = 0;
    uint32_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
    uint32_t pcm_loop_filter_disabled_flag = 0;
    // Doubles as the index of a set coded in a slice header, so the derived maps may have one more
    // key than st_ref_pic_set has entries.
    uint32_t num_short_term_ref_pic_sets = 0;
    std::vector<StRefPicSet> st_ref_pic_set;
    uint32_t long_term_ref_pics_present_flag = 0;
    uint32_t num_long_term_ref_pics_sps = 0;
    std::vector<LongTermRefPicsSpsInfo> long_term_ref_pics_sps;
    uint32_t sps_temporal_mvp_enabled_flag = 0;
    uint32_t strong_intra_smoothing_enabled_flag = 0;
    uint32_t vui_parameters_present_flag = 0;
    std::unique_ptr<VuiParameters> vui_parameters;
    uint32_t sps_extension_present_flag = 0;
    uint32_t sps_range_extension_flag = 0;
    uint32_t sps_multilayer_extension_flag = 0;
    uint32_t sps_3d_extension_flag = 0;
    uint32_t sps_scc_extension_flag = 0;
    uint32_t sps_extension_4bits = 0;
    std::unique_ptr<SPSRangeExtension> sps_range_extension;
    std::unique_ptr<SPSMultiLayerExtension> sps_multilayer_extension;
    std::unique_ptr<SPS3dExtension> sps_3d_extension;
    std::unique_ptr<SPSSccExtension> sps_scc_extension;
    // The part of an SPS that changes after its own parse, since slice headers write into it. The
    // rest of the slice parse reads reference counts from here.
    DerivedFields derived;
};

// Parse takes no SPS, so pps_seq_parameter_set_id is merely recorded and resolved when a slice
// uses the PPS. The SPS may thus arrive later or be replaced in between.
struct PPS {
    PPS();
    ~PPS();
    PPS(PPS const&) = delete;
    PPS& operator=(PPS const&) = delete;

    // Reads the RBSP after the NAL unit header up to the extensions.
    void Parse(Bits* reader);

    uint32_t pps_pic_parameter_set_id = 0;
    uint32_t pps_seq_parameter_set_id = 0;
    uint32_t dependent_slice_segments_enabled_flag = 0;
    uint32_t output_flag_present_flag = 0;
    // The number of slice_reserved_flag bits that a slice header holds before slice_type; ignoring
    // it would shift the rest of the header.
    uint32_t num_extra_slice_header_bits = 0;
    uint32_t sign_data_hiding_enabled_flag = 0;
    uint32_t cabac_init_present_flag = 0;
    // Used by slices that do not set num_ref_idx_active_override_flag; like its l1 counterpart, it
    // is one less than the number of active references.
    uint32_t num_ref_idx_l0_default_active_minus1 = 0;
    uint32_t num_ref_idx_l1_default_active_minus1 = 0;
    // The slice's luma QP is 26 + init_qp_minus26 + slice_qp_delta: -4 and 6 give 28.
    int64_t init_qp_minus26 = 0;
    uint32_t constrained_intra_pred_flag = 0;
    uint32_t transform_skip_enabled_flag = 0;
    uint32_t cu_qp_delta_enabled_flag = 0;
    uint32_t diff_cu_qp_delta_depth = 0;
    int64_t pps_cb_qp_offset = 0;
    int64_t pps_cr_qp_offset = 0;
    uint32_t pps_slice_chroma_qp_offsets_present_flag = 0;
    uint32_t weighted_pred_flag = 0;
    uint32_t weighted_bipred_flag = 0;
    uint32_t transquant_bypass_enabled_flag = 0;
    uint32_t tiles_enabled_flag = 0;
    uint32_t entropy_coding_sync_enabled_flag = 0;
    uint32_t num_tile_columns_minus1 = 0;
    uint32_t num_tile_rows_minus1 = 0;
    uint32_t uniform_spacing_flag = 0;
    // Coded only when uniform_spacing_flag is 0, for every column but the last, whose width is
    // what remains of the picture. Rows work the same way.
    std::vector<uint32_t> column_width_minus1;
    std::vector<uint32_t> row_height_minus1;
    uint32_t loop_filter_across_tiles_enabled_flag = 0;
    uint32_t pps_loop_filter_across_slices_enabled_flag = 0;
    uint32_t deblocking_filter_control_present_flag = 0;
    uint32_t deblocking_filter_override_enabled_flag = 0;
    // The deblocking default for slices: without an override, the slice takes this flag and the
    // two offsets below.
    uint32_t pps_deblocking_filter_disabled_flag = 0;
    int64_t pps_beta_offset_div2 = 0;
    int64_t pps_tc_offset_div2 = 0;
    uint32_t pps_scaling_list_data_present_flag = 0;
    std::unique_ptr<ScalingListData> scaling_list_data;
    uint32_t lists_modification_present_flag = 0;
    uint32_t log2_parallel_merge_level_minus2 = 0;
    uint32_t slice_segment_header_extension_present_flag = 0;
    uint32_t pps_extension_present_flag = 0;
    uint32_t pps_range_extension_flag = 0;
    uint32_t pps_multilayer_extension_flag = 0;
    uint32_t pps_3d_extension_flag = 0;
    uint32_t pps_scc_extension_flag = 0;
    uint32_t pps_extension_4bits = 0;
    std::unique_ptr<PPSRangeExtension> pps_range_extension;
    std::unique_ptr<PPSMultiLayerExtension> pps_multilayer_extension;
    std::unique_ptr<PPS3dExtension> pps_3d_extension;
    std::unique_ptr<PPSSccExtension> pps_scc_extension;
};

// Nothing parses a VPS: its user keeps the raw unit and files an empty record.
struct VPS {
    uint32_t vps_video_parameter_set_id = 0;
    std::unique_ptr<ProfileTierLevel> profile_tier_level;
    std::vector<uint32_t> values;
    std::vector<std::vector<uint32_t>> table;
    std::vector<HrdParameters> hrd_parameters;
};

// The sample aspect ratio of Table E-1, 0:0 when unknown or absent.
void GetSarValues(SPS* sps, unsigned short& width, unsigned short& height);

// ---------------------------------------------------------------- slice segment header

struct SliceSegmentHeader;

// Coded when the PPS allows list modification and NumPicTotalCurr is above 1. Each entry takes
// CeilLog2(NumPicTotalCurr) bits, so 3 pictures mean 2 bits, and a wrong count misreads the rest
// of the header. The l1 half applies to B slices.
struct RefPicListsModification {
    void Parse(SliceSegmentHeader* header, PPS* pps, SPS* sps, Bits* reader);

    uint32_t ref_pic_list_modification_flag_l0 = 0;
    std::vector<uint32_t> list_entry_l0;
    uint32_t ref_pic_list_modification_flag_l1 = 0;
    std::vector<uint32_t> list_entry_l1;
};

// For each list, all luma flags come first, then all chroma flags, then the weights by reference.
// Chroma elements are absent when ChromaArrayType is 0, and the l1 half when the slice is not B.
struct PredWeightTable {
    explicit PredWeightTable(SliceSegmentHeader* header) : header(header) {}
    void Parse(PPS* pps, SPS* sps, Bits* reader);

    SliceSegmentHeader* header;
    uint32_t luma_log2_weight_denom = 0;
    int32_t delta_chroma_log2_weight_denom = 0;
    std::vector<uint32_t> luma_weight_l0_flag;
    std::vector<uint32_t> chroma_weight_l0_flag;
    // A difference from the neutral weight 1 << luma_log2_weight_denom: denominator 6 and delta -4
    // give 60. A flag of 0 leaves delta 0, which is the neutral weight.
    std::vector<int32_t> delta_luma_weight_l0;  // by reference index (0 when its flag is 0)
    std::vector<int32_t> luma_offset_l0;
    std::vector<std::array<int32_t, 2>> delta_chroma_weight_l0;
    // Not the final offset, which also depends on the chroma weight. With half range 128,
    // denominator 6, weight 60 and delta 0, it is 128 - (128 * 60 >> 6) = 8.
    std::vector<std::array<int32_t, 2>> delta_chroma_offset_l0;
    std::vector<uint32_t> luma_weight_l1_flag;
    std::vector<uint32_t> chroma_weight_l1_flag;
    std::vector<int32_t> delta_luma_weight_l1;
    std::vector<int32_t> luma_offset_l1;
    std::vector<std::array<int32_t, 2>> delta_chroma_weight_l1;
    std::vector<std::array<int32_t, 2>> delta_chroma_offset_l1;
};

struct SliceSegmentHeader {
    // The numbering differs from H.264, where P is 0 and B is 1, so slice types must not be passed
    // between the two readers.
    enum SliceType { kB = 0, kP = 1, kI = 2 };

    // Reads the header from the current position (after the NAL unit header)
    // and leaves the reader on the first byte after byte_alignment(). The
    // PPS and SPS come from the maps; a missing one raises Error. Writes the
    // SPS's derived maps for the slice's own short-term set and long-term
    // entries.
    void Parse(NAL* nal, std::map<unsigned int, PPS*>* ppsMap, std::map<unsigned int, SPS*>* spsMap, Bits* reader);
    // NumPicTotalCurr (equation 7-55), in 8 bits.
    uint8_t GetNumPicTotalCurr(PPS* pps, SPS* sps);

    uint32_t first_slice_segment_in_pic_flag = 0;
    // Coded only for NAL unit types 16 to 23, which is why Parse needs the NAL and not just the
    // bits.
    uint32_t no_output_of_prior_pics_flag = 0;
    uint32_t slice_pic_parameter_set_id = 0;
    // When 1, the fields from slice_reserved_flag to the deblocking settings are not coded and
    // keep their defaults here; the values that apply are those of the preceding independent slice
    // segment.
    uint32_t dependent_slice_segment_flag = 0;
    // Coded in CeilLog2 of the picture's coding tree block count: 1920x1088 with 64-sample blocks
    // is 30 * 17 = 510 blocks, so 9 bits. The first segment does not code it and has address 0.
    uint32_t slice_segment_address = 0;
    std::vector<uint32_t> slice_reserved_flag;
    uint32_t slice_type = 0;
    uint32_t pic_output_flag = 0;
    uint32_t colour_plane_id = 0;
    uint32_t slice_pic_order_cnt_lsb = 0;
    // Chooses the set in use: 1 takes SPS set short_term_ref_pic_set_idx, 0 the set coded in this
    // header at index num_short_term_ref_pic_sets. The index is coded only when the SPS has more
    // than one set.
    uint32_t short_term_ref_pic_set_sps_flag = 0;
    std::unique_ptr<StRefPicSet> st_ref_pic_set;  // coded in the header
    uint32_t short_term_ref_pic_set_idx = 0;
    uint32_t num_long_term_sps = 0;
    uint32_t num_long_term_pics = 0;
    // The long-term entries come in two runs: the first num_long_term_sps pick candidates from the
    // SPS through this index, the rest code poc_lsb_lt and the used flag themselves.
    std::vector<uint32_t> lt_idx_sps;
    std::vector<uint32_t> poc_lsb_lt;
    std::vector<uint32_t> used_by_curr_pic_lt_flag;
    std::vector<uint32_t> delta_poc_msb_present_flag;
    // Coded as a difference from the previous entry, so values accumulate; the sum restarts at
    // entry 0 and at entry num_long_term_sps, where the second run begins.
    std::vector<uint32_t> delta_poc_msb_cycle_lt;
    uint32_t slice_temporal_mvp_enabled_flag = 0;
    uint32_t slice_sao_luma_flag = 0;
    uint32_t slice_sao_chroma_flag = 0;
    uint32_t num_ref_idx_active_override_flag = 0;
    uint32_t num_ref_idx_l0_active_minus1 = 0;
    uint32_t num_ref_idx_l1_active_minus1 = 0;
    std::unique_ptr<RefPicListsModification> ref_pic_lists_modification;
    uint32_t mvd_l1_zero_flag = 0;
    uint32_t cabac_init_flag = 0;
    uint32_t collocated_from_l0_flag = 0;
    uint32_t collocated_ref_idx = 0;
    std::unique_ptr<PredWeightTable> pred_weight_table;
    // The merge candidate count is 5 minus this value.
    uint32_t five_minus_max_num_merge_cand = 0;
    uint32_t use_integer_mv_flag = 0;
    int32_t slice_qp_delta = 0;
    int32_t slice_cb_qp_offset = 0;
    int32_t slice_cr_qp_offset = 0;
    int32_t slice_act_y_qp_offset = 0;
    int32_t slice_act_cb_qp_offset = 0;
    int32_t slice_act_cr_qp_offset = 0;
    uint32_t cu_chroma_qp_offset_enabled_flag = 0;
    uint32_t deblocking_filter_override_flag = 0;
    uint32_t slice_deblocking_filter_disabled_flag = 0;
    int32_t slice_beta_offset_div2 = 0;
    int32_t slice_tc_offset_div2 = 0;
    uint32_t slice_loop_filter_across_slices_enabled_flag = 0;
    // Coded when the PPS enables tiles or entropy coding sync. Each offset takes offset_len_minus1
    // + 1 bits, up to 32, and a stored value is one less than a substream's size in bytes,
    // emulation prevention bytes included.
    uint32_t num_entry_point_offsets = 0;
    uint32_t offset_len_minus1 = 0;
    std::vector<uint32_t> entry_point_offset_minus1;
    // A byte count. These bytes must be consumed even if their content is of no interest, because
    // the alignment bits and the slice data come after them and the header's end position depends
    // on it.
    uint32_t slice_segment_header_extension_length = 0;
    std::vector<uint32_t> slice_segment_header_extension_data_byte;
};

// Ceil(Log2(x)): the smallest n with 2^n >= x (0 for x <= 1).
uint32_t CeilLog2(uint64_t x);

}  // namespace h265
