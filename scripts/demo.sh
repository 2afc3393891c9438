#!/usr/bin/env bash
# Runs the system on this machine: a test control plane and a tunnel node on loopback, and
# masque-proxy on 127.0.0.1:41080 that creates its engine from the control plane's bootstrap
# document, and curl downloads a page through the tunnel: the page's server listens on
# 127.0.0.2, which the document's routes send into the tunnel.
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
  --cert "$out/node.pem" --key "$out/node.key" --user demo --password demo-secret --padding 1300 \
  >"$out/node.out" 2>"$out/node.err" &
pids+=($!)
node_addr=$(wait_listening h3 "$out/node.out" "${pids[-1]}")
echo "== masque-node: $node_addr"

python3 - "$out/ca.pem" "$node_addr" >"$out/bootstrap.json" <<'PY'
import json, sys
ca = open(sys.argv[1]).read()
print(json.dumps({"nodes": [{"name": "demo-1", "addr": sys.argv[2], "ca_pem": ca}],
                  "key": {"name": "demo", "secret": "demo-secret"},
                  "route": {"nets": ["127.0.0.2/32"], "domain_suffixes": ["messenger.test"]}}))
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

echo "== a page on 127.0.0.2 (inside the tunnel routes)"
mkdir -p "$out/www"
echo "hello through the tunnel" >"$out/www/index.html"
python3 -u -m http.server --bind 127.0.0.2 --directory "$out/www" 0 >"$out/www.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  www_port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$out/www.out" | head -n1)
  [ -n "$www_port" ] && break
  sleep 0.1
done

echo "== curl --socks5 127.0.0.1:41080 http://127.0.0.2:$www_port/"
curl -sS --max-time 20 --socks5 127.0.0.1:41080 "http://127.0.0.2:$www_port/"

echo "== the proxy's log: the CONNECT, the tunnel transport and the closed stream"
sleep 0.5
grep -E 'CONNECT|transport|closed' "$out/proxy.err"
