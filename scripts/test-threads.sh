#!/usr/bin/env bash
# Builds the unit tests with ThreadSanitizer (clang) into build-tsan/ and runs the tests of
# the archiver's threads: the walk with its readers, the pipeline, the compressor. A data
# race or a lock-order inversion stops the run and fails this script.
#   DRAVO_WERROR=ON  warnings are errors, as in scripts/build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
CC=clang CXX=clang++ cmake -S . -B build-tsan "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDRAVO_TSAN=ON -DDRAVO_WERROR="${DRAVO_WERROR:-OFF}" >/dev/null
cmake --build build-tsan -j"$(nproc)" --target dravo_unit_tests
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
# Twice, as a race shows only when the threads meet at the wrong moment.
for round in 1 2; do
  echo "test-threads: round $round"
  build-tsan/dravo_unit_tests --gtest_brief=1 --gtest_filter='Compressor.*:ZipWalk.*:ZipPipeline.*:FlushBehind.*'
done
echo "test-threads: no data races found"
