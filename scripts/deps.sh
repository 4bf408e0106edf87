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
if [ "${QV_WITH_WEB:-1}" = 1 ] && [ -f "$(dirname "$0")/../web/package.json" ]; then
  packages+=(nodejs npm chromium)
fi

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
