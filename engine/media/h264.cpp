/*
 * Splits H.264 data into NAL units, converts between framings and reads parameter sets, slice
 * headers and SEI messages into plain fields. H264Parser walks a block with pos_ as its only
 * moving state, and a null pos_ means the walk is over. The syntax readers share one Bits reader
 * and consume elements strictly in stream order, so each one must stop exactly where the next
 * begins. Parameter sets come first: a slice header finds its PPS by id and the SPS through that
 * PPS, and pic_timing needs the SPS for its field widths. Counts that size a table or a field are
 * checked as soon as they are read.
 */
#include "media/h264.h"

#include <cinttypes>
#include <cstring>

#include "core/exception.h"
#include "core/utils.h"

namespace {

// The four-byte start code ends in these same three bytes, so one search finds both forms; callers
// look at the byte before the match to tell them apart.
unsigned char const kStartCode[3] = {0x00, 0x00, 0x01};

// The first start code in [from, end), or null.
unsigned char const* find_start_code(unsigned char const* from, unsigned char const* end) {
    // The test also covers a start code at the very end of the data, where callers search from
    // start + 3, which then equals end.
    if (from == nullptr || from >= end) return nullptr;
    return static_cast<unsigned char const*>(memsearch(from, static_cast<size_t>(end - from), kStartCode, 3));
}

// begin may equal end, which gives a buffer of size 0. Callers of the parser must tell that from a
// null pointer, which means there are no more units.
std::shared_ptr<Buffer> borrow(unsigned char const* begin, unsigned char const* end) {
    return std::make_shared<Buffer>(const_cast<unsigned char*>(begin), static_cast<size_t>(end - begin));
}

}  // namespace

// ---------------------------------------------------------------- framing

void H264Parser::Initialize(unsigned char const* data, unsigned long len, int mode) {
    data_ = data;
    // Null data forces the length to 0, and pos_ becomes null as well, so the first request for a
    // unit already reports the end. Calling Initialize again restarts the walk.
    len_ = data != nullptr ? len : 0;
    mode_ = mode;
    pos_ = data;
}

std::shared_ptr<Buffer> H264Parser::GetNextNAL() {
    switch (mode_) {
    case kAnnexB:
        return GetNextAnnexbNAL();
    case kAvcc:
        return GetNextAvccNAL();
    default:
        // An unknown mode looks to the caller just like the end of the data.
        return {};
    }
}

unsigned char const* H264Parser::next_start_code() {
    if (pos_ == nullptr) return nullptr;
    // Bytes in front of the first start code are skipped, because the search runs on from pos_ to
    // the first match.
    unsigned char const* start = find_start_code(pos_, data_ + len_);
    if (start == nullptr) pos_ = nullptr;  // bytes after the last unit end the iteration
    return start;
}

std::shared_ptr<Buffer> H264Parser::GetNextAnnexbNAL() {
    unsigned char const* start = next_start_code();
    if (start == nullptr) return {};
    unsigned char const* end = data_ + len_;
    // In 00 00 01 67 AA 00 00 00 01 68 the first unit starts at offset 3 and the next start code
    // is found at offset 6, so the unit is 67 AA 00 and the next call returns 68.
    unsigned char const* unit = start + 3;
    unsigned char const* next = find_start_code(unit, end);
    // The next call finds the next start code at once. A four-byte start
    // code's leading zero stays at the end of this unit.
    pos_ = next;
    return borrow(unit, next != nullptr ? next : end);
}

std::shared_ptr<Buffer> H264Parser::GetNextNALWithHeader(int* headerLength) {
    unsigned char const* start = next_start_code();
    if (start == nullptr) return {};
    unsigned char const* end = data_ + len_;
    unsigned char const* begin = start;
    int header = 3;
    // The position is compared with data_ first, since a start code at offset 0 has no byte before
    // it to look at.
    if (start > data_ && start[-1] == 0x00) {
        begin = start - 1;
        header = 4;
    }
    // Take 00 00 01 67 AA 00 00 00 01 68 again. The match at offset 6 has a zero before it, so
    // this unit ends at offset 5 and is returned with a 3-byte header. The next call starts from
    // offset 5, finds the same match and returns 00 00 00 01 68 with a header length of 4.
    unsigned char const* next = find_start_code(start + 3, end);
    unsigned char const* unit_end = end;
    if (next != nullptr) {
        // One zero byte before the next start code belongs to that unit's header.
        unit_end = next[-1] == 0x00 ? next - 1 : next;
        pos_ = unit_end;
    } else {
        pos_ = nullptr;
    }
    // The returned buffer includes the start code; a caller that wants the payload alone skips
    // this many bytes, and one that does not care passes null.
    if (headerLength != nullptr) *headerLength = header;
    return borrow(begin, unit_end);
}

std::shared_ptr<Buffer> H264Parser::GetNextAvccNAL() {
    if (pos_ == nullptr) return {};
    // Lengths are compared with the bytes that remain, never added to
    // pointers, so a crafted length can neither wrap nor reach past the block.
    uint64_t remaining = static_cast<uint64_t>(data_ + len_ - pos_);
    // An empty block with a non-null pointer gets here. After a last unit pos_ is already null.
    if (remaining == 0) {
        pos_ = nullptr;
        return {};
    }
    uint64_t length = 0;
    if (remaining >= 4)
        length = (uint64_t{pos_[0]} << 24) | (uint64_t{pos_[1]} << 16) | (uint64_t{pos_[2]} << 8) | pos_[3];
    // The short-block test must come first, because remaining - 4 is unsigned and would wrap for
    // fewer than four bytes.
    if (remaining < 4 || length > remaining - 4) {
        // The position stays, so every later call ends the iteration the same way.
        quarlo::detail::soft_assert(__FILE__, __LINE__, "QZ_EXPECT", "next >= data && next <= end");
        return {};
    }
    unsigned char const* unit = pos_ + 4;
    // For 00 00 00 02 65 88 remaining is 6 and length is 2, which equals remaining - 4, so this is
    // the last unit and the walk ends. A length of 0 is accepted and gives an empty, non-null
    // buffer.
    pos_ = length == remaining - 4 ? nullptr : unit + length;
    return borrow(unit, unit + length);
}

bool NAL::Parse(Bits* reader) {
    // The header is one byte: 0x67 is 0 11 00111, giving nal_ref_idc 3 and nal_unit_type 7. When
    // the leading bit is set the result is false, but both fields are filled and the reader has
    // still moved past the byte.
    uint64_t forbidden_zero_bit = reader->read_bits(1);
    nal_ref_idc = static_cast<uint8_t>(reader->read_bits(2));
    nal_unit_type = static_cast<int32_t>(reader->read_bits(5));
    return forbidden_zero_bit == 0;
}

std::shared_ptr<Buffer> h264_remove_emulation(unsigned char const* data, int len) {
    // Null or empty input gives an empty buffer, so callers always get a non-null pointer.
    if (data == nullptr || len <= 0) return std::make_shared<Buffer>(0);
    auto out = std::make_shared<Buffer>(static_cast<size_t>(len));
    size_t kept = 0;
    for (int i = 0; i < len; ++i) {
        // The test looks at the input, not at the output, so bytes already dropped still count as
        // context. 00 00 03 00 00 03 01 becomes 00 00 00 00 01: both 03 bytes go because each
        // follows two zeros in the input.
        if (i >= 2 && data[i] == 0x03 && data[i - 1] == 0x00 && data[i - 2] == 0x00) continue;
        out->data[kept++] = data[i];
    }
    // The buffer was allocated for the full input length, which the result cannot exceed; only its
    // size is reduced here.
    out->size = kept;
    return out;
}

std::shared_ptr<Buffer> ConvertAnnexBToAVCC(unsigned char const* data, unsigned long len, int) {
    unsigned char const* end = data != nullptr ? data + len : nullptr;
    unsigned char const* start = find_start_code(data, end);
    if (start == nullptr) return std::make_shared<Buffer>(0);

    // The units are collected first because the output is allocated once, and its size depends on
    // both their number and their total length.
    BufferList units;
    while (start != nullptr) {
        unsigned char const* unit = start + 3;
        unsigned char const* next = find_start_code(unit, end);
        unsigned char const* unit_end = end;
        // One zero before the next start code is taken as the first byte of a four-byte code and
        // left out of the unit, as in GetNextNALWithHeader.
        if (next != nullptr) unit_end = next[-1] == 0x00 ? next - 1 : next;
        units.Append(borrow(unit, unit_end));
        start = next;
    }

    // Each unit costs its own size plus a 4-byte length, which is exactly what the loop below
    // writes. 00 00 00 01 67 AA 00 00 01 68 has units of 2 and 1 bytes, so 3 + 8 = 11 bytes come
    // out: 00 00 00 02 67 AA 00 00 00 01 68.
    auto out = std::make_shared<Buffer>(units.SizeSum() + 4 * units.count);
    uint8_t* at = out->data;
    for (auto const& u : units.buffers) {
        uint32_t n = static_cast<uint32_t>(u->size);
        at[0] = static_cast<uint8_t>(n >> 24);
        at[1] = static_cast<uint8_t>(n >> 16);
        at[2] = static_cast<uint8_t>(n >> 8);
        at[3] = static_cast<uint8_t>(n);
        at += 4;
        // An empty unit writes only its zero length; the test keeps memcpy away from a pointer
        // that may be null.
        if (n > 0) std::memcpy(at, u->data, n);
        at += n;
    }
    return out;
}

// ---------------------------------------------------------------- syntax readers

namespace {

bool flag(Bits* r) { return r->read_bits(1) != 0; }

// Refuses a value beyond what H.264 allows before a table or a field width
// is derived from it.
void check_limit(char const* element, uint64_t value, uint64_t limit) {
    if (value > limit) QZ_FAIL("H.264 %s %" PRIu64 " exceeds %" PRIu64, element, value, limit);
}

// Largest picture of any level, in macroblocks (MaxFS of level 6.2).
constexpr uint32_t kMaxPictureMbs = 139264;

// This decides whether SPS::Parse expects the chroma format, bit depths and scaling lists. A
// profile wrongly in or out of the list would shift every element read after that point.
bool profile_has_chroma_info(unsigned profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

// Ceil(Log2(x)) for x >= 1.
int ceil_log2(uint64_t x) {
    // For example 1 gives 0, 5 gives 3 and 8 gives 3. The bound of 64 stops the loop before a
    // shift by the full width of the type, which C++ leaves undefined.
    int bits = 0;
    while (bits < 64 && (uint64_t{1} << bits) < x) ++bits;
    return bits;
}

}  // namespace

void HrdParameters::parse(Bits* r) {
    cpb_cnt_minus1 = r->read_ue();
    // The limit is applied before the count sizes the vector below, so at most 32 entries are
    // allocated and the + 1 cannot wrap.
    check_limit("cpb_cnt_minus1", cpb_cnt_minus1, 31);
    bit_rate_scale = static_cast<uint8_t>(r->read_bits(4));
    cpb_size_scale = static_cast<uint8_t>(r->read_bits(4));
    sched_sel.assign(cpb_cnt_minus1 + 1, SchedSel());
    for (auto& s : sched_sel) {
        s.bit_rate_value_minus1 = r->read_ue();
        s.cpb_size_value_minus1 = r->read_ue();
        s.cbr_flag = flag(r);
    }
    // These lengths are kept for pic_timing::Parse, which reads its delays with them. The first
    // three are stored minus one, so 5 bits cover widths of 1 to 32, while time_offset_length is
    // the width itself and 0 means that no offset is sent.
    initial_cpb_removal_delay_length_minus1 = static_cast<uint8_t>(r->read_bits(5));
    cpb_removal_delay_length_minus1 = static_cast<uint8_t>(r->read_bits(5));
    dpb_output_delay_length_minus1 = static_cast<uint8_t>(r->read_bits(5));
    time_offset_length = static_cast<uint8_t>(r->read_bits(5));
}

// The SPS is used only for the defaults at the end, but its profile and constraint flags must be
// set by then; SPS::Parse calls this as its last step.
void VuiParameters::parse(Bits* r, SPS const& sps) {
    aspect_ratio_info_present_flag = flag(r);
    if (aspect_ratio_info_present_flag) {
        aspect_ratio_idc = static_cast<uint8_t>(r->read_bits(8));
        // The explicit width and height follow only for this value; reading them for any other
        // would consume 32 bits that belong to later elements.
        if (aspect_ratio_idc == 255) {  // Extended_SAR
            sar_width = static_cast<uint16_t>(r->read_bits(16));
            sar_height = static_cast<uint16_t>(r->read_bits(16));
        }
    }

    overscan_info_present_flag = flag(r);
    if (overscan_info_present_flag) overscan_appropriate_flag = flag(r);

    video_signal_type_present_flag = flag(r);
    // The unspecified values go in first, because either level of the nested flags below may be
    // absent. A stream can give video_format and the range flag yet leave the three colour fields
    // at 2.
    video_format = 5;
    colour_primaries = transfer_characteristics = matrix_coefficients = 2;
    if (video_signal_type_present_flag) {
        video_format = static_cast<uint8_t>(r->read_bits(3));
        video_full_range_flag = flag(r);
        colour_description_present_flag = flag(r);
        if (colour_description_present_flag) {
            colour_primaries = static_cast<uint8_t>(r->read_bits(8));
            transfer_characteristics = static_cast<uint8_t>(r->read_bits(8));
            matrix_coefficients = static_cast<uint8_t>(r->read_bits(8));
        }
    }

    chroma_loc_info_present_flag = flag(r);
    if (chroma_loc_info_present_flag) {
        chroma_sample_loc_type_top_field = r->read_ue();
        chroma_sample_loc_type_bottom_field = r->read_ue();
    }

    timing_info_present_flag = flag(r);
    if (timing_info_present_flag) {
        num_units_in_tick = static_cast<uint32_t>(r->read_bits(32));
        time_scale = static_cast<uint32_t>(r->read_bits(32));
        fixed_frame_rate_flag = flag(r);
    }

    nal_hrd_parameters_present_flag = flag(r);
    // Both HRD blocks can occur in one stream and have the same layout, NAL first. A null pointer
    // later stands for an absent block.
    if (nal_hrd_parameters_present_flag) {
        nal_hrd_parameters = std::make_unique<HrdParameters>();
        nal_hrd_parameters->parse(r);
    }
    vcl_hrd_parameters_present_flag = flag(r);
    if (vcl_hrd_parameters_present_flag) {
        vcl_hrd_parameters = std::make_unique<HrdParameters>();
        vcl_hrd_parameters->parse(r);
    }
    // The flag is in the stream only when at least one HRD block is. Without one it is inferred as
    // the opposite of fixed_frame_rate_flag, which has to be read before this.
    if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag)
        low_delay_hrd_flag = flag(r);
    else
        low_delay_hrd_flag = !fixed_frame_rate_flag;
    pic_struct_present_flag = flag(r);

    bitstream_restriction_flag = flag(r);
    if (bitstream_restriction_flag) {
        motion_vectors_over_pic_boundaries_flag = flag(r);
        max_bytes_per_pic_denom = r->read_ue();
        max_bits_per_mb_denom = r->read_ue();
        log2_max_mv_length_horizontal = r->read_ue();
        log2_max_mv_length_vertical = r->read_ue();
        max_num_reorder_frames = r->read_ue();
        max_dec_frame_buffering = r->read_ue();
    } else {
        // Without the restriction block the fields take values that promise nothing, so a reader
        // of them need not test bitstream_restriction_flag.
        motion_vectors_over_pic_boundaries_flag = true;
        max_bytes_per_pic_denom = 2;
        max_bits_per_mb_denom = 1;
        log2_max_mv_length_horizontal = 16;
        log2_max_mv_length_vertical = 16;
        // A stream marked as intra-only in these profiles needs no reordering, so both limits
        // become 0. For all others 16 is assumed, the most frames H.264 lets a decoder hold.
        bool intra_only = sps.constraint_set3_flag &&
                          (sps.profile_idc == 44 || sps.profile_idc == 86 || sps.profile_idc == 100 ||
                           sps.profile_idc == 110 || sps.profile_idc == 122 || sps.profile_idc == 244);
        max_num_reorder_frames = max_dec_frame_buffering = intra_only ? 0 : 16;
    }
}

// Each entry is coded as a difference from the one before it, starting from 8. A computed value of
// 0 ends the coded part, and the rest of the list repeats the last entry without reading more
// bits.
void SPS::scaling_list(Bits* r, int32_t* list, int size, bool* useDefault) {
    int32_t lastScale = 8;
    int32_t nextScale = 8;
    for (int j = 0; j < size; ++j) {
        if (nextScale != 0) {
            int32_t delta_scale = r->read_se();
            // With a delta of 4 the first entry is (8 + 4 + 256) % 256 = 12; a following delta of
            // -12 gives 0, so all later entries stay 12. A first delta of -8 gives 0 at j == 0,
            // which sets useDefault and fills the list with 8. The 64-bit sum cannot overflow for
            // any 32-bit delta.
            nextScale = static_cast<int32_t>((int64_t{lastScale} + delta_scale + 256) % 256);
            *useDefault = (j == 0 && nextScale == 0);
        }
        list[j] = nextScale == 0 ? lastScale : nextScale;
        lastScale = list[j];
    }
}

void SPS::Parse(Bits* r) {
    // The reader must stand just after the NAL header byte. Elements that nothing here uses are
    // read all the same, because the position of every later one depends on them.
    profile_idc = static_cast<uint8_t>(r->read_bits(8));
    constraint_set0_flag = flag(r);
    constraint_set1_flag = flag(r);
    constraint_set2_flag = flag(r);
    constraint_set3_flag = flag(r);
    constraint_set4_flag = flag(r);
    constraint_set5_flag = flag(r);
    reserved_zero_2bits = static_cast<uint8_t>(r->read_bits(2));
    level_idc = static_cast<uint8_t>(r->read_bits(8));
    seq_parameter_set_id = r->read_ue();

    if (profile_has_chroma_info(profile_idc)) {
        // Checked before they are narrowed to their 8-bit fields.
        auto const chroma = r->read_ue();
        // Checking after the cast would miss large values: 257 cut to 8 bits becomes 1 and would
        // pass as a valid format.
        check_limit("chroma_format_idc", chroma, 3);
        chroma_format_idc = static_cast<uint8_t>(chroma);
        if (chroma_format_idc == 3) separate_colour_plane_flag = flag(r);
        auto const luma_depth = r->read_ue();
        check_limit("bit_depth_luma_minus8", luma_depth, 6);
        bit_depth_luma_minus8 = static_cast<uint8_t>(luma_depth);
        auto const chroma_depth = r->read_ue();
        check_limit("bit_depth_chroma_minus8", chroma_depth, 6);
        bit_depth_chroma_minus8 = static_cast<uint8_t>(chroma_depth);
        qpprime_y_zero_transform_bypass_flag = flag(r);
        seq_scaling_matrix_present_flag = flag(r);
        if (seq_scaling_matrix_present_flag) {
            // The first six lists are 4x4 and the others 8x8. A 4:4:4 stream has six of the latter
            // instead of two, hence 12 in place of 8.
            int lists = chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                seq_scaling_list_present_flag[i] = flag(r);
                // An absent list leaves its table and its default flag as they were, so a user of
                // the tables has to look at the present flag first.
                if (!seq_scaling_list_present_flag[i]) continue;
                if (i < 6)
                    scaling_list(r, ScalingList4x4[i], 16, &UseDefaultScalingMatrixFlag[i]);
                else
                    scaling_list(r, ScalingList8x8[i - 6], 64, &UseDefaultScalingMatrixFlag[i]);
            }
        }
    } else {
        // These profiles do not send the elements above, so the values are implied: 8-bit samples,
        // and 4:2:0 chroma except for profile 183, which gets 0.
        chroma_format_idc = profile_idc == 183 ? 0 : 1;
        separate_colour_plane_flag = false;
        bit_depth_luma_minus8 = 0;
        bit_depth_chroma_minus8 = 0;
    }

    log2_max_frame_num_minus4 = r->read_ue();
    // slice_header::Parse reads frame_num with this value plus 4 bits, so the limit of 12 caps
    // that width at 16. The picture order count field below follows the same rule.
    check_limit("log2_max_frame_num_minus4", log2_max_frame_num_minus4, 12);
    pic_order_cnt_type = r->read_ue();
    if (pic_order_cnt_type == 0) {
        log2_max_pic_order_cnt_lsb_minus4 = r->read_ue();
        check_limit("log2_max_pic_order_cnt_lsb_minus4", log2_max_pic_order_cnt_lsb_minus4, 12);
    } else if (pic_order_cnt_type == 1) {
        delta_pic_order_always_zero_flag = flag(r);
        offset_for_non_ref_pic = r->read_se();
        offset_for_top_to_bottom_field = r->read_se();
        num_ref_frames_in_pic_order_cnt_cycle = r->read_ue();
        // The count sizes the vector on the next line, so it is bounded to 255 before anything is
        // allocated. Other order count types, such as 2, send nothing here.
        check_limit("num_ref_frames_in_pic_order_cnt_cycle", num_ref_frames_in_pic_order_cnt_cycle, 255);
        offset_for_ref_frame.assign(num_ref_frames_in_pic_order_cnt_cycle, 0);
        for (auto& offset : offset_for_ref_frame) offset = r->read_se();
    }

    max_num_ref_frames = r->read_ue();
    gaps_in_frame_num_value_allowed_flag = flag(r);
    // Both sizes are stored minus one. slice_header::Parse adds the one back in 64 bits when it
    // needs the picture size in map units.
    pic_width_in_mbs_minus1 = r->read_ue();
    pic_height_in_map_units_minus1 = r->read_ue();
    frame_mbs_only_flag = flag(r);
    if (!frame_mbs_only_flag) mb_adaptive_frame_field_flag = flag(r);
    direct_8x8_inference_flag = flag(r);
    frame_cropping_flag = flag(r);
    if (frame_cropping_flag) {
        frame_crop_left_offset = r->read_ue();
        frame_crop_right_offset = r->read_ue();
        frame_crop_top_offset = r->read_ue();
        frame_crop_bottom_offset = r->read_ue();
    }

    vui_parameters_present_flag = flag(r);
    // This must stay last, because the VUI defaults look at the profile and constraint flags of
    // this object.
    if (vui_parameters_present_flag) {
        vui_parameters = std::make_unique<VuiParameters>();
        vui_parameters->parse(r, *this);
    }
}

// The NAL block wins over the VCL block, the same preference pic_timing::Parse has for its delay
// widths, so all its widths come from one block. 0 tells that caller to read no offset.
uint8_t SPS::GetTimeOffsetLength() const {
    if (!vui_parameters) return 0;
    if (vui_parameters->nal_hrd_parameters) return vui_parameters->nal_hrd_parameters->time_offset_length;
    if (vui_parameters->vcl_hrd_parameters) return vui_parameters->vcl_hrd_parameters->time_offset_length;
    return 0;
}

void SPS::Log() const {
    log("_____sequence_parameter_set_____");
    if (profile_idc >= 100) log("High Profile SPS");
    log("profile %d", profile_idc);
    log("constraint_set0_flag %d", constraint_set0_flag);
    log("constraint_set1_flag %d", constraint_set1_flag);
    log("constraint_set2_flag %d", constraint_set2_flag);
    log("constraint_set3_flag %d", constraint_set3_flag);
    log("constraint_set4_flag %d", constraint_set4_flag);
    log("constraint_set5_flag %d", constraint_set5_flag);
    log("reserved_zero_2bits %x", reserved_zero_2bits);
    log("level %x", level_idc);
    log("seq_parameter_set_id %d", static_cast<int>(seq_parameter_set_id));
    // Only the VUI holds a time scale, so the line is left out when the SPS came without one.
    if (vui_parameters) log("time_scale %d", static_cast<int>(vui_parameters->time_scale));
    log("log2_max_frame_num_minus4 %d", static_cast<int>(log2_max_frame_num_minus4));
    log("pic_order_cnt_type %d", static_cast<int>(pic_order_cnt_type));
}

void PPS::Parse(Bits* r) {
    pic_parameter_set_id = r->read_ue();
    seq_parameter_set_id = r->read_ue();
    entropy_coding_mode_flag = flag(r);
    bottom_field_pic_order_in_frame_present_flag = flag(r);
    num_slice_groups_minus1 = r->read_ue();
    // With at most 8 groups the small tables below stay small and a group id needs no more than 3
    // bits.
    check_limit("num_slice_groups_minus1", num_slice_groups_minus1, 7);
    if (num_slice_groups_minus1 > 0) {
        uint32_t groups = num_slice_groups_minus1 + 1;
        slice_group_map_type = r->read_ue();
        // Each map type sends its own parameters. Type 1 has none and goes through default, and so
        // does an unknown value.
        switch (slice_group_map_type) {
        case 0:
            run_length_minus1.assign(groups, 0);
            for (auto& run : run_length_minus1) run = r->read_ue();
            break;
        case 2:
            top_left.assign(groups, 0);
            bottom_right.assign(groups, 0);
            // The last group has no rectangle of its own, as it takes whatever the others leave,
            // so the loop stops one short. Its entries in both vectors stay 0.
            for (uint32_t i = 0; i < num_slice_groups_minus1; ++i) {
                top_left[i] = r->read_ue();
                bottom_right[i] = r->read_ue();
            }
            break;
        case 3:
        case 4:
        case 5:
            slice_group_change_direction_flag = flag(r);
            // slice_header::Parse uses this rate to work out how wide slice_group_change_cycle is.
            slice_group_change_rate_minus1 = r->read_ue();
            break;
        case 6: {
            pic_size_in_map_units_minus1 = r->read_ue();
            check_limit("pic_size_in_map_units_minus1", pic_size_in_map_units_minus1, kMaxPictureMbs - 1);
            // groups is 2 to 8 here, so an id takes 1 to 3 bits; five groups need 3. With at most
            // 139264 units the product below is no more than 417792 and fits an int.
            int bits = ceil_log2(groups);
            uint64_t units = uint64_t{pic_size_in_map_units_minus1} + 1;
            // Every id takes at least one bit: a table the data cannot fill is not allocated.
            if (!r->has_enough_bits(static_cast<int>(units * bits)))
                QZ_FAIL("%s:%d, assertion failed: %s", __FILE__, __LINE__, "has_enough_bits(bits)");
            slice_group_id.assign(units, 0);
            for (auto& id : slice_group_id) id = static_cast<uint32_t>(r->read_bits(bits));
            break;
        }
        default:
            break;
        }
    }
    // A slice that does not override the counts takes these two as they are, without another
    // check, and PredWeightTable sizes its tables from them. The limit of 31 therefore has to be
    // applied here.
    num_ref_idx_l0_default_active_minus1 = r->read_ue();
    check_limit("num_ref_idx_l0_default_active_minus1", num_ref_idx_l0_default_active_minus1, 31);
    num_ref_idx_l1_default_active_minus1 = r->read_ue();
    check_limit("num_ref_idx_l1_default_active_minus1", num_ref_idx_l1_default_active_minus1, 31);
    weighted_pred_flag = flag(r);
    weighted_bipred_idc = static_cast<uint32_t>(r->read_bits(2));
    pic_init_qp_minus26 = r->read_se();
    pic_init_qs_minus26 = r->read_se();
    chroma_qp_index_offset = r->read_se();
    deblocking_filter_control_present_flag = flag(r);
    constrained_intra_pred_flag = flag(r);
    redundant_pic_cnt_present_flag = flag(r);
}

void ref_pic_list_modification::Parse(slice_header const& header, Bits* r) {
    int cls = header.slice_class();
    auto read_list = [&](uint32_t& list_flag) {
        list_flag = flag(r);
        if (!list_flag) return;
        do {
            // Commands repeat until a 3. Each overwrites the fields of the one before it, so
            // afterwards only the last operands remain; the loop mainly brings the reader to the
            // next element. The values 0, 4, 3 set abs_diff_pic_num_minus1 to 4 and end the list.
            modification_of_pic_nums_idc = r->read_ue();
            if (modification_of_pic_nums_idc == 0 || modification_of_pic_nums_idc == 1)
                abs_diff_pic_num_minus1 = r->read_ue();
            else if (modification_of_pic_nums_idc == 2)
                long_term_pic_num = r->read_ue();
        } while (modification_of_pic_nums_idc != 3);
    };
    if (cls != slice_header::kI && cls != slice_header::kSI) read_list(ref_pic_list_modification_flag_l0);
    if (cls == slice_header::kB) read_list(ref_pic_list_modification_flag_l1);
}

void PredWeightTable::load(int ChromaArrayType, V& entry, Bits* r) {
    entry.luma_weight_flag = flag(r);
    // When a flag is 0 no numbers follow, and the entry keeps the values V() gave it. Callers tell
    // the two cases apart by the flag.
    if (entry.luma_weight_flag) {
        entry.luma_weight = r->read_se();
        entry.luma_offset = r->read_se();
    }
    if (ChromaArrayType != 0) {
        entry.chroma_weight_flag = flag(r);
        if (entry.chroma_weight_flag) {
            for (int j = 0; j < 2; ++j) {
                entry.chroma_weight[j] = r->read_se();
                entry.chroma_offset[j] = r->read_se();
            }
        }
    }
}

void PredWeightTable::parse(slice_header const& header, SPS const& sps, Bits* r) {
    // Separately coded colour planes are each treated like a monochrome picture, so no chroma
    // weights are sent whatever chroma_format_idc says.
    int ChromaArrayType = sps.separate_colour_plane_flag ? 0 : sps.chroma_format_idc;
    luma_log2_weight_denom = r->read_ue();
    if (ChromaArrayType != 0) chroma_log2_weight_denom = r->read_ue();
    // The counts were checked against H.264's 32 references before this.
    l0.assign(header.num_ref_idx_l0_active_minus1 + 1, V());
    for (auto& entry : l0) load(ChromaArrayType, entry, r);
    // The test is on the slice class, not on the count, because P slices may also carry an l1
    // count taken over from the PPS but have no second table.
    if (header.slice_class() == slice_header::kB) {
        l1.assign(header.num_ref_idx_l1_active_minus1 + 1, V());
        for (auto& entry : l1) load(ChromaArrayType, entry, r);
    }
}

void dec_ref_pic_marking::Parse(NAL const& nal, Bits* r) {
    // An IDR picture clears the references anyway, so it sends two flags instead of a list of
    // operations.
    if (nal.nal_unit_type == NAL::kIdrSlice) {
        no_output_of_prior_pics_flag = flag(r);
        long_term_reference_flag = flag(r);
        return;
    }
    adaptive_ref_pic_marking_mode_flag = flag(r);
    if (!adaptive_ref_pic_marking_mode_flag) return;
    do {
        memory_management_control_operation = r->read_ue();
        // The operands depend on the operation, and their order matters: operation 3 reads
        // difference_of_pic_nums_minus1 and then long_term_frame_idx. Operation 5 has none and 0
        // ends the list. As in the list modification, only the last operands are kept.
        uint32_t op = memory_management_control_operation;
        if (op == 1 || op == 3) difference_of_pic_nums_minus1 = r->read_ue();
        if (op == 2) long_term_pic_num = r->read_ue();
        if (op == 3 || op == 6) long_term_frame_idx = r->read_ue();
        if (op == 4) max_long_term_frame_idx_plus1 = r->read_ue();
    } while (memory_management_control_operation != 0);
}

// Which elements are present and how wide they are depends on the parameter sets, on the NAL type
// and on elements read earlier in this header, so the order of the steps follows the stream and
// cannot be changed.
void slice_header::Parse(NAL const& nal, PPSMap const& ppsMap, SPSMap const& spsMap, Bits* r) {
    first_mb_in_slice = r->read_ue();
    slice_type = r->read_ue();
    pic_parameter_set_id = r->read_ue();

    auto pps_it = ppsMap.find(pic_parameter_set_id);
    // An entry with a null pointer counts as missing. Nothing after this point can be read without
    // the PPS, so the ids that are known get logged and the parse ends.
    if (pps_it == ppsMap.end() || !pps_it->second) {
        for (auto const& entry : ppsMap) dlog("have PPS %d", static_cast<int>(entry.first));
        QZ_ASSERT(false);
        QZ_RUNTIME_FAIL("missing PPS %i", static_cast<int>(pic_parameter_set_id));
    }
    PPS const& pps = *pps_it->second;
    // The slice does not name its SPS; the id comes from the PPS, so both must have been stored
    // before the slice arrives.
    auto sps_it = spsMap.find(pps.seq_parameter_set_id);
    if (sps_it == spsMap.end() || !sps_it->second) {
        for (auto const& entry : spsMap) dlog("have SPS %d", static_cast<int>(entry.first));
        QZ_ASSERT(false);
        QZ_RUNTIME_FAIL("missing SPS %i", static_cast<int>(pps.seq_parameter_set_id));
    }
    SPS const& sps = *sps_it->second;
    // slice_class() takes no argument, so it can be asked only once slice_type has been read.
    int cls = slice_class();

    if (sps.separate_colour_plane_flag) colour_plane_id = static_cast<uint8_t>(r->read_bits(2));
    // A stored value of 0 means a 4-bit frame_num running from 0 to 15; the checked maximum of 12
    // means 16 bits.
    frame_num = static_cast<uint32_t>(r->read_bits(static_cast<int>(sps.log2_max_frame_num_minus4) + 4));
    if (!sps.frame_mbs_only_flag) {
        field_pic_flag = flag(r);
        if (field_pic_flag) bottom_field_flag = flag(r);
    }
    if (nal.nal_unit_type == NAL::kIdrSlice) idr_pic_id = r->read_ue();

    // The extra offset for the bottom field makes sense only for a whole frame, since a single
    // field carries its own order count. field_pic_flag must be settled before this line.
    bool frame_with_bottom_poc = pps.bottom_field_pic_order_in_frame_present_flag && !field_pic_flag;
    if (sps.pic_order_cnt_type == 0) {
        pic_order_cnt_lsb =
            static_cast<uint32_t>(r->read_bits(static_cast<int>(sps.log2_max_pic_order_cnt_lsb_minus4) + 4));
        if (frame_with_bottom_poc) delta_pic_order_cnt_bottom = r->read_se();
    }
    if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        delta_pic_order_cnt[0] = r->read_se();
        if (frame_with_bottom_poc) delta_pic_order_cnt[1] = r->read_se();
    }
    if (pps.redundant_pic_cnt_present_flag) redundant_pic_cnt = r->read_ue();

    if (cls == kB) direct_spatial_mv_pred_flag = flag(r);
    if (cls == kP || cls == kSP || cls == kB) {
        num_ref_idx_active_override_flag = flag(r);
        // An override replaces both defaults: a P slice that overrides reads only the l0 count.
        // Values from the stream are checked here, while those from the PPS were checked when it
        // was parsed.
        if (num_ref_idx_active_override_flag) {
            num_ref_idx_l0_active_minus1 = r->read_ue();
            check_limit("num_ref_idx_l0_active_minus1", num_ref_idx_l0_active_minus1, 31);
            if (cls == kB) {
                num_ref_idx_l1_active_minus1 = r->read_ue();
                check_limit("num_ref_idx_l1_active_minus1", num_ref_idx_l1_active_minus1, 31);
            }
        } else {
            num_ref_idx_l0_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
            num_ref_idx_l1_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
        }
    }

    // Extension slices use a different syntax for the reference list changes that come next, so
    // the parse stops here. The fields read so far remain set.
    if (nal.nal_unit_type == NAL::kSliceExtension || nal.nal_unit_type == NAL::kSliceExtensionDepth)
        QZ_RUNTIME_FAIL("parsing NAL type %i is not implemented", nal.nal_unit_type);

    ref_pic_list_mod = std::make_unique<ref_pic_list_modification>();
    ref_pic_list_mod->Parse(*this, r);

    // Only explicit weighting sends a table. For B slices that is weighted_bipred_idc 1; with 2
    // the decoder derives the weights itself. The table is sized from the reference counts set
    // above.
    if ((pps.weighted_pred_flag && (cls == kP || cls == kSP)) || (pps.weighted_bipred_idc == 1 && cls == kB)) {
        pred_weight_table = std::make_unique<PredWeightTable>();
        pred_weight_table->parse(*this, sps, r);
    }
    // A nal_ref_idc of 0 means that no other picture refers to this one, so there is no marking to
    // read.
    if (nal.nal_ref_idc != 0) {
        dec_ref_pic_mark = std::make_unique<dec_ref_pic_marking>();
        dec_ref_pic_mark->Parse(nal, r);
    }

    if (pps.entropy_coding_mode_flag && cls != kI && cls != kSI) cabac_init_idc = r->read_ue();
    slice_qp_delta = r->read_se();
    if (cls == kSP) sp_for_switch_flag = flag(r);
    if (cls == kSP || cls == kSI) slice_qs_delta = r->read_se();

    if (pps.deblocking_filter_control_present_flag) {
        disable_deblocking_filter_idc = r->read_ue();
        // The value 1 turns the deblocking filter off, so no offsets follow it.
        if (disable_deblocking_filter_idc != 1) {
            slice_alpha_c0_offset_div2 = r->read_se();
            slice_beta_offset_div2 = r->read_se();
        }
    }

    if (pps.num_slice_groups_minus1 > 0 && pps.slice_group_map_type >= 3 && pps.slice_group_map_type <= 5) {
        // Ceil(Log2(PicSizeInMapUnits / SliceGroupChangeRate + 1)) with exact
        // division: the least b with rate * 2^b >= size + rate.
        uint64_t size = (uint64_t{sps.pic_width_in_mbs_minus1} + 1) * (uint64_t{sps.pic_height_in_map_units_minus1} + 1);
        // With 99 map units and a rate of 10 the loop looks for 10 * 2^b >= 109: 80 is too small
        // and 160 is enough, so 4 bits are read. The 128-bit arithmetic keeps both the shifted
        // rate and the sum from wrapping.
        uint64_t rate = uint64_t{pps.slice_group_change_rate_minus1} + 1;
        int bits = 0;
        while (bits < 64 && (static_cast<unsigned __int128>(rate) << bits) < static_cast<unsigned __int128>(size) + rate)
            ++bits;
        slice_group_change_cycle = static_cast<uint32_t>(r->read_bits(bits));
    }
}

void pic_timing::Parse(Bits* r, SPS const& sps) {
    VuiParameters const* vui = sps.vui_parameters.get();
    // The message does not describe its own layout. Without a VUI neither the delay widths nor the
    // presence of pic_struct is known, so nothing is read.
    if (vui == nullptr) {
        pic_struct_present = false;
        return;
    }
    HrdParameters const* hrd =
        vui->nal_hrd_parameters ? vui->nal_hrd_parameters.get() : vui->vcl_hrd_parameters.get();
    if (hrd != nullptr) {
        // The stored lengths are minus one: 23 means a delay of 24 bits. When the stream has no
        // HRD block there are no delays to skip.
        cpb_removal_delay = static_cast<uint32_t>(r->read_bits(hrd->cpb_removal_delay_length_minus1 + 1));
        dpb_output_delay = static_cast<uint32_t>(r->read_bits(hrd->dpb_output_delay_length_minus1 + 1));
    }
    time_offset_length = sps.GetTimeOffsetLength();
    pic_struct_present = vui->pic_struct_present_flag;
    if (!pic_struct_present) return;

    pic_struct = static_cast<uint8_t>(r->read_bits(4));
    static uint8_t const kClockTimestamps[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
    // pic_struct has 4 bits and can reach 15, beyond the table, so values from 9 up give no
    // timestamps. No table entry exceeds 3, which keeps i at 2 or less in the arrays below.
    NumClockTS = pic_struct < 9 ? kClockTimestamps[pic_struct] : 0;
    for (int i = 0; i < NumClockTS; ++i) {
        clock_timestamp_flag[i] = static_cast<uint8_t>(r->read_bits(1));
        // A cleared flag means that this timestamp has no further bits, not even a time offset.
        if (!clock_timestamp_flag[i]) continue;
        ct_type[i] = static_cast<uint8_t>(r->read_bits(2));
        nuit_field_based_flag[i] = static_cast<uint8_t>(r->read_bits(1));
        counting_type[i] = static_cast<uint8_t>(r->read_bits(5));
        full_timestamp_flag[i] = static_cast<uint8_t>(r->read_bits(1));
        discontinuity_flag[i] = static_cast<uint8_t>(r->read_bits(1));
        cnt_dropped_flag[i] = static_cast<uint8_t>(r->read_bits(1));
        n_frames[i] = static_cast<uint8_t>(r->read_bits(8));
        if (full_timestamp_flag[i]) {
            seconds_value[i] = static_cast<uint8_t>(r->read_bits(6));
            minutes_value[i] = static_cast<uint8_t>(r->read_bits(6));
            hours_value[i] = static_cast<uint8_t>(r->read_bits(5));
        } else {
            // The short form nests its parts: minutes can appear only with seconds, and hours only
            // with minutes. The full form above sends all three and does not touch these flags, so
            // a reader must look at full_timestamp_flag first.
            seconds_flag[i] = static_cast<uint8_t>(r->read_bits(1));
            if (seconds_flag[i]) {
                seconds_value[i] = static_cast<uint8_t>(r->read_bits(6));
                minutes_flag[i] = static_cast<uint8_t>(r->read_bits(1));
                if (minutes_flag[i]) {
                    minutes_value[i] = static_cast<uint8_t>(r->read_bits(6));
                    hours_flag[i] = static_cast<uint8_t>(r->read_bits(1));
                    if (hours_flag[i]) hours_value[i] = static_cast<uint8_t>(r->read_bits(5));
                }
            }
        }
        // There is one time_offset for the whole message, so the last timestamp that is present
        // decides its value.
        if (time_offset_length > 0) time_offset = static_cast<uint32_t>(r->read_bits(time_offset_length));
    }
}

void pic_timing::Log() const {
    log("_____pic_timing_____");
    log("cpb_removal_delay %d", static_cast<int>(cpb_removal_delay));
    log("dpb_output_delay %d", static_cast<int>(dpb_output_delay));
    if (!pic_struct_present) return;
    log("pic_struct %d", pic_struct);
    log("NumClockTS %d", NumClockTS);
    for (int i = 0; i < NumClockTS && i < 3; ++i) {
        log("%d-clock_timestamp_flag %d", i, clock_timestamp_flag[i]);
        if (!clock_timestamp_flag[i]) continue;
        log("%d-ct_type %d", i, ct_type[i]);
        log("%d-nuit_field_based_flag %d", i, nuit_field_based_flag[i]);
        log("%d-counting_type %d", i, counting_type[i]);
        log("%d-full_timestamp_flag %d", i, full_timestamp_flag[i]);
        log("%d-discontinuity_flag %d", i, discontinuity_flag[i]);
        log("%d-cnt_dropped_flag %d", i, cnt_dropped_flag[i]);
        log("%d-n_frames %d", i, n_frames[i]);
        // The same split as in Parse: the part flags have a meaning only when the timestamp is not
        // a full one.
        if (full_timestamp_flag[i]) {
            log("%d-Time %d:%d:%d", i, hours_value[i], minutes_value[i], seconds_value[i]);
        } else {
            if (hours_flag[i]) log("%d-Hours %d", i, hours_value[i]);
            if (minutes_flag[i]) log("%d-Minutes %d", i, minutes_value[i]);
            if (seconds_flag[i]) log("%d-Seconds %d", i, seconds_value[i]);
        }
    }
    if (time_offset_length != 0) log("Offset %d", static_cast<int>(time_offset));
}

void SEI::Parse(Bits* r) {
    // Fewer than 24 bits cannot hold a message; they are the trailing bits.
    while (r->has_enough_bits(24)) {
        // Type and size are each a run of FF bytes worth 255 apiece, closed by a byte below FF
        // that is added on. FF 05 is therefore 260, and a single 05 is just 5.
        uint64_t type = 0;
        uint64_t byte;
        while ((byte = r->read_bits(8)) == 0xFF) type += 255;
        type += byte;
        uint64_t size = 0;
        while ((byte = r->read_bits(8)) == 0xFF) size += 255;
        size += byte;

        sei_message message;
        // The message keeps its own copy of the reader, standing at the first payload bit, so the
        // payload can be parsed later without moving r.
        message.reader = *r;
        message.payloadSize = static_cast<int32_t>(size);
        message.payloadType = static_cast<int32_t>(type);
        messages.push_back(message);
        // The jump goes by the declared size, so messages of unknown type are stepped over too.
        // pos counts bits, hence the factor 8: a 10-byte payload starting at bit 16 leads to bit
        // 96.
        r->seek(r->pos + 8 * size);
    }
}
