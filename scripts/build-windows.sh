#!/usr/bin/env bash
# Cross-builds the Windows side with Debian's mingw-w64: the third-party libraries once into a
# cache outside the checkout (scripts/windows-deps.sh), then the project into build-win/. The
# desktop program is left out until its Win32 platform layer exists.
#
# Usage: scripts/build-windows.sh [cmake --build arguments, e.g. --target masque_core_tests]
# Settings: OLVEX_WIN_BUILD_DIR (default build-win), OLVEX_WIN_DEPS_CACHE (see windows-deps.sh),
# OLVEX_WIN_ALLOW_MISSING (space-separated libraries that may be missing from the dependency
# prefix while the archive serves no source of them). nghttp3 may always be missing: HTTP/3 is
# then compiled out (the configuration says so).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${OLVEX_WIN_BUILD_DIR:-$ROOT/build-win}
ALLOW_MISSING=${OLVEX_WIN_ALLOW_MISSING:-}

log() { printf 'build-windows: %s\n' "$*" >&2; }

start=$SECONDS
rc=0
DEPS=$(scripts/windows-deps.sh | tail -n 1) || rc=$?
if [ "$rc" = 3 ]; then
  # The configuration names any library that is missing and needed.
  log "dependency prefix incomplete; going on with what it holds"
elif [ "$rc" != 0 ]; then
  log "the dependency build failed"
  exit 1
fi
log "dependencies ready in $((SECONDS - start)) s: $DEPS"

start=$SECONDS
mkdir -p "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DOLVEX_WIN_DEPS="$DEPS" \
  -DOLVEX_WIN_ALLOW_MISSING="${ALLOW_MISSING// /;}" \
  -DOLVEX_DESKTOP=ON \
  -DOLVEX_WERROR=ON >"$BUILD_DIR/configure.log" 2>&1 ||
  { cat "$BUILD_DIR/configure.log" >&2; log "configure failed"; exit 1; }
# Warnings of the configuration (such as HTTP/3 compiled out) are shown.
grep -A3 '^CMake Warning' "$BUILD_DIR/configure.log" >&2 || true
nice -n 10 cmake --build "$BUILD_DIR" -j2 "$@"
log "project built in $((SECONDS - start)) s: $BUILD_DIR"
