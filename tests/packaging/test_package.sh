#!/usr/bin/env bash
# Builds the .deb with CPack, checks its name, file list, dependencies and desktop metadata,
# and starts the packaged app under Xvfb: the 300x300 splash must appear, then the window
# "Ondrel助手". Under CI (CI=true, as root) the package is installed into the machine and
# the desktop entry's command is started; elsewhere the app runs from an extracted copy,
# so a developer's machine is left as it was.
set -euo pipefail
build=$1
version=$2
app_id=org.ondrel.Ondrel
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
deb="$work/ondrel_${version}_${arch}.deb"
[ -f "$deb" ] || fail "expected $deb, got: $(ls "$work")"

files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#')
for f in /usr/bin/ondrel /usr/bin/ondrel-gateway \
         /usr/share/applications/$app_id.desktop /usr/share/metainfo/$app_id.metainfo.xml \
         /usr/share/icons/hicolor/48x48/apps/$app_id.png /usr/share/icons/hicolor/128x128/apps/$app_id.png \
         /usr/share/icons/hicolor/256x256/apps/$app_id.png /usr/lib/systemd/user/ondrel-gateway.service \
         /usr/share/doc/ondrel/third_party/remixicon/License /usr/share/doc/ondrel/third_party/qdarkstyle/COPYRIGHT; do
  grep -qx "$f" <<<"$files" || fail "package lacks $f"
done
# Nothing from the build tree or the tests leaks in.
if grep -E '/(tests?|bench|include)/|\.a$|Test[A-Z]' <<<"$files"; then fail "unexpected files in the package"; fi

depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libqt6widgets6' <<<"$depends" || fail "Depends lacks Qt (shlibdeps not run?): $depends"
grep -q 'libc6' <<<"$depends" || fail "Depends lacks libc6: $depends"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/$app_id.desktop"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$app_id.metainfo.xml"
grep -q "<release version=\"$version\"" "$work/root/usr/share/metainfo/$app_id.metainfo.xml" || fail "metainfo version"
grep -q '^ExecStart=/usr/bin/ondrel-gateway$' "$work/root/usr/lib/systemd/user/ondrel-gateway.service" || fail "unit ExecStart"
grep -q '^Restart=on-failure$' "$work/root/usr/lib/systemd/user/ondrel-gateway.service" || fail "unit Restart"
[ "$("$work/root/usr/bin/ondrel-gateway" --version | grep -o '[0-9][0-9.]*' | head -1)" = "$version" ] || fail "gateway --version"

exec_line=$(sed -n 's/^Exec=//p' "$work/root/usr/share/applications/$app_id.desktop")
[ "$exec_line" = ondrel ] || fail "desktop Exec is '$exec_line'"
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" </dev/null >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log"; fail "apt-get install of the package"; }
  command -v "$exec_line" >/dev/null || fail "desktop command not on PATH"
  app=$exec_line
  where="installed"
else
  app="$work/root/usr/bin/$exec_line"
  where="extracted"
fi

cat >"$work/launch.sh" <<'INNER'
#!/usr/bin/env bash
# Runs inside Xvfb: start the desktop entry's command, watch the window tree.
"$1" >/dev/null 2>&1 & pid=$!
splash=0; main=0
for _ in $(seq 200); do
  tree=$(xwininfo -root -tree 2>/dev/null || true)
  [ $splash = 0 ] && grep -q ' 300x300+' <<<"$tree" && splash=1
  grep -q '"Ondrel助手"' <<<"$tree" && { main=1; break; }
  sleep 0.05
done
kill $pid 2>/dev/null; wait $pid 2>/dev/null
echo "splash=$splash main=$main"
[ $splash = 1 ] && [ $main = 1 ]
INNER
chmod +x "$work/launch.sh"
xvfb-run -a -s "-screen 0 1280x800x24" "$work/launch.sh" "$app" || fail "$where app did not show its splash and window"
echo "package built, validated, $where and started"
