#!/usr/bin/env bash
# Builds the Release tree into build/ and runs zxwmi with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZX_BUILD_TESTS=OFF -DZX_BUILD_BENCH=OFF >/dev/null
cmake --build build
if [ "$#" -eq 0 ]; then
  set -- enum QRT_CommonLogEntry
fi
exec build/bin/zxwmi "$@"
