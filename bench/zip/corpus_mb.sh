#!/usr/bin/env bash
# The size of a tree as the benches give it: the bytes of its regular files in MB
# (10^6 bytes) to one decimal, folders and links not counted, as make_corpus.py prints it.
#   bench/zip/corpus_mb.sh DIR
set -euo pipefail
find "$1" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.1f\n", s / 1e6}'
