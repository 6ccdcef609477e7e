#!/usr/bin/env bash
# Builds the .deb with CPack and checks it as Debian and a new user would meet it: lintian
# without errors, its files, dependencies, hardening and stripped programs (symbols in the
# -dbgsym package), desktop metadata, man pages that match --help, the example settings as
# made from the gateway's settings, the user unit reading ~/.config/ondrel/gateway.env, and
# the packaged app under Xvfb: the 300x300 splash, then the window "Ondrel助手" whose X11
# class is the desktop entry's StartupWMClass.
# Under CI (CI=true, as root) the package is installed into the machine: the user unit must
# be enabled for every user, masked after removal and enabled again on reinstall, and the
# desktop entry's command is started. Elsewhere everything runs from an extracted copy, so a
# developer's machine is left as it was.
# (No "cmd | grep -q" below: with pipefail, grep leaving early fails the pipeline.)
set -euo pipefail
build=$1
version=$2
app_id=org.ondrel.Ondrel
unit=ondrel-gateway.service
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
gateway_pid=
cleanup() {
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
deb="$work/ondrel_${version}_${arch}.deb"
ddeb="$work/ondrel-dbgsym_${version}_${arch}.ddeb"
[ -f "$deb" ] || fail "expected $deb, got: $(ls "$work")"
[ -f "$ddeb" ] || fail "expected $ddeb, got: $(ls "$work")"

# ---- Debian's checks ---------------------------------------------------------------------
# Every tag is printed; errors fail. Overrides, if any, are shipped in the package with
# their reasons and shown here.
lintian --fail-on error --display-level '>=info' --show-overrides "$deb" >"$work/lintian.log" 2>&1 \
  || { cat "$work/lintian.log"; fail "lintian reports errors"; }
cat "$work/lintian.log"
# Its hardening tags are mostly warnings or less; any of them fails here. They cover checked
# libc calls (_FORTIFY_SOURCE) the way only lintian can: by the functions each program uses.
if grep -E '^[A-Z]: ondrel: hardening-' "$work/lintian.log"; then fail "lintian: programs not hardened"; fi

files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#')
for f in /usr/bin/ondrel /usr/bin/ondrel-gateway \
         /usr/share/applications/$app_id.desktop /usr/share/metainfo/$app_id.metainfo.xml \
         /usr/share/icons/hicolor/48x48/apps/$app_id.png /usr/share/icons/hicolor/128x128/apps/$app_id.png \
         /usr/share/icons/hicolor/256x256/apps/$app_id.png /usr/lib/systemd/user/$unit \
         /usr/share/doc/ondrel/copyright /usr/share/doc/ondrel/changelog.gz /usr/share/doc/ondrel/README.md \
         /usr/share/doc/ondrel/gateway.env.example /usr/share/doc/ondrel/gateway/README.md \
         /usr/share/man/man1/ondrel.1.gz /usr/share/man/man1/ondrel-gateway.1.gz \
         /usr/share/doc/ondrel/third_party/remixicon/License /usr/share/doc/ondrel/third_party/qdarkstyle/COPYRIGHT; do
  grep -qx "$f" <<<"$files" || fail "package lacks $f"
done
# Nothing from the build tree or the tests leaks in.
if grep -E '/(tests?|bench|include)/|\.a$|Test[A-Z]' <<<"$files"; then fail "unexpected files in the package"; fi

depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libqt6widgets6' <<<"$depends" || fail "Depends lacks Qt (shlibdeps not run?): $depends"
grep -q 'libc6' <<<"$depends" || fail "Depends lacks libc6: $depends"
grep -q 'init-system-helpers' <<<"$depends" || fail "Depends lacks init-system-helpers (maintainer scripts): $depends"
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -qE '(^|, )qt6-wayland(,|$)' <<<"$recommends" || fail "Recommends lacks qt6-wayland: $recommends"
if grep -q 'qt6-wayland' <<<"$depends"; then fail "Depends holds qt6-wayland: the app must run without it"; fi
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
grep -qx './postinst' <<<"$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)" || fail "no postinst"

dpkg-deb -x "$deb" "$work/root"
root=$work/root
dpkg-deb -x "$ddeb" "$work/dbgsym"

# Programs: stripped, their symbols in the -dbgsym package under their build id, and built
# hardened: position-independent, full RELRO, bound at load, stack protector.
for prog in ondrel ondrel-gateway; do
  bin=$root/usr/bin/$prog
  grep -q '\.debug_info' <<<"$(readelf -S "$bin")" && fail "$prog is not stripped"
  id=$(readelf -n "$bin" | sed -n 's/.*Build ID: *//p')
  [ -n "$id" ] || fail "$prog has no build id"
  [ -f "$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "no debug symbols for $prog ($id)"
  grep -q 'Type: *DYN' <<<"$(readelf -h "$bin")" || fail "$prog is not position-independent"
  grep -q 'GNU_RELRO' <<<"$(readelf -l "$bin")" || fail "$prog has no RELRO"
  grep -qE 'BIND_NOW|FLAGS.*\bNOW\b' <<<"$(readelf -d "$bin")" || fail "$prog is not bound at load (-z now)"
  grep -q '__stack_chk_fail' <<<"$(readelf --dyn-syms -W "$bin")" || fail "$prog has no stack protector"
done

# Copyright: every licence a Files paragraph names has a paragraph of its own.
copyright=$root/usr/share/doc/ondrel/copyright
[ "$(head -1 "$copyright")" = 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ] \
  || fail "copyright is not machine-readable"
for path in third_party/qdarkstyle/ third_party/remixicon/; do
  grep -q "$path" "$copyright" || fail "copyright lacks $path"
done
named=$(awk '/^Files:/{f=1} /^$/{f=0} f && /^License:/{print $2}' "$copyright" | sort -u)
standalone=$(awk '/^$/{start=1; next} start && /^License:/{print $2} {start=0}' "$copyright" | sort -u)
[ -n "$named" ] || fail "copyright names no licence"
missing=$(comm -23 <(echo "$named") <(echo "$standalone"))
[ -z "$missing" ] || fail "copyright lacks the text of: $missing"
grep -q "^ondrel ($version) " <<<"$(zcat "$root/usr/share/doc/ondrel/changelog.gz")" || fail "changelog version"

desktop=$root/usr/share/applications/$app_id.desktop
desktop-file-validate "$desktop"
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
appstreamcli validate --no-net "$metainfo"
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo version"
if grep -n '\.invalid' "$metainfo"; then fail "metainfo points to .invalid"; fi
wm_class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
[ "$wm_class" = "$app_id" ] || fail "StartupWMClass is '$wm_class'"

# ---- Man pages and --help ----------------------------------------------------------------
# The long options --help lists (lines "  --flag ..." or "  -h, --help ...") and those the man
# page's OPTIONS section lists (.TP tag lines), both ways.
help_flags() { sed -nE 's/^  (-[a-z], )?(--[a-z0-9-]+).*/\2/p' | sort -u; }
man_flags() {
  zcat "$1" | sed 's/\\-/-/g' \
    | awk '/^\.SH /{section=$2} section=="OPTIONS" && previous==".TP"{print} {previous=$0}' \
    | grep -oE -- '--[a-z0-9-]+' | sort -u
}
for prog in ondrel ondrel-gateway; do
  page=$root/usr/share/man/man1/$prog.1.gz
  # Without a display: the app answers --help before it needs one.
  help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/$prog" --help) \
    || fail "$prog --help failed"
  listed=$(help_flags <<<"$help")
  documented=$(man_flags "$page")
  [ -n "$listed" ] || fail "$prog --help lists no options"
  undocumented=$(comm -23 <(echo "$listed") <(echo "$documented"))
  [ -z "$undocumented" ] || fail "$prog(1) lacks: $undocumented"
  stale=$(comm -13 <(echo "$listed") <(echo "$documented"))
  [ -z "$stale" ] || fail "$prog(1) documents what --help lacks: $stale"
  grep -q "^\.TH .*\"ondrel $version\"" <<<"$(zcat "$page")" || fail "$prog(1) version"
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$prog(1): $warnings"
  [ "$(env -u DISPLAY "$root/usr/bin/$prog" --version | grep -o '[0-9][0-9.]*' | head -1)" = "$version" ] \
    || fail "$prog --version"
done
app_help=$(env -u DISPLAY "$root/usr/bin/ondrel" --help)
grep -q '/usr/share/doc/ondrel/README.md' <<<"$app_help" || fail "ondrel --help does not point to the README"

# The gateway's man page lists and its example settings are made from its settings table, and
# the gateway's tests hold the checked-in copies to it; what ships must be those copies.
top=$(cd "$(dirname "$0")/../.." && pwd)
example=$root/usr/share/doc/ondrel/gateway.env.example
cmp -s "$example" "$top/data/gateway.env.example" || fail "the packaged gateway.env.example is not data/gateway.env.example"
cmp -s <(zcat "$root/usr/share/man/man1/ondrel-gateway.1.gz") "$build/data/man/ondrel-gateway.1" \
  || fail "the packaged ondrel-gateway(1) is not the one configured from data/man/ondrel-gateway.1.in"

# ---- The user unit -----------------------------------------------------------------------
unit_file=$root/usr/lib/systemd/user/$unit
grep -q '^ExecStart=/usr/bin/ondrel-gateway$' "$unit_file" || fail "unit ExecStart"
grep -q '^Restart=on-failure$' "$unit_file" || fail "unit Restart"
grep -q '^RestartPreventExitStatus=2$' "$unit_file" || fail "unit restarts after a configuration error"
# "-": a missing file is no error.
grep -q '^EnvironmentFile=-%h/.config/ondrel/gateway.env$' "$unit_file" || fail "unit EnvironmentFile"
grep -q '^WantedBy=default.target$' "$unit_file" || fail "unit WantedBy"
# systemd's own reading of the unit, with the program where it was extracted: it says
# nothing unless a key is unknown, a value bad or the program missing (and still exits 0).
mkdir -p "$work/verify" "$work/xdg"
chmod 700 "$work/xdg"
sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$unit_file" >"$work/verify/$unit"
verify=$(XDG_RUNTIME_DIR=$work/xdg systemd-analyze --user verify --man=no "$work/verify/$unit" 2>&1) \
  || fail "systemd-analyze: $verify"
[ -z "$verify" ] || fail "systemd-analyze: $verify"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Starts the unit's command (from the extracted package) as systemd would for a user whose
# home is $1: the environment file read (KEY=VALUE lines, # and ; comments, optional quotes),
# nothing else inherited; further arguments are added. Sets `said` to the port the gateway
# says it listens on.
start_like_the_unit() {
  local home=$1; shift
  local exec_start env_file vars=() line key value
  exec_start=$root$(sed -n 's/^ExecStart=//p' "$unit_file")
  env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit_file")
  env_file=${env_file//%h/$home}
  if [ -f "$env_file" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
      case "$line" in ''|'#'*|';'*) continue ;; esac
      key=${line%%=*}; value=${line#*=}
      value=${value#\"}; value=${value%\"}
      vars+=("$key=$value")
    done <"$env_file"
  fi
  env -i HOME="$home" PATH=/usr/bin:/bin "${vars[@]}" "$exec_start" "$@" >"$work/gateway.out" 2>"$work/gateway.err" &
  gateway_pid=$!
  # It says its port as soon as it listens; the deadline only bounds a busy machine.
  # A whole line of digits: the file may hold bytes before the port is written.
  local give_up=$((SECONDS + 30))
  while ! grep -qaE '^[0-9]+$' "$work/gateway.out" && [ "$SECONDS" -lt "$give_up" ]; do
    kill -0 "$gateway_pid" 2>/dev/null || { cat "$work/gateway.err"; fail "the unit's command exited"; }
    sleep 0.05
  done
  said=$(grep -m1 -aE '^[0-9]+$' "$work/gateway.out" || true)
}
stop_gateway() { kill "$gateway_pid" 2>/dev/null; wait "$gateway_pid" 2>/dev/null || true; gateway_pid=; }
# GET /healthz straight to the loopback port, whatever proxy the environment names.
healthz() {
  python3 -c 'import sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
print(opener.open(sys.argv[1], timeout=5).read().decode())' "http://127.0.0.1:$1/healthz"
}

# The settings file is read: it moves the listening address and names the model.
home=$work/home
mkdir -p "$home/.config/ondrel"
port=$(free_port)
cat >"$home/.config/ondrel/gateway.env" <<EOF
# as a user would write it
ONDREL_GATEWAY_LISTEN=127.0.0.1:$port
ONDREL_LLM_URL="http://127.0.0.1:$(free_port)/v1"
ONDREL_LLM_MODEL=model-from-gateway-env
EOF
start_like_the_unit "$home"
[ "$said" = "$port" ] || { cat "$work/gateway.err"; fail "gateway.env not read: listening on '$said', not $port"; }
health=$(healthz "$port")
grep -q '"model":"model-from-gateway-env"' <<<"$health" || fail "gateway.env model not used: $health"
stop_gateway

# The example, every line taken as it stands uncommented, is a configuration the gateway
# accepts (the listening address moved to a free port by the flag, which wins).
sed -nE 's/^#(ONDREL_[A-Z0-9_]+=)/\1/p' "$example" >"$home/.config/ondrel/gateway.env"
start_like_the_unit "$home" --listen 127.0.0.1:0
[[ -n $said && $said != 0 ]] || { cat "$work/gateway.err"; fail "the example settings were refused"; }
healthz "$said" >/dev/null || fail "no /healthz with the example settings"
stop_gateway

# ---- Installed (CI) or extracted ---------------------------------------------------------
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ "$exec_line" = ondrel ] || fail "desktop Exec is '$exec_line'"
wants=/etc/systemd/user/default.target.wants/$unit
enabled_globally() {
  local state
  state=$(systemctl --global is-enabled "$unit" 2>&1 || true)
  echo "$state"
  [ "$state" = enabled ] && [ "$(readlink "$wants")" = "/usr/lib/systemd/user/$unit" ]
}
apt_install() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" </dev/null >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log"; fail "apt-get install $*"; }
}
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
  # A first installation each time: an installed copy of the same version would not be replaced.
  if grep -q 'installed\|config-files' <<<"$(dpkg-query -W -f='${Status}' ondrel 2>/dev/null)"; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ondrel </dev/null >"$work/apt.log" 2>&1 \
      || { cat "$work/apt.log"; fail "purging the old ondrel"; }
  fi
  apt_install "$deb"
  state=$(enabled_globally) || fail "user unit not enabled for every user after install: $state"
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq ondrel </dev/null >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log"; fail "apt-get remove"; }
  state=$(systemctl --global is-enabled "$unit" 2>&1 || true)
  [ "$state" = masked ] || fail "user unit after removal: '$state', not masked"
  apt_install "$deb"
  state=$(enabled_globally) || fail "user unit not enabled again after reinstall: $state"
  command -v "$exec_line" >/dev/null || fail "desktop command not on PATH"
  app=$exec_line
  where="installed"
else
  app="$root/usr/bin/$exec_line"
  where="extracted"
fi

cat >"$work/launch.sh" <<'INNER'
#!/usr/bin/env bash
# Runs inside Xvfb: start the desktop entry's command, wait for its main window, then read
# that window's X11 class. The splash is up for half a second only, so it is not looked for
# in the window tree: xev, listening before the app starts, writes down every window the
# server makes and maps, however busy the machine. The deadline only bounds a stuck run.
log=$3
give_up=$((SECONDS + 60))
xev -root -event substructure >"$log" 2>&1 & xev_pid=$!
# xev listens once it has seen a window made after it started.
until grep -q CreateNotify "$log" || [ "$SECONDS" -ge "$give_up" ]; do
  xmessage -timeout 5 ready >/dev/null 2>&1 & probe=$!
  sleep 0.5
  kill $probe 2>/dev/null; wait $probe 2>/dev/null
done
"$1" >/dev/null 2>&1 & pid=$!
splash=0; main=0; class=
while [ "$SECONDS" -lt "$give_up" ]; do
  window=$(xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Ondrel助手".*/\1/p' | head -1)
  if [ -n "$window" ]; then
    main=1
    class=$(xprop -id "$window" WM_CLASS 2>/dev/null || true)
    break
  fi
  sleep 0.05
done
kill $pid 2>/dev/null; wait $pid 2>/dev/null
kill $xev_pid 2>/dev/null; wait $xev_pid 2>/dev/null
# The splash: a 300x300 window that was made and mapped.
splash_id=$(sed -n 's/^ *parent [^,]*, window \(0x[0-9a-f]*\), ([0-9-]*,[0-9-]*), width 300, height 300$/\1/p' "$log" | head -1)
[ -n "$splash_id" ] && grep -q "^ *event [^,]*, window $splash_id, override" "$log" && splash=1
echo "splash=$splash main=$main $class"
[ $splash = 1 ] && [ $main = 1 ] && [ "$class" = "WM_CLASS(STRING) = \"ondrel\", \"$2\"" ]
INNER
chmod +x "$work/launch.sh"
xvfb-run -a -s "-screen 0 1280x800x24" "$work/launch.sh" "$app" "$wm_class" "$work/xev.log" \
  || fail "$where app did not show its splash and a window of class $wm_class"
echo "package built, checked, $where and started"
