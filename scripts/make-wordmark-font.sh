#!/usr/bin/env bash
# Makes src/ui/fonts/kavro-wordmark-light.otf: the capitals and the space of Inter Light (fonts-inter)
# under a family of its own, "Kavro Wordmark". The wordmark's suffix is its only text in that
# weight, so the app embeds these few glyphs instead of mapping the whole 260 KB face. Outlines,
# hints, metrics, kerning and the copyright and licence names are Inter's own (SIL OFL 1.1).
# Needs fonttools (Debian: fonttools). Run it again only when the font or the glyphs change.
set -euo pipefail
cd "$(dirname "$0")/.."
out=src/ui/fonts/kavro-wordmark-light.otf
tmp=$(mktemp --suffix=.otf)
trap 'rm -f "$tmp"' EXIT
pyftsubset /usr/share/fonts/opentype/inter/Inter-Light.otf --text="ABCDEFGHIJKLMNOPQRSTUVWXYZ " \
    --layout-features='*' --name-IDs='*' --name-legacy --name-languages='*' --notdef-outline \
    --output-file="$tmp"
/usr/bin/python3 - "$tmp" "$out" <<'PY'
import sys
from fontTools.ttLib import TTFont
font = TTFont(sys.argv[1])
names = {1: "Kavro Wordmark Light", 3: "Kavro Wordmark Light (subset of Inter Light)",
         4: "Kavro Wordmark Light", 6: "KavroWordmark-Light", 16: "Kavro Wordmark", 17: "Light"}
for record in font["name"].names:
    if record.nameID in names:
        record.string = names[record.nameID]
cff = font["CFF "].cff
cff.fontNames = ["KavroWordmark-Light"]
top = cff.topDictIndex[0]
top.FamilyName = "Kavro Wordmark"
top.FullName = "Kavro Wordmark Light"
font.save(sys.argv[2])
PY
echo "wrote $out ($(stat -c %s "$out") bytes)"
