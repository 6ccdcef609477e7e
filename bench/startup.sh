#!/usr/bin/env bash
# Start-up (process start -> main window exposed) and idle RSS under Xvfb, medians over N runs
# (RUNS, default 5), for Ondrel, a bare Qt QMainWindow and the fair floor (a Qt window showing
# Ondrel's texts in the same fonts, without its style sheet, icon font, images or splash).
# Ondrel's start-up is also broken into phases. With DIALECT=1 (default when running as root)
# the Debian desktop translator Dialect is installed if missing and its idle RSS measured the
# same way (a window on screen, 2 s settled); its start-up only if it shows a window.
#
# Output lines: NAME startup_ms N idle_rss_kb N [more figure pairs]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
runs=${RUNS:-5}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build"
fi

median() { sort -n | awk '{a[NR]=$1} END {if (NR) print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b != "") printf "%d", (a - b) / 1000000 }'; }

# One run: "startup_ms rss_kb qapp_ms splash_exposed_ms splash_timeout_ms main_present_ms
# cpu_ms", the phases counted from process start (empty where the program has no such phase);
# cpu_ms is the GUI thread's CPU time from the splash's close timer (or, without a splash, from
# the application object) to the window exposed: it moves far less with scheduling than wall time.
measure() {
  local start out field cpu_from
  start=$(date +%s%N)
  out=$("$1" 2>/dev/null)
  field() { awk -v k="$1" '$1 == k {print $2}' <<<"$out"; }
  cpu_from=$(field splash_timeout_cpu_ns)
  [ -n "$cpu_from" ] || cpu_from=$(field qapp_cpu_ns)
  echo "$(ms "$(field exposed_ns)" "$start") $(field idle_rss_kb) $(ms "$(field qapp_ns)" "$start")" \
    "$(ms "$(field splash_exposed_ns)" "$start") $(ms "$(field splash_timeout_ns)" "$start")" \
    "$(ms "$(field main_present_ns)" "$start")" "$(ms "$(field exposed_cpu_ns)" "$cpu_from")"
}

for name in bench_startup_app bench_fair_floor bench_bare_window; do
  log=/tmp/ondrel-startup-$name
  : >"$log"
  for _ in $(seq "$runs"); do measure "$build/bench/$name" >>"$log"; done
  col() { cut -d' ' -f"$1" "$log" | grep . | median; }
  line="$name startup_ms $(col 1) idle_rss_kb $(col 2) qapp_ms $(col 3)"
  if [ "$name" = bench_startup_app ]; then
    line+=" splash_exposed_ms $(col 4) splash_timeout_ms $(col 5) main_present_ms $(col 6)"
    # The main window's own part: from the splash's close timer to the window exposed, per run.
    line+=" after_splash_ms $(awk '$5 != "" {print $1 - $5}' "$log" | median)"
    line+=" after_splash_cpu_ms $(col 7)"
  else
    # The same part for a window without a splash: from the application object to exposed.
    line+=" after_qapp_ms $(awk '$3 != "" {print $1 - $3}' "$log" | median)"
    line+=" after_qapp_cpu_ms $(col 7)"
  fi
  echo "$line"
done

# ---- Dialect, the peer -----------------------------------------------------------------------
dialect_wanted=${DIALECT:-$([ "$(id -u)" = 0 ] && echo 1 || echo 0)}
# Dialect's window needs GStreamer's playbin (a recommended package); without it it fails.
if [ "$dialect_wanted" = 1 ] && { ! command -v dialect >/dev/null || ! dpkg -s gstreamer1.0-plugins-base >/dev/null 2>&1; }; then
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends dialect gstreamer1.0-plugins-base; } \
    >/tmp/ondrel-startup-dialect-apt.log 2>&1 || true
fi
if [ "$dialect_wanted" = 1 ] && command -v dialect >/dev/null && command -v xdotool >/dev/null; then
  : >/tmp/ondrel-startup-dialect
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    # Its own D-Bus session, so a second run does not hand over to a first one still there.
    dbus-run-session -- dialect >/dev/null 2>&1 &
    runner=$!
    wid=
    for _ in $(seq 300); do
      wid=$(xdotool search --onlyvisible --class dialect 2>/dev/null | head -n1 || true)
      [ -n "$wid" ] && break
      sleep 0.05
    done
    shown=$(date +%s%N)
    sleep 2
    pid=$(pgrep -n -f 'bin/dialect' || true)
    rss=$( [ -n "$pid" ] && awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" || true)
    echo "$([ -n "$wid" ] && ms "$shown" "$start") ${rss:-}" >>/tmp/ondrel-startup-dialect
    pkill -f 'bin/dialect' || true
    wait "$runner" 2>/dev/null || true
  done
  echo "dialect startup_ms $(cut -d' ' -f1 /tmp/ondrel-startup-dialect | grep . | median) idle_rss_kb $(cut -d' ' -f2 /tmp/ondrel-startup-dialect | grep . | median)"
else
  echo "dialect not measured (DIALECT=0, not installable, or xdotool missing)"
fi
