#!/usr/bin/env bash
# What the progress line costs `dravo zip` on the bench corpus (bench/zip/make_corpus.py).
# Both runs of a pair have standard output and error on a pseudo-terminal (script(1)): one
# with the line shown, one with DRAVO_PROGRESS=0; the pairs alternate which goes first. It
# reports the median of each and the median and range of the per-pair ratios, and how many
# times the line was drawn per second.
# Then what a percentage would need first: one walk that sums the sizes of the tree
# (find's lstat of every entry, as a count would do it), against the zip run.
#
# usage: bench/progress/run.sh [PAIRS]     (default 7)
# env:   DRAVO (default build/dravo), WORK (default /tmp/dravo-bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
PAIRS=${1:-7}
DRAVO=$(realpath "${DRAVO:-build/dravo}")
WORK=${WORK:-/tmp/dravo-bench}
mkdir -p "$WORK"
[ -d "$WORK/corpus" ] || python3 bench/zip/make_corpus.py "$WORK/corpus"
find "$WORK/corpus" -type f -exec cat {} + >/dev/null
echo "corpus: $(find "$WORK/corpus" -type f | wc -l) files; $(nproc) cores; $(uptime | sed 's/.*load/load/')"

# One run: appends "wall user sys" to $WORK/progress-<p>.log; the terminal's bytes stay in
# $WORK/terminal-<p>.txt.
run() {
  local p=$1
  rm -f "$WORK/progress.zip"
  /usr/bin/time -o "$WORK/time.txt" -f "%e %U %S" \
    script -q -e -c "exec env DRAVO_PROGRESS=$p '$DRAVO' zip -p '$WORK/corpus' -o '$WORK/progress.zip'" \
    "$WORK/terminal-$p.txt" >/dev/null
  cat "$WORK/time.txt" >>"$WORK/progress-$p.log"
}
median() { sort -g -k"$2","$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {print v[int((NR+1)/2)]}'; }

: >"$WORK/progress-1.log"; : >"$WORK/progress-0.log"
for ((i = 1; i <= PAIRS; i++)); do
  if ((i % 2)); then run 1; run 0; else run 0; run 1; fi
done
grep -q '压缩 ' "$WORK/terminal-1.txt" || { echo "progress: the line was never drawn" >&2; exit 1; }
if grep -q '压缩 ' "$WORK/terminal-0.txt"; then echo "progress: drawn with DRAVO_PROGRESS=0" >&2; exit 1; fi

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
draws=$(grep -o $'\r压缩 ' "$WORK/terminal-1.txt" | wc -l)
last=$(tail -n1 "$WORK/progress-1.log" | cut -d' ' -f1)
awk -v d="$draws" -v w="$last" 'BEGIN {printf "last shown run: %d redraws in %.2f s (%.1f a second)\n", d, w, d / w}'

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
