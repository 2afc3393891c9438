#!/usr/bin/env bash
# Runs each fuzz target of build-fuzz with its seed corpus from tests/fuzz/corpus/<target>/.
# Builds nothing (scripts/test.sh and scripts/faults.sh build build-fuzz). Fails on the first
# crash, leak or time-out; the input that caused it lands in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [SECONDS]   short run of every target (default 30 s each), seeds only read
#   scripts/fuzz.sh --long      campaign: each target until 10 million executions or 30 minutes
#                               (FUZZ_RUNS, FUZZ_SECONDS override), at the lowest CPU priority;
#                               inputs that add coverage are merged into the kept corpus
#
# FUZZ_TARGETS="a b" limits the run to those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
LONG=0
if [ "${1:-}" = "--long" ]; then
  LONG=1
  shift
  SECONDS_EACH=${FUZZ_SECONDS:-1800}
  RUNS=${FUZZ_RUNS:-10000000}
  # At the lowest priority on a busy machine a quick input can wait seconds for the CPU.
  TIMEOUT=60
else
  SECONDS_EACH=${1:-30}
  RUNS=-1
  TIMEOUT=10
fi
BIN=build-fuzz/tests/fuzz
ART=build-fuzz/artifacts
mkdir -p "$ART"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nice_cmd=()
[ "$LONG" = 1 ] && nice_cmd=(nice -n 19)

found=0
for seeds in tests/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $target "* ]]; then continue; fi
  bin="$BIN/$target"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is not built" >&2
    exit 1
  fi
  found=$((found + 1))
  mkdir -p "$work/$target"
  # New inputs go to the scratch corpus (first folder); the committed seeds are only read.
  if ! "${nice_cmd[@]}" "$bin" -max_total_time="$SECONDS_EACH" -runs="$RUNS" -timeout="$TIMEOUT" \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$ART/$target-" \
      "$work/$target" "$seeds" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log" >&2
    echo "fuzz: $target FAILED" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
  secs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\2/p' "$work/$target.log")
  if [ "$LONG" = 1 ]; then
    # Keeps the named seeds and adds only the new inputs that cover something they do not.
    before=$(find "$seeds" -type f | wc -l)
    "${nice_cmd[@]}" "$bin" -merge=1 -timeout="$TIMEOUT" -rss_limit_mb=2048 "$seeds" "$work/$target" \
      >"$work/$target.merge.log" 2>&1 || { tail -n 30 "$work/$target.merge.log" >&2; exit 1; }
    after=$(find "$seeds" -type f | wc -l)
    echo "fuzz: $target ok (${secs:-?}s, ${runs:-?} runs, corpus $before -> $after)"
  else
    echo "fuzz: $target ok (${SECONDS_EACH}s, ${runs:-?} runs)"
  fi
done
if [ "$found" = 0 ]; then
  echo "fuzz: no targets" >&2
  exit 1
fi
