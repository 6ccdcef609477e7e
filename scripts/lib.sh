# Shared by run.sh and test.sh: install what is missing, configure and build out of tree.
# shellcheck shell=bash

ONDREL_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Everything a fresh Debian 12 needs to build the app and the gateway and run their tests.
ONDREL_PACKAGES=(
  g++ make cmake pkg-config python3
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libmicrohttpd-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libgtest-dev libgmock-dev
  libcpp-httplib-dev libhiredis-dev
  libwayland-dev libwayland-bin
  fonts-wqy-microhei
)
# What the tests need on top: packaging tools and validators (lintian, man for the man
# pages' warnings, systemd for reading the user unit and whether it is enabled), Xvfb and
# xprop for the installed-app check, redis-server for the shared cache's tests, haproxy and
# nginx-light for the balancer examples under deploy/ (the rolling-restart test runs haproxy);
# weston with XWayland, sway, xdotool, wl-clipboard and Qt's Wayland platform for the desktop
# stage.
ONDREL_TEST_PACKAGES=(
  dpkg-dev file desktop-file-utils appstream xvfb xauth x11-utils lintian man-db systemd binutils
  redis-server haproxy nginx-light
  weston xwayland sway xdotool wl-clipboard qt6-wayland
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

# configure_and_build BUILD_DIR [cmake args...]
configure_and_build() {
  local dir=$1; shift
  cmake -S "$ONDREL_TOP" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j"$(nproc)"
}
