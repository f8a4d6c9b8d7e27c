#!/usr/bin/env bash
# What CI runs: builds the sanitizer tree (build-san/, clang, with the fuzz
# targets in it) and runs every test and the fuzz targets, builds the
# Release tree (build/) exactly as ./run.sh does and the Debian package from
# it as the README says, and runs clang-tidy over the sources. ZX_JOBS sets
# the parallelism (default: the number of processors).
#
# clang-tidy and the Release tree with its package need nothing the tests
# make, so they run beside them from the start, at idle priority: they take
# the processor time that the tests leave unused (waiting on servers and
# subprocesses) and never slow a test down. Their output goes to
# build-ci/background.log; the run waits for them at the end and fails when
# they fail. Each step's wall and processor time is printed at the end,
# of a failed run too.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh build test fuzz
jobs="${ZX_JOBS:-$(nproc)}"
export ZX_JOBS="$jobs"
mkdir -p build-ci

# Sets $cpu to the processor seconds (user and system) of this shell's
# finished children. `times` must run in this shell, not in a subshell.
cpu_now() {
  times >build-ci/times
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' build-ci/times)
}
timings=()
# step NAME COMMAND...: runs the command, noting its wall and processor time.
step() {
  local name=$1 start=$SECONDS cpu before
  shift
  cpu_now
  before=$cpu
  "$@"
  cpu_now
  timings+=("$(printf '%-36s %5d s wall %6d s cpu' "$name" $((SECONDS - start)) $((cpu - before)))")
}

# The lowest priority there is: run only on a processor nobody else wants.
# The sanitizer trees carry line tables only (-g1): the sanitizers' reports
# and a debugger's backtrace keep file and line, and the trees compile about
# a tenth faster than with full debug information. ZX_DEBUG_INFO=-g for more.
export ZX_DEBUG_INFO="${ZX_DEBUG_INFO:--g1}"

idle=(chrt --idle 0)
"${idle[@]}" true 2>/dev/null || idle=(nice -n 19)

background() {
  local start=$SECONDS cpu before
  ./scripts/clang-tidy.sh
  cpu_now
  echo "clang-tidy: $((SECONDS - start)) s wall, $cpu s cpu"
  start=$SECONDS before=$cpu
  # The Release tree a user builds (GCC -O2 has warnings of its own), and
  # the package made from it.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZX_BUILD_TESTS=OFF \
    -DZX_BUILD_BENCH=OFF >/dev/null
  cmake --build build -j "$jobs"
  (cd build && cpack -G DEB >/dev/null)
  echo "package: $(ls build/zxwmisys_*.deb)"
  cpu_now
  echo "Release tree and package: $((SECONDS - start)) s wall, $((cpu - before)) s cpu"
}
background_start=$SECONDS
# In a process group of its own, so that a failure in the foreground stops
# the background work with all its compilers too. That makes it a session
# of its own, and where the kernel groups each session's processes
# (sched_autogroup) a group gets its fair share of the processors whatever
# the priority of its tasks: half of them, beside the tests. The group
# itself is given the lowest priority (nice 19) as well.
setsid "${idle[@]}" bash -c "echo 19 >/proc/self/autogroup 2>/dev/null || true
  set -euo pipefail; $(declare -f cpu_now background); jobs=$jobs; background" \
  >build-ci/background.log 2>&1 &
background_pid=$!
report() {
  echo "== wall and processor time per step"
  if ((${#timings[@]} > 0)); then printf '%s\n' "${timings[@]}"; fi
  echo "== total: $SECONDS s"
}
# A failed step stops the background work and still says what took how long.
trap 'kill -- -$background_pid 2>/dev/null || true; report' EXIT

# The sanitizer tree is built with clang, which compiles it in about half
# the time GCC takes, and carries the fuzz targets: nothing is compiled
# twice for them. It links with lld and precompiles the common headers of
# each target (cmake/ZxTargetDefaults.cmake). GCC still builds the Release
# tree (with its -O2 warnings) and the ThreadSanitizer tree.
step "sanitizer tree: configure, build" bash -c "
  cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZX_SANITIZE=ON -DZX_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZX_LINKER=lld \
    -DZX_PRECOMPILED_HEADERS=ON \
    -DCMAKE_CXX_FLAGS_DEBUG=\"\$ZX_DEBUG_INFO\" -DCMAKE_C_FLAGS_DEBUG=\"\$ZX_DEBUG_INFO\" \
    -DZX_BUILD_BENCH=OFF >/dev/null
  cmake --build build-san -j $jobs"
# The short fuzz runs of the sanitizer tree's targets, as many at a time as
# there are processors.
step "fuzz targets: short runs" ./scripts/fuzz.sh --tree build-san --jobs "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A test without a time-out of its own (every gtest case) that hangs fails
# after 5 minutes instead of ctest's default 25.
step "sanitizer tree: ctest" ctest --test-dir build-san --output-on-failure -j "$jobs" --timeout 300
step "ThreadSanitizer tree: build, ctest" ./scripts/tsan.sh "$jobs"

background_status=0
wait "$background_pid" || background_status=$?
trap - EXIT
cat build-ci/background.log
timings+=("$(printf '%-36s %5d s wall (beside the others, from the start)' \
  "clang-tidy, Release tree, package" $((SECONDS - background_start)))")
report
if ((background_status != 0)); then
  echo "clang-tidy or the Release tree failed (build-ci/background.log above)" >&2
  exit 1
fi
