#!/usr/bin/env bash
# Builds dravo for Linux as one static executable per architecture, in one command:
#   build-static/x86_64/dravo and build-static/aarch64/dravo (the latter cross-built with
#   Debian's gcc-aarch64-linux-gnu), each needing no shared library and no interpreter.
#   1. installs the cross toolchain and qemu-user-static (install-linux-static-deps.sh);
#   2. builds the libraries, static, from Debian's own source packages of the versions the
#      configured sources offer, once per architecture: zlib, OpenSSL, c-ares (the resolver
#      libcurl asks: it reads /etc/hosts and /etc/resolv.conf itself, so no loadable module
#      of the C library is needed) and libcurl with http and https only. The result is kept
#      in $DRAVO_LINUX_DEPS (default /var/cache/dravo-linux-static-deps), keyed by the four
#      versions (third_party/<library>/ORIGIN.md says how each is configured);
#   3. builds the program against them, linked statically, and checks with readelf that
#      it names no shared library and no interpreter;
#   4. packs build-static/dravo-<version>-linux-<arch>.tar.gz: the executable, dravo.1, the
#      completion scripts, LICENSES.txt and README.txt.
# DRAVO_WERROR=ON makes warnings errors, as in scripts/build.sh; DRAVO_DEPS_READY=1 skips
# step 1, when the caller has run it. DRAVO_STATIC_ARCHS picks architectures (default
# "x86_64 aarch64").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
DEPS=${DRAVO_LINUX_DEPS:-/var/cache/dravo-linux-static-deps}
ARCHS=${DRAVO_STATIC_ARCHS:-x86_64 aarch64}
OUT=build-static
JOBS=$(nproc)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

[ "${DRAVO_DEPS_READY:-}" = 1 ] || bash scripts/install-linux-static-deps.sh
. scripts/debian-source.sh

gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)

# --- the versions ------------------------------------------------------------------
versions() {
  ZLIB_VERSION=$(debian_version zlib1g)
  SSL_VERSION=$(debian_version libssl3)
  ARES_VERSION=$(debian_version libc-ares2)
  CURL_VERSION=$(debian_version libcurl4)
}
versions
if [ -z "$ZLIB_VERSION" ] || [ -z "$SSL_VERSION" ] || [ -z "$ARES_VERSION" ] || [ -z "$CURL_VERSION" ]; then
  $SUDO apt-get update -qq
  versions
fi
for v in "$ZLIB_VERSION" "$SSL_VERSION" "$ARES_VERSION" "$CURL_VERSION"; do
  [ -n "$v" ] || { echo "build-linux-static: cannot tell the Debian versions of the libraries" >&2; exit 1; }
done
# The folder name of one architecture's libraries: the four versions (an epoch's ':' is
# no character for a path list) and the recipe's own revision, raised when the way they
# are configured below changes.
RECIPE=3
key="r$RECIPE-zlib$ZLIB_VERSION-openssl$SSL_VERSION-cares$ARES_VERSION-curl$CURL_VERSION"
key=${key//:/_}

triple_of() {
  case $1 in
    x86_64) echo x86_64-linux-gnu ;;
    aarch64) echo aarch64-linux-gnu ;;
    *) echo "build-linux-static: unknown architecture $1" >&2; return 1 ;;
  esac
}

# --- the libraries -------------------------------------------------------------------
# Builds the four libraries for one architecture into $prefix, from the unpacked sources
# in $src_root. They are installed where they stay (the CMake files of libcurl name its
# libraries by their paths); the .complete mark is written last.
build_libs() {
  local arch=$1 src_root=$2 work=$3 prefix=$4
  local triple cc cross=() ossl_target toolchain=()
  triple=$(triple_of "$arch")
  if [ "$arch" = x86_64 ]; then
    cc=gcc ossl_target=linux-x86_64
  else
    cc=$triple-gcc ossl_target=linux-aarch64 cross=(--cross-compile-prefix="$triple-")
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake")
  fi
  local flags="-O2 -fPIE -fstack-protector-strong -D_FORTIFY_SOURCE=2"
  mkdir -p "$prefix/licenses"

  # zlib: the static library only.
  local z
  z=$(find "$src_root" -maxdepth 1 -type d -name 'zlib-*' | head -n1)
  cp -a "$z" "$work/zlib"
  (cd "$work/zlib" && CC=$cc CFLAGS="$flags" ./configure --static --prefix="$prefix" >"$work/zlib.log" 2>&1 &&
    make -j"$JOBS" libz.a >>"$work/zlib.log" 2>&1 && make install >>"$work/zlib.log" 2>&1) ||
    { tail -n 40 "$work/zlib.log" >&2; return 1; }
  cp "$z/LICENSE" "$prefix/licenses/zlib.txt"

  # OpenSSL: libssl and libcrypto, static, without loadable modules or engines; its
  # configuration file is looked for where Debian keeps it (/etc/ssl/openssl.cnf).
  local o
  o=$(find "$src_root" -maxdepth 1 -type d -name 'openssl-*' | head -n1)
  cp -a "$o" "$work/openssl"
  (cd "$work/openssl" && ./Configure "$ossl_target" "${cross[@]}" --prefix="$prefix" --libdir=lib \
    --openssldir=/etc/ssl no-shared no-module no-dso no-engine no-tests no-comp no-ssl3 no-weak-ssl-ciphers \
    no-legacy -fPIE -fstack-protector-strong -D_FORTIFY_SOURCE=2 >"$work/openssl.log" 2>&1 &&
    make -j"$JOBS" build_libs >>"$work/openssl.log" 2>&1 && make install_dev >>"$work/openssl.log" 2>&1) ||
    { tail -n 40 "$work/openssl.log" >&2; return 1; }
  cp "$o/LICENSE.txt" "$prefix/licenses/openssl.txt"

  # c-ares: the static library, position independent.
  local a
  a=$(find "$src_root" -maxdepth 1 -type d -name 'c-ares-*' | head -n1)
  cmake -S "$a" -B "$work/cares" "${gen[@]}" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_STATIC_PIC=ON -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF \
    >"$work/cares.log" 2>&1 &&
    cmake --build "$work/cares" -j"$JOBS" >>"$work/cares.log" 2>&1 && cmake --install "$work/cares" >/dev/null ||
    { tail -n 40 "$work/cares.log" >&2; return 1; }
  cp "$a/LICENSE.md" "$prefix/licenses/c-ares.txt"

  # libcurl: HTTP and HTTPS (OpenSSL) with zlib and c-ares, proxies included; every other
  # protocol, TLS backend and optional library off. No certificate place is built in:
  # the program always names its own (src/platform/trust_choice.cpp).
  local c
  c=$(find "$src_root" -maxdepth 1 -type d -name 'curl-*' | head -n1)
  cmake -S "$c" -B "$work/curl" "${gen[@]}" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/$triple" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_DICT=ON \
    -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_IMAP=ON \
    -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_SMB=ON \
    -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_FILE=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NETRC=ON \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_USE_MBEDTLS=OFF -DCURL_USE_BEARSSL=OFF -DCURL_USE_WOLFSSL=OFF -DCURL_USE_NSS=OFF -DCURL_USE_GNUTLS=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF \
    -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DENABLE_ARES=ON -DCURL_ZLIB=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    -DCARES_INCLUDE_DIR="$prefix/include" -DCARES_LIBRARY="$prefix/lib/libcares.a" \
    >"$work/curl.log" 2>&1 || { tail -n 40 "$work/curl.log" >&2; return 1; }
  cmake --build "$work/curl" -j"$JOBS" >>"$work/curl.log" 2>&1 || { tail -n 40 "$work/curl.log" >&2; return 1; }
  cmake --install "$work/curl" >/dev/null
  cp "$c/COPYING" "$prefix/licenses/curl.txt"
}

need_build=()
for arch in $ARCHS; do
  triple_of "$arch" >/dev/null
  if [ -f "$DEPS/$arch-$key/.complete" ]; then
    echo "build-linux-static: reusing the $arch libraries from $DEPS/$arch-$key"
  else
    need_build+=("$arch")
  fi
done
if [ "${#need_build[@]}" -gt 0 ]; then
  t0=$(date +%s)
  work=$(mktemp -d "${TMPDIR:-/tmp}/dravo-static.XXXXXX")
  echo "build-linux-static: fetching the sources of zlib $ZLIB_VERSION, openssl $SSL_VERSION," \
    "c-ares $ARES_VERSION, curl $CURL_VERSION"
  debian_source "$work/src" "zlib=$ZLIB_VERSION" "openssl=$SSL_VERSION" "c-ares=$ARES_VERSION" "curl=$CURL_VERSION"
  for arch in "${need_build[@]}"; do
    echo "build-linux-static: building the $arch libraries into $DEPS/$arch-$key"
    mkdir -p "$work/$arch"
    $SUDO rm -rf "$DEPS/$arch-$key"
    $SUDO mkdir -p "$DEPS/$arch-$key"
    [ -z "$SUDO" ] || $SUDO chown "$(id -u):$(id -g)" "$DEPS/$arch-$key"
    build_libs "$arch" "$work/src" "$work/$arch" "$DEPS/$arch-$key"
    echo "$key" >"$DEPS/$arch-$key/.complete"
  done
  rm -rf "$work"
  echo "build-linux-static: libraries built in $(($(date +%s) - t0)) s"
fi

# --- the program ---------------------------------------------------------------------
VERSION=$(sed -n 's/^project(dravo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
build_program() {
  local arch=$1 prefix="$DEPS/$arch-$key" dir="$OUT/$arch" toolchain=()
  [ "$arch" = x86_64 ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake")
  local config=(
    -DCMAKE_PREFIX_PATH="$prefix" -DDRAVO_WERROR="${DRAVO_WERROR:-OFF}"
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a"
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON
  )
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" "${gen[@]}" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DDRAVO_BUILD_TESTS=OFF \
      -DDRAVO_STATIC=ON "${config[@]}" >/dev/null
  else
    cmake -S . -B "$dir" "${config[@]}" >/dev/null
  fi
  cmake --build "$dir" -j"$JOBS"
  # Static: no shared library named, no interpreter asked for.
  local needed interp
  needed=$(readelf -d "$dir/dravo" | grep -c '(NEEDED)' || true)
  interp=$(readelf -l "$dir/dravo" | grep -c 'INTERP' || true)
  if [ "$needed" != 0 ] || [ "$interp" != 0 ]; then
    echo "build-linux-static: $dir/dravo is not static: $needed NEEDED, $interp INTERP" >&2
    readelf -d "$dir/dravo" | grep NEEDED >&2 || true
    return 1
  fi
  echo "build-linux-static: built $dir/dravo ($(stat -c %s "$dir/dravo") bytes; readelf: no NEEDED, no INTERP)"
}

# The tarball: one folder dravo-<version>-linux-<arch>/ holding the executable, dravo.1,
# the completion scripts, LICENSES.txt and README.txt. Its bytes depend on the files only
# (names sorted, owner root, the times of the last commit).
pack() {
  local arch=$1 dir="$OUT/$arch" name="dravo-$VERSION-linux-$arch"
  local stage="$OUT/stage/$name" prefix="$DEPS/$arch-$key"
  rm -rf "$OUT/stage" && mkdir -p "$stage/completions"
  local strip=strip
  [ "$arch" = x86_64 ] || strip="$(triple_of "$arch")-strip"
  install -m 0755 "$dir/dravo" "$stage/dravo"
  "$strip" "$stage/dravo"
  install -m 0644 "$dir/doc/dravo.1" "$stage/dravo.1"
  local shell
  for shell in bash zsh fish; do
    "$OUT/x86_64/dravo" completion "$shell" >"$stage/completions/dravo.$shell"
  done
  sed -e "s/@VERSION@/$VERSION/g" -e "s/@ARCH@/$arch/g" docs/linux-static-guide.txt >"$stage/README.txt"
  licenses "$arch" "$prefix" >"$stage/LICENSES.txt"
  local when
  when=$(git log -1 --format=%ct 2>/dev/null || echo 0)
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$when" -C "$OUT/stage" -cf - "$name" |
    gzip -9n >"$OUT/$name.tar.gz"
  rm -rf "$OUT/stage"
  echo "build-linux-static: packed $OUT/$name.tar.gz ($(stat -c %s "$OUT/$name.tar.gz") bytes)"
}

# LICENSES.txt: the licence of every library linked into the executable, each under a
# heading: the texts of the sources they were built from, and Debian's copyright records
# of the C library and the compiler's runtime (static glibc; libstdc++ and libgcc are
# under the GCC Runtime Library Exception).
licenses() {
  local arch=$1 prefix=$2 libc_doc=/usr/share/doc/libc6/copyright gcc_doc=/usr/share/doc/libstdc++-12-dev/copyright
  if [ "$arch" = aarch64 ]; then
    libc_doc=/usr/share/doc/libc6-dev-arm64-cross/copyright
    gcc_doc=/usr/share/doc/libstdc++-12-dev-arm64-cross/copyright
  fi
  echo "dravo $VERSION for Linux $arch: the licences of the libraries built into the executable."
  notice "libdeflate 1.14, Debian's source package with our change (third_party/libdeflate)" \
    third_party/libdeflate/COPYING
  notice "libcurl $CURL_VERSION, built from Debian's source package" "$prefix/licenses/curl.txt"
  notice "OpenSSL $SSL_VERSION, built from Debian's source package" "$prefix/licenses/openssl.txt"
  notice "c-ares $ARES_VERSION, built from Debian's source package" "$prefix/licenses/c-ares.txt"
  notice "zlib $ZLIB_VERSION, built from Debian's source package" "$prefix/licenses/zlib.txt"
  notice "the GNU C Library, as Debian records it" "$libc_doc"
  notice "the GCC runtime libraries (libstdc++, libgcc), as Debian records them" "$gcc_doc"
}
notice() {
  [ -s "$2" ] || { echo "build-linux-static: no licence text for $1 ($2)" >&2; return 1; }
  printf '\n\n==== %s ====\n\n' "$1"
  cat "$2"
}

# x86_64 first: its executable writes the completion scripts of both tarballs.
for arch in x86_64 aarch64; do
  [[ " $ARCHS " == *" $arch "* ]] || continue
  build_program "$arch"
done
[ -x "$OUT/x86_64/dravo" ] || { echo "build-linux-static: the tarballs need the x86_64 executable" >&2; exit 1; }
for arch in $ARCHS; do
  pack "$arch"
done
