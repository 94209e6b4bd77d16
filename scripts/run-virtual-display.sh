#!/usr/bin/env bash
# Starts the desktop program where there is no X display (a server, a container, a session over
# ssh): a virtual display from xvfb-run, a session bus of its own, and the user's own keyring in
# ~/.local/share/keyrings, unlocked with a password read from standard input (the first start
# creates the keyring with it). HOME stays as it is, so the data and its key are found again at
# the next start. Arguments go to scripts/run.sh (for example --no-install).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -t 0 ]; then
  read -r -s -p "Keyring password: " password
  echo
else
  IFS= read -r password || true
fi
if [ -z "$password" ]; then
  echo "The keyring needs a password (typed, or given on standard input)." >&2
  exit 2
fi
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# The password reaches the keyring daemon through a pipe, never through the command line.
printf '%s' "$password" | dbus-run-session -- bash -c '
  gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec xvfb-run -a bash scripts/run.sh "$@" </dev/null' keyring-session "$@"
