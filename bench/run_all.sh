#!/usr/bin/env bash
# Runs every benchmark of the project and prints one Markdown table on standard output:
#   | figure | ours | reference | ratio | goal |
# Progress goes to standard error; each benchmark's own output is kept in LOG_DIR.
# A benchmark that cannot run (missing tool or target) or fails shows n/a in its rows and
# makes the script exit 1 after the table; a missed goal only shows in the goal column.
#
# Usage: bench/run_all.sh [BUILD_DIR]   (default: build/ at the top of the repo, configured
#        and built if it does not exist yet; the benchmark targets are brought up to date)
# Env:   STALL_RUNS (20)  runs per bench_stall scenario
#        LOG_DIR          where the logs go (default: a new directory under /tmp)
#        JOBS             build parallelism (default: nproc)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
logs=${LOG_DIR:-$(mktemp -d /tmp/ondrel-bench.XXXXXX)}
mkdir -p "$logs"
jobs=${JOBS:-$(nproc)}
stall_runs=${STALL_RUNS:-20}
status=0

say() { echo "run_all: $*" >&2; }

# Installs a Debian package when we are root and it is missing; says whether the command is there.
have() { # command package
  command -v "$1" >/dev/null && return 0
  if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
    say "installing $2"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2"; } >>"$logs/apt.log" 2>&1
  fi
  command -v "$1" >/dev/null
}

# ---- build --------------------------------------------------------------------------------

if [[ ! -f $build/CMakeCache.txt ]]; then
  say "configuring and building $build (log: $logs/build.log)"
  if ! { cmake -S "$root" -B "$build" && cmake --build "$build" -j"$jobs"; } >"$logs/build.log" 2>&1; then
    say "the build failed; see $logs/build.log"
    exit 2
  fi
fi
# One target at a time, so a target this configuration lacks costs only its own rows.
# (gateway_bench.sh builds the gateway and its helpers itself.)
for target in bench_startup_app bench_fair_floor bench_bare_window bench_stall bench_references bench_request; do
  cmake --build "$build" -j"$jobs" --target "$target" >>"$logs/build.log" 2>&1 \
    || say "cannot build $target (see $logs/build.log); its rows will read n/a"
done

# ---- helpers for the table ----------------------------------------------------------------

rows=()
row() { rows+=("| $1 | $2 | $3 | $4 | $5 |"); }

# Number with d decimals, or n/a when empty or not a number.
num() { # value [decimals]
  awk -v v="$1" -v d="${2:-1}" 'BEGIN { if (v ~ /^-?[0-9.]+(e[-+]?[0-9]+)?$/) printf "%.*f", d, v; else printf "n/a" }'
}
# Number with an explicit sign, or n/a.
signed() { # value [decimals]
  awk -v v="$1" -v d="${2:-1}" 'BEGIN { if (v ~ /^-?[0-9.]+(e[-+]?[0-9]+)?$/) printf "%+.*f", d, v; else printf "n/a" }'
}
# "a/b×" or n/a.
times() { # a b
  awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.2f×", a / b; else printf "n/a" }'
}
# Goal text followed by met / missed, judged on value OP limit; callers pass the value as the
# table shows it, so the verdict agrees with the figure printed next to it.
goal() { # text value op limit
  local verdict
  verdict=$(awk -v v="$2" -v op="$3" -v l="$4" 'BEGIN {
    if (v !~ /^-?[0-9.]+$/) { print "n/a"; exit }
    ok = (op == "<=") ? v <= l : v >= l
    print ok ? "met" : "**missed**" }')
  printf '%s: %s' "$1" "$verdict"
}
# For figures reported without a goal: whether they fit in one 60 Hz frame.
frame() { # value
  awk -v v="$1" 'BEGIN { if (v !~ /^[0-9.]+$/) print "reported"; else print (v <= 16 ? "reported: within a 16 ms frame" : "reported: **over** a 16 ms frame") }'
}
# Field after the word `key` on the first line matching `pattern`.
after() { # file pattern key
  awk -v p="$2" -v k="$3" '$0 ~ p { for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit } }' "$1"
}
median() { sort -g | awk '{ a[NR] = $1 } END { if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# Marks a benchmark as failed: its rows read n/a, the script ends with status 1.
failed() { say "$1 failed or could not run; see $logs/$2"; status=1; }

# ---- start-up and idle memory -------------------------------------------------------------

say "start-up (bench/startup.sh)"
if [[ -n ${DISPLAY:-} ]] || have xvfb-run xvfb; then
  "$root/bench/startup.sh" "$build" >"$logs/startup.log" 2>&1 || failed startup.sh startup.log
else
  echo "neither a display nor xvfb-run" >"$logs/startup.log"
  failed startup.sh startup.log
fi
app_ms=$(after "$logs/startup.log" '^bench_startup_app ' startup_ms)
bare_ms=$(after "$logs/startup.log" '^bench_bare_window ' startup_ms)
floor_ms=$(after "$logs/startup.log" '^bench_fair_floor ' startup_ms)
app_kb=$(after "$logs/startup.log" '^bench_startup_app ' idle_rss_kb)
bare_kb=$(after "$logs/startup.log" '^bench_bare_window ' idle_rss_kb)
floor_kb=$(after "$logs/startup.log" '^bench_fair_floor ' idle_rss_kb)
dialect_ms=$(after "$logs/startup.log" '^dialect ' startup_ms)
dialect_kb=$(after "$logs/startup.log" '^dialect ' idle_rss_kb)
after_splash=$(after "$logs/startup.log" '^bench_startup_app ' after_splash_ms)
floor_after_qapp=$(after "$logs/startup.log" '^bench_fair_floor ' after_qapp_ms)
after_splash_cpu=$(after "$logs/startup.log" '^bench_startup_app ' after_splash_cpu_ms)
floor_after_qapp_cpu=$(after "$logs/startup.log" '^bench_fair_floor ' after_qapp_cpu_ms)
own_ms=$(awk -v a="$app_ms" 'BEGIN { if (a ~ /^[0-9.]+$/) print a - 500 }')
mib_of() { num "$(awk -v k="$1" 'BEGIN { if (k != "") print k / 1024 }')" 1; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b }'; }
row "start-up: process start → main window exposed (500 ms splash included), median" \
  "$(num "$app_ms" 0) ms" "$(num "$bare_ms" 0) ms (bare QMainWindow)" "$(times "$app_ms" "$bare_ms")" "none set"
row "start-up: our own work (total minus the 500 ms splash) vs the fair floor's whole start-up, median" \
  "$(num "$own_ms" 0) ms" "$(num "$floor_ms" 0) ms (fair floor)" "$(times "$own_ms" "$floor_ms")" \
  "$(goal "≤ 1.15×" "$(ratio_of "$own_ms" "$floor_ms")" "<=" 1.15)"
row "start-up after the splash: close timer → main window exposed vs the floor's QApplication → exposed, median" \
  "$(num "$after_splash" 0) ms" "$(num "$floor_after_qapp" 0) ms (fair floor)" "$(times "$after_splash" "$floor_after_qapp")" \
  "$(goal "≤ 1.15×" "$(ratio_of "$after_splash" "$floor_after_qapp")" "<=" 1.15)"
row "start-up after the splash, the GUI thread's CPU time (same phases), median" \
  "$(num "$after_splash_cpu" 0) ms" "$(num "$floor_after_qapp_cpu" 0) ms (fair floor)" \
  "$(times "$after_splash_cpu" "$floor_after_qapp_cpu")" \
  "$(goal "≤ 1.15×" "$(ratio_of "$after_splash_cpu" "$floor_after_qapp_cpu")" "<=" 1.15)"
row "idle RSS after start-up, median" \
  "$(mib_of "$app_kb") MiB" "$(mib_of "$floor_kb") MiB (fair floor); $(mib_of "$bare_kb") MiB (bare)" \
  "$(times "$app_kb" "$floor_kb")" "$(goal "≤ 1.15× the floor" "$(ratio_of "$app_kb" "$floor_kb")" "<=" 1.15)"
row "peer: Dialect (Debian's desktop translator) start-up to window / idle RSS, median" \
  "$(num "$app_ms" 0) ms / $(mib_of "$app_kb") MiB" "$(num "$dialect_ms" 0) ms / $(mib_of "$dialect_kb") MiB (Dialect)" \
  "$(times "$app_kb" "$dialect_kb") (RSS)" "reported"

# ---- GUI-thread stalls --------------------------------------------------------------------

say "GUI-thread stalls (bench_stall --runs $stall_runs)"
declare -A S=()
if [[ -x $build/bench/bench_stall ]]; then
  platform=()
  [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]] && platform=(QT_QPA_PLATFORM=offscreen)
  env "${platform[@]}" QT_LOGGING_RULES='qt.qpa.*=false' \
    "$build/bench/bench_stall" --runs "$stall_runs" >"$logs/stall.log" 2>&1 || failed bench_stall stall.log
  while read -r name value _; do
    [[ $name == \#* || -z $value ]] && continue
    S[$name]=$value
  done <"$logs/stall.log"
else
  failed bench_stall stall.log
fi
s() { echo "${S[$1]:-}"; }
row "GUI stall: 5,000-char translation + 2,000-char improvement at once, worst 1 ms-timer gap, median of $stall_runs" \
  "$(num "$(s stall_concurrent_worst_gap_median)") ms" "$(num "$(s stall_idle_worst_gap_median)") ms (idle window)" \
  "$(times "$(s stall_concurrent_worst_gap_median)" "$(s stall_idle_worst_gap_median)")" \
  "$(goal "≤ 16 ms" "$(num "$(s stall_concurrent_worst_gap_median)")" "<=" 16)"
row "GUI stall: same, worst of $stall_runs runs" \
  "$(num "$(s stall_concurrent_worst_gap_max)") ms" "$(num "$(s stall_idle_worst_gap_max)") ms (idle window)" \
  "$(times "$(s stall_concurrent_worst_gap_max)" "$(s stall_idle_worst_gap_max)")" \
  "$(goal "≤ 16 ms" "$(num "$(s stall_concurrent_worst_gap_max)")" "<=" 16)"
row "press → translation in the right pane, minus the service's 200 ms: short text, median" \
  "$(num "$(s press_to_result_overhead_short_median)") ms" "—" "—" "none set (reported)"
row "press → translation in the right pane, minus the service's 200 ms: 5,000 chars, median" \
  "$(num "$(s press_to_result_overhead_5000_median)") ms" "—" "—" "none set (reported)"
# The 5,000-character figures have a goal; the 1 MB ones are set against one frame.
judge() { if [[ -n $limit ]]; then goal "≤ $limit ms" "$1" "<=" "$limit"; else frame "$1"; fi; }
for size in 5k 1m; do
  if [[ $size == 5k ]]; then panes="5,000-char panes"; limit=16; else panes="1,000,000-char panes"; limit=""; fi
  for case in same new new_full; do
    case $case in
      same) what="clipboard = left pane (nothing new)" ;;
      new) what="short new clipboard text taken" ;;
      new_full) what="new clipboard text of the panes' size taken" ;;
    esac
    base=clip_tick_${size}_$case
    # The tick by its median; the gap by median / worst run, judged on the median: the tick's
    # own work shows in every run, a single outlier more likely comes from another process.
    tick=$(num "$(s "${base}_median")" 2)
    gap=$(num "$(s "${base}_worst_gap_median")" 2)
    row "clipboard tick, $panes, $what: tick duration, median" "$tick ms" "—" "—" "$(judge "$tick")"
    row "clipboard tick, $panes, $what: worst timer gap incl. the layout it leaves, median / worst of $stall_runs runs" \
      "$gap / $(num "$(s "${base}_worst_gap_max")" 2) ms" "—" "—" "$(judge "$gap") (median)"
  done
done
row "clipboard tick, 1,000,000-char panes, new text of the panes' size taken: layout still running after the tick, median" \
  "$(num "$(s clip_tick_1m_new_full_aftermath_median)" 0) ms" "—" "—" "reported"

# ---- reference decoding -------------------------------------------------------------------

say "reference decoding (bench/bench_references.sh)"
# Differing outputs make it exit 1; that shows in the goal column.
"$root/bench/bench_references.sh" "$build" >"$logs/references.log" 2>&1 \
  || grep -q '^OUTPUTS DIFFER' "$logs/references.log" || failed bench_references.sh references.log
ref_ours=$(sed -n 's/^median_ms=//p' "$logs/references.log" | sed -n 1p)
ref_py=$(sed -n 's/^median_ms=//p' "$logs/references.log" | sed -n 2p)
ref_speedup=$(awk -v a="$ref_ours" -v b="$ref_py" 'BEGIN { if (a > 0 && b != "") print b / a }')
identical=no
grep -q '^outputs identical' "$logs/references.log" && identical=yes
ref_goal=$(goal "≥ 20×" "$(num "$ref_speedup" 1)" ">=" 20)
[[ $identical == yes ]] && ref_goal+=", output identical" || ref_goal+=", output **not identical**"
row "HTML reference decoding of the generated input, median" \
  "$(num "$ref_ours" 2) ms" "$(num "$ref_py" 2) ms (CPython html.unescape)" \
  "$(num "$ref_speedup" 1)× faster" "$ref_goal"

# ---- service round trip -------------------------------------------------------------------

say "service round trip (bench/bench_request.sh)"
"$root/bench/bench_request.sh" "$build" >"$logs/request.log" 2>&1 || failed bench_request.sh request.log
req_ours=$(awk '/service_translate round trip:/ { for (i = 1; i < NF; i++) if ($i == "median") print $(i + 1) }' "$logs/request.log" | median)
req_raw=$(awk '/raw socket exchange:/ { for (i = 1; i < NF; i++) if ($i == "median") print $(i + 1) }' "$logs/request.log" | median)
req_ratio=$(sed -n 's/^median ratio over [0-9]* repeats: //p' "$logs/request.log")
row "service_translate round trip on loopback, median of the repeats' medians" \
  "$(num "$req_ours" 1) µs" "$(num "$req_raw" 1) µs (raw socket, same bytes)" \
  "$(num "$req_ratio" 2)× (median ratio)" "$(goal "≤ 2×" "$(num "$req_ratio" 2)" "<=" 2)"

# ---- gateway ------------------------------------------------------------------------------

say "gateway (bench/gateway_bench.sh)"
# The gateway is measured as its script means it, built in Release: the given build when it is
# one, else a gateway-only Release build inside it (configured by the script on first use).
gw_build=$build
if [[ $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt") != Release ]]; then
  gw_build=$build/gateway-release
fi
if have wrk wrk && have curl curl; then
  # It exits 1 on a missed goal too; only a run without results counts as a failure here.
  "$root/bench/gateway_bench.sh" "$gw_build" >"$logs/gateway.log" 2>&1 \
    || grep -q '^RESULT' "$logs/gateway.log" || failed gateway_bench.sh gateway.log
else
  echo "wrk or curl is missing" >"$logs/gateway.log"
  failed gateway_bench.sh gateway.log
fi
gw_rps=$(awk '/^through ondrel-gateway/ { for (i = 1; i < NF; i++) if ($(i + 1) == "req/s") print $i }' "$logs/gateway.log")
up_rps=$(awk '/^upstream direct/ { for (i = 1; i < NF; i++) if ($(i + 1) == "req/s") print $i }' "$logs/gateway.log")
gw_p50=$(after "$logs/gateway.log" '^through ondrel-gateway' median)
up_p50=$(after "$logs/gateway.log" '^upstream direct' median)
share=$(awk -v g="$gw_rps" -v u="$up_rps" 'BEGIN { if (u > 0 && g != "") print 100 * g / u }')
added=$(awk -v g="$gw_p50" -v u="$up_p50" 'BEGIN { if (g ~ /^[0-9.]+$/ && u ~ /^[0-9.]+$/) print g - u }')
hz_idle=$(after "$logs/gateway.log" '^healthz idle:' median)
hz_slow=$(after "$logs/gateway.log" '^healthz with' median)
hz_slow_max=$(after "$logs/gateway.log" '^healthz with' max)
hz_idle_max=$(after "$logs/gateway.log" '^healthz idle:' max)
hz_result=$(sed -n 's/^RESULT healthz: //p' "$logs/gateway.log")
row "gateway throughput (Release), wrk -t2 -c16 POST on loopback" \
  "$(num "$gw_rps" 0) req/s" "$(num "$up_rps" 0) req/s (upstream direct)" "$(num "$share" 1) %" \
  "$(goal "≥ 50 %" "$(num "$share" 1)" ">=" 50)"
row "gateway median latency under the same load" \
  "$(num "$gw_p50" 3) ms" "$(num "$up_p50" 3) ms (upstream direct)" "$(signed "$added" 3) ms" \
  "$(goal "≤ +1 ms" "$(num "$added" 3)" "<=" 1)"
row "/healthz while 64 chat calls wait 2 s upstream: median (max)" \
  "$(num "$hz_slow" 3) ms ($(num "$hz_slow_max" 1))" "$(num "$hz_idle" 3) ms ($(num "$hz_idle_max" 1)) idle" \
  "$(signed "$(awk -v a="$hz_slow" -v b="$hz_idle" 'BEGIN { if (a != "" && b != "") print a - b }')" 3) ms" \
  "not delayed (≤ idle + 1 ms, max < 100 ms, no failures): ${hz_result:-n/a}"

# ---- gateway: streamed long answers ------------------------------------------------------

say "gateway streamed answers (bench/gateway_stream_bench.sh, about 2.5 minutes)"
# Same Release build as above; exit 1 on a missed goal still leaves the figures.
"$root/bench/gateway_stream_bench.sh" "$gw_build" >"$logs/gateway_stream.log" 2>&1 \
  || grep -q '^RESULT' "$logs/gateway_stream.log" || failed gateway_stream_bench.sh gateway_stream.log
gs=$logs/gateway_stream.log
# "whole (N chars) in T s" or what arrived instead.
answer_cell() { # label
  local arrived chars total
  arrived=$(after "$gs" "^answer $1:" arrived)
  chars=$(after "$gs" "^answer $1:" chars)
  total=$(after "$gs" "^answer $1:" total_s)
  if [[ -z $arrived ]]; then printf 'n/a'
  elif [[ $arrived == yes ]]; then printf 'whole: %s chars in %s s' "$chars" "$(num "$total" 1)"
  else printf '**not whole**: %s chars after %s s' "$chars" "$(num "$total" 1)"; fi
}
answer_goal() { # label
  case $(after "$gs" "^answer $1:" arrived) in
    yes) printf 'whole answer arrives: met' ;;
    no) printf 'whole answer arrives: **missed**' ;;
    *) printf 'whole answer arrives: n/a' ;;
  esac
}
old_t=$(after "$gs" '^old totals' translation)
old_c=$(after "$gs" '^old totals' improvement)
row "long answer read like the app (30 s per read): 5,000-char translation streamed at 80 chars/s" \
  "$(answer_cell translation)" "${old_t:-n/a} chars (old 25 s total; computed, not measured)" \
  "$(times "$(after "$gs" '^answer translation:' chars)" "$old_t")" "$(answer_goal translation)"
row "long answer read like the app (60 s per read): 2,000-char improvement streamed at 30 chars/s" \
  "$(answer_cell improvement)" "${old_c:-n/a} chars (old 55 s total; computed, not measured)" \
  "$(times "$(after "$gs" '^answer improvement:' chars)" "$old_c")" "$(answer_goal improvement)"
row "long answer read like the app (60 s per read): 300 chars at 30 chars/s after 65 s of reasoning" \
  "$(answer_cell reasoning)" "none: 504 at 55 s (old total; computed, not measured)" "—" "$(answer_goal reasoning)"
load_calls=$(after "$gs" '^load:' calls)
load_chars=$(after "$gs" '^load:' chars)
load_ok=$(after "$gs" '^load answers:' correct)
row "${load_calls:-256} streamed chat calls at once, ${load_chars:-1200} chars at 20 chars/s: answers whole and correct (code 200)" \
  "${load_ok:-n/a} of ${load_calls:-n/a}" "—" "—" \
  "all: $(awk -v o="$load_ok" -v c="$load_calls" 'BEGIN { if (o == "" || c == "") print "n/a"; else print (o == c ? "met" : "**missed**") }')"
hz() { after "$gs" "^healthz $1:" "$2"; }
row "/healthz every 100 ms during those calls: p50 / p99 / max" \
  "$(num "$(hz during p50)" 2) / $(num "$(hz during p99)" 2) / $(num "$(hz during max)" 1) ms" \
  "$(num "$(hz idle p50)" 2) / $(num "$(hz idle p99)" 2) / $(num "$(hz idle max)" 1) ms idle" \
  "$(signed "$(awk -v a="$(hz during p50)" -v b="$(hz idle p50)" 'BEGIN { if (a != "" && b != "") print a - b }')" 2) ms (p50)" \
  "none set; no failed probe: $(awk -v f="$(hz during failures)" 'BEGIN { if (f == "") print "n/a"; else print (f == 0 ? "met" : "**missed**") }')"
mib() { awk -v k="$1" 'BEGIN { if (k ~ /^[0-9]+$/) printf "%.1f", k / 1024; else printf "n/a" }'; }
gw() { after "$gs" "^gateway $1:" "$2"; }
row "gateway RSS during those calls: baseline → peak (VmHWM) → 2 s after" \
  "$(mib "$(gw baseline rss_kb)") → $(mib "$(gw peak hwm_kb)") → $(mib "$(gw after rss_kb)") MiB" "—" "—" "none set (reported)"
row "gateway threads / open fds: baseline → peak → 2 s after" \
  "$(gw baseline threads) → $(gw peak threads) → $(gw after threads) threads; $(gw baseline fds) → $(gw peak fds) → $(gw after fds) fds" \
  "—" "—" "none set (reported)"
leave_ms=$(after "$gs" '^leave after' upstream_abandoned_after_ms)
row "client hangs up 5 s into a streamed chat call → back-end call ended (fake upstream's write fails)" \
  "$(num "$leave_ms" 0) ms" "—" "—" "$(goal "≤ 1000 ms" "$(num "$leave_ms" 0)" "<=" 1000)"

# ---- gateway: translation engines, cache -------------------------------------------------

say "gateway translation engines (bench/gateway_engines_bench.py)"
ge=$logs/gateway_engines.log
if [[ -x $gw_build/gateway/ondrel-gateway ]] && have python3 python3; then
  python3 "$root/bench/gateway_engines_bench.py" "$gw_build/gateway/ondrel-gateway" >"$ge" 2>&1 \
    || grep -q '^RESULT' "$ge" || failed gateway_engines_bench.py gateway_engines.log
else
  echo "no gateway build in $gw_build, or no python3" >"$ge"
  failed gateway_engines_bench.py gateway_engines.log
fi
eng_cached=$(after "$ge" '^cached through gateway:' median)
eng_uncached=$(after "$ge" '^uncached through gateway:' median)
eng_direct=$(after "$ge" '^fake engine direct:' median)
row "translation through the gateway, fake Baidu answering at once: cached vs uncached, median" \
  "$(num "$eng_cached" 3) ms (cached)" "$(num "$eng_uncached" 3) ms uncached; $(num "$eng_direct" 3) ms engine alone" \
  "$(times "$eng_cached" "$eng_uncached")" \
  "no engine call when cached: $(awk -v n="$(after "$ge" '^engine calls during the cached run:' run:)" 'BEGIN { if (n == "") print "n/a"; else print (n == 0 ? "met" : "**missed**") }')"
row "4,998-char translation split for a 6,000-byte per-request limit, median of 20" \
  "$(num "$(after "$ge" '^5,000-char split translation:' median)" 1) ms, $(after "$ge" '^split:' parts) parts" "—" "—" \
  "parts within the limit, joined in order: $(case $(sed -n 's/^RESULT engines: //p' "$ge") in PASS) echo met ;; FAIL) echo '**missed**' ;; *) echo n/a ;; esac)"

# ---- the table ----------------------------------------------------------------------------

echo "| figure | ours | reference | ratio | goal |"
echo "|---|---:|---:|---:|---|"
printf '%s\n' "${rows[@]}"
say "logs in $logs"
exit "$status"
