#!/usr/bin/env bash
# Runs the system on this machine. For now: builds masque-proxy, starts the SOCKS5 front door on
# 127.0.0.1:41080 and shows a curl exchange through it. The front door has no data path yet, so
# curl gets the SOCKS5 success reply and then an empty reply.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target masque-proxy

out=$(mktemp -d)
proxy_pid=""
cleanup() {
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; fi
  rm -rf "$out"
}
trap cleanup EXIT

OLVEX_LOG=${OLVEX_LOG:-debug} build/tools/masque-proxy/masque-proxy --listen 127.0.0.1:41080 \
  >"$out/stdout" 2>"$out/stderr" &
proxy_pid=$!
for _ in $(seq 100); do
  grep -q '^listening socks5 ' "$out/stdout" && break
  kill -0 "$proxy_pid" 2>/dev/null || { cat "$out/stderr" >&2; exit 1; }
  sleep 0.1
done
echo "== masque-proxy: $(cat "$out/stdout")"

echo "== curl --socks5-hostname 127.0.0.1:41080 http://example.test/"
set +e
curl -sS -v --max-time 10 --socks5-hostname 127.0.0.1:41080 http://example.test/ 2>&1 | grep -Ei 'socks|connected|empty|curl'
status=${PIPESTATUS[0]}
set -e
echo "== curl exit status $status (52: the SOCKS5 CONNECT succeeded, no data path yet)"

echo "== a greeting that is not SOCKS5, and the proxy's log"
printf '\x16\x03\x01' | curl -s --max-time 2 telnet://127.0.0.1:41080 >/dev/null 2>&1 || true
sleep 0.2
cat "$out/stderr"
