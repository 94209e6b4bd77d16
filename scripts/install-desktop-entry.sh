#!/usr/bin/env bash
# Installs the desktop entry "dev.velmora.local.desktop" and its icon into the user's XDG data home,
# so launchers show the program, tie its windows to the entry and show its unread badge.
# Usage: scripts/install-desktop-entry.sh PROGRAM (the desktop program's path).
set -euo pipefail
# Replacement texts below are literal ("&" and "\" would be special in them otherwise).
shopt -u patsub_replacement 2>/dev/null || true
if [ $# -ne 1 ]; then echo "usage: scripts/install-desktop-entry.sh PROGRAM" >&2; exit 2; fi
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
data="${XDG_DATA_HOME:-$HOME/.local/share}"
case "$data" in /*) ;; *) data="$HOME/.local/share" ;; esac

# The Exec key's quoting: the path in double quotes with \ " ` $ escaped, "%" doubled, and then
# every backslash doubled once more, as the key's string type requires.
quoted="$program"
quoted="${quoted//\\/\\\\}"
quoted="${quoted//\"/\\\"}"
quoted="${quoted//\`/\\\`}"
quoted="${quoted//\$/\\\$}"
quoted="${quoted//%/%%}"
quoted="\"${quoted//\\/\\\\}\""

mkdir -p "$data/applications" "$data/icons/hicolor/128x128/apps"
install -m 0644 "$root/src/icons/128x128.png" "$data/icons/hicolor/128x128/apps/dev.velmora.local.png"
entry="$data/applications/dev.velmora.local.desktop"
tmp="$(mktemp "$entry.XXXXXX")"
while IFS= read -r line; do
  printf '%s\n' "${line//@PROGRAM@/$quoted}"
done <"$root/src/bundle/dev.velmora.local.desktop.in" >"$tmp"
chmod 0644 "$tmp"
mv "$tmp" "$entry"
echo "Installed $entry"
