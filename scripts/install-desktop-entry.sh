#!/usr/bin/env bash
# Installs the desktop entry for the built application into the user's applications folder, so
# that the desktop hands book files (%U) and "quorvel:" links (the sign-in callback) to it.
#   scripts/install-desktop-entry.sh BINARY
set -euo pipefail
binary="$(realpath "$1")"
here="$(dirname "$0")/.."
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/256x256/apps"
mkdir -p "$applications" "$icons"
sed "s|@QUORVEL_BINARY@|$binary|" "$here/data/com.velthane.reader.desktop.in" > "$applications/com.velthane.reader.desktop.tmp"
mv "$applications/com.velthane.reader.desktop.tmp" "$applications/com.velthane.reader.desktop"
cp "$here/src/now_playing/artwork.png" "$icons/com.velthane.reader.png"
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$applications" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default com.velthane.reader.desktop x-scheme-handler/quorvel || true
fi
