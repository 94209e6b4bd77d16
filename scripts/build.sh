#!/usr/bin/env bash
# Configures and builds into build/ (Release with debug info, ccache when present): the targets
# named as arguments, or everything without any. CMAKE_BUILD_PARALLEL_LEVEL limits the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-tools.sh
use_node_tools
# The web UI first: the desktop program packages the built pages from ui/build.
if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi
(cd ui && npm run build)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build --target "$@"
else
  cmake --build build
fi
