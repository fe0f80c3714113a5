#!/usr/bin/env bash
# Builds the Windows x86-64 program build-win/dravo.exe with mingw-w64, in one command:
#   1. installs the cross toolchain, zlib for mingw and wine (install-windows-deps.sh);
#   2. builds a static libcurl for mingw (HTTP and HTTPS over Schannel, zlib, nothing
#      else) from Debian's own curl source package, once: the result is kept in
#      $DRAVO_WIN_DEPS (default /var/cache/dravo-win-deps), keyed by curl's version;
#   3. cross-builds the program, statically linked, and checks that it imports
#      nothing but Windows system DLLs;
#   4. packs build-win/dravo-<version>-windows-x86_64.zip: the exe, the guide for
#      Windows users (README.txt) and the PowerShell completion script, which the exe
#      writes itself, run under wine (scripts/wine-env.sh; DRAVO_WINEPREFIX names the
#      prefix).
# DRAVO_WERROR=ON makes warnings errors, as in scripts/build.sh; DRAVO_DEPS_READY=1 skips
# step 1, when the caller has run it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
DEPS=${DRAVO_WIN_DEPS:-/var/cache/dravo-win-deps}
TRIPLE=x86_64-w64-mingw32
JOBS=$(nproc)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

[ "${DRAVO_DEPS_READY:-}" = 1 ] || bash scripts/install-windows-deps.sh

gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)

# --- libcurl -----------------------------------------------------------------------
# The version of Debian's curl that the configured sources offer; the source package
# of that exact version is built (scripts/debian-source.sh fetches it).
. scripts/debian-source.sh
CURL_VERSION=$(debian_version libcurl4)
if [ -z "$CURL_VERSION" ]; then
  $SUDO apt-get update -qq
  CURL_VERSION=$(debian_version libcurl4)
fi
[ -n "$CURL_VERSION" ] || { echo "build-windows: cannot tell Debian's curl version" >&2; exit 1; }
CURL_PREFIX="$DEPS/curl-$CURL_VERSION-$TRIPLE"

build_curl() {
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/dravo-curl.XXXXXX")
  debian_source "$work" "curl=$CURL_VERSION"
  local src
  src=$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -n1)
  [ -n "$src" ] || { echo "build-windows: curl source not unpacked" >&2; return 1; }

  # HTTP and HTTPS (Schannel) with zlib, proxies included; every other protocol,
  # TLS backend and optional library off.
  cmake -S "$src" -B "$work/build" "${gen[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$work/install" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_DICT=ON \
    -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_IMAP=ON \
    -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_SMB=ON \
    -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_FILE=ON -DCURL_DISABLE_COOKIES=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF -DCURL_USE_BEARSSL=OFF \
    -DCURL_USE_WOLFSSL=OFF -DCURL_USE_NSS=OFF -DCURL_USE_GNUTLS=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF \
    -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DENABLE_ARES=OFF -DCURL_ZLIB=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DZLIB_INCLUDE_DIR=/usr/$TRIPLE/include -DZLIB_LIBRARY=/usr/$TRIPLE/lib/libz.a \
    >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; return 1; }
  cmake --build "$work/build" -j"$JOBS" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; return 1; }
  cmake --install "$work/build" >/dev/null
  # Its licence travels with every exe it is built into (LICENSES.txt of the zip).
  cp "$src/COPYING" "$work/install/COPYING"
  $SUDO mkdir -p "$DEPS"
  $SUDO rm -rf "$CURL_PREFIX"
  $SUDO cp -a "$work/install" "$CURL_PREFIX"
  echo "$CURL_VERSION" | $SUDO tee "$CURL_PREFIX/.complete" >/dev/null
  rm -rf "$work"
}

if [ -f "$CURL_PREFIX/.complete" ] && [ -f "$CURL_PREFIX/COPYING" ]; then
  echo "build-windows: reusing libcurl $CURL_VERSION from $CURL_PREFIX"
else
  echo "build-windows: building libcurl $CURL_VERSION for $TRIPLE into $CURL_PREFIX"
  t0=$(date +%s)
  build_curl
  echo "build-windows: libcurl built in $(($(date +%s) - t0)) s"
fi

# --- the program ------------------------------------------------------------------
if [ ! -f build-win/CMakeCache.txt ]; then
  cmake -S . -B build-win "${gen[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$CURL_PREFIX" \
    -DDRAVO_BUILD_TESTS=OFF -DDRAVO_WERROR="${DRAVO_WERROR:-OFF}" >/dev/null
else
  cmake -S . -B build-win -DCMAKE_PREFIX_PATH="$CURL_PREFIX" -DDRAVO_WERROR="${DRAVO_WERROR:-OFF}" >/dev/null
fi
cmake --build build-win -j"$JOBS"

# The import table may name Windows' own DLLs only.
allowed='^(kernel32|user32|advapi32|ws2_32|crypt32|bcrypt|secur32|shell32|ole32|ntdll|msvcrt|ucrtbase|normaliz|iphlpapi|wldap32|rpcrt4|userenv|dnsapi|api-ms-win-[a-z0-9-]+)\.dll$'
dlls=$($TRIPLE-objdump -p build-win/dravo.exe | sed -n 's/^[[:space:]]*DLL Name: //p')
bad=$(echo "$dlls" | tr 'A-Z' 'a-z' | grep -vE "$allowed" || true)
if [ -n "$bad" ]; then
  echo "build-windows: dravo.exe imports DLLs that Windows does not ship: $bad" >&2
  exit 1
fi
echo "build-windows: built build-win/dravo.exe (imports: $(echo $dlls))"

# --- the zip for Windows users -------------------------------------------------------
(
  . scripts/wine-env.sh
  mkdir -p build-win/completions
  wine build-win/dravo.exe completion powershell </dev/null >build-win/completions/dravo.ps1.part
  [ -s build-win/completions/dravo.ps1.part ] || { echo "build-windows: no PowerShell completion script" >&2; exit 1; }
  mv build-win/completions/dravo.ps1.part build-win/completions/dravo.ps1
)
rm -f build-win/dravo-*-windows-x86_64.zip
(cd build-win && cpack -G ZIP >cpack.log 2>&1) || { cat build-win/cpack.log >&2; exit 1; }
echo "build-windows: packed $(ls build-win/dravo-*-windows-x86_64.zip)"
