#!/usr/bin/env bash
# Runs the same SOCKS5 client workload (build/bench/socks_bench) through Olvex and through
# other proxies on loopback, and prints one table plus the ratios to the speed targets.
#
#   bench/compare.sh [BUILD_DIR]        (default: build)
#
# Settings (environment):
#   BENCH_SYSTEMS      systems to run, space-separated (default: all of them)
#                      direct olvex-h3-p0 olvex-h3-p1300 olvex-h2-p0 olvex-h2-p1300
#                      floor-p1300 (build/bench/floor_relay: the least work per byte a tunnel
#                      with 16384-byte client reads, 1300-byte padded frames and records of at
#                      most 16384 bytes can do, reading and batching as our programs do; a
#                      yardstick)
#                      floor-quic-p1300 (build/bench/floor_quic: the same over UDP, as the
#                      HTTP/3 road must do it: 1452-byte packets, each sealed with AES-128-GCM
#                      and header protection, sent and received in GSO and GRO batches,
#                      acknowledged per batch; a yardstick)
#                      floor-mux-p1300 (build/bench/floor_mux: the least setup time with our
#                      SOCKS5 handshake and an open the remote answers before data flows, over
#                      one multiplexed tunnel connection; a yardstick)
#                      ssh-aes128gcm ss-aes256gcm ss-chacha20 microsocks
#   BENCH_RUNS         runs per system, alternating between systems; figures are medians (3)
#   BENCH_SECONDS      seconds per bulk transfer (5)
#   BENCH_SETUP_COUNT  sequential CONNECT+echo exchanges (2000)
#   BENCH_WORKLOADS    which workloads run, in their fixed order (default: all of them,
#                      download1 download8 upload1 upload8 setup idle burst); memory per idle
#                      connection is always measured in freshly started processes
#   BENCH_IDLE_CONNS   idle connections held for the memory figure, and opened at once for the
#                      burst figure (1000)
#   BENCH_JSON         where the JSON goes (default: BUILD_DIR/bench/compare.json)
#   BENCH_BUSY_IDLE    idle CPU share in percent, sampled for a second before each run, below
#                      which the run is flagged busy (80)
#   BENCH_KEEP         keep the working directory (logs, keys) when set to 1
#   BENCH_PERF         directory: record a perf profile of the proxy processes during the
#                      workloads named in BENCH_PERF_WORKLOADS (default: download1 upload1), at
#                      BENCH_PERF_FREQ samples a second (499), with BENCH_PERF_ARGS added to perf
#                      record's arguments (say "--call-graph dwarf")
#   BENCH_STRACE       directory: count the system calls of each proxy process (strace -c) during
#                      the same workloads; the figures of such a run are slowed by strace
#   BENCH_VS           another build directory (or a folder laid out like one): every olvex
#                      system runs again as SYSTEM@vs with that build's proxy, node and control
#                      plane, alternating with this build's in every round, for an A/B in one run
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
BUILD=${1:-$ROOT/build}
BUILD=$(cd "$BUILD" && pwd)
ALL_SYSTEMS="direct olvex-h3-p0 olvex-h3-p1300 olvex-h2-p0 olvex-h2-p1300 floor-p1300 floor-quic-p1300 floor-mux-p1300 ssh-aes128gcm ss-aes256gcm ss-chacha20 microsocks"
SYSTEMS=${BENCH_SYSTEMS:-$ALL_SYSTEMS}
RUNS=${BENCH_RUNS:-3}
SECONDS_PER=${BENCH_SECONDS:-5}
SETUP_COUNT=${BENCH_SETUP_COUNT:-2000}
WORKLOADS=${BENCH_WORKLOADS:-download1 download8 upload1 upload8 setup idle burst}
IDLE_CONNS=${BENCH_IDLE_CONNS:-1000}
JSON_OUT=${BENCH_JSON:-$BUILD/bench/compare.json}
NCPU=$(nproc)
# The processors this script may run on (a pinned run's), whose idle share decides "busy".
CPUS=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
VS=${BENCH_VS:-}
[ -z "$VS" ] || VS=$(cd "$VS" && pwd)
BUSY_IDLE=${BENCH_BUSY_IDLE:-80}

SB=$BUILD/bench/socks_bench
NODE=$BUILD/tools/masque-node/masque-node
CP=$BUILD/tools/control-plane/control-plane
PROXY=$BUILD/tools/masque-proxy/masque-proxy

need() { [ -x "$1" ] || { echo "compare.sh: missing $1 (build it first)" >&2; exit 2; }; }
need "$SB"
case " $SYSTEMS " in *" floor-p"*) need "$BUILD/bench/floor_relay" ;; esac
case " $SYSTEMS " in *" floor-quic-"*) need "$BUILD/bench/floor_quic" ;; esac
case " $SYSTEMS " in *" floor-mux-"*) need "$BUILD/bench/floor_mux" ;; esac
case " $SYSTEMS " in *" olvex-"*) need "$NODE"; need "$CP"; need "$PROXY" ;; esac
if [ -n "$VS" ]; then
  for b in tools/masque-node/masque-node tools/control-plane/control-plane tools/masque-proxy/masque-proxy; do
    need "$VS/$b"
  done
fi
case " $SYSTEMS " in *" ssh-"*) need /usr/sbin/sshd; need /usr/bin/ssh ;; esac
case " $SYSTEMS " in *" ss-"*) need /usr/bin/ss-server; need /usr/bin/ss-local ;; esac
case " $SYSTEMS " in *" microsocks "*) need /usr/bin/microsocks ;; esac

# Many idle connections need many descriptors in every process started from here.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

WORK=$(mktemp -d "${TMPDIR:-/tmp}/olvex-bench.XXXXXX")
RESULTS=$WORK/results.jsonl
: >"$RESULTS"
PIDS=()

stop_all() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PIDS=()
}
TARGET_PID=""
cleanup() {
  stop_all
  [ -z "$TARGET_PID" ] || { kill "$TARGET_PID" 2>/dev/null || true; wait "$TARGET_PID" 2>/dev/null || true; }
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "working directory kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Sets HELD_PORTS to N loopback ports for peers that cannot report one they bound themselves.
# A process that lives as long as the system holds each with a socket bound with SO_REUSEADDR
# that never listens: Linux gives such a port to no other bind(0), while the peer, binding with
# SO_REUSEADDR too (sshd, ssh -D, ss-server, ss-local and microsocks do), still listens on it.
# A port closed before the peer starts could be taken by another process in between.
hold_ports() {
  local n=$1 file i
  file=$(mktemp "$WORK/held.XXXXXX")
  python3 -c '
import signal, socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held), flush=True)
signal.pause()
' "$n" >"$file" &
  PIDS+=($!)
  for i in $(seq 1 200); do
    if [ -s "$file" ]; then read -r -a HELD_PORTS <"$file"; return 0; fi
    sleep 0.05
  done
  echo "compare.sh: no ports held" >&2
  return 1
}

# Waits until FILE holds a line "listening WHAT ADDR:PORT" and prints the port.
wait_line() {
  local file=$1 what=$2 i
  for i in $(seq 1 200); do
    if [ -f "$file" ]; then
      local line
      line=$(grep -m1 "^listening $what " "$file" || true)
      if [ -n "$line" ]; then echo "${line##*:}"; return 0; fi
    fi
    sleep 0.05
  done
  echo "compare.sh: no 'listening $what' in $file" >&2
  return 1
}

wait_port() {
  local port=$1 i
  for i in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "compare.sh: nothing listens on 127.0.0.1:$port" >&2
  return 1
}

# Secrets are random per run and passed in files where the program allows it.
secret() { openssl rand -hex 16; }

make_pki() {
  [ -f "$WORK/node.pem" ] && return 0
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
    -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout "$WORK/node.key" -out "$WORK/node.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$WORK/node.ext"
  openssl x509 -req -in "$WORK/node.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
    -extfile "$WORK/node.ext" -out "$WORK/node.pem" 2>/dev/null
}

# Starts SYSTEM; sets SOCKS (port, empty for direct), CPU_PIDS (client and server side) and
# RSS_PIDS (the process on the user's machine). SYSTEM@vs runs the BENCH_VS build's binaries.
start_system() {
  local sys=$1 dir=$WORK/$1
  rm -rf "$dir"
  mkdir -p "$dir"
  SOCKS="" CPU_PIDS="" RSS_PIDS=""
  local NODE=$NODE CP=$CP PROXY=$PROXY
  if [ "${sys%@vs}" != "$sys" ]; then
    NODE=$VS/tools/masque-node/masque-node CP=$VS/tools/control-plane/control-plane
    PROXY=$VS/tools/masque-proxy/masque-proxy
    sys=${sys%@vs}
  fi
  case $sys in
    direct) ;;
    olvex-h3-p*|olvex-h2-p*)
      make_pki
      local pad=${sys##*-p} user=bench pass token node_port cp_port h2_flag=()
      pass=$(secret) token=$(secret)
      [ "${sys:6:2}" = h2 ] && h2_flag=(--use-h2)
      "$NODE" --h3-listen 127.0.0.1:0 --h2-listen 127.0.0.1:0 --cert "$WORK/node.pem" --key "$WORK/node.key" \
        --user "$user" --password "$pass" --padding "$pad" >"$dir/node.out" 2>"$dir/node.err" &
      PIDS+=($!); local node_pid=$!
      node_port=$(wait_line "$dir/node.out" h3)
      python3 - "$dir/bootstrap.json" "$node_port" "$WORK/ca.pem" "$user" "$pass" <<'PY'
import json, sys
out, port, ca, user, secret = sys.argv[1:]
doc = {"nodes": [{"name": "bench", "addr": f"127.0.0.1:{port}", "ca_pem": open(ca).read()}],
       "key": {"name": user, "secret": secret},
       "route": {"nets": ["127.0.0.0/8"], "domain_suffixes": []}}
with open(out, "w") as f:
    json.dump(doc, f)
PY
      chmod 600 "$dir/bootstrap.json"
      "$CP" --listen 127.0.0.1:0 --bootstrap "$dir/bootstrap.json" --token "$token" >"$dir/cp.out" 2>"$dir/cp.err" &
      PIDS+=($!)
      cp_port=$(wait_line "$dir/cp.out" http)
      "$PROXY" --listen 127.0.0.1:0 --bootstrap-url "http://127.0.0.1:$cp_port" --token "$token" \
        --padding "$pad" "${h2_flag[@]}" >"$dir/proxy.out" 2>"$dir/proxy.err" &
      PIDS+=($!); local proxy_pid=$!
      SOCKS=$(wait_line "$dir/proxy.out" socks5)
      CPU_PIDS="$proxy_pid,$node_pid" RSS_PIDS=$proxy_pid
      ;;
    ssh-aes128gcm)
      local sshd_port socks_port
      hold_ports 2 || return 1
      sshd_port=${HELD_PORTS[0]} socks_port=${HELD_PORTS[1]}
      ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
      ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
      cp "$dir/user_key.pub" "$dir/authorized_keys"
      cat >"$dir/sshd_config" <<EOF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
Ciphers aes128-gcm@openssh.com
MaxStartups 100
LogLevel ERROR
EOF
      # sshd wants its privilege separation directory under /run; a private mount namespace
      # gives it one without touching the machine's own.
      unshare -m --propagation private sh -c 'mount -t tmpfs -o mode=755 bench-run /run &&
        mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f "$1"' sh "$dir/sshd_config" 2>"$dir/sshd.err" &
      PIDS+=($!); local sshd_pid=$!
      wait_port "$sshd_port"
      ssh -N -F /dev/null -D "127.0.0.1:$socks_port" -c aes128-gcm@openssh.com -o Compression=no \
        -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
        -i "$dir/user_key" -p "$sshd_port" "$(id -un)@127.0.0.1" 2>"$dir/ssh.err" &
      PIDS+=($!); local ssh_pid=$!
      wait_port "$socks_port"
      SOCKS=$socks_port CPU_PIDS="$ssh_pid,$sshd_pid" RSS_PIDS=$ssh_pid
      ;;
    floor-p*|floor-quic-p*|floor-mux-p*)
      local fpad=${sys##*-p} remote_port fbin=$BUILD/bench/floor_relay
      [ "${sys#floor-mux-}" != "$sys" ] && fbin=$BUILD/bench/floor_mux
      [ "${sys#floor-quic-}" != "$sys" ] && fbin=$BUILD/bench/floor_quic
      head -c 16 /dev/urandom >"$dir/key"
      "$fbin" remote --listen 127.0.0.1:0 --key "$dir/key" --padding "$fpad" \
        >"$dir/remote.out" 2>"$dir/remote.err" &
      PIDS+=($!); local remote_pid=$!
      remote_port=$(wait_line "$dir/remote.out" floor)
      "$fbin" local --listen 127.0.0.1:0 --remote "127.0.0.1:$remote_port" --key "$dir/key" \
        --padding "$fpad" >"$dir/local.out" 2>"$dir/local.err" &
      PIDS+=($!); local local_pid=$!
      SOCKS=$(wait_line "$dir/local.out" socks5)
      CPU_PIDS="$local_pid,$remote_pid" RSS_PIDS=$local_pid
      ;;
    ss-aes256gcm|ss-chacha20)
      local method=aes-256-gcm server_port socks_port
      [ "$sys" = ss-chacha20 ] && method=chacha20-ietf-poly1305
      hold_ports 2 || return 1
      server_port=${HELD_PORTS[0]} socks_port=${HELD_PORTS[1]}
      (umask 077; printf '{"server":"127.0.0.1","server_port":%s,"local_address":"127.0.0.1","local_port":%s,"password":"%s","method":"%s","timeout":600}\n' \
        "$server_port" "$socks_port" "$(secret)" "$method" >"$dir/ss.json")
      ss-server -c "$dir/ss.json" -n 65535 >"$dir/server.out" 2>&1 &
      PIDS+=($!); local server_pid=$!
      ss-local -c "$dir/ss.json" -n 65535 >"$dir/local.out" 2>&1 &
      PIDS+=($!); local local_pid=$!
      wait_port "$server_port"
      wait_port "$socks_port"
      SOCKS=$socks_port CPU_PIDS="$local_pid,$server_pid" RSS_PIDS=$local_pid
      ;;
    microsocks)
      local socks_port
      hold_ports 1 || return 1
      socks_port=${HELD_PORTS[0]}
      microsocks -i 127.0.0.1 -p "$socks_port" >"$dir/microsocks.out" 2>&1 &
      PIDS+=($!); local ms_pid=$!
      wait_port "$socks_port"
      SOCKS=$socks_port CPU_PIDS=$ms_pid RSS_PIDS=$ms_pid
      ;;
    *) echo "compare.sh: unknown system $sys" >&2; return 1 ;;
  esac
}

# Sums the idle and the total jiffies of the CPUs in CPUS: "IDLE TOTAL".
cpu_jiffies() {
  local idle=0 total=0 name i f
  while read -r name f[1] f[2] f[3] f[4] f[5] f[6] f[7] f[8] _; do
    case " $CPUS " in *" ${name#cpu} "*) ;; *) continue ;; esac
    idle=$(( idle + f[4] + f[5] ))
    for i in 1 2 3 4 5 6 7 8; do total=$(( total + f[i] )); done
  done < <(grep '^cpu[0-9]' /proc/stat)
  echo "$idle $total"
}

# Idle share of this script's CPUs over one second, in percent: other users of the machine
# on other CPUs do not make a pinned run busy.
idle_percent() {
  local a b
  a=($(cpu_jiffies)); sleep 1; b=($(cpu_jiffies))
  local idle=$(( b[0] - a[0] )) total=$(( b[1] - a[1] ))
  echo $(( total > 0 ? 100 * idle / total : 0 ))
}

BUSY_RUNS=0
# Runs one workload and appends its JSON line, tagged with the system, the run and the machine
# state just before it. Only the idle share decides "busy": the load average still carries this
# script's own previous workloads for minutes, so it is recorded but not judged.
measure() {
  local sys=$1 run=$2 name=$3; shift 3
  local load idle busy=false line
  load=$(cut -d' ' -f1 /proc/loadavg)
  idle=$(idle_percent)
  if [ "$idle" -lt "$BUSY_IDLE" ]; then
    busy=true
    BUSY_RUNS=$((BUSY_RUNS + 1))
    echo "WARNING: machine busy before $sys run $run $name: load $load, idle ${idle}%" >&2
  fi
  local socks_args=() perf_pid=""
  [ -n "$SOCKS" ] && socks_args=(--socks "127.0.0.1:$SOCKS")
  if [ -n "${BENCH_PERF:-}" ] && [ -n "$CPU_PIDS" ] &&
     [[ " ${BENCH_PERF_WORKLOADS:-download1 upload1} " == *" $name "* ]]; then
    mkdir -p "$BENCH_PERF"
    # shellcheck disable=SC2086
    perf record -q -F "${BENCH_PERF_FREQ:-499}" ${BENCH_PERF_ARGS:-} -p "$CPU_PIDS" -o "$BENCH_PERF/$sys-run$run-$name.data" -- sleep "$SECONDS_PER" \
      >/dev/null 2>"$BENCH_PERF/$sys-run$run-$name.err" &
    perf_pid=$!
  fi
  local strace_pids=()
  if [ -n "${BENCH_STRACE:-}" ] && [ -n "$CPU_PIDS" ] &&
     [[ " ${BENCH_PERF_WORKLOADS:-download1 upload1} " == *" $name "* ]]; then
    mkdir -p "$BENCH_STRACE"
    local p
    for p in ${CPU_PIDS//,/ }; do
      timeout -s INT "$SECONDS_PER" strace -c -f -p "$p" -o "$BENCH_STRACE/$sys-run$run-$name-$(cat /proc/$p/comm).txt" \
        2>/dev/null &
      strace_pids+=($!)
    done
  fi
  if line=$(timeout $((SECONDS_PER * 4 + 120)) "$SB" client --target "127.0.0.1:$TARGET_PORT" "${socks_args[@]}" "$@" \
              2>>"$WORK/client.err"); then
    :
  else
    echo "compare.sh: $sys run $run $name failed (see client errors)" >&2
    line='{"failed":true}'
  fi
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
  for p in "${strace_pids[@]}"; do wait "$p" || true; done
  python3 - "$line" "$sys" "$run" "$name" "$load" "$idle" "$busy" >>"$RESULTS" <<'PY'
import json, sys
line, sysname, run, name, load, idle, busy = sys.argv[1:]
try:
    rec = json.loads(line)
except ValueError:
    rec = {"failed": True}
rec.update(system=sysname, run=int(run), workload=name, load1=float(load), idle_pct=int(idle), busy=busy == "true")
print(json.dumps(rec))
PY
}

"$SB" target 127.0.0.1:0 >"$WORK/target.out" 2>"$WORK/target.err" &
TARGET_PID=$!
TARGET_PORT=$(wait_line "$WORK/target.out" target)

echo "bench: systems: $SYSTEMS; runs $RUNS, ${SECONDS_PER}s per transfer, $SETUP_COUNT setups, $IDLE_CONNS idle; load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
# Whether BENCH_WORKLOADS asks for workload $1.
wanted() { [[ " $WORKLOADS " == *" $1 "* ]]; }

# With BENCH_VS each olvex system is followed by its @vs twin, and the pair swaps places every
# other round.
round_systems() {
  local run=$1 sys
  for sys in $SYSTEMS; do
    if [ -n "$VS" ] && [ "${sys#olvex-}" != "$sys" ]; then
      if [ $((run % 2)) = 1 ]; then echo "$sys $sys@vs"; else echo "$sys@vs $sys"; fi
    else
      echo "$sys"
    fi
  done
}

for run in $(seq 1 "$RUNS"); do
  for sys in $(round_systems "$run"); do
    echo "bench: run $run: $sys" >&2
    if ! start_system "$sys"; then
      echo "compare.sh: $sys did not start" >&2
      stop_all
      continue
    fi
    for dir in download upload; do
      for conns in 1 8; do
        wanted "$dir$conns" || continue
        measure "$sys" "$run" "$dir$conns" --mode "$dir" --conns "$conns" --seconds "$SECONDS_PER" \
          ${CPU_PIDS:+--cpu-pids "$CPU_PIDS"}
      done
    done
    ! wanted setup || measure "$sys" "$run" setup --mode setup --count "$SETUP_COUNT"
    # Memory per idle connection is read in freshly started processes: memory that the workloads
    # above left with an allocator would otherwise take the idle connections for free.
    if [ -n "$RSS_PIDS" ] && wanted idle && { wanted download1 || wanted download8 || wanted upload1 ||
                                               wanted upload8 || wanted setup; }; then
      stop_all
      if ! start_system "$sys"; then
        echo "compare.sh: $sys did not start again" >&2
        stop_all
        continue
      fi
    fi
    if [ -n "$RSS_PIDS" ] && wanted idle; then
      measure "$sys" "$run" idle --mode idle --conns "$IDLE_CONNS" --rss-pids "$RSS_PIDS" --rss-all-pids "$CPU_PIDS"
    fi
    ! wanted burst || measure "$sys" "$run" burst --mode burst --conns "$IDLE_CONNS"
    stop_all
  done
done
kill "$TARGET_PID" 2>/dev/null || true
wait "$TARGET_PID" 2>/dev/null || true
TARGET_PID=""

if [ -s "$WORK/client.err" ]; then
  echo "client errors:" >&2
  sort "$WORK/client.err" | uniq -c | head -20 >&2
fi
python3 "$HERE/report.py" "$RESULTS" "$JSON_OUT" "$NCPU"
[ "$BUSY_RUNS" -eq 0 ] || echo "WARNING: $BUSY_RUNS measurement(s) started on a busy machine (see busy in $JSON_OUT)" >&2
