#!/usr/bin/env bash
# Re-vendor the Remix Icon font and regenerate its name table from the npm package.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
ver=4.7.0
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack "remixicon@$ver" >/dev/null && tar xzf "remixicon-$ver.tgz")
cp "$tmp/package/fonts/remixicon.ttf" "$tmp/package/License" "$top/third_party/remixicon/"
python3 "$top/scripts/gen_remixicon_names.py" "$tmp/package/fonts/remixicon.glyph.json" \
    "$top/third_party/remixicon/remixicon_names.inc"
