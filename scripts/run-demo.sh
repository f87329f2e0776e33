#!/usr/bin/env bash
# The main job: slices a media file through the engine's C interface
# (tools/vusk-demo) and uploads the slices to a broker, then checks what the
# broker received.
#
#   bash scripts/run-demo.sh [FILE]
#
# FILE is the media file to slice; without it a short clip is made with
# ffmpeg (testsrc2 + sine) and sliced.
#
# The content-management service and the broker are local stand-ins, the
# ones the tests use (scripts/stand-ins.sh), both on 127.0.0.1; nothing
# leaves this machine. Both are stopped by their process ids when the script
# ends, also on Ctrl-C or a failure.
#
# Settings (environment):
#   VUSK_DEMO_BUILD    a build folder that already holds vusk-demo (and
#                      vusk-slice-check): skips installing and building
#   VUSK_DEMO_SECONDS  length of the clip (default 12)
#   VUSK_DEMO_OUT      the run's folder (default build/demo-run; emptied first)
#   JOBS               parallel build jobs (default: every core)
# Exit status: 0 the job ran and its slices passed the check; the job's
# code when it failed; 77 when port 8000 is taken (nothing was run).
set -euo pipefail
if [ "$#" -gt 1 ]; then
  echo "usage: bash scripts/run.sh [FILE]  (FILE: a media file to slice; default: a generated clip)" >&2
  exit 2
fi
SOURCE=""
if [ "$#" -eq 1 ]; then
  # Named from the caller's folder, before the script moves to the checkout.
  case "$1" in /*) SOURCE=$1 ;; *) SOURCE="$(pwd)/$1" ;; esac
  if [ ! -f "$SOURCE" ] || [ ! -r "$SOURCE" ]; then
    echo "run-demo: $1 is not a readable file" >&2
    exit 3
  fi
fi
cd "$(dirname "$0")/.."
ROOT=$(pwd)
NAME=run-demo
source scripts/stand-ins.sh

BUILD=${VUSK_DEMO_BUILD:-}
CLIP_SECONDS=${VUSK_DEMO_SECONDS:-12}
OUT=${VUSK_DEMO_OUT:-$ROOT/build/demo-run}
# The one ray the stand-in service hands out: small enough to slice a clip
# within a minute on two cores.
RAY_SIZE=640x360
PROFILE='{"rays":[{"maxW":640,"maxH":360,"vKbps":800,"aKbps":96,"fps":30,"preset":"veryfast","profile":"main"}]}'

case "$CLIP_SECONDS" in '' | *[!0-9]*) echo "run-demo: VUSK_DEMO_SECONDS must be a whole number" >&2; exit 2 ;; esac
case "$OUT" in /*) ;; *) OUT="$ROOT/$OUT" ;; esac
# The run's folder is emptied first: a source inside it would be lost.
if [ -n "$SOURCE" ]; then
  case "$(realpath -m "$SOURCE")/" in "$(realpath -m "$OUT")"/*)
    echo "run-demo: $SOURCE lies inside the run's folder $OUT, which is emptied first; move it or set VUSK_DEMO_OUT" >&2
    exit 2 ;;
  esac
fi

if [ -z "$BUILD" ]; then
  release_build vusk-demo vusk-slice-check
  BUILD=build/release
fi
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
DEMO="$BUILD/tools/vusk-demo/vusk-demo"
CHECK="$BUILD/tests/tools/vusk-slice-check"
[ -x "$DEMO" ] || { echo "run-demo: $DEMO is not built" >&2; exit 2; }

rm -rf "$OUT"
mkdir -p "$OUT/slices"

if [ -z "$SOURCE" ]; then
  SOURCE="$OUT/clip.mp4"
  echo "run-demo: making a ${CLIP_SECONDS} s clip (testsrc2 + sine) with ffmpeg"
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t "$CLIP_SECONDS" -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k "$SOURCE"
  # The generated clip's one ray has exactly this size.
  CHECK_SIZES=("$RAY_SIZE")
else
  echo "run-demo: slicing $SOURCE"
  # A file of the user's own: its ray fits the profile's box at the
  # source's shape, so each ray is checked at the size it describes.
  CHECK_SIZES=()
fi

# A fresh API key for this run's stand-in account; it is never printed.
API_KEY=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
SLICE_KEY=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
started=0
start_stand_ins "$OUT" "demo:$API_KEY" "$SLICE_KEY" || started=$?
[ "$started" -eq 0 ] || exit "$started"
# The service hands out the profile with its one ray.
configure_profile "$PROFILE"

# Developer mode sends the service calls to port 8000 of the developer host;
# the proxy setting keeps them on 127.0.0.1 whatever that host is, and the
# broker (127.0.0.1) is reached directly.
set +e
env -u all_proxy -u ALL_PROXY -u https_proxy -u HTTPS_PROXY -u HTTP_PROXY -u NO_PROXY -u QUARLO_SITE -u QUARLO_ZONE \
  QUARLO_DEV=1 http_proxy="http://127.0.0.1:$SERVICE_PORT" no_proxy=127.0.0.1,localhost \
  VUSK_USER=demo VUSK_API_KEY="$API_KEY" \
  "$DEMO" file "$SOURCE" --log "$OUT/engine.log" --broker-out "$OUT/slices"
RC=$?
set -e
stop_stand_ins

if [ "$RC" -ne 0 ]; then
  echo "run-demo: the job failed (exit code $RC); the engine's log is $OUT/engine.log" >&2
  exit "$RC"
fi

ASSET_DIR=$(find "$OUT/slices" -mindepth 1 -maxdepth 1 -type d -print -quit)
if [ -z "$ASSET_DIR" ]; then
  echo "run-demo: the broker received no slices; the engine's log is $OUT/engine.log" >&2
  exit 1
fi
echo
echo "Slices received by the broker (decrypted): $ASSET_DIR"
ls "$ASSET_DIR" | sort -n | tr '\n' ' '
echo
if [ -x "$CHECK" ]; then
  echo
  echo "run-demo: checking the slices"
  "$CHECK" "$ASSET_DIR" ${CHECK_SIZES[@]+"${CHECK_SIZES[@]}"}
fi
