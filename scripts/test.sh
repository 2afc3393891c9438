#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test: the normal build (warnings
# as errors), a sanitizer build (ASan+UBSan) of the unit and integration tests, short runs of
# each fuzz target, and last the Windows cross-build with its tests under Wine
# (scripts/test-windows.sh; OLVEX_SKIP_WINDOWS=1 skips it). The Windows stage binds
# 127.0.0.1:41080 too, so it runs only after every Linux test has finished.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

step() { printf '\n=== %s (%s)\n' "$*" "$(date +%H:%M:%S)"; }

step "dependencies"
scripts/install-deps.sh

step "build"
cmake -S . -B build -G Ninja -DOLVEX_WERROR=ON
cmake --build build -j"$JOBS"

step "tests"
ctest --test-dir build --output-on-failure -j"$JOBS" --timeout 300

step "sanitizer build (ASan+UBSan)"
cmake -S . -B build-asan -G Ninja -DOLVEX_WERROR=ON -DOLVEX_SANITIZE=ON -DOLVEX_BENCH=OFF
cmake --build build-asan -j"$JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j"$JOBS" --timeout 600 -LE no_sanitizer

if [ -f tests/fuzz/CMakeLists.txt ]; then
  step "fuzz targets"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DOLVEX_FUZZ=ON -DOLVEX_TESTS=OFF -DOLVEX_BENCH=OFF -DOLVEX_TOOLS=OFF -DOLVEX_DESKTOP=OFF
  cmake --build build-fuzz -j"$JOBS"
  scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi

step "windows build and tests (Wine)"
OLVEX_LINUX_BUILD_DIR=$ROOT/build scripts/test-windows.sh

step "all tests passed"
