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
# The fuzz targets' sanitizer build needs nothing of the main build: it runs beside the build and
# the tests at the lowest priority, so it takes only the processor time they leave idle (the
# browser tests leave much of it), and its output is shown only when it fails. It gets a process
# group of its own (job control, for that one start), so it can be ended whole with this script;
# not a session of its own, whose scheduling group would share the processor with the build as an
# equal, whatever its priority.
fuzz_build_log="$(mktemp)"
set -m
nice -n 19 bash scripts/fuzz.sh --build-only >"$fuzz_build_log" 2>&1 &
fuzz_build=$!
set +m
trap 'kill -- -"$fuzz_build" 2>/dev/null || true; rm -f "$fuzz_build_log"' EXIT
bash scripts/build.sh
# Tests that need a session bus and an unlocked keyring start their own; the rest run as they are.
ctest --test-dir build --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
# The web UI: its logic, the calendar's time handling again in zones with unusual clock changes,
# then the built pages in chromium against a real engine.
(cd ui && npx vitest run \
  && for zone in Europe/Berlin America/New_York Australia/Lord_Howe America/Santiago; do
    TZ="$zone" npx vitest run src/lib/calendar src/lib/followups
  done \
  && npm run test:e2e)
if ! wait "$fuzz_build"; then
  echo "the fuzz targets' build failed:"
  cat "$fuzz_build_log"
  exit 1
fi
bash scripts/fuzz.sh --run-only
