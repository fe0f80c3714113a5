#!/usr/bin/env bash
# Does all set-up on a fresh Debian 12 machine, builds, and runs every test suite.
# DRAVO_DEPS_READY=1 skips the set-up, when the caller has run it (CI does, once).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${DRAVO_DEPS_READY:-}" != 1 ]; then
  bash scripts/install-deps.sh
  bash scripts/install-npm-deps.sh
  export DRAVO_DEPS_READY=1
fi
bash scripts/build.sh
status=0
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1
/usr/bin/python3 -m pytest -q tests/e2e -p no:cacheprovider || status=1
exit $status
