#!/usr/bin/env bash
# Cross-builds the Windows side with Debian's mingw-w64: the third-party libraries once into a
# cache outside the checkout (scripts/windows-deps.sh), then the program, its libraries and the
# tests that run under Wine into build-win/.
#
# Usage: scripts/build-windows.sh [cmake --build arguments, e.g. --target masque_core_tests]
# Settings: OLVEX_WIN_BUILD_DIR (default build-win), OLVEX_WIN_DEPS_CACHE (see windows-deps.sh),
# OLVEX_WIN_HTTP3=OFF to build without HTTP/3 on purpose. Otherwise a missing library (nghttp3
# included) fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${OLVEX_WIN_BUILD_DIR:-$ROOT/build-win}
HTTP3=${OLVEX_WIN_HTTP3:-ON}

log() { printf 'build-windows: %s\n' "$*" >&2; }

start=$SECONDS
rc=0
DEPS=$(scripts/windows-deps.sh | tail -n 1) || rc=$?
if [ "$rc" = 3 ] && [ "$HTTP3" = OFF ]; then
  # Only nghttp3 may be missing then; the configuration names any other library.
  log "dependency prefix incomplete; building without HTTP/3 as asked (OLVEX_WIN_HTTP3=OFF)"
elif [ "$rc" = 3 ]; then
  log "the dependency prefix is incomplete (windows-deps.sh names what the archive did not serve);" \
    "set OLVEX_WIN_HTTP3=OFF only to build without HTTP/3 on purpose"
  exit 1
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
  -DOLVEX_HTTP3="$HTTP3" \
  -DOLVEX_DESKTOP=ON \
  -DOLVEX_WERROR=ON >"$BUILD_DIR/configure.log" 2>&1 ||
  { cat "$BUILD_DIR/configure.log" >&2; log "configure failed"; exit 1; }
grep -A3 '^CMake Warning' "$BUILD_DIR/configure.log" >&2 || true
cmake --build "$BUILD_DIR" -j"$(nproc)" "$@"
log "project built in $((SECONDS - start)) s: $BUILD_DIR"
