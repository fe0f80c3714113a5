#!/usr/bin/env bash
# Peak resident memory of `dravo zip` on files that change while they are packed, and on
# the same file at rest. Memory is the figure: it does not depend on the machine's load.
#   replaced  a 6-byte file among 300 names, replaced by a 600 MiB one after it was examined
#             and before it was opened (strace holds its open for 3 s)
#   grown     a 200 MB log that grows to 1.2 GB while it is read (strace holds its first
#             read for 3 s, meanwhile 1 GB is appended)
#   at rest   the 1.2 GB log standing still
# DRAVO= the program (default build/dravo), WORK= the folder (default /tmp/dravo-bench-changing),
# THREADS= the threads (default 15).
set -euo pipefail
cd "$(dirname "$0")/../.."
DRAVO=${DRAVO:-$PWD/build/dravo}
WORK=${WORK:-/tmp/dravo-bench-changing}
THREADS=${THREADS:-15}
rm -rf "$WORK"
mkdir -p "$WORK/replaced/src" "$WORK/grown/src"

python3 - "$WORK" <<'PY'
import os, sys
work = sys.argv[1]
for i in range(100, 400):
    with open(f"{work}/replaced/src/n{i}", "wb") as f:
        f.write(b"file %d\n" % i)
with open(f"{work}/replaced/src/n150", "wb") as f:
    f.write(b"small\n")
# Half noise, half text, in blocks: neither all stored nor all squeezed.
block = os.urandom(1 << 20) + b"a line of a log, with a number 12345\n" * 28340
def write(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib // 2):
            f.write(block)
write(f"{work}/big600", 600)
write(f"{work}/grown/src/app.log", 190)  # 200 MB
write(f"{work}/more", 954)               # 1 GB
PY

peak() {  # the peak RSS in MiB of the command, which must succeed
  /usr/bin/time -f "%M" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/err" || { cat "$WORK/err"; exit 1; }
  awk '{printf "%.1f", $1 / 1024}' "$WORK/time"
}

# Runs the archiver with one system call on `name` held; once strace has logged `name`,
# `change` runs in the background.
held() {
  local dir=$1 name=$2 calls=$3 inject=$4 change=$5
  rm -f "$WORK/strace.log"
  ( cd "$dir"
    while ! grep -q "$name" "$WORK/strace.log" 2>/dev/null; do sleep 0.02; done
    eval "$change" ) &
  local waiter=$!
  cd "$dir"
  DRAVO_ZIP_THREADS=$THREADS peak strace -f -qq -o "$WORK/strace.log" -P "$name" -e trace="$calls" \
    -e inject="$inject" "$DRAVO" zip -p src -o out.zip
  cd - >/dev/null
  wait "$waiter"
}

replaced=$(held "$WORK/replaced" n150 openat,newfstatat 'openat:delay_enter=3000000' \
  'mv "$WORK/big600" src/n150')
grown=$(held "$WORK/grown" app.log pread64,newfstatat 'pread64:delay_enter=3000000:when=1' \
  'cat "$WORK/more" >> src/app.log')
cd "$WORK/grown"
rest=$(DRAVO_ZIP_THREADS=$THREADS peak "$DRAVO" zip -p src -o rest.zip)
cd - >/dev/null

python3 - "$WORK" <<'PY'
import sys, zipfile
work = sys.argv[1]
for label, path, name in (("replaced", "replaced/out.zip", "n150"), ("grown", "grown/out.zip", "app.log"),
                          ("at rest", "grown/rest.zip", "app.log")):
    with zipfile.ZipFile(f"{work}/{path}") as z:
        info = z.getinfo(name)
        print(f"{label}: {name} stored with {info.file_size} bytes, CRC checked: {z.testzip() is None}")
PY
echo "peak RSS MiB at $THREADS threads: replaced $replaced, grown $grown, at rest $rest"
