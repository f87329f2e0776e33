#!/usr/bin/env bash
# Starts the capture application CameraDralox against the local stand-ins:
# installs the packages, builds the program (build/release), starts the
# stand-in content-management service and broker (scripts/stand-ins.sh) with
# an account and one live event, runs the program, and stops both stand-ins
# by their process ids when it exits (also on Ctrl-C or a failure).
#
#   bash scripts/run-app.sh
#
# The program talks to the service that QUARLO_DEV=1 selects: the stand-in
# on 127.0.0.1:8000. Log in with the user and API key printed at the start
# (an account of the stand-in only), pick "Local stand-in event", and the
# broker keeps the event's slices under the run's folder.
#
# Settings (environment):
#   VUSK_APP_BUILD    a build folder that already holds the program: skips
#                     installing and building
#   VUSK_APP_OUT      the run's folder (default build/app-run; emptied
#                     first): the stand-ins' output, the program's
#                     preferences and secrets, the broker's slices
#   VUSK_APP_PROFILE  the encoding profile the service hands out (JSON)
#   VUSK_APP_PROGRAM  a program to run in CameraDralox's place, with the same
#                     environment (the whole-flow test)
#   JOBS              parallel build jobs (default: every core)
# The program finds the stand-ins' account in VUSK_APP_USER and
# VUSK_APP_API_KEY, the event's title in VUSK_APP_EVENT and the broker's
# folder in VUSK_APP_SLICES.
# Exit status: the program's; 77 when port 8000 is taken (nothing was run).
set -euo pipefail
if [ "$#" -gt 0 ]; then
  echo "usage: bash scripts/run-app.sh  (settings in the environment; see the script)" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
ROOT=$(pwd)
NAME=run-app
source scripts/stand-ins.sh

BUILD=${VUSK_APP_BUILD:-}
OUT=${VUSK_APP_OUT:-$ROOT/build/app-run}
case "$OUT" in /*) ;; *) OUT="$ROOT/$OUT" ;; esac
# One ray the size of the camera's preview: light enough for a laptop.
PROFILE=${VUSK_APP_PROFILE:-'{"rays":[{"maxW":640,"maxH":360,"vKbps":800,"aKbps":96,"fps":30,"preset":"veryfast","profile":"main"}]}'}
EVENT_ID=local-1
EVENT_TITLE="Local stand-in event"

PROGRAM=${VUSK_APP_PROGRAM:-}
if [ -z "$PROGRAM" ]; then
  if [ -z "$BUILD" ]; then
    release_build CameraDralox
    BUILD=build/release
  fi
  case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
  PROGRAM="$BUILD/app/CameraDralox"
fi
[ -x "$PROGRAM" ] || { echo "run-app: $PROGRAM is not built" >&2; exit 2; }

rm -rf "$OUT"
mkdir -p "$OUT/config" "$OUT/data"
chmod 700 "$OUT/data"

# A fresh account for this run's stand-in service, and a key for its slices.
API_KEY=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
SLICE_KEY=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
started=0
start_stand_ins "$OUT" "demo:$API_KEY" "$SLICE_KEY" || started=$?
[ "$started" -eq 0 ] || exit "$started"
# The profile, and one event that starts and ends when asked.
configure_profile "$PROFILE"
configure_service default '{"path": "camdralox/events/", "reply": {"error": 0, "events": [{"id": "'$EVENT_ID'", "desc": "'"$EVENT_TITLE"'", "state": "pre"}]}}'
configure_service default '{"path": "camdralox/'$EVENT_ID'/start", "reply": {"error": 0, "correlator": "c-'$EVENT_ID'"}}'
configure_service default '{"path": "camdralox/'$EVENT_ID'/end", "reply": {"error": 0}}'
echo "run-app: log in as \"demo\" with the API key $API_KEY (this run's stand-in account)"

# Developer mode sends the service calls to the stand-in on 127.0.0.1:8000.
# The preferences and the secrets stay in the run's folder (a desktop's
# keyring never sees the stand-in's key).
set +e
env -u all_proxy -u ALL_PROXY -u http_proxy -u https_proxy -u HTTPS_PROXY -u HTTP_PROXY -u QUARLO_SITE -u QUARLO_ZONE \
  QUARLO_DEV=1 no_proxy=127.0.0.1,localhost \
  XDG_CONFIG_HOME="$OUT/config" XDG_DATA_HOME="$OUT/data" CAMDRALOX_SECRET_FILE="$OUT/data/secrets.json" \
  CAMDRALOX_DATA_DIR="$ROOT/app/resources" \
  VUSK_APP_USER=demo VUSK_APP_API_KEY="$API_KEY" VUSK_APP_EVENT="$EVENT_TITLE" VUSK_APP_SLICES="$OUT/slices" \
  "$PROGRAM"
RC=$?
set -e
stop_stand_ins

slices=$(find "$OUT/slices" -name '*.bin' | wc -l)
echo "run-app: the program ended (exit code $RC); the broker holds $slices slices under $OUT/slices"
exit "$RC"
