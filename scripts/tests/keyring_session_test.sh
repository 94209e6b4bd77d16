#!/usr/bin/env bash
# scripts/keyring-session.sh where there is no desktop session: the command finds the user's own
# keyring unlocked with the password given, the keyring outlives the session, and the engine
# started alone in it opens its store again at the next start with the same password.
# Usage: keyring_session_test.sh ENGINE (the velmora-engine program).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
session="$here/../keyring-session.sh"
engine="$1"
scratch="$(mktemp -d)"
group=""
trap '[ -n "$group" ] && kill -- "-$group" 2>/dev/null; rm -rf "$scratch"' EXIT
source "$here/expect.sh"
# A user with an empty home and nothing of a desktop login, as over ssh into a container.
export HOME="$scratch/home"
mkdir -p "$HOME"
unset XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME DISPLAY WAYLAND_DISPLAY \
  DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

printf 'open sesame\n' | bash "$session" sh -c 'printf v1 | secret-tool store --label=probe test probe' 2>/dev/null
# password given | what the next session's command finds
while IFS='|' read -r password expected; do
  check "secret found with [$password]" "$expected" \
    "$(printf '%s\n' "$password" | bash "$session" secret-tool lookup test probe 2>/dev/null || true)"
done <<'CASES'
open sesame|v1
wrong|
CASES
check "what the command reads after the password" "" \
  "$(printf 'open sesame\nmeant for nobody\n' | bash "$session" cat 2>/dev/null)"
set +e
refusal="$(printf '\n' | bash "$session" true 2>&1 >/dev/null)"
refused=$?
set -e
check "exit status without a password" 2 "$refused"
check "refusal without a password" "The keyring needs a password (typed, or given on standard input)." "$refusal"

# The engine alone in a session with PASSWORD: "serving" once its interface answers with the
# handshake's token, "refused" when it ends without a handshake. It is ended by its process group.
engine_start() {
  local out="$scratch/engine.out" line port token answer
  rm -f "$out"
  mkfifo "$out"
  printf '%s\n' "$1" | setsid bash "$session" "$engine" >"$out" 2>"$scratch/engine.err" &
  group=$!
  exec 4<"$out"
  IFS= read -r line <&4 || true
  if [[ "$line" =~ \"port\":([0-9]+).*\"token\":\"([^\"]+)\" ]]; then
    port="${BASH_REMATCH[1]}" token="${BASH_REMATCH[2]}"
    answer="$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
      "http://127.0.0.1:$port/accounts")"
    if [ "$answer" = 200 ]; then echo serving; else echo "accounts answered $answer"; fi
  else
    echo refused
  fi
  kill -- "-$group" 2>/dev/null || true
  wait "$group" 2>/dev/null || true
  group=""
  exec 4<&-
}

# password at this start | what the engine does (the first start creates the store and its key;
# a refused start leaves both for the next)
while IFS='|' read -r password expected; do
  check "engine started with [$password]" "$expected" "$(engine_start "$password")"
done <<'CASES'
open sesame|serving
open sesame|serving
wrong|refused
open sesame|serving
CASES

exit "$failures"
