#!/usr/bin/env bash
# Sets up and runs the engine's main job on a local default: a file job from
# a generated clip to numbered slices at a local stand-in broker
# (scripts/run-demo.sh says how).
set -euo pipefail
exec bash "$(dirname "$0")/run-demo.sh" "$@"
