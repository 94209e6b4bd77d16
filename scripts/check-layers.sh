#!/usr/bin/env bash
# Keeps the engine's areas layered, top to bottom: app, assistant, mcp, writes, planner, sync, core.
# Each area includes only the areas below it; the writes shared by the assistant and the agent
# service sit below both. Tests and test helpers count too, since a test that reaches upward drags
# the upper area into the lower one's build.
set -euo pipefail
cd "$(dirname "$0")/.."

# area, then the top-level folders under engine/ it must never include
rules=(
  "core sync planner writes mcp assistant app"
  "sync planner writes mcp assistant app"
  "planner writes mcp assistant app"
  "writes mcp assistant app"
  "mcp assistant app"
  "assistant app"
)

status=0
for rule in "${rules[@]}"; do
  read -r area forbidden <<<"$rule"
  pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](\.\./)*($(tr ' ' '|' <<<"$forbidden"))/"
  if found="$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' "$pattern" "engine/$area")"; then
    echo "engine/$area must not include $(sed 's/ /, /g' <<<"$forbidden"):"
    echo "$found"
    status=1
  fi
done
exit $status
