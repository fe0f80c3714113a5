#!/usr/bin/env bash
# A large upload side by side: dravo (multipart form streamed from the file) against
# `curl -X POST -T file` (which streams too) to the same stand-in server on loopback.
# Wall time by hyperfine, then RUNS rounds of the two in turn under /usr/bin/time -v: the
# per-round wall time ratio (steadier than the ratio of means when the machine's load
# comes and goes) and the peak resident memory.
#   SIZE_MIB=1024 RUNS=5 bash bench/upload/run.sh
# With SCHEME=https both go to the same nginx, which terminates TLS on HOST:8443 (its own
# configuration and pid file in a temporary directory) and streams each body on to the
# stand-in; a test authority and the server's certificate for HOST are made with openssl,
# and both clients are given that authority's file (SSL_CERT_FILE, curl --cacert).
set -euo pipefail
cd "$(dirname "$0")/../.."
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}
HOST=${HOST:-127.0.0.77}
SCHEME=${SCHEME:-http}
[ -x build/dravo ] || bash scripts/build.sh

work=$(mktemp -d)
server=""
nginx=""
cleanup() {
  [ -n "$nginx" ] && kill "$nginx" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c "${SIZE_MIB}M" /dev/urandom > "$work/asset.bin"
/usr/bin/python3 tests/e2e/repo_server.py --host "$HOST" --discard > "$work/server.out" &
server=$!
for _ in $(seq 50); do grep -q ready "$work/server.out" 2>/dev/null && break; sleep 0.1; done

export DRAVO_SERVER_USER=admin DRAVO_SERVER_PASSWORD=admin123 NO_COLOR=1
curl_tls=""
if [ "$SCHEME" = https ]; then
  /usr/bin/python3 - "$work" "$HOST" <<'EOF'
import sys
sys.path.insert(0, "tests/e2e")
from certs import Authority
ca = Authority(sys.argv[1] + "/ca", "dravo bench authority")
ca.issue("server", ["IP:" + sys.argv[2]])
EOF
  mkdir "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    client_max_body_size 0;
    server {
        listen $HOST:8443 ssl;
        ssl_certificate $work/ca/server.pem;
        ssl_certificate_key $work/ca/server.key;
        location / {
            proxy_pass http://$HOST:8081;
            proxy_http_version 1.1;
            proxy_request_buffering off;
            proxy_set_header Host \$http_host;
        }
    }
}
EOF
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/$HOST/8443") 2>/dev/null && break; sleep 0.1; done
  export DRAVO_SERVER_HOST="https://$HOST:8443" SSL_CERT_FILE="$work/ca/ca.pem"
  curl_tls="--cacert $work/ca/ca.pem"
  url="https://$HOST:8443/service/rest/v1/components?repository=raw"
else
  export DRAVO_SERVER_HOST="$HOST"
  url="http://$HOST:8081/service/rest/v1/components?repository=raw"
fi
dravo_cmd="$PWD/build/dravo upload -f $work/asset.bin -r raw -g bench -v 1.0 --no_latest"
curl_cmd="curl -sS -o /dev/null $curl_tls -u admin:admin123 -X POST -T $work/asset.bin $url"

echo "== $SCHEME, ${SIZE_MIB} MiB, wall time (hyperfine, $RUNS runs)"
hyperfine -N --warmup 1 --runs "$RUNS" --export-markdown "$work/times.md" -n dravo "$dravo_cmd" -n curl "$curl_cmd"
cat "$work/times.md"

echo "== $RUNS rounds of the two in turn (/usr/bin/time -v): wall time, peak memory"
: > "$work/pairs"
for round in $(seq "$RUNS"); do
  for name in dravo curl; do
    cmd=$dravo_cmd
    [ "$name" = curl ] && cmd=$curl_cmd
    /usr/bin/time -v $cmd > /dev/null 2> "$work/time.$name"
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.$name" |
      awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.$name")
    printf '%s %s %s %s\n' "$round" "$name" "$wall" "$rss" >> "$work/pairs"
  done
done
awk '{ wall[$1, $2] = $3; if ($4 > rss[$2]) rss[$2] = $4 }
  END {
    for (r = 1; (r, "dravo") in wall; r++) {
      ratio[r] = wall[r, "dravo"] / wall[r, "curl"]
      printf "round %d: dravo %.2f s, curl %.2f s, ratio %.3f\n", r, wall[r, "dravo"], wall[r, "curl"], ratio[r]
    }
    n = r - 1
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (ratio[j] < ratio[i]) { t = ratio[i]; ratio[i] = ratio[j]; ratio[j] = t }
    med = n % 2 ? ratio[(n + 1) / 2] : (ratio[n / 2] + ratio[n / 2 + 1]) / 2
    printf "wall ratio dravo/curl per round: median %.3f, range %.3f to %.3f\n", med, ratio[1], ratio[n]
    printf "peak RSS: dravo %d KiB, curl %d KiB\n", rss["dravo"], rss["curl"]
  }' "$work/pairs"
