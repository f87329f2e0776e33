// HEVC parameter sets and slice segment headers against FFmpeg's reading of
// the same libx265 streams (tests/data/streams/make.sh writes the traces of
// the trace_headers bit-stream filter): every element that both read must
// agree, in order, and every header must end where FFmpeg's ends.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../media/h264_test_support.h"
#include "streams/h265.h"

namespace {

using h264test::Unit;

// VUSK_TEST_DATA_DIR has to expand to something std::string can be built from. For "hd720.hevc"
// the result is that directory followed by /streams/hd720.hevc.
std::string syntax_stream_path(std::string const& name) { return std::string(VUSK_TEST_DATA_DIR) + "/streams/" + name; }

// The values this reader holds, by FFmpeg's element names, each in reading
// order: a name read more than once (a set inside a loop) queues its values.
class Values {
public:
    // Appends to the queue of this name, so calls for a repeated name must come in the order in
    // which the stream codes the elements.
    void add(std::string const& name, int64_t v) { values_[name].push_back(v); }
    // Builds the indexed form of a name: add("cpb_cnt_minus1", 2, 5) queues 5 under
    // "cpb_cnt_minus1[2]". Each index therefore has a queue of its own, and a gap in one index
    // does not shift the others.
    void add(std::string const& name, size_t i, int64_t v) { add(name + "[" + std::to_string(i) + "]", v); }
    // Names each value by its position in the vector, so the vector must be indexed as FFmpeg
    // indexes the element. An empty vector queues nothing, and an element that the trace does have
    // is then reported as missing.
    template <class T>
    void list(std::string const& name, std::vector<T> const& v) {
        for (size_t i = 0; i < v.size(); ++i) add(name, i, static_cast<int64_t>(v[i]));
    }
    // The next value of name, or false when this reader has none.
    bool take(std::string const& name, int64_t& v) {
        // Taking removes the value, so the second trace element of the same name meets the second
        // value queued. If the queue held one value too many at its front, every later comparison
        // under that name would be off by one.
        auto it = values_.find(name);
        if (it == values_.end() || it->second.empty()) return false;
        v = it->second.front();
        it->second.pop_front();
        return true;
    }

private:
    // A name whose queue has run empty stays in the map, which is why take() tests for an empty
    // queue as well as for an unknown name.
    std::map<std::string, std::deque<int64_t>> values_;
};

// The field name itself becomes the lookup key, so this works only where the field is spelled as
// in the trace; other fields call out.add with the name written out. The parentheses around rec
// let callers pass *e, since *e.name would parse as *(e.name). The cast widens signed fields with
// their sign, so a slice_qp_delta of -3 is compared as -3.
#define V(rec, name) out.add(#name, static_cast<int64_t>((rec).name))

// The header's values go into the same Values as the payload's, so the one comparison loop in the
// test covers both.
void header_values(h265::NALUnitHeader const& h, Values& out) {
    V(h, forbidden_zero_bit);
    V(h, nal_unit_type);
    V(h, nuh_layer_id);
    V(h, nuh_temporal_id_plus1);
}

// The element name of one of the per-sub-layer maps.
std::string sub_layer_name(h265::ProfileTierLevel const& p, h265::UMap const* m) {
// The maps share one type and can be told apart only by address, so m must point into this very p
// and not into a copy.
#define NAME(x) if (m == &p.x) return #x
    NAME(sub_layer_profile_space);
    NAME(sub_layer_tier_flag);
    NAME(sub_layer_profile_idc);
    NAME(sub_layer_progressive_source_flag);
    NAME(sub_layer_interlaced_source_flag);
    NAME(sub_layer_non_packed_constraint_flag);
    NAME(sub_layer_frame_only_constraint_flag);
    NAME(sub_layer_max_12bit_constraint_flag);
    NAME(sub_layer_max_10bit_constraint_flag);
    NAME(sub_layer_max_8bit_constraint_flag);
    NAME(sub_layer_max_422chroma_constraint_flag);
    NAME(sub_layer_max_420chroma_constraint_flag);
    NAME(sub_layer_max_monochrome_constraint_flag);
    NAME(sub_layer_intra_constraint_flag);
    NAME(sub_layer_one_picture_only_constraint_flag);
    NAME(sub_layer_lower_bit_rate_constraint_flag);
    NAME(sub_layer_max_14bit_constraint_flag);
#undef NAME
    // Reached when no address above matched, which for the list in ptl_values means the inbld map.
    // A map added to that list needs a NAME line here as well, or its values would be queued under
    // this name.
    return "sub_layer_inbld_flag";
}

// Fields are queued whether or not the profile in use codes them. Elements under these names occur
// at most once per unit, so a value without a trace element just stays in its queue.
void ptl_values(h265::ProfileTierLevel const& p, Values& out) {
    V(p, general_profile_space);
    V(p, general_tier_flag);
    V(p, general_profile_idc);
    // All 32 flags are coded for any profile, as general_profile_compatibility_flag[0] to [31].
    for (size_t j = 0; j < 32; ++j) out.add("general_profile_compatibility_flag", j, p.general_profile_compatibility_flag[j]);
    V(p, general_progressive_source_flag);
    V(p, general_interlaced_source_flag);
    V(p, general_non_packed_constraint_flag);
    V(p, general_frame_only_constraint_flag);
    V(p, general_max_12bit_constraint_flag);
    V(p, general_max_10bit_constraint_flag);
    V(p, general_max_8bit_constraint_flag);
    V(p, general_max_422chroma_constraint_flag);
    V(p, general_max_420chroma_constraint_flag);
    V(p, general_max_monochrome_constraint_flag);
    V(p, general_intra_constraint_flag);
    V(p, general_one_picture_only_constraint_flag);
    V(p, general_lower_bit_rate_constraint_flag);
    V(p, general_max_14bit_constraint_flag);
    V(p, general_inbld_flag);
    V(p, general_level_idc);
    // These containers are keyed by sub-layer, so the key supplies the index in the name, and a
    // sub-layer without an entry queues nothing.
    for (auto const& [i, v] : p.sub_layer_profile_present_flag) out.add("sub_layer_profile_present_flag", i, v);
    for (auto const& [i, v] : p.sub_layer_level_present_flag) out.add("sub_layer_level_present_flag", i, v);
    // Queued without an index, so all entries share one queue and are matched in the order in
    // which the container yields them.
    for (auto const& [i, v] : p.reserved_zero_2bits) out.add("reserved_zero_2bits", v);
    for (auto const& [i, v] : p.sub_layer_level_idc) out.add("sub_layer_level_idc", i, v);
    // The outer key is put into the name by hand and add() appends the inner one, giving names
    // such as sub_layer_profile_compatibility_flag[0][5].
    for (auto const& [i, flags] : p.sub_layer_profile_compatibility_flag)
        for (auto const& [j, v] : flags) out.add("sub_layer_profile_compatibility_flag[" + std::to_string(i) + "]", j, v);
    // The order of the maps in this list does not matter, because each has a name, and so queues,
    // of its own. The pointers have to be taken from p itself for sub_layer_name to recognise
    // them.
    for (auto const* m : {&p.sub_layer_profile_space, &p.sub_layer_tier_flag, &p.sub_layer_profile_idc,
                          &p.sub_layer_progressive_source_flag, &p.sub_layer_interlaced_source_flag,
                          &p.sub_layer_non_packed_constraint_flag, &p.sub_layer_frame_only_constraint_flag,
                          &p.sub_layer_max_12bit_constraint_flag, &p.sub_layer_max_10bit_constraint_flag,
                          &p.sub_layer_max_8bit_constraint_flag, &p.sub_layer_max_422chroma_constraint_flag,
                          &p.sub_layer_max_420chroma_constraint_flag, &p.sub_layer_max_monochrome_constraint_flag,
                          &p.sub_layer_intra_constraint_flag, &p.sub_layer_one_picture_only_constraint_flag,
                          &p.sub_layer_lower_bit_rate_constraint_flag, &p.sub_layer_max_14bit_constraint_flag,
                          &p.sub_layer_inbld_flag})
        for (auto const& [i, v] : *m) out.add(sub_layer_name(p, m), i, v);
}

// Walks sizes 0 to 3 with six matrices each, except that size 3 steps by three and visits only
// matrices 0 and 3. That makes 6 + 6 + 6 + 2 = 20 index pairs. The coefficients are not queued;
// ignored() drops their trace elements.
void scaling_values(h265::ScalingListData const& s, Values& out) {
    for (size_t size = 0; size < 4; ++size)
        for (size_t m = 0; m < 6; m += size == 3 ? 3 : 1) {
            std::string idx = "[" + std::to_string(size) + "][" + std::to_string(m) + "]";
            out.add("scaling_list_pred_mode_flag" + idx, s.scaling_list_pred_mode_flag[size][m]);
            out.add("scaling_list_pred_matrix_id_delta" + idx, s.scaling_list_pred_matrix_id_delta[size][m]);
            // Only the two largest sizes code a DC coefficient, so its first index starts at size
            // 2: size 3, matrix 3 becomes scaling_list_dc_coef_minus8[1][3].
            if (size >= 2) out.add("scaling_list_dc_coef_minus8[" + std::to_string(size - 2) + "][" + std::to_string(m) + "]",
                                   s.scaling_list_dc_coef_minus8[size - 2][m]);
        }
}

void hrd_values(h265::HrdParameters const& h, Values& out) {
    V(h, nal_hrd_parameters_present_flag);
    V(h, vcl_hrd_parameters_present_flag);
    V(h, sub_pic_hrd_params_present_flag);
    V(h, tick_divisor_minus2);
    V(h, du_cpb_removal_delay_increment_length_minus1);
    V(h, sub_pic_cpb_params_in_pic_timing_sei_flag);
    V(h, dpb_output_delay_du_length_minus1);
    V(h, bit_rate_scale);
    V(h, cpb_size_scale);
    V(h, cpb_size_du_scale);
    V(h, initial_cpb_removal_delay_length_minus1);
    V(h, au_cpb_removal_delay_length_minus1);
    V(h, dpb_output_delay_length_minus1);
    // In this group the vector position stands for the sub-layer, and it becomes the index in the
    // name.
    out.list("fixed_pic_rate_general_flag", h.fixed_pic_rate_general_flag);
    out.list("fixed_pic_rate_within_cvs_flag", h.fixed_pic_rate_within_cvs_flag);
    out.list("elemental_duration_in_tc_minus1", h.elemental_duration_in_tc_minus1);
    out.list("low_delay_hrd_flag", h.low_delay_hrd_flag);
    out.list("cpb_cnt_minus1", h.cpb_cnt_minus1);
    for (auto const* layers : {&h.nal_sub_layer_hrd_parameters, &h.vcl_sub_layer_hrd_parameters})
        for (auto const& s : *layers) {
            out.list("bit_rate_value_minus1", s.bit_rate_value_minus1);
            out.list("cpb_size_value_minus1", s.cpb_size_value_minus1);
            out.list("cpb_size_du_value_minus1", s.cpb_size_du_value_minus1);
            out.list("bit_rate_du_value_minus1", s.bit_rate_du_value_minus1);
            out.list("cbr_flag", s.cbr_flag);
        }
}

void vui_values(h265::VuiParameters const& v, Values& out) {
    V(v, aspect_ratio_info_present_flag);
    V(v, aspect_ratio_idc);
    V(v, sar_width);
    V(v, sar_height);
    V(v, overscan_info_present_flag);
    V(v, overscan_appropriate_flag);
    V(v, video_signal_type_present_flag);
    V(v, video_format);
    V(v, video_full_range_flag);
    V(v, colour_description_present_flag);
    V(v, colour_primaries);
    V(v, transfer_characteristics);
    // The field is spelled matrix_coeffs here, so V would queue it under a name that the trace
    // does not use.
    out.add("matrix_coefficients", v.matrix_coeffs);
    V(v, chroma_loc_info_present_flag);
    V(v, chroma_sample_loc_type_top_field);
    V(v, chroma_sample_loc_type_bottom_field);
    V(v, neutral_chroma_indication_flag);
    V(v, field_seq_flag);
    V(v, frame_field_info_present_flag);
    V(v, default_display_window_flag);
    // The window offsets are queued even when default_display_window_flag is 0. The trace then has
    // no such elements and nothing asks for the values.
    V(v, def_disp_win_left_offset);
    V(v, def_disp_win_right_offset);
    V(v, def_disp_win_top_offset);
    V(v, def_disp_win_bottom_offset);
    V(v, vui_timing_info_present_flag);
    V(v, vui_num_units_in_tick);
    V(v, vui_time_scale);
    V(v, vui_poc_proportional_to_timing_flag);
    V(v, vui_num_ticks_poc_diff_one_minus1);
    V(v, vui_hrd_parameters_present_flag);
    // The pointer is tested because the HRD parameters are optional within the VUI.
    if (v.hrd_parameters) hrd_values(*v.hrd_parameters, out);
    V(v, bitstream_restriction_flag);
    V(v, tiles_fixed_structure_flag);
    V(v, motion_vectors_over_pic_boundaries_flag);
    V(v, restricted_ref_pic_lists_flag);
    V(v, min_spatial_segmentation_idc);
    V(v, max_bytes_per_pic_denom);
    V(v, max_bits_per_min_cu_denom);
    V(v, log2_max_mv_length_horizontal);
    V(v, log2_max_mv_length_vertical);
}

// Serves both the sets of an SPS and the single set a slice header may carry. An SPS has several
// sets whose element names are the same, so what is queued here must follow closely what the
// stream codes for each set.
void st_rps_values(h265::StRefPicSet const& s, Values& out) {
    // Set 0 has no earlier set to predict from and does not code this flag. With three sets the
    // trace holds two flags, for sets 1 and 2; queuing one for set 0 as well would compare set 1
    // with the value of set 0.
    if (s.stRpsIdx != 0) V(s, inter_ref_pic_set_prediction_flag);
    if (s.inter_ref_pic_set_prediction_flag) {
        // Only a set in a slice header codes delta_idx_minus1. For the sets of an SPS the value is
        // queued too, but no trace element asks for it.
        V(s, delta_idx_minus1);
        V(s, delta_rps_sign);
        V(s, abs_delta_rps_minus1);
        out.list("used_by_curr_pic_flag", s.used_by_curr_pic_flag);
        out.list("use_delta_flag", s.use_delta_flag);
        // A predicted set does not code the counts and lists below. If set 1 is predicted and set
        // 2 is not, the trace has num_negative_pics for sets 0 and 2 only, and a count queued for
        // set 1 would be taken for set 2.
        return;
    }
    V(s, num_negative_pics);
    V(s, num_positive_pics);
    // The index counts pictures within one set, so delta_poc_s0_minus1[0] recurs in each set that
    // has a negative picture, and the queue keeps the sets in order.
    out.list("delta_poc_s0_minus1", s.delta_poc_s0_minus1);
    out.list("used_by_curr_pic_s0_flag", s.used_by_curr_pic_s0_flag);
    out.list("delta_poc_s1_minus1", s.delta_poc_s1_minus1);
    out.list("used_by_curr_pic_s1_flag", s.used_by_curr_pic_s1_flag);
}

void sps_values(h265::SPS const& s, Values& out) {
    V(s, sps_video_parameter_set_id);
    V(s, sps_max_sub_layers_minus1);
    V(s, sps_temporal_id_nesting_flag);
    // Dereferenced without a test, unlike the optional parts further down, so the SPS must hold a
    // profile_tier_level by the time it gets here.
    ptl_values(*s.profile_tier_level, out);
    V(s, sps_seq_parameter_set_id);
    V(s, chroma_format_idc);
    V(s, separate_colour_plane_flag);
    V(s, pic_width_in_luma_samples);
    V(s, pic_height_in_luma_samples);
    V(s, conformance_window_flag);
    // Queued even if conformance_window_flag is 0; the values then stay untaken, as do other
    // fields here whose controlling flag is off.
    V(s, conf_win_left_offset);
    V(s, conf_win_right_offset);
    V(s, conf_win_top_offset);
    V(s, conf_win_bottom_offset);
    V(s, bit_depth_luma_minus8);
    V(s, bit_depth_chroma_minus8);
    V(s, log2_max_pic_order_cnt_lsb_minus4);
    V(s, sps_sub_layer_ordering_info_present_flag);
    // For these three lists the index is the sub-layer. If
    // sps_sub_layer_ordering_info_present_flag is 0, the stream codes only the entry of the
    // highest sub-layer, so the position in the vector has to match that index, not the count of
    // values read.
    out.list("sps_max_dec_pic_buffering_minus1", s.sps_max_dec_pic_buffering_minus1);
    out.list("sps_max_num_reorder_pics", s.sps_max_num_reorder_pics);
    out.list("sps_max_latency_increase_plus1", s.sps_max_latency_increase_plus1);
    V(s, log2_min_luma_coding_block_size_minus3);
    V(s, log2_diff_max_min_luma_coding_block_size);
    V(s, log2_min_luma_transform_block_size_minus2);
    V(s, log2_diff_max_min_luma_transform_block_size);
    V(s, max_transform_hierarchy_depth_inter);
    V(s, max_transform_hierarchy_depth_intra);
    V(s, scaling_list_enabled_flag);
    V(s, sps_scaling_list_data_present_flag);
    if (s.scaling_list_data) scaling_values(*s.scaling_list_data, out);
    V(s, amp_enabled_flag);
    V(s, sample_adaptive_offset_enabled_flag);
    V(s, pcm_enabled_flag);
    V(s, pcm_sample_bit_depth_luma_minus1);
    V(s, pcm_sample_bit_depth_chroma_minus1);
    V(s, log2_min_pcm_luma_coding_block_size_minus3);
    V(s, log2_diff_max_min_pcm_luma_coding_block_size);
    V(s, pcm_loop_filter_disabled_flag);
    V(s, num_short_term_ref_pic_sets);
    // The sets must be visited by rising index, the order in which they are coded, because their
    // elements share names.
    for (auto const& set : s.st_ref_pic_set) st_rps_values(set, out);
    V(s, long_term_ref_pics_present_flag);
    V(s, num_long_term_ref_pics_sps);
    // One structure holds both elements of a candidate, so they are queued by hand with the same
    // index instead of through list().
    for (size_t i = 0; i < s.long_term_ref_pics_sps.size(); ++i) {
        out.add("lt_ref_pic_poc_lsb_sps", i, s.long_term_ref_pics_sps[i].lt_ref_pic_poc_lsb_sps);
        out.add("used_by_curr_pic_lt_sps_flag", i, s.long_term_ref_pics_sps[i].used_by_curr_pic_lt_sps_flag);
    }
    V(s, sps_temporal_mvp_enabled_flag);
    V(s, strong_intra_smoothing_enabled_flag);
    V(s, vui_parameters_present_flag);
    if (s.vui_parameters) vui_values(*s.vui_parameters, out);
    V(s, sps_extension_present_flag);
    V(s, sps_range_extension_flag);
    V(s, sps_multilayer_extension_flag);
    V(s, sps_3d_extension_flag);
    V(s, sps_scc_extension_flag);
    V(s, sps_extension_4bits);
    // A null pointer means that the SPS has no such extension, and then none of its names is
    // queued.
    if (auto const* e = s.sps_range_extension.get()) {
        V(*e, transform_skip_rotation_enabled_flag);
        V(*e, transform_skip_context_enabled_flag);
        V(*e, implicit_rdpcm_enabled_flag);
        V(*e, explicit_rdpcm_enabled_flag);
        V(*e, extended_precision_processing_flag);
        V(*e, intra_smoothing_disabled_flag);
        V(*e, high_precision_offsets_enabled_flag);
        V(*e, persistent_rice_adaptation_enabled_flag);
        V(*e, cabac_bypass_alignment_enabled_flag);
    }
    if (auto const* e = s.sps_scc_extension.get()) {
        V(*e, sps_curr_pic_ref_enabled_flag);
        V(*e, palette_mode_enabled_flag);
        V(*e, palette_max_size);
        V(*e, delta_palette_max_predictor_size);
        // FFmpeg writes "initializer" in the singular in this and the next name, while the fields
        // here use the plural, so both names are written out.
        out.add("sps_palette_predictor_initializer_present_flag", e->sps_palette_predictor_initializers_present_flag);
        out.add("sps_num_palette_predictor_initializer_minus1", e->sps_num_palette_predictor_initializers_minus1);
        // One list for each of the three colour components; a component without entries adds
        // nothing. The names are the other way round here: plural in the trace, singular in the
        // field.
        for (size_t c = 0; c < 3; ++c)
            out.list("sps_palette_predictor_initializers[" + std::to_string(c) + "]", e->sps_palette_predictor_initializer[c]);
        V(*e, motion_vector_resolution_control_idc);
        out.add("intra_boundary_filtering_disable_flag", e->intra_boundary_filtering_disabled_flag);
    }
}

void pps_values(h265::PPS const& p, Values& out) {
    V(p, pps_pic_parameter_set_id);
    V(p, pps_seq_parameter_set_id);
    V(p, dependent_slice_segments_enabled_flag);
    V(p, output_flag_present_flag);
    V(p, num_extra_slice_header_bits);
    V(p, sign_data_hiding_enabled_flag);
    V(p, cabac_init_present_flag);
    V(p, num_ref_idx_l0_default_active_minus1);
    V(p, num_ref_idx_l1_default_active_minus1);
    V(p, init_qp_minus26);
    V(p, constrained_intra_pred_flag);
    V(p, transform_skip_enabled_flag);
    V(p, cu_qp_delta_enabled_flag);
    V(p, diff_cu_qp_delta_depth);
    V(p, pps_cb_qp_offset);
    V(p, pps_cr_qp_offset);
    V(p, pps_slice_chroma_qp_offsets_present_flag);
    V(p, weighted_pred_flag);
    V(p, weighted_bipred_flag);
    V(p, transquant_bypass_enabled_flag);
    V(p, tiles_enabled_flag);
    V(p, entropy_coding_sync_enabled_flag);
    V(p, num_tile_columns_minus1);
    V(p, num_tile_rows_minus1);
    V(p, uniform_spacing_flag);
    // Explicit sizes are coded only when uniform_spacing_flag is 0, and not for the last column or
    // row, which takes what remains. Three columns give column_width_minus1[0] and [1].
    out.list("column_width_minus1", p.column_width_minus1);
    out.list("row_height_minus1", p.row_height_minus1);
    V(p, loop_filter_across_tiles_enabled_flag);
    V(p, pps_loop_filter_across_slices_enabled_flag);
    V(p, deblocking_filter_control_present_flag);
    V(p, deblocking_filter_override_enabled_flag);
    V(p, pps_deblocking_filter_disabled_flag);
    V(p, pps_beta_offset_div2);
    V(p, pps_tc_offset_div2);
    V(p, pps_scaling_list_data_present_flag);
    // Shares scaling_values with the SPS. The names do not clash, since each unit is compared
    // through a Values of its own.
    if (p.scaling_list_data) scaling_values(*p.scaling_list_data, out);
    V(p, lists_modification_present_flag);
    V(p, log2_parallel_merge_level_minus2);
    V(p, slice_segment_header_extension_present_flag);
    V(p, pps_extension_present_flag);
    V(p, pps_range_extension_flag);
    V(p, pps_multilayer_extension_flag);
    V(p, pps_3d_extension_flag);
    V(p, pps_scc_extension_flag);
    V(p, pps_extension_4bits);
    if (auto const* e = p.pps_range_extension.get()) {
        V(*e, log2_max_transform_skip_block_size_minus2);
        V(*e, cross_component_prediction_enabled_flag);
        V(*e, chroma_qp_offset_list_enabled_flag);
        V(*e, diff_cu_chroma_qp_offset_depth);
        V(*e, chroma_qp_offset_list_len_minus1);
        out.list("cb_qp_offset_list", e->cb_qp_offset_list);
        out.list("cr_qp_offset_list", e->cr_qp_offset_list);
        V(*e, log2_sao_offset_scale_luma);
        V(*e, log2_sao_offset_scale_chroma);
    }
    if (auto const* e = p.pps_scc_extension.get()) {
        V(*e, pps_curr_pic_ref_enabled_flag);
        V(*e, residual_adaptive_colour_transform_enabled_flag);
        V(*e, pps_slice_act_qp_offsets_present_flag);
        V(*e, pps_act_y_qp_offset_plus5);
        V(*e, pps_act_cb_qp_offset_plus5);
        V(*e, pps_act_cr_qp_offset_plus3);
        out.add("pps_palette_predictor_initializer_present_flag", e->pps_palette_predictor_initializers_present_flag);
        // The PPS codes the plain number of entries where the SPS codes it minus one, so this name
        // has no minus1 suffix.
        out.add("pps_num_palette_predictor_initializer", e->pps_num_palette_predictor_initializers);
        V(*e, monochrome_palette_flag);
        V(*e, luma_bit_depth_entry_minus8);
        V(*e, chroma_bit_depth_entry_minus8);
        for (size_t c = 0; c < 3; ++c)
            out.list("pps_palette_predictor_initializers[" + std::to_string(c) + "]", e->pps_palette_predictor_initializer[c]);
    }
}

void weight_values(h265::PredWeightTable const& w, Values& out) {
    V(w, luma_log2_weight_denom);
    V(w, delta_chroma_log2_weight_denom);
    out.list("luma_weight_l0_flag", w.luma_weight_l0_flag);
    out.list("chroma_weight_l0_flag", w.chroma_weight_l0_flag);
    out.list("luma_weight_l1_flag", w.luma_weight_l1_flag);
    out.list("chroma_weight_l1_flag", w.chroma_weight_l1_flag);
    // Queues a pair of chroma values under name[i][j], with j 0 for Cb and 1 for Cr.
    auto chroma = [&](std::string const& name, size_t i, std::array<int32_t, 2> const& v) {
        for (size_t j = 0; j < 2; ++j) out.add(name + "[" + std::to_string(i) + "]", j, v[j]);
    };
    // The luma flags set the number of references for the whole loop. The luma vectors are read
    // only where the flag is set, but the chroma vectors are read at each index, so they need an
    // entry for every reference, even one without chroma weights.
    for (size_t i = 0; i < w.luma_weight_l0_flag.size(); ++i) {
        if (w.luma_weight_l0_flag[i]) out.add("delta_luma_weight_l0", i, w.delta_luma_weight_l0[i]);
        if (w.luma_weight_l0_flag[i]) out.add("luma_offset_l0", i, w.luma_offset_l0[i]);
        chroma("delta_chroma_weight_l0", i, w.delta_chroma_weight_l0[i]);
        chroma("chroma_offset_l0", i, w.delta_chroma_offset_l0[i]);  // FFmpeg's name for the offset delta
    }
    // Each list is sized by its own flags, so a slice without list 1 weights, such as a P slice,
    // skips this loop when the vector is empty.
    for (size_t i = 0; i < w.luma_weight_l1_flag.size(); ++i) {
        if (w.luma_weight_l1_flag[i]) out.add("delta_luma_weight_l1", i, w.delta_luma_weight_l1[i]);
        if (w.luma_weight_l1_flag[i]) out.add("luma_offset_l1", i, w.luma_offset_l1[i]);
        chroma("delta_chroma_weight_l1", i, w.delta_chroma_weight_l1[i]);
        chroma("chroma_offset_l1", i, w.delta_chroma_offset_l1[i]);
    }
}

void slice_values(h265::SliceSegmentHeader const& s, Values& out) {
    V(s, first_slice_segment_in_pic_flag);
    V(s, no_output_of_prior_pics_flag);
    V(s, slice_pic_parameter_set_id);
    V(s, dependent_slice_segment_flag);
    V(s, slice_segment_address);
    out.list("slice_reserved_flag", s.slice_reserved_flag);
    V(s, slice_type);
    V(s, pic_output_flag);
    V(s, colour_plane_id);
    V(s, slice_pic_order_cnt_lsb);
    V(s, short_term_ref_pic_set_sps_flag);
    // Present only when the slice codes a set of its own instead of choosing one from the SPS by
    // index.
    if (s.st_ref_pic_set) st_rps_values(*s.st_ref_pic_set, out);
    V(s, short_term_ref_pic_set_idx);
    V(s, num_long_term_sps);
    V(s, num_long_term_pics);
    out.list("lt_idx_sps", s.lt_idx_sps);
    for (size_t i = 0; i < s.poc_lsb_lt.size(); ++i) {
        // The index in the trace runs over all long-term pictures, first those chosen from the SPS
        // and then those coded in the slice, while poc_lsb_lt holds only the latter. With
        // num_long_term_sps 2, poc_lsb_lt[0] is named poc_lsb_lt[2].
        out.add("poc_lsb_lt", s.num_long_term_sps + i, s.poc_lsb_lt[i]);
        out.add("used_by_curr_pic_lt_flag", s.num_long_term_sps + i, s.used_by_curr_pic_lt_flag[i]);
    }
    // Unlike poc_lsb_lt, this list and the next count from the first long-term picture, SPS
    // candidates included, so no offset is added.
    out.list("delta_poc_msb_present_flag", s.delta_poc_msb_present_flag);
    for (size_t i = 0; i < s.delta_poc_msb_cycle_lt.size(); ++i)
        if (s.delta_poc_msb_present_flag[i]) out.add("delta_poc_msb_cycle_lt", i, s.delta_poc_msb_cycle_lt[i]);
    V(s, slice_temporal_mvp_enabled_flag);
    V(s, slice_sao_luma_flag);
    V(s, slice_sao_chroma_flag);
    V(s, num_ref_idx_active_override_flag);
    V(s, num_ref_idx_l0_active_minus1);
    V(s, num_ref_idx_l1_active_minus1);
    V(s, mvd_l1_zero_flag);
    V(s, cabac_init_flag);
    V(s, collocated_from_l0_flag);
    V(s, collocated_ref_idx);
    // The modification syntax is optional in a slice header; with a null pointer neither the flags
    // nor the entries are queued.
    if (auto const* m = s.ref_pic_lists_modification.get()) {
        V(*m, ref_pic_list_modification_flag_l0);
        out.list("list_entry_l0", m->list_entry_l0);
        V(*m, ref_pic_list_modification_flag_l1);
        out.list("list_entry_l1", m->list_entry_l1);
    }
    // Weights are present only for slices that use weighted prediction, hence the test.
    if (s.pred_weight_table) weight_values(*s.pred_weight_table, out);
    V(s, five_minus_max_num_merge_cand);
    V(s, use_integer_mv_flag);
    V(s, slice_qp_delta);
    V(s, slice_cb_qp_offset);
    V(s, slice_cr_qp_offset);
    V(s, slice_act_y_qp_offset);
    V(s, slice_act_cb_qp_offset);
    V(s, slice_act_cr_qp_offset);
    V(s, cu_chroma_qp_offset_enabled_flag);
    V(s, deblocking_filter_override_flag);
    V(s, slice_deblocking_filter_disabled_flag);
    V(s, slice_beta_offset_div2);
    V(s, slice_tc_offset_div2);
    V(s, slice_loop_filter_across_slices_enabled_flag);
    V(s, num_entry_point_offsets);
    V(s, offset_len_minus1);
    // Stays in the coded minus1 form, because the comparison is with the bits as read and not with
    // the derived offsets.
    out.list("entry_point_offset_minus1", s.entry_point_offset_minus1);
    V(s, slice_segment_header_extension_length);
    out.list("slice_segment_header_extension_data_byte", s.slice_segment_header_extension_data_byte);
}

#undef V

// Trace elements that this reader does not keep under FFmpeg's name: the
// reserved bits (FFmpeg splits them by a later edition's flags), the scaling
// coefficients (only the last is kept) and what follows the last element.
bool ignored(std::string const& name) {
    // Full names, matched exactly. Adding one here takes that element out of the comparison and
    // out of the count that the test checks at its end.
    static std::set<std::string> const names = {"general_reserved_zero_7bits", "general_reserved_zero_33bits",
                                                "general_reserved_zero_34bits", "general_reserved_zero_35bits",
                                                "general_reserved_zero_43bits", "general_reserved_zero_bit",
                                                "sub_layer_reserved_zero_7bits", "sub_layer_reserved_zero_33bits",
                                                "sub_layer_reserved_zero_34bits", "sub_layer_reserved_zero_35bits",
                                                "sub_layer_reserved_zero_43bits", "sub_layer_reserved_zero_bit",
                                                "rbsp_stop_one_bit", "rbsp_alignment_zero_bit",
                                                "alignment_bit_equal_to_one", "alignment_bit_equal_to_zero"};
    // Searching backwards from position 0 can match only at the start of the name, so this is a
    // prefix test. It is needed because the coefficient names carry indices, which an exact lookup
    // would miss.
    return names.count(name) > 0 || name.rfind("scaling_list_delta_coeff", 0) == 0;
}

// Where FFmpeg's reading of the unit ended: the first bit after the last element.
uint64_t trace_end(Unit const& unit, bool slice) {
    // Fields are in stream order and the first match decides, so extension data found ahead of the
    // stop bit marks the end.
    for (auto const& f : unit.fields) {
        if (slice && f.name == "alignment_bit_equal_to_one") {
            // A slice header ends with a one bit and then zeros up to the next byte boundary, so
            // the position after the one bit is rounded up. A one bit at 45 gives 46, and (46 + 7)
            // / 8 * 8 = 48; one at 47 gives 48, which stays 48.
            uint64_t end = f.pos + 1;
            return (end + 7) / 8 * 8;
        }
        // The parameter set reader stops in front of the trailing bits, so the position of the
        // stop bit itself is the end, with no rounding.
        if (!slice && (f.name == "rbsp_stop_one_bit" || f.name == "sps_extension_data_flag")) return f.pos;
    }
    // No end marker in the trace. The comparison in the test then fails, since the reader has
    // moved past the NAL header by that time.
    return 0;
}

struct StreamCase {
    // Base name of both the .hevc and the .trace file, and also the suffix of the test's name, so
    // it may contain only letters, digits and underscores.
    char const* name;
    int slices;  // slice segment headers expected
};

class H265SyntaxTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(H265SyntaxTest, EveryElementAndEveryHeaderEndAgreeWithFfmpeg) {
    StreamCase const c = GetParam();
    auto block = h264test::load_file(syntax_stream_path(std::string(c.name) + ".hevc"));
    auto trace = h264test::load_trace(syntax_stream_path(std::string(c.name) + ".trace"));
    ASSERT_FALSE(block.empty());

    // The stores own the parameter sets, and the maps below hold plain pointers to the same
    // objects, in the form that the slice header parser takes.
    std::map<unsigned int, std::unique_ptr<h265::SPS>> spsStore;
    std::map<unsigned int, std::unique_ptr<h265::PPS>> ppsStore;
    std::map<unsigned int, h265::SPS*> spsMap;
    std::map<unsigned int, h265::PPS*> ppsMap;

    h265::H265Parser parser;
    parser.Initialize(block.data(), static_cast<unsigned>(block.size()), h265::H265Parser::kAnnexB);
    size_t index = 0;
    int slices = 0;
    int compared = 0;
    while (auto unit = parser.GetNextNAL()) {
        // Units and trace entries are paired by position alone. The index moves on for every unit,
        // even one that is skipped below, or all later pairs would be shifted.
        ASSERT_LT(index, trace.size());
        Unit const& expected = trace[index++];
        SCOPED_TRACE(std::string(c.name) + " unit " + std::to_string(index - 1));
        // The escape bytes have to go before any bits are read, since they are not part of the
        // syntax and would shift every position after them. H.264 and HEVC escape in the same way,
        // a 3 after two zero bytes, so the H.264 helper serves here.
        auto rbsp = h264_remove_emulation(unit->data, static_cast<int>(unit->size));
        Bits r(rbsp);
        h265::NAL nal;
        ASSERT_TRUE(nal.Parse(&r));
        // Fresh for each unit, so values left untaken in one unit cannot be matched against the
        // next.
        Values values;
        header_values(nal.header, values);
        bool slice = nal.IsVcl();
        switch (nal.header.nal_unit_type) {
        case h265::NALUnitHeader::kSps: {
            auto sps = std::make_unique<h265::SPS>();
            sps->Parse(&r);
            sps_values(*sps, values);
            // The plain pointer must be taken before the move on the next line leaves sps null.
            // When an id is sent again, the map already points to the new object by the time the
            // store destroys the old one.
            spsMap[sps->sps_seq_parameter_set_id] = sps.get();
            spsStore[sps->sps_seq_parameter_set_id] = std::move(sps);
            break;
        }
        case h265::NALUnitHeader::kPps: {
            auto pps = std::make_unique<h265::PPS>();
            pps->Parse(&r);
            pps_values(*pps, values);
            // Same order as for the SPS: pointer first, then the transfer of ownership.
            ppsMap[pps->pps_pic_parameter_set_id] = pps.get();
            ppsStore[pps->pps_pic_parameter_set_id] = std::move(pps);
            break;
        }
        default:
            // Inside a switch, continue applies to the while loop, so such a unit skips the end
            // check and the comparison, its NAL header included.
            if (!slice) continue;  // VPS, SEI: not read here
            {
                h265::SliceSegmentHeader header;
                // A slice header is read by way of the PPS it names and the SPS that PPS names, so
                // both must have come earlier in the stream.
                header.Parse(&nal, &ppsMap, &spsMap, &r);
                slice_values(header, values);
                ++slices;
            }
            break;
        }
        if (slice) {
            // Slice data starts on a byte boundary, so the header parser must have consumed the
            // alignment bits too.
            EXPECT_EQ(r.pos % 8, 0u);
            EXPECT_EQ(r.pos, trace_end(expected, true));
        } else {
            EXPECT_EQ(r.pos, trace_end(expected, false));
        }
        // The trace drives the comparison, and values that it does not ask for are not looked at.
        // This is what allows the functions above to queue fields that the stream left out.
        for (auto const& f : expected.fields) {
            if (ignored(f.name)) continue;
            int64_t v = 0;
            if (!values.take(f.name, v)) {
                // A missing value does not end the test, so the remaining elements of the unit are
                // still compared; the bit position helps to find the element in the trace.
                ADD_FAILURE() << "no value for " << f.name << " at bit " << f.pos;
                continue;
            }
            EXPECT_EQ(v, f.value) << f.name << " at bit " << f.pos;
            ++compared;
        }
    }
    // Catches a run that stopped early or took slices for other units, which the checks inside the
    // loop would not notice.
    EXPECT_EQ(slices, c.slices);
    // A floor on the elements compared, so that a trace with hardly any usable fields cannot pass.
    EXPECT_GT(compared, 200);
}

// The last argument names each instance after its stream instead of by number, so a failure shows
// up as hd1080 and not as 0.
INSTANTIATE_TEST_SUITE_P(Libx265, H265SyntaxTest,
                         ::testing::Values(StreamCase{"hd1080", 6}, StreamCase{"hd720", 6}, StreamCase{"yuv444", 4}, StreamCase{"crafted", 4}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
