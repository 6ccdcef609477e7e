#!/usr/bin/env bash
# A rolling restart under steady load: two gateways behind Debian's haproxy running
# deploy/haproxy.cfg, sharing a redis-server and a fake LibreTranslate; CLIENTS clients send
# translations without pause while each gateway is restarted in turn (SIGTERM, exit, start,
# up again in haproxy); requests per second, median and p99 latency and failures during the
# restarts against the same load for as long with none (see gateway_restart_probe.cpp).
# Needs Debian's haproxy and redis-server.
#
# Usage: bench/gateway_restart_bench.sh [BUILD_DIR]   (default: build-gw-bench)
# Env:   CLIENTS (16) BACKEND_MS (20: the fake's time per translation)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-gw-bench}

. "$root/bench/gateway_lib.sh"
gateway_build "$build" gateway_restart_probe

"$build/bench/gateway_restart_probe" "$build/gateway/ondrel-gateway" "$root/deploy" "${CLIENTS:-16}" \
  "${BACKEND_MS:-20}"
