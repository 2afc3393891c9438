#!/usr/bin/env bash
# Cross-builds the third-party C libraries of the Windows program as static mingw-w64 libraries,
# from the Debian source packages of the versions the Linux build uses (see candidates for when
# the archive no longer serves them). The result goes to a cache folder outside the checkout,
# keyed by the recipe below, the toolchain file, the compiler packages and the Linux library
# versions, so that a second run only checks the key. An interrupted build resumes with the
# libraries it had not finished. Independent libraries build side by side, each with every core.
#
# Prints the prefix (include/, lib/, lib/pkgconfig/) as the last line of its output.
# Settings: OLVEX_WIN_DEPS_CACHE (default /var/cache/olvex-win-deps).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

HOST=x86_64-w64-mingw32
CACHE_ROOT=${OLVEX_WIN_DEPS_CACHE:-/var/cache/olvex-win-deps}
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake
JOBS=$(nproc)

# >>> recipe: what goes into the cache key besides the versions and the toolchain.

# Source package -> the Linux -dev package whose version the Linux build compiles against.
# GnuTLS uses nettle's bundled mini-gmp, so GMP is not built at all.
LIBS=(
  openssl:libssl-dev
  nghttp2:libnghttp2-dev
  nghttp3:libnghttp3-dev
  nettle:nettle-dev
  libtasn1-6:libtasn1-6-dev
  gnutls28:libgnutls28-dev
  ngtcp2:libngtcp2-dev
)
# What each library needs built first; the others build side by side.
declare -A NEEDS=([gnutls28]="nettle libtasn1-6" [ngtcp2]="gnutls28")
# Libraries whose API holds across a major version, with a suite that serves a later version
# when the archive no longer serves the Linux build's own (nghttp3 1.8 of bookworm-backports).
declare -A SAME_MAJOR_FROM=([nghttp3]=trixie-backports)
# Each build_<srcpkg> runs in a subshell inside the unpacked source, and installs into $PREFIX.
recipe_env() {
  export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig PKG_CONFIG_PATH=""
  export CCACHE_NOHASHDIR=1
}

autotools_env() {
  export CC="ccache $HOST-gcc-posix" CXX="ccache $HOST-g++-posix"
  export AR=$HOST-ar RANLIB=$HOST-ranlib STRIP=$HOST-strip
  export CFLAGS="-O2" CXXFLAGS="-O2"
}
configure_static() {
  ./configure --host=$HOST --prefix="$PREFIX" --enable-static --disable-shared "$@"
}
make_j() { make -j"$JOBS" "$@"; }

cmake_static() {
  cmake -S . -B _build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DOLVEX_WIN_DEPS="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DBUILD_TESTING=OFF "$@"
  cmake --build _build -j"$JOBS"
  cmake --install _build
}

build_nettle() {
  autotools_env
  # mini-gmp instead of GMP: GnuTLS's public-key code is all it serves here, and GMP was the
  # slowest library to build.
  configure_static --disable-documentation --disable-openssl --enable-mini-gmp
  make_j
  make install
}

build_libtasn1-6() {
  autotools_env
  configure_static --disable-doc
  make_j -C lib
  make -C lib install
}

build_gnutls28() {
  autotools_env
  # No system-wide priority file: its default, /etc/gnutls/config, would be C:\etc\gnutls\config
  # on Windows, a place any local user may create, and it can weaken every TLS session.
  autoreconf -fi
  # --disable-gcc-warnings: otherwise gnulib turns on -fanalyzer, which is very slow.
  configure_static CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" \
    --with-nettle-mini --disable-gcc-warnings --with-included-unistring --without-p11-kit \
    --without-idn --without-tpm --without-tpm2 --without-zlib --without-brotli --without-zstd \
    --disable-libdane --disable-guile --disable-doc --disable-manpages --disable-gtk-doc \
    --disable-tools --disable-cxx --disable-tests --disable-nls --disable-full-test-suite \
    --with-system-priority-file=
  # The library alone: no command-line programs, tests or documentation.
  make_j -C gl
  make_j -C lib
  make -C lib install
}

build_nghttp2() {
  # Without HAVE_CLOCK_GETTIME=0, nghttp2_time.c refers to a time_now_sec() that mingw lacks.
  cmake_static -DENABLE_LIB_ONLY=ON -DHAVE_CLOCK_GETTIME=0
}

build_nghttp3() {
  cmake_static -DENABLE_LIB_ONLY=ON
}

build_ngtcp2() {
  # OpenSSL 3.0 has no QUIC API: the crypto helper is the GnuTLS one.
  cmake_static -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_BORINGSSL=OFF \
    -DENABLE_PICOTLS=OFF -DENABLE_WOLFSSL=OFF
}

build_openssl() {
  # OpenSSL's Configure adds the cross prefix to CC and friends itself.
  unset CC CXX AR RANLIB STRIP CFLAGS CXXFLAGS
  # The configuration folder is compiled in. Under the build prefix it would become a path like
  # C:\var\cache\..., which any local user may create and fill with an openssl.cnf; OpenSSL's
  # own Windows default is writable by administrators only.
  # Left out: what neither the HTTP/2 tunnel nor the control-plane client uses (old ciphers,
  # engines and providers, DTLS, SRP, certificate transparency, CMS, time stamps).
  ./Configure mingw64 no-shared no-tests no-legacy no-engine no-dso no-comp no-ssl3 no-dtls \
    no-srp no-ct no-cms no-ts no-srtp no-gost no-idea no-md2 no-mdc2 no-rc2 no-rc4 no-rc5 no-bf \
    no-cast no-camellia no-seed no-whirlpool no-aria no-sm2 no-sm3 no-sm4 no-siphash no-ui-console \
    --cross-compile-prefix=$HOST- --prefix="$PREFIX" --libdir=lib \
    --openssldir="C:/Program Files/Common Files/SSL"
  make_j build_libs
  make install_dev
}

# <<< recipe

COMPILER_PKGS=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
               binutils-mingw-w64-x86-64)

log() { printf 'windows-deps: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

source_version() {  # dev-package -> "srcpkg=version"
  dpkg-query -W -f='${source:Package}=${source:Version}' "$1" 2>/dev/null ||
    die "$1 is not installed (scripts/install-deps.sh installs it)"
}

declare -A VERSION=()
for entry in "${LIBS[@]}"; do
  src=${entry%%:*}
  sv=$(source_version "${entry#*:}")
  [ "${sv%%=*}" = "$src" ] || die "${entry#*:} comes from ${sv%%=*}, expected $src"
  VERSION[$src]=${sv#*=}
done

key_input() {
  sed -n '/^# >>> recipe/,/^# <<< recipe/p' "$ROOT/scripts/windows-deps.sh" | sha256sum | cut -d' ' -f1
  sha256sum "$TOOLCHAIN" | cut -d' ' -f1
  for entry in "${LIBS[@]}"; do echo "${entry%%:*}=${VERSION[${entry%%:*}]}"; done
  dpkg-query -W -f='${Package}=${Version}\n' "${COMPILER_PKGS[@]}"
}
KEY=$(key_input | sha256sum | cut -c1-16)
PREFIX=$CACHE_ROOT/$KEY
STAMPS=$PREFIX/.built

if [ -f "$PREFIX/.complete" ]; then
  log "cached: $PREFIX"
  echo "$PREFIX"
  exit 0
fi

mkdir -p "$CACHE_ROOT" "$STAMPS"
# One builder per key at a time (a test run may start a build while another is running).
exec 9>"$CACHE_ROOT/$KEY.lock"
flock 9
if [ -f "$PREFIX/.complete" ]; then
  log "cached: $PREFIX"
  echo "$PREFIX"
  exit 0
fi
key_input >"$PREFIX/.key"

WORK=$PREFIX/.work
DOWNLOADS=$CACHE_ROOT/downloads
mkdir -p "$WORK" "$DOWNLOADS"

# ---------------------------------------------------------------------------------------------
# Fetching: a temporary deb-src entry next to the deb entries, removed again whatever happens.

SRC_ENTRY=/etc/apt/sources.list.d/olvex-win-deps-src.sources
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

remove_src_entry() { $SUDO rm -f "$SRC_ENTRY"; }

# The Debian bookworm "deb" entries, as deb-src stanzas with the same URIs, Suites, Components
# and Signed-By. One-line entries of sources.list are converted too. The suites of
# SAME_MAJOR_FROM get one stanza more, with the URIs and Signed-By of the main archive's entry.
deb_src_stanzas() {
  local f extra
  extra=$(printf '%s\n' "${SAME_MAJOR_FROM[@]}" | sort -u | tr '\n' ' ')
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$SRC_ENTRY" ] || continue
    awk -v extra="$extra" 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; signed = ""; off = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = $i
          if ($i ~ /^URIs:/) uris = $i
          if ($i ~ /^Signed-By:/) signed = $i
          if ($i ~ /^Enabled:[ \t]*no/) off = 1
        }
        if (!off && types ~ /[ \t]deb([ \t]|$)/ && $0 ~ /(^|\n)Suites:[^\n]*bookworm([ \t]|$)/ &&
            uris ~ /\/debian\/?([ \t]|$)/) {
          printf "Types: deb-src\n%s\nSuites: %s\nComponents: main\n%s\n\n", uris, extra, signed
          exit
        }
      }' "$f"
  done | awk 'BEGIN { RS = ""; ORS = "\n\n" } NR == 1'
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$SRC_ENTRY" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; out = ""; off = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^#/) continue
          if ($i ~ /^Types:/) { types = $i; continue }
          if ($i ~ /^Enabled:[ \t]*no/) off = 1
          out = out $i "\n"
        }
        if (!off && types ~ /[ \t]deb([ \t]|$)/ && out ~ /(^|\n)Suites:[^\n]*bookworm/)
          printf "Types: deb-src\n%s\n", out
      }' "$f"
  done
  [ -f /etc/apt/sources.list ] || return 0
  awk '$1 == "deb" && /bookworm/ {
      signed = ""; i = 2
      if ($2 ~ /^\[/) {
        for (; i <= NF; i++) {
          if ($i ~ /^\[?signed-by=/) { signed = $i; sub(/^\[?signed-by=/, "", signed); sub(/\]$/, "", signed) }
          if ($i ~ /\]$/) { i++; break }
        }
      }
      comps = ""; for (j = i + 2; j <= NF; j++) comps = comps " " $j
      printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n", $i, $(i + 1), comps
      if (signed != "") printf "Signed-By: %s\n", signed
      printf "\n"
    }' /etc/apt/sources.list
}

# Which version to build: the one the Linux build uses or, once the archive has replaced it
# (stable and security updates), the newest of the same major.minor series that the archive
# really serves; for the libraries of SAME_MAJOR_FROM, the newest later one of the same major.
series() {  # version [fields] -> epoch and major.minor (or major) of the upstream version
  local v=$1 epoch=""
  case $v in *:*) epoch=${v%%:*}:; v=${v#*:} ;; esac
  v=${v%-*}
  echo "$epoch$(echo "$v" | cut -d. -f1-"${2:-2}")"
}
upstream_of() { local v=${1#*:}; echo "${v%-*}"; }

source_versions() {  # srcpkg, apt options... -> every version the deb-src indices list
  apt-cache "${@:2}" showsrc "$1" |
    awk -v src="$1" '/^Package:/ { p = $2 } /^Version:/ && p == src { print $2 }' | sort -u
}

candidates() {  # srcpkg, apt options... -> versions to try, best first
  local src=$1 want=${VERSION[$1]} v s sorted=() next inserted fields=2
  [ -z "${SAME_MAJOR_FROM[$src]:-}" ] || fields=1
  while read -r v; do
    [ "$v" = "$want" ] && { echo "$v"; continue; }
    [ "$(series "$v" $fields)" = "$(series "$want" $fields)" ] || continue
    dpkg --compare-versions "$v" gt "$want" || [ $fields = 2 ] || continue
    next=() inserted=0
    for s in "${sorted[@]}"; do
      if [ $inserted = 0 ] && dpkg --compare-versions "$v" gt "$s"; then next+=("$v"); inserted=1; fi
      next+=("$s")
    done
    [ $inserted = 1 ] || next+=("$v")
    sorted=("${next[@]}")
  done < <(source_versions "$@")
  [ ${#sorted[@]} -eq 0 ] || printf '%s\n' "${sorted[@]}"
}

orig_checksum() {  # srcpkg version apt-options... -> "sha256 file" of the upstream tarball
  apt-cache "${@:3}" showsrc "$1" | awk -v src="$1" -v ver="$2" '
    /^Package:/ { p = $2 } /^Version:/ { v = $2 }
    /^Checksums-Sha256:/ { c = (p == src && v == ver); next }
    /^[^ ]/ { c = 0 }
    c && $3 ~ /\.orig\.tar\.[a-z0-9]+$/ { print $1, $3 }'
}

# Fills BUILD_VERSION and SOURCE_KIND ("debian": .dsc with Debian's patches; "upstream": only
# the upstream tarball, checked against the signed index) and lists the rest in UNAVAILABLE.
fetch_one() {  # srcpkg, apt options...
  local src=$1 v sum file
  shift
  local tried=()
  mapfile -t tried < <(candidates "$src" "$@")
  for v in "${tried[@]}"; do
    if (cd "$DOWNLOADS" && $SUDO apt-get "$@" source --download-only -qq "$src=$v") \
         >>"$WORK/apt-source.log" 2>&1; then
      [ "$v" = "${VERSION[$src]}" ] ||
        log "$src ${VERSION[$src]} is not served by the archive; building $v"
      BUILD_VERSION[$src]=$v SOURCE_KIND[$src]=debian
      return
    fi
  done
  for v in "${tried[@]}"; do
    read -r sum file < <(orig_checksum "$src" "$v" "$@") || continue
    if [ -f "$DOWNLOADS/$file" ] && echo "$sum  $DOWNLOADS/$file" | sha256sum -c --quiet - 2>/dev/null
    then
      log "$src $v: the archive serves only its upstream tarball; building it without Debian's patches"
      BUILD_VERSION[$src]=$v SOURCE_KIND[$src]=upstream
      return
    fi
  done
  log "$src ${VERSION[$src]}: the archive lists it but serves no source of it or its series"
  UNAVAILABLE+=("$src")
}

fetch_sources() {  # srcpkg...
  [ $# -gt 0 ] || return 0
  trap remove_src_entry EXIT
  trap 'exit 130' INT TERM
  deb_src_stanzas | $SUDO tee "$SRC_ENTRY" >/dev/null
  grep -q '^Types: deb-src' "$SRC_ENTRY" || die "no Debian bookworm deb entries to mirror as deb-src"
  # Only the new entry is refreshed; the other package lists are left as they are.
  local opts=(-o "Dir::Etc::sourcelist=$SRC_ENTRY" -o "Dir::Etc::sourceparts=-"
              -o "APT::Get::List-Cleanup=0") src
  log "apt-get update (deb-src)"
  $SUDO apt-get "${opts[@]}" update -qq >"$WORK/apt-update.log" 2>&1 ||
    { cat "$WORK/apt-update.log" >&2; die "apt-get update failed"; }
  for src in "$@"; do
    log "apt-get source $src"
    fetch_one "$src" "${opts[@]}"
  done
  remove_src_entry
  trap - EXIT INT TERM
}

source_file() {  # srcpkg -> its .dsc, or its upstream tarball
  local v=${BUILD_VERSION[$1]} f
  if [ "${SOURCE_KIND[$1]}" = debian ]; then
    echo "$DOWNLOADS/${1}_${v#*:}.dsc"
  else
    for f in "$DOWNLOADS/${1}_$(upstream_of "$v").orig.tar."*; do
      case $f in *.asc) ;; *) echo "$f"; return ;; esac
    done
  fi
}

# Versions chosen by an earlier, interrupted run of this key are kept.
declare -A BUILD_VERSION=() SOURCE_KIND=()
UNAVAILABLE=()
if [ -f "$PREFIX/.versions" ]; then
  while read -r src v kind; do BUILD_VERSION[$src]=$v SOURCE_KIND[$src]=$kind; done \
    <"$PREFIX/.versions"
fi
need=()
for entry in "${LIBS[@]}"; do
  src=${entry%%:*}
  [ -f "$STAMPS/$src" ] && continue
  [ -n "${BUILD_VERSION[$src]:-}" ] && [ -f "$(source_file "$src")" ] || need+=("$src")
done
fetch_sources "${need[@]}"
for src in "${!BUILD_VERSION[@]}"; do
  echo "$src ${BUILD_VERSION[$src]} ${SOURCE_KIND[$src]}"
done | sort >"$PREFIX/.versions"

unpack() {  # srcpkg -> unpacked folder (fresh, with Debian's patches applied when there are)
  local dir=$WORK/$1 file
  file=$(source_file "$1")
  rm -rf "$dir"
  if [ "${SOURCE_KIND[$1]}" = debian ]; then
    dpkg-source -x "$file" "$dir" >"$WORK/$1.unpack.log" 2>&1 ||
      { cat "$WORK/$1.unpack.log" >&2; die "dpkg-source -x $1 failed"; }
  else
    mkdir -p "$dir"
    tar -xf "$file" -C "$dir" --strip-components=1
  fi
  echo "$dir"
}

# ---------------------------------------------------------------------------------------------
# Building what is missing.

# Each library is a job of its own, started once what it needs is built. Inside "if" or "||"
# bash ignores set -e, so each job runs its steps under set -e itself and a failed step
# (autoreconf, configure) stops it at once.
start_build() {  # srcpkg
  local dir
  log "building $1 ${BUILD_VERSION[$1]} (${SOURCE_KIND[$1]} source)"
  dir=$(unpack "$1")
  (
    set -e
    cd "$dir"
    recipe_env
    "build_$1"
    # The CPU time of the build's processes (the second line), for the log.
    times >"$WORK/$1.times"
    rm -rf "$dir"
  ) >"$WORK/$1.log" 2>&1 &
  JOB_OF[$!]=$1
  STARTED[$1]=$SECONDS
}
seconds_of() { awk -v t="$1" 'BEGIN { split(t, a, /[ms]/); printf "%d", a[1] * 60 + a[2] }'; }
ready_to_start() {  # srcpkg: not built, not running, and everything it needs built
  local need
  [ ! -f "$STAMPS/$1" ] && [ -n "${BUILD_VERSION[$1]:-}" ] || return 1
  [[ " ${RUNNING[*]} " != *" $1 "* ]] || return 1
  for need in ${NEEDS[$1]:-}; do [ -f "$STAMPS/$need" ] || return 1; done
}

total_start=$SECONDS
declare -A JOB_OF=() STARTED=()
RUNNING=()
while :; do
  for entry in "${LIBS[@]}"; do
    src=${entry%%:*}
    if ready_to_start "$src"; then
      start_build "$src"
      RUNNING+=("$src")
    fi
  done
  [ ${#RUNNING[@]} -gt 0 ] || break
  rc=0
  wait -n -p done_pid || rc=$?
  src=${JOB_OF[$done_pid]}
  left=()
  for r in "${RUNNING[@]}"; do [ "$r" = "$src" ] || left+=("$r"); done
  RUNNING=("${left[@]}")
  if [ "$rc" != 0 ]; then
    tail -n 60 "$WORK/$src.log" >&2
    kill $(jobs -p) 2>/dev/null || true
    die "$src failed (full log: $WORK/$src.log)"
  fi
  touch "$STAMPS/$src"
  read -r user sys < <(tail -n 1 "$WORK/$src.times")
  log "built $src in $((SECONDS - STARTED[$src])) s (CPU $(seconds_of "$user") s user," \
    "$(seconds_of "$sys") s system)"
done
if [ ${#UNAVAILABLE[@]} -gt 0 ]; then
  log "incomplete after $((SECONDS - total_start)) s: no source for ${UNAVAILABLE[*]}"
  echo "$PREFIX"
  exit 3
fi
rm -rf "$WORK"
touch "$PREFIX/.complete"
log "all libraries built in $((SECONDS - total_start)) s: $PREFIX"
echo "$PREFIX"
