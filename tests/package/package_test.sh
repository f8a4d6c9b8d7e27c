#!/usr/bin/env bash
# package_test.sh BINARY_DIR SOURCE_DIR CPACK
set -uo pipefail
binary_dir=$1 source_dir=$2 cpack=$3
command -v dpkg-deb >/dev/null && [ -x "$cpack" ] || { echo "no cpack or dpkg-deb"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Stored uncompressed: the layout, control files and unpacked programs are
# what is checked here, and compressing a sanitizer tree's programs took a
# quarter of the test's processor time (the Release package of ./test.sh
# keeps the default compression).
if ! "$cpack" -G DEB --config "$binary_dir/CPackConfig.cmake" -B "$scratch/out" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=none >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1
fi
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one package, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}

# --- The file list ---------------------------------------------------------
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./||; s|/$||' >"$scratch/files"
expected=(
  usr/bin/zxwmi usr/bin/zxsim usr/sbin/zxcimd
  usr/lib/zxwmi/ZXWmiSys.so usr/lib/zxwmi/libzxcompat.so usr/lib/zxwmi/zxwmi-host-setup
  usr/share/zxwmi/demo/smbios.bin
  usr/share/zxwmi/prometheus/prometheus.yml usr/share/zxwmi/prometheus/zxwmi-alerts.yml
  etc/zxwmi/zxwmi.conf etc/zxwmi/host.conf
  usr/lib/systemd/system/zxcimd.service usr/lib/tmpfiles.d/zxwmi.conf
  usr/share/man/man1/zxwmi.1 usr/share/man/man1/zxsim.1 usr/share/man/man8/zxcimd.8
  usr/share/bash-completion/completions/zxwmi
)
for mof in "$source_dir"/mof/*.mof; do expected+=("usr/share/zxwmi/mof/$(basename "$mof")"); done
for path in "${expected[@]}"; do
  grep -qx "$path" "$scratch/files" || fail "package lacks $path"
done
# Nothing beyond the layout: no headers, static libraries or build paths.
while read -r path; do
  case $path in
    . | etc | usr | usr/bin | usr/sbin | usr/lib | usr/share | usr/share/man | usr/share/man/man[18]) ;;
    etc/zxwmi | etc/zxwmi/* | usr/bin/zx* | usr/sbin/zx* | usr/lib/zxwmi | usr/lib/zxwmi/*) ;;
    usr/lib/systemd | usr/lib/systemd/system | usr/lib/systemd/system/zxcimd.service) ;;
    usr/lib/tmpfiles.d | usr/lib/tmpfiles.d/zxwmi.conf | usr/share/zxwmi | usr/share/zxwmi/*) ;;
    usr/share/man/man1/zx*.1 | usr/share/man/man8/zx*.8) ;;
    usr/share/bash-completion | usr/share/bash-completion/completions | usr/share/bash-completion/completions/zxwmi) ;;
    *) fail "unexpected path in the package: $path" ;;
  esac
done <"$scratch/files"

# --- Control files --------------------------------------------------------
mkdir -p "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "no executable $script"
  sh -n "$scratch/control/$script" || fail "$script does not parse"
done
for conffile in /etc/zxwmi/zxwmi.conf /etc/zxwmi/host.conf; do
  grep -qx "$conffile" "$scratch/control/conffiles" || fail "$conffile is not a conffile"
done
dpkg-deb -f "$deb" Package | grep -qx zxwmisys || fail "package name"

# --- The unpacked tree works on its own -----------------------------------
tree=$scratch/tree
dpkg-deb -x "$deb" "$tree"
for program in usr/bin/zxwmi usr/bin/zxsim usr/sbin/zxcimd usr/lib/zxwmi/zxwmi-host-setup; do
  [ -x "$tree/$program" ] || fail "$program is not executable"
done
# Each binary looks for libraries only in the unpacked tree: the programs in
# ../lib/zxwmi beside themselves, the libraries beside themselves; no build
# path, and no empty entry (the loader would search the current directory).
for binary in "$tree"/usr/bin/zxwmi "$tree"/usr/bin/zxsim "$tree"/usr/sbin/zxcimd "$tree"/usr/lib/zxwmi/*.so; do
  binary=${binary#"$tree"/}
  case $binary in
    *.so) want='$ORIGIN' ;;
    *) want='$ORIGIN/../lib/zxwmi' ;;
  esac
  got=$(readelf -d "$tree/$binary" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
  [ "$got" = "$want" ] || fail "$binary has run path \"$got\", expected \"$want\""
done
root=$scratch/root
"$tree/usr/bin/zxsim" --root "$root" init >"$scratch/init.log" 2>&1 || { cat "$scratch/init.log"; fail "unpacked zxsim init"; }
grep -q "registered module" "$scratch/init.log" || fail "unpacked zxsim init registered no module"
# The module's registration names the unpacked module.
clsid=$("$tree/usr/bin/zxsim" --root "$root" reg get 'HKCR\CLSID' | sed -n 's/^ *\({[^}]*}\)\\$/\1/p' | head -n 1)
server=$("$tree/usr/bin/zxsim" --root "$root" reg get "HKCR\\CLSID\\$clsid\\InprocServer32" '')
[ "$server" = "$(readlink -f "$tree/usr/lib/zxwmi/ZXWmiSys.so")" ] || fail "registered server is \"$server\""
# The unpacked zxwmi loads the unpacked MOF files and module.
records=$("$tree/usr/bin/zxwmi" --root "$root" -o table --props RecordID enum QRT_CommonLogEntry 2>&1)
[ "$(printf '%s\n' "$records" | wc -l)" -gt 2 ] || fail "unpacked zxwmi enum: $records"
# describe runs from its plugin beside the unpacked compat library.
described=$("$tree/usr/bin/zxwmi" describe 7 1 2>&1) && [ -n "$described" ] ||
  fail "unpacked zxwmi describe: $described"
"$tree/usr/sbin/zxcimd" --help >/dev/null || fail "unpacked zxcimd --help"
"$tree/usr/bin/zxsim" --root "$root" smbios load "$tree/usr/share/zxwmi/demo/smbios.bin" >/dev/null ||
  fail "the demo SMBIOS tables do not load"

# Manual pages render without warnings; the completion offers commands,
# formats and the root's classes.
if command -v groff >/dev/null; then
  for page in "$tree"/usr/share/man/man*/*; do
    warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  done
fi
complete_words() {
  PATH="$tree/usr/bin:$PATH" bash -c 'source "$1"; shift; COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zxwmi; echo "${COMPREPLY[*]}"' \
    _ "$tree/usr/share/bash-completion/completions/zxwmi" "$@"
}
completions=(
  "zxwmi e|enum"
  "zxwmi -o j|json"
  "zxwmi --root $root enum QRT_CommonR|QRT_CommonRecordLog"
  "zxwmi --root $scratch/no-root enum Q|"
)
for entry in "${completions[@]}"; do
  IFS='|' read -r line want <<<"$entry"
  read -ra words <<<"$line"
  got=$(complete_words "${words[@]}")
  [ "$got" = "$want" ] || fail "completing \"$line\": \"$got\", expected \"$want\""
done
[ ! -e "$scratch/no-root" ] || fail "completing made a state root"

# --- Host set-up of a state root ------------------------------------------
# Each case: host.conf lines, expected exit status, then what must hold.
config=$scratch/etc
mkdir -p "$config"
host_root=$scratch/host-root
run_dir=$scratch/run
printf 'ZXWMI_ROOT=%s\n' "$host_root" >"$config/zxwmi.conf"
setup() {
  ZXSIM="$tree/usr/bin/zxsim" ZXWMI_CONFIG_DIR=$config ZXWMI_RUN_DIR=$run_dir \
    "$tree/usr/lib/zxwmi/zxwmi-host-setup" >"$scratch/setup.log" 2>&1
}
sim() { "$tree/usr/bin/zxsim" --root "$host_root" "$@"; }
simulation='HKLM\SOFTWARE\Tessaline\Simulation'

cases=(
  "SMBIOS=demo|0|sim device status | grep -qi simulated"
  "SMBIOS=host|0|sim device status | grep -qi host"
  "SHUTDOWN_BACKEND=systemd|0|[ \"\$(sim reg get \"\$simulation\" ShutdownBackend)\" = systemd ]"
  "SHUTDOWN_GROUP=adm|0|[ \"\$(sim reg get \"\$simulation\" ShutdownGroup)\" = adm ]"
  "SHUTDOWN_GROUP=|0|! sim reg get \"\$simulation\" ShutdownGroup"
  "SHUTDOWN_BACKEND=reboot-now|1|grep -q 'SHUTDOWN_BACKEND is \"reboot-now\"' \"\$scratch/setup.log\""
  "SMBIOS=both|1|grep -q 'SMBIOS is \"both\"' \"\$scratch/setup.log\""
  "LOG_FOLDER=/var/log|1|grep -q 'not a platform path' \"\$scratch/setup.log\""
  "PLATFORM=sensors|0|sim platform show | grep -q 'platform: sensors'"
  "PLATFORM=ipmi|0|sim platform show | grep -q 'access: in-band'"
  "PLATFORM=simulated|0|sim platform show | grep -qx 'platform: simulated'"
  "PLATFORM=ipmi-lan|1|grep -q 'needs BMC_HOST, BMC_USER and BMC_PASSWORD_FILE' \"\$scratch/setup.log\""
  "PLATFORM=bmc|1|grep -q 'PLATFORM is \"bmc\"' \"\$scratch/setup.log\""
  "LOG_FOLDER='D:\\diag\\'|0|[ -d \"\$host_root/drive_d/diag\" ] && [ \"\$(sim reg get 'HKLM\\SOFTWARE\\Tessaline\\WBEM' LogFolder)\" = 'D:\\diag\\' ]"
)
first=1
for entry in "${cases[@]}"; do
  IFS='|' read -r line status check <<<"$entry"
  printf '%s\n' "$line" >"$config/host.conf"
  setup
  got=$?
  [ "$got" = "$status" ] || { fail "host.conf \"$line\": exit $got, expected $status"; cat "$scratch/setup.log"; continue; }
  eval "$check" >/dev/null 2>&1 || fail "host.conf \"$line\": check failed: $check"
  if [ $first = 1 ]; then
    first=0
    [ -L "$host_root/run" ] && [ -d "$run_dir/locks" ] || fail "run folder of the host root is not $run_dir"
    sim log add --class 7 --code 1 >/dev/null || fail "log add on the host root"
    kept=$(sim log list | tail -n 1)
  fi
done
# Setting up again keeps what the root holds (the record added above).
printf 'SMBIOS=demo\n' >"$config/host.conf"
setup || fail "second set-up"
[ "$(sim log list | tail -n 1)" = "$kept" ] || fail "set-up lost the root's data"

[ $failures = 0 ] && echo "package ok: $(basename "$deb")"
exit $((failures > 0))
