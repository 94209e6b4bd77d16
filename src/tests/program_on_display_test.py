"""The desktop program on a virtual display.

Run inside a private session bus with an unlocked keyring and an X server (see CMakeLists.txt).
First the test build of the program (its own pages, console messages on standard output, one
extra window on an outside page) shows what pages may and may not do; then the real program opens
its mail window, which is photographed, hidden by a close request, brought back by a second
launch, and the engine ends when the program is killed; a mail window destroyed on the display
ends the program and its engine, and the next launch opens a window again.
"""
import argparse
import ctypes
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_bus import NotificationServer  # noqa: E402

failures = []


VIRTUAL_DISPLAY_HINT = ("Where there is no desktop, start it on a virtual display from its source folder: "
                        "bash scripts/run-virtual-display.sh --no-install")
NO_DISPLAY_TEXT = ("Brisel needs a display to show its window, and there is none here (DISPLAY is not set). "
                   + VIRTUAL_DISPLAY_HINT)


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def wait_for(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def engine_of(pid):
    def find():
        return next((child for child in children_of(pid) if is_engine(child)), None)
    return wait_for(find, 20)


def is_engine(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe").endswith("velmora-engine")
    except OSError:
        return False


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def end_program(proc):
    """Kills the program if it still runs and waits for the engine it started, which ends by itself
    once the program is gone: until then it still writes in the scratch folder, and a folder
    removed under it is left half there."""
    if proc.poll() is not None:
        return
    engines = [pid for pid in children_of(proc.pid) if is_engine(pid)]
    proc.kill()
    proc.wait()
    wait_for(lambda: all(gone(pid) for pid in engines), 10)


def program_started_during(program, action):
    """Whether `program` was started (its file opened to run it) while `action` ran: the kernel
    queues an open event for every start of a watched file, however briefly the process lived."""
    libc = ctypes.CDLL(None, use_errno=True)
    in_open = 0x20
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(program), in_open) < 0:
        raise OSError(ctypes.get_errno(), "watching " + program)
    try:
        action()
        try:
            return len(os.read(fd, 4096)) > 0
        except BlockingIOError:
            return False
    finally:
        os.close(fd)


def visible_windows(title):
    run = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                         capture_output=True, text=True)
    return [w for w in run.stdout.split() if w]


class Output:
    """Collects a process's standard output lines as they come."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def probe(self, what):
        prefix = f"PROBE {what} "
        for line in list(self.lines):
            at = line.find(prefix)
            if at >= 0:
                return line[at + len(prefix):]
        return None


def serve_foreign_page(folder):
    page = """<!doctype html><html><body><script>
    console.log("PROBE foreign-api " + typeof window.__VELMORA__);
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
    if (!channel) console.log("PROBE foreign-answer no channel");
    else channel.postMessage(JSON.stringify({ secret: "guess", cmd: "engine", args: {} }))
      .then((text) => console.log("PROBE foreign-answer " + text),
            (err) => console.log("PROBE foreign-answer rejected " + err));
    </script></body></html>"""
    with open(os.path.join(folder, "foreign.html"), "w") as f:
        f.write(page)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=folder, **k)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def pages_and_commands(probe, scratch):
    notes = NotificationServer()
    server = serve_foreign_page(scratch)
    url = f"http://127.0.0.1:{server.server_address[1]}/foreign.html"
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "probe-data"))
    proc = subprocess.Popen([probe, f"--probe={url}"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out = Output(proc.stdout)
    err = Output(proc.stderr)
    try:
        # The page opens two menus and waits for them; pick the second item of the first with
        # the keyboard and dismiss the second.
        # Keys sent before a menu is up reach the page and do nothing, so they are sent again
        # until the menu has answered.
        for asked, answered, keys in (("menu-asked", "menu-ok", ["Down", "Down", "Return"]),
                                      ("menu2-asked", "menu2-ok", ["Escape"])):
            if not wait_for(lambda: out.probe(asked) is not None, 60):
                break
            for _ in range(15):
                time.sleep(0.5)
                subprocess.run(["xdotool", "key", *keys], check=False)
                if wait_for(lambda: out.probe(answered) is not None, 1.5):
                    break
        finished = wait_for(lambda: out.probe("done") is not None and out.probe("foreign-answer") is not None, 90)
        check(finished, "probe pages finished")
        engine = out.probe("engine") or ""
        check('"url":"http://127.0.0.1:' in engine and '"token":"' in engine,
              f"our page receives the engine's address and token: {engine}")
        check(out.probe("accounts-status") == "200", "our page reaches the engine with them")
        check(out.probe("api") == "object", "our page has the shell's interface")
        check(out.probe("listed-inline-ran") is not None, "an inline script listed by its hash runs")
        time.sleep(0.5)
        check(out.probe("unlisted-inline-ran") is None, "an inline script without a listed hash does not run")
        check((out.probe("policy-violation") or "").startswith("script-src"), "the policy refused it")
        check(out.probe("wrong-case-refused") == "command Engine not found", "names match exactly")
        check(out.probe("notch-only-refused") == "This window cannot perform that action.",
              "the window rule refuses the mail window a notch command")
        bad = out.probe("bad-args-refused") or ""
        check(bad.startswith("invalid args `itemId` for command `notch_open`"), f"arguments come first: {bad}")
        check(out.probe("theme-ok") == "null", "the mail window may set its theme")
        check(out.probe("mailto-refused") == "Only web addresses can be opened.", "the opener refuses mailto")
        check(out.probe("badge-ok") == "null", "the mail window may set the launcher badge")
        check(out.probe("quiet-notice-ok") == "null", "the mail window may show a notification")
        quiet = [n["hints"] for n in notes.recorded() if n["title"] == "Probe" and n["body"] == "quiet"]
        check(len(quiet) == 1 and quiet[0].get("suppress-sound") is True and "sound-name" not in quiet[0],
              f"one without a sound asks the service for silence: {quiet}")
        check(out.probe("storage") == "kept", "our pages have local storage")
        check(out.probe("menu-ok") == "delete", f"a popup menu answers the chosen item: {out.probe('menu-ok')}")
        check(out.probe("menu2-ok") == "null", f"a dismissed menu answers null: {out.probe('menu2-ok')}")
        check(out.probe("spawn-refused") == "command shell:spawn not found", "pages cannot start programs")
        check('"payload":{"n":1}' in (out.probe("event") or ""), "an emitted event reaches its listener")
        foreign = out.probe("foreign-answer") or ""
        check('"ok":false' in foreign and "This page cannot call the desktop program." in foreign,
              f"a view on another origin is refused the engine: {foreign}")
        check("127.0.0.1:" not in foreign.replace(url, ""), "and learns no engine address")
        check(out.probe("foreign-api") == "undefined", "the outside page gets no shell interface")

        engine_pid = engine_of(proc.pid)
        check(engine_pid is not None, "the engine runs as the program's child")
        proc.send_signal(signal.SIGTERM)
        started = time.monotonic()
        code = proc.wait(timeout=20)
        check(code == 0, f"an orderly exit ends with status 0 (got {code})")
        check(engine_pid is not None and wait_for(lambda: gone(engine_pid), 1), "the engine is gone after the exit")
        check(time.monotonic() - started < 3.5, "within the engine's grace period")
        time.sleep(0.2)
        check(any(line == "[engine] The mail engine ended with exit status 0." for line in err.lines),
              "the engine ended by itself: " + " | ".join(l for l in err.lines if l.startswith("[engine]")))
        check(os.path.exists(os.path.join(scratch, "probe-data", "dev.velmora.local", "velmora.db")),
              "the store is left in the private data directory")
    finally:
        end_program(proc)
        server.shutdown()
        notes.stop()
    if failures:
        print("standard error of the program:\n" + "\n".join(err.lines[-40:]))


def window_and_single_instance(program, send_close, artefacts, scratch):
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "program-data"))
    first = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    err = Output(first.stderr)
    try:
        windows = wait_for(lambda: visible_windows("Brisel"), 30)
        check(bool(windows), "the mail window opens")
        data_dir = os.path.join(scratch, "program-data", "dev.velmora.local")
        check(os.path.isdir(data_dir) and os.stat(data_dir).st_mode & 0o777 == 0o700,
              "the private data directory has mode 0700")
        os.makedirs(artefacts, exist_ok=True)
        shot = os.path.join(artefacts, "mail-window.png")

        # The page draws once its web process is up (two start at once: mail window and panel);
        # a blank photograph is a few hundred bytes.
        def photographed():
            subprocess.run(["import", "-window", "root", shot], check=False)
            return os.path.exists(shot) and os.path.getsize(shot) > 1000

        check(wait_for(photographed, 30, step=1), f"screenshot saved to {shot}")
        if not windows:
            return
        subprocess.run([send_close, windows[0]], check=True)
        check(wait_for(lambda: not visible_windows("Brisel"), 10), "a close request hides the mail window")
        check(first.poll() is None, "and the program keeps running")

        # The second launch runs from copies of its own, so a start of its engine file can only be
        # its own: tests running beside this one start the build's engine too.
        own = os.path.join(scratch, "second-launch")
        os.makedirs(own, exist_ok=True)
        own_program = shutil.copy2(program, os.path.join(own, os.path.basename(program)))
        own_engine = shutil.copy2(os.path.realpath(os.path.join(os.path.dirname(program), "velmora-engine")),
                                  os.path.join(own, "velmora-engine"))
        launches = []
        engine_started = program_started_during(
            own_engine,
            lambda: launches.append(subprocess.run([own_program], env=env, capture_output=True, timeout=30)))
        second = launches[0]
        check(second.returncode == 0, f"a second launch exits (status {second.returncode})")
        check(not engine_started, "without starting an engine of its own on the same store")
        check(bool(wait_for(lambda: visible_windows("Brisel"), 10)), "and shows the first instance's mail window")
        check(len(visible_windows("Brisel")) == 1, "with no second window")
        check(first.poll() is None, "the first instance still runs")

        engine_pid = engine_of(first.pid)
        check(engine_pid is not None, "the engine runs beside the program")
        first.kill()
        first.wait()
        check(engine_pid is not None and wait_for(lambda: gone(engine_pid), 10),
              "the engine ends when the program is killed")
    finally:
        end_program(first)
    if failures:
        print("standard error of the program:\n" + "\n".join(err.lines[-40:]))


def window_destroyed_on_display(program, scratch):
    """A window manager may destroy the mail window's X window outright (a kill, not a close
    request): the program must not live on without a window, and a launch must show one again."""
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "destroyed-data"))
    first = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    err = Output(first.stderr)
    again = None
    try:
        windows = wait_for(lambda: visible_windows("Brisel"), 30)
        check(bool(windows), "the mail window opens")
        if not windows:
            return
        engine_pid = engine_of(first.pid)
        subprocess.run(["xdotool", "windowclose", windows[0]], check=True)
        try:
            code = first.wait(timeout=20)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, f"a mail window destroyed on the display ends the program in order (got {code})")
        check(engine_pid is not None and wait_for(lambda: gone(engine_pid), 10), "and its engine")
        err.thread.join(10)
        criticals = [line for line in err.lines if "CRITICAL" in line]
        check(not criticals, "with no critical warnings: " + " | ".join(criticals[:3]))

        again = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        again_err = Output(again.stderr)
        shown = bool(wait_for(lambda: visible_windows("Brisel"), 30))
        check(shown, f"the next launch shows a mail window (the launch {'ended with status %s' % again.poll() if again.poll() is not None else 'still runs'})")
        if not shown:
            print("standard error of the next launch:\n" + "\n".join(again_err.lines[-40:]))
    finally:
        for proc in (first, again):
            if proc is not None:
                end_program(proc)
    if failures:
        print("standard error of the program:\n" + "\n".join(err.lines[-40:]))


def pipe_of(pid, fd):
    try:
        return os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        return None


def holds(pid, target):
    try:
        return any(pipe_of(pid, fd) == target for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def launch_while_ending(program, scratch):
    """A launch that reaches the one instance while it is ending (its window gone, its engine
    stopping) is the user's latest word: it must end with a mail window, not be handed to a
    process that never answers again."""
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "ending-data"))
    first = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    again = monitor = None
    engine_pid = None
    try:
        windows = wait_for(lambda: visible_windows("Brisel"), 30)
        check(bool(windows), "the mail window opens")
        engine_pid = engine_of(first.pid)
        if not windows or engine_pid is None:
            return
        # An engine slow to close its store keeps the instance in its ending for the grace period;
        # the instance is held there, once it has asked the engine to stop (closed its input).
        engine_input = pipe_of(engine_pid, 0)
        os.kill(engine_pid, signal.SIGSTOP)
        subprocess.run(["xdotool", "windowclose", windows[0]], check=True)
        ending = wait_for(lambda: first.poll() is None and not holds(first.pid, engine_input), 20, step=0.02)
        if ending:
            os.kill(first.pid, signal.SIGSTOP)
        check(bool(ending), "the instance asks its engine to stop as it ends")
        if not ending:
            return

        # The next launch asks the ending instance for its actions; the instance is let go once it
        # has been asked, and leaves without an answer.
        monitor = subprocess.Popen(["dbus-monitor", "--session", "type='method_call',member='DescribeAll'"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        seen = Output(monitor.stdout)
        check(bool(wait_for(lambda: any("NameLost" in line or "NameAcquired" in line for line in seen.lines), 20)),
              "the bus monitor is up")
        again = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        again_err = Output(again.stderr)
        asked = wait_for(lambda: any("member=DescribeAll" in line for line in seen.lines) or again.poll() is not None, 60)
        os.kill(first.pid, signal.SIGCONT)
        check(asked and again.poll() is None, "the next launch asks the ending instance")
        first.wait(timeout=20)
        shown = bool(wait_for(lambda: visible_windows("Brisel"), 30))
        check(shown and again.poll() is None,
              "a launch while the instance ends becomes the instance, with its mail window "
              f"(the launch {'ended with status %s' % again.poll() if again.poll() is not None else 'still runs'}: "
              + " | ".join(again_err.lines[-5:]) + ")")
    finally:
        if first.poll() is None:
            os.kill(first.pid, signal.SIGCONT)
        if engine_pid is not None:
            try:
                os.kill(engine_pid, signal.SIGCONT)
            except OSError:
                pass
        if monitor is not None:
            monitor.kill()
            monitor.wait()
        for proc in (first, again):
            if proc is not None:
                end_program(proc)


def refused_start_ups(program, scratch):
    """Set-up fails before any window or engine when the data directory or the engine is wrong."""
    home = os.path.join(scratch, "linked-data")
    os.makedirs(os.path.join(scratch, "elsewhere"))
    os.makedirs(home)
    os.symlink(os.path.join(scratch, "elsewhere"), os.path.join(home, "dev.velmora.local"))
    run = subprocess.run([program], env=dict(os.environ, XDG_DATA_HOME=home), capture_output=True, text=True,
                         timeout=30)
    check(run.returncode == 1 and "Failed to setup app: error encountered during setup hook: "
          "app data must be a real directory" in run.stderr,
          f"a data directory that is a symbolic link stops start-up ({run.returncode}: {run.stderr.strip()[-200:]})")
    check(os.listdir(os.path.join(scratch, "elsewhere")) == [], "and the engine never ran")

    alone = os.path.join(scratch, "alone")
    os.makedirs(alone)
    shutil.copy(program, alone)
    run = subprocess.run([os.path.join(alone, os.path.basename(program))],
                         env=dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "alone-data")),
                         capture_output=True, text=True, timeout=30)
    check(run.returncode == 1 and "velmora-engine: No such file or directory" in run.stderr,
          f"a missing engine stops start-up ({run.returncode}: {run.stderr.strip()[-200:]})")

    # Over ssh or in a container there is no display, or DISPLAY names one that has gone: the
    # program says what to run instead, and starts no engine.
    bare = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    gone = ":" + str(max((int(n[2:-5]) for n in os.listdir("/tmp") if re.fullmatch(r"\.X\d+-lock", n)), default=0) + 1000)
    for display, said in ((None, NO_DISPLAY_TEXT),
                          (gone, f"Brisel needs a display to show its window, and the one DISPLAY names ({gone}) "
                                 f"does not answer. {VIRTUAL_DISPLAY_HINT}")):
        home = os.path.join(scratch, "no-display-data")
        env = dict(bare, XDG_DATA_HOME=home, **({"DISPLAY": display} if display else {}))
        run = subprocess.run([program], env=env, capture_output=True, text=True, timeout=30)
        check(run.returncode == 1 and run.stderr.strip() == said,
              f"with DISPLAY {display} start-up names the virtual display's script "
              f"({run.returncode}: {run.stderr.strip()[-300:]})")
        check(not os.path.exists(home), f"and the engine never ran (DISPLAY {display})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--send-close", required=True)
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="velmora-display-")
    try:
        pages_and_commands(args.probe, scratch)
        refused_start_ups(args.program, scratch)
        window_and_single_instance(args.program, args.send_close, args.artefacts, scratch)
        window_destroyed_on_display(args.program, scratch)
        launch_while_ending(args.program, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
