#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the project's own sources, every file in
# parallel, with a clang compile database of the tree without tests and
# benchmarks in build-tidy/ (configured, never built). Any finding fails.
#
#   scripts/clang-tidy.sh            every source file
#   scripts/clang-tidy.sh REGEX...   only the files whose path matches
#
# The findings are also kept in build-tidy/clang-tidy.log. ZX_JOBS sets the
# number of parallel runs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${ZX_JOBS:-$(nproc)}"
# Without unity sources: the database names each file itself.
CC=clang CXX=clang++ cmake -S . -B build-tidy -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZX_BUILD_TESTS=OFF -DZX_BUILD_BENCH=OFF -DZX_UNITY_BUILD=OFF >/dev/null
# Sources of the project only: nothing generated inside a build tree.
files=("$@")
if ((${#files[@]} == 0)); then files=("^$PWD/(?!build)"); fi
status=0
run-clang-tidy -p build-tidy -j "$jobs" -quiet "${files[@]}" >build-tidy/clang-tidy.log 2>&1 ||
  status=$?
if ((status != 0)) || grep -qE '(warning|error): ' build-tidy/clang-tidy.log; then
  grep -E -A3 '(warning|error): ' build-tidy/clang-tidy.log | sed 's/\x1b\[[0-9;]*m//g' >&2 || true
  echo "clang-tidy: findings above (build-tidy/clang-tidy.log)" >&2
  exit 1
fi
echo "clang-tidy: no findings"
