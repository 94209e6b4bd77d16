#!/usr/bin/python3
"""First painted rows and scroll frame times of a list of 20,000 conversations in a bare WebKitGTK
web view, as the desktop program shows the page: the built pages against a real engine on demo
data, its list answer replaced by generated conversations spread over a year. A benchmark, not a
test: it prints its figures and the machine's load.

    /usr/bin/python3 src/bench/webkit_list_bench.py [--runs 3] [--threads 20000] [--pages DIR]
        [--style CSS] [--script JS] [--layout] [--floor] [--acceleration never|always]

Besides frame times it prints the script time of a frame and the web process's CPU time a
frame (all its threads: with accelerated compositing on Xvfb the compositor and rasteriser run on
the software GL renderer), and this program's own CPU time a frame (without it, the view's pictures
are put on the window here).
--style and --script add a style sheet or a script to the page, to find a cost by switching
its cause off (e.g. --style '.thread-row svg{display:none}'). --layout also times the style and
layout of each frame, apart from its painting: it has them done right after the frame's scripts
instead of when the frame is drawn (the same work, done sooner). --floor scrolls a trivially cheap
page of the same size instead (a scroller as large as the list's, as tall as the 20,000 rows,
striped every row and holding no elements): what drawing and compositing alone cost here, the
least any list can take a frame on this display.

Needs the UI built (ui/build) and the engine (build/engine/velmora-engine); runs itself under
xvfb-run when there is no display.
"""
import argparse
import datetime
import http.client
import http.server
import io
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webkit_view import add_acceleration_option, program_acceleration, settings_for  # noqa: E402
from process_times import process_table  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGES = os.path.join(ROOT, "ui", "build")
ENGINE = os.path.join(ROOT, "build", "engine", "velmora-engine")

# Runs in the page before its own scripts: the desktop program's seam answering `engine`, and a
# watch for the first row painted (the animation frame after it appears comes before the paint).
PAGE_SCRIPT = """
window.__VELMORA__ = {
  async invoke(command) {
    if (command === 'engine') return ENGINE_ANSWER;
    if (command === 'shell:notification_permission') return 'denied';
    return null;
  },
  async listen() { return () => {}; },
  async emit() {},
};
const seen = new MutationObserver(() => {
  if (!document.querySelector('button[data-thread-id]')) return;
  seen.disconnect();
  requestAnimationFrame(() => (window.__firstList = performance.now()));
});
seen.observe(document, { childList: true, subtree: true });
// The script time of each frame: its animation frame callbacks and the work they queue (the page
// updates its rows in a microtask after the callback). The rest of a frame is style, layout and paint.
window.__script = [];
window.__layout = [];
const timeLayout = TIME_LAYOUT;
const plainFrame = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = (callback) =>
  plainFrame((at) => {
    const from = performance.now();
    try {
      callback(at);
    } finally {
      queueMicrotask(() => {
        const ran = performance.now();
        window.__script.push([at, ran - from]);
        if (!timeLayout) return;
        void document.documentElement.getBoundingClientRect();
        window.__layout.push([at, performance.now() - ran]);
      });
    }
  });
"""

# Scrolls the list 240 px a frame for 150 frames once the first rows are painted; reports through
# the title, which the program can read without a script result type.
MEASURE_SCRIPT = """
(() => {
  const list = document.querySelector('[data-testid="thread-list"]');
  if (!list || window.__firstList === undefined) return 'wait';
  list.scrollTop = 0;
  const times = [];
  window.__script = [];
  window.__layout = [];
  let last = performance.now();
  const step = (k) => {
    const now = performance.now();
    times.push(now - last);
    last = now;
    list.scrollTop += 240;
    if (k > 0) requestAnimationFrame(() => step(k - 1));
    else {
      // A summary: a long title is cut short.
      const frames = times.slice(2).sort((a, b) => a - b);
      const at = (p) => frames[Math.min(frames.length - 1, Math.floor(frames.length * p))];
      // Times summed per frame: the callbacks of one frame share its time stamp.
      const perFrame = (entries) => {
        const sums = new Map();
        for (const [stamp, ms] of entries) sums.set(stamp, (sums.get(stamp) ?? 0) + ms);
        const sorted = [...sums.values()].sort((a, b) => a - b);
        return (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] ?? null;
      };
      const of = perFrame(window.__script);
      const layout = perFrame(window.__layout);
      document.title = 'done ' + JSON.stringify({ first: window.__firstList, p50: at(0.5), p95: at(0.95), max: frames.at(-1), over100: frames.filter((f) => f > 100).length, script50: of(0.5), script95: of(0.95), layout50: layout(0.5), layout95: layout(0.95) });
    }
  };
  requestAnimationFrame(() => step(150));
  return 'started';
})()
"""


def many_threads(n):
    now = datetime.datetime.now(datetime.timezone.utc)
    spacing = datetime.timedelta(milliseconds=(365 * 24 * 3_600_000) // n)
    return [
        {
            "id": f"g{i}",
            "accountId": "a2",
            "mailboxIds": ["a2-inbox"],
            "subject": f"Generated conversation {i}",
            "snippet": "A line of text that stands for the first words of the message, long enough to wrap onto a second line.",
            "participants": [{"name": f"Sender {i % 97}", "email": f"s{i % 97}@example.org"}],
            "lastDate": (now - i * spacing).isoformat(timespec="milliseconds").replace("+00:00", "Z"),
            "unread": i % 3 == 0,
            "starred": i % 11 == 0,
            "hasAttachments": i % 7 == 0,
        }
        for i in range(n)
    ]


# The floor page: the list column's scroller, as tall as the list, with nothing in it but a striped
# background, so every scrolled frame still draws new pixels. The window around it is plain.
FLOOR_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>floor</title></head>
<body style="margin:0;background:#fff">
<div data-testid="thread-list" style="position:fixed;left:224px;top:150px;bottom:0;width:416px;overflow-y:auto">
  <div style="height:TOTALpx;background:repeating-linear-gradient(#fff 0 92px,#e5e5e5 92px 104px)"></div>
</div>
<script>requestAnimationFrame(() => requestAnimationFrame(() => (window.__firstList = performance.now())));</script>
</body></html>
"""


class Pages(http.server.SimpleHTTPRequestHandler):
    """The built pages; unknown paths get the start page, as the desktop program serves them."""

    root = PAGES
    floor = b""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=self.root, **kwargs)

    def send_head(self):
        if self.path == "/floor":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(self.floor)))
            self.end_headers()
            return io.BytesIO(self.floor)
        path = self.translate_path(self.path)
        if not os.path.exists(path) and not os.path.exists(path + ".html"):
            self.path = "/index.html"
        elif not os.path.exists(path):
            self.path += ".html"
        return super().send_head()

    def log_message(self, *args):
        pass


# When the list was last asked for and last answered: the page's start-up refreshes load it more
# than once, and a reload while scrolling is the list's arrival, not the scroll.
list_answers = []


def engine_front(engine_url, origin, threads_body, rewrite=None):
    """Passes every request to the engine, except the list, answered with `threads_body` (unless
    None); `rewrite(path)` may give a function that changes the engine's whole answer to a path."""

    class Front(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def cors(self):
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Access-Control-Allow-Headers", "authorization, content-type")
            self.send_header("Access-Control-Allow-Methods", "GET, POST, PATCH, PUT, DELETE, OPTIONS")

        def relay(self):
            if threads_body is not None and self.command == "GET" and self.path.startswith("/threads?"):
                list_answers.append(time.monotonic())
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(threads_body)))
                self.cors()
                self.end_headers()
                self.wfile.write(threads_body)
                list_answers.append(time.monotonic())
                return
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection", "content-length")}
            request = urllib.request.Request(engine_url + self.path, data=body, method=self.command, headers=headers)
            try:
                answer = urllib.request.urlopen(request, timeout=3600)
            except urllib.error.HTTPError as e:
                answer = e
            change = rewrite(self.path) if rewrite and self.command == "GET" else None
            if change:
                changed = change(answer.read())
                self.send_response(answer.status if hasattr(answer, "status") else answer.code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(changed)))
                self.cors()
                self.end_headers()
                self.wfile.write(changed)
                return
            # Passed on as it comes, to the end of the answer: event streams never end.
            self.send_response(answer.status if hasattr(answer, "status") else answer.code)
            for k, v in answer.headers.items():
                if k.lower() not in ("connection", "transfer-encoding", "content-length"):
                    self.send_header(k, v)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    piece = answer.read1(65536) if hasattr(answer, "read1") else answer.read(65536)
                    if not piece:
                        break
                    self.wfile.write(piece)
                    self.wfile.flush()
            except (OSError, http.client.HTTPException):
                pass
            self.close_connection = True

        do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = do_OPTIONS = relay

    return Front


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_engine(origin, data_dir):
    env = {
        "PATH": os.environ.get("PATH", ""),
        "HOME": os.environ.get("HOME", ""),
        "VELMORA_DATA_DIR": data_dir,
        "VELMORA_SEED": "1",
        "VELMORA_FAKE_KEYCHAIN": "1",
        "VELMORA_ORIGINS": origin,
        "VELMORA_PORT": "",
        "VELMORA_TOKEN": "",
        "VELMORA_NO_REVEAL": "1",
    }
    child = subprocess.Popen([ENGINE], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    handshake = json.loads(child.stdout.readline())
    return child, handshake


def web_process_cpu_s():
    """CPU seconds used so far by this program's web processes (all their threads, the software
    renderer's among them): steadier than frame times on a busy machine."""
    return sum(ms for parent, name, ms in process_table().values()
               if name.startswith("WebKitWebProces") and parent == os.getpid()) / 1000


def measure_once(origin, engine_answer, style=None, extra_script=None, floor=False, acceleration=None, time_layout=False, timeout_s=60):
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import GLib, Gtk, WebKit2

    content = WebKit2.UserContentManager()
    script = (PAGE_SCRIPT.replace("ENGINE_ANSWER", json.dumps(engine_answer)).replace("TIME_LAYOUT", json.dumps(time_layout))
              + (extra_script or ""))
    content.add_script(WebKit2.UserScript.new(script, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                              WebKit2.UserScriptInjectionTime.START, None, None))
    if style:
        content.add_style_sheet(WebKit2.UserStyleSheet.new(style, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                                           WebKit2.UserStyleLevel.AUTHOR, None, None))
    # A fresh, throw-away profile each run: nothing cached from the run before.
    data = WebKit2.WebsiteDataManager.new_ephemeral()
    context = WebKit2.WebContext.new_with_website_data_manager(data)
    settings, _ = settings_for(WebKit2, acceleration)
    view = WebKit2.WebView(web_context=context, user_content_manager=content, settings=settings)
    window = Gtk.Window()
    window.set_default_size(1200, 800)
    window.add(view)
    window.show_all()
    result = {}
    loop = GLib.MainLoop()

    def poll():
        title = view.get_title() or ""
        if title.startswith("done "):
            result["cpu_s"] = web_process_cpu_s() - result["cpu_from"]
            result["own_cpu_s"] = time.process_time() - result["own_cpu_from"]
            result.update(json.loads(title[5:]))
            loop.quit()
            return False
        # Scrolls once every list asked for is answered and none was for a while. The page asks
        # twice at start, the second time for the event stream once it connects, which on a busy
        # machine comes well after the first list is shown: both are waited for (a run's own
        # answers, since the list is counted over all runs), or 20 s when no second comes. On the
        # demo data a refresh asked for during the second follows it some 2 s after its answer,
        # so the quiet waited for is longer than that.
        answers = list_answers[result.setdefault("answers_from", len(list_answers)):]
        settled = len(answers) >= 4 or (answers and time.monotonic() - answers[0] > 20)
        quiet = settled and len(answers) % 2 == 0 and time.monotonic() - answers[-1] > 5
        if floor:
            quiet = time.monotonic() - result.setdefault("loaded", time.monotonic()) > 2
        if not result.get("started") and quiet:
            view.evaluate_javascript(MEASURE_SCRIPT, -1, None, None, None, on_started, None)
        return True

    def on_started(source, task, _):
        try:
            value = view.evaluate_javascript_finish(task).to_string()
        except GLib.Error:
            return
        if value == "started":
            result["started"] = True
            result["cpu_from"] = web_process_cpu_s()
            result["own_cpu_from"] = time.process_time()
            result["lists_before"] = len(list_answers)

    def give_up():
        loop.quit()
        return False

    view.load_uri(origin + ("/floor" if floor else "/"))
    GLib.timeout_add(100, poll)
    GLib.timeout_add_seconds(timeout_s, give_up)
    loop.run()
    window.destroy()
    if "first" not in result:
        return None
    result["reloads"] = (len(list_answers) - result["lists_before"] + 1) // 2
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=20_000)
    parser.add_argument("--pages", default=PAGES, help="the built pages to serve (default ui/build)")
    parser.add_argument("--style", help="a style sheet added to the page, to find what costs by switching it off")
    parser.add_argument("--script", help="a script run in the page before its own, for the same purpose")
    parser.add_argument("--layout", action="store_true", help="also time each frame's style and layout, apart from its painting")
    parser.add_argument("--floor", action="store_true", help="scroll a trivially cheap page of the list's size instead")
    add_acceleration_option(parser)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable, *sys.argv])

    threads_body = json.dumps(many_threads(args.threads), separators=(",", ":")).encode()
    Pages.root = os.path.abspath(args.pages)
    # As tall as the list: every row, and the day labels' spacing of a year of days.
    Pages.floor = FLOOR_PAGE.replace("TOTAL", str(args.threads * 104 + 365 * 16)).encode()
    pages = serve(Pages)
    origin = f"http://127.0.0.1:{pages.server_address[1]}"
    with tempfile.TemporaryDirectory(prefix="velmora-webkit-bench-") as data_dir:
        engine, handshake = start_engine(origin, data_dir)
        try:
            front = serve(engine_front(f"http://127.0.0.1:{handshake['port']}", origin, threads_body))
            answer = {"url": f"http://127.0.0.1:{front.server_address[1]}", "token": handshake["token"]}
            print(f"{args.threads} conversations, list answer {len(threads_body) / 1e6:.1f} MB; "
                  f"accelerated compositing {args.acceleration or program_acceleration()}")
            for run in range(1, args.runs + 1):
                load = os.getloadavg()
                figures = measure_once(origin, answer, args.style, args.script, args.floor, args.acceleration, args.layout)
                if not figures:
                    print(f"run {run}: no figures within the time allowed (load {load[0]:.2f})")
                    continue
                reloads = f", {figures['reloads']} list reloads while scrolling" if figures["reloads"] else ""
                layout = (f"; style and layout in a frame p50 {figures['layout50']:.1f} ms, p95 {figures['layout95']:.1f} ms"
                          if figures.get("layout50") is not None else "")
                print(f"run {run}: first painted rows {figures['first']:.0f} ms; scroll frames "
                      f"p50 {figures['p50']:.1f} ms, p95 {figures['p95']:.1f} ms, max {figures['max']:.1f} ms, "
                      f"{figures['over100']} over 100 ms{reloads}; script in a frame p50 {figures['script50']:.1f} ms, "
                      f"p95 {figures['script95']:.1f} ms{layout}; web process CPU {figures['cpu_s'] * 1000 / 150:.1f} ms a frame, "
                      f"this program's {figures['own_cpu_s'] * 1000 / 150:.1f} ms (load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f})", flush=True)
        finally:
            engine.terminate()
            engine.wait(timeout=10)


if __name__ == "__main__":
    main()
