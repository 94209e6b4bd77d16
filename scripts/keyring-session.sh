#!/usr/bin/env bash
# Runs a command where there is no desktop session (a server, a container, a session over ssh):
# with a session bus of its own and the user's own keyring in ~/.local/share/keyrings, unlocked
# with a password read from standard input (the first use creates the keyring with it). HOME stays
# as it is, so the engine finds its data and the key of that data again each time.
# Usage: scripts/keyring-session.sh COMMAND [ARGUMENTS...], for example
#   bash scripts/keyring-session.sh build/engine/velmora-engine
set -euo pipefail
if [ $# -eq 0 ]; then echo "usage: scripts/keyring-session.sh COMMAND [ARGUMENTS...]" >&2; exit 2; fi
if [ -t 0 ]; then
  read -r -s -p "Keyring password: " password
  echo >&2
  # The command keeps the terminal: Ctrl+C and its own reading work as without this script.
  exec 3<&0
else
  IFS= read -r password || true
  # What follows the password on a pipe was meant for nobody; an engine reading standard input
  # would take its end for the end of its parent.
  exec 3</dev/null
fi
if [ -z "$password" ]; then
  echo "The keyring needs a password (typed, or given on standard input)." >&2
  exit 2
fi
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# Without a runtime folder the unlocking daemon does not serve the bus, and the first program to
# ask for a secret starts a second daemon that cannot unlock the keyring. A login usually brings
# one; where none came, the session gets its own for as long as it runs.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR="$(mktemp -d)"
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi
# The password reaches the keyring daemon through a pipe, never through the command line.
printf '%s' "$password" | dbus-run-session -- bash -c '
  gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@" <&3 3<&-' keyring-session "$@"
