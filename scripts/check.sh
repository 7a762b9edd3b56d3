#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: once in the release build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer. PLIMO_SKIP_ASAN=1 runs the release build only.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/setup.sh"
jobs=${PLIMO_JOBS:-$(nproc)}

run_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 600
}

bash "$repo/scripts/build.sh" release
run_tests "$repo/build/release"

if [ "${PLIMO_SKIP_ASAN:-0}" != 1 ]; then
  bash "$repo/scripts/build.sh" asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests "$repo/build/asan"
fi
