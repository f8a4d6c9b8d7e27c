#!/usr/bin/env bash
# run_path_test.sh BINARY_DIR: every program and library of the build tree
# names only directories in its run path. An empty entry (such as the
# trailing ':' CMake adds to make room for the install rewrite) or a
# relative one makes the loader search the current directory for each
# library it does not find earlier.
set -uo pipefail
binary_dir=$1
command -v readelf >/dev/null || { echo "no readelf"; exit 77; }
failures=0 checked=0
for file in "$binary_dir"/bin/* "$binary_dir"/lib/*.so; do
  [ -f "$file" ] && [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  path=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
  [ -n "$path" ] || continue
  # The ':' appended keeps a trailing empty entry as a field of its own.
  IFS=: read -ra entries <<<"$path:"
  for entry in "${entries[@]}"; do
    case $entry in
      /* | '$ORIGIN' | '$ORIGIN'/*) ;;
      *) echo "FAIL: ${file#"$binary_dir"/} has run path \"$path\""; failures=$((failures + 1)); break ;;
    esac
  done
done
[ $checked -gt 0 ] || { echo "FAIL: no program or library in $binary_dir"; exit 1; }
[ $failures = 0 ] && echo "run paths ok: $checked files"
exit $((failures > 0))
