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
wrong_password="That password did not unlock the keyring in $HOME/.local/share/keyrings, so nothing was started. Start again with the keyring's password."
# password given | what the next session's command finds | exit status | the refusal it says
while IFS='|' read -r password expected status said; do
  set +e
  found="$(printf '%s\n' "$password" | bash "$session" sh -c 'secret-tool lookup test probe; echo " ran"' 2>"$scratch/said")"
  got=$?
  set -e
  check "secret found with [$password]" "$expected" "$found"
  check "exit status with [$password]" "$status" "$got"
  check "refusal with [$password]" "$said" "$(grep -oF -e "$wrong_password" "$scratch/said" || true)"
done <<CASES
open sesame|v1 ran|0|
wrong||1|$wrong_password
CASES

# At a terminal a wrong password is asked for again, three times in all. The lines are typed one
# at a time, each once the prompt for it is shown, as a person would.
at_terminal() {
  /usr/bin/python3 - "$@" <<'PY'
import os, pty, sys
# The command is everything before "--", the typed lines everything after it.
split = sys.argv.index("--")
command, typed = sys.argv[1:split], sys.argv[split + 1:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(command[0], command)
seen = b""
def more():
    global seen
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        return False
    seen += chunk
    return bool(chunk)
for n, line in enumerate(typed):
    while seen.count(b"Keyring password: ") <= n:
        if not more():
            break
    else:
        os.write(fd, line.encode() + b"\n")
        continue
    break
while more():
    pass
_, status = os.waitpid(pid, 0)
sys.stdout.write(seen.decode("utf-8", "replace").replace("\r", ""))
sys.exit(os.waitstatus_to_exitcode(status))
PY
}
# typed lines | how often the command ran | exit status
while IFS='|' read -r typed expected status; do
  IFS=',' read -r -a lines <<<"$typed"
  set +e
  printed="$(at_terminal bash "$session" secret-tool lookup test probe -- "${lines[@]}" 2>&1)"
  got=$?
  set -e
  check "terminal [$typed] runs the command" "$expected" "$(grep -c 'v1$' <<<"$printed")"
  check "terminal [$typed] exit status" "$status" "$got"
done <<'CASES'
wrong,open sesame|1|0
wrong,wrong,open sesame|1|0
wrong,wrong,wrong,open sesame|0|1
CASES
check "what the command reads after the password" "" \
  "$(printf 'open sesame\nmeant for nobody\n' | bash "$session" cat 2>/dev/null)"
set +e
refusal="$(printf '\n' | bash "$session" true 2>&1 >/dev/null)"
refused=$?
set -e
check "exit status without a password" 2 "$refused"
check "refusal without a password" "The keyring needs a password (typed, or given on standard input)." "$refusal"

# The engine alone, started HOW ("script": through keyring-session.sh; "locked": in a session whose
# keyring daemon was given PASSWORD as it is, unchecked) with PASSWORD: "serving" once its
# interface answers with the handshake's token, else "refused:" and the last line on standard error
# without its time stamp. It is ended by its process group.
engine_start() {
  local how="$1" password="$2" out="$scratch/engine.out" line port="" token="" answer
  rm -f "$out"
  mkfifo "$out"
  if [ "$how" = script ]; then
    printf '%s\n' "$password" | setsid bash "$session" "$engine" >"$out" 2>"$scratch/engine.err" &
  else
    mkdir -p -m 700 "$scratch/run"
    printf '%s' "$password" | XDG_RUNTIME_DIR="$scratch/run" setsid dbus-run-session -- bash -c '
      gnome-keyring-daemon --unlock --components=secrets >/dev/null
      exec "$@" </dev/null' locked-session "$engine" >"$out" 2>"$scratch/engine.err" &
  fi
  group=$!
  exec 4<"$out"
  IFS= read -r line <&4 || true
  if [[ "$line" =~ \"port\":([0-9]+).*\"token\":\"([^\"]+)\" ]]; then
    port="${BASH_REMATCH[1]}" token="${BASH_REMATCH[2]}"
    answer="$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
      "http://127.0.0.1:$port/accounts")"
    if [ "$answer" = 200 ]; then echo serving; else echo "accounts answered $answer"; fi
  fi
  kill -- "-$group" 2>/dev/null || true
  wait "$group" 2>/dev/null || true
  group=""
  exec 4<&-
  if [ -z "$port" ]; then
    echo "refused: $(sed -E -n 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ##p' "$scratch/engine.err" | tail -n 1)"
  fi
}

# What the data folder holds, file by file, to see that a refused start left it as it was.
store="$HOME/.local/share/dev.velmora.local"
store_state() { (cd "$store" 2>/dev/null && find . -type f -exec sha256sum {} + | sort) || true; }

locked="This computer's keyring is locked, so Brisel cannot read the key to its mail. Unlock the keyring and start Brisel again."
# how | password at this start | what the engine does (the first start creates the store and its
# key; a refused start leaves both for the next)
while IFS='|' read -r how password expected; do
  before="$(store_state)"
  got="$(engine_start "$how" "$password")"
  check "engine started ($how) with [$password]" "$expected" "$got"
  if [ "$got" != serving ]; then check "store after the refused start ($how, [$password])" "$before" "$(store_state)"; fi
done <<CASES
script|open sesame|serving
script|open sesame|serving
script|wrong|refused: 
locked|wrong|refused: $locked
locked|open sesame|serving
script|open sesame|serving
CASES

exit "$failures"
