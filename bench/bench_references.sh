#!/usr/bin/env bash
# Runs bench_references and CPython's html.unescape on the same generated input, checks
# that both produce the same bytes and prints both medians and their ratio.
#
# Usage: bench/bench_references.sh [BUILD_DIR] [RUNS]   (defaults: build, 21 runs;
# CPython gets a third of the runs, at least 3, because it is much slower)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-21}
bench=$build/bench/bench_references
python=${PYTHON:-/usr/bin/python3}
[[ -x $bench ]] || { echo "no $bench; build the bench_references target first" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bench" --runs "$runs" --write-input "$tmp/input.txt" --write-output "$tmp/ours.txt" | tee "$tmp/ours.log"
ours=$(sed -n 's/^median_ms=//p' "$tmp/ours.log")

py_runs=$(( runs / 3 > 3 ? runs / 3 : 3 ))
"$python" - "$tmp/input.txt" "$tmp/python.txt" "$py_runs" <<'EOF' | tee "$tmp/python.log"
import html, statistics, sys, time
src, dst, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
# newline="" keeps line ends exactly as written, so the byte comparison is fair.
with open(src, encoding="utf-8", newline="") as f:
    text = f.read()
times = []
for _ in range(runs):
    start = time.perf_counter()
    out = html.unescape(text)
    times.append((time.perf_counter() - start) * 1000)
with open(dst, "w", encoding="utf-8", newline="") as f:
    f.write(out)
print("CPython %s html.unescape: median %.3f ms, min %.3f ms over %d runs"
      % (sys.version.split()[0], statistics.median(times), min(times), runs))
print("median_ms=%.4f" % statistics.median(times))
EOF
theirs=$(sed -n 's/^median_ms=//p' "$tmp/python.log")

if cmp -s "$tmp/ours.txt" "$tmp/python.txt"; then
    echo "outputs identical ($(wc -c < "$tmp/ours.txt") bytes)"
else
    echo "OUTPUTS DIFFER:" >&2
    cmp "$tmp/ours.txt" "$tmp/python.txt" >&2 || true
    exit 1
fi
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "speed-up over CPython: %.1fx (%.3f ms vs %.3f ms)\n", b / a, a, b }'
