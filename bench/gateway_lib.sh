# Shared by the gateway benchmarks: the Release build with its helpers, starting programs
# that print their port first, and stopping them all on exit.
# shellcheck shell=bash

# gateway_build BUILD_DIR TARGET...: configures (gateway only, Release) when needed and builds.
# The helpers link the gateway's test kit, which exists only with the tests switched on.
gateway_build() {
  local build=$1; shift
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -DONDREL_BUILD_APP=OFF -DONDREL_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
  elif ! grep -q '^ONDREL_BUILD_TESTS:BOOL=ON' "$build/CMakeCache.txt"; then
    echo "switching ONDREL_BUILD_TESTS on in $build (the benchmark helpers need the test kit)" >&2
    cmake "$build" -DONDREL_BUILD_TESTS=ON >/dev/null
  fi
  cmake --build "$build" -j2 --target ondrel-gateway "$@" >/dev/null
}

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts a program whose first stdout line is its port; sets $port to it and $pid to its id.
# Runs in this shell (not in $(...)) so the cleanup trap knows the pid.
start() {
  local name=$1; shift
  "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    if [[ -s $tmp/$name.out ]]; then port=$(head -n1 "$tmp/$name.out"); return; fi
    sleep 0.05
  done
  echo "$name did not start:" >&2; cat "$tmp/$name.err" >&2; exit 1
}

# The gateway ($gateway) with only the settings given here, whatever the caller's
# environment holds. `env` execs the gateway, so $pid is the gateway's own.
start_gateway() {
  local name=$1 upstream=$2
  start "$name" env -u ONDREL_LLM_API_KEY -u ONDREL_SERVICE_TOKEN -u ONDREL_TRANSLATOR -u ONDREL_MAX_CALL_SECONDS \
    -u ONDREL_FIRST_BYTE_SECONDS -u ONDREL_LLM_PARALLEL -u ONDREL_LLM_MAX_CALLS \
    -u ONDREL_TIME_SCALE ONDREL_GATEWAY_LISTEN=127.0.0.1:0 ONDREL_LLM_URL="http://127.0.0.1:$upstream/v1" \
    ONDREL_LLM_MODEL=bench "$gateway"
}
