#!/usr/bin/env bash
# Draws the two tray icons (connected, not connected) with ImageMagick and packs each into a
# Windows icon file of six 32-bit PNG images: 16, 32, 48, 64, 128 and 256 pixels.
# Run it from anywhere; it rewrites connected.ico and not_connected.ico beside itself.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A rounded badge with a tunnel mouth: two nested arches over a road line.
draw() {  # name background-colour extra-draw-args...
  local name=$1 bg=$2
  shift 2
  convert -size 1024x1024 xc:none \
    -fill "$bg" -draw "roundrectangle 32,32 991,991 200,200" \
    -fill none -stroke white -strokewidth 88 \
    -draw "line 240,520 240,800" -draw "line 784,520 784,800" -draw "ellipse 512,520 272,272 180,360" \
    -strokewidth 56 \
    -draw "line 400,560 400,800" -draw "line 624,560 624,800" -draw "ellipse 512,560 112,112 180,360" \
    -stroke none "$@" \
    "$work/$name-1024.png"
  for s in 16 32 48 64 128 256; do
    convert "$work/$name-1024.png" -filter Lanczos -resize "${s}x${s}" -strip \
      -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt -define png:color-type=6 \
      "png32:$work/$name-$s.png"
  done
  python3 - "$work" "$name" <<'PY'
import struct, sys
work, name = sys.argv[1], sys.argv[2]
sizes = [16, 32, 48, 64, 128, 256]
images = [open(f"{work}/{name}-{s}.png", "rb").read() for s in sizes]
out = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for s, data in zip(sizes, images):
    w = 0 if s == 256 else s  # a width byte of 0 means 256
    out += struct.pack("<BBBBHHII", w, w, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
out += b"".join(images)
open(f"{name}.ico", "wb").write(out)
PY
}

# Connected: teal badge. Not connected: slate badge with a red stop mark.
draw connected '#0f8f7a'
draw not_connected '#5b6470' \
  -fill '#e5484d' -draw "circle 800,800 800,1000" \
  -fill white -draw "roundrectangle 700,776 900,824 24,24"
ls -l connected.ico not_connected.ico
