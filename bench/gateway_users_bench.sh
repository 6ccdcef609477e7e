#!/usr/bin/env bash
# What per-user keys and limits add to a request: cache hits from 256 concurrent clients
# with the shared token and no limits, then with 200 users' keys and both limits on;
# median and p99 of each (see gateway_users_probe.cpp).
#
# Usage: bench/gateway_users_bench.sh [BUILD_DIR]   (default: build-gw-bench)
# Env:   CLIENTS (256) REQUESTS (40)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-gw-bench}

. "$root/bench/gateway_lib.sh"
gateway_build "$build" gateway_users_probe

"$build/bench/gateway_users_probe" --clients "${CLIENTS:-256}" --requests "${REQUESTS:-40}"
