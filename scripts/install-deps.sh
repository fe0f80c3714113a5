#!/usr/bin/env bash
# Installs every build and test dependency on a fresh Debian 12 machine. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

PKGS=(
  build-essential cmake ninja-build pkg-config git
  zlib1g-dev libcurl4-openssl-dev libgtest-dev googletest
  python3 python3-pytest python3-werkzeug
  zip unzip p7zip-full libarchive-tools bindfs
  tinyproxy microsocks
  zsh fish bash-completion
  iproute2 util-linux hyperfine time curl
  dpkg-dev fakeroot file lintian
)
. "$(dirname "$0")/apt-ensure.sh"
ensure_packages "${PKGS[@]}"
# tinyproxy's package starts a system-wide daemon; the tests start their own.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now tinyproxy >/dev/null 2>&1 || true; fi
$SUDO pkill -x tinyproxy >/dev/null 2>&1 || true
exit 0
