#!/bin/sh
# Runs a command against a real Secret Service: a private session bus with an unlocked
# gnome-keyring whose files live in a throw-away home, so no user keyring is ever touched.
# Works as root and without a display.
set -eu
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT INT TERM
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data"
export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# Not exec'd: the trap above must still run to remove the scratch directory.
dbus-run-session -- sh -c '
  # --unlock creates the login keyring with this password when there is none, and unlocks it.
  printf %s velmora-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' keyring-session "$@"
