#!/usr/bin/env bash
# What keeping the cache and the users' counts in Redis adds to a cached translation: two
# gateways and 256 concurrent clients, the cache in each process, then in a redis-server the
# probe starts on a free loopback port, then with limits counted there too; median and p99
# of each (see gateway_redis_probe.cpp). Needs Debian's redis-server.
#
# Usage: bench/gateway_redis_bench.sh [BUILD_DIR]   (default: build-gw-bench)
# Env:   CLIENTS (256) REQUESTS (40)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-gw-bench}

. "$root/bench/gateway_lib.sh"
gateway_build "$build" gateway_redis_probe

"$build/bench/gateway_redis_probe" --clients "${CLIENTS:-256}" --requests "${REQUESTS:-40}"
