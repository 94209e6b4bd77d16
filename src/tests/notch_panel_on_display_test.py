"""The notch panel's window on a virtual display with a window manager.

Run inside a private session bus with an unlocked keyring and an X server (see CMakeLists.txt).
The test build of the program shows pages of its own (tests/notch_pages) in both windows; they
take commands from this test's loopback control server, so the test can push snapshots as the
mail window and expand as the panel, and read what each page hears on standard output. Checked:
sizes and place of the strip and the card, hover on the frame's edge and none while hidden,
showing without taking the focus, typing into the panel after a click, and close requests ignored.
"""
import argparse
import http.server
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from display_session import check, failures, find_window, start_window_manager, wait_for, xwin

SCREEN_W, SCREEN_H = 1400, 900


class Control:
    """The loopback server the pages poll: one queue of commands per window role."""

    def __init__(self):
        self.jobs = {"main": queue.Queue(), "notch": queue.Queue()}
        self.results = {}
        self.next_id = 1
        control = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def answer(self, body, status=200):
                data = body.encode()
                self.send_response(status)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path == "/hello":
                    return self.answer("velmora-notch-test")
                m = re.match(r"/next\?role=(\w+)", self.path)
                if not m:
                    return self.answer("", 404)
                try:
                    job = control.jobs[m.group(1)].get(timeout=2)
                except queue.Empty:
                    return self.answer("null")
                return self.answer(json.dumps(job))

            def do_POST(self):
                m = re.match(r"/done\?role=(\w+)&id=(\d+)", self.path)
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if m:
                    control.results[int(m.group(2))] = json.loads(body)
                self.answer("")

        # On a port the system picks; the pages are told it (see page_script) and reach this server
        # alone, whatever else runs on this computer.
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def page_script(self):
        """The program's option that has its pages run, before their own scripts, a line naming this server."""
        return f"--page-script=window.__notchControl = {json.dumps(self.base)};"

    def call(self, role, command, args=None, seconds=10):
        job_id = self.next_id
        self.next_id += 1
        self.jobs[role].put({"id": job_id, "command": command, "args": args or {}})
        result = wait_for(lambda: self.results.get(job_id), seconds)
        if not result:
            raise RuntimeError(f"{role} page never answered {command}")
        return result


def active_window():
    return subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True).stdout.strip()


def web_processes(root):
    """How many web processes the program runs, one per page that was asked for."""
    parents, names = {}, {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        pid = int(entry)
        names[pid] = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[pid] = int(stat[stat.rindex(")") + 2:].split()[1])
    def under(pid):
        while pid in parents and pid != root:
            pid = parents[pid]
        return pid == root
    return sum(1 for pid, name in names.items() if name.startswith("WebKitWebProces") and under(pid))


def snapshot(due=0, mail=0, status=""):
    return {"items": [], "dueCount": due, "mailCount": mail, "status": status, "aiContext": None}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--send-close", required=True)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="velmora-notch-")
    control = Control()
    wm = start_window_manager(scratch)
    out, err = [], []
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "data"))
    proc = subprocess.Popen([args.program, control.page_script()], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    for stream, into in ((proc.stdout, out), (proc.stderr, err)):
        threading.Thread(target=lambda s=stream, i=into: [i.append(l.decode("utf-8", "replace").rstrip()) for l in s],
                         daemon=True).start()
    heard = lambda role, what: [l for l in list(out) if l.startswith(f"PROBE {role} {what} ")]

    def heard_after(mark, role, what):
        """What `role` heard of `what` after the state whose status is `mark` (None before that state)."""
        lines = list(out)
        at = next((i for i, l in enumerate(lines) if l.startswith(f"PROBE {role} notch-state ") and f'"status":"{mark}"' in l), None)
        return None if at is None else [l for l in lines[at + 1:] if l.startswith(f"PROBE {role} {what} ")]
    try:
        main_ready = wait_for(lambda: heard("main", "connected"), 30)
        check(bool(main_ready), "the mail window's page reaches the test's control server")
        if not main_ready:
            return
        # The panel's page is only asked for with the mail window's first state; one that keeps
        # the panel hidden is enough.
        check(not heard("notch", "connected") and web_processes(proc.pid) == 1,
              f"the panel's page waits for the mail window's first state ({web_processes(proc.pid)} web processes)")
        control.call("main", "notch_update", {"snapshot": snapshot(), "enabled": False})
        ready = wait_for(lambda: heard("notch", "connected"), 30)
        check(bool(ready), "the first state brings the panel's page up, and it reaches the control server")
        if not ready:
            return
        mail = wait_for(lambda: find_window("Brisel"), 10)
        panel = wait_for(lambda: find_window("Brisel activity"), 10)
        check(bool(mail and panel), f"the mail window and the panel's window exist: {mail} {panel}")
        if not (mail and panel):
            return
        wait_for(lambda: active_window() == mail, 10)
        check(active_window() == mail, "the mail window has the focus at start")
        check(not xwin(panel)["mapped"], "the panel starts hidden")

        # Hidden: the pointer where the panel will be raises no hover event.
        subprocess.run(["xdotool", "mousemove", str(SCREEN_W // 2), "1"], check=True)
        time.sleep(0.6)
        check(not heard("notch", "notch-hover"), "no hover event arrives while the panel is hidden")
        subprocess.run(["xdotool", "mousemove", "5", str(SCREEN_H - 5)], check=True)

        control.call("main", "notch_update", {"snapshot": snapshot(), "enabled": True})
        strip = wait_for(lambda: (lambda g: g if g["mapped"] and g["h"] == 3 else None)(xwin(panel)), 5) or xwin(panel)
        check(strip == {"x": (SCREEN_W - 180) // 2, "y": 0, "w": 180, "h": 3, "mapped": True},
              f"with nothing to show the panel is a 180×3 strip at the top centre: {strip}")
        time.sleep(0.5)
        check(active_window() == mail, "showing the panel did not take the focus from the mail window")
        hint = subprocess.run(["xprop", "-id", panel, "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_DESKTOP"], capture_output=True,
                              text=True).stdout
        check("_NET_WM_WINDOW_TYPE_UTILITY" in hint and "_NET_WM_STATE_ABOVE" in hint and
              "_NET_WM_STATE_SKIP_TASKBAR" in hint and "_NET_WM_STATE_SKIP_PAGER" in hint and
              ("_NET_WM_STATE_STICKY" in hint or "_NET_WM_DESKTOP(CARDINAL) = 4294967295" in hint), f"the panel is a utility window kept above, sticky, off task bar and pager: {hint!r}")

        control.call("main", "notch_update", {"snapshot": snapshot(due=1), "enabled": True})
        strip = wait_for(lambda: (lambda g: g if g["h"] == 28 else None)(xwin(panel)), 5) or xwin(panel)
        check((strip["x"], strip["y"], strip["w"], strip["h"]) == ((SCREEN_W - 180) // 2, 0, 180, 28),
              f"with one task due the panel is 180×28 at the top centre: {strip}")
        geometry = wait_for(lambda: [l for l in heard("notch", "notch-geometry") if '"height":28' in l], 5)
        check(bool(geometry), "the panel's page hears its geometry")

        # Hover: the frame's edge pixels count as inside; outside is false.
        left = (SCREEN_W - 180) // 2
        for (x, y, inside) in ((left, 0, True), (left + 180 - 1, 27, True), (left - 3, 40, False)):
            subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
            # Reports sent before the pointer moved may still be on their way to the page; a state
            # sent after the move reaches it after them, and the first report after that state
            # saw the pointer where it is now.
            mark = f"pointer at {x},{y}"
            control.call("main", "notch_update", {"snapshot": snapshot(due=1, status=mark), "enabled": True})
            got = wait_for(lambda: (heard_after(mark, "notch", "notch-hover") or [None])[0], 5)
            check(bool(got) and got.endswith("true" if inside else "false"), f"pointer at {x},{y} gives hover {inside}: {got}")

        # Hidden again: no further hover events, even with the pointer where the panel was.
        control.call("main", "notch_update", {"snapshot": snapshot(due=1), "enabled": False})
        wait_for(lambda: not xwin(panel)["mapped"], 5)
        # Hover events sent before the panel hid may still be on their way to its page; a state
        # sent after the hide reaches the page after all of them.
        control.call("main", "notch_update", {"snapshot": snapshot(due=3), "enabled": False})
        wait_for(lambda: [l for l in heard("notch", "notch-state") if '"dueCount":3' in l], 5)
        subprocess.run(["xdotool", "mousemove", str(left + 10), "5"], check=True)
        count = len(heard("notch", "notch-hover"))
        time.sleep(0.7)
        check(not xwin(panel)["mapped"] and len(heard("notch", "notch-hover")) == count,
              "a hidden panel raises no hover events")

        # Shown again without the focus, then clicked and typed into.
        subprocess.run(["xdotool", "mousemove", "5", str(SCREEN_H - 5)], check=True)
        subprocess.run(["xdotool", "windowactivate", "--sync", mail], check=False)
        control.call("main", "notch_update", {"snapshot": snapshot(due=1), "enabled": True})
        wait_for(lambda: xwin(panel)["mapped"], 5)
        time.sleep(0.5)
        check(active_window() == mail, "showing the panel again left the focus with the mail window")
        subprocess.run(["xdotool", "mousemove", str(left + 90), "14", "click", "1"], check=True)
        wait_for(lambda: heard("notch", "field-focus"), 5)
        subprocess.run(["xdotool", "type", "--delay", "30", "hello"], check=True)
        typed = wait_for(lambda: [l for l in heard("notch", "input") if l.endswith('"hello"')], 5)
        check(bool(typed), f"clicking the panel's field and typing delivers the text: {heard('notch', 'input')[-1:]}")

        answer = control.call("notch", "notch_expand", {"expanded": True})
        card = wait_for(lambda: (lambda g: g if g["h"] == 360 else None)(xwin(panel)), 5) or xwin(panel)
        check(answer.get("ok") and (card["x"], card["y"], card["w"], card["h"]) == ((SCREEN_W - 380) // 2, 0, 380, 360),
              f"expanded, the panel is a 380×360 card at the top centre: {card}")
        control.call("main", "notch_update", {"snapshot": snapshot(due=2), "enabled": True})
        time.sleep(0.5)
        check(xwin(panel)["h"] == 360, "a new snapshot keeps the panel expanded")

        subprocess.run([args.send_close, panel], check=True)
        subprocess.run(["xdotool", "key", "--window", panel, "alt+F4"], check=False)
        time.sleep(0.5)
        control.call("main", "notch_update", {"snapshot": snapshot(due=1), "enabled": True})
        check(find_window("Brisel activity") == panel and xwin(panel)["mapped"], "close requests leave the panel in place")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        wm.terminate()
        wm.wait()
        control.server.shutdown()
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print("standard output of the program:\n  " + "\n  ".join(l for l in out[-60:] if "notch-hover" not in l))
        print("standard error of the program:\n  " + "\n  ".join(err[-40:]))
        sys.exit(1)


if __name__ == "__main__":
    main()
    # A check that failed before main's own report (it stops early when a page never connects)
    # still fails the test.
    sys.exit(1 if failures else 0)
