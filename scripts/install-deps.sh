#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is
# missing: one `apt-get update`, then one install of whatever is absent.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libcli11-dev nlohmann-json3-dev
  libcpp-httplib-dev libssl-dev libexpat1-dev libcrypt-dev
  dmidecode tzdata python3 dpkg-dev file
  prometheus-cpp-dev prometheus wrk
  sblim-wbemcli
  openipmi ipmitool freeipmi-tools libopenipmi-dev libfreeipmi-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
