#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh [release|asan|tsan] (default release).
# The tsan folder holds only what the tests labelled tsan need (target plimo_tsan_tests).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
targets=()
case "$kind" in
  release) dir="$repo/build/release"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  # Line tables are enough for the sanitizers' reports and spare a good part of the compile time.
  # The code under test is built with -O1, as AddressSanitizer's documentation advises for a usable
  # speed; the test bodies stay at -O0 (tests/CMakeLists.txt).
  asan)
    dir="$repo/build/asan"
    flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
      -DPLIMO_SANITIZE=ON -DPLIMO_BUILD_BENCH=OFF -DPLIMO_UNITY_REVERSE=ON)
    ;;
  tsan)
    dir="$repo/build/tsan"
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLIMO_TSAN=ON -DPLIMO_BUILD_BENCH=OFF)
    targets=(--target plimo_tsan_tests)
    ;;
  *) echo "usage: $0 [release|asan|tsan]" >&2; exit 2 ;;
esac
jobs=${PLIMO_JOBS:-$(nproc)}
cmake -S "$repo" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${targets[@]}"
