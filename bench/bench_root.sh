# Sourced by the benchmark scripts (bash): the Release tree they run, and
# one work folder per run holding the state root, HOME and every file the
# programs write, removed at the end with every process the script started.
#
#   bench_build                  builds zxcimd, zxsim, the module and the MOF
#                                files in build-bench/ ($bin: its programs)
#   bench_work LABEL             makes $work (in $TMPDIR) with $root inside;
#                                HOME and ZXWMI_ROOT point into it
#   bench_log_root ENTRIES       a demo root whose management log holds
#                                ENTRIES records, both change counters set,
#                                and the user bench (password s3cret)
#   bench_start_zxcimd ERR ARGS  zxcimd on 127.0.0.1 with ARGS, its stderr in
#                                ERR; sets $zxcimd_pid and $port
#   bench_stop_zxcimd            SIGTERM to it, and waits
# Processes started otherwise go into bench_pids to be stopped at the end.

bench_build() {
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZX_BUILD_TESTS=OFF \
    -DZX_BUILD_BENCH=OFF >/dev/null
  cmake --build build-bench --target zxcimd zxsim ZXWmiSys zxmof >/dev/null
  bin=build-bench/bin
}

bench_pids=()
bench_cleanup() {
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${work:-}" ]; then rm -rf "$work"; fi
}
trap bench_cleanup EXIT

bench_work() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")"
  root="$work/root"
  mkdir -p "$work/home"
  export HOME="$work/home" ZXWMI_ROOT="$root"
}

bench_log_root() {
  local entries=$1 have i signal
  "$bin/zxsim" --root "$root" init >/dev/null
  # The demo log has a few dozen records; fill it up to the count asked.
  have=$("$bin/zxsim" --root "$root" log list | awk '/ records$/ {print $1}')
  for ((i = have; i < entries; i++)); do
    signal=--no-signal
    if ((i == entries - 1)); then signal=; fi
    "$bin/zxsim" --root "$root" log add --class 2 --code 1 --severity 2 $signal >/dev/null
  done
  # Both change counters set, as on a running server: the log is read again
  # only when one of them moves (while one reads 0 it is read on every
  # refresh).
  "$bin/zxsim" --root "$root" reg set --volatile \
    'HKLM\SOFTWARE\Tessaline\WBEM\Server\ZX_ProcIndication' ZX_ProcessorEvent dword 1
  printf 's3cret\n' | "$bin/zxcimd" --root "$root" passwd bench 2>/dev/null
}

bench_start_zxcimd() {
  local err=$1
  shift
  "$bin/zxcimd" --root "$root" --listen 127.0.0.1:0 "$@" 2>"$err" &
  zxcimd_pid=$!
  bench_pids+=("$zxcimd_pid")
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/cimom.*|\1|p' "$err")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "$(basename "$0"): zxcimd did not start" >&2
  cat "$err" >&2
  exit 1
}

bench_stop_zxcimd() {
  kill -TERM "$zxcimd_pid"
  wait "$zxcimd_pid" || true
}
