#!/usr/bin/env bash
# The window on real desktops: TestDesktopSession inside weston (its X11 back-end in a
# private Xvfb, with XWayland) as a native Wayland client and as an X11 client, then inside
# a headless sway for the background clipboard. xdotool moves the Xvfb pointer, which is
# weston's seat; weston-debug tells where weston has the window.
# Usage: tests/desktop/run.sh BUILD_DIR [test functions...]
set -euo pipefail
# As root, the session gets X displays of its own: a network namespace for the abstract X
# sockets and a private /tmp/.X11-unix for the named ones. An X server of another session
# on the same display number (a leftover one, or one whose lock file is gone) otherwise
# takes xdotool's connection, and the pointer moves on a screen nobody looks at.
if [ "$(id -u)" -eq 0 ] && [ -z "${ONDREL_DESKTOP_PRIVATE:-}" ] \
  && unshare --net --mount --propagation private true 2>/dev/null; then
  exec unshare --net --mount --propagation private \
    env ONDREL_DESKTOP_PRIVATE=1 bash -c 'mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$0" "$@"' "$0" "$@"
fi
build=$1
shift
test_args=("$@")
test_binary=$build/tests/TestDesktopSession
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$test_binary" ] || fail "$test_binary is not built"
for tool in Xvfb weston weston-debug xdotool wl-copy; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/lib.sh lists its package)"
done

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

# --- weston inside Xvfb --------------------------------------------------------------------
runtime=$work/weston-run
mkdir -m 700 "$runtime"
# The Xvfb screen is larger than weston's output window (1024x768 at its origin), so that
# the pointer can enter that window from outside: see the crossing below.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/xvfb.display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$work/xvfb.display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
xvfb_display=:$(head -n1 "$work/xvfb.display")

# No panel: every window placement is then the whole output.
printf '[core]\nidle-time=0\n[shell]\npanel-position=none\n' >"$work/weston.ini"
DISPLAY=$xvfb_display XDG_RUNTIME_DIR=$runtime \
  weston --backend=x11-backend.so --use-pixman --xwayland --debug --socket=ondrel-weston \
    --width=1024 --height=768 --config="$work/weston.ini" >"$work/weston.log" 2>&1 &
pids+=($!)
wait_for 30 grep -q "xserver listening on display" "$work/weston.log" \
  || fail "weston did not start: $(tail -n 20 "$work/weston.log")"
xwayland_display=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$work/weston.log" | head -n1)
# The shell's client starts after that; until its background is in the scene, a window is
# not focused and the pointer's presses reach nothing.
shell_ready() {
  XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=ondrel-weston timeout 5 weston-debug scene-graph 2>/dev/null \
    | grep -q "background for output"
}
wait_for 30 shell_ready || fail "weston's shell did not start: $(tail -n 20 "$work/weston.log")"
# The X server xdotool reaches must be the one weston's output window is in.
DISPLAY=$xvfb_display xwininfo -root -children | grep -q '"Weston Compositor' \
  || fail "the X server at $xvfb_display does not hold weston's window: $(DISPLAY=$xvfb_display xwininfo -root -children 2>&1 | tail -n 5)"
# weston's X11 back-end takes the pointer's place from X only when the pointer enters its
# window; after that it adds up the motions. A pointer that was inside the window when it
# appeared never entered it, and weston's pointer then stays off the X pointer by however
# far it was. So the pointer leaves the window and comes back in, once, before any test.
DISPLAY=$xvfb_display xdotool mousemove 1200 950 || fail "xdotool cannot move the pointer"
DISPLAY=$xvfb_display xdotool mousemove 512 384
# weston now has its pointer where X has it: its cursor is drawn there (within a hot spot).
cursor_near() {
  XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=ondrel-weston timeout 5 weston-debug scene-graph 2>/dev/null \
    | awk '/wl_pointer-cursor/ { cursor = 1; next }
           cursor && /position:/ { gsub(/[(),]/, " "); near = $2 > 512 - 64 && $2 <= 512 && $3 > 384 - 64 && $3 <= 384; cursor = 0 }
           END { exit !near }'
}
wait_for 10 cursor_near \
  || fail "weston's pointer is not where xdotool put it: $(XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=ondrel-weston weston-debug scene-graph 2>&1 | grep -A1 cursor)"

run_in_weston() {
  local platform=$1
  echo "== TestDesktopSession in weston, QT_QPA_PLATFORM=$platform"
  env -u DISPLAY ONDREL_DESKTOP=weston ONDREL_DESKTOP_X11="$xvfb_display" XDG_RUNTIME_DIR="$runtime" \
    WAYLAND_DISPLAY=ondrel-weston DISPLAY="$xwayland_display" QT_QPA_PLATFORM="$platform" \
    LC_ALL=C.UTF-8 QT_LOGGING_RULES='qt.qpa.*=false' \
    timeout 300 "$test_binary" "${test_args[@]}" || { tail -n 30 "$work/weston.log"; fail "in weston, $platform"; }
}
run_in_weston wayland
run_in_weston xcb

# --- headless sway: background capture through data-control --------------------------------
if ! command -v sway >/dev/null; then
  echo "== sway is not installed: background capture not checked"
  exit 0
fi
sway_runtime=$work/sway-run
mkdir -m 700 "$sway_runtime"
# Its configuration inside its own runtime directory, readable when it runs as nobody.
printf 'output HEADLESS-1 resolution 1024x768\nxwayland disable\n' >"$sway_runtime/config"
sway_env=(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$sway_runtime" XDG_RUNTIME_DIR="$sway_runtime"
          WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman)
if [ "$(id -u)" -eq 0 ]; then
  # sway refuses to run as root; nobody needs a way through to its directory.
  chmod 711 "$work"
  chown -R nobody "$sway_runtime"
  setpriv --reuid=nobody --regid=nogroup --clear-groups "${sway_env[@]}" \
    sway -c "$sway_runtime/config" >"$work/sway.log" 2>&1 &
else
  "${sway_env[@]}" sway -c "$sway_runtime/config" >"$work/sway.log" 2>&1 &
fi
pids+=($!)
sway_socket() { compgen -G "$sway_runtime/sway-ipc.*.sock" >/dev/null && compgen -G "$sway_runtime/wayland-*.lock" >/dev/null; }
wait_for 30 sway_socket || fail "sway did not start: $(tail -n 20 "$work/sway.log")"
sway_wayland=$(basename "$(compgen -G "$sway_runtime/wayland-*.lock" | head -n1)" .lock)
echo "== TestDesktopSession in sway, QT_QPA_PLATFORM=wayland"
env -u DISPLAY ONDREL_DESKTOP=sway XDG_RUNTIME_DIR="$sway_runtime" WAYLAND_DISPLAY="$sway_wayland" \
  SWAYSOCK="$(compgen -G "$sway_runtime/sway-ipc.*.sock" | head -n1)" QT_QPA_PLATFORM=wayland \
  LC_ALL=C.UTF-8 QT_LOGGING_RULES='qt.qpa.*=false' \
  timeout 300 "$test_binary" "${test_args[@]}" || { tail -n 30 "$work/sway.log"; fail "in sway"; }
