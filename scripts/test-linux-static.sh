#!/usr/bin/env bash
# Builds the static Linux executables and their tarballs (scripts/build-linux-static.sh) and
# runs the end-to-end suite against the x86-64 one: every case of the suite, and
# test_static.py's own, the https uploads from an empty root and the aarch64 executable
# under qemu-aarch64-static. DRAVO_DEPS_READY=1 skips the set-up, when the caller has run it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${DRAVO_DEPS_READY:-}" != 1 ]; then
  bash scripts/install-deps.sh
  bash scripts/install-npm-deps.sh
  bash scripts/install-linux-static-deps.sh
  export DRAVO_DEPS_READY=1
fi
bash scripts/build-linux-static.sh
DRAVO_CMD="$(pwd)/build-static/x86_64/dravo" /usr/bin/python3 -m pytest -q tests/e2e -p no:cacheprovider
