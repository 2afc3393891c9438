#!/usr/bin/env bash
# The whole system on this machine, all on loopback: a web server, a tunnel node (HTTP/3 and
# HTTP/2, padding 1300), a test control plane whose route table sends 127.0.0.0/8 into the
# tunnel, and olvex serving SOCKS5 on 127.0.0.1:41080. curl downloads a page through olvex and
# the log lines show that it went through the tunnel. Everything started here is stopped on
# exit, Ctrl-C included.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
if [[ -z ${SKIP_BUILD:-} ]]; then
  scripts/install-deps.sh
  cmake -S . -B "$BUILD" -G Ninja >/dev/null
  cmake --build "$BUILD" -j"$(nproc)" --target olvex control-plane masque-node
fi
BUILD=$(cd "$BUILD" && pwd)

out=$(mktemp -d)
pids=()
cleanup() {
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT
trap 'echo; echo "== interrupted"; exit 130' INT TERM

# Waits until file $2 has a line matching $1 while process $3 runs; prints that line.
wait_line() {
  local pattern=$1 file=$2 pid=$3
  for _ in $(seq 300); do
    if grep -m1 -E "$pattern" "$file" 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "process $pid ended before '$pattern' appeared in $file" >&2
      cat "$out"/*.err >&2 2>/dev/null || true
      return 1
    fi
    sleep 0.1
  done
  echo "timed out waiting for '$pattern' in $file" >&2
  return 1
}

echo "== a throw-away CA and a node certificate for 127.0.0.1"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=olvex-demo-ca \
  -keyout "$out/ca.key" -out "$out/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=olvex-demo-node \
  -keyout "$out/node.key" -out "$out/node.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$out/node.ext"
openssl x509 -req -in "$out/node.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" -CAcreateserial -days 1 \
  -extfile "$out/node.ext" -out "$out/node.pem" 2>/dev/null

# The page, and the stand-in for the messenger data centre that the health probe opens.
mkdir -p "$out/www"
echo "Hello from the far side of the Olvex tunnel." >"$out/www/index.html"
python3 -u -m http.server --bind 127.0.0.1 --directory "$out/www" 0 >"$out/web.out" 2>"$out/web.err" &
pids+=($!)
web_port=$(wait_line '^Serving HTTP' "$out/web.out" "${pids[-1]}" | sed -E 's/.* port ([0-9]+) .*/\1/')
echo "== web server: 127.0.0.1:$web_port"

# A fresh random credential for the node; it lives only in this run's folder.
node_password=$(openssl rand -hex 16)
"$BUILD/tools/masque-node/masque-node" --h3-listen 127.0.0.1:0 --h2-listen 127.0.0.1:0 \
  --cert "$out/node.pem" --key "$out/node.key" --user olvex-demo --password "$node_password" \
  --padding 1300 --map "149.154.167.41:443=127.0.0.1:$web_port" --record "$out/node-record.jsonl" \
  >"$out/node.out" 2>"$out/node.err" &
pids+=($!)
node_addr=$(wait_line '^listening h3 ' "$out/node.out" "${pids[-1]}" | sed 's/^listening h3 //')
wait_line '^listening h2 ' "$out/node.out" "${pids[-1]}" >/dev/null
echo "== masque-node: HTTP/3 and HTTP/2 on $node_addr, padding 1300, probe target -> 127.0.0.1:$web_port"

token=$(openssl rand -hex 24)
python3 - "$out/ca.pem" "$node_addr" "$node_password" >"$out/bootstrap.json" <<'PY'
import json, sys
ca, addr, password = open(sys.argv[1]).read(), sys.argv[2], sys.argv[3]
print(json.dumps({"nodes": [{"name": "demo-1", "addr": addr, "ca_pem": ca}],
                  "key": {"name": "olvex-demo", "secret": password},
                  "route": {"nets": ["127.0.0.0/8"], "domain_suffixes": []}}))
PY
"$BUILD/tools/control-plane/control-plane" --listen 127.0.0.1:0 --token "$token" \
  --bootstrap "$out/bootstrap.json" >"$out/cp.out" 2>"$out/cp.err" &
pids+=($!)
cp_addr=$(wait_line '^listening http ' "$out/cp.out" "${pids[-1]}" | sed 's/^listening http //')
echo "== control-plane: http://$cp_addr (route table: 127.0.0.0/8 through the tunnel)"

# olvex from a folder of its own, with its data and lock in this run's folder.
mkdir -p "$out/program" "$out/local" "$out/run"
cp "$BUILD/olvex-desktop/olvex" "$out/program/olvex"
log="$out/local/Olvex/olvex.log"
LOCALAPPDATA="$out/local" XDG_RUNTIME_DIR="$out/run" OLVEX_LOG=${OLVEX_LOG:-info} \
  MASQUE_BOOTSTRAP_URL="http://$cp_addr" MASQUE_BOOTSTRAP_TOKEN="$token" \
  "$out/program/olvex" --no-client </dev/null >"$out/olvex.out" 2>"$out/olvex.err" &
olvex_pid=$!
pids+=($olvex_pid)
wait_line 'туннель поднят|не удалось подключиться' "$log" "$olvex_pid" >/dev/null
grep -q 'туннель поднят' "$log" || { cat "$log"; exit 1; }
echo "== olvex: SOCKS5 on 127.0.0.1:41080"

echo "== curl --socks5 127.0.0.1:41080 http://127.0.0.1:$web_port/"
curl -sS --max-time 20 --socks5 127.0.0.1:41080 "http://127.0.0.1:$web_port/"

echo "== the node carried it (CONNECT requests it received):"
python3 - "$out/node-record.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("event") == "connect":
        h = dict(e["headers"])
        print(f"  {e['transport']}: {h.get(':method')} {h.get(':authority')}")
PY
echo "== waiting for the self-check (15 s after the start)"
wait_line 'самопроверка' "$log" "$olvex_pid" >/dev/null

kill -TERM "$olvex_pid"
wait "$olvex_pid" && echo "== olvex exited with code 0" || echo "== olvex exited with code $?"
echo "== olvex.log"
cat "$log"
