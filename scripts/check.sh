#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: once in the release build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the tests labelled tsan once more under
# ThreadSanitizer. PLIMO_SKIP_ASAN=1 / PLIMO_SKIP_TSAN=1 leave a sanitizer run out.
#
# PLIMO_TEST_SCALE sizes the stress and crash tests (1 by default; raise it for a long run by hand).
# The sanitizer runs take a fraction of it: they are many times slower per operation.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/setup.sh"
jobs=${PLIMO_JOBS:-$(nproc)}
# Most tests spend their time waiting on a server, a child process or the disk: on a machine of
# fewer than 4 processors twice as many tests as jobs keep them busy. On larger ones as many as
# jobs: at twice that load some tests' own waits (a restarted engine's key, a stopped server) ran out.
if [ "$jobs" -lt 4 ]; then test_jobs=$((jobs * 2)); else test_jobs=$jobs; fi
scale=${PLIMO_TEST_SCALE:-1}
scaled() { awk -v s="$scale" -v f="$1" 'BEGIN { print s * f }'; }

run_tests() {
  local dir=$1 testScale=$2
  shift 2
  PLIMO_TEST_SCALE=$testScale ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 600 "$@"
}

bash "$repo/scripts/build.sh" release
run_tests "$repo/build/release" "$scale"

if [ "${PLIMO_SKIP_ASAN:-0}" != 1 ]; then
  bash "$repo/scripts/build.sh" asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests "$repo/build/asan" "$(scaled 0.5)"
fi

if [ "${PLIMO_SKIP_TSAN:-0}" != 1 ]; then
  bash "$repo/scripts/build.sh" tsan
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests "$repo/build/tsan" "$(scaled 0.25)" -L tsan
fi
