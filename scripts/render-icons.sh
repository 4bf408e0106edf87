#!/usr/bin/env bash
# Renders the application icon's PNG images from its drawing (rsvg-convert, package librsvg2-bin).
# The images are committed; run this after changing data/icons/quorvel.svg.
set -euo pipefail
cd "$(dirname "$0")/../data/icons"
for size in 32:32x32 128:128x128 256:128x128@2x; do
  rsvg-convert -w "${size%%:*}" -h "${size%%:*}" quorvel.svg -o "${size#*:}.png"
done
