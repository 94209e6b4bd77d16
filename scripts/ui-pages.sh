# Whether the web UI's pages (ui/build) must be built again, sourced by scripts/build.sh.
# Building them takes tens of seconds and rewrites every page, which makes the desktop program
# package and link them again, so a start with nothing changed must not build them.

# True when UI_DIR/build/index.html is missing or older than any file or folder the page build
# reads: everything under UI_DIR except what builds, installs and tests leave there (a folder's
# time also changes when a file in it is removed or renamed).
ui_pages_stale() {
  local ui="$1" built="$1/build/index.html" newer
  [ -f "$built" ] || return 0
  newer="$(find "$ui" -mindepth 1 \
    \( -path "$ui/node_modules" -o -path "$ui/build" -o -path "$ui/.svelte-kit" \
    -o -path "$ui/test-results" -o -path "$ui/e2e" \) -prune \
    -o -newer "$built" -print -quit)"
  [ -n "$newer" ]
}
