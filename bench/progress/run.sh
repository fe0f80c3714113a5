#!/usr/bin/env bash
# What the progress line costs `dravo zip` on the bench corpus (bench/zip/make_corpus.py).
# Both runs of a pair have standard output and error on a pseudo-terminal (script(1)): one
# with the line shown, one with DRAVO_PROGRESS=0; the pairs alternate which goes first. It
# reports the median of each and the median and range of the per-pair ratios, and how many
# times the line was drawn per second. That the line is drawn at all is checked on a run
# that lasts by construction, whatever the machine's speed (below).
# Then what a percentage would need first: one walk that sums the sizes of the tree
# (find's lstat of every entry, as a count would do it), against the zip run.
# Then the same pairs for `dravo upload --no_latest` of one file of UPLOAD_MIB to the
# stand-in repository server on loopback (HOST), which counts the bytes and keeps none and
# reads them no faster than READ_MIB_S a second: so an upload lasts some seconds on any
# machine (the line is first drawn after 200 ms), and its wall time is the server's; its
# CPU time is the figure to compare.
#
# usage: bench/progress/run.sh [PAIRS]     (default 7)
# env:   DRAVO (default build/dravo), WORK (default /tmp/dravo-bench), UPLOAD_MIB (default 48;
#        0 leaves the upload out), READ_MIB_S (default 16), HOST (the stand-in's loopback
#        address, default 127.0.0.78)
set -euo pipefail
cd "$(dirname "$0")/../.."
PAIRS=${1:-7}
DRAVO=$(realpath "${DRAVO:-build/dravo}")
WORK=${WORK:-/tmp/dravo-bench}
HOST=${HOST:-127.0.0.78}
mkdir -p "$WORK"
[ -d "$WORK/corpus" ] || python3 bench/zip/make_corpus.py "$WORK/corpus"
find "$WORK/corpus" -type f -exec cat {} + >/dev/null
echo "corpus: $(find "$WORK/corpus" -type f | wc -l) files, $(bash bench/zip/corpus_mb.sh "$WORK/corpus") MB;" \
  "$(nproc) cores; $(uptime | sed 's/.*load/load/')"

# One run of the command line $2: appends "wall user sys" to $WORK/progress-<p>.log; the
# terminal's bytes stay in $WORK/terminal-<p>.txt.
run() {
  local p=$1
  rm -f "$WORK/progress.zip"
  /usr/bin/time -o "$WORK/time.txt" -f "%e %U %S" \
    script -q -e -c "exec env DRAVO_PROGRESS=$p $2" "$WORK/terminal-$p.txt" >/dev/null
  cat "$WORK/time.txt" >>"$WORK/progress-$p.log"
}
zip_cmd="'$DRAVO' zip -p '$WORK/corpus' -o '$WORK/progress.zip'"
median() { sort -g -k"$2","$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {print v[int((NR+1)/2)]}'; }

: >"$WORK/progress-1.log"; : >"$WORK/progress-0.log"
for ((i = 1; i <= PAIRS; i++)); do
  if ((i % 2)); then run 1 "$zip_cmd"; run 0 "$zip_cmd"; else run 0 "$zip_cmd"; run 1 "$zip_cmd"; fi
done
report() {  # $1: the start of the line; $2: the terminal of a run that lasted (default terminal-1)
  grep -q "$1" "${2:-$WORK/terminal-1.txt}" || { echo "progress: the line was never drawn" >&2; exit 1; }
  if grep -q "$1" "$WORK/terminal-0.txt"; then echo "progress: drawn with DRAVO_PROGRESS=0" >&2; exit 1; fi

  echo
  echo "| progress line | wall s | user s | sys s |"
  echo "| --- | ---: | ---: | ---: |"
  for p in 1 0; do
    name=shown; [ $p = 0 ] && name='off (`DRAVO_PROGRESS=0`)'
    printf '| %s | %s | %s | %s |\n' "$name" "$(median "$WORK/progress-$p.log" 1)" \
      "$(median "$WORK/progress-$p.log" 2)" "$(median "$WORK/progress-$p.log" 3)"
  done
  echo
  # On a loaded machine the CPU time (user + sys) of a run is the steadier figure.
  ratios() {  # $1: the awk expression of one pair's ratio; $2: its name
    paste "$WORK/progress-1.log" "$WORK/progress-0.log" | awk "{print $1}" | sort -g |
      awk -v n="$2" '{r[NR] = $1} END {printf "per-pair %s ratio shown/off: median %.3f, range %.3f to %.3f (%d pairs)\n", n, r[int((NR + 1) / 2)], r[1], r[NR], NR}'
  }
  ratios '$1 / $4' wall
  ratios '($2 + $3) / ($5 + $6)' CPU
  draws=$(grep -o $'\r'"$1" "$WORK/terminal-1.txt" | wc -l)
  last=$(tail -n1 "$WORK/progress-1.log" | cut -d' ' -f1)
  awk -v d="$draws" -v w="$last" 'BEGIN {printf "last shown run: %d redraws in %.2f s (%.1f a second)\n", d, w, d / w}'
}
# A zip of the corpus may end before the line's first draw (200 ms) on a fast machine, so
# that the line is drawn is checked on one more run that lasts by construction: its archive
# goes into a named pipe whose reader waits a second before it drains it.
rm -f "$WORK/progress.fifo"
mkfifo "$WORK/progress.fifo"
{ sleep 1; cat >/dev/null; } <"$WORK/progress.fifo" &
script -q -e -c "exec env DRAVO_PROGRESS=1 '$DRAVO' zip -p '$WORK/corpus' -o '$WORK/progress.fifo'" \
  "$WORK/terminal-lasting.txt" >/dev/null
wait $!
rm -f "$WORK/progress.fifo"
report '压缩 ' "$WORK/terminal-lasting.txt"

# The first count a percentage would need.
: >"$WORK/count.log"
for ((i = 1; i <= PAIRS; i++)); do
  /usr/bin/time -o "$WORK/time.txt" -f "%e %U %S" sh -c 'find "$1" -printf "%s\n" | awk "{s += \$1} END {print s}"' \
    sh "$WORK/corpus" >/dev/null
  cat "$WORK/time.txt" >>"$WORK/count.log"
done
awk '{print $1, $2 + $3}' "$WORK/count.log" >"$WORK/count2.log"
awk '{print $1, $2 + $3}' "$WORK/progress-0.log" >"$WORK/zip2.log"
awk -v cw="$(median "$WORK/count2.log" 1)" -v cc="$(median "$WORK/count2.log" 2)" \
  -v zw="$(median "$WORK/zip2.log" 1)" -v zc="$(median "$WORK/zip2.log" 2)" \
  'BEGIN {printf "first count of the tree: median %.3f s wall (%.2f %% of a zip run, %.2f s), %.3f s CPU (%.2f %% of %.2f s)\n", cw, 100 * cw / zw, zw, cc, 100 * cc / zc, zc}'

UPLOAD_MIB=${UPLOAD_MIB:-48}
[ "$UPLOAD_MIB" -gt 0 ] || exit 0
head -c "${UPLOAD_MIB}M" /dev/urandom >"$WORK/upload.bin"
/usr/bin/python3 tests/e2e/repo_server.py --host "$HOST" --discard \
  --read-rate "$(awk -v r="${READ_MIB_S:-16}" 'BEGIN {printf "%d", r * 1048576}')" >"$WORK/server.out" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q ready "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
upload_cmd="DRAVO_SERVER_HOST=$HOST DRAVO_SERVER_USER=admin DRAVO_SERVER_PASSWORD=admin123 '$DRAVO' upload -f '$WORK/upload.bin' -r raw -g bench -v 1.0 --no_latest"
echo
echo "upload of $UPLOAD_MIB MiB, read by the server at ${READ_MIB_S:-16} MiB/s:"
: >"$WORK/progress-1.log"; : >"$WORK/progress-0.log"
for ((i = 1; i <= PAIRS; i++)); do
  if ((i % 2)); then run 1 "$upload_cmd"; run 0 "$upload_cmd"; else run 0 "$upload_cmd"; run 1 "$upload_cmd"; fi
done
report '上传 '
