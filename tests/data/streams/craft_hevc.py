#!/usr/bin/env python3
"""Writes crafted.hevc: HEVC syntax that libx265 never writes (non-uniform
tiles, long-term reference pictures in the SPS and in slices, predicted
short-term sets in the SPS and in a slice header, sub-layer ordering and
profile of a second temporal layer, PCM, HRD with sub-picture parameters,
range and screen-content extensions, dependent slice segments, extra slice
header bits, list modification, explicit weights, deblocking override and
slice header extensions). The slice data after each header is filler: only
the syntax is of interest, and FFmpeg's trace_headers filter checks it
independently."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "h264"))
from craft import Writer  # noqa: E402


def nal(nal_type, payload, tid=1):
    """A NAL unit with a four-byte start code and emulation prevention."""
    rbsp = bytes([nal_type << 1, tid]) + payload
    out = bytearray()
    zeros = 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return b"\x00\x00\x00\x01" + bytes(out)


def ptl(w, sub_layers):
    w.u(2, 0); w.u(1, 0); w.u(5, 4)           # profile space, tier, RExt
    w.u(32, 0x08000000)                        # compatibility flag 4
    w.u(4, 0b1001)                             # progressive, frame only
    for f in (1, 1, 0, 1, 0, 0, 0, 0, 1):      # max 12/10/8 bit, 422, 420, mono, intra, one pic, lower rate
        w.flag(f)
    w.u(34, 0); w.flag(0)                      # reserved, inbld
    w.u(8, 120)
    for _ in range(sub_layers):
        w.flag(1); w.flag(1)                   # sub-layer profile and level present
    if sub_layers:
        for _ in range(sub_layers, 8):
            w.u(2, 0)
    for _ in range(sub_layers):
        w.u(2, 0); w.u(1, 0); w.u(5, 4); w.u(32, 0x08000000)
        w.u(4, 0b1001)
        for f in (1, 1, 0, 1, 0, 0, 0, 0, 1):
            w.flag(f)
        w.u(34, 0); w.flag(0)
        w.u(8, 90)


def vps():
    w = Writer()
    w.u(4, 0); w.flag(1); w.flag(1); w.u(6, 0); w.u(3, 1); w.flag(1); w.u(16, 0xFFFF)
    ptl(w, 1)
    w.flag(1)                                  # sub-layer ordering info
    for _ in range(2):
        w.ue(4); w.ue(0); w.ue(0)
    w.u(6, 0); w.ue(0)                         # max layer id, layer sets
    w.flag(0); w.flag(0)                       # timing, extension
    w.trailing()
    return nal(32, w.data())


def sps():
    w = Writer()
    w.u(4, 0); w.u(3, 1); w.flag(1)            # vps id, 2 sub-layers, nesting
    ptl(w, 1)
    w.ue(0); w.ue(2)                           # sps id, 4:2:2
    w.ue(64); w.ue(48)
    w.flag(1); w.ue(1); w.ue(0); w.ue(0); w.ue(2)   # conformance window
    w.ue(2); w.ue(2)                           # 10 bit
    w.ue(4)                                    # 8-bit POC lsb
    w.flag(0)                                  # ordering for the top sub-layer only
    w.ue(5); w.ue(1); w.ue(3)
    w.ue(0); w.ue(1)                           # 8x8 min CB, 16x16 CTB
    w.ue(0); w.ue(2)                           # 4x4 .. 16x16 TB
    w.ue(1); w.ue(1)
    w.flag(0)                                  # no scaling lists
    w.flag(1); w.flag(1)                       # AMP, SAO
    w.flag(1); w.u(4, 7); w.u(4, 6); w.ue(0); w.ue(1); w.flag(1)   # PCM
    w.ue(3)                                    # short-term sets
    # set 0: -1, -3 used; +2 unused
    w.ue(2); w.ue(1); w.ue(0); w.flag(1); w.ue(1); w.flag(1); w.ue(1); w.flag(0)
    # set 1: from set 0 with deltaRps -1 (four flags for NumDeltaPocs + 1)
    w.flag(1); w.flag(1); w.ue(0)
    for used, use_delta in ((1, None), (0, 1), (0, 0), (1, None)):
        w.flag(used)
        if use_delta is not None:
            w.flag(use_delta)
    # set 2: from set 1 with deltaRps +2
    w.flag(1); w.flag(0); w.ue(1)
    for used in (1, 1, 1, 1):
        w.flag(used)
    w.flag(1); w.ue(3)                         # long-term pictures, 3 in the SPS
    for lsb, used in ((17, 1), (34, 0), (51, 1)):
        w.u(8, lsb); w.flag(used)
    w.flag(1); w.flag(0)                       # temporal MVP, strong smoothing
    w.flag(1)                                  # VUI
    w.flag(1); w.u(8, 255); w.u(16, 4); w.u(16, 3)
    w.flag(1); w.flag(1)                       # overscan
    w.flag(1); w.u(3, 1); w.flag(1); w.flag(1); w.u(8, 9); w.u(8, 16); w.u(8, 9)
    w.flag(1); w.ue(1); w.ue(2)                # chroma location
    w.flag(0); w.flag(0); w.flag(0)
    w.flag(1); w.ue(2); w.ue(0); w.ue(4); w.ue(0)   # default display window
    w.flag(1); w.u(32, 1001); w.u(32, 60000); w.flag(1); w.ue(1)
    w.flag(1)                                  # HRD
    w.flag(1); w.flag(1); w.flag(1)            # NAL, VCL, sub-picture parameters
    w.u(8, 23); w.u(5, 10); w.flag(1); w.u(5, 11)
    w.u(4, 2); w.u(4, 3); w.u(4, 4)
    w.u(5, 20); w.u(5, 21); w.u(5, 22)
    for fixed_general, low_delay, cpb_cnt in ((1, None, 1), (0, 1, 0)):
        w.flag(fixed_general)
        if not fixed_general:
            w.flag(0)                          # not fixed within the CVS
            w.flag(low_delay)
        else:
            w.ue(7)
        if fixed_general or not low_delay:
            w.ue(cpb_cnt)
        for _ in range(2):                     # NAL, then VCL
            for k in range(cpb_cnt + 1):
                w.ue(1000 + k); w.ue(2000 + k); w.ue(300 + k); w.ue(400 + k); w.flag(k)
    w.flag(1); w.flag(0); w.flag(1); w.flag(0); w.ue(4); w.ue(2); w.ue(1); w.ue(15); w.ue(14)
    w.flag(1)                                  # extensions
    w.flag(1); w.flag(0); w.flag(0); w.flag(1); w.u(4, 0)   # range and screen content
    for f in (1, 0, 1, 0, 0, 1, 1, 0, 1):
        w.flag(f)
    w.flag(0); w.flag(1); w.ue(31); w.ue(16); w.flag(1); w.ue(1)   # palette with 2 initializers
    for comp in range(3):
        for i in range(2):
            w.u(10, 100 * comp + i)
    w.u(2, 2); w.flag(1)                       # motion vector resolution control 2
    w.trailing()
    return nal(33, w.data())


def pps():
    w = Writer()
    w.ue(0); w.ue(0)
    w.flag(1); w.flag(1); w.u(3, 2)            # dependent slices, output flag, 2 extra bits
    w.flag(1); w.flag(1)                       # sign hiding, cabac init present
    w.ue(1); w.ue(0); w.se(-3)
    w.flag(0); w.flag(1); w.flag(1); w.ue(1)   # transform skip, cu qp delta
    w.se(2); w.se(-2); w.flag(1)
    w.flag(1); w.flag(1); w.flag(0)            # weighted pred and bipred
    w.flag(1); w.flag(0)                       # tiles, no WPP
    w.ue(2); w.ue(1); w.flag(0); w.ue(0); w.ue(1); w.ue(0); w.flag(1)
    w.flag(1)                                  # loop filter across slices
    w.flag(1); w.flag(1); w.flag(0); w.se(3); w.se(-2)   # deblocking override
    w.flag(0)
    w.flag(1); w.ue(1); w.flag(1)              # lists modification, merge level, header extension
    w.flag(1)
    w.flag(1); w.flag(0); w.flag(0); w.flag(1); w.u(4, 0)
    w.ue(1); w.flag(1); w.flag(1); w.ue(1); w.ue(1)   # range: skip size, cross component, 2 offsets
    w.se(-2); w.se(3); w.se(4); w.se(-5)
    w.ue(0); w.ue(0)                           # SAO offset scales (0 at 10 bits)
    w.flag(0); w.flag(1); w.flag(1); w.se(-1); w.se(2); w.se(0)   # ACT offsets
    w.flag(1); w.ue(2); w.flag(0); w.ue(2); w.ue(0)   # palette initializers, 10 and 8 bits
    for bits in (10, 8, 8):
        for i in range(2):
            w.u(bits, 5 + i)
    w.trailing()
    return nal(34, w.data())


def slice_end(w, extension):
    w.ue(len(extension))
    for b in extension:
        w.u(8, b)
    w.u(1, 1)
    w.align(0)
    return w.data() + b"\xA5" * 6


def idr():
    out = b""
    w = Writer()                               # first segment: I, whole header
    w.flag(1); w.flag(0); w.ue(0)
    w.u(2, 0b10); w.ue(2); w.flag(1)           # extra bits, I, output flag
    w.flag(1); w.flag(1)                       # SAO
    w.se(-4); w.se(1); w.se(-1); w.se(2); w.se(-2); w.se(1)   # qp, chroma and ACT offsets
    w.flag(1)                                  # cu chroma qp offsets
    w.flag(1); w.flag(0); w.se(-1); w.se(2)    # deblocking override
    w.flag(1)
    w.ue(2); w.ue(9); w.u(10, 700); w.u(10, 33)   # entry points
    out += nal(19, slice_end(w, [1, 2, 3]))
    w = Writer()                               # a dependent segment at CTB 6
    w.flag(0); w.flag(0); w.ue(0); w.flag(1); w.u(4, 6)
    w.ue(1); w.ue(4); w.u(5, 17)
    out += nal(19, slice_end(w, []))
    return out


def p_picture():
    w = Writer()
    w.flag(1); w.ue(0); w.u(2, 0); w.ue(1); w.flag(0)   # P, not output
    w.u(8, 4); w.flag(1); w.u(2, 2)            # POC lsb, SPS set 2
    w.ue(2); w.ue(1)                           # two SPS long-term entries, one own
    w.u(2, 2); w.flag(0)
    w.u(2, 0); w.flag(1); w.ue(3)
    w.u(8, 200); w.flag(1); w.flag(0)
    w.flag(1)                                  # temporal MVP
    w.flag(0); w.flag(1)                       # SAO
    w.flag(1); w.ue(2)                         # 3 active references
    w.flag(1)                                  # list modification, 3 bits per entry (NumPicTotalCurr 5)
    for e in (4, 0, 2):
        w.u(3, e)
    w.flag(1); w.ue(1)                         # cabac init, collocated ref 1
    w.ue(5); w.se(-1)                          # weights: denominators
    for f in (1, 0, 1):
        w.flag(f)
    for f in (0, 1, 1):
        w.flag(f)
    w.se(3); w.se(-7)                          # ref 0 luma
    w.se(-2); w.se(5); w.se(1); w.se(-4)       # ref 1 chroma
    w.se(-1); w.se(0); w.se(2); w.se(1); w.se(-3); w.se(6)   # ref 2 luma, chroma
    w.ue(2); w.flag(1)                         # merge candidates, integer mv
    w.se(3); w.se(0); w.se(1); w.se(0); w.se(0); w.se(0); w.flag(0)
    w.flag(1); w.flag(1)                       # override: deblocking off
    w.flag(0)                                  # no filtering across slices
    w.ue(0)
    return nal(1, slice_end(w, [0x7F]))


def b_picture():
    w = Writer()
    w.flag(1); w.ue(0); w.u(2, 1); w.ue(0); w.flag(1)   # B
    w.u(8, 2); w.flag(0)                       # set in the header, predicted from set 1
    w.flag(1); w.ue(1); w.flag(1); w.ue(0)
    for used, use_delta in ((1, None), (0, 1), (1, None), (0, 0)):
        w.flag(used)
        if use_delta is not None:
            w.flag(use_delta)
    w.ue(0); w.ue(0)                           # no long-term pictures
    w.flag(1)
    w.flag(1); w.flag(0)
    w.flag(0)                                  # default reference counts (2 and 1)
    w.flag(1); w.u(1, 1); w.u(1, 0)            # l0 entries of 1 bit (NumPicTotalCurr 2)
    w.flag(1); w.u(1, 1)
    w.flag(1); w.flag(0)                       # mvd_l1_zero, cabac init
    w.flag(0)                                  # collocated from l1 (one reference: no index)
    w.ue(1); w.se(2)
    for f in (0, 1):
        w.flag(f)
    for f in (1, 0):
        w.flag(f)
    w.se(1); w.se(-1); w.se(2); w.se(-2)       # l0 ref 0 chroma
    w.se(-6); w.se(9)                          # l0 ref 1 luma
    w.flag(0); w.flag(0)                       # l1 ref 0: nothing
    w.ue(0); w.flag(1)                         # merge candidates, integer mv
    w.se(-1); w.se(0); w.se(0); w.se(1); w.se(2); w.se(3); w.flag(1)
    w.flag(0)                                  # no deblocking override
    w.flag(1)                                  # filtering across slices
    w.ue(1); w.ue(4); w.u(5, 9)
    return nal(0, slice_end(w, []), tid=2)


def main():
    sys.stdout.buffer.write(vps() + sps() + pps() + idr() + p_picture() + b_picture())


if __name__ == "__main__":
    main()
