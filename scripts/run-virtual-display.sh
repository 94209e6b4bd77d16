#!/usr/bin/env bash
# Starts the desktop program where there is no X display (a server, a container, a session over
# ssh): a virtual display from xvfb-run inside scripts/keyring-session.sh, which gives it a session
# bus and the user's own keyring, unlocked with a password read from standard input. Arguments go
# to scripts/run.sh (for example --no-install).
set -euo pipefail
cd "$(dirname "$0")/.."
unset DISPLAY WAYLAND_DISPLAY
exec bash scripts/keyring-session.sh xvfb-run -a bash scripts/run.sh "$@"
