#!/usr/bin/env bash
# Install what is missing, build, run every test. Exits non-zero on any failure.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_packages "${ONDREL_PACKAGES[@]}" "${ONDREL_TEST_PACKAGES[@]}"

build=${ONDREL_BUILD_DIR:-$ONDREL_TOP/build}
configure_and_build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
