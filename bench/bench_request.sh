#!/usr/bin/env bash
# Runs bench_request a few times (the machine may be shared) and prints every run's medians
# and the median of the ratios.
#
# Usage: bench/bench_request.sh [BUILD_DIR] [REPEATS] [RUNS_PER_REPEAT]   (defaults: build, 5, 301)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
repeats=${2:-5}
runs=${3:-301}
bench=$build/bench/bench_request
[[ -x $bench ]] || { echo "no $bench; build the bench_request target first" >&2; exit 2; }

ratios=()
for ((i = 1; i <= repeats; i++)); do
    out=$("$bench" --runs "$runs")
    echo "$out" | grep -E 'median' | sed "s/^/[$i] /"
    ratios+=("$(echo "$out" | sed -n 's/^ratio=//p')")
done
printf '%s\n' "${ratios[@]}" | sort -g | awk '{r[NR]=$1} END {printf "median ratio over %d repeats: %s\n", NR, r[int((NR+1)/2)]}'
