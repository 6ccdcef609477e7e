#!/usr/bin/env bash
# Start-up (process start -> main window exposed) and idle RSS, Ondrel next to a bare Qt
# QMainWindow, under Xvfb. Prints medians over N runs (default 5).
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
runs=${RUNS:-5}
measure() { # binary -> "startup_ms rss_kb"
  local start out exposed rss
  start=$(date +%s%N)
  out=$("$1" 2>/dev/null)
  exposed=$(awk '/^exposed_ns/ {print $2}' <<<"$out")
  rss=$(awk '/^idle_rss_kb/ {print $2}' <<<"$out")
  echo "$(( (exposed - start) / 1000000 )) $rss"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
run_all() {
  for name in bench_startup_app bench_bare_window; do
    : >"/tmp/ondrel-startup-$name"
    for _ in $(seq "$runs"); do measure "$build/bench/$name" >>"/tmp/ondrel-startup-$name"; done
    printf '%s startup_ms %s idle_rss_kb %s\n' "$name" \
      "$(cut -d' ' -f1 "/tmp/ondrel-startup-$name" | median)" "$(cut -d' ' -f2 "/tmp/ondrel-startup-$name" | median)"
  done
}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build"
fi
run_all
