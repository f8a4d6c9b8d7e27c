#!/usr/bin/env bash
# The shipped example scrape configuration, with its host paths pointed at
# scratch files, passes `promtool check config` (which also checks the alert
# rules it loads).
#   example_config_test.sh PROMTOOL PACKAGING_DIR
set -euo pipefail
promtool=$1
packaging=$(cd "$2" && pwd)
scratch=$(mktemp -d /tmp/zxmetrics-config-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/targets"
cp "$packaging/zxwmi-targets.example.yml" "$scratch/targets/rack1.yml"
: >"$scratch/password"
: >"$scratch/ca.pem"
sed -e "s|/usr/share/zxwmi/prometheus/zxwmi-alerts.yml|$packaging/zxwmi-alerts.yml|" \
    -e "s|/etc/prometheus/zxwmi.password|$scratch/password|" \
    -e "s|/etc/prometheus/zxwmi-ca.pem|$scratch/ca.pem|" \
    -e "s|/etc/prometheus/zxwmi-targets/|$scratch/targets/|" \
    "$packaging/prometheus.yml" >"$scratch/prometheus.yml"
# Every host path of the example was replaced.
if grep -n '/etc/prometheus\|/usr/share' "$scratch/prometheus.yml"; then
  echo "FAIL: a path of the example is not covered by this test"; exit 1
fi
"$promtool" check config "$scratch/prometheus.yml"
