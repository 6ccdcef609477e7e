#!/usr/bin/env bash
# Gateway overhead and isolation, all on loopback:
#  1. wrk straight at a fake OpenAI-compatible upstream that answers at once, then
#     wrk at ondrel-gateway in front of it (same threads, connections, duration).
#     Goals: the gateway keeps >= 50 % of the upstream's requests/s and adds
#     <= 1 ms to the median latency.
#  2. 64 chat calls held 2 s by a slow upstream while /healthz is probed.
#     Goal: /healthz is not delayed.
#
# Usage: bench/gateway_bench.sh [BUILD_DIR]   (default: build-gw-bench, configured
#        gateway-only in Release with the test kit if it does not exist yet)
# Env:   THREADS (2) CONNS (16) DURATION (5s) SLOW (64) SLOW_MS (2000)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-gw-bench}
threads=${THREADS:-2}
conns=${CONNS:-16}
duration=${DURATION:-5s}
slow=${SLOW:-64}
slow_ms=${SLOW_MS:-2000}

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }

. "$root/bench/gateway_lib.sh"
gateway_build "$build" gateway_fake_upstream gateway_healthz_probe

gateway=$build/gateway/ondrel-gateway
fake=$build/bench/gateway_fake_upstream
probe=$build/bench/gateway_healthz_probe

# wrk latency figures come as 812.00us, 1.21ms or 1.02s; print milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else print "nan" }'
}

run_wrk() { # name url lua
  wrk -t"$threads" -c"$conns" -d"$duration" --latency -s "$3" "$2" >"$tmp/$1.wrk"
  local rps p50 bad
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/$1.wrk")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' "$tmp/$1.wrk")")
  bad=$(awk '/Non-2xx/ {print $NF}' "$tmp/$1.wrk"); bad=${bad:-0}
  printf '%-28s %10s req/s   median %8s ms   non-2xx %s\n' "$1" "$rps" "$p50" "$bad"
  echo "$rps $p50 $bad" >"$tmp/$1.res"
}

cat >"$tmp/upstream.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"bench","messages":[{"role":"user","content":"Polish: hello world, this is a sentence."}],"stream":false}'
LUA
cat >"$tmp/gateway.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"question":"Polish: hello world, this is a sentence."}'
LUA

echo "== overhead: wrk -t$threads -c$conns -d$duration, POST, loopback =="
start fast-upstream "$fake" --port 0; fast=$port
start_gateway gateway "$fast"; gw=$port
# One warm-up round trip so both sides have their connections and pools up.
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"question":"warm"}' "http://127.0.0.1:$gw/gcloud/gpt" || true

run_wrk "upstream direct" "http://127.0.0.1:$fast/v1/chat/completions" "$tmp/upstream.lua"
run_wrk "through ondrel-gateway" "http://127.0.0.1:$gw/gcloud/gpt" "$tmp/gateway.lua"

read -r up_rps up_p50 up_bad <"$tmp/upstream direct.res"
read -r gw_rps gw_p50 gw_bad <"$tmp/through ondrel-gateway.res"
awk -v ur="$up_rps" -v gr="$gw_rps" -v up="$up_p50" -v gp="$gw_p50" -v bad=$((up_bad + gw_bad)) 'BEGIN {
  ratio = gr / ur; added = gp - up
  printf "gateway keeps %.1f %% of the upstream req/s (goal >= 50 %%); adds %.3f ms to the median (goal <= 1 ms)\n", ratio * 100, added
  ok = ratio >= 0.5 && added <= 1.0 && bad == 0
  printf "RESULT overhead: %s\n", ok ? "PASS" : "FAIL"
  exit ok ? 0 : 1 }' || status=1
echo "gateway log lines written: $(wc -l <"$tmp/gateway.err")"

echo
echo "== isolation: /healthz while $slow chat calls wait ${slow_ms} ms on the upstream =="
start slow-upstream "$fake" --port 0 --delay-ms "$slow_ms"; slow_up=$port
start_gateway slow-gateway "$slow_up"; slow_gw=$port
"$probe" --gateway-port "$slow_gw" --upstream-port "$slow_up" --slow "$slow" --probes 50 || status=1

exit "${status:-0}"
