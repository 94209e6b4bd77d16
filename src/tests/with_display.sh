#!/usr/bin/env bash
# Runs a command on a virtual display of its own:
#   with_display.sh XVFB_ARGS... -- COMMAND ARGS...
# Xvfb takes the first display number no other X server holds and reports it (-displayfd), so
# several runs on one computer never share a display, and the display admits only clients with
# this run's cookie. The display ends with the command, whose status is this script's.
set -euo pipefail
xvfb_args=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  xvfb_args+=("$1")
  shift
done
[ $# -gt 1 ] || { echo "usage: with_display.sh XVFB_ARGS... -- COMMAND ARGS..." >&2; exit 2; }
shift
scratch="$(mktemp -d "${TMPDIR:-/tmp}/velmora-display-XXXXXX")"
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
# The server reads every cookie in its file whatever display it names; clients look theirs up by
# display, so the entry for the display it took is added once it is known.
cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
: >"$scratch/auth"
xauth -q -f "$scratch/auth" add :0 . "$cookie"
mkfifo "$scratch/display"
# Keys never repeat (-r): the tests type with xdotool, and on a busy computer the typing process can
# be kept off the processor between a key's press and its release for longer than the repeat delay,
# which turned one typed space into twenty.
# A server that resets when its last client leaves refuses a client connecting at that moment,
# and the tests end one program and start the next (or a launch takes over from an ending one)
# exactly then; a desktop session always has other clients, so the display never resets here.
Xvfb -displayfd 3 -auth "$scratch/auth" -nolisten tcp -noreset -r "${xvfb_args[@]}" 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
# The number comes once the server accepts clients; end of input first means it stopped.
display=
read -r display <"$scratch/display" || true
if [ -z "$display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$scratch/xvfb.log" >&2
  exit 1
fi
xauth -q -f "$scratch/auth" add ":$display" . "$cookie"
export DISPLAY=":$display" XAUTHORITY="$scratch/auth"
status=0
"$@" || status=$?
exit "$status"
