#!/usr/bin/env bash
# Runs the whole system on one machine. For now: builds the project and starts the SOCKS5 front
# door on 127.0.0.1:41080 until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)"
echo "demo: the front door is not built yet" >&2
exit 1
