#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the application and the tests need; only what is
# missing, with one `apt-get update` before the first install.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3 nlohmann-json3-dev libcurl4-openssl-dev curl libssl-dev openssl libzip-dev zip unzip
  libasio-dev libpcre2-dev libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth dbus webkit2gtk-driver xdotool x11-utils minisign gnome-keyring python3
  clang libclang-rt-14-dev
)
# The web build and its browser tests: Debian's Chromium, a window manager for the shell's
# window tests, and qpdf, which encrypts the password-protected PDF fixtures. Node and npm come
# with the machine (Debian's own npm package conflicts with it).
packages+=(chromium openbox qpdf)
# MP4 videos in the page (feedback media) play through GStreamer's libav decoders.
packages+=(gstreamer1.0-libav)
# The application icon's images are rendered from its drawing (scripts/render-icons.sh).
packages+=(librsvg2-bin)
# The Kindle compiler of the format tests is a 32-bit x86 program; on a kernel without 32-bit
# support it runs under qemu-i386.
packages+=(qemu-user)
# The reading fonts' tests serve a real font file (DejaVu Sans) as a downloadable family.
packages+=(fonts-dejavu-core)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[deps] installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node.js 20.19 or newer with npm: the web application's build and tests.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "[deps] the web build needs the node and npm commands (Node.js 20.19 or newer)" >&2
  exit 1
fi
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "[deps] the web build needs Node.js 20.19 or newer; found $(node --version)" >&2
  exit 1
fi
