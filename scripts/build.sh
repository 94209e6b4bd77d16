#!/usr/bin/env bash
# Configures and builds everything into build/ (Release with debug info, ccache when present).
set -euo pipefail
cd "$(dirname "$0")/.."
# The web UI first: the desktop program packages the built pages from ui/build.
if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi
(cd ui && npm run build)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
