#!/usr/bin/env bash
# EnumerateInstances of QRT_CommonLogEntry with 1,000 entries over loopback
# against zxcimd, beside the same answer bytes served as a static file by
# nginx in the same run (one worker, then one per core): requests per
# second, latency (median and 99th percentile), zxcimd's memory and its CPU
# time per request.
#
#   bench/server_bench.sh [SECONDS [RUNS [BEFORE_BIN [LABEL:OPTIONS...]]]]
#
# SECONDS a measurement (default 10), RUNS rounds (default 1). Each round
# measures, at 16 and at 64 connections, zxcimd with answers reused while
# the log is unchanged and with every answer made anew (--answer-cache 0),
# then nginx. With BEFORE_BIN (the bin/ folder of another tree, such as the
# tree before a change) every zxcimd case runs on both, one after the
# other, each on a root its own zxsim made ("" for none). Each
# LABEL:OPTIONS runs the tree built here once more with those zxcimd
# options under that label (`io4:--io-threads 4` beside
# `io15:--io-threads 15`), so that settings are compared in the same
# rounds; without any, the tree runs once as "after". CASES (environment)
# picks the answer kinds: "reused anew" (the default), "reused" or "anew".
# zxcimd's resident memory (VmRSS) is read at the
# start, at the end of each measurement with its peak (VmHWM), and 10
# seconds after the 64-connection runs. The medians over the rounds close
# the report.
#
# Needs wrk and nginx: scripts/install-deps.sh bench
# Builds a Release tree in build-bench/. Everything it starts listens on
# 127.0.0.1 only and is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-10}"
runs="${2:-1}"
before_bin="${3:-}"
shift $(($# < 3 ? $# : 3))
variants=("$@")
[ ${#variants[@]} -eq 0 ] && variants=("after:")
cases="${CASES:-reused anew}"
threads=4
entries=1000

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "server_bench: $tool is missing (scripts/install-deps.sh bench)" >&2; exit 2; }
done
if [ -n "$before_bin" ] && [ ! -x "$before_bin/zxcimd" ]; then
  echo "server_bench: no zxcimd in $before_bin" >&2
  exit 2
fi

. bench/bench_root.sh
bench_build
after_bin="$bin"
bench_work zxbench
chmod 755 "$work"
# One root per tree, made by that tree's own zxsim: a root registers the
# module of the tree that made it, which another tree's zxcimd cannot load.
after_root="$work/root-after"
root="$after_root"
bench_log_root "$entries"
if [ -n "$before_bin" ]; then
  before_root="$work/root-before"
  root="$before_root" bin="$before_bin" bench_log_root "$entries"
fi
root="$after_root"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

cat >"$work/request.xml" <<'XML'
<?xml version="1.0" encoding="utf-8" ?>
<CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="4711" PROTOCOLVERSION="1.0"><SIMPLEREQ><IMETHODCALL NAME="EnumerateInstances"><LOCALNAMESPACEPATH><NAMESPACE NAME="root"></NAMESPACE><NAMESPACE NAME="QRT"></NAMESPACE></LOCALNAMESPACEPATH><IPARAMVALUE NAME="ClassName"><CLASSNAME NAME="QRT_CommonLogEntry"/></IPARAMVALUE><IPARAMVALUE NAME="DeepInheritance"><VALUE>TRUE</VALUE></IPARAMVALUE><IPARAMVALUE NAME="LocalOnly"><VALUE>FALSE</VALUE></IPARAMVALUE><IPARAMVALUE NAME="IncludeQualifiers"><VALUE>FALSE</VALUE></IPARAMVALUE><IPARAMVALUE NAME="IncludeClassOrigin"><VALUE>TRUE</VALUE></IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>
XML
auth="Basic $(printf 'bench:s3cret' | base64)"
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
local f = io.open("$work/request.xml", "rb")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = 'application/xml; charset="utf-8"'
wrk.headers["CIMOperation"] = "MethodCall"
wrk.headers["CIMMethod"] = "EnumerateInstances"
wrk.headers["CIMObject"] = "root%2FQRT"
wrk.headers["CIMProtocolVersion"] = "1.0"
wrk.headers["Authorization"] = "$auth"
LUA

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system, all threads
fetch() {  # $1: output file
  curl -s -o "$1" -X POST --data-binary @"$work/request.xml" \
    -H 'Content-Type: application/xml; charset="utf-8"' -H "CIMOperation: MethodCall" \
    -H "CIMMethod: EnumerateInstances" -H "CIMObject: root%2FQRT" -H "Authorization: $auth" \
    "http://127.0.0.1:$port/cimom"
}

# One line per measurement in $work/results:
#   round tree case connections req/s p50_ms p99_ms errors rss_start_kB rss_end_kB hwm_kB rss_idle_kB
#   cpu_ms (zxcimd's user and system time over the measurement, per request)
to_ms() { awk '{v=$1; if (v ~ /us$/) {sub("us","",v); v/=1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v*=1000}; printf "%.1f", v}' <<<"$1"; }
wrk_line() {  # $1: connections, rest: wrk arguments; prints "req/s p50 p99 errors"
  local c="$1"
  shift
  local out rps p50 p99 errors
  out=$(wrk -t"$threads" -c"$c" -d"${seconds}s" --latency "$@")
  awk '/ requests in / {print $1}' <<<"$out" >"$work/requests"
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  errors=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {for (i = 4; i <= NF; i += 2) n += $i} END {print n + 0}' \
    <<<"$out" | tr -d ,)
  echo "$rps $p50 $p99 $errors"
}

zxcimd_case() {  # $1: round, $2: tree label, $3: bin, $4: case label, $5: connections, $6: options
  local bin="$3" start end peak idle=- root="$after_root"
  [ "$2" = before ] && root="$before_root"
  # shellcheck disable=SC2086 # the options are words
  bench_start_zxcimd "$work/zxcimd.err" --no-socket --max-connections 64 --max-per-client 64 $6 \
    >"$work/access.log"
  start=$(rss "$zxcimd_pid")
  fetch /dev/null
  local line cpu_start cpu
  cpu_start=$(cpu_ticks "$zxcimd_pid")
  line=$(wrk_line "$5" -s "$work/post.lua" "http://127.0.0.1:$port/cimom")
  cpu=$(awk -v t=$(($(cpu_ticks "$zxcimd_pid") - cpu_start)) -v hz="$(getconf CLK_TCK)" \
    '{printf "%.2f", ($1 > 0 ? t * 1000 / hz / $1 : 0)}' "$work/requests")
  end=$(rss "$zxcimd_pid")
  peak=$(hwm "$zxcimd_pid")
  if [ "$5" = 64 ]; then
    sleep 10
    idle=$(rss "$zxcimd_pid")
  fi
  bench_stop_zxcimd
  echo "$1 $2 $4 $5 $line $start $end $peak $idle $cpu" >>"$work/results"
}

# The bytes nginx serves: the answer zxcimd gives.
bin="$after_bin"
bench_start_zxcimd "$work/zxcimd.err" --no-socket >/dev/null
mkdir -p "$work/www" "$work/nginx"
fetch "$work/www/answer.xml"
count=$(grep -o '<VALUE.NAMEDINSTANCE>' "$work/www/answer.xml" | wc -l)
size=$(stat -c %s "$work/www/answer.xml")
bench_stop_zxcimd
chmod -R a+rX "$work/www"

nginx_case() {  # $1: round, $2: workers, $3: connections
  local nport
  nport=$(free_port)
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$nport;
    location / { root $work/www; default_type application/xml; }
  }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  local npid=$!
  bench_pids+=("$npid")
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nport/answer.xml" && break
    sleep 0.05
  done
  local line
  line=$(wrk_line "$3" "http://127.0.0.1:$nport/answer.xml")
  kill -QUIT "$npid"
  wait "$npid" || true
  local label="nginx-1"
  [ "$2" != 1 ] && label="nginx-$2"
  echo "$1 - $label $3 $line - - - - -" >>"$work/results"
}

# label:bin:options
trees=()
[ -n "$before_bin" ] && trees+=("before:$before_bin:")
for variant in "${variants[@]}"; do
  trees+=("${variant%%:*}:$after_bin:${variant#*:}")
done
: >"$work/results"
for ((round = 1; round <= runs; round++)); do
  for connections in 16 64; do
    for answers in "reused:" "anew:--answer-cache 0"; do
      [[ " $cases " == *" ${answers%%:*} "* ]] || continue
      for tree in "${trees[@]}"; do
        IFS=: read -r label tree_bin tree_options <<<"$tree"
        zxcimd_case "$round" "$label" "$tree_bin" "${answers%%:*}" "$connections" \
          "${answers#*:} $tree_options"
      done
    done
    nginx_case "$round" 1 "$connections"
    nginx_case "$round" "$(nproc)" "$connections"
  done
done

echo "EnumerateInstances QRT_CommonLogEntry: $count instances, $size bytes an answer;" \
  "$threads wrk threads, ${seconds}s a measurement, $runs round(s), $(nproc) cores," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "round tree case connections req/s p50_ms p99_ms errors rss_start_kB rss_end_kB hwm_kB rss_idle10s_kB cpu_ms_per_request"
cat "$work/results"
python3 - "$work/results" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
groups = {}
for r in rows:
    groups.setdefault((r[1], r[2], r[3]), []).append(r)
def median(values):
    values = [float(v) for v in values if v != "-"]
    return statistics.median(values) if values else None
print("\nmedians: tree case connections req/s p50_ms p99_ms errors hwm_MB rss_idle10s_MB cpu_ms_per_request")
for (tree, case, conns), rs in groups.items():
    m = [median([r[i] for r in rs]) for i in (4, 5, 6, 7, 10, 11, 12)]
    fmt = lambda v, scale=1, digits=1: "-" if v is None else f"{v / scale:.{digits}f}"
    print(tree, case, conns, fmt(m[0]), fmt(m[1]), fmt(m[2]), fmt(m[3], 1, 0),
          fmt(m[4], 1024), fmt(m[5], 1024), fmt(m[6], 1, 2))
PY
