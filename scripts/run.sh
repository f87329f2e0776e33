#!/usr/bin/env bash
# Sets up and runs the engine's main job on a local default.
# The engine cannot run a slicing job yet: this builds the engine library
# and says so, rather than pretending to slice anything.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUSK_BUILD_TESTS=OFF -DVUSK_BUILD_BENCH=OFF
cmake --build build/release -j "${JOBS:-$(nproc)}" --target vusk-dralox

echo
echo "Built: $(ls build/release/engine/libvusk-dralox.so)"
echo "The engine library builds, but no slicing job exists yet: there is no"
echo "live or file job to run. See README.md for what the engine provides so far."
