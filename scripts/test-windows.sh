#!/usr/bin/env bash
# Builds build-win/dravo.exe and runs the end-to-end suite against it under wine,
# headless. Extra arguments go to pytest (e.g. -k zip).
#   DRAVO_WINEPREFIX  the wine prefix to use (made once; default ~/.cache/dravo-wine)
#   DRAVO_DEPS_READY=1  the install steps are skipped: the caller has run them
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

t0=$(date +%s)
if [ "${DRAVO_DEPS_READY:-}" != 1 ]; then
  bash scripts/install-deps.sh
  bash scripts/install-npm-deps.sh
  bash scripts/install-windows-deps.sh
  export DRAVO_DEPS_READY=1
fi
bash scripts/build-windows.sh
t_build=$(date +%s)

. scripts/wine-env.sh
# One wine server for the whole run keeps every start of the program fast; it is
# stopped again on the way out, with all that runs in this prefix.
# A server that the build started (it runs the exe once) ends a few seconds after its last
# program; wait for it, or the new one would not be made persistent.
wineserver -w >/dev/null 2>&1 || true
wineserver -p >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# The first program of a new server starts the prefix's own services, which live as
# long as the server does: start them now, on /dev/null, so that none of them holds
# on to a test's pipes.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
t_prefix=$(date +%s)

status=0
DRAVO_CMD="wine $(printf '%q' "$ROOT/build-win/dravo.exe")" /usr/bin/python3 -m pytest tests/e2e -p no:cacheprovider -q -rs "$@" ||
  status=$?
t_end=$(date +%s)
echo "test-windows: build $((t_build - t0)) s, wine start $((t_prefix - t_build)) s, tests $((t_end - t_prefix)) s"
exit $status
