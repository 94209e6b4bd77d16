#!/usr/bin/python3
"""Click to shown for heavy mail in a bare WebKitGTK web view, as the desktop program shows the
page: the built pages against a real engine on demo data, the last message of conversation t1
replaced by the mail, opened from the list as a user would. Printed for each run: the time from
the click to the mail shown (its first part, and all of it), the longest time the page could not
run a timer, the longest time between two frames, and the machine's load; then each hold of 25 ms
and more with the frames begun within it, to tell the page's own work from drawing. A benchmark,
not a test. The mail `line` shows what drawing a conversation costs whatever its mail.

    /usr/bin/python3 src/bench/webkit_reader_bench.py [--runs 3] [--mail newsletter|links|5mb|line]
        [--acceleration never|always] [--pages DIR]

The mails are those of ui/bench/heavy_mails.mjs and the measurement is ui/bench/reader_open_probe.js,
both shared with the chromium bench (ui/bench/reader_open.mjs). Needs the UI built (ui/build),
node, and the engine (build/engine/velmora-engine); runs itself under xvfb-run when there is no
display.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webkit_list_bench import PAGES, ROOT, Pages, engine_front, serve, start_engine  # noqa: E402
from webkit_view import add_acceleration_option, program_acceleration, settings_for  # noqa: E402

PROBE = os.path.join(ROOT, "ui", "bench", "reader_open_probe.js")

# The desktop program's seam answering `engine`, as the list bench gives it.
SEAM = """
window.__VELMORA__ = {
  async invoke(command) {
    if (command === 'engine') return ENGINE_ANSWER;
    if (command === 'shell:notification_permission') return 'denied';
    return null;
  },
  async listen() { return () => {}; },
  async emit() {},
};
"""


def mail_of(name):
    done = subprocess.run(["node", os.path.join(ROOT, "ui", "bench", "heavy_mails.mjs"), name], capture_output=True, check=True)
    return done.stdout.decode()


def with_mail(html):
    def change(body):
        thread = json.loads(body)
        # An answer that leaves the messages out (the page holds them already) goes as it is.
        if "messages" not in thread:
            return body
        thread["messages"][-1]["html"] = html
        return json.dumps(thread).encode()
    return lambda path: change if path.startswith("/threads/t1?") else None


def measure_once(origin, engine_answer, acceleration, timeout_s=120):
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import GLib, Gtk, WebKit2

    content = WebKit2.UserContentManager()
    script = SEAM.replace("ENGINE_ANSWER", json.dumps(engine_answer)) + open(PROBE).read()
    content.add_script(WebKit2.UserScript.new(script, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                              WebKit2.UserScriptInjectionTime.START, None, None))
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

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            view.evaluate_javascript("void window.__readerOpen()", -1, None, None, None, None, None)

    def poll():
        title = view.get_title() or ""
        if title.startswith("done "):
            result.update(json.loads(title[5:]))
            loop.quit()
            return False
        return True

    def give_up():
        loop.quit()
        return False

    view.connect("load-changed", on_load)
    view.load_uri(origin + "/")
    GLib.timeout_add(50, poll)
    GLib.timeout_add_seconds(timeout_s, give_up)
    loop.run()
    window.destroy()
    return result or None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--mail", choices=["newsletter", "links", "5mb", "line"], default="newsletter")
    parser.add_argument("--pages", default=PAGES, help="the built pages (default: ui/build)")
    add_acceleration_option(parser)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable, *sys.argv])
    html = mail_of(args.mail)
    Pages.root = os.path.abspath(args.pages)
    pages = serve(Pages)
    origin = f"http://127.0.0.1:{pages.server_address[1]}"
    with tempfile.TemporaryDirectory(prefix="velmora-webkit-bench-") as data_dir:
        engine, handshake = start_engine(origin, data_dir)
        try:
            front = serve(engine_front(f"http://127.0.0.1:{handshake['port']}", origin, None, with_mail(html)))
            answer = {"url": f"http://127.0.0.1:{front.server_address[1]}", "token": handshake["token"]}
            print(f"{args.mail}: {len(html) / 1e3:.0f} KB, {html.count('<a ')} links; "
                  f"accelerated compositing {args.acceleration or program_acceleration()}")
            for run in range(1, args.runs + 1):
                load = os.getloadavg()
                f = measure_once(origin, answer, args.acceleration)
                if not f:
                    print(f"run {run}: no figures within the time allowed (load {load[0]:.2f})", flush=True)
                    continue
                print(f"run {run}: first part shown {f['first']} ms, all shown {f['all']} ms; longest hold {f['hold']} ms, "
                      f"longest frame gap {f['gap']} ms (load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f})", flush=True)
                if f.get("longHolds"):
                    print("  holds of 25 ms and more (ms, from the click): " + ", ".join(f["longHolds"]), flush=True)
                if f.get("marks"):
                    print("  marks (ms from the click): " + ", ".join(f["marks"]), flush=True)
        finally:
            engine.terminate()
            engine.wait(timeout=10)


if __name__ == "__main__":
    main()
