#!/usr/bin/env bash
# Long answers through ondrel-gateway, streamed by a fake back-end at a set pace and read by
# gateway_stream_probe the way the app reads them (a read time-out of 30 s for translations,
# 60 s for chat, restarted by any byte), all on loopback:
#  1. longest answers: a 5,000-character translation at 80 chars/s, a 2,000-character
#     improvement at 30 chars/s, and a 300-character answer after 65 s of reasoning, at once,
#     each through its own gateway. Goal: every answer arrives whole.
#  2. 256 chat calls at once, 1,200 characters at 20 chars/s (60 s), while /healthz is timed
#     every 100 ms and the gateway's RSS, threads and open files are read from /proc.
#     Goals: all answers whole and correct, /healthz never fails.
#  3. a client that hangs up 5 s into a chat call. Goal: the back-end call is ended (the fake
#     sees a failed write) within 1 s.
#
# Usage: bench/gateway_stream_bench.sh [BUILD_DIR]   (default: build-gw-bench, configured
#        gateway-only in Release with the test kit if it does not exist yet)
# Env:   TRANSLATE_CHARS (5000) TRANSLATE_CPS (80) CHAT_CHARS (2000) CHAT_CPS (30)
#        THINK_SECONDS (65) THINK_CHARS (300) CALLS (256) LOAD_CPS (20) LOAD_SECONDS (60)
#        LEAVE_AFTER_MS (5000). A quick run: TRANSLATE_CHARS=800 CHAT_CHARS=300
#        THINK_SECONDS=10 THINK_CHARS=30 CALLS=32 LOAD_SECONDS=10
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-gw-bench}
translate_chars=${TRANSLATE_CHARS:-5000}
translate_cps=${TRANSLATE_CPS:-80}
chat_chars=${CHAT_CHARS:-2000}
chat_cps=${CHAT_CPS:-30}
think_seconds=${THINK_SECONDS:-65}
think_chars=${THINK_CHARS:-300}
calls=${CALLS:-256}
load_cps=${LOAD_CPS:-20}
load_seconds=${LOAD_SECONDS:-60}
leave_after_ms=${LEAVE_AFTER_MS:-5000}

. "$root/bench/gateway_lib.sh"
gateway_build "$build" gateway_fake_upstream gateway_stream_probe

gateway=$build/gateway/ondrel-gateway
fake=$build/bench/gateway_fake_upstream
probe=$build/bench/gateway_stream_probe

status=0

echo "== longest answers: each through its own gateway, read with the app's time-outs =="
start fake-translate "$fake" --port 0 --stream-cps "$translate_cps"; up_t=$port
start_gateway gw-translate "$up_t"; gw_t=$port
start fake-chat "$fake" --port 0 --stream-cps "$chat_cps"; up_c=$port
start_gateway gw-chat "$up_c"; gw_c=$port
start fake-think "$fake" --port 0 --stream-cps "$chat_cps" --think-seconds "$think_seconds" \
  --answer-chars "$think_chars"; up_r=$port
start_gateway gw-think "$up_r"; gw_r=$port
awk -v tc="$translate_chars" -v tr="$translate_cps" -v cc="$chat_chars" -v cr="$chat_cps" \
    -v ts="$think_seconds" -v kc="$think_chars" 'BEGIN {
  printf "paced: translation %d chars at %d chars/s = %.1f s; improvement %d chars at %d chars/s = %.1f s; ", tc, tr, tc / tr, cc, cr, cc / cr
  printf "reasoning %g s then %d chars at %d chars/s = %.1f s\n", ts, kc, cr, ts + kc / cr }'
# Started together: the three are independent and this saves a minute.
"$probe" answer --port "$gw_t" --kind translate --chars "$translate_chars" --label translation >"$tmp/a1" 2>&1 &
a1=$!
"$probe" answer --port "$gw_c" --kind chat --chars "$chat_chars" --label improvement >"$tmp/a2" 2>&1 &
a2=$!
# The probe sends THINK_CHARS characters; the fake answers with as many after its reasoning.
"$probe" answer --port "$gw_r" --kind chat --chars "$think_chars" --label reasoning >"$tmp/a3" 2>&1 &
a3=$!
wait "$a1" || status=1
wait "$a2" || status=1
wait "$a3" || status=1
cat "$tmp/a1" "$tmp/a2" "$tmp/a3"
# What the old gateway's fixed totals (25 s translate, 55 s chat) let through at these paces;
# computed from those deadlines, not measured.
awk -v tr="$translate_cps" -v cr="$chat_cps" -v ts="$think_seconds" 'BEGIN {
  printf "old totals (computed): translation %d chars, improvement %d chars, reasoning %s\n", 25 * tr, 55 * cr,
    (ts >= 55 ? "none (504 at 55 s)" : sprintf("%d chars", (55 - ts) * cr)) }'
for name in gw-translate gw-chat gw-think; do
  echo "gateway log ($name): $(grep -E 'POST /gcloud' "$tmp/$name.err" | tail -n1)"
done

echo
echo "== hang-up: the client closes ${leave_after_ms} ms into a chat call =="
start fake-leave "$fake" --port 0 --stream-cps "$chat_cps"; up_l=$port
start_gateway gw-leave "$up_l"; gw_l=$port
"$probe" leave --port "$gw_l" --upstream-port "$up_l" --after-ms "$leave_after_ms" --chars "$chat_chars" || status=1
# The log line is written when the call ends; give it a moment.
for _ in $(seq 40); do grep -q 'client left' "$tmp/gw-leave.err" && break; sleep 0.05; done
echo "gateway log (gw-leave): $(grep -E 'POST /gcloud' "$tmp/gw-leave.err" | tail -n1)"

echo
load_chars=$((load_cps * load_seconds))
echo "== load: $calls chat calls at once, $load_chars chars at $load_cps chars/s, /healthz every 100 ms =="
start fake-load "$fake" --port 0 --stream-cps "$load_cps"; up_b=$port
start_gateway gw-load "$up_b"; gw_b=$port; gw_pid=$pid
"$probe" load --port "$gw_b" --upstream-port "$up_b" --pid "$gw_pid" --calls "$calls" --chars "$load_chars" \
  --sample-ms 100 --settle-ms 2000 || status=1
echo "gateway log (gw-load): $(grep -c 'POST /gcloud/gpt 200' "$tmp/gw-load.err") calls logged 200," \
  "$(grep -c 'POST /gcloud/gpt' "$tmp/gw-load.err") in all"
echo "fake upstream (load): completed $(curl -s "http://127.0.0.1:$up_b/completed" || echo n/a)" \
  "abandoned $(curl -s "http://127.0.0.1:$up_b/abandoned" || echo n/a)"

exit "$status"
