/*
 * Checks the H.264 parameter set, slice header and SEI readers in three ways: against FFmpeg
 * traces of whole streams, against exact values from a crafted stream, and against small units
 * written bit by bit. In the trace path, each unit loses its emulation bytes, is parsed into a
 * record, and has every traced element looked up by name in that record, after which the reader's
 * final bit position is compared too. Parameter sets go into maps as they are met, because slice
 * headers and picture timing can only be parsed with the sets before them. The remaining tests
 * feed bad or shortened input and check the error raised.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "ffmpeg_test_support.h"
#include "h264_test_support.h"
#include "media/h264.h"
#include "support/test_support.h"

namespace {

using h264test::Field;
using h264test::Unit;

using H264SyntaxTest = quarlo_test::LogCaptureTest;
using quarlo_test::LogCapture;

// Runs f; returns the text of the Error or std::runtime_error it raised.
template <class F>
std::string failure_of(F&& f) {
    // error_text deals with the Error type itself, so only a plain std::runtime_error gets as far
    // as this handler. The "runtime_error: " prefix lets a test tell which of the two was raised.
    // TruncatedUnitsFailCleanly reads an empty result as a parse that succeeded.
    try {
        return quarlo_test::error_text(std::forward<F>(f));
    } catch (std::runtime_error const& e) {
        return std::string("runtime_error: ") + e.what();
    }
}

// ---------------------------------------------------------------- trace comparison

// "name[i][j]" -> "name" and {i, j}.
std::string split_name(std::string const& name, std::vector<int>& idx) {
    // The caller's vector is emptied first, so indices from an earlier name can't leak into this
    // one.
    idx.clear();
    size_t open = name.find('[');
    // With no bracket, open is npos, so substr keeps the whole name and the loop is skipped.
    std::string base = name.substr(0, open);
    // Takes one index per turn. For "chroma_weight_l0[2][1]" open is 16 and close 18, giving 2;
    // the next '[' is at 19 and its ']' at 21, giving 1; then find returns npos and the loop ends.
    while (open != std::string::npos) {
        size_t close = name.find(']', open);
        idx.push_back(std::stoi(name.substr(open + 1, close - open - 1)));
        open = name.find('[', close);
    }
    return base;
}

using Lookup = std::function<std::optional<int64_t>(std::string const& base, std::vector<int> const& idx)>;

// Returns from the enclosing function on a match, so it needs a local called base. The name is
// turned into a string and must be spelled as in the trace, while expr is evaluated only after the
// match. The cast brings flags, signed and unsigned fields to the one type the trace values are
// compared in.
#define FIELD(name, expr) \
    if (base == #name) return static_cast<int64_t>(expr)

// Looks up an element of one HRD record. A name it doesn't know, or a schedule index that is
// absent or too large, gives nullopt, which compare_fields reports as a failure.
std::optional<int64_t> hrd_field(HrdParameters const& h, std::string const& base, std::vector<int> const& idx) {
    FIELD(cpb_cnt_minus1, h.cpb_cnt_minus1);
    FIELD(bit_rate_scale, h.bit_rate_scale);
    FIELD(cpb_size_scale, h.cpb_size_scale);
    // The bound is checked before the reference is taken, since sched_sel holds just the schedules
    // that were read.
    if (!idx.empty() && idx[0] < static_cast<int>(h.sched_sel.size())) {
        auto const& s = h.sched_sel[idx[0]];
        FIELD(bit_rate_value_minus1, s.bit_rate_value_minus1);
        FIELD(cpb_size_value_minus1, s.cpb_size_value_minus1);
        FIELD(cbr_flag, s.cbr_flag);
    }
    FIELD(initial_cpb_removal_delay_length_minus1, h.initial_cpb_removal_delay_length_minus1);
    FIELD(cpb_removal_delay_length_minus1, h.cpb_removal_delay_length_minus1);
    FIELD(dpb_output_delay_length_minus1, h.dpb_output_delay_length_minus1);
    FIELD(time_offset_length, h.time_offset_length);
    return std::nullopt;
}

// Tries the VUI's own elements first and passes what is left to the HRD record, so HRD names
// resolve through the same call.
std::optional<int64_t> vui_field(VuiParameters const& v, std::string const& base, std::vector<int> const& idx) {
    FIELD(aspect_ratio_info_present_flag, v.aspect_ratio_info_present_flag);
    FIELD(aspect_ratio_idc, v.aspect_ratio_idc);
    FIELD(sar_width, v.sar_width);
    FIELD(sar_height, v.sar_height);
    FIELD(overscan_info_present_flag, v.overscan_info_present_flag);
    FIELD(overscan_appropriate_flag, v.overscan_appropriate_flag);
    FIELD(video_signal_type_present_flag, v.video_signal_type_present_flag);
    FIELD(video_format, v.video_format);
    FIELD(video_full_range_flag, v.video_full_range_flag);
    FIELD(colour_description_present_flag, v.colour_description_present_flag);
    FIELD(colour_primaries, v.colour_primaries);
    FIELD(transfer_characteristics, v.transfer_characteristics);
    FIELD(matrix_coefficients, v.matrix_coefficients);
    FIELD(chroma_loc_info_present_flag, v.chroma_loc_info_present_flag);
    FIELD(chroma_sample_loc_type_top_field, v.chroma_sample_loc_type_top_field);
    FIELD(chroma_sample_loc_type_bottom_field, v.chroma_sample_loc_type_bottom_field);
    FIELD(timing_info_present_flag, v.timing_info_present_flag);
    FIELD(num_units_in_tick, v.num_units_in_tick);
    FIELD(time_scale, v.time_scale);
    FIELD(fixed_frame_rate_flag, v.fixed_frame_rate_flag);
    FIELD(nal_hrd_parameters_present_flag, v.nal_hrd_parameters_present_flag);
    FIELD(vcl_hrd_parameters_present_flag, v.vcl_hrd_parameters_present_flag);
    FIELD(low_delay_hrd_flag, v.low_delay_hrd_flag);
    FIELD(pic_struct_present_flag, v.pic_struct_present_flag);
    FIELD(bitstream_restriction_flag, v.bitstream_restriction_flag);
    FIELD(motion_vectors_over_pic_boundaries_flag, v.motion_vectors_over_pic_boundaries_flag);
    FIELD(max_bytes_per_pic_denom, v.max_bytes_per_pic_denom);
    FIELD(max_bits_per_mb_denom, v.max_bits_per_mb_denom);
    FIELD(log2_max_mv_length_horizontal, v.log2_max_mv_length_horizontal);
    FIELD(log2_max_mv_length_vertical, v.log2_max_mv_length_vertical);
    FIELD(max_num_reorder_frames, v.max_num_reorder_frames);
    FIELD(max_dec_frame_buffering, v.max_dec_frame_buffering);
    // HRD element names repeat for NAL and VCL; the trace keeps the last, the VCL one.
    HrdParameters const* hrd = v.vcl_hrd_parameters ? v.vcl_hrd_parameters.get() : v.nal_hrd_parameters.get();
    // With neither HRD present there is nothing left to search, and an HRD name in the trace then
    // counts as a missing field.
    if (hrd != nullptr) return hrd_field(*hrd, base, idx);
    return std::nullopt;
}

// Looks up an SPS element, then falls through to the VUI when the record has one. Each name is
// matched once, in order, so a name that appeared in both would resolve to the SPS field.
std::optional<int64_t> sps_field(SPS const& s, std::string const& base, std::vector<int> const& idx) {
    FIELD(profile_idc, s.profile_idc);
    FIELD(constraint_set0_flag, s.constraint_set0_flag);
    FIELD(constraint_set1_flag, s.constraint_set1_flag);
    FIELD(constraint_set2_flag, s.constraint_set2_flag);
    FIELD(constraint_set3_flag, s.constraint_set3_flag);
    FIELD(constraint_set4_flag, s.constraint_set4_flag);
    FIELD(constraint_set5_flag, s.constraint_set5_flag);
    FIELD(reserved_zero_2bits, s.reserved_zero_2bits);
    FIELD(level_idc, s.level_idc);
    FIELD(seq_parameter_set_id, s.seq_parameter_set_id);
    FIELD(chroma_format_idc, s.chroma_format_idc);
    FIELD(separate_colour_plane_flag, s.separate_colour_plane_flag);
    FIELD(bit_depth_luma_minus8, s.bit_depth_luma_minus8);
    FIELD(bit_depth_chroma_minus8, s.bit_depth_chroma_minus8);
    FIELD(qpprime_y_zero_transform_bypass_flag, s.qpprime_y_zero_transform_bypass_flag);
    FIELD(seq_scaling_matrix_present_flag, s.seq_scaling_matrix_present_flag);
    // The guard must come before FIELD, because the macro's expression indexes a fixed array. An
    // index of 12 or more, or none, falls through to nullopt instead of reading outside it.
    if (!idx.empty() && idx[0] < 12) FIELD(seq_scaling_list_present_flag, s.seq_scaling_list_present_flag[idx[0]]);
    FIELD(log2_max_frame_num_minus4, s.log2_max_frame_num_minus4);
    FIELD(pic_order_cnt_type, s.pic_order_cnt_type);
    FIELD(log2_max_pic_order_cnt_lsb_minus4, s.log2_max_pic_order_cnt_lsb_minus4);
    FIELD(delta_pic_order_always_zero_flag, s.delta_pic_order_always_zero_flag);
    FIELD(offset_for_non_ref_pic, s.offset_for_non_ref_pic);
    FIELD(offset_for_top_to_bottom_field, s.offset_for_top_to_bottom_field);
    FIELD(num_ref_frames_in_pic_order_cnt_cycle, s.num_ref_frames_in_pic_order_cnt_cycle);
    if (!idx.empty() && idx[0] < static_cast<int>(s.offset_for_ref_frame.size()))
        FIELD(offset_for_ref_frame, s.offset_for_ref_frame[idx[0]]);
    FIELD(max_num_ref_frames, s.max_num_ref_frames);
    // The trace's name for this element lacks the word "value" that the record's field has, so
    // FIELD, which uses one spelling for both, can't serve here.
    if (base == "gaps_in_frame_num_allowed_flag") return s.gaps_in_frame_num_value_allowed_flag;
    FIELD(pic_width_in_mbs_minus1, s.pic_width_in_mbs_minus1);
    FIELD(pic_height_in_map_units_minus1, s.pic_height_in_map_units_minus1);
    FIELD(frame_mbs_only_flag, s.frame_mbs_only_flag);
    FIELD(mb_adaptive_frame_field_flag, s.mb_adaptive_frame_field_flag);
    FIELD(direct_8x8_inference_flag, s.direct_8x8_inference_flag);
    FIELD(frame_cropping_flag, s.frame_cropping_flag);
    FIELD(frame_crop_left_offset, s.frame_crop_left_offset);
    FIELD(frame_crop_right_offset, s.frame_crop_right_offset);
    FIELD(frame_crop_top_offset, s.frame_crop_top_offset);
    FIELD(frame_crop_bottom_offset, s.frame_crop_bottom_offset);
    FIELD(vui_parameters_present_flag, s.vui_parameters_present_flag);
    // Reached only when no SPS name matched, which leaves a VUI or HRD element, or an unknown one.
    if (s.vui_parameters) return vui_field(*s.vui_parameters, base, idx);
    return std::nullopt;
}

std::optional<int64_t> pps_field(PPS const& p, std::string const& base, std::vector<int> const& idx) {
    FIELD(pic_parameter_set_id, p.pic_parameter_set_id);
    FIELD(seq_parameter_set_id, p.seq_parameter_set_id);
    FIELD(entropy_coding_mode_flag, p.entropy_coding_mode_flag);
    FIELD(bottom_field_pic_order_in_frame_present_flag, p.bottom_field_pic_order_in_frame_present_flag);
    FIELD(num_slice_groups_minus1, p.num_slice_groups_minus1);
    FIELD(slice_group_map_type, p.slice_group_map_type);
    // Shared by the four slice group arrays. A missing index or one past the end gives nullopt
    // rather than an out-of-range read, so an array that the reader made too short shows up as a
    // missing field.
    auto at = [&](std::vector<uint32_t> const& v) -> std::optional<int64_t> {
        if (idx.empty() || idx[0] >= static_cast<int>(v.size())) return std::nullopt;
        return v[idx[0]];
    };
    if (base == "run_length_minus1") return at(p.run_length_minus1);
    if (base == "top_left") return at(p.top_left);
    if (base == "bottom_right") return at(p.bottom_right);
    if (base == "slice_group_id") return at(p.slice_group_id);
    FIELD(slice_group_change_direction_flag, p.slice_group_change_direction_flag);
    FIELD(slice_group_change_rate_minus1, p.slice_group_change_rate_minus1);
    FIELD(pic_size_in_map_units_minus1, p.pic_size_in_map_units_minus1);
    FIELD(num_ref_idx_l0_default_active_minus1, p.num_ref_idx_l0_default_active_minus1);
    FIELD(num_ref_idx_l1_default_active_minus1, p.num_ref_idx_l1_default_active_minus1);
    FIELD(weighted_pred_flag, p.weighted_pred_flag);
    FIELD(weighted_bipred_idc, p.weighted_bipred_idc);
    FIELD(pic_init_qp_minus26, p.pic_init_qp_minus26);
    FIELD(pic_init_qs_minus26, p.pic_init_qs_minus26);
    FIELD(chroma_qp_index_offset, p.chroma_qp_index_offset);
    FIELD(deblocking_filter_control_present_flag, p.deblocking_filter_control_present_flag);
    FIELD(constrained_intra_pred_flag, p.constrained_intra_pred_flag);
    FIELD(redundant_pic_cnt_present_flag, p.redundant_pic_cnt_present_flag);
    return std::nullopt;
}

// Looks up a prediction weight element in either list. For "chroma_weight_l1[2][1]" the first turn
// builds names ending in l0 and matches none; the second matches and returns
// l1[2].chroma_weight[1].
std::optional<int64_t> weight_field(PredWeightTable const& t, std::string const& base, std::vector<int> const& idx) {
    FIELD(luma_log2_weight_denom, t.luma_log2_weight_denom);
    FIELD(chroma_log2_weight_denom, t.chroma_log2_weight_denom);
    for (int list = 0; list < 2; ++list) {
        auto const& entries = list == 0 ? t.l0 : t.l1;
        std::string l = list == 0 ? "l0" : "l1";
        // Moves on to the other list instead of returning: the lists can differ in length, and an
        // index outside l0 may still be valid in l1.
        if (idx.empty() || idx[0] >= static_cast<int>(entries.size())) continue;
        auto const& e = entries[idx[0]];
        // Luma names and the chroma flags carry one index, so j stays 0 for them; only the chroma
        // weights and offsets use the second, which picks one of two components.
        int j = idx.size() > 1 ? idx[1] : 0;
        if (base == "luma_weight_" + l + "_flag") return e.luma_weight_flag;
        if (base == "luma_weight_" + l) return e.luma_weight;
        if (base == "luma_offset_" + l) return e.luma_offset;
        if (base == "chroma_weight_" + l + "_flag") return e.chroma_weight_flag;
        if (base == "chroma_weight_" + l && j < 2) return e.chroma_weight[j];
        if (base == "chroma_offset_" + l && j < 2) return e.chroma_offset[j];
    }
    return std::nullopt;
}

// Looks up a slice header element, including those in the optional records hanging off the header.
// An element of a part that the reader left null ends as nullopt, so a part wrongly skipped is
// reported by name.
std::optional<int64_t> slice_field(slice_header const& h, std::string const& base, std::vector<int> const& idx) {
    FIELD(first_mb_in_slice, h.first_mb_in_slice);
    FIELD(slice_type, h.slice_type);
    FIELD(pic_parameter_set_id, h.pic_parameter_set_id);
    FIELD(colour_plane_id, h.colour_plane_id);
    FIELD(frame_num, h.frame_num);
    FIELD(field_pic_flag, h.field_pic_flag);
    FIELD(bottom_field_flag, h.bottom_field_flag);
    FIELD(idr_pic_id, h.idr_pic_id);
    FIELD(pic_order_cnt_lsb, h.pic_order_cnt_lsb);
    FIELD(delta_pic_order_cnt_bottom, h.delta_pic_order_cnt_bottom);
    if (!idx.empty() && idx[0] < 2) FIELD(delta_pic_order_cnt, h.delta_pic_order_cnt[idx[0]]);
    FIELD(redundant_pic_cnt, h.redundant_pic_cnt);
    FIELD(direct_spatial_mv_pred_flag, h.direct_spatial_mv_pred_flag);
    FIELD(num_ref_idx_active_override_flag, h.num_ref_idx_active_override_flag);
    FIELD(num_ref_idx_l0_active_minus1, h.num_ref_idx_l0_active_minus1);
    FIELD(num_ref_idx_l1_active_minus1, h.num_ref_idx_l1_active_minus1);
    // This part is searched before the marking, so a bare long_term_pic_num resolves here. The
    // marking's own value is reachable only under the name that separate_marking gives it.
    if (h.ref_pic_list_mod) {
        auto const& m = *h.ref_pic_list_mod;
        FIELD(ref_pic_list_modification_flag_l0, m.ref_pic_list_modification_flag_l0);
        FIELD(ref_pic_list_modification_flag_l1, m.ref_pic_list_modification_flag_l1);
        FIELD(modification_of_pic_nums_idc, m.modification_of_pic_nums_idc);
        FIELD(abs_diff_pic_num_minus1, m.abs_diff_pic_num_minus1);
        FIELD(long_term_pic_num, m.long_term_pic_num);
    }
    if (h.pred_weight_table)
        if (auto v = weight_field(*h.pred_weight_table, base, idx)) return v;
    if (h.dec_ref_pic_mark) {
        auto const& d = *h.dec_ref_pic_mark;
        FIELD(no_output_of_prior_pics_flag, d.no_output_of_prior_pics_flag);
        FIELD(long_term_reference_flag, d.long_term_reference_flag);
        FIELD(adaptive_ref_pic_marking_mode_flag, d.adaptive_ref_pic_marking_mode_flag);
        FIELD(memory_management_control_operation, d.memory_management_control_operation);
        FIELD(difference_of_pic_nums_minus1, d.difference_of_pic_nums_minus1);
        // Written out by hand because the prefixed name is not an identifier that FIELD could use
        // for both the string and the member.
        if (base == "marking.long_term_pic_num") return d.long_term_pic_num;
        FIELD(long_term_frame_idx, d.long_term_frame_idx);
        FIELD(max_long_term_frame_idx_plus1, d.max_long_term_frame_idx_plus1);
    }
    FIELD(cabac_init_idc, h.cabac_init_idc);
    FIELD(slice_qp_delta, h.slice_qp_delta);
    FIELD(sp_for_switch_flag, h.sp_for_switch_flag);
    FIELD(slice_qs_delta, h.slice_qs_delta);
    FIELD(disable_deblocking_filter_idc, h.disable_deblocking_filter_idc);
    FIELD(slice_alpha_c0_offset_div2, h.slice_alpha_c0_offset_div2);
    FIELD(slice_beta_offset_div2, h.slice_beta_offset_div2);
    FIELD(slice_group_change_cycle, h.slice_group_change_cycle);
    return std::nullopt;
}

#undef FIELD

// Elements the readers deliberately do not keep: the NAL header (checked on
// its own), trailing and alignment bits, the scaling-list deltas (checked
// through the lists they make) and the PPS tail the reader stops before.
std::set<std::string> const kNotKept = {
    "forbidden_zero_bit", "nal_ref_idc", "nal_unit_type", "rbsp_stop_one_bit", "rbsp_alignment_zero_bit",
    "cabac_alignment_one_bit", "delta_scale", "transform_8x8_mode_flag", "pic_scaling_matrix_present_flag",
    "pic_scaling_list_present_flag", "second_chroma_qp_index_offset",
};

// Every element of the unit (last value per name) equals the record's.
void compare_fields(Unit const& unit, Lookup const& lookup, std::set<std::string>& compared) {
    // Elements coded in a loop under one name, such as the list modification operations, are
    // compared by their final value, which is what the record's single field holds after parsing.
    for (auto const& [name, value] : unit.last_values()) {
        std::vector<int> idx;
        std::string base = split_name(name, idx);
        if (kNotKept.count(base)) continue;
        auto got = lookup(base, idx);
        // An element without a field is a failure and not a skip. Whatever the readers drop on
        // purpose has to be listed in kNotKept, so a newly traced element can't go unchecked
        // unnoticed.
        if (!got) {
            ADD_FAILURE() << "no record field for " << name;
            continue;
        }
        EXPECT_EQ(*got, value) << name;
        // Stores the name without its indices, which is the form that the coverage list at the end
        // of RecordsMatchFfmpegTraces looks for.
        compared.insert(base);
    }
}

// Gives the bit position of the earliest element whose name is in the list, in unit order and not
// list order. UINT64_MAX stands for "not in this unit"; callers either test for it or let the
// position comparison fail on it.
uint64_t first_pos(Unit const& unit, std::initializer_list<char const*> names) {
    for (auto const& f : unit.fields)
        for (char const* n : names)
            if (f.name == n) return f.pos;
    return UINT64_MAX;
}

// The marking's long_term_pic_num shares its name with the list
// modification's; the copy renames the marking's.
Unit separate_marking(Unit unit) {
    // The unit is taken by value, so the trace itself keeps its names. The flag turns on at the
    // element that opens the marking operations, so a long_term_pic_num before it stays with the
    // list modification and one after it is renamed.
    bool marking = false;
    for (auto& f : unit.fields) {
        if (f.name == "adaptive_ref_pic_marking_mode_flag") marking = true;
        if (marking && f.name == "long_term_pic_num") f.name = "marking.long_term_pic_num";
    }
    return unit;
}

// Where slice data begins: at the CABAC alignment bits, else after the last element.
uint64_t slice_data_start(Unit const& unit) {
    // The header reader stops ahead of the alignment bits, so with CABAC the expected position is
    // the first of them. Otherwise it is the end of the last traced element: one at bit 40 that is
    // 3 bits wide gives 43. The unit must have at least one element.
    uint64_t cabac = first_pos(unit, {"cabac_alignment_one_bit"});
    if (cabac != UINT64_MAX) return cabac;
    Field const& last = unit.fields.back();
    return last.pos + last.width;
}

// One SEI message as the trace frames it; payload is the bit position of its first payload byte.
struct SeiMessageTrace {
    int64_t type, size;
    uint64_t payload;
};

// Rebuilds message types and sizes from the traced framing bytes. Each ff_byte adds 255 and the
// last byte adds its own value: a size of 300 is one ff_byte followed by 45. The sum is cleared
// after the type and again after the size, as both are coded in the same way.
std::vector<SeiMessageTrace> sei_messages(Unit const& unit) {
    std::vector<SeiMessageTrace> out;
    int64_t acc = 0, type = 0;
    for (auto const& f : unit.fields) {
        if (f.name == "ff_byte") {
            acc += 255;
        } else if (f.name == "last_payload_type_byte") {
            type = acc + f.value;
            acc = 0;
        } else if (f.name == "last_payload_size_byte") {
            // The last size byte is 8 bits wide, so the payload starts 8 bits after that byte's
            // position.
            out.push_back({type, acc + f.value, f.pos + 8});
            acc = 0;
        }
    }
    return out;
}

// Picture timing elements of the trace, per clock timestamp, against the record.
void compare_pic_timing(Unit const& unit, uint64_t from, uint64_t to, pic_timing const& t, std::set<std::string>& compared) {
    // Apart from clock_timestamp_flag, the timestamp elements are traced without an index, so the
    // latest flag's index is remembered for them. After clock_timestamp_flag[2], a seconds_value
    // is checked against t.seconds_value[2].
    int ts = 0;
    for (auto const& f : unit.fields) {
        // The range is half open and confines the comparison to this message's payload, leaving
        // out framing bytes and other messages in the same unit.
        if (f.pos < from || f.pos >= to) continue;
        std::vector<int> idx;
        std::string base = split_name(f.name, idx);
        std::optional<int64_t> got;
        if (base == "clock_timestamp_flag") {
            ts = idx.at(0);
            got = t.clock_timestamp_flag[ts];
        }
// Expands to one link of the else-if chain opened by the clock_timestamp_flag test, so nothing may
// stand between that block and the TS lines, or the else would lose its if.
#define TS(name) else if (base == #name) got = t.name[ts];
        TS(ct_type) TS(nuit_field_based_flag) TS(counting_type) TS(full_timestamp_flag) TS(discontinuity_flag)
        TS(cnt_dropped_flag) TS(n_frames) TS(seconds_value) TS(minutes_value) TS(hours_value) TS(seconds_flag)
        TS(minutes_flag) TS(hours_flag)
#undef TS
        else if (base == "cpb_removal_delay") got = t.cpb_removal_delay;
        else if (base == "dpb_output_delay") got = t.dpb_output_delay;
        else if (base == "pic_struct") got = t.pic_struct;
        else if (base == "time_offset") {
            // The trace has an offset for each timestamp that carries one, but the record has a
            // single time_offset that later ones overwrite. The scan finds the last such element
            // in the payload, and the others are passed over.
            Field const* last = nullptr;
            for (auto const& g : unit.fields)
                if (g.name == "time_offset" && g.pos >= from && g.pos < to) last = &g;
            if (last != &f) continue;  // only the last timestamp's offset is kept
            got = t.time_offset;
        }
        if (!got) {
            ADD_FAILURE() << "no pic_timing field for " << f.name;
            continue;
        }
        EXPECT_EQ(*got, f.value) << f.name << " of timestamp " << ts;
        // The prefix keeps these names apart from slice and parameter set elements in the shared
        // set.
        compared.insert("pic_timing." + base);
    }
}

// Every unit of every stream: the records' fields and the reader's final
// position equal FFmpeg's trace of the same unit.
TEST_F(H264SyntaxTest, RecordsMatchFfmpegTraces) {
    // Collects names over all streams, because no single stream has to cover every element asked
    // for at the end.
    std::set<std::string> compared;
    for (auto const& name : h264test::stream_names()) {
        SCOPED_TRACE(name);
        auto stream = h264test::load_file(h264test::data_path(name + ".h264"));
        auto trace = h264test::load_trace(h264test::data_path(name + ".trace"));
        auto units = h264test::annexb_units(stream);
        // Units and trace entries are paired by index below, so a difference in count has to stop
        // the test here.
        ASSERT_EQ(units.size(), trace.size());

        // Fresh maps for each stream keep a slice from resolving to a parameter set that another
        // stream left under the same id.
        SPSMap spsMap;
        PPSMap ppsMap;
        // The SPS used by the latest slice. Picture timing needs it, because the message names no
        // SPS itself while the widths of its fields depend on one.
        SPS const* active = nullptr;
        for (size_t i = 0; i < units.size(); ++i) {
            SCOPED_TRACE("unit " + std::to_string(i));
            Unit const& t = trace[i];
            auto rbsp = h264_remove_emulation(units[i]->data, static_cast<int>(units[i]->size));
            Bits r(rbsp);
            NAL nal;
            ASSERT_TRUE(nal.Parse(&r));
            switch (nal.nal_unit_type) {
            case NAL::kSps: {
                auto sps = std::make_shared<SPS>();
                sps->Parse(&r);
                compare_fields(t, [&](auto const& b, auto const& x) { return sps_field(*sps, b, x); }, compared);
                // Checking the end position as well catches a reader that gets all the fields
                // right but consumes too few or too many bits.
                EXPECT_EQ(r.pos, first_pos(t, {"rbsp_stop_one_bit"}));
                // A later SPS with the same id takes the place of this one, so the slices that
                // follow are parsed with the newest.
                spsMap[sps->seq_parameter_set_id] = sps;
                break;
            }
            case NAL::kPps: {
                auto pps = std::make_shared<PPS>();
                pps->Parse(&r);
                compare_fields(t, [&](auto const& b, auto const& x) { return pps_field(*pps, b, x); }, compared);
                // The PPS reader stops before the optional tail. When the trace has the tail, its
                // first flag is the expected position; when it doesn't, the stop bit is.
                uint64_t tail = first_pos(t, {"transform_8x8_mode_flag"});
                EXPECT_EQ(r.pos, tail != UINT64_MAX ? tail : first_pos(t, {"rbsp_stop_one_bit"}));
                ppsMap[pps->pic_parameter_set_id] = pps;
                break;
            }
            case NAL::kSlice:
            case NAL::kIdrSlice: {
                slice_header h;
                h.Parse(nal, ppsMap, spsMap, &r);
                // The renaming is needed because slice_field finds the list modification's
                // long_term_pic_num first and would compare the marking's value with the wrong
                // field.
                compare_fields(separate_marking(t), [&](auto const& b, auto const& x) { return slice_field(h, b, x); },
                               compared);
                EXPECT_EQ(r.pos, slice_data_start(t)) << "slice data start";
                ASSERT_TRUE(h.ref_pic_list_mod);
                EXPECT_EQ(h.dec_ref_pic_mark != nullptr, nal.nal_ref_idc != 0);
                // Follows the slice to its PPS and from there to the SPS. at() throws on a missing
                // id instead of adding an empty entry to the map as operator[] would.
                active = spsMap.at(ppsMap.at(h.pic_parameter_set_id)->seq_parameter_set_id).get();
                break;
            }
            case NAL::kSei: {
                SEI sei;
                sei.Parse(&r);
                auto expected = sei_messages(t);
                // Must stop on a mismatch, since expected[m] is indexed in step with the parsed
                // messages.
                ASSERT_EQ(sei.messages.size(), expected.size());
                size_t m = 0;
                for (auto const& msg : sei.messages) {
                    EXPECT_EQ(msg.payloadType, expected[m].type);
                    EXPECT_EQ(msg.payloadSize, expected[m].size);
                    // Each message keeps a reader already placed at its payload, so payloads can
                    // be parsed later and independently of r.
                    EXPECT_EQ(msg.reader.pos, expected[m].payload);
                    compared.insert("sei.payload_type_" + std::to_string(msg.payloadType));
                    if (msg.payloadType == 1) {
                        // Picture timing may come before the first slice. The first SPS in the map
                        // stands in then, so at least one must have been seen.
                        SPS const* sps = active != nullptr ? active : spsMap.begin()->second.get();
                        // Parses through a copy, because msg.reader.pos is still needed afterwards
                        // as the start of the payload.
                        Bits pr = msg.reader;
                        pic_timing timing;
                        timing.Parse(&pr, *sps);
                        uint64_t end = UINT64_MAX;
                        // Finds where the payload's elements end: the first framing element at or
                        // after the payload start, be it the payload's alignment bit, the next
                        // message's type bytes or the unit's stop bit. If none is found, end stays
                        // UINT64_MAX and the position check below fails.
                        for (auto const& f : t.fields) {
                            if (f.pos >= msg.reader.pos &&
                                (f.name == "bit_equal_to_one" || f.name == "last_payload_type_byte" ||
                                 f.name == "ff_byte" || f.name == "rbsp_stop_one_bit")) {
                                end = f.pos;
                                break;
                            }
                        }
                        EXPECT_EQ(pr.pos, end) << "end of pic_timing";
                        compare_pic_timing(t, msg.reader.pos, end, timing, compared);
                    }
                    ++m;
                }
                EXPECT_EQ(r.pos, first_pos(t, {"rbsp_stop_one_bit"}));
                break;
            }
            default:
                ADD_FAILURE() << "unexpected NAL type " << nal.nal_unit_type;
            }
        }
    }
    // The streams exercise these paths; a stream regenerated without them
    // would silently weaken the comparison.
    for (char const* needed :
         {"seq_scaling_list_present_flag", "offset_for_ref_frame", "frame_crop_bottom_offset", "sar_width",
          "bit_rate_value_minus1", "mb_adaptive_frame_field_flag", "max_dec_frame_buffering", "slice_group_id",
          "top_left", "run_length_minus1", "slice_group_change_rate_minus1", "field_pic_flag", "bottom_field_flag",
          "delta_pic_order_cnt_bottom", "delta_pic_order_cnt", "redundant_pic_cnt", "abs_diff_pic_num_minus1",
          "long_term_pic_num", "marking.long_term_pic_num", "luma_weight_l0", "chroma_offset_l0", "chroma_weight_l1", "luma_offset_l1",
          "memory_management_control_operation", "max_long_term_frame_idx_plus1", "long_term_frame_idx",
          "cabac_init_idc", "sp_for_switch_flag", "slice_qs_delta", "slice_group_change_cycle", "idr_pic_id",
          "pic_timing.seconds_value", "pic_timing.hours_flag", "pic_timing.time_offset", "pic_timing.dpb_output_delay",
          "sei.payload_type_0", "sei.payload_type_5"}) {
        // Asks only that the name was reached and compared at least once; wrong values have
        // already been reported by the comparisons themselves.
        EXPECT_TRUE(compared.count(needed)) << needed << " was never compared";
    }
}

// ---------------------------------------------------------------- crafted stream details

struct Crafted {
    // Every unit of the stream in order, without emulation bytes but with the NAL header byte
    // still in front. A reader over one therefore has to pass 8 bits before the payload.
    std::vector<std::shared_ptr<Buffer>> units;
    SPSMap sps;
    PPSMap pps;

    Crafted() {
        // The file is loaded once for the whole run, while the units and parameter sets are parsed
        // anew for each object, so a test can't disturb another's records.
        static auto stream = h264test::load_file(h264test::data_path("crafted.h264"));
        for (auto const& unit : h264test::annexb_units(stream)) {
            units.push_back(h264_remove_emulation(unit->data, static_cast<int>(unit->size)));
            Bits r(units.back());
            NAL nal;
            nal.Parse(&r);
            if (nal.nal_unit_type == NAL::kSps) {
                auto s = std::make_shared<SPS>();
                s->Parse(&r);
                sps[s->seq_parameter_set_id] = s;
            } else if (nal.nal_unit_type == NAL::kPps) {
                auto p = std::make_shared<PPS>();
                p->Parse(&r);
                pps[p->pic_parameter_set_id] = p;
            }
        }
    }
};

// Copies a plain array into a vector so that gtest can compare and print it whole; values must
// have at least n elements.
std::vector<int32_t> list_of(int32_t const* values, int n) { return std::vector<int32_t>(values, values + n); }

TEST_F(H264SyntaxTest, ScalingListsAndInferredValues) {
    Crafted c;
    SPS const& s = *c.sps.at(0);
    EXPECT_EQ(s.chroma_format_idc, 3);
    EXPECT_TRUE(s.seq_scaling_matrix_present_flag);
    EXPECT_EQ(list_of(s.ScalingList4x4[0], 16),
              (std::vector<int32_t>{6, 7, 10, 10, 10, 15, 8, 10, 10, 10, 11, 12, 11, 15, 15, 17}));
    EXPECT_FALSE(s.UseDefaultScalingMatrixFlag[0]);
    // For a list marked as default the values don't matter to the decoder, but the reader still
    // fills the array with the starting scale, 8, as the next check shows.
    EXPECT_TRUE(s.UseDefaultScalingMatrixFlag[2]);
    EXPECT_EQ(list_of(s.ScalingList4x4[2], 16), std::vector<int32_t>(16, 8));
    // A list whose deltas stop early repeats its last scale: 12, then 16, then 16 for the other
    // fourteen places. Its default flag stays off, because the stop does not come at the first
    // entry.
    std::vector<int32_t> early = {12, 16};
    early.resize(16, 16);
    EXPECT_EQ(list_of(s.ScalingList4x4[5], 16), early);
    EXPECT_FALSE(s.UseDefaultScalingMatrixFlag[5]);
    EXPECT_EQ(list_of(s.ScalingList4x4[1], 16), std::vector<int32_t>(16, 0));  // absent lists stay 0
    // The flag array counts the six 4x4 lists first, so flag 8 belongs to ScalingList8x8[2].
    EXPECT_TRUE(s.UseDefaultScalingMatrixFlag[8]);
    EXPECT_EQ(list_of(s.ScalingList8x8[2], 64), std::vector<int32_t>(64, 8));
    std::vector<int32_t> early8 = {18, 16};
    early8.resize(64, 16);
    EXPECT_EQ(list_of(s.ScalingList8x8[3], 64), early8);
    // Scales wrap modulo 256. Going from 228 to 22 is a delta of 50: 228 + 50 = 278, and 278 - 256
    // = 22.
    int32_t const* wrapped = s.ScalingList8x8[5];
    EXPECT_EQ(wrapped[0], 128);
    EXPECT_EQ(wrapped[1], 228);
    EXPECT_EQ(wrapped[2], 22);
    EXPECT_EQ(wrapped[63], 83);
    // Recomputes the list from its deltas, starting at 8. The first seven scales are 5, 3, 2, 2,
    // 3, 5 and 8; as seven deltas add up to 0 the pattern repeats, and it never reaches the 0 that
    // would end the list early. Adding 256 keeps the left side of % from going negative.
    int32_t last = 8;
    for (int j = 0; j < 64; ++j) {  // list 6: deltas (j % 7) - 3
        last = (last + (j % 7) - 3 + 256) % 256;
        ASSERT_EQ(s.ScalingList8x8[0][j], last) << j;
    }

    // Inferred VUI values: no colour description, no bitstream restriction.
    VuiParameters const& v = *s.vui_parameters;
    EXPECT_EQ(v.video_format, 2);
    EXPECT_EQ(v.colour_primaries, 2);
    EXPECT_EQ(v.transfer_characteristics, 2);
    EXPECT_EQ(v.matrix_coefficients, 2);
    EXPECT_TRUE(v.motion_vectors_over_pic_boundaries_flag);
    EXPECT_EQ(v.max_bytes_per_pic_denom, 2u);
    EXPECT_EQ(v.max_bits_per_mb_denom, 1u);
    EXPECT_EQ(v.log2_max_mv_length_horizontal, 16u);
    EXPECT_EQ(v.log2_max_mv_length_vertical, 16u);
    EXPECT_EQ(v.max_num_reorder_frames, 16u);
    EXPECT_EQ(v.max_dec_frame_buffering, 16u);
    EXPECT_EQ(v.nal_hrd_parameters, nullptr);
    ASSERT_TRUE(v.vcl_hrd_parameters);
    EXPECT_EQ(v.vcl_hrd_parameters->sched_sel.size(), 3u);
    EXPECT_EQ(s.GetTimeOffsetLength(), 24);

    SPS const& main = *c.sps.at(1);
    EXPECT_EQ(main.chroma_format_idc, 1);  // inferred outside the High profiles
    EXPECT_EQ(main.vui_parameters->video_format, 5);
    EXPECT_EQ(main.vui_parameters->colour_primaries, 2);
    EXPECT_EQ(main.GetTimeOffsetLength(), 0);

    // The rectangle table is sized for every group but filled for all but the last.
    PPS const& rects = *c.pps.at(3);
    EXPECT_EQ(rects.top_left, (std::vector<uint32_t>{0, 1, 0}));
    EXPECT_EQ(rects.bottom_right, (std::vector<uint32_t>{5, 6, 0}));
}

TEST_F(H264SyntaxTest, LogsOfSequenceParametersAndPictureTiming) {
    Crafted c;
    // Parsing the crafted stream may log as well, so the capture is emptied just before the call
    // whose lines are compared.
    LogCapture::clear();
    c.sps.at(0)->Log();
    // The whole vector is compared, so order, spelling and number base are all fixed. The profile
    // is printed in decimal, the level in hexadecimal: 1e is level_idc 30.
    EXPECT_EQ(LogCapture::lines(), (std::vector<std::string>{
                           "_____sequence_parameter_set_____", "High Profile SPS", "profile 244",
                           "constraint_set0_flag 0", "constraint_set1_flag 0", "constraint_set2_flag 0",
                           "constraint_set3_flag 0", "constraint_set4_flag 0", "constraint_set5_flag 0",
                           "reserved_zero_2bits 0", "level 1e", "seq_parameter_set_id 0", "time_scale 60000",
                           "log2_max_frame_num_minus4 2", "pic_order_cnt_type 1"}));

    // The SEI unit follows the parameter sets and the IDR slice.
    std::shared_ptr<Buffer> sei_unit;
    // The low five bits of the first byte are the NAL type. The loop doesn't stop at a match, so
    // the last SEI unit would win if there were several.
    for (auto const& u : c.units)
        if ((u->data[0] & 0x1F) == NAL::kSei) sei_unit = u;
    ASSERT_TRUE(sei_unit);
    Bits r(sei_unit);
    // SEI::Parse starts after the NAL header, so its one byte is skipped here instead of being
    // parsed.
    r.seek(8);
    SEI sei;
    sei.Parse(&r);
    ASSERT_EQ(sei.messages.size(), 2u);
    // A size of 300 needs an extension byte, 255 + 45, so this also covers the long form of the
    // framing.
    EXPECT_EQ(sei.messages.back().payloadSize, 300);
    Bits pr = sei.messages.front().reader;
    pic_timing t;
    t.Parse(&pr, *c.sps.at(0));
    EXPECT_EQ(t.NumClockTS, 3);
    EXPECT_EQ(t.time_offset_length, 24);
    LogCapture::clear();
    t.Log();
    // Which lines appear depends on the flags. Timestamp 0 is a full one and prints a single Time
    // line. Timestamp 1 is absent and prints only its flag. Timestamp 2 is partial, with minutes
    // and seconds but no hours, so it prints those two alone.
    EXPECT_EQ(LogCapture::lines(), (std::vector<std::string>{
                           "_____pic_timing_____", "cpb_removal_delay 4660", "dpb_output_delay 683", "pic_struct 5",
                           "NumClockTS 3", "0-clock_timestamp_flag 1", "0-ct_type 1", "0-nuit_field_based_flag 1",
                           "0-counting_type 4", "0-full_timestamp_flag 1", "0-discontinuity_flag 0",
                           "0-cnt_dropped_flag 1", "0-n_frames 29", "0-Time 23:58:59", "1-clock_timestamp_flag 0",
                           "2-clock_timestamp_flag 1", "2-ct_type 2", "2-nuit_field_based_flag 0", "2-counting_type 1",
                           "2-full_timestamp_flag 0", "2-discontinuity_flag 1", "2-cnt_dropped_flag 0",
                           "2-n_frames 7", "2-Minutes 20", "2-Seconds 10", "Offset 703710"}));

    // Without a VUI nothing is read.
    SPS bare;
    Bits untouched(sei_unit);
    pic_timing none;
    // Set to true beforehand, so the check after Parse proves that the call clears it and doesn't
    // just leave a default in place.
    none.pic_struct_present = true;
    none.Parse(&untouched, bare);
    EXPECT_FALSE(none.pic_struct_present);
    EXPECT_EQ(untouched.pos, 0u);
}

// ---------------------------------------------------------------- hand-written units

// Writes syntax elements into a growing RBSP.
class Rbsp {
public:
    // The buffer has a fixed 4096 bytes and is not enlarged by this class, so helpers that write
    // loops cap their counts. It is zeroed so that unwritten bits are known.
    Rbsp() : buf_(std::make_shared<Buffer>(4096)), w_(buf_) { std::memset(buf_->data, 0, 4096); }
    // Takes the width first and the value second, the other way round from Bits::Write. Returning
    // *this lets a unit be written as one chain in syntax order.
    Rbsp& u(int n, uint64_t v) {
        w_.Write(v, n);
        return *this;
    }
    // Writes an unsigned Exp-Golomb code: v + 1 in binary, preceded by one zero fewer than it has
    // digits. For v = 5, v + 1 is 110, n ends at 2, and the bits are 00110. For v = 0, n stays 0
    // and the code is a single 1.
    Rbsp& ue(uint64_t v) {
        int n = 0;
        while ((v + 1) >> (n + 1)) ++n;
        w_.Write(0, n);
        w_.Write(v + 1, n + 1);
        return *this;
    }
    // Maps signed values onto ue codes, positive ones to odd numbers and the rest to even: 3
    // becomes 5, -2 becomes 4 and 0 stays 0.
    Rbsp& se(int64_t v) { return ue(v > 0 ? 2 * v - 1 : -2 * v); }
    // The number of bits written so far, without stop bit or padding, which is where a reader
    // should stand after parsing them.
    uint64_t bits() const { return w_.pos; }
    // A reader over what was written plus the stop bit and alignment.
    Bits reader() {
        // Works on a copy, so the stop bit and padding don't move w_ and bits() is unchanged. The
        // copy writes into the same buf_, which is why the memcpy below picks the added bits up.
        Bits end = w_;
        end.Write(1, 1);
        while (end.pos % 8) end.Write(0, 1);
        // The result is cut to the exact length: 11 written bits and the stop bit pad to 16 and
        // give 2 bytes. A reader that goes too far then meets the end of the data, not the zeros
        // left in the 4096 bytes.
        auto out = std::make_shared<Buffer>(end.pos / 8);
        std::memcpy(out->data, buf_->data, out->size);
        return Bits(out);
    }

private:
    // Must stay declared before w_, which the constructor builds from it, because members are
    // initialised in declaration order.
    std::shared_ptr<Buffer> buf_;
    Bits w_;
};

// Baseline-style SPS up to the VUI flag; extra(r) writes the VUI.
Rbsp sps_bits(int profile, bool set3, uint64_t log2_frame_num, uint64_t poc_type, uint64_t cycle,
              std::function<void(Rbsp&)> const& vui = {}) {
    Rbsp r;
    // Profile, six constraint flags of which only the fourth varies, two reserved bits, level 30
    // and SPS id 0.
    r.u(8, profile).u(1, 0).u(1, 0).u(1, 0).u(1, set3).u(1, 0).u(1, 0).u(2, 0).u(8, 30).ue(0);
    // Only profile 100 gets the chroma elements here: format 1, both depths 0, no bypass and no
    // scaling matrix. Passing another profile that carries them would shift everything after this
    // point.
    if (profile == 100) r.ue(1).ue(0).ue(0).u(1, 0).u(1, 0);
    r.ue(log2_frame_num).ue(poc_type);
    if (poc_type == 0) r.ue(0);
    if (poc_type == 1) {
        r.u(1, 0).se(0).se(0).ue(cycle);
        // The count is written as given, but at most 300 offsets follow it, so a huge count can't
        // overrun the buffer. The refused value 256 still gets all its offsets, which shows that
        // the limit and not a lack of data stops it.
        for (uint64_t i = 0; i < cycle && i < 300; ++i) r.se(1);
    }
    // One reference frame, no gaps, width 10 and height 8 (both minus 1), frame macroblocks only,
    // direct 8x8 inference, no cropping, then the VUI flag.
    r.ue(1).u(1, 0).ue(10).ue(8).u(1, 1).u(1, 1).u(1, 0).u(1, vui ? 1 : 0);
    if (vui) vui(r);
    return r;
}

// A VUI with only timing and, optionally, HRDs and bitstream restriction.
std::function<void(Rbsp&)> vui_bits(bool fixed_rate, int hrd_count_minus1 = -1) {
    // Captures by value, because the returned function runs after the parameters of this call are
    // gone.
    return [=](Rbsp& r) {
        r.u(1, 0).u(1, 0).u(1, 0).u(1, 0);
        // Timing present with 1 unit in a tick and a time scale of 50; only the fixed rate flag
        // varies, and the low delay value is inferred from it.
        r.u(1, 1).u(32, 1).u(32, 50).u(1, fixed_rate);
        if (hrd_count_minus1 >= 0) {
            r.u(1, 1).ue(hrd_count_minus1).u(4, 0).u(4, 0);
            // Writes count_minus1 + 1 schedules, up to 40. The out-of-range case of 32 thus still
            // has all 33, so the reader can only fail on its limit.
            for (int i = 0; i <= hrd_count_minus1 && i < 40; ++i) r.ue(1).ue(1).u(1, 0);
            // Three delay lengths stored minus 1, so 24 bits each, and a time offset length of 0.
            r.u(5, 23).u(5, 23).u(5, 23).u(5, 0);
        } else {
            r.u(1, 0);
        }
        r.u(1, 0);
        // The low delay flag is coded only when an HRD is present; writing it in the other case
        // would shift the bits behind it.
        if (hrd_count_minus1 >= 0) r.u(1, 1);
        // No picture structure and no bitstream restriction, so the reader has to infer the
        // reorder and buffering limits.
        r.u(1, 0).u(1, 0);
    };
}

TEST_F(H264SyntaxTest, InferredReorderAndLowDelayValues) {
    // Reordering is inferred as 0 only for profile 100 with constraint flag 3 set; profile 77 with
    // the flag, and 100 without it, both give 16. With no HRD, low delay is inferred as the
    // opposite of the fixed rate flag. The rows vary these inputs separately.
    struct Case {
        int profile;
        bool set3;
        bool fixed_rate;
        uint32_t reorder;
        bool low_delay;
    } const cases[] = {
        {100, true, false, 0, true},
        {77, true, true, 16, false},
        {100, false, true, 16, false},
        {66, false, false, 16, true},
    };
    for (auto const& c : cases) {
        Bits r = sps_bits(c.profile, c.set3, 0, 2, 0, vui_bits(c.fixed_rate)).reader();
        SPS sps;
        sps.Parse(&r);
        ASSERT_TRUE(sps.vui_parameters) << c.profile;
        EXPECT_EQ(sps.vui_parameters->max_num_reorder_frames, c.reorder) << c.profile;
        EXPECT_EQ(sps.vui_parameters->max_dec_frame_buffering, c.reorder) << c.profile;
        EXPECT_EQ(sps.vui_parameters->low_delay_hrd_flag, c.low_delay) << c.profile;
        EXPECT_EQ(sps.chroma_format_idc, 1);
    }
    // Profile 183 carries no chroma elements and has no chroma.
    Rbsp p183;
    // Written by hand because sps_bits offers chroma elements only for profile 100. After the id
    // come frame_num width 0, order type 2, one reference, no gaps, then width and height 1.
    p183.u(8, 183).u(8, 0).u(8, 10).ue(0).ue(0).ue(2).ue(1).u(1, 0).ue(1).ue(1).u(1, 1).u(1, 1).u(1, 0).u(1, 0);
    Bits r = p183.reader();
    SPS sps;
    sps.Parse(&r);
    EXPECT_EQ(sps.chroma_format_idc, 0);
    // A width of 1 shows that no chroma elements were consumed, as they would have shifted every
    // element after the id.
    EXPECT_EQ(sps.pic_width_in_mbs_minus1, 1u);
}

// Values beyond H.264's limits are refused before anything is sized from them.
TEST_F(H264SyntaxTest, OutOfRangeValuesAreRefused) {
    // Each row builds its own unit and must fail with its own text, so a case can't pass on an
    // error from some other check.
    struct Case {
        char const* name;
        std::function<void()> parse;
        char const* text;
    } const cases[] = {
        {"frame_num width", [] { Bits r = sps_bits(66, false, 13, 2, 0).reader(); SPS().Parse(&r); },
         "log2_max_frame_num_minus4 13 exceeds 12"},
        {"order cycle", [] { Bits r = sps_bits(66, false, 0, 1, 256).reader(); SPS().Parse(&r); },
         "num_ref_frames_in_pic_order_cnt_cycle 256 exceeds 255"},
        {"order cycle without data", [] {
             Rbsp b;
             // Only the count is written, with no offsets behind it. The error has to name the
             // limit, which shows that the count is checked before the loop it controls is run.
             b.u(8, 66).u(8, 0).u(8, 10).ue(0).ue(0).ue(1).u(1, 0).se(0).se(0).ue(4000000000u);
             Bits r = b.reader();
             SPS().Parse(&r);
         }, "num_ref_frames_in_pic_order_cnt_cycle 4000000000 exceeds 255"},
        {"cpb count", [] { Bits r = sps_bits(66, false, 0, 2, 0, vui_bits(false, 32)).reader(); SPS().Parse(&r); },
         "cpb_cnt_minus1 32 exceeds 31"},
        {"slice groups", [] {
             Rbsp b;
             b.ue(0).ue(0).u(1, 0).u(1, 0).ue(8);
             Bits r = b.reader();
             PPS().Parse(&r);
         }, "num_slice_groups_minus1 8 exceeds 7"},
        {"map units", [] {
             Rbsp b;
             // Two slice groups with map type 6, the type that codes a group id for every map unit
             // and so sizes an array from this count.
             b.ue(0).ue(0).u(1, 0).u(1, 0).ue(1).ue(6).ue(139264);
             Bits r = b.reader();
             PPS().Parse(&r);
         }, "pic_size_in_map_units_minus1 139264 exceeds 139263"},
        {"map units beyond the data", [] {
             Rbsp b;
             // 100000 is within the limit, so the range check lets it through. Eight groups need 3
             // bits per id, and 100001 ids take 300003 bits against the 30 written, so the check
             // on remaining bits has to refuse it.
             b.ue(0).ue(0).u(1, 0).u(1, 0).ue(7).ue(6).ue(100000).u(30, 0);
             Bits r = b.reader();
             PPS().Parse(&r);
         }, "has_enough_bits(bits)"},
        {"default references", [] {
             Rbsp b;
             b.ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(32);
             Bits r = b.reader();
             PPS().Parse(&r);
         }, "num_ref_idx_l0_default_active_minus1 32 exceeds 31"},
        // High profile chroma elements: 259 in eight bits would read as 3.
        {"chroma format", [] {
             Rbsp b;
             b.u(8, 100).u(8, 0).u(8, 40).ue(0).ue(259).u(32, 0);
             Bits r = b.reader();
             SPS().Parse(&r);
         }, "chroma_format_idc 259 exceeds 3"},
        {"luma depth", [] {
             Rbsp b;
             // The zeros after the bad value leave enough data to read on, so the failure can't
             // come from running out of bits.
             b.u(8, 100).u(8, 0).u(8, 40).ue(0).ue(1).ue(7).u(32, 0);
             Bits r = b.reader();
             SPS().Parse(&r);
         }, "bit_depth_luma_minus8 7 exceeds 6"},
        {"chroma depth", [] {
             Rbsp b;
             // 264 is 0x108, so a check made after narrowing to eight bits would report 8; the
             // expected text demands the full value.
             b.u(8, 100).u(8, 0).u(8, 40).ue(0).ue(1).ue(0).ue(264).u(32, 0);
             Bits r = b.reader();
             SPS().Parse(&r);
         }, "bit_depth_chroma_minus8 264 exceeds 6"},
    };
    for (auto const& c : cases) {
        // An empty string doesn't contain the text either, so a case that parses without an error
        // fails here as well.
        EXPECT_THAT(failure_of(c.parse), ::testing::HasSubstr(c.text)) << c.name;
    }
}

// Parameter sets for the slice tests: SPS 0 (4:2:0, frame_num 4 bits, order
// type 0 with 4 bits) and PPS 0 with weighted P prediction and defaults 2 and 1.
struct SliceSetup {
    SPSMap sps;
    PPSMap pps;
    SliceSetup(int weighted = 1) {
        Bits s = sps_bits(66, false, 0, 0, 0).reader();
        sps[0] = std::make_shared<SPS>();
        sps[0]->Parse(&s);
        Rbsp p;
        // Map elements are absent because there is one slice group. The reference defaults are
        // stored minus 1, so the 2 and 1 mean three and two references. Deblocking control is off,
        // so slice headers built on this PPS end at slice_qp_delta.
        p.ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(2).ue(1).u(1, weighted).u(2, 0).se(0).se(0).se(0).u(1, 0).u(1, 0).u(1, 0);
        Bits pr = p.reader();
        pps[0] = std::make_shared<PPS>();
        pps[0]->Parse(&pr);
    }
};

TEST_F(H264SyntaxTest, SliceHeaderDefaultsAndOptionalParts) {
    SliceSetup setup;
    NAL p_ref{NAL::kSlice, 2};
    NAL p_nonref{NAL::kSlice, 0};

    // P slice without override: both counts from the PPS, three weight entries.
    Rbsp p;
    // First macroblock 0, slice type 5 (P), PPS 0, frame_num 3, order count 6, no override, no
    // list modification, then the two weight denominators.
    p.ue(0).ue(5).ue(0).u(4, 3).u(4, 6).u(1, 0).u(1, 0).ue(0).ue(0);
    // One luma and one chroma flag per reference. The count of three comes from the PPS default,
    // so a reader using another count would end at the wrong bit.
    for (int i = 0; i < 3; ++i) p.u(1, 0).u(1, 0);
    p.u(1, 0).se(-2);
    // Taken before anything else is written, so it is the exact header length to compare pr.pos
    // with.
    uint64_t header_bits = p.bits();
    Bits pr = p.reader();
    slice_header h;
    h.Parse(p_ref, setup.pps, setup.sps, &pr);
    EXPECT_EQ(pr.pos, header_bits);
    EXPECT_EQ(h.num_ref_idx_l0_active_minus1, 2u);
    // The l1 count is taken from the PPS even though a P slice has no second list; the weight
    // table below still leaves l1 empty.
    EXPECT_EQ(h.num_ref_idx_l1_active_minus1, 1u);
    ASSERT_TRUE(h.pred_weight_table);
    EXPECT_EQ(h.pred_weight_table->l0.size(), 3u);
    EXPECT_TRUE(h.pred_weight_table->l1.empty());
    ASSERT_TRUE(h.dec_ref_pic_mark);
    EXPECT_EQ(h.slice_qp_delta, -2);

    // I slice, not a reference: an empty list modification that read no bits, no marking.
    Rbsp i;
    // Slice type 7 (I): it has no override flag, list modification or weights, and as a
    // non-reference slice no marking, so slice_qp_delta follows the order count directly.
    i.ue(0).ue(7).ue(0).u(4, 0).u(4, 0).se(3);
    header_bits = i.bits();
    Bits ir = i.reader();
    slice_header hi;
    hi.Parse(p_nonref, setup.pps, setup.sps, &ir);
    EXPECT_EQ(ir.pos, header_bits);
    ASSERT_TRUE(hi.ref_pic_list_mod);
    EXPECT_EQ(hi.ref_pic_list_mod->ref_pic_list_modification_flag_l0, 0u);
    EXPECT_EQ(hi.ref_pic_list_mod->modification_of_pic_nums_idc, 0u);
    EXPECT_EQ(hi.dec_ref_pic_mark, nullptr);
    EXPECT_EQ(hi.pred_weight_table, nullptr);
    EXPECT_EQ(hi.num_ref_idx_l0_active_minus1, 0u);
    EXPECT_EQ(hi.slice_qp_delta, 3);

    // An override beyond 32 references is refused before the weight table is sized.
    Rbsp big;
    big.ue(0).ue(0).ue(0).u(4, 1).u(4, 2).u(1, 1).ue(40);
    Bits br = big.reader();
    slice_header hb;
    EXPECT_THAT(failure_of([&] { hb.Parse(p_ref, setup.pps, setup.sps, &br); }),
                ::testing::HasSubstr("num_ref_idx_l0_active_minus1 40 exceeds 31"));
}

TEST_F(H264SyntaxTest, SliceHeaderFailures) {
    SliceSetup setup;
    // Gives each map a second id that shares the first one's record, so the log has to list two
    // entries and shows their order.
    setup.pps[3] = setup.pps[0];
    setup.sps[4] = setup.sps[0];

    // Unknown PPS 7: every known id is listed, then the assertion line, then the error.
    Rbsp missing_pps;
    missing_pps.ue(0).ue(0).ue(7).u(8, 0);
    Bits r1 = missing_pps.reader();
    slice_header h1;
    std::string text = failure_of([&] { h1.Parse(NAL{NAL::kSlice, 1}, setup.pps, setup.sps, &r1); });
    EXPECT_THAT(text, ::testing::MatchesRegex("runtime_error: ERROR at h264\\.cpp:[0-9]+: \"missing PPS 7\""));
    // Two known ids plus the assertion line.
    ASSERT_EQ(LogCapture::lines().size(), 3u);
    EXPECT_EQ(LogCapture::lines()[0], "have PPS 0");
    EXPECT_EQ(LogCapture::lines()[1], "have PPS 3");
    EXPECT_THAT(LogCapture::lines()[2], ::testing::MatchesRegex(".*h264\\.cpp:[0-9]+, QZ_ASSERT\\(false\\) failed"));

    // A PPS whose SPS is unknown.
    PPSMap orphan = {{0, std::make_shared<PPS>()}};
    orphan[0]->seq_parameter_set_id = 9;
    Rbsp missing_sps;
    missing_sps.ue(0).ue(0).ue(0).u(8, 0);
    Bits r2 = missing_sps.reader();
    LogCapture::clear();
    slice_header h2;
    text = failure_of([&] { h2.Parse(NAL{NAL::kSlice, 1}, orphan, setup.sps, &r2); });
    EXPECT_THAT(text, ::testing::MatchesRegex("runtime_error: ERROR at h264\\.cpp:[0-9]+: \"missing SPS 9\""));
    EXPECT_EQ(LogCapture::lines().front(), "have SPS 0");
    // SPS 0, SPS 4 and the assertion line.
    EXPECT_EQ(LogCapture::lines().size(), 3u);

    // Extension slices stop after the reference counts, without an assertion line.
    Rbsp ext;
    ext.ue(0).ue(0).ue(0).u(4, 1).u(4, 2).u(1, 1).ue(3);
    // Marks the end of the reference count; the 0xFF written after it must stay unread.
    uint64_t counted = ext.bits();
    ext.u(8, 0xFF);
    Bits r3 = ext.reader();
    LogCapture::clear();
    slice_header h3;
    text = failure_of([&] { h3.Parse(NAL{NAL::kSliceExtension, 1}, setup.pps, setup.sps, &r3); });
    EXPECT_THAT(text, ::testing::MatchesRegex("runtime_error: ERROR at h264\\.cpp:[0-9]+: \"parsing NAL type 20 is not implemented\""));
    EXPECT_EQ(r3.pos, counted);
    // What was parsed before the error stays in the header object, while the parts after it were
    // never created.
    EXPECT_EQ(h3.num_ref_idx_l0_active_minus1, 3u);
    EXPECT_EQ(h3.ref_pic_list_mod, nullptr);
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST_F(H264SyntaxTest, SeiMessageFraming) {
    // One message followed only by the trailing byte.
    uint8_t one[] = {0x05, 0x02, 0xAA, 0xBB, 0x80};
    Bits r1(one, sizeof one);
    SEI s1;
    s1.Parse(&r1);
    ASSERT_EQ(s1.messages.size(), 1u);
    EXPECT_EQ(s1.messages.front().payloadType, 5);
    EXPECT_EQ(s1.messages.front().payloadSize, 2);
    EXPECT_EQ(s1.messages.front().reader.pos, 16u);
    EXPECT_EQ(r1.pos, 32u);

    // Types and sizes of 255 and more, then a second message.
    std::vector<uint8_t> big = {0xFF, 0x01, 0xFF, 0x00};
    big.resize(big.size() + 255, 0x11);
    big.insert(big.end(), {0x04, 0x01, 0x22, 0x80});
    Bits r2(big.data(), big.size());
    SEI s2;
    s2.Parse(&r2);
    ASSERT_EQ(s2.messages.size(), 2u);
    EXPECT_EQ(s2.messages.front().payloadType, 256);
    EXPECT_EQ(s2.messages.front().payloadSize, 255);
    EXPECT_EQ(s2.messages.back().payloadType, 4);
    EXPECT_EQ(s2.messages.back().reader.peek(8), 0x22u);

    // A payload that runs past the end raises the reader's seek error.
    uint8_t past[] = {0x05, 0x10, 0xAA, 0xBB, 0x80};
    Bits r3(past, sizeof past);
    SEI s3;
    EXPECT_THAT(failure_of([&] { s3.Parse(&r3); }), ::testing::HasSubstr("pos <= len()"));
}

// Every prefix of every real unit either parses or raises the reader's
// error; none reads past its bytes (AddressSanitizer watches).
TEST_F(H264SyntaxTest, TruncatedUnitsFailCleanly) {
    SetLogLevel(4);
    for (auto const& name : h264test::stream_names()) {
        auto stream = h264test::load_file(h264test::data_path(name + ".h264"));
        SPSMap spsMap;
        PPSMap ppsMap;
        for (auto const& unit : h264test::annexb_units(stream)) {
            auto rbsp = h264_remove_emulation(unit->data, static_cast<int>(unit->size));
            NAL nal;
            {
                // Reads the header from the whole unit, in a scope of its own so that the name r
                // is free for the prefix and full readers below.
                Bits r(rbsp);
                nal.Parse(&r);
            }
            // Every prefix is parsed from its start, so the work grows with the square of the
            // length; 40 bytes bound it for large units.
            size_t limit = std::min<size_t>(rbsp->size, 40);
            // Starts at 1 so that the NAL header byte is there and seek(8) stays in range; that
            // first prefix leaves the parser nothing at all to read.
            for (size_t n = 1; n <= limit; ++n) {
                // Copy the prefix so that ASan sees its exact end.
                std::vector<uint8_t> prefix(rbsp->data, rbsp->data + n);
                Bits r(prefix.data(), prefix.size());
                r.seek(8);
                std::string text = failure_of([&] {
                    // Parses into temporaries, so half-read records never get into the maps.
                    // Slices are parsed with the complete sets of the units before them.
                    if (nal.nal_unit_type == NAL::kSps) SPS().Parse(&r);
                    else if (nal.nal_unit_type == NAL::kPps) PPS().Parse(&r);
                    else if (nal.nal_unit_type == NAL::kSei) SEI().Parse(&r);
                    else slice_header().Parse(nal, ppsMap, spsMap, &r);
                });
                // Parsing a prefix without an error is allowed, for instance when the cut falls
                // after the last element needed. If there is an error, it must be a failed
                // assertion or a runtime_error, such as a PPS that isn't known.
                if (!text.empty()) {
                    EXPECT_THAT(text, ::testing::AnyOf(::testing::HasSubstr("assertion failed"),
                                                       ::testing::HasSubstr("runtime_error")));
                }
            }
            Bits r(rbsp);
            r.seek(8);
            // The complete unit is parsed again and kept, because later slices need their
            // parameter sets to get beyond the PPS lookup.
            if (nal.nal_unit_type == NAL::kSps) {
                auto s = std::make_shared<SPS>();
                s->Parse(&r);
                spsMap[s->seq_parameter_set_id] = s;
            } else if (nal.nal_unit_type == NAL::kPps) {
                auto p = std::make_shared<PPS>();
                p->Parse(&r);
                ppsMap[p->pic_parameter_set_id] = p;
            }
        }
    }
}

}  // namespace
