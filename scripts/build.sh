#!/usr/bin/env bash
# Configures and builds the Linux program and its unit tests into build/.
#   DRAVO_WERROR=ON  warnings are errors (CI sets it; off for a developer's own build)
set -euo pipefail
cd "$(dirname "$0")/.."
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
cmake -S . -B build "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DDRAVO_WERROR="${DRAVO_WERROR:-OFF}" >/dev/null
cmake --build build -j"$(nproc)"
