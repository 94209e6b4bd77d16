#!/usr/bin/env bash
# When the build scripts build the web UI's pages again: only when something the page build reads
# is newer than the pages, never for what builds, installs and browser tests leave in ui/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../ui-pages.sh"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
source "$here/expect.sh"
case_number=0

# A ui folder whose every file is an hour old and whose pages were built half an hour ago.
fresh_ui() {
  local ui="$scratch/ui-$1"
  mkdir -p "$ui"/{src/lib/mail,static,node_modules/vite,.svelte-kit,e2e,test-results,build}
  touch "$ui"/{package.json,package-lock.json,svelte.config.js,vite.config.ts} \
    "$ui"/src/lib/mail/{state.svelte.ts,list.svelte} "$ui"/static/favicon.png \
    "$ui"/node_modules/vite/index.js "$ui"/.svelte-kit/tsconfig.json "$ui"/e2e/list.test.js
  find "$ui" -exec touch -d '1 hour ago' {} +
  touch "$ui/build/index.html"
  touch -d '30 minutes ago' "$ui/build/index.html"
  echo "$ui"
}

# change made after the pages were built | built again?
while IFS='|' read -r change expected; do
  ui="$(fresh_ui "$((++case_number))")"
  (cd "$ui" && eval "$change")
  if ui_pages_stale "$ui"; then got=yes; else got=no; fi
  check "after [$change]: built again" "$expected" "$got"
done <<'CASES'
true|no
touch src/lib/mail/state.svelte.ts|yes
touch static/favicon.png|yes
touch package-lock.json|yes
touch package.json|yes
touch svelte.config.js|yes
rm src/lib/mail/list.svelte|yes
mkdir src/routes|yes
rm build/index.html|yes
rm -r build|yes
touch node_modules/vite/index.js|no
touch .svelte-kit/tsconfig.json|no
touch e2e/list.test.js|no
mkdir -p test-results/run && touch test-results/run/trace.zip|no
touch build/index.html|no
CASES

exit "$failures"
