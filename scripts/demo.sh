#!/usr/bin/env bash
# Runs the system on this machine: a test control plane and a tunnel node on loopback, and
# masque-proxy on 127.0.0.1:41080 that creates its engine from the control plane's bootstrap
# document. The proxy has no data path yet, so curl gets the SOCKS5 success reply and then an
# empty reply.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target masque-proxy control-plane masque-node

out=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT

# Waits for "listening <what> ADDR:PORT" in a file and prints ADDR:PORT.
wait_listening() {
  local what=$1 file=$2 pid=$3
  for _ in $(seq 100); do
    if grep -q "^listening $what " "$file"; then
      sed -n "s/^listening $what //p" "$file" | head -n1
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || { cat "$out"/*.err >&2; return 1; }
    sleep 0.1
  done
  return 1
}

# A throw-away CA and a node certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=demo-ca \
  -keyout "$out/ca.key" -out "$out/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=demo-node \
  -keyout "$out/node.key" -out "$out/node.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$out/node.ext"
openssl x509 -req -in "$out/node.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" -CAcreateserial -days 1 \
  -extfile "$out/node.ext" -out "$out/node.pem" 2>/dev/null

build/tools/masque-node/masque-node --h3-listen 127.0.0.1:0 --h2-listen 127.0.0.1:0 \
  --cert "$out/node.pem" --key "$out/node.key" --user demo --password demo-secret \
  >"$out/node.out" 2>"$out/node.err" &
pids+=($!)
node_addr=$(wait_listening h3 "$out/node.out" "${pids[-1]}")
echo "== masque-node: $node_addr"

python3 - "$out/ca.pem" "$node_addr" >"$out/bootstrap.json" <<'PY'
import json, sys
ca = open(sys.argv[1]).read()
print(json.dumps({"nodes": [{"name": "demo-1", "addr": sys.argv[2], "ca_pem": ca}],
                  "key": {"name": "demo", "secret": "demo-secret"}}))
PY
build/tools/control-plane/control-plane --listen 127.0.0.1:0 --token demo-token \
  --bootstrap "$out/bootstrap.json" >"$out/cp.out" 2>"$out/cp.err" &
pids+=($!)
cp_addr=$(wait_listening http "$out/cp.out" "${pids[-1]}")
echo "== control-plane: http://$cp_addr"

OLVEX_LOG=${OLVEX_LOG:-debug} build/tools/masque-proxy/masque-proxy --listen 127.0.0.1:41080 \
  --bootstrap-url "http://$cp_addr" --token demo-token --client-id demo-device \
  >"$out/proxy.out" 2>"$out/proxy.err" &
pids+=($!)
echo "== masque-proxy: socks5 $(wait_listening socks5 "$out/proxy.out" "${pids[-1]}")"

echo "== curl --socks5-hostname 127.0.0.1:41080 http://example.test/"
set +e
curl -sS -v --max-time 10 --socks5-hostname 127.0.0.1:41080 http://example.test/ 2>&1 | grep -Ei 'socks|connected|empty|curl'
status=${PIPESTATUS[0]}
set -e
echo "== curl exit status $status (52: the SOCKS5 CONNECT succeeded, no data path yet)"

echo "== a greeting that is not SOCKS5, and the proxy's log"
printf '\x16\x03\x01' | curl -s --max-time 2 telnet://127.0.0.1:41080 >/dev/null 2>&1 || true
sleep 0.2
cat "$out/proxy.err"
