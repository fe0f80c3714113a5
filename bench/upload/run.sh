#!/usr/bin/env bash
# A large upload side by side: dravo (multipart form streamed from the file) against
# `curl -X POST -T file` (which streams too) to the same stand-in server on loopback.
# Wall time by hyperfine, peak memory by /usr/bin/time -v.
#   SIZE_MIB=1024 RUNS=5 bash bench/upload/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}
HOST=${HOST:-127.0.0.77}
[ -x build/dravo ] || bash scripts/build.sh

work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c "${SIZE_MIB}M" /dev/urandom > "$work/asset.bin"
/usr/bin/python3 tests/e2e/repo_server.py --host "$HOST" --discard > "$work/server.out" &
server=$!
for _ in $(seq 50); do grep -q ready "$work/server.out" 2>/dev/null && break; sleep 0.1; done

export DRAVO_SERVER_HOST="$HOST" DRAVO_SERVER_USER=admin DRAVO_SERVER_PASSWORD=admin123 NO_COLOR=1
url="http://$HOST:8081/service/rest/v1/components?repository=raw"
dravo_cmd="$PWD/build/dravo upload -f $work/asset.bin -r raw -g bench -v 1.0 --no_latest"
curl_cmd="curl -sS -o /dev/null -u admin:admin123 -X POST -T $work/asset.bin $url"

echo "== ${SIZE_MIB} MiB, wall time (hyperfine, $RUNS runs)"
hyperfine -N --warmup 1 --runs "$RUNS" --export-markdown "$work/times.md" -n dravo "$dravo_cmd" -n curl "$curl_cmd"
cat "$work/times.md"

echo "== peak memory (/usr/bin/time -v, maximum resident set size)"
for name in dravo curl; do
  cmd=$dravo_cmd
  [ "$name" = curl ] && cmd=$curl_cmd
  /usr/bin/time -v $cmd > /dev/null 2> "$work/time.$name"
  printf '%-6s %s KiB, %s\n' "$name" \
    "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.$name")" \
    "$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): /elapsed /p' "$work/time.$name")"
done
