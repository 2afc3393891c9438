#!/usr/bin/env bash
# Installs every system package the project uses (build, tests, peers, Windows cross-build).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

BACKPORTS_FILE=/etc/apt/sources.list.d/bookworm-backports.sources

# Packages taken from bookworm-backports (the stable versions are too old).
BACKPORTS_PKGS=(
  libboost1.83-dev
  libngtcp2-dev
  libngtcp2-crypto-gnutls-dev
  libnghttp3-dev
)

PKGS=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  clang-19 libclang-rt-19-dev llvm-19
  # libraries
  libgnutls28-dev libnghttp2-dev libssl-dev ca-certificates
  nlohmann-json3-dev libspdlog-dev libfmt-dev libsystemd-dev liburing-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real peers and tools used by tests, demo and benchmarks
  curl openssl nghttp2-proxy squid nginx python3 python3-h2
  iproute2 procps psmisc time
  openssh-server openssh-client shadowsocks-libev microsocks linux-perf
  # Windows cross-build and Wine tests
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  autoconf automake libtool autopoint gettext gtk-doc-tools dpkg-dev
  wine wine64 xvfb xdotool imagemagick fonts-wine fonts-liberation
)

missing() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
      echo "$p"
    fi
  done
}

need_update=0
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  $SUDO tee "$BACKPORTS_FILE" >/dev/null <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi

miss_bp=$(missing "${BACKPORTS_PKGS[@]}")
miss=$(missing "${PKGS[@]}")
if [ -z "$miss_bp" ] && [ -z "$miss" ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
if [ "$need_update" = 1 ] || [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v lock || true)" ] \
   || ! apt-cache policy libngtcp2-dev 2>/dev/null | grep -q bookworm-backports; then
  $SUDO apt-get update -qq
fi
if [ -n "$miss_bp" ]; then
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends -t bookworm-backports $miss_bp
fi
if [ -n "$miss" ]; then
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $miss
fi
