#!/usr/bin/env bash
# Installs every build and test dependency on a fresh Debian 12 machine. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

PKGS=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-dev llvm
  zlib1g-dev libcurl4-openssl-dev libgtest-dev googletest
  python3 python3-pytest python3-werkzeug
  zip unzip p7zip-full 7zip pigz libarchive-tools bindfs btrfs-progs openjdk-17-jre-headless golang-go
  tinyproxy microsocks nginx-light openssl ca-certificates
  zsh fish bash-completion
  iproute2 util-linux hyperfine time curl strace
  dpkg-dev fakeroot file lintian scdoc man-db groff-base
  unicode-data
)
. "$(dirname "$0")/apt-ensure.sh"

# Packages whose installation starts a system-wide service that the tests do not use
# (they start their own, each with its own configuration and port, inside a private
# network namespace), as package:service. Such a service is stopped, and kept from
# starting at boot, only when this run installed its package: one that was there before
# is someone else's and is left as it is. Nothing is ever stopped by name.
SERVICES=(nginx-light:nginx tinyproxy:tinyproxy)
installed_before=()
for entry in "${SERVICES[@]}"; do
  dpkg-query -W -f='${Status}' "${entry%%:*}" 2>/dev/null | grep -q "install ok installed" &&
    installed_before+=("${entry%%:*}")
done

ensure_packages "${PKGS[@]}"

for entry in "${SERVICES[@]}"; do
  pkg=${entry%%:*} service=${entry#*:}
  [[ " ${installed_before[*]} " == *" $pkg "* ]] && continue
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now "$service" >/dev/null 2>&1 || true
  else
    $SUDO invoke-rc.d "$service" stop >/dev/null 2>&1 || true
  fi
done
exit 0
