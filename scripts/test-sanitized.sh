#!/usr/bin/env bash
# Builds the sanitized program (scripts/build-sanitized.sh) and runs the unit tests and
# the end-to-end suite against it. A sanitizer finding stops the program at once and is
# written to a report file; any report fails this script, whatever the tests made of
# the failure. Extra arguments go to pytest (e.g. -k zip).
# The slow cases (4 GiB and 66000 entries) run in the plain suite only, and the three
# cases that measure the program's memory are skipped (tests/e2e/conftest.py).
#   DRAVO_DEPS_READY=1  the install steps are skipped: the caller has run them
#   DRAVO_SAN_BUILT=1   build-san/ is taken as built: the caller has just built it
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
if [ "${DRAVO_DEPS_READY:-}" != 1 ]; then
  bash scripts/install-deps.sh
  bash scripts/install-npm-deps.sh
  export DRAVO_DEPS_READY=1
fi
[ "${DRAVO_SAN_BUILT:-}" = 1 ] || bash scripts/build-sanitized.sh

reports=$(mktemp -d "${TMPDIR:-/tmp}/dravo-sanitizer.XXXXXX")
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}

status=0
(cd build-san && ctest --output-on-failure -j"$(nproc)") || status=1
DRAVO_CMD="$ROOT/build-san/dravo" DRAVO_SANITIZED=1 \
  /usr/bin/python3 -m pytest -q tests/e2e -p no:cacheprovider -m "not slow" "$@" || status=1

if [ -n "$(ls -A "$reports")" ]; then
  for f in "$reports"/*; do
    echo "== sanitizer report $(basename "$f")"
    cat "$f"
  done
  echo "test-sanitized: the sanitizers found faults (reports above)" >&2
  status=1
else
  echo "test-sanitized: no sanitizer reports"
fi
rm -rf "$reports"
exit $status
