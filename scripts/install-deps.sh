#!/usr/bin/env bash
# Installs the Debian packages of the sets named (default: all of them), only
# when one is missing: one `apt-get update`, then one install of whatever is
# absent.
#
#   scripts/install-deps.sh build        what the Release tree needs to build
#                                        and run (./run.sh)
#   scripts/install-deps.sh build test   and what the tests, clang-tidy and
#                                        the package need (./test.sh)
#   scripts/install-deps.sh fuzz         clang, its fuzzer runtime and lld
#                                        (the sanitizer trees of ./test.sh)
#   scripts/install-deps.sh bench        Google Benchmark (a tree configured
#                                        with ZX_BUILD_BENCH=ON, the default)
#                                        and the load and profiling tools of
#                                        bench/
set -euo pipefail

build=(
  cmake ninja-build g++ pkg-config tzdata
  libsqlite3-dev libcli11-dev nlohmann-json3-dev
  libcpp-httplib-dev libboost-dev libssl-dev libexpat1-dev libcrypt-dev
  prometheus-cpp-dev libfreeipmi-dev libsensors-dev
)
test=(
  libgtest-dev libgmock-dev clang-tidy
  python3 dmidecode dpkg-dev file binutils
  prometheus
  sblim-wbemcli
  openipmi ipmitool freeipmi-tools libopenipmi-dev
)
fuzz=(
  clang libclang-rt-dev lld
)
bench=(
  libbenchmark-dev wrk nginx-light curl
  # the start-to-finish timings and their profiles (docs/performance.md)
  hyperfine valgrind linux-perf strace
)

sets=("$@")
if ((${#sets[@]} == 0)); then sets=(build test fuzz bench); fi
packages=()
for set in "${sets[@]}"; do
  case "$set" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    *)
      echo "install-deps: unknown package set \"$set\" (build, test, fuzz, bench)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
