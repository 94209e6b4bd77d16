#!/usr/bin/env bash
# Runs a command where there is no desktop session (a server, a container, a session over ssh):
# with a session bus of its own and the user's own keyring in ~/.local/share/keyrings, unlocked
# with a password read from standard input (the first use creates the keyring with it). HOME stays
# as it is, so the engine finds its data and the key of that data again each time. The command
# runs only once the keyring is unlocked: a wrong password is asked again on a terminal (three
# tries in all) and, given on a pipe, ends the script with status 1 and a sentence saying so.
# Usage: scripts/keyring-session.sh COMMAND [ARGUMENTS...], for example
#   bash scripts/keyring-session.sh build/engine/velmora-engine
set -euo pipefail
if [ $# -eq 0 ]; then echo "usage: scripts/keyring-session.sh COMMAND [ARGUMENTS...]" >&2; exit 2; fi
keyrings="${XDG_DATA_HOME:-$HOME/.local/share}/keyrings"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# Without a runtime folder the unlocking daemon does not serve the bus, and the first program to
# ask for a secret starts a second daemon that cannot unlock the keyring. A login usually brings
# one; where none came, the session gets its own for as long as it runs.
own_runtime=""
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR="$(mktemp -d)"
  own_runtime="$XDG_RUNTIME_DIR"
  export XDG_RUNTIME_DIR
fi
# Where the session says whether the password unlocked the keyring.
outcome="$(mktemp)"
trap 'rm -f "$outcome"; [ -z "$own_runtime" ] || rm -rf "$own_runtime"' EXIT

if [ -t 0 ]; then
  # The command keeps the terminal: Ctrl+C and its own reading work as without this script.
  exec 3<&0
else
  # What follows the password on a pipe was meant for nobody; an engine reading standard input
  # would take its end for the end of its parent.
  exec 3</dev/null
fi

# A mistyped password leaves the keyring locked, and the command would find none of its secrets:
# the engine would take its mail for lost. So the command runs only once the keyring is unlocked.
for attempt in 1 2 3; do
  if [ -t 0 ]; then
    read -r -s -p "Keyring password: " password
    echo >&2
  else
    IFS= read -r password || true
  fi
  if [ -z "$password" ]; then
    echo "The keyring needs a password (typed, or given on standard input)." >&2
    exit 2
  fi
  : >"$outcome"
  # The password reaches the keyring daemon through a pipe, never through the command line.
  set +e
  printf '%s' "$password" | dbus-run-session -- bash -c '
    outcome="$1"
    shift
    gnome-keyring-daemon --unlock --components=secrets >/dev/null
    # The collection the engine keeps its key in: the default one, which is the login keyring
    # unless the user chose another.
    locked="$(dbus-send --session --print-reply --dest=org.freedesktop.secrets \
      /org/freedesktop/secrets/aliases/default org.freedesktop.DBus.Properties.Get \
      string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null)"
    case "$locked" in
      *"boolean false"*) ;;
      *)
        echo locked >"$outcome"
        # The daemon outlives its bus for a moment; the next try must find it gone, or its own
        # daemon hands the password to this one instead of unlocking the keyring for itself.
        daemon="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
          sed -n "s/.*uint32 //p")"
        if [ -n "$daemon" ] && kill "$daemon" 2>/dev/null; then tail --pid="$daemon" -s 0.05 -f /dev/null; fi
        exit 1 ;;
    esac
    exec "$@" <&3 3<&-' keyring-session "$outcome" "$@"
  status=$?
  set -e
  if [ "$(cat "$outcome")" != locked ]; then exit "$status"; fi
  if [ -t 0 ] && [ "$attempt" -lt 3 ]; then
    echo "That password did not unlock the keyring in $keyrings. Try again." >&2
    continue
  fi
  break
done
echo "That password did not unlock the keyring in $keyrings, so nothing was started. Start again with the keyring's password." >&2
exit 1
