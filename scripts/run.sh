#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs, builds the desktop program, the engine and the UI
# (the tests are built by scripts/test.sh) and starts the desktop program, which starts the engine
# beside it. Options: --engine starts only the engine, on demo data in a data directory removed
# when it ends, with the in-memory keychain; --no-install skips the package step.
set -euo pipefail
cd "$(dirname "$0")/.."
engine_only=false
install=true
for arg in "$@"; do
  case "$arg" in
    --engine) engine_only=true ;;
    --no-install) install=false ;;
    *) echo "usage: scripts/run.sh [--engine] [--no-install]" >&2; exit 2 ;;
  esac
done
if $install; then bash scripts/install-deps.sh; fi
# Chosen once here: the scripts below inherit the PATH and say nothing more about it.
source scripts/node-tools.sh
use_node_tools

if $engine_only; then
  bash scripts/build.sh velmora-engine
  data="$(mktemp -d)"
  trap 'rm -rf "$data"' EXIT
  echo "Starting velmora-engine on demo data (Ctrl+C ends it and removes the data)."
  # The engine's first output line is its handshake; it is shown labelled, after everything else.
  VELMORA_DATA_DIR="$data" VELMORA_SEED=1 VELMORA_FAKE_KEYCHAIN=1 build/engine/velmora-engine | {
    IFS= read -r handshake
    echo "Handshake: $handshake"
    echo "Reach the engine with: curl -H \"Authorization: Bearer TOKEN\" http://127.0.0.1:PORT/accounts"
    cat
  }
  exit 0
fi

bash scripts/build.sh velmora velmora-engine
# Launchers find the program, its icon and its unread badge through its desktop entry; it is
# installed before the display is looked for, so a machine that has none yet has it too.
bash scripts/install-desktop-entry.sh build/app/velmora
if [ -z "${DISPLAY:-}" ]; then
  echo "No X display (DISPLAY is not set). Start the desktop program on a virtual display with" >&2
  echo "  bash scripts/run-virtual-display.sh --no-install" >&2
  echo "or start only the engine on demo data with: bash scripts/run.sh --engine" >&2
  exit 1
fi
echo "Starting the desktop program build/app/velmora (Ctrl+Q in its window, or Ctrl+C here, quits)"
exec build/app/velmora
