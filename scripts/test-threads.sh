#!/usr/bin/env bash
# Builds the unit tests and the program with ThreadSanitizer (clang) into build-tsan/ and
# runs the tests of the archiver's threads (the walk with its readers, the pipeline, the
# compressor), then the program itself over a generated tree (hundreds of folders, files of
# every size class) at 1 to 32 threads, and with a file whose read fails half-way (strace
# makes every read of it fail after a thread's first; strace counts calls per thread, and
# the file's 48 pieces are read by at most 4 threads). A data race or a lock-order inversion stops the run and fails
# this script.
#   DRAVO_WERROR=ON  warnings are errors, as in scripts/build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
CC=clang CXX=clang++ cmake -S . -B build-tsan "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDRAVO_TSAN=ON -DDRAVO_WERROR="${DRAVO_WERROR:-OFF}" >/dev/null
cmake --build build-tsan -j"$(nproc)" --target dravo_unit_tests dravo
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
# Twice, as a race shows only when the threads meet at the wrong moment.
for round in 1 2; do
  echo "test-threads: round $round"
  build-tsan/dravo_unit_tests --gtest_brief=1 --gtest_filter='Compressor.*:ZipWalk.*:ZipPipeline.*:FlushBehind.*'
done

# The program on a tree, as users run it: the library's first calls and the threads' start
# are only met together here.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
python3 - "$tree/src" <<'PY'
import os, random, sys
random.seed(38)
root = sys.argv[1]
for d in range(300):
    folder = os.path.join(root, f"g{d % 12}", f"d{d}")
    os.makedirs(folder, exist_ok=True)
    for f in range(random.randint(1, 4)):
        n = random.choice([0, 10, 3000, 40000, 200000, 530000, 1200000])
        with open(os.path.join(folder, f"f{f}"), "wb") as out:
            out.write(os.urandom(n // 2) + b"some text " * (n // 20))
with open(os.path.join(root, "g0", "big.bin"), "wb") as out:
    out.write(os.urandom(24 << 20))
PY
for threads in 1 2 3 4 8 15 32; do
  echo "test-threads: the program at $threads threads"
  DRAVO_ZIP_THREADS=$threads build-tsan/dravo zip -p "$tree/src" -o "$tree/out.zip" >/dev/null
  unzip -tq "$tree/out.zip" >/dev/null
done
for threads in 1 4 32; do
  echo "test-threads: a read failing half-way at $threads threads"
  status=0
  DRAVO_ZIP_THREADS=$threads strace -f -qq -o /dev/null -P "$tree/src/g0/big.bin" -e trace=pread64 \
    -e inject=pread64:error=EIO:when=2+ build-tsan/dravo zip -p "$tree/src" -o "$tree/failed.zip" \
    >"$tree/said" 2>&1 || status=$?
  # Status 1 with the read's failure; a race would have ended it with 66.
  if [ "$status" != 1 ] || ! grep -q "read $tree/src/g0/big.bin: Input/output error" "$tree/said"; then
    cat "$tree/said"
    echo "test-threads: the failing read ended with status $status"
    exit 1
  fi
done
echo "test-threads: no data races found"
