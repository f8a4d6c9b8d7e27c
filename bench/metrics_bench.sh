#!/usr/bin/env bash
# The cost of a Prometheus scrape of zxcimd's /metrics with a 1,000-entry
# management log, beside a cached EnumerateInstances of ZX_WinComputerSystem
# on the same server: requests per second with wrk (median of REPEATS runs),
# over 1 connection (as Prometheus scrapes) and 16, and each answer's size;
# then the enumerations and the association walk a scrape makes, alone.
#
#   bench/metrics_bench.sh [SECONDS] [REPEATS]     (default 5 seconds, 5 runs)
#
# Needs wrk and curl: scripts/install-deps.sh bench
# Builds a Release tree in build-bench/. Everything it starts listens on
# 127.0.0.1 only and is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-5}"
repeats="${2:-5}"
entries=1000

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "metrics_bench: $tool is missing (scripts/install-deps.sh bench)" >&2; exit 2; }
done

. bench/bench_root.sh
bench_build
bench_work zxbench-metrics
bench_log_root "$entries"
printf 'root * read\nroot bench metrics\n' >"$root/etc/rights"
bench_start_zxcimd "$work/zxcimd.err" >/dev/null

auth="Basic $(printf 'bench:s3cret' | base64)"
# One CIM-XML request: $1 a name for its files, $2 the method, $3 the
# method's parameters. Writes $work/$1.xml, $work/$1.lua (for wrk) and the
# answer $work/$1.answer.
cim_request() {
  cat >"$work/$1.xml" <<XML
<?xml version="1.0" encoding="utf-8" ?>
<CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="4711" PROTOCOLVERSION="1.0"><SIMPLEREQ><IMETHODCALL NAME="$2"><LOCALNAMESPACEPATH><NAMESPACE NAME="root"></NAMESPACE><NAMESPACE NAME="QRT"></NAMESPACE></LOCALNAMESPACEPATH>$3</IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>
XML
  cat >"$work/$1.lua" <<LUA
wrk.method = "POST"
local f = io.open("$work/$1.xml", "rb")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = 'application/xml; charset="utf-8"'
wrk.headers["CIMOperation"] = "MethodCall"
wrk.headers["CIMMethod"] = "$2"
wrk.headers["CIMObject"] = "root%2FQRT"
wrk.headers["CIMProtocolVersion"] = "1.0"
wrk.headers["Authorization"] = "$auth"
LUA
  curl -sf -o "$work/$1.answer" -X POST --data-binary @"$work/$1.xml" \
    -H 'Content-Type: application/xml; charset="utf-8"' -H "CIMOperation: MethodCall" \
    -H "CIMMethod: $2" -H "CIMObject: root%2FQRT" -H "Authorization: $auth" \
    "http://127.0.0.1:$port/cimom"
  grep -q '<ERROR' "$work/$1.answer" && { echo "metrics_bench: $2 failed:" >&2; cat "$work/$1.answer" >&2; exit 1; }
  return 0
}
class_param() { echo "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"$1\"/></IPARAMVALUE>"; }

curl -sf -o "$work/metrics.txt" -H "Authorization: $auth" "http://127.0.0.1:$port/metrics"
entries_seen=$(awk '/^zxwmi_log_entries\{/ {n += $2} END {print n}' "$work/metrics.txt")
[ "$entries_seen" -eq "$entries" ] || { echo "metrics_bench: the scrape counts $entries_seen entries, not $entries" >&2; exit 1; }
cim_request system EnumerateInstances "$(class_param ZX_WinComputerSystem)"
# What a scrape reads besides the computer system.
cim_request entries EnumerateInstances "$(class_param QRT_CommonLogEntry)"
cim_request log EnumerateInstances "$(class_param QRT_CommonRecordLog)"
cim_request firmware EnumerateInstances "$(class_param ZX_SystemROMFirmware)"
cim_request names EnumerateInstanceNames "$(class_param ZX_WinComputerSystem)"
system_name=$(grep -o '<INSTANCENAME.*</INSTANCENAME>' "$work/names.answer")
cim_request hosted Associators "<IPARAMVALUE NAME=\"ObjectName\">$system_name</IPARAMVALUE><IPARAMVALUE NAME=\"AssocClass\"><CLASSNAME NAME=\"ZX_GroupHostedCollection\"/></IPARAMVALUE>"

median_rps() {  # $1 connections, $2 threads, rest: wrk arguments
  local c=$1 t=$2
  shift 2
  local runs=()
  for ((r = 0; r < repeats; r++)); do
    local out
    out=$(wrk -t"$t" -c"$c" -d"${seconds}s" "$@")
    if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then echo "metrics_bench: errors: $out" >&2; exit 1; fi
    runs+=("$(awk '/^Requests\/sec/ {print $2}' <<<"$out")")
  done
  printf '%s\n' "${runs[@]}" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}

echo "1,000-entry log; ${seconds}s a run, median of $repeats runs, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-52s %10s %10s %12s\n' "request" "1 conn" "16 conn" "answer bytes"
row() {  # $1 label, $2 answer file, rest: wrk arguments
  local label=$1 answer=$2
  shift 2
  printf '%-52s %10s %10s %12s\n' "$label" "$(median_rps 1 1 "$@")" "$(median_rps 16 4 "$@")" \
    "$(stat -c %s "$answer")"
}
row "GET /metrics" "$work/metrics.txt" -H "Authorization: $auth" "http://127.0.0.1:$port/metrics"
row "EnumerateInstances ZX_WinComputerSystem" "$work/system.answer" -s "$work/system.lua" "http://127.0.0.1:$port/cimom"
echo "what a scrape reads besides:"
row "  EnumerateInstances QRT_CommonLogEntry" "$work/entries.answer" -s "$work/entries.lua" "http://127.0.0.1:$port/cimom"
row "  EnumerateInstances QRT_CommonRecordLog" "$work/log.answer" -s "$work/log.lua" "http://127.0.0.1:$port/cimom"
row "  EnumerateInstances ZX_SystemROMFirmware" "$work/firmware.answer" -s "$work/firmware.lua" "http://127.0.0.1:$port/cimom"
row "  Associators (ZX_GroupHostedCollection)" "$work/hosted.answer" -s "$work/hosted.lua" "http://127.0.0.1:$port/cimom"
curl -sf -o "$work/metrics.txt" -H "Authorization: $auth" "http://127.0.0.1:$port/metrics"
echo "/metrics answer after the runs (the server's counters and histograms filled): $(stat -c %s "$work/metrics.txt") bytes"
