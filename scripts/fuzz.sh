#!/usr/bin/env bash
# Runs each fuzz target of build-fuzz for SECONDS (default 20) with its seed corpus from
# tests/fuzz/corpus/<target>/. Builds nothing (scripts/test.sh builds build-fuzz). Fails on the
# first crash, leak or time-out; the input that caused it lands in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
BIN=build-fuzz/tests/fuzz
ART=build-fuzz/artifacts
mkdir -p "$ART"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

found=0
for seeds in tests/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  bin="$BIN/$target"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is not built" >&2
    exit 1
  fi
  found=$((found + 1))
  mkdir -p "$work/$target"
  # New inputs go to the scratch corpus (first folder); the committed seeds are only read.
  if ! "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$ART/$target-" "$work/$target" "$seeds" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log" >&2
    echo "fuzz: $target FAILED" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
  echo "fuzz: $target ok (${SECONDS_EACH}s, ${runs:-?} runs)"
done
if [ "$found" = 0 ]; then
  echo "fuzz: no targets" >&2
  exit 1
fi
