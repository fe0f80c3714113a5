#!/usr/bin/env bash
# Builds the fuzz targets (scripts/build-sanitized.sh) and runs each for a bounded time
# over its checked-in corpus in fuzz/corpus/<target>/. A crash, a leak, a failed property
# or a hang fails the script; the input that caused it is written into the target's
# corpus directory (and shown in hex in the log), where it is kept: see fuzz/README.md.
#   scripts/fuzz.sh [target...]    default: every target
#   DRAVO_FUZZ_SECONDS             time per target (default 20)
#   DRAVO_SAN_BUILT=1              build-san/ is taken as built: the caller has just built it
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${DRAVO_SAN_BUILT:-}" = 1 ] || bash scripts/build-sanitized.sh >/dev/null
seconds=${DRAVO_FUZZ_SECONDS:-20}
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(cli url proxy quote form paths gzip settings pieces exclude)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dravo-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

status=0
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/$t
  [ -x "build-san/fuzz/fuzz_$t" ] && [ -d "$corpus" ] || { echo "fuzz: no target $t" >&2; status=1; continue; }
  mkdir -p "$scratch/$t"
  before=$(ls "$corpus")
  # New inputs go to the scratch directory (the first one named); the corpus is read.
  if "build-san/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$corpus/" "$scratch/$t" "$corpus" >"$scratch/$t.log" 2>&1; then
    echo "fuzz $t: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second\(s\)' "$scratch/$t.log"), no finding"
  else
    status=1
    echo "fuzz $t: FAILED"
    tail -n 80 "$scratch/$t.log"
    for f in $(comm -13 <(echo "$before") <(ls "$corpus")); do
      echo "fuzz $t: the input, kept as $corpus/$f:"
      od -An -tx1 -v "$corpus/$f" | head -n 64
    done
  fi
done
exit $status
