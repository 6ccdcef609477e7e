#!/usr/bin/env bash
# Regenerate src/Vesk_images.cpp and the desktop icons from tools/make_logo.cpp.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-logo"
cmake -S "$top" -B "$build" -DONDREL_BUILD_TESTS=OFF -DONDREL_BUILD_GATEWAY=OFF -DONDREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target ondrel-make-logo -j"$(nproc)"
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
QT_QPA_PLATFORM=offscreen "$build/src/ondrel-make-logo" "$out"
cp "$out/Vesk_images.cpp" "$top/src/Vesk_images.cpp"
mkdir -p "$top/data/icons"
cp "$out"/icons/*.png "$top/data/icons/"
