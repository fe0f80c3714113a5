#!/usr/bin/env bash
# Installs what the Windows cross build and its tests under wine need, on top of
# scripts/install-deps.sh: the mingw-w64 toolchain (posix threads), zlib for mingw,
# wine, and the tools to unpack Debian's curl source package. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

PKGS=(
  cmake ninja-build make dpkg-dev xz-utils python3 python3-pytest
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev
  wine wine64
)
. "$(dirname "$0")/apt-ensure.sh"
ensure_packages "${PKGS[@]}"

# Nothing system-wide is changed beyond installing these packages: the build names the
# posix-thread flavour of the cross compiler (x86_64-w64-mingw32-g++-posix, which gives
# std::thread and std::mutex) itself, in cmake/mingw-w64.cmake, so the machine's
# alternatives for the mingw compilers stay as they are.
exit 0
