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
  clang-19 libclang-rt-19-dev llvm-19 clang-format
  # libraries
  libgnutls28-dev libnghttp2-dev libssl-dev ca-certificates
  nlohmann-json3-dev libspdlog-dev libfmt-dev libsystemd-dev liburing-dev libgoogle-perftools-dev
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

# Packages such as nginx, squid, openssh-server and shadowsocks-libev come with services that
# their install would start and enable. Tests start private instances of their own, so this
# run starts none (policy-rc.d answers "not now" to every start) and disables the services of
# the packages it installed; services the machine had before stay as they were.
POLICY=/usr/sbin/policy-rc.d
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
  trap '$SUDO rm -f "$POLICY"' EXIT
fi

# The services (systemd units and init scripts) the given packages ship.
units_of() {
  dpkg-query -L "$@" 2>/dev/null | grep -E '^(/usr)?/lib/systemd/system/[^/@]+\.(service|socket|timer|path)$' \
    | xargs -r -n1 basename | sort -u || true
}
scripts_of() {
  dpkg-query -L "$@" 2>/dev/null | grep -E '^/etc/init\.d/[^/]+$' | xargs -r -n1 basename | sort -u || true
}
disable_services() {
  local u
  for u in $(units_of "$@"); do
    if command -v systemctl >/dev/null; then
      if [ -d /run/systemd/system ]; then $SUDO systemctl stop "$u" 2>/dev/null || true; fi
      $SUDO systemctl disable --quiet "$u" 2>/dev/null || true
    fi
  done
  for u in $(scripts_of "$@"); do
    $SUDO update-rc.d "$u" disable >/dev/null 2>&1 || true
  done
}
# Fails when a service of the given packages is enabled or running.
check_services_off() {
  local u bad=0
  for u in $(units_of "$@"); do
    if command -v systemctl >/dev/null && [ "$(systemctl is-enabled "$u" 2>/dev/null)" = enabled ]; then
      echo "install-deps: service $u is enabled" >&2; bad=1
    fi
    if [ -d /run/systemd/system ] && systemctl is-active --quiet "$u"; then
      echo "install-deps: service $u is running" >&2; bad=1
    fi
  done
  for u in $(scripts_of "$@"); do
    if ls /etc/rc[2-5].d/S[0-9][0-9]"$u" >/dev/null 2>&1; then
      echo "install-deps: init script $u starts at boot" >&2; bad=1
    fi
  done
  return $bad
}
if [ "$need_update" = 1 ] || [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v lock || true)" ] \
   || ! apt-cache policy libngtcp2-dev 2>/dev/null | grep -q bookworm-backports; then
  $SUDO apt-get update -qq
fi
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
before=$(installed)
if [ -n "$miss_bp" ]; then
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends -t bookworm-backports $miss_bp
fi
if [ -n "$miss" ]; then
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $miss
fi
# Every package this run installed, dependencies too (nginx's service comes with nginx-common).
new_pkgs=$(comm -13 <(echo "$before") <(installed))
# shellcheck disable=SC2086
disable_services $new_pkgs
# shellcheck disable=SC2086
check_services_off $new_pkgs
