#!/usr/bin/env bash
# Install what is missing, build, run every test; then run the suite again in an ASan+UBSan
# build and the threaded tests (task runner, service client, window actions) under TSan.
# Exits non-zero on any failure. ONDREL_SANITIZERS=0 skips the sanitizer builds.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_packages "${ONDREL_PACKAGES[@]}" "${ONDREL_TEST_PACKAGES[@]}"

build=${ONDREL_BUILD_DIR:-$ONDREL_TOP/build}
start=$SECONDS
configure_and_build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
echo "== main suite: $((SECONDS - start)) s"

if [ "${ONDREL_SANITIZERS:-1}" != 0 ]; then
  start=$SECONDS
  configure_and_build "$build-asan" -DONDREL_SANITIZE=ON -DONDREL_BUILD_BENCH=OFF -DONDREL_PACKAGING_TEST=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$build-asan" --output-on-failure -j"$(nproc)"
  echo "== ASan+UBSan suite: $((SECONDS - start)) s"

  start=$SECONDS
  tsan_tests=(TestWorker TestServiceClient TestServiceReply TestActions)
  cmake -S "$ONDREL_TOP" -B "$build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_TSAN=ON \
    -DONDREL_BUILD_BENCH=OFF -DONDREL_BUILD_GATEWAY=OFF -DONDREL_PACKAGING_TEST=OFF
  cmake --build "$build-tsan" -j"$(nproc)" --target "${tsan_tests[@]}"
  # Qt itself is not built with TSan; the suppressions name only its own thread hand-overs.
  TSAN_OPTIONS="halt_on_error=1 report_signal_unsafe=0 ignore_noninstrumented_modules=1 suppressions=$ONDREL_TOP/tests/support/tsan-qt.supp" \
    ctest --test-dir "$build-tsan" --output-on-failure -j"$(nproc)" -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
  echo "== TSan suite: $((SECONDS - start)) s"
fi
