#!/usr/bin/env bash
# Peak memory of `dravo upload` while it prints a large reply: the stand-in server answers
# the upload of a small file with a reply of REPLY_MIB (default 1024) MiB, then with a gzip
# reply of zeros that inflates to BOMB_MIB (default 512) MiB, and `curl` fetches the same
# replies for comparison (it streams to its output too). Peak memory and wall time by
# /usr/bin/time -v; the printed bytes are counted, not kept.
#   REPLY_MIB=1024 BOMB_MIB=512 DRAVO=build/dravo bash bench/upload/reply.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
REPLY_MIB=${REPLY_MIB:-1024}
BOMB_MIB=${BOMB_MIB:-512}
HOST=${HOST:-127.0.0.78}
DRAVO=${DRAVO:-$PWD/build/dravo}
[ -x "$DRAVO" ] || bash scripts/build.sh

work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

printf 'hello' > "$work/a.txt"
/usr/bin/python3 tests/e2e/repo_server.py --host "$HOST" --rules "$work/rules.json" > "$work/server.out" &
server=$!
for _ in $(seq 50); do grep -q ready "$work/server.out" 2>/dev/null && break; sleep 0.1; done

export DRAVO_SERVER_HOST="$HOST" DRAVO_SERVER_USER=admin DRAVO_SERVER_PASSWORD=admin123 NO_COLOR=1
url="http://$HOST:8081/service/rest/v1/components?repository=raw"

measure() { # name command...
  local name=$1
  shift
  /usr/bin/time -v "$@" 2> "$work/time" | wc -c > "$work/count"
  printf '%-28s %8s KiB peak RSS, %s, %s bytes printed\n' "$name" \
    "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")" \
    "$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): /elapsed /p' "$work/time")" \
    "$(cat "$work/count")"
}

for kind in plain gzip; do
  if [ "$kind" = plain ]; then
    size=$((REPLY_MIB << 20))
    echo "{\"rules\": [{\"action\": {\"kind\": \"big_reply\", \"size\": $size}}]}" > "$work/rules.json"
    echo "== a reply of $REPLY_MIB MiB"
  else
    size=$((BOMB_MIB << 20))
    echo "{\"rules\": [{\"action\": {\"kind\": \"big_reply\", \"size\": $size, \"gzip\": true}}]}" > "$work/rules.json"
    packed=$(curl -sS -o - -u admin:admin123 -X POST --data-binary @"$work/a.txt" "$url" | wc -c)
    echo "== a gzip reply of $packed bytes that inflates to $BOMB_MIB MiB"
  fi
  measure "dravo upload" "$DRAVO" upload -f "$work/a.txt" -r raw -g bench -v 1.0 --no_latest
  measure "curl --compressed" curl -sS --compressed -o - -u admin:admin123 -X POST --data-binary @"$work/a.txt" "$url"
done
