#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs, builds the engine and starts it on demo data
# in a throw-away data directory with the in-memory keychain.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
data="$(mktemp -d)"
echo "Starting velmora-engine on demo data in $data"
echo "The first line below is the handshake: {\"port\":PORT,\"token\":\"TOKEN\"}."
echo "Reach it with: curl -H \"Authorization: Bearer TOKEN\" http://127.0.0.1:PORT/accounts"
VELMORA_DATA_DIR="$data" VELMORA_SEED=1 VELMORA_FAKE_KEYCHAIN=1 exec build/engine/velmora-engine
