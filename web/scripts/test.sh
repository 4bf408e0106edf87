#!/usr/bin/env bash
# Runs the web application's checks and tests; ends with one line "N passed, N failed".
#   format, lint and type check (one test each), the unit tests (Vitest, jsdom), then the browser
#   tests (Chromium through playwright-core, our binary through WebKitWebDriver) under a display
#   and a session bus of their own. Each suite is bounded in time.
# Needs web/dist (scripts/build.sh) and, for the shell tests, the native build (QV_BUILD_DIR,
# default build/).
set -uo pipefail
cd "$(dirname "$0")/.."
export QV_BUILD_DIR="${QV_BUILD_DIR:-$(cd .. && pwd)/build}"
results=test-results
rm -rf "$results"
mkdir -p "$results"
passed=0
failed=0

check() {
  local name="$1"
  shift
  if timeout 600 "$@" >"$results/$name.log" 2>&1; then
    passed=$((passed + 1))
    echo "[web] $name: ok"
  else
    failed=$((failed + 1))
    echo "[web] $name: FAILED"
    cat "$results/$name.log"
  fi
}

# Counts a Vitest JSON report (scripts/reports.mjs); a suite that left no report counts as one failure.
count_report() {
  local counts
  counts=$(node scripts/reports.mjs count "$@")
  passed=$((passed + ${counts% *}))
  failed=$((failed + ${counts#* }))
}

suite() {
  local name="$1" limit="$2"
  shift 2
  echo "[web] $name"
  timeout --kill-after=30 "$limit" "$@" --reporter=default --reporter=json --outputFile.json="$results/$name.json"
  count_report "$results/$name.json"
}

# A browser suite whose files run once more, each alone and from the start, when they failed: a
# road that fails once on a loaded machine may have left its application, account or stand-ins
# in a state in which its own in-file retry cannot pass. A file counts by its second run then,
# and the log names every file that needed one; a fault fails both runs.
browser=(xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- npx vitest run -c vitest.browser.config.ts)
browser_suite() {
  local name="$1" limit="$2"
  shift 2
  echo "[web] $name"
  timeout --kill-after=30 "$limit" "${browser[@]}" "$@" --reporter=default --reporter=json --outputFile.json="$results/$name.json"
  local again=()
  mapfile -t again < <(node scripts/reports.mjs failed "$results/$name.json" 2>/dev/null)
  if [ ${#again[@]} -eq 0 ] || [ ${#again[@]} -gt 8 ]; then
    count_report "$results/$name.json"
    return
  fi
  echo "[web] $name: running again, one at a time, the files that failed: ${again[*]}"
  timeout --kill-after=30 "$limit" "${browser[@]}" --maxWorkers=1 "${again[@]}" \
    --reporter=default --reporter=json --outputFile.json="$results/$name-again.json"
  count_report "$results/$name.json" "$results/$name-again.json"
}

check format npx prettier --check .
check lint npx eslint .
check typecheck npx tsc --noEmit -p tsconfig.json

suite unit 1200 npx vitest run -c vitest.config.ts
if [ -z "${QV_WEB_SKIP_BROWSER:-}" ]; then
  # The browser files run side by side (each under a display and a session bus of its own), but
  # those that hold a heavy book to a time or memory limit run afterwards, one at a time.
  alone=(
    tests/browser/hostileWebKit.test.ts
    tests/browser/largeSectionWebKit.test.ts
    tests/browser/pdfModesWebKit.test.ts
  )
  excluded=()
  for file in "${alone[@]}"; do excluded+=(--exclude "$file"); done
  browser_suite browser 2400 "${excluded[@]}"
  browser_suite browser-alone 1200 --maxWorkers=1 "${alone[@]}"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
