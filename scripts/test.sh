#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite:
#   1. every test under AddressSanitizer + UndefinedBehaviorSanitizer;
#   2. the threading tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

cmake -S . -B build/asan -G Ninja -DVUSK_SANITIZE=address -DVUSK_BUILD_BENCH=OFF
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan -j "$JOBS" --output-on-failure

cmake -S . -B build/tsan -G Ninja -DVUSK_SANITIZE=thread -DVUSK_BUILD_BENCH=OFF
cmake --build build/tsan -j "$JOBS" --target threading_tests
ctest --test-dir build/tsan -j "$JOBS" -L threading --output-on-failure
