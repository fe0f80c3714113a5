#!/usr/bin/env bash
# Installs what the static Linux build (scripts/build-linux-static.sh) and its tests need, on
# top of scripts/install-deps.sh: the aarch64 cross toolchain (with its static C library),
# qemu's user-mode emulator to run that executable here, and the tools to unpack and build
# Debian's source packages of zlib, OpenSSL, c-ares and curl. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
PKGS=(
  cmake ninja-build make perl dpkg-dev xz-utils binutils file
  gcc-aarch64-linux-gnu g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
  qemu-user-static
)
. "$(dirname "$0")/apt-ensure.sh"
ensure_packages "${PKGS[@]}"
exit 0
