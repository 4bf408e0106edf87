#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests, then the GUI tests under Xvfb with a
# session bus of their own. Ends with one line "N passed, N failed".
#   scripts/test.sh                 normal build (build/)
#   QV_SANITIZE=address scripts/test.sh   ASan + UBSan (build-address/)
#   QV_SANITIZE=thread  scripts/test.sh   TSan (build-thread/)
#   QV_TEST_LABEL=store scripts/test.sh   only one label
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1
web/scripts/build.sh || { echo "0 passed, 1 failed"; exit 1; }

sanitize="${QV_SANITIZE:-}"
build="build${sanitize:+-$sanitize}"
if [ "$sanitize" = address ]; then
  export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
elif [ "$sanitize" = thread ]; then
  export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
fi
jobs="$(nproc)"
cmake -S . -B "$build" -G Ninja -DQV_SANITIZE="$sanitize" >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; echo "0 passed, 1 failed"; exit 1; }
if ! cmake --build "$build" -j "$jobs"; then
  echo "0 passed, 1 failed"
  exit 1
fi

passed=0
failed=0
# ctest's summary line: "100% tests passed, 0 tests failed out of 12"
count() {
  local log="$1" line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  [ -n "$line" ] || return 0
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

label="${QV_TEST_LABEL:-}"
mkdir -p "$build/test-logs"
if [ -z "$label" ] || [ "$label" != gui ]; then
  (cd "$build" && ctest -j "$jobs" --output-on-failure -LE gui ${label:+-L "^$label\$"}) 2>&1 | tee "$build/test-logs/unit.log"
  [ "${PIPESTATUS[0]}" = 0 ] || grep -q 'tests failed' "$build/test-logs/unit.log" || failed=$((failed + 1))
  count "$build/test-logs/unit.log"
fi
if [ -z "$label" ] || [ "$label" = gui ]; then
  if (cd "$build" && ctest -N -L gui | grep -q 'Total Tests: [1-9]'); then
    (cd "$build" && xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- ctest --output-on-failure -L gui) 2>&1 | tee "$build/test-logs/gui.log"
    count "$build/test-logs/gui.log"
  fi
fi
if [ -z "$label" ] || [ "$label" = web ]; then
  if [ -x web/scripts/test.sh ]; then
    QV_BUILD_DIR="$PWD/$build" web/scripts/test.sh 2>&1 | tee "$build/test-logs/web.log"
    line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$build/test-logs/web.log" | tail -n 1)
    if [ -n "$line" ]; then
      passed=$((passed + $(cut -d' ' -f1 <<<"$line")))
      failed=$((failed + $(cut -d' ' -f3 <<<"$line")))
    else
      failed=$((failed + 1))
    fi
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
