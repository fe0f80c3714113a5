#!/usr/bin/env bash
# Configures and builds the sanitized Linux build into build-san/ with clang: the
# program, its unit tests and the fuzz targets, all with AddressSanitizer (leaks
# included) and UndefinedBehaviorSanitizer. scripts/test-sanitized.sh and
# scripts/fuzz.sh run what it builds.
#   DRAVO_WERROR=ON     warnings are errors, as in scripts/build.sh
#   DRAVO_DEPS_READY=1  the install step (scripts/install-deps.sh) is skipped
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${DRAVO_DEPS_READY:-}" = 1 ] || bash scripts/install-deps.sh
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
CC=clang CXX=clang++ cmake -S . -B build-san "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDRAVO_SANITIZE=ON -DDRAVO_FUZZ=ON -DDRAVO_WERROR="${DRAVO_WERROR:-OFF}" >/dev/null
cmake --build build-san -j"$(nproc)"
