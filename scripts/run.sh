#!/usr/bin/env bash
# Install what is missing, build, start the gateway (unless ONDREL_SERVICE_URL points
# elsewhere) and the app; the gateway stops when the app exits.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_packages "${ONDREL_PACKAGES[@]}"

build=${ONDREL_BUILD_DIR:-$ONDREL_TOP/build}
# Same configuration as test.sh (so the two never rebuild each other's tree); only the two
# programs are built here.
cmake -S "$ONDREL_TOP" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target ondrel ondrel-gateway >/dev/null

gateway_pid=
cleanup() { [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null; true; }
trap cleanup EXIT INT TERM

listen=${ONDREL_GATEWAY_LISTEN:-127.0.0.1:8787}
if [ -z "${ONDREL_SERVICE_URL:-}" ] && [ -x "$build/gateway/ondrel-gateway" ]; then
  "$build/gateway/ondrel-gateway" --listen "$listen" &
  gateway_pid=$!
  export ONDREL_SERVICE_URL="http://$listen"
  # Give it a moment to bind so the first request does not race it.
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/${listen%:*}/${listen##*:}") 2>/dev/null && break
    sleep 0.1
  done
fi
"$build/src/ondrel" "$@"
