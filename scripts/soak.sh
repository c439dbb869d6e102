#!/bin/bash
# Soaks the service: 1,000 concurrent mixed flows through netproxy inside the
# test lab's private namespaces for the given length in seconds (default
# 1800), netproxy's memory, threads and descriptors sampled every minute,
# then the figures: flows carried, bytes, hash mismatches, flows lost or hung,
# the slope of each resource, flows per second and the p99 connect latency
# against the same service at 10 concurrent flows. Needs root.
#   bash scripts/soak.sh [seconds]
set -euo pipefail
seconds=${1:-1800}
case "$seconds" in ''|*[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh release netproxy bench_netproxy_soak
if [ "$(id -u)" -ne 0 ]; then
  exec sudo env ZLV_SOAK_SECONDS="$seconds" ZLV_SOAK_SAMPLE_SECONDS="${ZLV_SOAK_SAMPLE_SECONDS:-60}" \
    build/release/benches/bench_netproxy_soak
fi
ZLV_SOAK_SECONDS=$seconds ZLV_SOAK_SAMPLE_SECONDS=${ZLV_SOAK_SAMPLE_SECONDS:-60} \
  exec build/release/benches/bench_netproxy_soak
