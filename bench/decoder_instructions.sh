#!/usr/bin/env bash
# Instructions per description of the event decoder, counted by callgrind
# (stable under the load of a shared machine, unlike times): for each
# decoder_bench given, the instructions executed inside DescribeEvent over the
# mixed corpus divided by its calls, and, where the binary has it, the same
# for the floor's fill of pre-split pieces (FillFromPieces).
#
#   bench/decoder_instructions.sh BENCH_BINARY...
#
# Needs valgrind: scripts/install-deps.sh bench
set -euo pipefail

command -v valgrind >/dev/null || { echo "decoder_instructions: valgrind is missing (scripts/install-deps.sh bench)" >&2; exit 2; }
(($# > 0)) || { echo "usage: $0 BENCH_BINARY..." >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# per_call OUT FUNCTION_REGEX: all instructions collected over the calls of
# the function (summed over its callers in the profile).
per_call() {
  python3 - "$1" "$2" <<'PY'
import re, sys
path, pattern = sys.argv[1], sys.argv[2]
names, calls, total = {}, 0, 0
lines = open(path).read().splitlines()
for i, line in enumerate(lines):
    m = re.match(r'c?fn=\((\d+)\)(?: (.*))?', line)
    if m and m.group(2):
        names[m.group(1)] = m.group(2)
    if line.startswith('cfn=') and i + 1 < len(lines) and lines[i + 1].startswith('calls='):
        target = re.match(r'cfn=\((\d+)\)', line).group(1)
        if re.search(pattern, names.get(target, '')):
            calls += int(lines[i + 1].split()[0][len('calls='):])
    if line.startswith(('summary:', 'totals:')):
        total = int(line.split()[1])
if calls == 0:
    sys.exit('no calls of ' + pattern)
print('%d instructions in %d calls: %.0f per call' % (total, calls, total / calls))
PY
}

# measure BINARY BENCHMARK TOGGLE REGEX
measure() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out" --toggle-collect="$3" \
    "$1" --benchmark_filter="^$2\$" --benchmark_min_time=0.2 >/dev/null 2>"$work/log" ||
    { cat "$work/log" >&2; exit 1; }
  echo "  $2: $(per_call "$work/out" "$4")"
}

for bench in "$@"; do
  echo "$bench"
  measure "$bench" BM_DescribeEventMixedCorpus 'zx::mgmtlog::DescribeEvent(*' '^zx::mgmtlog::DescribeEvent\('
  if "$bench" --benchmark_list_tests | grep -qx BM_TemplateFillFloor; then
    measure "$bench" BM_TemplateFillFloor '*FillFromPieces*' 'FillFromPieces'
  fi
done
