#!/usr/bin/env bash
# Side by side, in the same run: `dravo zip` on every core the process may use, on one
# compression thread (DRAVO_ZIP_THREADS=1), on 32 threads, and pinned to two cores
# (taskset -c 0,1); Info-ZIP `zip -r -q -5`; and on the corpus 7-Zip's fastest zip
# (`7zz a -tzip -mx=1` on every core), on the large file pigz -5 on every core. On the bench
# corpus, then on one large file of compressible data. Rounds alternate between the tools
# (one run of each per round); the tables give the median of each column, and the ratios
# to zip (and to the peer) are given per round too, as the runs of one round are next to
# each other in time.
#
# usage: bench/zip/run.sh [ROUNDS] [LARGE_ROUNDS]    (defaults 5 and 3)
# env:   DRAVO (default build/dravo), WORK (default /tmp/dravo-bench),
#        LARGE_MIB (default 1024; several sizes separated by blanks, each its own file),
#        PARTS=1 also times each part of the corpus (one round each),
#        BASELINE another dravo build (an earlier commit, say) run on all cores in the same
#        rounds: its row, and per round the ratios of dravo's wall and CPU time to its own
set -euo pipefail
cd "$(dirname "$0")/../.."
ROUNDS=${1:-5}
LARGE_ROUNDS=${2:-3}
DRAVO=$(realpath "${DRAVO:-build/dravo}")
WORK=${WORK:-/tmp/dravo-bench}
LARGE_MIB=${LARGE_MIB:-1024}
BASELINE=${BASELINE:+$(realpath "$BASELINE")}
mkdir -p "$WORK"
[ -d "$WORK/corpus" ] || python3 bench/zip/make_corpus.py "$WORK/corpus"
large_dir() { [ "$1" = 1024 ] && echo "$WORK/large" || echo "$WORK/large-$1"; }
for mib in $LARGE_MIB; do
  if [ ! -f "$(large_dir "$mib")/big.bin" ]; then
    mkdir -p "$(large_dir "$mib")"
    python3 bench/zip/make_corpus.py --large "$(large_dir "$mib")/big.bin" "$mib"
  fi
done

files=$(find "$WORK/corpus" -type f | wc -l)
mb=$(bash bench/zip/corpus_mb.sh "$WORK/corpus")
echo "corpus: $files files, $mb MB; $(nproc) cores; $(uptime | sed 's/.*load/load/')"
trap 'echo "end: $(uptime | sed "s/.*load/load/")"' EXIT

# One timed run: appends "wall user sys maxrss_kb archive_bytes" to $1.
measure() {
  local log=$1 out=$2; shift 2
  rm -f "$out"
  /usr/bin/time -o "$WORK/time.txt" -f "%e %U %S %M" "$@" >/dev/null
  echo "$(cat "$WORK/time.txt") $(stat -c %s "$out")" >>"$log"
}
run_dravo() { measure "$1" "$WORK/dravo.zip" env -u DRAVO_ZIP_THREADS "$DRAVO" zip -p "$2" -o "$WORK/dravo.zip"; }
run_base() { measure "$1" "$WORK/base.zip" env -u DRAVO_ZIP_THREADS "$BASELINE" zip -p "$2" -o "$WORK/base.zip"; }
run_dravo1() { measure "$1" "$WORK/dravo1.zip" env DRAVO_ZIP_THREADS=1 "$DRAVO" zip -p "$2" -o "$WORK/dravo1.zip"; }
run_dravo32() { measure "$1" "$WORK/dravo32.zip" env DRAVO_ZIP_THREADS=32 "$DRAVO" zip -p "$2" -o "$WORK/dravo32.zip"; }
run_dravo2c() {
  measure "$1" "$WORK/dravo2c.zip" env -u DRAVO_ZIP_THREADS taskset -c 0,1 "$DRAVO" zip -p "$2" -o "$WORK/dravo2c.zip"
}
cores=$(nproc)
run_7zz() { measure "$1" "$WORK/7zz.zip" sh -c 'cd "$1" && exec 7zz a -tzip -mx=1 -mmt="$3" "$2" . >/dev/null' sh "$2" "$WORK/7zz.zip" "$cores"; }
run_pigz() { measure "$1" "$WORK/pigz.gz" sh -c 'exec pigz -5 -p "$3" -c "$1" >"$2"' sh "$2/big.bin" "$WORK/pigz.gz" "$cores"; }
# zip stores the names relative to the directory it runs in, as dravo does.
run_zip() { measure "$1" "$WORK/infozip.zip" sh -c 'cd "$1" && exec zip -r -q -5 "$2" .' sh "$2" "$WORK/infozip.zip"; }

calc() { awk "BEGIN { print $1 }"; }

median() {  # column $2 of file $1
  sort -g -k"$2","$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {print v[int((NR+1)/2)]}'
}

# Per-round ratio of wall time (column 1) and CPU time (columns 2 + 3) of log $1 to log $2.
ratios() {
  local what=$1 a=$2 b=$3
  paste "$a" "$b" | awk '{print $1 / $6, ($2 + $3) / ($7 + $8)}' >"$WORK/ratios.txt"
  for c in 1 2; do
    sort -g -k$c,$c "$WORK/ratios.txt" | awk -v c=$c -v what="$what" -v kind="$([ $c = 1 ] && echo wall || echo CPU)" \
      '{r[NR] = $c} END {printf "per-round %s time ratio %s: median %.3f, range %.3f to %.3f\n", kind, what, r[int((NR + 1) / 2)], r[1], r[NR]}'
  done
}

# table TITLE PEER: the logs of one part ($WORK/<tool>.log), PEER the third tool (7zz or pigz)
table() {
  local peer=$2
  echo
  echo "$1"
  echo
  echo "| tool | wall s | user s | sys s | CPU s | peak RSS MiB | output bytes |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
  local t name log w u s m a
  for t in dravo dravo1 dravo32 dravo2c zip "$peer" ${BASELINE:+base}; do
    log=$WORK/$t.log
    case $t in
      dravo) name="\`dravo zip\`, all cores ($cores)" ;;
      dravo1) name='`dravo zip`, `DRAVO_ZIP_THREADS=1`' ;;
      dravo32) name='`dravo zip`, `DRAVO_ZIP_THREADS=32`' ;;
      dravo2c) name='`dravo zip`, `taskset -c 0,1`' ;;
      zip) name='`zip -r -q -5`' ;;
      7zz) name="\`7zz a -tzip -mx=1 -mmt=$cores\`" ;;
      pigz) name="\`pigz -5 -p $cores\` (one gzip file)" ;;
      base) name='baseline `dravo zip`, all cores' ;;
    esac
    w=$(median "$log" 1); u=$(median "$log" 2); s=$(median "$log" 3); m=$(median "$log" 4); a=$(median "$log" 5)
    printf '| %s | %s | %s | %s | %.2f | %.1f | %s |\n' "$name" "$w" "$u" "$s" "$(calc "$u + $s")" \
      "$(calc "$m / 1024")" "$a"
  done
  echo
  printf 'ratio of the medians to zip: wall %.3f (all cores), %.3f (one thread); archive size %.4f, %.4f\n' \
    "$(calc "$(median "$WORK/dravo.log" 1) / $(median "$WORK/zip.log" 1)")" \
    "$(calc "$(median "$WORK/dravo1.log" 1) / $(median "$WORK/zip.log" 1)")" \
    "$(calc "$(median "$WORK/dravo.log" 5) / $(median "$WORK/zip.log" 5)")" \
    "$(calc "$(median "$WORK/dravo1.log" 5) / $(median "$WORK/zip.log" 5)")"
  ratios "all cores/zip" "$WORK/dravo.log" "$WORK/zip.log"
  ratios "one thread/zip" "$WORK/dravo1.log" "$WORK/zip.log"
  ratios "two cores/zip" "$WORK/dravo2c.log" "$WORK/zip.log"
  ratios "all cores/$peer" "$WORK/dravo.log" "$WORK/$peer.log"
  ratios "32 threads/$peer" "$WORK/dravo32.log" "$WORK/$peer.log"
  if [ -n "$BASELINE" ]; then
    ratios "all cores/baseline" "$WORK/dravo.log" "$WORK/base.log"
    printf 'archive size against the baseline: %.4f\n' "$(calc "$(median "$WORK/dravo.log" 5) / $(median "$WORK/base.log" 5)")"
  fi
}

# bench DIR ROUNDS TITLE PEER
bench() {
  local dir=$1 rounds=$2 peer=$4 i t
  for t in dravo dravo1 dravo32 dravo2c zip 7zz pigz base; do : >"$WORK/$t.log"; done
  # Warm the page cache so that every tool reads from memory.
  find "$dir" -type f -exec cat {} + >/dev/null
  for ((i = 1; i <= rounds; i++)); do
    run_dravo "$WORK/dravo.log" "$dir"
    run_dravo1 "$WORK/dravo1.log" "$dir"
    run_dravo32 "$WORK/dravo32.log" "$dir"
    run_dravo2c "$WORK/dravo2c.log" "$dir"
    run_zip "$WORK/zip.log" "$dir"
    "run_$peer" "$WORK/$peer.log" "$dir"
    [ -z "$BASELINE" ] || run_base "$WORK/base.log" "$dir"
  done
  table "$3, median of $rounds rounds:" "$peer"
  # The thread count never changes the archive, and zip's holds the same contents.
  for t in dravo1 dravo32 dravo2c; do
    cmp -s "$WORK/dravo.zip" "$WORK/$t.zip" || { echo "the archives of all cores and of $t differ" >&2; exit 1; }
  done
  python3 - "$WORK/dravo.zip" "$WORK/infozip.zip" <<'PY'
import sys, zipfile
a, b = (zipfile.ZipFile(p) for p in sys.argv[1:])
ca = {i.filename: i.CRC for i in a.infolist() if not i.is_dir()}
cb = {i.filename: i.CRC for i in b.infolist() if not i.is_dir()}
assert ca == cb, "the archives of dravo and zip differ in their files"
print(f"the same archive on all cores, one thread, 32 threads and two cores; the same {len(ca)} files with the same CRC-32 in zip's")
PY
}

bench "$WORK/corpus" "$ROUNDS" "Corpus ($files files, $mb MB)" 7zz

if [ "${PARTS:-0}" = 1 ]; then
  for part in "$WORK"/corpus/*/; do
    bench "$part" 1 "Part $(basename "$part") ($(find "$part" -type f | wc -l) files, $(bash bench/zip/corpus_mb.sh "$part") MB)" 7zz
  done
fi

for mib in $LARGE_MIB; do
  bench "$(large_dir "$mib")" "$LARGE_ROUNDS" "One file of $mib MiB" pigz
  # What one unbroken level-5 stream of the same file would take: the cost of the pieces.
  python3 - "$(large_dir "$mib")/big.bin" "$WORK/dravo.zip" <<'PY'
import sys, zlib, zipfile
c = zlib.compressobj(5, zlib.DEFLATED, -15)
size = 0
with open(sys.argv[1], "rb") as f:
    while block := f.read(1 << 20):
        size += len(c.compress(block))
size += len(c.flush())
pieces = zipfile.ZipFile(sys.argv[2]).infolist()[0].compress_size
print(f"the file's compressed data: {pieces} bytes in pieces, {size} bytes as one unbroken zlib "
      f"level-5 stream ({100 * (pieces - size) / size:+.3f} %)")
PY
done
rm -f "$WORK"/dravo*.zip "$WORK/infozip.zip" "$WORK/base.zip" "$WORK/7zz.zip" "$WORK/pigz.gz"
