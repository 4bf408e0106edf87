#!/usr/bin/env bash
# Builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
web/scripts/build.sh
cmake -S . -B build -G Ninja >/dev/null
# Only the application and what it embeds: the test command builds the tests.
cmake --build build -j "$(nproc)" --target quorvel
if [ -x build/app/quorvel ]; then
  scripts/install-desktop-entry.sh build/app/quorvel
  exec build/app/quorvel "$@"
fi
echo "Quorvel is built; the application window is not built yet."
