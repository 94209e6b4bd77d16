"""The start scripts as a terminal's own command (`ssh -t HOST 'bash scripts/run-virtual-display.sh'`,
`xterm -e ...`) and as a job of an interactive shell, with a stand-in for the program they start.

The command has the terminal as without the scripts; each Ctrl+C reaches it at once and once, and one the command outlives is waited for; a hang-up
reaches it whether the terminal closes under the script or a shell passes it to the script's process
group; the display, the bus and the keyring answer the command until it has ended, and nothing the
scripts started is left once they have. A password typed before its prompt is not shown, and the
command finds the terminal's echo on. In a shell, Ctrl+Z, `fg`, `bg` and `kill %1` act on the
program as on any job; where nothing could continue a stopped job, Ctrl+Z leaves the program running.
Once the program has ended, the terminal is the script's group's again.
Usage: terminal_signals_test.py (run with Debian's /usr/bin/python3).
"""
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.dirname(HERE)
PASSWORD = "open sesame"
# A failure, not a pace: every wait below ends as soon as what it waits for has happened.
DEADLINE = 60

# Stands in for the desktop program: tells the test (through the file named first) each INT, HUP
# and TERM it takes, its process number, its terminal's echo and the processes that serve it, and, when the test asks
# (through the file named second), whether its display and keyring still answer or what it reads
# from its terminal; ends when told. Like most programs (and shells), it leaves a signal it was
# started with ignored as it is. A signal is told as it comes, even while it waits for an order.
STAND_IN = r'''
import os, select, signal, subprocess, sys

reports = open(sys.argv[1], "w", buffering=1)
orders = open(sys.argv[2], "rb", buffering=0)
woken, wake = os.pipe()
os.set_blocking(wake, False)
signal.set_wakeup_fd(wake)
for number in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
    if signal.getsignal(number) != signal.SIG_IGN:
        signal.signal(number, lambda *_: None)


def output(command):
    return subprocess.run(command, capture_output=True, text=True).stdout.strip()


def serving(name):
    reply = output(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name])
    return reply.split()[-1] if "uint32" in reply else "none"


def display():
    if not os.environ.get("DISPLAY"):
        return "none"
    return "up" if subprocess.run(["xdpyinfo"], capture_output=True).returncode == 0 else "gone"


xvfb = "-"
if os.environ.get("DISPLAY"):
    with open("/tmp/.X%s-lock" % os.environ["DISPLAY"][1:]) as lock:
        xvfb = lock.read().strip()
echo = [flag for flag in output(["stty", "-a"]).replace(";", " ").split() if flag in ("echo", "-echo")]
print("ready", os.getpid(), "".join(echo), serving("org.freedesktop.DBus"), serving("org.freedesktop.secrets"), xvfb, file=reports)
pending = b""
while True:
    ready, _, _ = select.select([woken, orders], [], [])
    if woken in ready:
        for number in os.read(woken, 64):
            print(signal.Signals(number).name[3:], file=reports)
    if orders in ready:
        chunk = orders.read(4096)
        if not chunk:
            sys.exit(3)
        pending += chunk
        while b"\n" in pending:
            order, _, pending = pending.partition(b"\n")
            if order == b"check":
                keyring = output(["secret-tool", "lookup", "test", "probe"]) or "none"
                print("display", display(), "keyring", keyring, file=reports)
            elif order == b"read":
                print("read", sys.stdin.readline().rstrip("\n"), file=reports)
            elif order == b"end":
                sys.exit(0)
'''

failures = []


STARTED = time.monotonic()


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + f"{time.monotonic() - STARTED:6.1f}s " + what, flush=True)
    if not condition:
        failures.append(what)


class Terminal:
    """A pty whose own command is `command`, and what the command has written to it."""

    def __init__(self, command, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(command[0], command, env)
        self.seen = b""

    def take_output(self, seconds=0.0):
        if self.fd is None:
            return
        ready, _, _ = select.select([self.fd], [], [], seconds)
        if ready:
            try:
                self.seen += os.read(self.fd, 4096)
            except OSError:
                pass

    def wait_for(self, text, since=0):
        """Whether `text` is shown after the first `since` characters, as soon as it is."""
        deadline = time.monotonic() + DEADLINE
        while text not in self.shown()[since:] and time.monotonic() < deadline:
            self.take_output(0.05)
        return text in self.shown()[since:]

    def echo_on(self):
        return bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)

    def type(self, text):
        os.write(self.fd, text)

    def close(self):
        os.close(self.fd)
        self.fd = None

    def shown(self):
        return self.seen.decode("utf-8", "replace").replace("\r", "")


class StandIn:
    """The test's side of the stand-in's two files."""

    def __init__(self, scratch):
        self.reports, self.orders = os.path.join(scratch, "reports"), os.path.join(scratch, "orders")
        os.mkfifo(self.reports)
        os.mkfifo(self.orders)
        self.reports_fd = os.open(self.reports, os.O_RDONLY | os.O_NONBLOCK)
        self.orders_fd = os.open(self.orders, os.O_RDWR)
        self.pending = b""

    def next_report(self, terminal):
        deadline = time.monotonic() + DEADLINE
        while b"\n" not in self.pending and time.monotonic() < deadline:
            terminal.take_output()
            ready, _, _ = select.select([self.reports_fd], [], [], 0.05)
            if ready:
                self.pending += os.read(self.reports_fd, 4096)
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode()

    def ask(self, order, terminal):
        os.write(self.orders_fd, order.encode() + b"\n")
        return self.next_report(terminal) if order != "end" else ""

    def close(self):
        os.close(self.reports_fd)
        os.close(self.orders_fd)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def wait_gone(pid):
    deadline = time.monotonic() + DEADLINE
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not alive(pid)


def descendant_names(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                head, tail = f.read().rsplit(")", 1)
            parents.setdefault(int(tail.split()[1]), []).append((int(entry), head.split("(", 1)[1]))
        except (OSError, ValueError, IndexError):
            pass
    names, below = [], [pid]
    while below:
        for child, name in parents.get(below.pop(), []):
            names.append(name)
            below.append(child)
    return names


def keyring_daemons_of(home):
    found = []
    for pid in subprocess.run(["pgrep", "-x", "gnome-keyring-d"], capture_output=True, text=True).stdout.split():
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            pass
    return found


def prepare(scratch):
    """A home whose keyring holds the probe's secret, the environment of a login without a desktop,
    and the stand-in's files."""
    home = os.path.join(scratch, "home")
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items() if k not in (
        "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS",
        "GNOME_KEYRING_CONTROL")}
    env["HOME"] = home
    subprocess.run(["bash", os.path.join(SCRIPTS, "keyring-session.sh"), "sh", "-c",
                    "printf v1 | secret-tool store --label=probe test probe"],
                   input=PASSWORD + "\n", text=True, env=env, check=True, stderr=subprocess.DEVNULL)

    stand_in = StandIn(scratch)
    program = os.path.join(scratch, "stand-in.py")
    with open(program, "w") as f:
        f.write(STAND_IN)
    return home, env, stand_in, program


def script_command(script, scratch, stand_in, program):
    """`script` started with the stand-in as its program."""
    if script == "run-virtual-display.sh":
        # A tree whose scripts/run.sh is the stand-in, beside the real scripts.
        tree = os.path.join(scratch, "tree", "scripts")
        os.makedirs(tree)
        for real in ("run-virtual-display.sh", "keyring-session.sh"):
            os.symlink(os.path.join(SCRIPTS, real), os.path.join(tree, real))
        with open(os.path.join(tree, "run.sh"), "w") as f:
            f.write(f'exec /usr/bin/python3 {program} "$@"\n')
        command = ["/bin/bash", os.path.join(tree, "run-virtual-display.sh"), stand_in.reports, stand_in.orders]
    else:
        command = ["/bin/bash", os.path.join(SCRIPTS, script), "/usr/bin/python3", program, stand_in.reports,
                   stand_in.orders]
    return command


def run_case(script, ending, scratch):
    """`script` started as a pty's own command, the stand-in as its program: two Ctrl+C, then `ending`."""
    name = f"{script} ({ending})"
    home, env, stand_in, program = prepare(scratch)
    command = script_command(script, scratch, stand_in, program)
    display = "up" if script == "run-virtual-display.sh" else "none"

    terminal = Terminal(command, env)
    # The password is typed as soon as the terminal stops showing what is typed: for the virtual
    # display, while the display is still starting, before the prompt.
    deadline = time.monotonic() + DEADLINE
    shown_while_display_starts = False
    while terminal.echo_on() and time.monotonic() < deadline:
        # The display looked for first: once it is starting, echo, if turned off before, is off.
        if "Xvfb" in descendant_names(terminal.pid) and terminal.echo_on():
            shown_while_display_starts = True
        terminal.take_output(0.005)
    check(not terminal.echo_on(), f"{name}: the terminal stops showing what is typed")
    check(not shown_while_display_starts, f"{name}: before the display starts")
    terminal.type(PASSWORD.encode() + b"\n")
    ready = stand_in.next_report(terminal).split()
    check(len(ready) == 6 and ready[0] == "ready", f"{name}: the command runs ({ready}; {terminal.shown()!r})")
    if len(ready) != 6:
        return
    _, _, echo, bus, keyring, xvfb = ready
    served_by = [int(bus), int(keyring)] + ([int(xvfb)] if xvfb != "-" and display == "up" else [])
    check(echo == "echo", f"{name}: the command finds the terminal's echo on ({echo})")
    check(PASSWORD not in terminal.shown(), f"{name}: the password typed early is not shown")
    # The command reads the terminal as the terminal's foreground.
    terminal.type(b"typed for the command\n")
    got = stand_in.ask("read", terminal)
    check(got == "read typed for the command", f"{name}: the command reads the terminal ({got})")

    answering = f"display {display} keyring v1"
    for n in (1, 2):
        terminal.type(b"\x03")
        got = stand_in.next_report(terminal)
        check(got == "INT", f"{name}: Ctrl+C {n} reaches the command ({got})")
        # A second INT would come before this answer.
        got = stand_in.ask("check", terminal)
        check(got == answering, f"{name}: after Ctrl+C {n}, once, the command is served ({got})")
    check(os.waitpid(terminal.pid, os.WNOHANG) == (0, 0), f"{name}: the script waits for the command")

    if ending == "terminal closed":
        terminal.close()
    else:
        # What an interactive shell does with its jobs when its terminal hangs up.
        os.killpg(terminal.pid, signal.SIGHUP)
    got = stand_in.next_report(terminal)
    check(got == "HUP", f"{name}: the hang-up reaches the command ({got})")
    got = stand_in.ask("check", terminal)
    check(got == answering, f"{name}: after the hang-up, once, the command is served until it ends ({got})")
    stand_in.ask("end", terminal)
    _, status = os.waitpid(terminal.pid, 0)
    check(os.waitstatus_to_exitcode(status) == 0, f"{name}: the script ends with the command's status ({status})")
    if terminal.fd is not None:
        terminal.take_output()
        terminal.close()
    stand_in.close()
    for pid in served_by:
        check(wait_gone(pid), f"{name}: process {pid} that served the command has ended")
    check(keyring_daemons_of(home) == [], f"{name}: no keyring daemon of the session is left")


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "gone"


PROMPT = "shell$ "


def job_case(scratch):
    """run-virtual-display.sh as a job of an interactive shell: Ctrl+Z gives the prompt back with the
    job stopped; `fg` gives the program the terminal again and Ctrl+C reaches it once; `bg` continues
    it behind the prompt; `kill %1` reaches it as SIGTERM; the display, the bus and the keyring stay
    through all of it until the program ends."""
    name = "a job of an interactive shell"
    home, env, stand_in, program = prepare(scratch)
    command = script_command("run-virtual-display.sh", scratch, stand_in, program)
    terminal = Terminal(["/bin/bash", "--norc", "--noprofile", "--noediting", "-i"], dict(env, PS1=PROMPT))
    check(terminal.wait_for(PROMPT), f"{name}: the shell prompts ({terminal.shown()!r})")
    terminal.type(shlex.join(command).encode() + b"\n")
    check(terminal.wait_for("Keyring password: "), f"{name}: the password is asked ({terminal.shown()!r})")
    terminal.type(PASSWORD.encode() + b"\n")
    ready = stand_in.next_report(terminal).split()
    check(len(ready) == 6 and ready[0] == "ready", f"{name}: the command runs ({ready}; {terminal.shown()!r})")
    if len(ready) != 6:
        return
    _, pid, _, bus, keyring, xvfb = ready
    helpers = [int(bus), int(keyring), int(xvfb)]
    answering = "display up keyring v1"

    def prompted(typed, what):
        since = len(terminal.shown())
        terminal.type(typed)
        shown = terminal.wait_for(PROMPT, since)
        check(shown, f"{name}: {what} gives the prompt back ({terminal.shown()[since:]!r})")
        return terminal.shown()[since:]

    prompted(b"\x1a", "Ctrl+Z")
    check(process_state(pid) == "T", f"{name}: Ctrl+Z stops the command ({process_state(pid)})")
    check(all(alive(helper) for helper in helpers), f"{name}: the display, the bus and the keyring stay")
    listed = prompted(b"jobs\n", "jobs")
    check("Stopped" in listed and "run-virtual-display.sh" in listed, f"{name}: jobs lists the job stopped ({listed!r})")
    terminal.type(b"fg\n")
    got = stand_in.ask("check", terminal)
    check(got == answering, f"{name}: fg continues the command, served ({got})")
    terminal.type(b"typed after fg\n")
    got = stand_in.ask("read", terminal)
    check(got == "read typed after fg", f"{name}: after fg the command reads the terminal ({got})")
    terminal.type(b"\x03")
    got = stand_in.next_report(terminal)
    check(got == "INT", f"{name}: after fg Ctrl+C reaches the command ({got})")
    got = stand_in.ask("check", terminal)
    check(got == answering, f"{name}: after Ctrl+C, once, the command is served ({got})")

    prompted(b"\x1a", "Ctrl+Z again")
    prompted(b"bg\n", "bg")
    got = stand_in.ask("check", terminal)
    check(got == answering, f"{name}: bg continues the command behind the prompt ({got})")
    terminal.type(b"kill %1\n")
    got = stand_in.next_report(terminal)
    check(got == "TERM", f"{name}: kill %1 reaches the command as SIGTERM ({got})")
    got = stand_in.ask("check", terminal)
    check(got == answering, f"{name}: after kill %1, once, the command is served until it ends ({got})")
    stand_in.ask("end", terminal)
    for helper in helpers:
        check(wait_gone(helper), f"{name}: process {helper} that served the command has ended")
    check(keyring_daemons_of(home) == [], f"{name}: no keyring daemon of the session is left")
    # The shell, and a job it still has, end with their terminal.
    terminal.close()
    os.waitpid(terminal.pid, 0)
    stand_in.close()


def hand_back_case(scratch):
    """keyring-session.sh where no shell does job control, followed by a command that reads the
    terminal (as `ssh -t HOST 'bash scripts/keyring-session.sh COMMAND; bash'` is): Ctrl+Z, which nothing
    could undo, leaves the program running, and once the program ends the terminal is the script's
    group's again."""
    name = "keyring-session.sh followed by a reader"
    home, env, stand_in, program = prepare(scratch)
    command = script_command("keyring-session.sh", scratch, stand_in, program)
    terminal = Terminal(["/bin/bash", "-c", shlex.join(command) + '; IFS= read -r line; echo "read after: $line"'], env)
    check(terminal.wait_for("Keyring password: "), f"{name}: the password is asked ({terminal.shown()!r})")
    terminal.type(PASSWORD.encode() + b"\n")
    ready = stand_in.next_report(terminal).split()
    check(len(ready) == 6 and ready[0] == "ready", f"{name}: the command runs ({ready}; {terminal.shown()!r})")
    if len(ready) != 6:
        return
    terminal.type(b"\x1a")
    got = stand_in.ask("check", terminal)
    check(got == "display none keyring v1", f"{name}: after Ctrl+Z the command runs on ({got})")
    stand_in.ask("end", terminal)
    terminal.type(b"typed after the end\n")
    check(terminal.wait_for("read after: typed after the end"),
          f"{name}: what follows the script reads the terminal ({terminal.shown()!r})")
    deadline = time.monotonic() + DEADLINE
    while (ended := os.waitpid(terminal.pid, os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
        terminal.take_output(0.05)
    check(ended != (0, 0) and os.waitstatus_to_exitcode(ended[1]) == 0, f"{name}: the reader ends well ({ended})")
    terminal.close()
    stand_in.close()


def main():
    for script in ("run-virtual-display.sh", "keyring-session.sh"):
        for ending in ("terminal closed", "hang-up to the script's group"):
            scratch = tempfile.mkdtemp(prefix="velmora-terminal-")
            try:
                run_case(script, ending, scratch)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
    for case in (job_case, hand_back_case):
        scratch = tempfile.mkdtemp(prefix="velmora-terminal-")
        try:
            case(scratch)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
