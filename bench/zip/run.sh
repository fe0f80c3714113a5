#!/usr/bin/env bash
# Side by side: `dravo zip` against Info-ZIP `zip -r -q -5` on one corpus, in the same run.
# Rounds alternate between the two tools; the table gives the median of each column.
# Then one large file, to show that dravo's peak memory does not grow with file size.
#
# usage: bench/zip/run.sh [ROUNDS]       (default 5)
# env:   DRAVO (default build/dravo), WORK (default /tmp/dravo-bench), LARGE_MIB (default 1024)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROUNDS=${1:-5}
DRAVO=$(realpath "${DRAVO:-build/dravo}")
WORK=${WORK:-/tmp/dravo-bench}
LARGE_MIB=${LARGE_MIB:-1024}
mkdir -p "$WORK"
[ -d "$WORK/corpus" ] || python3 bench/zip/make_corpus.py "$WORK/corpus"
if [ ! -f "$WORK/large/big.bin" ]; then
  mkdir -p "$WORK/large"
  python3 bench/zip/make_corpus.py --large "$WORK/large/big.bin" "$LARGE_MIB"
fi
# Warm the page cache so that both tools read from memory.
find "$WORK/corpus" "$WORK/large" -type f -exec cat {} + >/dev/null

files=$(find "$WORK/corpus" -type f | wc -l)
bytes=$(du -sb --apparent-size "$WORK/corpus" | cut -f1)
echo "corpus: $files files, $((bytes / 1000000)) MB; $(nproc) cores; $(uptime | sed 's/.*load/load/')"

# One timed run: appends "wall user sys maxrss_kb archive_bytes" to $1.
measure() {
  local log=$1 dir=$2 out=$3; shift 3
  rm -f "$out"
  /usr/bin/time -o "$WORK/time.txt" -f "%e %U %S %M" "$@" >/dev/null
  echo "$(cat "$WORK/time.txt") $(stat -c %s "$out")" >>"$log"
}
run_dravo() { measure "$1" "$2" "$WORK/dravo.zip" "$DRAVO" zip -p "$2" -o "$WORK/dravo.zip"; }
# zip stores the names relative to the directory it runs in, as dravo does.
run_zip() { measure "$1" "$2" "$WORK/infozip.zip" sh -c 'cd "$1" && exec zip -r -q -5 "$2" .' sh "$2" "$WORK/infozip.zip"; }

calc() { awk "BEGIN { print $1 }"; }

median() {  # column $2 of file $1
  sort -g -k"$2","$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {print v[int((NR+1)/2)]}'
}

table() {
  local title=$1 dlog=$2 zlog=$3
  echo
  echo "$title"
  echo
  echo "| tool | wall s | user s | sys s | CPU s | peak RSS MiB | archive bytes |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
  for t in dravo zip; do
    local log=$dlog name='`dravo zip`'
    [ $t = zip ] && log=$zlog name='`zip -r -q -5`'
    local w u s m a
    w=$(median "$log" 1); u=$(median "$log" 2); s=$(median "$log" 3); m=$(median "$log" 4); a=$(median "$log" 5)
    printf '| %s | %s | %s | %s | %.2f | %.1f | %s |\n' "$name" "$w" "$u" "$s" "$(calc "$u + $s")" \
      "$(calc "$m / 1024")" "$a"
  done
  local dw zw da za
  dw=$(median "$dlog" 1); zw=$(median "$zlog" 1); da=$(median "$dlog" 5); za=$(median "$zlog" 5)
  echo
  printf 'wall time ratio dravo/zip: %.2f; archive size ratio: %.4f\n' "$(calc "$dw / $zw")" "$(calc "$da / $za")"
  # Each round's two runs are next to each other in time, so their ratio is less exposed
  # to load that comes and goes than the ratio of the two medians.
  paste "$dlog" "$zlog" | awk '{print $1 / $6}' | sort -g |
    awk '{r[NR] = $1} END {printf "per-round wall time ratio: median %.3f, range %.3f to %.3f\n", r[int((NR + 1) / 2)], r[1], r[NR]}'
}

dlog=$WORK/dravo.log zlog=$WORK/zip.log
: >"$dlog"; : >"$zlog"
for ((i = 1; i <= ROUNDS; i++)); do
  run_dravo "$dlog" "$WORK/corpus"
  run_zip "$zlog" "$WORK/corpus"
done
table "Corpus ($files files, $((bytes / 1000000)) MB), median of $ROUNDS rounds:" "$dlog" "$zlog"

# Both archives must hold the same file contents.
python3 - "$WORK/dravo.zip" "$WORK/infozip.zip" <<'PY'
import sys, zipfile
a, b = (zipfile.ZipFile(p) for p in sys.argv[1:])
ca = {i.filename: i.CRC for i in a.infolist() if not i.is_dir()}
cb = {i.filename: i.CRC for i in b.infolist() if not i.is_dir()}
assert ca == cb, "the two archives differ in their files"
print(f"same {len(ca)} files with the same CRC-32 in both archives")
PY

dlog=$WORK/dravo-large.log zlog=$WORK/zip-large.log
: >"$dlog"; : >"$zlog"
for ((i = 1; i <= 3; i++)); do
  run_dravo "$dlog" "$WORK/large"
  run_zip "$zlog" "$WORK/large"
done
table "One file of $LARGE_MIB MiB, median of 3 rounds:" "$dlog" "$zlog"
rm -f "$WORK/dravo.zip" "$WORK/infozip.zip"
