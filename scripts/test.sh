#!/usr/bin/env bash
# Does all set-up on a fresh Debian 12 machine, builds, and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-npm-deps.sh
bash scripts/build.sh
status=0
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1
/usr/bin/python3 -m pytest -q tests/e2e -p no:cacheprovider || status=1
exit $status
