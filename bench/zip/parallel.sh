#!/usr/bin/env bash
# The walk's and the readers' four cases, side by side with a baseline build, rounds in
# turn (one run of each tool per round), each figure the median of its rounds:
#   1. the corpus, page cache warm, every core: wall against (user + system) / cores, and
#      against `zip -r -q -5` and `7zz a -tzip -mx=1 -mmt=<cores>`;
#   2. the corpus, cold (the page cache dropped before each run), every core: wall against
#      the time 16 parallel `cat`s take to read the tree cold;
#   3. the corpus, cold, two cores (`taskset -c 0,1`): wall against (user + system) / 2;
#   4. a million tiny files on tmpfs (bench/zip/make_tiny_tree.py), every core: wall against
#      (user + system) / cores; peak RSS against 128 MiB.
# Then one large file, warm, on two cores against the baseline, and its archive against
# zip's. Every archive is compared with `cmp` to the baseline's: the bytes never change.
# Needs root (drop_caches, mount).
#
# usage: bench/zip/parallel.sh [ROUNDS]     (default 5)
# env:   DRAVO (default build/dravo), BASELINE (required: today's build), WORK (default
#        /tmp/dravo-bench), TINY_FOLDERS, TINY_FILES (default 1000 and 1000), LARGE_MIB (1024)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROUNDS=${1:-5}
DRAVO=$(realpath "${DRAVO:-build/dravo}")
BASELINE=$(realpath "${BASELINE:?BASELINE=<today\'s dravo build> is needed}")
WORK=${WORK:-/tmp/dravo-bench}
LARGE_MIB=${LARGE_MIB:-1024}
cores=$(nproc)
mkdir -p "$WORK"
[ -d "$WORK/corpus" ] || python3 bench/zip/make_corpus.py "$WORK/corpus"
large=$WORK/large-$LARGE_MIB
if [ ! -f "$large/big.bin" ]; then
  mkdir -p "$large"
  python3 bench/zip/make_corpus.py --large "$large/big.bin" "$LARGE_MIB"
fi
tiny=$WORK/tiny-tmpfs
mkdir -p "$tiny"
mounted=0
if ! mountpoint -q "$tiny"; then
  mount -t tmpfs -o size=12g,nr_inodes=4m tmpfs "$tiny"
  mounted=1
fi
cleanup() {
  echo "end: $(uptime | sed 's/.*load/load/')"
  if [ "$mounted" = 1 ]; then umount "$tiny"; fi
}
trap cleanup EXIT
[ -d "$tiny/tree" ] || python3 bench/zip/make_tiny_tree.py "$tiny/tree" "${TINY_FOLDERS:-1000}" "${TINY_FILES:-1000}"
echo "$(nproc) cores; $(uptime | sed 's/.*load/load/')"
echo "corpus: $(find "$WORK/corpus" -type f | wc -l) files, $(bash bench/zip/corpus_mb.sh "$WORK/corpus") MB"

cold() { sync; echo 1 >/proc/sys/vm/drop_caches; }
warm() { find "$1" -type f -print0 | xargs -0 -P16 -n 256 cat >/dev/null; }
# One timed run: appends "wall user sys maxrss_kb" to the log $1.
measure() {
  local log=$1; shift
  /usr/bin/time -o "$WORK/time.txt" -f "%e %U %S %M" "$@" >/dev/null
  cat "$WORK/time.txt" >>"$log"
}
median() { sort -g -k"$2","$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {print v[int((NR+1)/2)]}'; }
# The median over rounds of a per-round figure: awk expression $2 over the columns of log $1.
per_round() { awk "{print $2}" "$1" | sort -g | awk '{v[NR]=$1} END {printf "%.3f", v[int((NR+1)/2)]}'; }

zipit() {  # zipit LOG BUILD TREE OUT [taskset args...]: one run of a dravo build
  local log=$1 build=$2 tree=$3 out=$4; shift 4
  rm -f "$out"
  measure "$log" env -u DRAVO_ZIP_THREADS "$@" "$build" zip -p "$tree" -o "$out"
}
same() { cmp "$1" "$2" || { echo "the archives $1 and $2 differ" >&2; exit 1; }; }

logs=(warm warm_base cold cold_base cold2 cold2_base cats tiny tiny_base zip7 infozip large2 large2_base large_zip)
for l in "${logs[@]}"; do : >"$WORK/p_$l.log"; done
for ((i = 1; i <= ROUNDS; i++)); do
  echo "round $i: $(uptime | sed 's/.*load/load/')"
  warm "$WORK/corpus"
  zipit "$WORK/p_warm.log" "$DRAVO" "$WORK/corpus" "$WORK/p_new.zip"
  zipit "$WORK/p_warm_base.log" "$BASELINE" "$WORK/corpus" "$WORK/p_base.zip"
  same "$WORK/p_new.zip" "$WORK/p_base.zip"
  rm -f "$WORK/p_7zz.zip" "$WORK/p_infozip.zip"
  measure "$WORK/p_zip7.log" sh -c 'cd "$1" && exec 7zz a -tzip -mx=1 -mmt="$3" "$2" . >/dev/null' sh "$WORK/corpus" "$WORK/p_7zz.zip" "$cores"
  measure "$WORK/p_infozip.log" sh -c 'cd "$1" && exec zip -r -q -5 "$2" .' sh "$WORK/corpus" "$WORK/p_infozip.zip"
  cold; zipit "$WORK/p_cold.log" "$DRAVO" "$WORK/corpus" "$WORK/p_new.zip"
  cold; zipit "$WORK/p_cold_base.log" "$BASELINE" "$WORK/corpus" "$WORK/p_base.zip"
  same "$WORK/p_new.zip" "$WORK/p_base.zip"
  cold; measure "$WORK/p_cats.log" sh -c 'find "$1" -type f -print0 | xargs -0 -P16 -n 64 cat >/dev/null' sh "$WORK/corpus"
  cold; zipit "$WORK/p_cold2.log" "$DRAVO" "$WORK/corpus" "$WORK/p_new.zip" taskset -c 0,1
  cold; zipit "$WORK/p_cold2_base.log" "$BASELINE" "$WORK/corpus" "$WORK/p_base.zip" taskset -c 0,1
  same "$WORK/p_new.zip" "$WORK/p_base.zip"
  zipit "$WORK/p_tiny.log" "$DRAVO" "$tiny/tree" "$tiny/new.zip"
  zipit "$WORK/p_tiny_base.log" "$BASELINE" "$tiny/tree" "$tiny/base.zip"
  same "$tiny/new.zip" "$tiny/base.zip"
  warm "$large"
  zipit "$WORK/p_large2.log" "$DRAVO" "$large" "$WORK/p_new.zip" taskset -c 0,1
  zipit "$WORK/p_large2_base.log" "$BASELINE" "$large" "$WORK/p_base.zip" taskset -c 0,1
  same "$WORK/p_new.zip" "$WORK/p_base.zip"
  rm -f "$WORK/p_zipl.zip"
  measure "$WORK/p_large_zip.log" sh -c 'cd "$1" && exec zip -r -q -5 "$2" .' sh "$large" "$WORK/p_zipl.zip"
done

row() {  # row NAME LOG
  printf '| %s | %s | %s | %s | %.1f |\n' "$1" "$(median "$2" 1)" "$(median "$2" 2)" "$(median "$2" 3)" \
    "$(awk '{print $4}' "$2" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)] / 1024}')"
}
echo
echo "Medians of $ROUNDS rounds, $cores cores:"
echo
echo "| run | wall s | user s | sys s | peak RSS MiB |"
echo "| --- | ---: | ---: | ---: | ---: |"
row "corpus warm, new" "$WORK/p_warm.log"
row "corpus warm, baseline" "$WORK/p_warm_base.log"
row "corpus warm, \`7zz a -tzip -mx=1 -mmt=$cores\`" "$WORK/p_zip7.log"
row "corpus warm, \`zip -r -q -5\`" "$WORK/p_infozip.log"
row "corpus cold, new" "$WORK/p_cold.log"
row "corpus cold, baseline" "$WORK/p_cold_base.log"
row "corpus cold, 16 parallel \`cat\`s" "$WORK/p_cats.log"
row "corpus cold, 2 cores, new" "$WORK/p_cold2.log"
row "corpus cold, 2 cores, baseline" "$WORK/p_cold2_base.log"
row "tiny files on tmpfs, new" "$WORK/p_tiny.log"
row "tiny files on tmpfs, baseline" "$WORK/p_tiny_base.log"
row "large file warm, 2 cores, new" "$WORK/p_large2.log"
row "large file warm, 2 cores, baseline" "$WORK/p_large2_base.log"
row "large file warm, \`zip -r -q -5\`" "$WORK/p_large_zip.log"
echo
# The goals, each a median of per-round ratios (the runs of a round are next to each other).
ratio_cpu() { per_round "$1" "\$1 / ((\$2 + \$3) / $2)"; }
echo "goal 1, corpus warm, wall / ((user + system) / $cores): $(ratio_cpu "$WORK/p_warm.log" "$cores") (goal <= 1.2; baseline $(ratio_cpu "$WORK/p_warm_base.log" "$cores"))"
echo "        wall against zip -5: $(paste "$WORK/p_warm.log" "$WORK/p_infozip.log" | per_round /dev/stdin '$1 / $5') (goal <= 0.030); against 7zz: $(paste "$WORK/p_warm.log" "$WORK/p_zip7.log" | per_round /dev/stdin '$1 / $5') (goal <= 0.13)"
echo "goal 2, corpus cold, wall / 16 cats' wall: $(paste "$WORK/p_cold.log" "$WORK/p_cats.log" | per_round /dev/stdin '$1 / $5') (goal <= 1.2; baseline $(paste "$WORK/p_cold_base.log" "$WORK/p_cats.log" | per_round /dev/stdin '$1 / $5'))"
echo "goal 3, corpus cold, 2 cores, wall / ((user + system) / 2): $(ratio_cpu "$WORK/p_cold2.log" 2) (goal <= 1.2; baseline $(ratio_cpu "$WORK/p_cold2_base.log" 2))"
echo "goal 4, tiny files, wall / ((user + system) / $cores): $(ratio_cpu "$WORK/p_tiny.log" "$cores") (goal <= 1.3; baseline $(ratio_cpu "$WORK/p_tiny_base.log" "$cores")); peak RSS $(median "$WORK/p_tiny.log" 4) KiB (goal < 131072)"
echo "large file, 2 cores warm, wall against the baseline: $(paste "$WORK/p_large2.log" "$WORK/p_large2_base.log" | per_round /dev/stdin '$1 / $5') (goal <= 1); archive against zip -5's: $(awk -v a="$(stat -c %s "$WORK/p_new.zip")" -v b="$(stat -c %s "$WORK/p_zipl.zip")" 'BEGIN {printf "%.4f", a / b}') (goal <= 0.995)"
echo "the same archive bytes as the baseline's in every case"
rm -f "$WORK"/p_*.zip "$tiny"/*.zip
