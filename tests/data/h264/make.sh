#!/usr/bin/env bash
# Regenerates the small H.264 test streams and, for each, the syntax trace of
# FFmpeg's trace_headers bit-stream filter that the tests compare against.
# Needs ffmpeg with libx264 and python3. Run from anywhere; writes next to this script.
set -euo pipefail
cd "$(dirname "$0")"

src() { echo "testsrc2=size=$1:rate=25,fade=in:0:$2"; }
enc() {  # name, lavfi source, frame count, extra ffmpeg options...
    local name=$1 source=$2 frames=$3
    shift 3
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$source" -frames:v "$frames" \
        -c:v libx264 -threads 1 "$@" -f h264 "$name.h264"
}

# CAVLC, no B frames (picture order type 2), two slices per picture, explicit
# weighted prediction over a fade, a cropped frame.
enc cavlc "$(src 60x44 5)" 5 -pix_fmt yuv420p \
    -x264-params cabac=0:bframes=0:slices=2:weightp=2:ref=2:keyint=50

# CABAC with a B pyramid (reference B pictures), three references, weighted P.
enc cabac "$(src 64x48 8)" 8 -pix_fmt yuv420p \
    -x264-params cabac=1:bframes=3:b-pyramid=normal:b-adapt=0:weightp=2:ref=3:keyint=50

# Interlaced (MBAFF) with NAL HRD, buffering period and picture timing SEI,
# overscan, colour description, chroma location and an extended SAR.
enc interlaced "$(src 64x64 6),setsar=7/5" 6 -pix_fmt yuv420p -flags +ildct \
    -x264-params interlaced=1:tff=1:bframes=2:nal-hrd=vbr:vbv-maxrate=300:vbv-bufsize=300:pic-struct=1:overscan=show:chromaloc=1:colorprim=bt709:transfer=bt709:colormatrix=bt709:keyint=50

# High 4:4:4 Predictive, 10 bits, with a (picture) scaling matrix.
enc high444 "$(src 48x32 3)" 3 -pix_fmt yuv444p10le -profile:v high444 \
    -x264-params cqm=jvt:bframes=1:keyint=50

# Syntax that x264 never writes, from an independent bit writer; the trace
# below is FFmpeg's reading of it.
python3 craft.py >crafted.h264

# The same CABAC stream in MP4: its samples carry 4-byte length prefixes.
ffmpeg -nostdin -hide_banner -loglevel error -y -i cabac.h264 -c copy -f mp4 cabac.mp4

# Traces: every unit after the first packet line, without the log prefix and
# without the bytes of user data payloads.
for name in cavlc cabac interlaced high444 crafted; do
    ffmpeg -nostdin -hide_banner -nostats -f h264 -i "$name.h264" -c copy -bsf:v trace_headers -f null - 2>&1 |
        sed -n 's/^\[trace_headers @ 0x[0-9a-f]*\] //p' |
        grep -v -e '^user_data_payload_byte' -e 'user_data_payload_byte\[' |
        awk '/^Packet:/ { p = 1 } p' | sed 's/  */ /g' >"$name.trace"
done

# Seeds for the syntax fuzzer: per stream its parameter sets and SEI and the
# first slices, each slice cut to 48 bytes (only headers are read).
python3 - <<'PY'
import re
for name in ["cavlc", "cabac", "interlaced", "high444", "crafted"]:
    data = open(f"{name}.h264", "rb").read()
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", data)]
    out, slices = bytearray(), 0
    for i, s in enumerate(starts):
        unit = data[s + 3:(starts[i + 1] if i + 1 < len(starts) else len(data))]
        kind = unit[0] & 0x1F
        if kind in (1, 5):
            slices += 1
            if slices > 3:
                continue
            unit = unit[:48]
        out += b"\x00\x00\x00\x01" + unit
    open(f"../fuzz/h264_syntax/{name}", "wb").write(out)
PY
