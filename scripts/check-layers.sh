#!/usr/bin/env bash
# Keeps the engine's areas layered: the core at the bottom includes none of the areas built on
# it, and the sync engine does not know the areas that use it. Tests and test helpers count too,
# since a test that reaches upward drags the upper area into the lower one's build.
set -euo pipefail
cd "$(dirname "$0")/.."

# area, then the top-level folders under engine/ it must never include
rules=(
  "core sync planner assistant mcp app"
  "sync planner assistant mcp app"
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
