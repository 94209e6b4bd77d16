#!/usr/bin/env bash
# Starts the desktop program where there is no X display (a server, a container, a session over
# ssh): a virtual display from xvfb-run, and scripts/keyring-session.sh, which gives it a session
# bus and the user's own keyring, unlocked with a password read from standard input. Arguments go
# to scripts/run.sh (for example --no-install). Ctrl+C in the terminal, or closing it, asks the
# program to quit as Ctrl+Q does; the display stays until it has. Ctrl+Z stops the program and
# gives the shell its prompt back (`fg` and `bg` continue it); the display waits meanwhile.
set -euo pipefail
cd "$(dirname "$0")/.."
unset DISPLAY WAYLAND_DISPLAY
found="$(mktemp -d)"
trap 'rm -rf "$found"; [ ! -t 0 ] || stty echo 2>/dev/null || true' EXIT
# The keyring's password is asked once the display is up; what is typed before must not stand on
# the screen. scripts/keyring-session.sh keeps echo off until it has read the password.
if [ -t 0 ]; then stty -echo; fi
# The display runs in a session of its own: the terminal's Ctrl+C and hang-up are the program's to
# answer, and it needs its display until it has finished quitting. The display lives while
# anything holds the writing end of its standard input (descriptor 5: this script, then the
# program), so it ends with the last of them, however it ends.
mkfifo "$found/display"
exec 5> >(exec setsid xvfb-run -a sh -c 'echo "$DISPLAY $XAUTHORITY" >"$1"; exec cat >/dev/null' \
  virtual-display "$found/display")
DISPLAY="" XAUTHORITY=""
read -r DISPLAY XAUTHORITY <"$found/display" || true
if [ -z "$DISPLAY" ]; then
  echo "The virtual display could not be started (xvfb-run and Xvfb are needed), so nothing was started." >&2
  exit 1
fi
export DISPLAY XAUTHORITY
rm -rf "$found"
trap - EXIT
# The keyring session takes this script's place, so the terminal's Ctrl+C and hang-up, and a
# signal sent to this script, reach it, and through it the program, whichever process leads the
# terminal's session.
exec bash scripts/keyring-session.sh bash scripts/run.sh "$@"
