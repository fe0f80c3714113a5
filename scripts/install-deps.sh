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
  tinyproxy microsocks nginx-light openssl ca-certificates
  zsh fish bash-completion
  iproute2 util-linux hyperfine time curl
  dpkg-dev fakeroot file lintian
)
. "$(dirname "$0")/apt-ensure.sh"
nginx_present=0
dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q "install ok installed" && nginx_present=1
ensure_packages "${PKGS[@]}"
# nginx's package may start a system-wide server when it is installed; the tests start
# their own, each with its own configuration, inside a private network namespace.
if [ "$nginx_present" = 0 ]; then
  if command -v systemctl >/dev/null 2>&1; then
    $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
  else
    $SUDO invoke-rc.d nginx stop >/dev/null 2>&1 || true
  fi
fi
# tinyproxy's package starts a system-wide daemon; the tests start their own.
# It is stopped through its own service script (by the pid file it wrote), never by name.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now tinyproxy >/dev/null 2>&1 || true; fi
$SUDO invoke-rc.d tinyproxy stop >/dev/null 2>&1 || true
exit 0
