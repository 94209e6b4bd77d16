#!/usr/bin/env bash
# Runs a command where there is no desktop session (a server, a container, a session over ssh):
# with a session bus of its own and the user's own keyring in ~/.local/share/keyrings, unlocked
# with a password read from standard input (the first use creates the keyring with it; at a
# terminal the new password is asked twice and must match). HOME stays as it is, so the engine
# finds its data and the key of that data again each time. The command runs only once the keyring
# is unlocked: a wrong password is asked again on a terminal (three tries in all) and, given on a
# pipe, ends the script with status 1 and a sentence saying so. The password is taken as typed,
# blanks at its ends included, at a terminal as on a pipe; nothing typed is shown until it is read.
# Ctrl+C at the terminal, a closed terminal, and SIGINT or SIGHUP sent to this script reach the
# command at once, each once: the bus and the keyring stay until the command has ended, so a
# program can still save its work while it quits, and one that keeps running after Ctrl+C is
# waited for. Ctrl+Z stops the command and this script with it, as one job of the shell: `fg`,
# `bg` and `kill %1` (SIGTERM, passed on) act on both.
# Usage: scripts/keyring-session.sh COMMAND [ARGUMENTS...], for example
#   bash scripts/keyring-session.sh build/engine/velmora-engine
set -euo pipefail
if [ $# -eq 0 ]; then echo "usage: scripts/keyring-session.sh COMMAND [ARGUMENTS...]" >&2; exit 2; fi
# A password typed before its prompt shows (scripts/run-virtual-display.sh starts a display
# first) must not stand on the screen: echo is off from here until the password is read. The
# terminal is left as it was found, with echo on, however the script ends before the command.
terminal_state=""
if [ -t 0 ]; then
  terminal_state="$(stty -g)"
  stty -echo
fi
terminal_back() {
  if [ -n "$terminal_state" ]; then stty "$terminal_state" echo 2>/dev/null || true; fi
  terminal_state=""
}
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
# Where the session says whether the password unlocked the keyring, and its bus's address.
scratch="$(mktemp -d)"
trap 'terminal_back; rm -rf "$scratch"; [ -z "$own_runtime" ] || rm -rf "$own_runtime"' EXIT

if [ -t 0 ]; then
  # The command keeps the terminal: its own reading and prompts work as without this script.
  exec 3<&0
else
  # What follows the password on a pipe was meant for nobody; an engine reading standard input
  # would take its end for the end of its parent.
  exec 3</dev/null
fi

# One line as typed: blanks at its ends are part of a password.
read_password() {
  local prompt="$1"
  if [ -t 0 ]; then
    IFS= read -r -s -p "$prompt" password || true
    echo >&2
  else
    IFS= read -r password || true
  fi
  if [ -z "$password" ]; then
    echo "The keyring needs a password (typed, or given on standard input)." >&2
    exit 2
  fi
}

# A keyring made with a mistyped password locks the user out of the key to their mail for good,
# so at a terminal a new one's password is typed twice.
new_password() {
  echo "There is no keyring in $keyrings yet: a new one is being made there, with the password you type now. It is asked at every start." >&2
  local first try
  for try in 1 2 3; do
    read_password "New keyring password: "
    first="$password"
    read_password "New keyring password again: "
    if [ "$first" = "$password" ]; then return; fi
    if [ "$try" -lt 3 ]; then
      echo "The two passwords differ, so no keyring was made. Type the new password twice again." >&2
    fi
  done
  echo "The two passwords differed three times, so no keyring was made and nothing was started." >&2
  exit 1
}

# Inside the session's bus: unlocks the keyring with the password that comes first on standard
# input, says "unlocked ADDRESS" or "locked" in the file named by $1, and, unlocked, waits for the
# end of standard input.
unlock_in_bus='
  IFS= read -r -d "" password || true
  printf "%s" "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The collection the engine keeps its key in: the default one, which is the login keyring
  # unless the user chose another.
  locked="$(dbus-send --session --print-reply --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets/aliases/default org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null)"
  case "$locked" in
    *"boolean false"*)
      echo "unlocked $DBUS_SESSION_BUS_ADDRESS" >"$1"
      cat >/dev/null ;;
    *) echo locked >"$1" ;;
  esac'
# Leads the session the bus runs in. Every keyring daemon of the bus is of this process group,
# whoever started it, and ends with it once the bus has gone: a daemon the bus started for a late
# request outlives the bus (it serves nobody, holds the terminal, and the next session would hand
# its password to it instead of unlocking the keyring for itself). Only with the bus gone can no
# daemon start after the sweep. Their words (the bus's start-up notes, a daemon finding another)
# are no business of the user's terminal.
lead_bus_session='
  dbus-run-session -- bash -c "$1" keyring-session "$2"
  trap "" TERM
  kill -TERM 0
  for pid in $(pgrep -g 0); do
    if [ "$pid" != $$ ]; then tail --pid="$pid" -s 0.05 -f /dev/null; fi
  done'

# The bus and the keyring daemon run in a session of their own, out of reach of the terminal's
# Ctrl+C and hang-up, which are the command's to answer. They live while anything holds the
# writing end of their standard input (descriptor 4: this script and the command), so they end
# with the last of them, however it ends. The password goes first on that same pipe, never on a
# command line.
start_session() {
  rm -f "$scratch/outcome"
  mkfifo "$scratch/outcome"
  exec 4> >(exec setsid bash -c "$lead_bus_session" bus-session "$unlock_in_bus" "$scratch/outcome" \
    2>/dev/null 3<&-)
  session=$!
  printf '%s\0' "$password" >&4
  state="" address=""
  read -r state address <"$scratch/outcome" || true
  case "$state" in
    unlocked | locked) ;;
    *)
      echo "The session bus and the keyring could not be started (dbus-run-session and gnome-keyring-daemon are needed), so nothing was started." >&2
      exit 1 ;;
  esac
}

# The command runs in a process group of its own, which takes the terminal's foreground when this
# script had it: Ctrl+C reaches the command alone, once, and its reading and prompts work. A
# hang-up reaches only the leader of the terminal's session (this script, when it is the
# terminal's own command), and SIGINT or SIGHUP may be sent to this script alone: those are passed
# on to the command's group at once. A command that keeps running after one (a program with
# unsaved work may) is waited for, and passed the next one too. The signals' defaults are given
# back: a shell starts its background commands with SIGINT ignored.
# A shell's job is this script's group, which Ctrl+Z does not reach: when the command stops (Ctrl+Z,
# or reading the terminal from the background), the watcher below gives the terminal back to this
# script's group and stops it, so the shell gets its prompt back; the shell's `fg` or `bg` continues
# the group, and the watcher continues the command, in the terminal's foreground after `fg`. Where
# nothing can continue this script's group (it leads the terminal's session, or its parent left),
# the stop is not made and the command goes on at once, as Ctrl+Z does nothing in such a group.
# The watcher tells the command's group (its process number) through the named pipe first, and
# ends with the command's status once it has handed the terminal back to this script's group,
# whose parent may go on reading from it.
watch_command='
  use POSIX;
  my $told = shift @ARGV;
  my $script_group = getpgrp();
  my $terminal = -t STDIN;
  my $foreground = $terminal && tcgetpgrp(0) == $script_group;
  my %given = map { $_ => $SIG{$_} } qw(TERM TTOU);
  # The script passes these on to the command; a copy sent to the whole job is not for the
  # watcher to answer. It hands the terminal over from the background.
  $SIG{$_} = "IGNORE" for qw(INT HUP TERM QUIT TTOU);
  my $command = fork() // die "fork: $!\n";
  if ($command == 0) {
    setpgid(0, 0);
    if ($foreground) { tcsetpgrp(0, getpgrp()); }
    $SIG{$_} = "DEFAULT" for qw(INT HUP QUIT);
    $SIG{$_} = $given{$_} // "DEFAULT" for qw(TERM TTOU);
    exec { $ARGV[0] } @ARGV or die "$ARGV[0]: $!\n";
  }
  setpgid($command, $command);
  open(my $tell, ">", $told) or die "$told: $!\n";
  print $tell "$command\n";
  close $tell;
  my $terminal_to = sub {
    my ($from, $to) = @_;
    tcsetpgrp(0, $to) if $terminal && tcgetpgrp(0) == $from;
  };
  my $status;
  while (1) {
    my $ended = waitpid($command, WUNTRACED);
    if ($ended == -1) { next if $!{EINTR}; exit 1; }
    # Of a stop, only the native status tells.
    $status = ${^CHILD_ERROR_NATIVE};
    last unless WIFSTOPPED($status);
    $terminal_to->($command, $script_group);
    # The kernel does not stop an orphaned group for SIGTSTP: then this goes on at once.
    kill "TSTP", -$script_group;
    $terminal_to->($script_group, $command);
    kill "CONT", -$command;
  }
  $terminal_to->($command, $script_group);
  exit(WIFEXITED($status) ? WEXITSTATUS($status) : 128 + WTERMSIG($status));'
run_command() {
  rm -f "$scratch/group"
  mkfifo "$scratch/group"
  # Open for reading and writing, so neither side waits for the other to open it.
  exec 7<>"$scratch/group"
  command="" early=""
  # A signal that comes before the command's group is known is passed on once it is.
  pass_on() {
    if [ -n "$command" ]; then kill -s "$1" -- "-$command" 2>/dev/null || true; else early="$early $1"; fi
  }
  trap 'pass_on INT' INT
  trap 'pass_on HUP' HUP
  # Ending this script's process group, as a job is ended, ends the command too.
  trap 'pass_on TERM' TERM
  perl -e "$watch_command" -- "$scratch/group" "$@" <&3 3<&- 7<&- &
  watcher=$!
  # A signal cuts the read short before anything is read; it is read again.
  while [ -z "$command" ]; do read -r command <&7 || true; done
  exec 7<&-
  local signal
  for signal in $early; do pass_on "$signal"; done
  local ended
  while :; do
    ended=""
    wait -n -p ended "$watcher"
    status=$?
    # Without a process named, the wait was cut short by a signal passed on.
    if [ -n "${ended:-}" ]; then break; fi
  done
}

new_keyring=false
if [ -t 0 ] && ! compgen -G "$keyrings/*.keyring" >/dev/null; then new_keyring=true; fi

# A mistyped password leaves the keyring locked, and the command would find none of its secrets:
# the engine would take its mail for lost. So the command runs only once the keyring is unlocked.
for attempt in 1 2 3; do
  if $new_keyring; then new_password; else read_password "Keyring password: "; fi
  start_session
  if [ "$state" = unlocked ]; then
    export DBUS_SESSION_BUS_ADDRESS="$address"
    terminal_back
    set +e
    run_command "$@"
    # The next start finds this session's bus and keyring daemons gone.
    exec 4>&-
    wait "$session"
    exit "$status"
  fi
  exec 4>&-
  wait "$session" || true
  if [ -t 0 ] && [ "$attempt" -lt 3 ]; then
    echo "That password did not unlock the keyring in $keyrings. Try again." >&2
    continue
  fi
  break
done
echo "That password did not unlock the keyring in $keyrings, so nothing was started. Start again with the keyring's password." >&2
exit 1
