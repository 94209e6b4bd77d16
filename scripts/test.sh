#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# The engine's layering is checked first: it needs no build and fails in a moment.
bash scripts/check-layers.sh
# --no-install skips the package step on a machine that already has everything.
if [ "${1:-}" != --no-install ]; then bash scripts/install-deps.sh; fi
# The build, the protocol client tests and the UI's tests run on the same Node, chosen once here.
source scripts/node-tools.sh
use_node_tools
# The fuzz targets (their sanitizer build, then their run) need nothing of the main build or its
# tests: they run beside them at the lowest priority, taking only the processor time the build and
# the tests leave idle (the tests spend most of theirs waiting on servers and timers), and what
# they printed is shown at the end. They get a process group of their own (job control, for that
# one start), so they can be ended whole with this script; not a session of their own, whose
# scheduling group would share the processor with the build as an equal, whatever its priority.
fuzz_log="$(mktemp)"
set -m
nice -n 19 bash scripts/fuzz.sh >"$fuzz_log" 2>&1 &
fuzz=$!
set +m
trap 'kill -- -"$fuzz" 2>/dev/null || true; rm -f "$fuzz_log"' EXIT
bash scripts/build.sh
# The web UI's tests run beside the engine's: those spend most of their time waiting on servers and
# timers, so neither waits on the other. The UI's tests are its logic, the calendar's time handling
# again in zones with unusual clock changes, then the built pages in chromium against a real
# engine; what they printed is shown whole once the engine's tests are done.
ui_log="$(mktemp)"
set -m
(cd ui && npx vitest run \
  && for zone in Europe/Berlin America/New_York Australia/Lord_Howe America/Santiago; do
    TZ="$zone" npx vitest run src/lib/calendar src/lib/followups
  done \
  && npm run test:e2e) >"$ui_log" 2>&1 &
ui=$!
set +m
trap 'kill -- -"$fuzz" -"$ui" 2>/dev/null || true; rm -f "$fuzz_log" "$ui_log"' EXIT
# Tests that need a session bus and an unlocked keyring start their own; the rest run as they are.
tested=0
ctest --test-dir build --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" || tested=$?
ui_tested=0
wait "$ui" || ui_tested=$?
cat "$ui_log"
fuzzed=0
wait "$fuzz" || fuzzed=$?
cat "$fuzz_log"
[ "$tested" -eq 0 ] && [ "$ui_tested" -eq 0 ] && [ "$fuzzed" -eq 0 ]
