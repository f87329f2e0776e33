// H.264 (ITU-T H.264 | ISO/IEC 14496-10) framing and syntax: NAL unit
// iteration over Annex B byte streams and 4-byte length-prefixed units, the
// NAL unit header, emulation-prevention removal, and readers for the
// parameter sets, slice headers and SEI messages the engine needs.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "core/buffer.h"

// ---------------------------------------------------------------- framing

// Iterates the NAL units of one block of coded video that the caller keeps
// alive and unchanged. Units are returned as buffers borrowing the block.
class H264Parser {
public:
    enum Mode { kAnnexB = 1, kAvcc = 2 };

    H264Parser() = default;

    // Starts iterating a new block; mode 1 is Annex B, 2 is 4-byte
    // big-endian length prefixes, anything else yields no units.
    void Initialize(unsigned char const* data, unsigned long len, int mode);
    // The next unit without start code or length prefix; empty at the end.
    std::shared_ptr<Buffer> GetNextNAL();
    // Annex B only: the next unit including its start code, whose length
    // (3 or 4) is stored in *headerLength.
    std::shared_ptr<Buffer> GetNextNALWithHeader(int* headerLength);
    std::shared_ptr<Buffer> GetNextAnnexbNAL();
    std::shared_ptr<Buffer> GetNextAvccNAL();

private:
    // The next start code from the read position, or null (which ends the iteration).
    unsigned char const* next_start_code();

    unsigned char const* pos_ = nullptr;  // null before start and once finished
    unsigned char const* data_ = nullptr;
    uint64_t len_ = 0;
    int32_t mode_ = 0;
};

// The one-byte NAL unit header.
struct NAL {
    enum Type {
        kSlice = 1,
        kIdrSlice = 5,
        kSei = 6,
        kSps = 7,
        kPps = 8,
        kAud = 9,
        kSliceExtension = 20,
        kSliceExtensionDepth = 21,
    };

    int32_t nal_unit_type = 0;
    uint8_t nal_ref_idc = 0;

    // Reads the header byte; true when forbidden_zero_bit is 0. The fields
    // are stored either way and the reader is left at the payload.
    bool Parse(Bits* reader);
};

// A new owning buffer with the bytes of a NAL-structured payload minus every
// 0x03 that follows two zero bytes of the input.
std::shared_ptr<Buffer> h264_remove_emulation(unsigned char const* data, int len);

// Every unit of an Annex B block behind a 4-byte big-endian length, in one new
// owning buffer. The third argument is unused.
std::shared_ptr<Buffer> ConvertAnnexBToAVCC(unsigned char const* data, unsigned long len, int);

// ---------------------------------------------------------------- syntax records
//
// Readers take a Bits positioned at the first bit of their structure (for the
// parameter sets: the raw byte sequence payload after the NAL header) and
// leave it at the first bit after it. Overruns raise the reader's Error; values
// that would size a table or a field beyond what H.264 allows raise Error
// before anything is sized from them.

struct SPS;

struct HrdParameters {
    struct SchedSel {
        uint32_t bit_rate_value_minus1 = 0;
        uint32_t cpb_size_value_minus1 = 0;
        bool cbr_flag = false;
    };

    uint32_t cpb_cnt_minus1 = 0;
    uint8_t bit_rate_scale = 0;
    uint8_t cpb_size_scale = 0;
    std::vector<SchedSel> sched_sel;  // cpb_cnt_minus1 + 1 entries
    uint8_t initial_cpb_removal_delay_length_minus1 = 0;
    uint8_t cpb_removal_delay_length_minus1 = 0;
    uint8_t dpb_output_delay_length_minus1 = 0;
    uint8_t time_offset_length = 0;

    void parse(Bits* reader);
};

struct VuiParameters {
    bool aspect_ratio_info_present_flag = false;
    uint8_t aspect_ratio_idc = 0;
    uint16_t sar_width = 0;
    uint16_t sar_height = 0;

    bool overscan_info_present_flag = false;
    bool overscan_appropriate_flag = false;

    bool video_signal_type_present_flag = false;
    uint8_t video_format = 0;
    bool video_full_range_flag = false;
    bool colour_description_present_flag = false;
    uint8_t colour_primaries = 0;
    uint8_t transfer_characteristics = 0;
    uint8_t matrix_coefficients = 0;

    bool chroma_loc_info_present_flag = false;
    uint32_t chroma_sample_loc_type_top_field = 0;
    uint32_t chroma_sample_loc_type_bottom_field = 0;

    bool timing_info_present_flag = false;
    uint32_t num_units_in_tick = 0;
    uint32_t time_scale = 0;
    bool fixed_frame_rate_flag = false;

    bool nal_hrd_parameters_present_flag = false;
    std::unique_ptr<HrdParameters> nal_hrd_parameters;
    bool vcl_hrd_parameters_present_flag = false;
    std::unique_ptr<HrdParameters> vcl_hrd_parameters;

    bool low_delay_hrd_flag = false;
    bool pic_struct_present_flag = false;

    bool bitstream_restriction_flag = false;
    bool motion_vectors_over_pic_boundaries_flag = false;
    uint32_t max_bytes_per_pic_denom = 0;
    uint32_t max_bits_per_mb_denom = 0;
    uint32_t log2_max_mv_length_horizontal = 0;
    uint32_t log2_max_mv_length_vertical = 0;
    uint32_t max_num_reorder_frames = 0;
    uint32_t max_dec_frame_buffering = 0;

    // sps supplies profile_idc and constraint_set3_flag for inferred values.
    void parse(Bits* reader, SPS const& sps);
};

struct SPS {
    uint8_t profile_idc = 0;
    bool constraint_set0_flag = false;
    bool constraint_set1_flag = false;
    bool constraint_set2_flag = false;
    bool constraint_set3_flag = false;
    bool constraint_set4_flag = false;
    bool constraint_set5_flag = false;
    uint8_t reserved_zero_2bits = 0;
    uint8_t level_idc = 0;
    uint32_t seq_parameter_set_id = 0;

    uint8_t chroma_format_idc = 0;
    bool separate_colour_plane_flag = false;
    uint8_t bit_depth_luma_minus8 = 0;
    uint8_t bit_depth_chroma_minus8 = 0;
    bool qpprime_y_zero_transform_bypass_flag = false;
    bool seq_scaling_matrix_present_flag = false;

    bool seq_scaling_list_present_flag[12] = {};
    bool UseDefaultScalingMatrixFlag[12] = {};
    int32_t ScalingList4x4[6][16] = {};  // coded order
    int32_t ScalingList8x8[6][64] = {};  // coded order

    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t pic_order_cnt_type = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    bool delta_pic_order_always_zero_flag = false;
    int32_t offset_for_non_ref_pic = 0;
    int32_t offset_for_top_to_bottom_field = 0;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
    std::vector<int32_t> offset_for_ref_frame;

    uint32_t max_num_ref_frames = 0;
    bool gaps_in_frame_num_value_allowed_flag = false;
    uint32_t pic_width_in_mbs_minus1 = 0;
    uint32_t pic_height_in_map_units_minus1 = 0;
    bool frame_mbs_only_flag = false;
    bool mb_adaptive_frame_field_flag = false;
    bool direct_8x8_inference_flag = false;
    bool frame_cropping_flag = false;
    uint32_t frame_crop_left_offset = 0;
    uint32_t frame_crop_right_offset = 0;
    uint32_t frame_crop_top_offset = 0;
    uint32_t frame_crop_bottom_offset = 0;
    bool vui_parameters_present_flag = false;
    std::unique_ptr<VuiParameters> vui_parameters;

    // Reads seq_parameter_set_data up to the end of the VUI; the trailing
    // bits are not read.
    void Parse(Bits* reader);
    void Log() const;
    // time_offset_length of the NAL HRD, else of the VCL HRD, else 0.
    uint8_t GetTimeOffsetLength() const;

private:
    static void scaling_list(Bits* reader, int32_t* list, int size, bool* useDefault);
};

struct PPS {
    uint32_t pic_parameter_set_id = 0;
    uint32_t seq_parameter_set_id = 0;
    uint32_t entropy_coding_mode_flag = 0;
    uint32_t bottom_field_pic_order_in_frame_present_flag = 0;
    uint32_t num_slice_groups_minus1 = 0;
    uint32_t slice_group_map_type = 0;
    std::vector<uint32_t> run_length_minus1;  // type 0: one per slice group
    std::vector<uint32_t> top_left;           // type 2: all but the last group filled
    std::vector<uint32_t> bottom_right;
    uint32_t slice_group_change_direction_flag = 0;
    uint32_t slice_group_change_rate_minus1 = 0;
    uint32_t pic_size_in_map_units_minus1 = 0;
    std::vector<uint32_t> slice_group_id;  // type 6
    uint32_t num_ref_idx_l0_default_active_minus1 = 0;
    uint32_t num_ref_idx_l1_default_active_minus1 = 0;
    uint32_t weighted_pred_flag = 0;
    uint32_t weighted_bipred_idc = 0;
    int32_t pic_init_qp_minus26 = 0;
    int32_t pic_init_qs_minus26 = 0;
    int32_t chroma_qp_index_offset = 0;
    uint32_t deblocking_filter_control_present_flag = 0;
    uint32_t constrained_intra_pred_flag = 0;
    uint32_t redundant_pic_cnt_present_flag = 0;

    // Reads up to redundant_pic_cnt_present_flag; the High-profile tail
    // (transform_8x8_mode_flag and after) is not read.
    void Parse(Bits* reader);
};

using PPSMap = std::map<uint32_t, std::shared_ptr<PPS>>;  // by pic_parameter_set_id
using SPSMap = std::map<uint32_t, std::shared_ptr<SPS>>;  // by seq_parameter_set_id

struct slice_header;

// Both lists' loops write the same value fields: the last operation read remains.
struct ref_pic_list_modification {
    uint32_t ref_pic_list_modification_flag_l0 = 0;
    uint32_t modification_of_pic_nums_idc = 0;
    uint32_t abs_diff_pic_num_minus1 = 0;
    uint32_t long_term_pic_num = 0;
    uint32_t ref_pic_list_modification_flag_l1 = 0;

    void Parse(slice_header const& header, Bits* reader);
};

// Each operation of the loop overwrites the fields it reads.
struct dec_ref_pic_marking {
    uint32_t no_output_of_prior_pics_flag = 0;
    uint32_t long_term_reference_flag = 0;
    uint32_t adaptive_ref_pic_marking_mode_flag = 0;
    uint32_t memory_management_control_operation = 0;
    uint32_t difference_of_pic_nums_minus1 = 0;
    uint32_t long_term_pic_num = 0;
    uint32_t long_term_frame_idx = 0;
    uint32_t max_long_term_frame_idx_plus1 = 0;

    void Parse(NAL const& nal, Bits* reader);
};

struct PredWeightTable {
    // Weights and offsets whose flag is 0 stay 0.
    struct V {
        bool luma_weight_flag = false;
        int32_t luma_weight = 0;
        int32_t luma_offset = 0;
        bool chroma_weight_flag = false;
        int32_t chroma_weight[2] = {};
        int32_t chroma_offset[2] = {};
    };

    uint32_t luma_log2_weight_denom = 0;
    uint32_t chroma_log2_weight_denom = 0;
    std::vector<V> l0;
    std::vector<V> l1;

    void parse(slice_header const& header, SPS const& sps, Bits* reader);
    static void load(int ChromaArrayType, V& entry, Bits* reader);
};

struct slice_header {
    enum SliceClass { kP = 0, kB = 1, kI = 2, kSP = 3, kSI = 4 };

    uint32_t first_mb_in_slice = 0;
    uint32_t slice_type = 0;  // as coded, 0 to 9
    uint32_t pic_parameter_set_id = 0;
    uint8_t colour_plane_id = 0;
    uint32_t frame_num = 0;
    bool field_pic_flag = false;
    bool bottom_field_flag = false;
    uint32_t idr_pic_id = 0;
    uint32_t pic_order_cnt_lsb = 0;
    int32_t delta_pic_order_cnt_bottom = 0;
    int32_t delta_pic_order_cnt[2] = {};
    uint32_t redundant_pic_cnt = 0;
    bool direct_spatial_mv_pred_flag = false;
    bool num_ref_idx_active_override_flag = false;
    uint32_t num_ref_idx_l0_active_minus1 = 0;
    uint32_t num_ref_idx_l1_active_minus1 = 0;
    std::unique_ptr<ref_pic_list_modification> ref_pic_list_mod;  // set once parsing got that far
    std::unique_ptr<PredWeightTable> pred_weight_table;            // null when absent
    std::unique_ptr<dec_ref_pic_marking> dec_ref_pic_mark;         // null when absent
    uint32_t cabac_init_idc = 0;
    int32_t slice_qp_delta = 0;
    bool sp_for_switch_flag = false;
    int32_t slice_qs_delta = 0;
    uint32_t disable_deblocking_filter_idc = 0;
    int32_t slice_alpha_c0_offset_div2 = 0;
    int32_t slice_beta_offset_div2 = 0;
    uint32_t slice_group_change_cycle = 0;

    // slice_type % 5: 0 P, 1 B, 2 I, 3 SP, 4 SI.
    int slice_class() const { return static_cast<int>(slice_type % 5); }

    // Reads the header; the reader then stands at the first bit of
    // slice_data. A missing PPS or SPS and the extension NAL types 20 and 21
    // raise std::runtime_error. The maps are only read.
    void Parse(NAL const& nal, PPSMap const& ppsMap, SPSMap const& spsMap, Bits* reader);
};

struct pic_timing {
    uint32_t cpb_removal_delay = 0;
    uint32_t dpb_output_delay = 0;
    bool pic_struct_present = false;
    uint8_t pic_struct = 0;
    uint8_t NumClockTS = 0;
    uint8_t clock_timestamp_flag[3] = {};
    uint8_t ct_type[3] = {};
    uint8_t nuit_field_based_flag[3] = {};
    uint8_t counting_type[3] = {};
    uint8_t full_timestamp_flag[3] = {};
    uint8_t discontinuity_flag[3] = {};
    uint8_t cnt_dropped_flag[3] = {};
    uint8_t n_frames[3] = {};
    uint8_t seconds_value[3] = {};
    uint8_t minutes_value[3] = {};
    uint8_t hours_value[3] = {};
    uint8_t seconds_flag[3] = {};
    uint8_t minutes_flag[3] = {};
    uint8_t hours_flag[3] = {};
    uint8_t time_offset_length = 0;
    uint32_t time_offset = 0;  // of the last clock timestamp that carries one

    void Parse(Bits* reader, SPS const& sps);
    void Log() const;
};

struct sei_message {
    Bits reader;  // over the unit's bytes, at the first bit of the payload
    int32_t payloadSize = 0;
    int32_t payloadType = 0;
};

// The messages of one SEI unit, in stream order; payloads are not interpreted.
struct SEI {
    std::list<sei_message> messages;

    void Parse(Bits* reader);
};
