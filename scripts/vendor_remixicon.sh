#!/usr/bin/env bash
# Re-vendor the Remix Icon font from the npm package, cut down to the glyphs the window
# draws (the whole font is 592 KB and 3,136 names; every start-up loads what we ship), and
# regenerate the name table for those glyphs only. Needs npm and Debian's fonttools.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
ver=4.7.0
# Every glyph the app draws; a name not listed here draws nothing.
keep=(translate lightbulb-flash-line eye-2-line arrow-go-back-fill arrow-go-forward-fill
      subtract-fill add-fill close-fill)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "remixicon@$ver" >/dev/null 2>&1 && tar xzf "remixicon-$ver.tgz")
cp "$tmp/package/License" "$top/third_party/remixicon/"
python3 "$top/scripts/gen_remixicon_names.py" "$tmp/package/fonts/remixicon.glyph.json" \
    "$top/third_party/remixicon/remixicon_names.inc" "${keep[@]}" >"$tmp/unicodes"
# Outlines and the name table only: no hinting or layout tables the renderer never uses.
pyftsubset "$tmp/package/fonts/remixicon.ttf" --unicodes-file="$tmp/unicodes" --no-hinting \
    --layout-features='' --output-file="$top/third_party/remixicon/remixicon.ttf"
