#!/usr/bin/env bash
# Configures and builds the Linux program and its unit tests into build/, installing
# first what the build needs on a fresh Debian 12 machine (scripts/install-deps.sh).
#   DRAVO_WERROR=ON     warnings are errors (CI sets it; off for a developer's own build)
#   DRAVO_DEPS_READY=1  the install step is skipped: the caller has run it
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${DRAVO_DEPS_READY:-}" = 1 ] || bash scripts/install-deps.sh
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
cmake -S . -B build "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DDRAVO_WERROR="${DRAVO_WERROR:-OFF}" >/dev/null
cmake --build build -j"$(nproc)"
