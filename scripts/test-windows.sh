#!/usr/bin/env bash
# Builds the Windows side (scripts/build-windows.sh) and runs its tests under Wine, with a
# virtual display of its own. Skipped, with one line, only when OLVEX_SKIP_WINDOWS=1.
#
# The Wine prefix lives in a cache folder outside the checkout and is made once (wineboot takes
# 10-15 s); its wineserver is kept alive for the run so that each test starts in a fraction of
# a second. After the unit tests under Wine, scripts/wine-desktop-test.py drives Olvex.exe on the
# virtual display; its tunnel test uses the Linux masque-node and control-plane of the Linux
# build folder when they are built there (scripts/test.sh builds them first).
# Settings: OLVEX_WINE_CACHE (default /var/cache/olvex-wine), OLVEX_LINUX_BUILD_DIR (default
# build), and those of build-windows.sh.
set -euo pipefail
if [ "${OLVEX_SKIP_WINDOWS:-}" = 1 ]; then
  echo "windows tests: skipped (OLVEX_SKIP_WINDOWS=1)"
  exit 0
fi
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${OLVEX_WIN_BUILD_DIR:-$ROOT/build-win}
WINE_CACHE=${OLVEX_WINE_CACHE:-/var/cache/olvex-wine}
LOGS=$ROOT/artifacts/windows
export WINEPREFIX=$WINE_CACHE/prefix
export WINEDEBUG=-all
# No .NET or browser engine installers in the prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="

log() { printf 'test-windows: %s\n' "$*" >&2; }
step_start=$SECONDS

scripts/build-windows.sh
log "build done in $((SECONDS - step_start)) s"

mkdir -p "$WINE_CACHE" "$WINEPREFIX" "$LOGS"
# One run per prefix at a time.
exec 9>"$WINE_CACHE/prefix.lock"
flock 9

XVFB_PID="" SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    wineserver -k >/dev/null 2>&1 || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display itself and names it once it accepts clients.
wine_start=$SECONDS
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >"$LOGS/xvfb.log" 2>&1 &
XVFB_PID=$!
display=""
read -r -t 30 display <"$fifo" || true
rm -f "$fifo"
[ -n "$display" ] || { log "Xvfb did not start (see $LOGS/xvfb.log)"; exit 1; }
export DISPLAY=:$display

# A wineserver of our own for the whole run. Wine programs started before its socket exists
# would start a second one.
wineserver -f -p >"$LOGS/wineserver.log" 2>&1 &
SERVER_PID=$!
# The server works in its own folder and makes its socket there (where that folder is differs
# between Wine builds).
socket=/proc/$SERVER_PID/cwd/socket
for _ in $(seq 200); do
  [ -S "$socket" ] && break
  kill -0 "$SERVER_PID" 2>/dev/null || { log "wineserver exited (see $LOGS/wineserver.log)"; exit 1; }
  sleep 0.05
done
[ -S "$socket" ] || { log "wineserver did not come up"; exit 1; }

# Wine's own background programs start with the first program; start them here, with their
# output in files, so that no test's output pipe is held open by them.
if [ ! -f "$WINEPREFIX/.olvex-ready" ]; then
  log "creating the Wine prefix $WINEPREFIX"
  wineboot --init >"$LOGS/wineboot.log" 2>&1
  touch "$WINEPREFIX/.olvex-ready"
else
  # Seen once: the first program after the server came up failed with "ShellExecuteEx failed:
  # Internal error", and the same command a moment later worked. It gets one more try.
  if ! wine cmd.exe /c exit >"$LOGS/wine-start.log" 2>&1; then
    log "wine's first start failed (see $LOGS/wine-start.log); once more"
    sleep 1
    wine cmd.exe /c exit >>"$LOGS/wine-start.log" 2>&1
  fi
fi
log "wine ready in $((SECONDS - wine_start)) s (display $DISPLAY)"

test_start=$SECONDS
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 --timeout 300 --output-log "$LOGS/ctest.log"
log "unit tests done in $((SECONDS - test_start)) s"

# Olvex.exe itself: these bind 127.0.0.1:41080, so nothing else may use it meanwhile.
test_start=$SECONDS
rm -rf "$LOGS/desktop"
python3 scripts/wine-desktop-test.py --exe "$BUILD_DIR/olvex-desktop/Olvex.exe" \
  --helper "$BUILD_DIR/olvex-desktop/tray_post.exe" \
  --connected-ico olvex-desktop/icons/connected.ico \
  --linux-build "${OLVEX_LINUX_BUILD_DIR:-$ROOT/build}" --artifacts "$LOGS/desktop"
log "program tests done in $((SECONDS - test_start)) s; whole run $((SECONDS - step_start)) s"
