#!/usr/bin/env bash
# The main job on the example: builds, packs examples/site with `dravo zip`, lists the
# archive, starts the stand-in repository server on loopback, uploads the archive under a
# version and "latest", shows where the server stored it, and stops the server.
# Does all set-up on a fresh Debian 12 machine first (scripts/build.sh installs what the
# build needs, and that is all the demo needs).
#   SITE     the folder packed (default examples/site)
#   VERSION  the version uploaded (default 1.0.0)
#   HOST     the stand-in server's loopback address (default: the first free one of
#            127.0.0.60 to 127.0.0.90 on PORT); PORT its port (default 8081)
set -euo pipefail
cd "$(dirname "$0")/.."
SITE=${SITE:-examples/site}
VERSION=${VERSION:-1.0.0}
PORT=${PORT:-8081}
if [ -n "${HOST:-}" ]; then
  candidates=("$HOST")
else
  candidates=($(seq -f '127.0.0.%g' 60 90))
fi

bash scripts/build.sh

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo
echo "== build/dravo zip -p $SITE -o site.zip"
build/dravo zip -p "$SITE" -o "$work/site.zip"

echo
echo "== unzip -l site.zip"
unzip -l "$work/site.zip"

# The first free address of the candidates on PORT (the server exits with 3 when taken, and
# refuses one that is not a loopback address).
for host in "${candidates[@]}"; do
  /usr/bin/python3 tests/e2e/repo_server.py --host "$host" --port "$PORT" --root "$work/repository" --log "$work/requests" \
    --user demo --password demo-password > "$work/server.out" 2>&1 &
  server=$!
  for _ in $(seq 50); do
    grep -q ready "$work/server.out" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  grep -q ready "$work/server.out" && break
  wait "$server" 2>/dev/null || true
  server=""
done
[ -n "$server" ] || { echo "no free loopback address for the stand-in server (${candidates[*]} on port $PORT)" >&2; exit 1; }
echo
echo "== stand-in repository server on $host:$PORT"

export DRAVO_SERVER_HOST=$host:$PORT DRAVO_SERVER_USER=demo DRAVO_SERVER_PASSWORD=demo-password
echo
echo "== build/dravo upload -f site.zip -r raw -g site -v $VERSION"
(cd "$work" && "$OLDPWD/build/dravo" upload -f site.zip -r raw -g site -v "$VERSION")

echo
echo "== stored by the server"
(cd "$work/repository" && find . -type f | sort | while read -r f; do
  if cmp -s "$f" "$work/site.zip"; then same="same bytes as site.zip"; else same="DIFFERENT from site.zip"; fi
  printf '%s  (%s bytes, %s)\n' "$f" "$(stat -c %s "$f")" "$same"
done)
echo "== requests received: $(ls "$work/requests"/*.json | wc -l)"
