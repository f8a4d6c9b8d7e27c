#!/usr/bin/env bash
# EnumerateInstances of QRT_CommonLogEntry with 1,000 entries over loopback,
# 16 concurrent connections, against zxcimd, beside the same answer bytes
# served as a static file by nginx in the same run (one worker, then one per
# core): requests per second, MB/s and zxcimd's memory before and after.
#
#   bench/server_bench.sh [SECONDS]      (default 10 seconds a measurement)
#
# Needs wrk and nginx: scripts/install-deps.sh bench
# Builds a Release tree in build-bench/. Everything it starts listens on
# 127.0.0.1 only and is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-10}"
connections=16
threads=4
entries=1000

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "server_bench: $tool is missing (scripts/install-deps.sh bench)" >&2; exit 2; }
done

. bench/bench_root.sh
bench_build
bench_work zxbench
chmod 755 "$work"
bench_log_root "$entries"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_zxcimd() {  # $1: extra options
  bench_start_zxcimd "$work/zxcimd.err" --max-connections 64 $1 >"$work/access.log"
}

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

results=()
measure() {  # $1: label, rest: wrk arguments
  local label="$1"
  shift
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@")
  local rps mbs errors
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  mbs=$(awk '/^Transfer\/sec/ {v=$2; if (v ~ /GB/) {sub("GB","",v); v*=1024} else if (v ~ /KB/) {sub("KB","",v); v/=1024} else {sub("MB","",v)}; printf "%.1f", v}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
  results+=("$(printf '%-34s %10s req/s %9s MB/s  %s' "$label" "$rps" "$mbs" "$errors")")
}

# zxcimd, answers reused while the log is unchanged.
start_zxcimd ""
curl -s -o "$work/answer.xml" -X POST --data-binary @"$work/request.xml" \
  -H 'Content-Type: application/xml; charset="utf-8"' -H "CIMOperation: MethodCall" \
  -H "CIMMethod: EnumerateInstances" -H "CIMObject: root%2FQRT" -H "Authorization: $auth" \
  "http://127.0.0.1:$port/cimom"
count=$(grep -o '<VALUE.NAMEDINSTANCE>' "$work/answer.xml" | wc -l)
size=$(stat -c %s "$work/answer.xml")
rss_before=$(rss "$zxcimd_pid")
measure "zxcimd (answer reused)" -s "$work/post.lua" "http://127.0.0.1:$port/cimom"
rss_after=$(rss "$zxcimd_pid")
reused=$(grep -c ' cached ' "$work/access.log" || true)
served=$(wc -l <"$work/access.log")
hwm_cached=$(hwm "$zxcimd_pid")
bench_stop_zxcimd

# zxcimd serializing every answer anew.
start_zxcimd "--answer-cache 0"
measure "zxcimd (serialized every time)" -s "$work/post.lua" "http://127.0.0.1:$port/cimom"
hwm_fresh=$(hwm "$zxcimd_pid")
bench_stop_zxcimd

# nginx with the same bytes as a static file.
mkdir -p "$work/www" "$work/nginx"
cp "$work/answer.xml" "$work/www/answer.xml"
chmod -R a+rX "$work/www"
nginx_run() {  # $1: workers
  local nport
  nport=$(free_port)
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $1;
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
  measure "nginx static, $1 worker(s)" "http://127.0.0.1:$nport/answer.xml"
  kill -QUIT "$npid"
  wait "$npid" || true
}
nginx_run 1
nginx_run "$(nproc)"

echo "EnumerateInstances QRT_CommonLogEntry: $count instances, $size bytes an answer;" \
  "$connections connections, $threads wrk threads, ${seconds}s each, $(nproc) cores"
printf '%s\n' "${results[@]}"
echo "answers reused: $reused of $served requests in the reused run"
echo "zxcimd resident memory: ${rss_before} kB before, ${rss_after} kB after the reused run;" \
  "peak ${hwm_cached} kB (reused), ${hwm_fresh} kB (serialized every time)"
