#!/usr/bin/env bash
# Install what is missing, build, run every test and the desktop session (weston, sway); then build the core alone without Qt Gui
# and Widgets and run its tests, run the suite again in an ASan+UBSan build (with the
# portable reference decoder) and the threaded tests (task runner, service client, window
# actions) and the gateway under TSan. Exits non-zero on any failure. ONDREL_SANITIZERS=0 runs the main
# suite only.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_packages "${ONDREL_PACKAGES[@]}" "${ONDREL_TEST_PACKAGES[@]}"

build=${ONDREL_BUILD_DIR:-$ONDREL_TOP/build}
start=$SECONDS
configure_and_build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
echo "== main suite: $((SECONDS - start)) s"

# The window on real desktops: drags and edges with a real pointer in weston (Wayland and
# XWayland), capture on activation, background capture in a headless sway.
start=$SECONDS
"$ONDREL_TOP/tests/desktop/run.sh" "$build"
echo "== desktop session: $((SECONDS - start)) s"

if [ "${ONDREL_SANITIZERS:-1}" != 0 ]; then
  # The core as its own library: Qt Gui and Widgets are not even looked for, so a widget
  # include or call in src/core fails this build, and no test binary may load them.
  start=$SECONDS
  configure_and_build "$build-core" -DONDREL_GUI=OFF -DONDREL_BUILD_GATEWAY=OFF -DONDREL_BUILD_BENCH=OFF
  while IFS= read -r test_binary; do
    if readelf -d "$test_binary" | grep -E 'libQt6(Gui|Widgets)'; then
      echo "$test_binary links Qt Gui or Widgets" >&2
      exit 1
    fi
  done < <(find "$build-core/tests" -maxdepth 1 -type f -executable -name 'Test*')
  ctest --test-dir "$build-core" --output-on-failure -j"$(nproc)" -LE slow
  echo "== core without widgets: $((SECONDS - start)) s"

  # The time-out test only waits; it has no memory or threading of its own to check.
  start=$SECONDS
  configure_and_build "$build-asan" -DONDREL_SANITIZE=ON -DONDREL_PORTABLE_REFERENCES=ON \
    -DONDREL_BUILD_BENCH=OFF -DONDREL_PACKAGING_TEST=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$build-asan" --output-on-failure -j"$(nproc)" -LE slow
  echo "== ASan+UBSan suite: $((SECONDS - start)) s"

  start=$SECONDS
  tsan_tests=(TestWorker TestServiceClient TestServiceReply TestActions)
  cmake -S "$ONDREL_TOP" -B "$build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_TSAN=ON \
    -DONDREL_BUILD_BENCH=OFF -DONDREL_BUILD_GATEWAY=OFF -DONDREL_PACKAGING_TEST=OFF
  cmake --build "$build-tsan" -j"$(nproc)" --target "${tsan_tests[@]}"
  # Qt itself is not built with TSan; the suppressions name only its own thread hand-overs.
  TSAN_OPTIONS="halt_on_error=1 report_signal_unsafe=0 suppressions=$ONDREL_TOP/tests/support/tsan-qt.supp" \
    ctest --test-dir "$build-tsan" --output-on-failure -j"$(nproc)" -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
  echo "== TSan suite: $((SECONDS - start)) s"

  # The gateway's server thread, back-end loop and callers hand calls to each other;
  # libmicrohttpd and libcurl are not instrumented, our side of every hand-over is.
  # Peak-memory bounds mean nothing under TSan's shadow memory, and 64 streams at once on
  # the shrunk clock (600 ms idle limit) measure TSan's slowdown of the machine, not our
  # hand-overs; both run in the plain and ASan builds. Four requests at once to the
  # cpp-httplib fake behind a trusted proxy are reported inside that (uninstrumented)
  # library's workers, not in the gateway; that case too runs in the other builds, as does
  # the rolling restart behind haproxy, whose fake answers many requests at once likewise.
  start=$SECONDS
  configure_and_build "$build-gw-tsan" -DONDREL_BUILD_APP=OFF -DONDREL_TSAN=ON -DONDREL_BUILD_BENCH=OFF
  TSAN_OPTIONS="halt_on_error=1 report_signal_unsafe=0" GTEST_FILTER='-*MemoryStaysNearItsBaseline*:*ManyLongCallsAtOnce*:*BehindATrustedProxyEachNamedClientIsCapped*:*RollingRestartBehindHaproxy*' \
    ctest --test-dir "$build-gw-tsan" --output-on-failure -j"$(nproc)" -L gateway
  echo "== gateway under TSan: $((SECONDS - start)) s"
fi
