# Sourced by the Windows scripts: the environment that runs build-win/dravo.exe under
# wine headless, and the wine prefix, made once.
#   DRAVO_WINEPREFIX  the wine prefix to use (default ~/.cache/dravo-wine)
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
  echo "wine-env: making the wine prefix $WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
fi
[ -f "$WINEPREFIX/system.reg" ] || { echo "wine-env: wine prefix could not be made" >&2; exit 1; }
