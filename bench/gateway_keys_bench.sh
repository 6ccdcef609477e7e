#!/usr/bin/env bash
# Keys that rotate and expire, through the real executable and its command line: a user's
# two keys both answer /usage until one is revoked and the gateway reloads on SIGHUP (then
# 401), an expired key gets 401 "key expired", and how long a reload of a file of 1,000
# keys takes. Prints one line per figure and "RESULT keys: PASS|FAIL" last.
#
# Usage: bench/gateway_keys_bench.sh [BUILD_DIR]   (default: build-gw-bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-gw-bench}

. "$root/bench/gateway_lib.sh"
gateway_build "$build"
gateway=$build/gateway/ondrel-gateway
keys=$tmp/keys
ok=1

# new_key NAME: sets $id and $token from --new-key's "key id: ID" line and its last line.
new_key() {
  local out
  out=$("$gateway" --new-key "$1" --client-keys-file "$keys")
  id=$(sed -n 's/^key id: //p' <<<"$out")
  token=$(tail -n 1 <<<"$out")
}
# status TOKEN: the HTTP status of GET /usage with that token.
status() {
  curl -s -o "$tmp/usage.json" -w '%{http_code}' -H "Authorization: Bearer $1" "http://127.0.0.1:$gw/usage"
}
expect() { # what got want
  if [[ $2 == "$3" ]]; then echo "$1: $2"; else echo "$1: $2 (want $3)"; ok=0; fi
}

new_key alice; old_id=$id; old=$token
new_key alice; new=$token
# A key whose last day is long past, written as an operator would (its token's SHA-256).
expired=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
echo "carol sha256:$(printf %s "$expired" | sha256sum | cut -d' ' -f1) expires=2020-01-31" >>"$keys"

start gateway env ONDREL_GATEWAY_LISTEN=127.0.0.1:0 ONDREL_CLIENT_KEYS_FILE="$keys" ONDREL_LLM_URL= \
  "$gateway"
gw=$port

expect "old key before the revoke" "$(status "$old")" 200
expect "new key before the revoke" "$(status "$new")" 200
"$gateway" --revoke-key "$old_id" --client-keys-file "$keys" >/dev/null
kill -HUP "$pid"
for _ in $(seq 200); do [[ $(status "$old") == 401 ]] && break; sleep 0.02; done
expect "old key after the revoke and SIGHUP" "$(status "$old")" 401
expect "new key after the revoke and SIGHUP" "$(status "$new")" 200
expect "expired key" "$(status "$expired")" 401
expect "expired key's message" "$(status "$expired" >/dev/null; cat "$tmp/usage.json")" '{"code":401,"msg":"key expired"}'

# A file of 1,000 keys: how long from SIGHUP to the new key answering.
for u in $(seq 1000); do echo "user$u sha256:$(printf 'tok%s' "$u" | sha256sum | cut -d' ' -f1)"; done >>"$keys"
new_key dave
t0=$(date +%s%N)
kill -HUP "$pid"
until [[ $(status "$token") == 200 ]]; do sleep 0.001; done
echo "reload of $(grep -c sha256 "$keys") keys until the new one answers: $((($(date +%s%N) - t0) / 1000000)) ms"

if ((ok)); then echo "RESULT keys: PASS"; else echo "RESULT keys: FAIL"; exit 1; fi
