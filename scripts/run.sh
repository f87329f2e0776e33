#!/usr/bin/env bash
# Sets up and runs the engine's main job: a file job from a media file to
# numbered slices at a local stand-in broker (scripts/run-demo.sh says how).
#
#   bash scripts/run.sh [FILE]    FILE: your own media file; without it a
#                                 generated clip is sliced
set -euo pipefail
exec bash "$(dirname "$0")/run-demo.sh" "$@"
