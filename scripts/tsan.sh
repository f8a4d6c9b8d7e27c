#!/usr/bin/env bash
# Builds the ThreadSanitizer tree into build-tsan/ and runs the tests that
# exercise threads and processes under it: the object manager, the server,
# the management-log reader and the data lists (alone and served), and the
# short load test (zxwmi, zxcimd and zxsim side by side).
#
#   scripts/tsan.sh [JOBS]     JOBS parallel compilers and tests (default: every core)
#
# Any report fails the run (a program with a report exits 66). Nothing of
# our own is suppressed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${1:-$(nproc)}"

# Only what these tests need is built: the other test programs add nothing
# the sanitizer would see.
targets=(cimom_tests server_tests server_object_manager_tests mgmtlog_tests mgmtlog_served_tests
  firmware_tests system_served_tests os_tests os_served_tests power_tests
  zxwmi zxcimd zxsim ZXWmiSys zxmof)

# ZX_DEBUG_INFO: the debug information of the tree (./test.sh sets -g1).
debug_info="${ZX_DEBUG_INFO:--g}"
# Linked with lld when there is one (scripts/install-deps.sh fuzz): several
# times faster on these large programs.
linker=""
if command -v ld.lld >/dev/null; then linker=lld; fi
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZX_SANITIZE=thread -DZX_LINKER="$linker" \
  -DCMAKE_CXX_FLAGS_DEBUG="$debug_info" -DCMAKE_C_FLAGS_DEBUG="$debug_info" \
  -DZX_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target "${targets[@]}"

# Libraries of the distribution (the HTTP library, the C++ and C runtimes)
# are not instrumented: the memory functions they call are not checked
# (ignore_noninstrumented_modules), since the sanitizer cannot see how they
# order their own accesses -- the HTTP library's function-local static
# regular expressions, read on the C++ guard's inline fast path, were
# reported as racing with their one initialisation. Their locks, and the
# sockets and pipes through which our threads hand work to each other, are
# still seen; our own code is checked in full.
# (glibc's tzset, which frees and copies its saved TZ text under a lock of
# its own, was reported for the same reason.)
export TSAN_OPTIONS="ignore_noninstrumented_modules=1 second_deadlock_stack=1"
# Test programs that were not built show up as *_NOT_BUILT; the fault and
# package tests, the soak, the drivers' own checks and the check of the BMC
# simulator's set-up (a Python test of ipmi_sim alone) run in the main tree only.
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300 \
  -E '_NOT_BUILT$|^faults|^package_layout$|^load_checks$|^soak_short$|^ipmi_fixture_python$'
