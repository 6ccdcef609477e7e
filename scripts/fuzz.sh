#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (ASan + UBSan) against the system Qt
# (the app's targets) or the gateway's libraries (chat_stream, json_input, vendor_replies)
# and runs each for a bounded time, starting from the seeds in fuzz/corpus/<target>.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default 60 s, all targets)
# Work files (binaries, grown corpora, crash inputs) go to build-fuzz/. Exit status 1 when a
# target found a crash; its input is kept in build-fuzz/artifacts/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(reply http_response html_references chat_stream json_input vendor_replies)

cxx=${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++)}
out=$root/build-fuzz
mkdir -p "$out/artifacts"

qt_flags=$(pkg-config --cflags Qt6Core Qt6Network)
qt_libs=$(pkg-config --libs Qt6Core Qt6Network)
common=(-std=c++17 -g -O1 -fPIC -fno-omit-frame-pointer
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
        -DQT_NO_KEYWORDS -I"$root/src")
core_sources=("$root/src/core/text_utils.cpp" "$root/src/core/html_references.cpp")

build() {
    local name=$1; shift
    echo "== building fuzz_$name"
    # shellcheck disable=SC2086
    "$cxx" "${common[@]}" $qt_flags -o "$out/fuzz_$name" "$root/fuzz/fuzz_$name.cpp" "$@" $qt_libs
}

# The gateway's own code, without Qt: every source but main, against its libraries.
build_gateway() {
    local name=$1
    echo "== building fuzz_$name"
    local sources=()
    while IFS= read -r f; do
        [[ $f == */main.cpp ]] || sources+=("$f")
    done < <(find "$root/gateway/src" -name '*.cpp' | sort)
    # CMake generates the version header; the fuzz build needs only its shape.
    mkdir -p "$out/generated"
    echo '#define ONDREL_VERSION "fuzz"' >"$out/generated/ondrel_version.h"
    # shellcheck disable=SC2046
    "$cxx" "${common[@]}" -I"$root/gateway/src" -I"$out/generated" -o "$out/fuzz_$name" "$root/fuzz/fuzz_$name.cpp" "${sources[@]}" \
        $(pkg-config --cflags --libs libmicrohttpd libcurl libcrypto) -lpthread
}

status=0
for target in "${targets[@]}"; do
    case $target in
        reply) build "$target" "$root/src/core/service_protocol.cpp" "${core_sources[@]}" ;;
        http_response) build "$target" "$root/src/core/http_response_reader.cpp" ;;
        html_references) build "$target" "${core_sources[@]}" ;;
        chat_stream|json_input|vendor_replies) build_gateway "$target" ;;
        *) echo "unknown target: $target" >&2; exit 2 ;;
    esac
    corpus=$out/corpus/$target
    mkdir -p "$corpus"
    echo "== running fuzz_$target for ${seconds}s"
    if ! "$out/fuzz_$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$out/artifacts/${target}-" \
            "$corpus" "$root/fuzz/corpus/$target" 2>"$out/$target.log"; then
        echo "!! fuzz_$target failed; see $out/$target.log and $out/artifacts/" >&2
        status=1
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE' "$out/$target.log" || true
done
exit $status
