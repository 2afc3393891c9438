#!/usr/bin/env bash
# Tunnels a curl download through HTTP/3: curl -> h3-forward -> masque-node (padding 1300,
# Basic auth) -> a local web server, all on loopback. Run after building (build/ by default).
set -euo pipefail
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
DIR=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT
cd "$DIR"

# Waits for a line matching $2 in file $1 and prints its last field's port.
port_of() {
  for _ in $(seq 1 100); do
    if line=$(grep -m1 "$2" "$1" 2>/dev/null); then
      echo "$line" | grep -o '[0-9]*[^0-9]*$' | grep -o '^[0-9]*'
      return
    fi
    sleep 0.1
  done
  echo "no '$2' in $1" >&2
  exit 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=demo-ca \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=node \
  -keyout node.key -out node.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > node.ext
openssl x509 -req -in node.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile node.ext -out node.pem 2>/dev/null
head -c 20000000 /dev/urandom > file.bin

python3 -u -m http.server 0 --bind 127.0.0.1 > http.log 2>&1 &
PIDS+=($!)
HTTP_PORT=$(port_of http.log 'Serving HTTP on 127.0.0.1 port')

"$BUILD/tools/masque-node/masque-node" --h3-listen 127.0.0.1:0 --cert node.pem --key node.key \
  --user demo --password demo-pw --padding 1300 --map "www.test:80=127.0.0.1:$HTTP_PORT" \
  > node.out 2> node.err &
PIDS+=($!)
NODE_PORT=$(port_of node.out 'listening h3')
echo "masque-node: $(cat node.out)"

"$BUILD/tools/h3-forward/h3-forward" --node "127.0.0.1:$NODE_PORT" --ca ca.pem \
  --user demo --password demo-pw --padding 1300 --target www.test:80 --listen 127.0.0.1:0 \
  > fwd.out 2> fwd.err &
PIDS+=($!)
FWD_PORT=$(port_of fwd.out 'listening tcp')
echo "h3-forward: $(cat fwd.out)"

curl -sS -o got.bin -w 'curl: HTTP %{http_code}, %{size_download} bytes, %{speed_download} B/s\n' \
  "http://127.0.0.1:$FWD_PORT/file.bin"
cmp got.bin file.bin && echo "the download arrived through HTTP/3 byte for byte"
