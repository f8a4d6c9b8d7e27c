#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one.
#
#   scripts/fuzz.sh                 a fixed number of runs per target (about
#                                   a minute in all); what ./test.sh runs
#   scripts/fuzz.sh --long SECONDS  SECONDS of fuzzing per target, keeping
#                                   the corpus grown in build-fuzz/corpus/
#   scripts/fuzz.sh ... TARGET...   only the targets named (fuzz_wql, ...)
#   scripts/fuzz.sh --jobs N ...    N targets at a time (default 1); the
#                                   build uses $ZX_JOBS cores (default all)
#   scripts/fuzz.sh --tree DIR ...  the targets of the tree DIR, configured
#                                   already with clang and ZX_FUZZ=ON (the
#                                   sanitizer tree of ./test.sh), instead of
#                                   the optimised build-fuzz/
#
# Each target starts from its seed corpus in fuzz/corpus/<target>/ and its
# dictionary in fuzz/dict/<target>.dict when there is one. A crash leaves its
# input in build-fuzz/artifacts/<target>/ (DIR/artifacts/ with --tree) and
# fails the script; rerun a saved input with build-fuzz/fuzz/<target> FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
script="$0"

# All in one function, read whole before it runs: editing this file while a
# long run goes on cannot change the run.
main() {
  long_seconds=""
  jobs=1
  tree=""
  targets=()
  while (($# > 0)); do
    case "$1" in
      --long)
        long_seconds="${2:?--long needs a number of seconds}"
        shift 2
        ;;
      --jobs)
        jobs="${2:?--jobs needs a number}"
        shift 2
        ;;
      --tree)
        tree="${2:?--tree needs a build tree}"
        shift 2
        ;;
      -h | --help)
        sed -n '2,19p' "$script"
        exit 0
        ;;
      *)
        targets+=("$1")
        shift
        ;;
    esac
  done

  # Runs per target in the short form, chosen so that each takes a few seconds.
  declare -A short_runs=(
    [fuzz_event_decoder]=200000
    [fuzz_object_path]=200000
    [fuzz_mof]=100000
    [fuzz_wql]=200000
    [fuzz_profile]=10000
    [fuzz_registry]=3000
    [fuzz_smbios]=40000
    [fuzz_cimxml_request]=40000
    [fuzz_cimxml_values]=100000
    [fuzz_basic_auth]=200000
    [fuzz_users_file]=2000
    [fuzz_listen_address]=200000
    [fuzz_server_url]=200000
    [fuzz_client_answers]=5000
    [fuzz_rights]=50000
    [fuzz_guid]=200000
    [fuzz_trace_tail]=200000
    [fuzz_log_folder]=3000
    [fuzz_log_record]=200000
    [fuzz_smbios_dump]=50000
    [fuzz_host_files]=100000
    [fuzz_extra_mof]=2000
    [fuzz_health_driver]=3000
    [fuzz_zxwmi_values]=100000
    [fuzz_describe_batch]=50000
    [fuzz_cimxml_object_manager]=3000
    [fuzz_object_manager_query]=3000
  )
  if ((${#targets[@]} == 0)); then
    targets=(fuzz_event_decoder fuzz_object_path fuzz_mof fuzz_wql fuzz_profile fuzz_registry
      fuzz_smbios fuzz_cimxml_request fuzz_cimxml_values fuzz_basic_auth fuzz_users_file
      fuzz_listen_address fuzz_server_url fuzz_client_answers fuzz_rights fuzz_guid
      fuzz_trace_tail fuzz_log_folder fuzz_log_record fuzz_smbios_dump fuzz_host_files
      fuzz_extra_mof fuzz_health_driver fuzz_zxwmi_values fuzz_describe_batch
      fuzz_cimxml_object_manager fuzz_object_manager_query)
  fi

  if [ -z "$tree" ]; then
    tree=build-fuzz
    # The whole project is instrumented for coverage and the sanitizers; the
    # targets add the fuzzer's main (fuzz/CMakeLists.txt). Line tables are
    # all the debug information a report's stack needs (file and line), and
    # the tree builds a sixth faster than with full -g.
    flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    optimised="-O2 -gline-tables-only -DNDEBUG"
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZX_FUZZ=ON -DZX_BUILD_TESTS=OFF -DZX_BUILD_BENCH=OFF \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimised" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimised" >/dev/null
  fi
  cmake --build "$tree" -j "${ZX_JOBS:-$(nproc)}" --target "${targets[@]}"

  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan_suppressions.txt"

  # One target: its run, then one summary line in $tree/fuzz/<target>.result.
  run_one() {
    local target="$1"
    local seeds="fuzz/corpus/$target"
    local artifacts="$tree/artifacts/$target"
    local corpus="$tree/corpus/$target"
    if [ -z "$long_seconds" ]; then corpus="$tree/corpus-short/$target"; fi
    mkdir -p "$artifacts" "$corpus"
    local args=(-max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
      "-artifact_prefix=$artifacts/")
    if [ -f "fuzz/dict/$target.dict" ]; then args+=("-dict=fuzz/dict/$target.dict"); fi
    if [ -n "$long_seconds" ]; then
      args+=("-max_total_time=$long_seconds")
    else
      # The short form starts afresh each time from the seeds alone, so that
      # its figures repeat.
      rm -rf "$corpus" && mkdir -p "$corpus"
      args+=("-runs=${short_runs[$target]:-10000}" -seed=1)
    fi
    local log="$tree/fuzz/$target.log"
    local result=ok
    if ! "$tree/fuzz/$target" "${args[@]}" "$corpus" "$seeds" >"$log" 2>&1; then
      result=CRASH
      tail -n 60 "$log"
    fi
    local runs seconds rate features
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    seconds=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    # Coverage: the edges ("cov:") and features ("ft:") of the last status line.
    features=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1 || true)
    printf '%-28s %10s runs %6s s %8s exec/s  %-22s %s\n' "$target" "${runs:-?}" \
      "${seconds:-?}" "${rate:-?}" "${features:-cov: ? ft: ?}" "$result" \
      >"$tree/fuzz/$target.result"
  }

  running=0
  for target in "${targets[@]}"; do
    echo "== $target"
    rm -f "$tree/fuzz/$target.result"
    run_one "$target" &
    running=$((running + 1))
    if ((running >= jobs)); then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait || true

  failed=0
  summary=()
  for target in "${targets[@]}"; do
    line=$(cat "$tree/fuzz/$target.result" 2>/dev/null || printf '%-28s no result' "$target")
    summary+=("$line")
    case "$line" in *" ok") ;; *) failed=$((failed + 1)) ;; esac
  done

  echo "== fuzzing summary (logs in $tree/fuzz/<target>.log)"
  printf '%s\n' "${summary[@]}"
  echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
  ((failed == 0))
}

main "$@"
