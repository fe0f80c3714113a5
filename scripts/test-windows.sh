#!/usr/bin/env bash
# Builds build-win/dravo.exe and runs the end-to-end suite against it under wine,
# headless. Extra arguments go to pytest (e.g. -k zip).
#   DRAVO_WINEPREFIX  the wine prefix to use (made once; default ~/.cache/dravo-wine)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

t0=$(date +%s)
bash scripts/install-deps.sh
bash scripts/install-npm-deps.sh
bash scripts/build-windows.sh
t_build=$(date +%s)

export WINEPREFIX=${DRAVO_WINEPREFIX:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/dravo-wine}
export WINEDEBUG=-all
# wine turns Unix names and arguments into UTF-16 by the locale's character set, so
# Chinese file names need a UTF-8 locale.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installer prompts
unset DISPLAY WAYLAND_DISPLAY

# The prefix is made once; its set-up chatter is of no interest.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: making the wine prefix $WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
fi
[ -f "$WINEPREFIX/system.reg" ] || { echo "test-windows: wine prefix could not be made" >&2; exit 1; }

# One wine server for the whole run keeps every start of the program fast; it is
# stopped again on the way out, with all that runs in this prefix.
wineserver -p >/dev/null 2>&1 || true # (already running: fine)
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
