#!/usr/bin/env bash
# Regenerates the small HEVC and AC-3/E-AC-3 test streams and, for each HEVC
# stream, the syntax trace of FFmpeg's trace_headers bit-stream filter that the
# tests compare against. Needs ffmpeg with libx265 and python3. Writes next to
# this script (craft_hevc.py borrows the bit writer of ../h264/craft.py).
set -euo pipefail
cd "$(dirname "$0")"

src() { echo "testsrc2=size=$1:rate=25"; }
enc() {  # name, size, frame count, extra ffmpeg options...
    local name=$1 size=$2 frames=$3
    shift 3
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$(src "$size")" -frames:v "$frames" \
        -c:v libx265 "$@" -f hevc "$name.hevc"
}
x() { echo "log-level=error:pools=1:frame-threads=1:$1"; }

# 1080p, 64x64 CTBs, two slices per picture (a 9-bit segment address), WPP,
# B frames, SAO, AMP, HRD and VUI with an extended SAR.
enc hd1080 1920x1080 3 -pix_fmt yuv420p -preset ultrafast \
    -x265-params "$(x "ctu=64:slices=2:wpp=1:bframes=2:b-adapt=0:keyint=50:sao=1:hrd=1:vbv-maxrate=2000:vbv-bufsize=2000:sar=14:repeat-headers=1:info=0")"

# 720p, 16x16 CTBs (a 12-bit segment address), two slices, weighted
# prediction, default scaling lists, 4:2:2 10 bit.
enc hd720 1280x720 3 -pix_fmt yuv422p10le -preset ultrafast \
    -x265-params "$(x "ctu=16:min-cu-size=8:slices=2:wpp=1:weightp=1:weightb=1:bframes=1:b-adapt=0:keyint=50:scaling-list=default:info=0")"

# 4:4:4 with explicit scaling lists from a file, temporal layers, signed
# data hiding, transform skip, dependent-slice-free multi-reference.
python3 - <<'PY'
sizes = [("4X4", 16), ("8X8", 64), ("16X16", 64), ("32X32", 64)]
kinds = ["INTRA%s_LUMA", "INTRA%s_CHROMAU", "INTRA%s_CHROMAV", "INTER%s_LUMA", "INTER%s_CHROMAU", "INTER%s_CHROMAV"]
with open("scaling.txt", "w") as f:
    for size, n in sizes:
        for k, kind in enumerate(kinds):
            name = kind % size
            f.write(name + " =\n" + ",".join(str(16 + (i * (k + 1)) % 9) for i in range(n)) + "\n")
            if size in ("16X16", "32X32"):
                f.write(name + "_DC =\n" + str(12 + k) + "\n")
PY
enc yuv444 96x64 4 -pix_fmt yuv444p -preset medium \
    -x265-params "$(x "ctu=32:bframes=2:b-adapt=0:ref=3:keyint=50:scaling-list=scaling.txt:temporal-layers=1:tskip=1:signhide=1:info=0")"
rm -f scaling.txt

# Syntax that libx265 never writes, from an independent bit writer; the trace
# below is FFmpeg's reading of it.
python3 craft_hevc.py >crafted.hevc

# Traces: every unit after the first packet line, without the log prefix.
for name in hd1080 hd720 yuv444 crafted; do
    ffmpeg -nostdin -hide_banner -nostats -f hevc -i "$name.hevc" -c copy -bsf:v trace_headers -f null - 2>&1 |
        sed -n 's/^\[trace_headers @ 0x[0-9a-f]*\] //p' |
        awk '/^Packet:/ { p = 1 } p' | sed 's/  */ /g' >"$name.trace"
done

# AC-3 at 448 kbit/s (stereo, mono, 5.1) and 384 kbit/s, E-AC-3 5.1, each also in MP4 so that
# the tests can compare with the dac3/dec3 boxes ffmpeg writes.
ac() {  # name, layout, codec options...
    local name=$1 layout=$2
    shift 2
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=0.1" \
        -af "aformat=channel_layouts=$layout" "$@" "$name.mp4"
    ffmpeg -nostdin -hide_banner -loglevel error -y -i "$name.mp4" -c copy -frames:a 1 -f "${name%%_*}" "$name.bin"
}
ac ac3_stereo stereo -c:a ac3 -b:a 448k
ac ac3_mono mono -c:a ac3 -b:a 448k
ac ac3_51 5.1 -c:a ac3 -b:a 448k
ac ac3_384 stereo -c:a ac3 -b:a 384k
ac eac3_51 5.1 -c:a eac3
# E-AC-3 with mixing and informational metadata in its bsi.
ac eac3_mix 5.1 -c:a eac3 -ad_conv_type hdcd -dmix_mode ltrt -ltrt_cmixlev 0.5 -loro_surmixlev 0.3 \
    -mixing_level 100 -room_type small -copyright 1

# Seeds for the syntax fuzzer: per HEVC stream its parameter sets and first
# slices, each slice cut to 64 bytes (only headers are read), in Annex B and
# length-prefixed form; the first 48 bytes of each audio syncframe.
mkdir -p fuzz
python3 - <<'PY'
import glob, os, re, struct
for path in sorted(glob.glob("*.hevc")):
    name = os.path.splitext(path)[0]
    data = open(path, "rb").read()
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", data)]
    annexb, prefixed, slices = bytearray(), bytearray(), 0
    for i, s in enumerate(starts):
        unit = data[s + 3:(starts[i + 1] if i + 1 < len(starts) else len(data))].rstrip(b"\x00")
        kind = (unit[0] >> 1) & 0x3F
        if kind < 32:
            slices += 1
            if slices > 3:
                continue
            unit = unit[:64]
        annexb += b"\x00\x00\x00\x01" + unit
        prefixed += struct.pack(">I", len(unit)) + unit
    open(f"fuzz/{name}", "wb").write(annexb)
    open(f"fuzz/{name}_avcc", "wb").write(prefixed)
for path in sorted(glob.glob("*.bin")):
    open("fuzz/" + os.path.splitext(path)[0], "wb").write(open(path, "rb").read()[:48])
PY

# One Main-profile H.264 access unit in Annex B form and in MP4 (whose avcC
# box the Annex B to AVCC conversion must reproduce).
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$(src 64x48)" -frames:v 1 -c:v libx264 \
    -profile:v main -pix_fmt yuv420p -x264-params threads=1 -f h264 main.h264
ffmpeg -nostdin -hide_banner -loglevel error -y -i main.h264 -c copy -f mp4 main.mp4
