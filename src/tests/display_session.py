"""What the desktop program's display tests share: checks that are counted rather than stopping
the test, waiting for a condition, test messages, the engine alone (to add an account the way the
top-level README says), and the program's test build with what its page reports and the display's
pointer (xdotool).
"""
import json
import os
import re
import subprocess
import threading
import time
import urllib.request

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def wait_for(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def message(subject, content_type, body, minutes_ago):
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(time.time() - minutes_ago * 60))
    return (f"From: Bob <bob@example.org>\r\nTo: Alice <alice@example.com>\r\nSubject: {subject}\r\n"
            f"Date: {date}\r\nMessage-ID: <{subject.replace(' ', '-').lower()}@example.org>\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: {content_type}; charset=utf-8\r\n\r\n{body}\r\n").encode()


def read_lines(stream, into):
    for raw in stream:
        into.append(raw.decode("utf-8", "replace").rstrip("\n"))


def last_report(lines, what):
    """The text of the page's latest "PROBE what" line among `lines`, or None."""
    prefix = f"PROBE {what} "
    for line in reversed(list(lines)):
        if line.startswith(prefix):
            return line[len(prefix):]
    return None


def layout_of(lines):
    """The mail page's latest report of where things are and which field has the keyboard."""
    text = last_report(lines, "layout")
    return json.loads(text) if text else {}


class Engine:
    """The engine alone, as the README's account recipe starts it."""

    def __init__(self, program, env):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.err = []
        threading.Thread(target=read_lines, args=(self.proc.stderr, self.err), daemon=True).start()
        handshake = json.loads(self.proc.stdout.readline())
        self.url = f"http://127.0.0.1:{handshake['port']}"
        self.token = handshake["token"]

    def request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method, headers={
            "Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=30) as answer:
                text = answer.read()
                return answer.status, json.loads(text) if text else None
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def stop(self):
        # End of standard input ends it in order.
        self.proc.stdin.close()
        try:
            return self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def add_account_by_recipe(engine_program, env, account, threads=2):
    engine = Engine(engine_program, env)
    try:
        status, answer = engine.request("POST", "/accounts", account.form())
        if not check(status == 200, f"the recipe adds the account ({status}: {answer})"):
            return False
        listed = wait_for(lambda: len(engine.request("GET", "/threads?account=all&key=inbox")[1] or []) >= threads, 60, 0.5)
        return check(bool(listed), "its mail is in the store")
    finally:
        check(engine.stop() == 0, "the engine ends when its input ends")


class Window:
    """The desktop program's test build and what its page reports."""

    def __init__(self, program, env):
        self.out = []
        self.proc = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        threading.Thread(target=read_lines, args=(self.proc.stdout, self.out), daemon=True).start()

    def last(self, what):
        return last_report(self.out, what)

    def layout(self):
        return layout_of(self.out)

    def origin(self):
        wid = self.window_id()
        run = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True)
        values = dict(line.split("=", 1) for line in run.stdout.split() if "=" in line)
        return int(values.get("X", 0)), int(values.get("Y", 0))

    def window_id(self):
        run = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Brisel$"], capture_output=True, text=True)
        ids = run.stdout.split()
        return ids[0] if ids else ""

    def row(self, subject):
        for text, box in self.layout().get("rows", []):
            if subject in text:
                return box
        return None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def xdo(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=False)


def click_at(window, x, y):
    ox, oy = window.origin()
    xdo("mousemove", ox + x, oy + y)
    time.sleep(0.2)
    xdo("click", 1)


def xwin(window):
    """A window's place and size on the root window, and whether it is mapped."""
    text = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    field = lambda name: int(re.search(name + r":\s+(-?\d+)", text).group(1))
    return {"x": field("Absolute upper-left X"), "y": field("Absolute upper-left Y"), "w": field("Width"),
            "h": field("Height"), "mapped": "IsViewable" in text}


def find_window(name, visible=False):
    flags = ["--onlyvisible"] if visible else []
    out = subprocess.run(["xdotool", "search", *flags, "--name", f"^{name}$"], capture_output=True, text=True).stdout.split()
    return out[0] if out else None


def start_window_manager(scratch):
    """openbox on the display, running once it has claimed the screen."""
    # An empty but valid configuration: the window manager's defaults, and no error dialog of its own.
    config = os.path.join(scratch, "openbox.xml")
    with open(config, "w") as f:
        f.write('<openbox_config xmlns="http://openbox.org/3.4/rc"></openbox_config>\n')
    wm = subprocess.Popen(["openbox", "--config-file", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: "window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True,
                                                   text=True).stdout, 10)
    return wm
