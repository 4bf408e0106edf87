#!/usr/bin/env bash
# Installs the locked packages when the lock changed since the last install, then builds the
# web application into web/dist, which the native build embeds.
set -euo pipefail
cd "$(dirname "$0")/.."
stamp=node_modules/.quorvel-lock.sha256
wanted=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
  echo "[web] npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$wanted" >"$stamp"
fi
echo "[web] build"
npx tsc --noEmit -p tsconfig.json
npx vite build --logLevel warn
