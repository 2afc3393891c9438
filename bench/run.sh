#!/usr/bin/env bash
# Olvex on loopback (masque-node, control-plane, masque-proxy) over HTTP/3 and HTTP/2 with
# padding 0 and 1300, and direct as the ceiling: one table of the figures.
#
#   bench/run.sh [BUILD_DIR]
#
# Takes the settings of bench/compare.sh (BENCH_SECONDS, BENCH_SETUP_COUNT, ...); one run per
# system unless BENCH_RUNS says otherwise. bench/compare.sh adds the other proxies.
set -euo pipefail
export BENCH_SYSTEMS=${BENCH_SYSTEMS:-"direct olvex-h3-p0 olvex-h3-p1300 olvex-h2-p0 olvex-h2-p1300"}
export BENCH_RUNS=${BENCH_RUNS:-1}
export BENCH_JSON=${BENCH_JSON:-${1:-$(dirname "$0")/../build}/bench/run.json}
exec "$(dirname "$0")/compare.sh" "$@"
