#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite:
#   1. every test under AddressSanitizer + UndefinedBehaviorSanitizer;
#   2. the threading tests under ThreadSanitizer.
# Each test binary runs whole (in a few shards for the large ones); GoogleTest
# prints every failing case with its assertion, and CTest prints the output of
# every binary that failed, crashed or ran past its time limit.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Everything the tests use is installed now: a test whose tool, package or
# peer is missing or does not start fails rather than skips (VUSK_MISSING_PEER
# in tests/support/test_support.h), CMake fails when a part of the program
# would be left out, and a compiler warning fails the build.
export VUSK_REQUIRE_PEERS=1

JOBS=${JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The compiler cache is shared by every checkout on this machine: paths below
# the checkout are hashed relative to it, and the build folder is not hashed,
# so a fresh clone reuses what a developer's own build already compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

# The sanitizer builds use clang when it is installed (the install script
# installs it): it compiles them in about half the time GCC takes, and its
# undefined-behaviour checks are a superset of GCC's. GCC builds them too.
CONFIG=()
if command -v clang++-14 >/dev/null; then
    CONFIG=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
fi

# The common test header is precompiled only when no compiler cache serves the
# build. A precompiled header records the absolute paths of the checkout it
# was made in, so every test object that uses it misses the cache in any
# other checkout; without it those objects come from the cache, and with no
# cache the header saves about a fifth of the test objects' compile time.
TEST_PCH=OFF
case "${CCACHE_DISABLE-}" in
    "" | 0 | [Ff]alse | [Nn]o | [Dd]isable) command -v ccache >/dev/null || TEST_PCH=ON ;;
    *) TEST_PCH=ON ;;
esac
CONFIG+=(-DVUSK_TEST_PCH=$TEST_PCH -DVUSK_WERROR=ON -DVUSK_REQUIRE_PEERS=ON)

# The ThreadSanitizer build runs beside the AddressSanitizer build and tests,
# in the kernel's idle scheduling class: it takes only the CPU they leave idle
# (the tests wait on the tools and peers they start, the build on its last
# units and links).
# (Measured on two busy cores: the tests ran 3 % longer beside an idle-class
# build, but 31 % longer beside one at nice 19, which still delays every
# wake-up of a test by a time slice. The build also stays in this session:
# the kernel shares CPU between sessions before it looks at priorities.)
# Its configuration runs there too, beside the AddressSanitizer build's
# (each is mostly one process at a time).
LOWEST=(nice -n 19)
if chrt --idle 0 true 2>/dev/null; then LOWEST=(chrt --idle 0); fi
mkdir -p build/tsan
tsan_log=build/tsan/build.log
JOBS="$JOBS" "${LOWEST[@]}" bash -c 'cmake -S . -B build/tsan -G Ninja "$@" && exec ninja -C build/tsan -j "$JOBS" threading_tests' \
    tsan-build "${CONFIG[@]}" -DVUSK_TEST_MAX_SHARDS=0 -DVUSK_SANITIZE=thread -DVUSK_BUILD_BENCH=OFF >"$tsan_log" 2>&1 &
tsan_build=$!
stop_tsan_build() { kill "$tsan_build" 2>/dev/null || true; wait "$tsan_build" 2>/dev/null || true; }

# Under AddressSanitizer a large test binary runs in shards only where there
# are cores to spread them over: at most half as many shards as cores, so on
# two cores each binary runs whole, in one process with one copy of its media
# and peers (27 CPU-s less than its shards, a seventh of these tests' CPU).
# The threading tests keep their shards: four run at a time on two cores
# there, and a whole control_mt_tests then ran 56 s of a 58 s run.
max_shards=$((JOBS / 2))
[ "$max_shards" -gt 0 ] || max_shards=1
cmake -S . -B build/asan -G Ninja "${CONFIG[@]}" -DVUSK_TEST_MAX_SHARDS=$max_shards -DVUSK_SANITIZE=address -DVUSK_BUILD_BENCH=OFF || { stop_tsan_build; exit 1; }
cmake --build build/asan -j "$JOBS" || { stop_tsan_build; exit 1; }

# A failing run ends with a short digest of its failures, so they stay in
# view when only the head and tail of a long log are kept: the failure lines,
# then the names of the failed test cases and CTest entries as its last lines.
# It never changes the run's status: no pipe into head (a closed pipe under
# pipefail ended the script with SIGPIPE before its "exit 1" and cut the list).
digest() {
    local log="$1/Testing/Temporary/LastTest.log" failed="$1/Testing/Temporary/LastTestsFailed.log"
    [ -f "$log" ] || return 0
    local lines total
    # GoogleTest's and QTest's failure lines, a sanitizer's report, a crash,
    # a CTest time-out (not every line that says "Timeout": the tests log
    # time-outs they provoke).
    lines=$(grep -a -A6 -E ': Failure$|^\[  FAILED  \]|^FAIL!  : |^QFATAL : |Received signal|ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:|\*\*\*Timeout|Child aborted' "$log" || true)
    total=$(printf '%s\n' "$lines" | wc -l)
    echo "==== failures in $1 ===="
    if [ "$total" -gt 200 ]; then
        printf '%s\n' "$lines" | sed -n '1,200p'
        echo "... $((total - 200)) more lines in $log"
    else
        printf '%s\n' "$lines"
    fi
    echo "==== failed in $1 ===="
    # A case that failed an assertion, and a case that was running when its
    # binary crashed, timed out or was killed (it never printed its end).
    awk '/^[0-9]+\/[0-9]+ Testing: / { entry = $3; open = "" }
         /^\[ RUN      \] / { open = $4 }
         /^\[       OK \] / { open = "" }
         /^\[  FAILED  \] [A-Za-z_][A-Za-z0-9_\/]*\.[A-Za-z0-9_\/]+/ { sub(/,$/, "", $4); print "test case: " $4; open = "" }
         /^FAIL!  : [A-Za-z_][A-Za-z0-9_]*::/ { print "test case: " $3 }
         /^Test Failed/ { if (open != "") print "test case: " open " (its binary " entry " ended inside it)"; open = "" }' "$log" | sort -u || true
    [ -f "$failed" ] && sed 's/^[0-9]*:/ctest entry: /' "$failed" || true
    return 0
}

# No test may skip here (see VUSK_REQUIRE_PEERS above): the run counts the
# cases GoogleTest and QTest report skipped and the CTest entries that did
# not run, names them and fails on any.
skipped() {
    local log="$1/Testing/Temporary/LastTest.log" junit="$1/Testing/junit.xml"
    local names count
    names=$( {
        [ -f "$log" ] && grep -a -E '^\[  SKIPPED \] [A-Za-z_][A-Za-z0-9_/]*\.[A-Za-z0-9_/]+ \([0-9]+ ms\)$' "$log" | sed 's/ ([0-9]* ms)$//'
        [ -f "$log" ] && grep -a -E '^SKIP   : ' "$log"
        [ -f "$junit" ] && grep -a -B1 '<skipped' "$junit" | sed -n 's/.*<testcase name="\([^"]*\)".*/ctest entry not run: \1/p'
    } | sort -u || true)
    count=0
    [ -z "$names" ] || count=$(printf '%s\n' "$names" | wc -l)
    echo "==== skipped tests in $1: $count ===="
    [ "$count" -eq 0 ] && return 0
    printf '%s\n' "$names"
    return 1
}

# On two cores one more test runs than there are cores: the tests wait on the
# tools and peers they start, and a third fills that time. On two cores with a
# warm cache (where no build runs beside them) they took 103 s against 123 s
# with two, for the same CPU time.
asan_jobs=$JOBS
[ "$JOBS" -gt 2 ] || asan_jobs=$((JOBS + 1))
ctest --test-dir build/asan -j "$asan_jobs" --output-on-failure --output-junit "$PWD/build/asan/Testing/junit.xml" ||
    { stop_tsan_build; digest build/asan; skipped build/asan; exit 1; }
skipped build/asan || { stop_tsan_build; exit 1; }

if ! wait "$tsan_build"; then
    cat "$tsan_log"
    exit 1
fi
tail -n 1 "$tsan_log"
# The threading tests spend much of their time waiting (on each other's
# threads, the peers and tools they start, timeouts they prove). On two cores
# two more run at a time: 54 s against 77 s with two, for the same CPU time.
# On more cores one per core: on eight, ten or sixteen at a time loaded the
# machine past what the timing bounds of these tests allow, for no gain.
# (Starting them beside the AddressSanitizer tests when their build ends
# first was tried too: on two cores with a warm cache it bought no time
# beyond the spread between runs, and it doubles the load those bounds see.)
tsan_jobs=$JOBS
[ "$JOBS" -gt 2 ] || tsan_jobs=$((JOBS + 2))
ctest --test-dir build/tsan -j "$tsan_jobs" -L threading --output-on-failure --output-junit "$PWD/build/tsan/Testing/junit.xml" ||
    { digest build/tsan; skipped build/tsan; exit 1; }
skipped build/tsan
