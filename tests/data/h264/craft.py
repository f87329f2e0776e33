#!/usr/bin/env python3
"""Writes crafted.h264: parameter sets, slice headers and SEI messages that
x264 never produces (sequence scaling lists, picture order type 1, HRD with
several schedules, slice groups, SP/SI slices, field pictures, explicit
bi-prediction weights, every memory management operation, clock timestamps).
The slice data after each header is filler: only the syntax is of interest,
and FFmpeg's trace_headers filter checks that syntax independently."""
import sys


class Writer:
    def __init__(self):
        self.bits = []

    def u(self, n, v):
        for i in range(n - 1, -1, -1):
            self.bits.append((v >> i) & 1)

    def flag(self, v):
        self.u(1, 1 if v else 0)

    def ue(self, v):
        v += 1
        n = v.bit_length()
        self.u(n - 1, 0)
        self.u(n, v)

    def se(self, v):
        self.ue(2 * v - 1 if v > 0 else -2 * v)

    def align(self, bit):
        while len(self.bits) % 8:
            self.u(1, bit)

    def trailing(self):
        self.u(1, 1)
        self.align(0)

    def data(self):
        assert len(self.bits) % 8 == 0
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            byte = 0
            for b in self.bits[i:i + 8]:
                byte = byte << 1 | b
            out.append(byte)
        return bytes(out)


def nal(ref_idc, nal_type, payload):
    """A NAL unit with a four-byte start code and emulation prevention."""
    rbsp = bytes([ref_idc << 5 | nal_type]) + payload
    out = bytearray()
    zeros = 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return b"\x00\x00\x00\x01" + bytes(out)


def scaling_list(w, deltas):
    for d in deltas:
        w.se(d)


def hrd(w, schedules, lengths):
    w.ue(len(schedules) - 1)
    w.u(4, 3)  # bit_rate_scale
    w.u(4, 4)  # cpb_size_scale
    for rate, size, cbr in schedules:
        w.ue(rate)
        w.ue(size)
        w.flag(cbr)
    for n in lengths:
        w.u(5, n)


# SPS 0: High 4:4:4 Predictive, sequence scaling lists, order type 1, cropping,
# VUI with an extended SAR, timing, a VCL HRD of three schedules and no
# bitstream restriction. 4x3 macroblocks.
def sps0():
    w = Writer()
    w.u(8, 244)
    for f in (0, 0, 0, 0, 0, 0):
        w.flag(f)
    w.u(2, 0)
    w.u(8, 30)
    w.ue(0)
    w.ue(3)          # chroma_format_idc
    w.flag(0)        # separate_colour_plane_flag
    w.ue(2)
    w.ue(2)
    w.flag(1)        # qpprime_y_zero_transform_bypass_flag
    w.flag(1)        # seq_scaling_matrix_present_flag
    lists = {
        0: [-2, 1, 3, 0, 0, 5, -7, 2, 0, 0, 1, 1, -1, 4, 0, 2],
        2: [-8],                      # use the default matrix
        5: [4, 4, -16],               # ends early: the rest repeat 16
        6: [(i % 7) - 3 for i in range(64)],
        8: [-8],
        9: [10, -2, -16],              # reaches 0 at the third entry
        11: [120, 100, 50] + [1] * 61,  # wraps around 256
    }
    for i in range(12):
        present = i in lists
        w.flag(present)
        if present:
            scaling_list(w, lists[i])
    w.ue(2)          # log2_max_frame_num_minus4
    w.ue(1)          # pic_order_cnt_type
    w.flag(0)        # delta_pic_order_always_zero_flag
    w.se(-3)
    w.se(2)
    w.ue(3)
    for off in (1, -4, 7):
        w.se(off)
    w.ue(4)          # max_num_ref_frames
    w.flag(0)
    w.ue(3)          # pic_width_in_mbs_minus1
    w.ue(2)          # pic_height_in_map_units_minus1
    w.flag(1)        # frame_mbs_only_flag
    w.flag(1)        # direct_8x8_inference_flag
    w.flag(1)        # frame_cropping_flag
    for c in (1, 2, 0, 3):
        w.ue(c)
    w.flag(1)        # vui_parameters_present_flag
    w.flag(1)
    w.u(8, 255)
    w.u(16, 40)
    w.u(16, 33)
    w.flag(0)        # overscan_info_present_flag
    w.flag(1)        # video_signal_type_present_flag
    w.u(3, 2)
    w.flag(1)
    w.flag(0)        # colour_description_present_flag
    w.flag(0)        # chroma_loc_info_present_flag
    w.flag(1)        # timing_info_present_flag
    w.u(32, 1001)
    w.u(32, 60000)
    w.flag(1)
    w.flag(0)        # nal_hrd_parameters_present_flag
    w.flag(1)        # vcl_hrd_parameters_present_flag
    hrd(w, [(1000, 2000, 0), (5000, 6000, 1), (70000, 80000, 0)], (23, 15, 9, 24))
    w.flag(1)        # low_delay_hrd_flag
    w.flag(1)        # pic_struct_present_flag
    w.flag(0)        # bitstream_restriction_flag
    w.trailing()
    return nal(3, 7, w.data())


# SPS 1: Main profile, field coding without MBAFF, order type 0, NAL HRD,
# chroma location, bitstream restriction. 5x4 macroblock pairs.
def sps1():
    w = Writer()
    w.u(8, 77)
    for f in (0, 1, 0, 0, 0, 0):
        w.flag(f)
    w.u(2, 0)
    w.u(8, 31)
    w.ue(1)
    w.ue(5)          # log2_max_frame_num_minus4
    w.ue(0)          # pic_order_cnt_type
    w.ue(3)          # log2_max_pic_order_cnt_lsb_minus4
    w.ue(2)
    w.flag(1)        # gaps_in_frame_num_value_allowed_flag
    w.ue(4)
    w.ue(3)
    w.flag(0)        # frame_mbs_only_flag
    w.flag(0)        # mb_adaptive_frame_field_flag
    w.flag(1)
    w.flag(0)
    w.flag(1)        # vui_parameters_present_flag
    w.flag(0)        # aspect_ratio_info_present_flag
    w.flag(1)
    w.flag(1)        # overscan_appropriate_flag
    w.flag(0)        # video_signal_type_present_flag
    w.flag(1)
    w.ue(2)
    w.ue(3)
    w.flag(0)        # timing_info_present_flag
    w.flag(1)        # nal_hrd_parameters_present_flag
    hrd(w, [(300, 400, 1)], (10, 11, 12, 0))
    w.flag(0)
    w.flag(0)        # low_delay_hrd_flag
    w.flag(0)        # pic_struct_present_flag
    w.flag(1)        # bitstream_restriction_flag
    w.flag(0)
    w.ue(2)
    w.ue(1)
    w.ue(13)
    w.ue(12)
    w.ue(1)
    w.ue(3)
    w.trailing()
    return nal(3, 7, w.data())


def pps(pps_id, sps_id, entropy, bottom_poc, groups, l0, l1, wp, bipred, qp, qs, cqo, deblock, constrained,
        redundant, high_tail=False):
    w = Writer()
    w.ue(pps_id)
    w.ue(sps_id)
    w.flag(entropy)
    w.flag(bottom_poc)
    w.ue(groups[0])
    if groups[0] > 0:
        kind = groups[1]
        w.ue(kind)
        if kind == 0:
            for run in groups[2]:
                w.ue(run)
        elif kind == 2:
            for tl, br in groups[2]:
                w.ue(tl)
                w.ue(br)
        elif kind in (3, 4, 5):
            w.flag(groups[2])
            w.ue(groups[3])
        elif kind == 6:
            ids = groups[2]
            w.ue(len(ids) - 1)
            bits = max(1, (groups[0]).bit_length())
            for i in ids:
                w.u(bits, i)
    w.ue(l0)
    w.ue(l1)
    w.flag(wp)
    w.u(2, bipred)
    w.se(qp)
    w.se(qs)
    w.se(cqo)
    w.flag(deblock)
    w.flag(constrained)
    w.flag(redundant)
    if high_tail:
        w.flag(1)    # transform_8x8_mode_flag
        w.flag(0)    # pic_scaling_matrix_present_flag
        w.se(-1)     # second_chroma_qp_index_offset
    w.trailing()
    return nal(3, 8, w.data())


def slice_end(w, cabac):
    """Filler slice data after the header."""
    if cabac:
        w.align(1)
    w.u(8, 0xA5)
    w.u(8, 0x5A)
    w.trailing()


def weights(w, entries, chroma):
    for e in entries:
        w.flag(e is not None and e[0] is not None)
        if e is not None and e[0] is not None:
            w.se(e[0][0])
            w.se(e[0][1])
        if chroma:
            w.flag(e is not None and e[1] is not None)
            if e is not None and e[1] is not None:
                for v in e[1]:
                    w.se(v)


def main():
    out = bytearray()
    out += sps0()
    out += sps1()
    # PPS 0 -> SPS 0: CAVLC, four slice groups by explicit map, explicit P
    # weights and explicit B weights, redundant picture counts.
    out += pps(0, 0, 0, 1, (3, 6, [0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3]), 2, 1, 1, 1, -4, 3, -2, 1, 0, 1)
    # PPS 1 -> SPS 0: CABAC, two groups changing at rate 8, the High tail.
    out += pps(1, 0, 1, 0, (1, 4, 1, 7), 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, high_tail=True)
    # PPS 2 -> SPS 1: CAVLC, no deblocking control.
    out += pps(2, 1, 0, 1, (0,), 0, 0, 0, 0, 1, 0, 0, 0, 0, 0)
    # PPS 3 and 4: rectangles and interleaved runs (not referenced by slices).
    out += pps(3, 0, 0, 0, (2, 2, [(0, 5), (1, 6)]), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    out += pps(4, 0, 0, 0, (2, 0, [3, 1, 4]), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)

    # IDR I slice, PPS 0: order type 1 deltas, redundant count, IDR marking.
    w = Writer()
    w.ue(0); w.ue(7); w.ue(0)
    w.u(6, 0)          # frame_num
    w.ue(3)            # idr_pic_id
    w.se(5); w.se(-2)  # delta_pic_order_cnt[0..1]
    w.ue(1)            # redundant_pic_cnt
    w.flag(1); w.flag(1)  # no_output_of_prior_pics_flag, long_term_reference_flag
    w.se(-3)
    w.ue(0); w.se(2); w.se(-1)
    slice_end(w, False)
    out += nal(3, 5, w.data())

    # SEI: picture timing with three clock timestamps, then 300 bytes of user data.
    w = Writer()
    p = Writer()
    p.u(16, 0x1234)    # cpb_removal_delay (15 + 1 bits)
    p.u(10, 0x2AB)     # dpb_output_delay (9 + 1 bits)
    p.u(4, 5)          # pic_struct: three timestamps
    p.flag(1)          # full timestamp
    p.u(2, 1); p.flag(1); p.u(5, 4); p.flag(1); p.flag(0); p.flag(1); p.u(8, 29)
    p.u(6, 59); p.u(6, 58); p.u(5, 23)
    p.u(24, 0x123456)
    p.flag(0)          # no second timestamp
    p.flag(1)          # partial timestamp
    p.u(2, 2); p.flag(0); p.u(5, 1); p.flag(0); p.flag(1); p.flag(0); p.u(8, 7)
    p.flag(1); p.u(6, 10); p.flag(1); p.u(6, 20); p.flag(0)
    p.u(24, 0x0ABCDE)
    if len(p.bits) % 8:
        p.u(1, 1)
        p.align(0)
    payload = p.data()
    w.u(8, 1)
    w.u(8, len(payload))
    w.bits += [int(b) for byte in payload for b in format(byte, "08b")]
    w.u(8, 5)
    w.u(8, 255); w.u(8, 300 - 255)
    user = bytes(range(16)) + bytes((i * 7) & 0xFF for i in range(284))
    w.bits += [int(b) for byte in user for b in format(byte, "08b")]
    w.trailing()
    out += nal(0, 6, w.data())

    # P slice, PPS 0: override to four references, list modification with
    # every operation, P weights with chroma, every memory management operation.
    w = Writer()
    w.ue(2); w.ue(0); w.ue(0)
    w.u(6, 1)
    w.se(3); w.se(1)
    w.ue(0)            # redundant_pic_cnt
    w.flag(1); w.ue(3)
    w.flag(1)
    for idc, v in ((0, 2), (2, 1), (1, 0)):
        w.ue(idc); w.ue(v)
    w.ue(3)
    w.ue(5); w.ue(3)   # luma and chroma denominators
    weights(w, [((3, -2), None), None, ((-1, 4), (1, 2, -3, 4)), (None, (5, -6, 7, -8))], True)
    w.flag(1)          # adaptive_ref_pic_marking_mode_flag
    w.ue(1); w.ue(3)
    w.ue(2); w.ue(0)
    w.ue(3); w.ue(1); w.ue(2)
    w.ue(6); w.ue(0)
    w.ue(4); w.ue(3)
    w.ue(0)
    w.se(4)
    w.ue(1)
    slice_end(w, False)
    out += nal(2, 1, w.data())

    # B slice, PPS 0, not a reference: default counts, list 1 modification,
    # explicit weights for both lists.
    w = Writer()
    w.ue(0); w.ue(6); w.ue(0)
    w.u(6, 2)
    w.se(-1); w.se(0)
    w.ue(2)
    w.flag(1)          # direct_spatial_mv_pred_flag
    w.flag(0)          # num_ref_idx_active_override_flag
    w.flag(0)
    w.flag(1); w.ue(1); w.ue(5); w.ue(3)
    w.ue(2); w.ue(1)
    weights(w, [((2, 3), None), None, (None, (1, 1, 1, 1))], True)
    weights(w, [None, ((-5, 6), (0, -1, 2, -3))], True)
    w.se(-6)
    w.ue(2); w.se(-3); w.se(3)
    slice_end(w, False)
    out += nal(0, 1, w.data())

    # SP slice, PPS 1 (CABAC, changing slice groups).
    w = Writer()
    w.ue(0); w.ue(8); w.ue(1)
    w.u(6, 3)
    w.se(2)            # no delta_pic_order_cnt[1]: PPS 1 has no bottom field order
    w.flag(1); w.ue(1)
    w.flag(0)
    w.flag(0)          # adaptive_ref_pic_marking_mode_flag
    w.ue(2)            # cabac_init_idc
    w.se(1)
    w.flag(1)          # sp_for_switch_flag
    w.se(-2)
    w.ue(0); w.se(1); w.se(1)
    w.u(2, 2)          # slice_group_change_cycle: Ceil(Log2(12 / 8 + 1)) = 2 bits
    slice_end(w, True)
    out += nal(1, 1, w.data())

    # SI slice, PPS 1.
    w = Writer()
    w.ue(0); w.ue(4); w.ue(1)
    w.u(6, 4)
    w.se(0)
    w.flag(0)
    w.se(-1)
    w.se(5)
    w.ue(1)
    w.u(2, 1)
    slice_end(w, True)
    out += nal(1, 1, w.data())

    # Bottom field P slice, PPS 2 -> SPS 1.
    w = Writer()
    w.ue(0); w.ue(5); w.ue(2)
    w.u(9, 17)
    w.flag(1); w.flag(1)
    w.u(7, 33)
    w.flag(0)
    w.flag(0)
    w.flag(0)          # adaptive_ref_pic_marking_mode_flag
    w.se(2)
    slice_end(w, False)
    out += nal(1, 1, w.data())

    sys.stdout.buffer.write(bytes(out))


if __name__ == "__main__":
    main()
