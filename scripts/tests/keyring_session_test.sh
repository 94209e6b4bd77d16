#!/usr/bin/env bash
# scripts/keyring-session.sh where there is no desktop session: the command finds the user's own
# keyring unlocked with the password given (blanks at its ends included), a new keyring's password
# is typed twice at a terminal, the keyring outlives the session, the session's bus and keyring
# stay while the command answers a terminal's Ctrl+C or hang-up, and the engine started alone in
# it opens its store again at the next start with the same password.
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
import os, pty, re, sys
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
    while len(re.findall(rb"[Kk]eyring password(?: again)?: ", seen)) <= n:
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

# A new keyring at a terminal: its password is typed twice, and two that differ make no keyring
# and are asked for again, three times in all. Each case starts with no keyring.
made_here="There is no keyring in $HOME/.local/share/keyrings yet: a new one is being made there, with the password you type now. It is asked at every start."
differ="The two passwords differ, so no keyring was made. Type the new password twice again."
differed="The two passwords differed three times, so no keyring was made and nothing was started."
# typed lines | how often the command ran | exit status | how often the mismatch is told |
# the password the keyring then opens with on a pipe
while IFS='|' read -r typed expected status mismatches opens; do
  IFS=',' read -r -a lines <<<"$typed"
  fresh="$scratch/fresh-home"
  rm -rf "$fresh"
  mkdir -p "$fresh"
  set +e
  printed="$(HOME="$fresh" at_terminal bash "$session" echo ran -- "${lines[@]}" 2>&1)"
  got=$?
  set -e
  check "new keyring [$typed] runs the command" "$expected" "$(grep -c 'ran$' <<<"$printed")"
  check "new keyring [$typed] exit status" "$status" "$got"
  check "new keyring [$typed] says where it is made" 1 "$(grep -cF "${made_here//$HOME/$fresh}" <<<"$printed")"
  check "new keyring [$typed] tells the mismatch" "$mismatches" "$(grep -cF "$differ" <<<"$printed")"
  if [ -z "$opens" ]; then
    check "new keyring [$typed] gives up" 1 "$(grep -cF "$differed" <<<"$printed")"
    check "new keyring [$typed] leaves no keyring" "" "$(ls "$fresh/.local/share/keyrings" 2>/dev/null | grep keyring$ || true)"
  else
    for password in "$opens" "${opens%?}d"; do
      want=""
      if [ "$password" = "$opens" ]; then want="ran"; fi
      check "new keyring [$typed] opened on a pipe with [$password]" "$want" \
        "$(printf '%s\n' "$password" | HOME="$fresh" bash "$session" echo ran 2>/dev/null || true)"
    done
  fi
done <<'CASES'
abc,abc|1|0|0|abc
abc,abd,abc,abc|1|0|1|abc
abc,abd,abc,abd,abc,abd,abc,abc|0|1|2|
CASES

# Blanks at a password's ends are part of it, at a terminal as on a pipe.
blank_home="$scratch/blank-home"
mkdir -p "$blank_home"
printf '  blank ends  \n' | HOME="$blank_home" bash "$session" sh -c 'printf v2 | secret-tool store --label=probe test probe' 2>/dev/null
check "blank-ended password on a pipe" "v2" \
  "$(printf '  blank ends  \n' | HOME="$blank_home" bash "$session" secret-tool lookup test probe 2>/dev/null || true)"
check "the same password trimmed on a pipe" "" \
  "$(printf 'blank ends\n' | HOME="$blank_home" bash "$session" secret-tool lookup test probe 2>/dev/null || true)"
# typed line | how often the command ran
while IFS='|' read -r typed expected; do
  set +e
  printed="$(HOME="$blank_home" at_terminal bash "$session" secret-tool lookup test probe -- "$typed" "$typed" "$typed" 2>&1)"
  set -e
  check "terminal [$typed] opens the blank-ended keyring" "$expected" "$(grep -c 'v2$' <<<"$printed")"
done <<'CASES'
  blank ends  |1
blank ends|0
CASES

# A daemon the bus starts for a request made as the session ends may come up once the bus has gone;
# then it serves nobody and never ends by itself. The stand-in for it, started by the bus, waits for
# its bus to go and then becomes a keyring daemon; the session ends it however late it came.
late_home="$scratch/late-home"
# The bus looks for services in XDG_DATA_HOME, or in the home its user account names.
mkdir -p "$late_home/.local/share/dbus-1/services"
mkfifo "$scratch/late-pid"
cat >"$scratch/late-daemon.sh" <<'SH'
echo $$ >"$1"
dbus-monitor --address "$DBUS_STARTER_ADDRESS" >/dev/null 2>&1
exec gnome-keyring-daemon --start --foreground --components=secrets
SH
printf '[D-BUS Service]\nName=dev.velmora.test.LateDaemon\nExec=/bin/sh %s %s\n' \
  "$scratch/late-daemon.sh" "$scratch/late-pid" >"$late_home/.local/share/dbus-1/services/late.service"
# The command asks for it and ends once it has started (a minute without it is a failure).
late="$(printf 'open sesame\n' | HOME="$late_home" XDG_DATA_HOME="$late_home/.local/share" bash "$session" bash -c '
  exec 9<>"$1"
  dbus-send --session --dest=dev.velmora.test.LateDaemon /late dev.velmora.test.LateDaemon.Wake
  read -r -t 60 pid <&9
  echo "$pid"' late-request "$scratch/late-pid" 2>/dev/null)"
if [ -n "$late" ] && kill -0 "$late" 2>/dev/null; then
  check "a daemon the bus started late is ended with the session" "ended" "running"
  kill "$late"
fi
check "the late daemon was started by the bus" 1 "$(grep -cE '^[0-9]+$' <<<"$late")"

# No keyring daemon of a session outlives it: one left behind holds the terminal and takes the next
# session's password. The script waits for them, so none may be left the moment it has ended.
daemons_left=0
for pid in $(pgrep -x gnome-keyring-d); do
  if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qE "^HOME=($HOME|$fresh|$blank_home|$late_home)$"; then
    daemons_left=$((daemons_left + 1))
  fi
done
check "keyring daemons left after the sessions ended" 0 "$daemons_left"

# A terminal's Ctrl+C (SIGINT) and its closing (SIGHUP) go to the whole foreground process group,
# which the script and its command are; the bus and keyring the command needs to end in order
# stay until it has ended. The command answers the signal by asking the keyring for its secret.
# Started in the background, the script would ignore SIGINT, as a shell makes its background jobs
# do; a terminal's foreground job does not, so the test gives it back.
for signal in INT HUP; do
  rm -f "$scratch/answered"
  mkfifo "$scratch/answered"
  printf 'open sesame\n' | setsid env --default-signal=INT bash "$session" bash -c '
    trap "kill \$!; secret-tool lookup test probe; echo; exit 0" INT HUP
    echo ready
    sleep infinity &
    wait $!' >"$scratch/answered" 2>/dev/null &
  group=$!
  exec 6<"$scratch/answered"
  IFS= read -r line <&6 || true
  check "the command runs before SIG$signal" "ready" "$line"
  kill -s "$signal" -- "-$group"
  IFS= read -r line <&6 || true
  check "the keyring answers the command after SIG$signal to the group" "v1" "$line"
  set +e
  wait "$group"
  got=$?
  set -e
  check "the script ends with the command's status after SIG$signal" 0 "$got"
  group=""
  exec 6<&-
done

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
