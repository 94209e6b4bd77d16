#!/usr/bin/env bash
# Configures and builds into build/ (Release with debug info, ccache when present): the targets
# named as arguments, or everything without any. CMAKE_BUILD_PARALLEL_LEVEL limits the parallel jobs.
# Only what changed is built again, so a build with nothing changed takes a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-tools.sh
source scripts/ui-pages.sh
use_node_tools
# The web UI first: the desktop program packages the built pages from ui/build.
if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi
if ui_pages_stale ui; then
  # The page tool's closing hint about previewing the pages is for its own workflow, not this one.
  (cd ui && npm run build) | { grep -v -F 'to preview your production build locally.' || true; }
fi
# Once configured, the build itself configures again when a CMake file changes.
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if [ $# -gt 0 ]; then
  cmake --build build --target "$@"
else
  cmake --build build
fi
