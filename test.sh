#!/usr/bin/env bash
# What CI runs: builds the sanitizer tree (build-san/) and runs every test
# and the fuzz targets, builds the Release tree (build/) exactly as ./run.sh
# does and the Debian package from it as the README says, and runs
# clang-tidy over the sources. ZX_JOBS sets the parallelism (default: the
# number of processors).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh build test fuzz
jobs="${ZX_JOBS:-$(nproc)}"
export ZX_JOBS="$jobs"
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZX_SANITIZE=ON -DZX_BUILD_BENCH=OFF >/dev/null
cmake --build build-san -j "$jobs"
./scripts/fuzz.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-san --output-on-failure -j "$jobs"
./scripts/tsan.sh "$jobs"

# The Release tree a user builds (GCC -O2 has warnings of its own), and the
# package made from it.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZX_BUILD_TESTS=OFF -DZX_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$jobs"
(cd build && cpack -G DEB >/dev/null)
echo "package: $(ls build/zxwmisys_*.deb)"

# clang-tidy over the project's own sources (.clang-tidy), in parallel.
./scripts/clang-tidy.sh
