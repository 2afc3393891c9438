#!/usr/bin/env bash
# The robustness campaigns too long for scripts/test.sh, each a stage that can be run alone:
#
#   scripts/faults.sh [tsan] [fuzz] [long]     (default: all three)
#
#   tsan  ThreadSanitizer build (build-tsan) of the multi-threaded runtime's integration tests
#         (core, engine, node, proxy, end-to-end and fault tests, and the programs they start),
#         run under TSan with the suppressions in tests/tsan.supp
#   fuzz  every fuzz target until 10 million executions or 30 minutes (scripts/fuzz.sh --long),
#         the corpus under tests/fuzz/corpus/ grown with what adds coverage
#   long  the fault tests that take minutes (faults_tests' disabled cases)
#
# Prints one result line per stage at the end; exits non-zero when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-2}
stages=("$@")
[ ${#stages[@]} = 0 ] && stages=(tsan fuzz long)
results=()

step() { printf '\n=== %s (%s)\n' "$*" "$(date +%H:%M:%S)"; }

run_tsan() {
  # On epoll: TSan cannot see the ordering that io_uring's completion ring gives through the
  # kernel, and reports every completion inside Asio as a race. Our own threading is the same on
  # either backend.
  cmake -S . -B build-tsan -G Ninja -DOLVEX_WERROR=ON -DOLVEX_TSAN=ON -DOLVEX_IO_URING=OFF -DOLVEX_BENCH=OFF \
    -DOLVEX_DESKTOP=OFF || return 1
  cmake --build build-tsan -j"$JOBS" --target masque_core_tests masque_engine_tests masque_node_h2_tests \
    masque_proxy_tests olvex_e2e_tests faults_tests || return 1
  # The spawned programs inherit the options, so the path must be absolute.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --test-dir build-tsan --output-on-failure -j"$JOBS" --timeout 900 -LE no_sanitizer
}

run_fuzz() {
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DOLVEX_FUZZ=ON -DOLVEX_TESTS=OFF -DOLVEX_BENCH=OFF -DOLVEX_TOOLS=OFF -DOLVEX_DESKTOP=OFF || return 1
  cmake --build build-fuzz -j"$JOBS" || return 1
  scripts/fuzz.sh --long
}

run_long() {
  cmake -S . -B build -G Ninja -DOLVEX_WERROR=ON || return 1
  cmake --build build -j"$JOBS" --target faults_tests || return 1
  build/tests/faults/faults_tests --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_*'
}

for stage in "${stages[@]}"; do
  case "$stage" in
    tsan | fuzz | long) ;;
    *) echo "faults: unknown stage $stage (tsan, fuzz, long)" >&2; exit 2 ;;
  esac
  step "$stage"
  if "run_$stage"; then
    results+=("$stage: passed")
  else
    results+=("$stage: FAILED")
  fi
done

step "results"
printf '%s\n' "${results[@]}"
! printf '%s\n' "${results[@]}" | grep -q FAILED
