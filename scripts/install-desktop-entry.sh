#!/usr/bin/env bash
# Installs the desktop entry for the built application into the user's applications folder, so
# that the desktop hands book files (%U) and "quorvel:" links (the sign-in callback) to it.
#   scripts/install-desktop-entry.sh BINARY
set -euo pipefail
binary="$(realpath "$1")"
here="$(dirname "$0")/.."
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
hicolor="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor"
mkdir -p "$applications"
sed "s|@QUORVEL_BINARY@|$binary|" "$here/data/com.velthane.reader.desktop.in" > "$applications/com.velthane.reader.desktop.tmp"
mv "$applications/com.velthane.reader.desktop.tmp" "$applications/com.velthane.reader.desktop"
# The icon named by the entry, in the sizes drawn from data/icons/quorvel.svg, and the drawing itself.
for size in 32x32:32x32 128x128:128x128 256x256:128x128@2x; do
  mkdir -p "$hicolor/${size%%:*}/apps"
  cp "$here/data/icons/${size#*:}.png" "$hicolor/${size%%:*}/apps/com.velthane.reader.png"
done
mkdir -p "$hicolor/scalable/apps"
cp "$here/data/icons/quorvel.svg" "$hicolor/scalable/apps/com.velthane.reader.svg"
if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$hicolor/index.theme" ]; then
  gtk-update-icon-cache -q "$hicolor" || true
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$applications" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default com.velthane.reader.desktop x-scheme-handler/quorvel || true
fi
