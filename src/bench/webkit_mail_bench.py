#!/usr/bin/python3
"""How long a long mail holds a bare WebKitGTK web view while the reader shows it: the
reader's own preparation (sanitising, frame content) done first, then the mail written into a
sandboxed frame at once, or fed into it a piece at a time as the reader does with long mail. The
longest time the page could not run a timer is printed for each, with the machine's load. A
benchmark, not a test.

Beside them, as a yardstick for the machine, the same page runs 25 ms slices of plain script (the
feed's own budget) with nothing to lay out or draw: what that shows as its longest block is the
machine's, not the mail's. For each way the CPU time of the web process's threads is printed, and
how long its main thread waited for a core while the others (compositing, drawing) had it.

    /usr/bin/python3 src/bench/webkit_mail_bench.py [--runs 3] [--shape newsletter|links|text]
        [--bytes 1900000] [--elements N] [--acceleration never|always]

The newsletter is the one of the browser tests (tables without a set width holding tables of full
width), cut at `--bytes` or at `--elements` elements as the reader counts them; `links` is one
paragraph of `--elements` links; `text` one paragraph of `--bytes` characters. A mail past the reader's limits for
formatted display (2 MB, 6,000 elements) is not timed: the reader shows it as plain text, and fed
into a frame it would take minutes.

Needs ui/node_modules (esbuild bundles the reader's code); runs itself under xvfb-run when there
is no display.
"""
import argparse
import http.server
import json
import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webkit_view import add_acceleration_option, program_acceleration, settings_for  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UI = os.path.join(ROOT, "ui")

ENTRY = """
import { sanitizeMail, frameContent, tooHeavyToFormat } from './src/lib/reader/safeHtml.ts';
import { feedInto, parsedBody } from './src/lib/reader/frameFeed.ts';
window.__reader = { sanitizeMail, frameContent, feedInto, parsedBody, tooHeavyToFormat };
"""

# Runs once the page is loaded: prepares the mail, then shows it both ways, watching a timer that
# should fire every few milliseconds; reports through the title.
MEASURE = """
(async () => {
  // The reader shows a mail past its limits as text: fed into a frame, such a mail would take
  // minutes, which is why it is not.
  if (__reader.tooHeavyToFormat(MAIL)) {
    document.title = 'done ' + JSON.stringify({ plain: true });
    return;
  }
  const { content } = __reader.frameContent(__reader.sanitizeMail(MAIL));
  const head = '<!doctype html><html><head><meta charset="utf-8"><style>body { margin: 0; padding: 4px 0; ' +
    'display: flow-root; font: 15px/1.6 sans-serif; overflow-wrap: anywhere } img { max-width: 100%; height: auto }</style></head><body>';
  const figures = {};
  for (const way of ['written', 'fed', 'slices']) {
    document.querySelector('iframe')?.remove();
    await new Promise((r) => setTimeout(r, 300));
    document.title = 'way ' + way;
    await new Promise((r) => setTimeout(r, 100));
    let longest = 0;
    let last = performance.now();
    let watching = true;
    const tick = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      if (watching) setTimeout(tick, 1);
    };
    setTimeout(tick, 1);
    const start = performance.now();
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-same-origin');
    frame.style.cssText = 'width: 630px; height: 30000px; border: 0';
    const loaded = new Promise((r) => (frame.onload = r));
    frame.srcdoc = head + (way === 'written' ? content : '') + '</body></html>';
    document.body.append(frame);
    await loaded;
    const d = frame.contentDocument;
    if (way === 'slices') {
      for (let i = 0; i < 30; i++) {
        const end = performance.now() + 25;
        while (performance.now() < end);
        await new Promise((r) => setTimeout(r, 0));
      }
    }
    if (way === 'fed') await __reader.feedInto(await __reader.parsedBody(content, () => false), d.body, { added: () => {} }, () => false);
    void d.body.offsetHeight;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const shown = performance.now() - start;
    await new Promise((r) => setTimeout(r, 500));
    watching = false;
    document.title = 'left ' + way;
    await new Promise((r) => setTimeout(r, 100));
    figures[way] = { longest: Math.round(longest), shown: Math.round(shown), nodes: d.body.getElementsByTagName('*').length };
  }
  document.title = 'done ' + JSON.stringify(figures);
})();
"""


def opened(text):
    """Elements the text opens, counted as the reader counts them."""
    return len(re.findall(r"<[a-zA-Z]", text))


def newsletter(size, elements):
    """The newsletter of the browser tests: tables in tables, inline styles, links."""
    head = "<html><head><style>td { font-size: 14px }</style></head><body><table><tr><td>"
    items, total, count, i = [], 0, opened(head), 0
    while True:
        item = (f'<table style="width:100%" role="presentation"><tr><td style="padding:4px"><a href="https://example.org/item/{i}" '
                f'style="color:#1a4c8b">Item {i}</a><p style="font-family:Georgia,serif;margin:0">Quarterly figures and a long '
                f'line of words for the report, part {i}.</p></td></tr></table>')
        if total + len(item) > size or count + opened(item) > elements:
            break
        items.append(item)
        total += len(item)
        count += opened(item)
        i += 1
    return head + "".join(items) + "</td></tr></table></body></html>"


def mail_of(shape, size, elements):
    if shape == "links":
        return "".join(f'<a href="https://example.org/{i}">link {i}</a> ' for i in range(elements))
    if shape == "text":
        words = "Quarterly figures and a long line of words for the report. "
        return "<p>" + (words * (size // len(words) + 1))[:size] + "</p>"
    return newsletter(size, elements)


def bundle():
    esbuild = os.path.join(UI, "node_modules", ".bin", "esbuild")
    done = subprocess.run([esbuild, "--bundle", "--format=iife", "--loader=ts"], input=ENTRY.encode(), cwd=UI,
                          capture_output=True, check=True)
    return done.stdout.decode()


def serve(page):
    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def web_threads():
    """CPU time of each thread of this program's web processes, by thread name, and the time their
    main threads waited for a core (ms)."""
    found = subprocess.run(["pgrep", "-P", str(os.getpid()), "-f", "WebKitWebProcess"], capture_output=True, text=True)
    cpu, waited = {}, 0.0
    for pid in found.stdout.split():
        try:
            waited += int(open(f"/proc/{pid}/task/{pid}/schedstat").read().split()[1]) / 1e6
            for tid in os.listdir(f"/proc/{pid}/task"):
                stat = open(f"/proc/{pid}/task/{tid}/stat").read()
                name = "main" if tid == pid else stat[stat.index("(") + 1:stat.rindex(")")]
                fields = stat[stat.rindex(")") + 2:].split()
                cpu[name] = cpu.get(name, 0) + (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return cpu, waited


def measure_once(url, mail, acceleration=None, timeout_s=120):
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import GLib, Gtk, WebKit2

    data = WebKit2.WebsiteDataManager.new_ephemeral()
    context = WebKit2.WebContext.new_with_website_data_manager(data)
    settings, _ = settings_for(WebKit2, acceleration)
    view = WebKit2.WebView(web_context=context, settings=settings)
    window = Gtk.Window()
    window.set_default_size(1200, 800)
    window.add(view)
    window.show_all()
    result = {}
    loop = GLib.MainLoop()

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            view.evaluate_javascript(MEASURE.replace("MAIL", json.dumps(mail)), -1, None, None, None, None, None)

    started, threads = {}, {}

    def poll():
        title = view.get_title() or ""
        if title.startswith("way ") and title[4:] not in started:
            started[title[4:]] = web_threads()
        if title.startswith("left ") and title[5:] in started and title[5:] not in threads:
            (cpu0, wait0), (cpu1, wait1) = started[title[5:]], web_threads()
            threads[title[5:]] = {"waited": round(wait1 - wait0),
                                  "cpu": {k: round(v - cpu0.get(k, 0)) for k, v in sorted(cpu1.items(), key=lambda kv: -kv[1] + cpu0.get(kv[0], 0))
                                          if v - cpu0.get(k, 0) >= 20}}
        if title.startswith("done "):
            result.update(json.loads(title[5:]))
            for way, seen in threads.items():
                result[way]["threads"] = seen
            loop.quit()
            return False
        return True

    def give_up():
        loop.quit()
        return False

    view.connect("load-changed", on_load)
    view.load_uri(url)
    GLib.timeout_add(20, poll)
    GLib.timeout_add_seconds(timeout_s, give_up)
    loop.run()
    window.destroy()
    return result or None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--shape", choices=["newsletter", "links", "text"], default="newsletter")
    parser.add_argument("--bytes", type=int, default=1_900_000)
    parser.add_argument("--elements", type=int, default=None)
    add_acceleration_option(parser)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable, *sys.argv])
    page = f"<!doctype html><html><head><title>mail</title></head><body><script>{bundle()}</script></body></html>".encode()
    server = serve(page)
    elements = args.elements if args.elements is not None else (5_000 if args.shape == "links" else 10**9)
    mail = mail_of(args.shape, args.bytes, elements)
    print(f"{args.shape} of {len(mail) / 1e6:.2f} MB, {opened(mail)} elements; "
          f"accelerated compositing {args.acceleration or program_acceleration()}")
    for run in range(1, args.runs + 1):
        load = os.getloadavg()
        figures = measure_once(f"http://127.0.0.1:{server.server_address[1]}/", mail, args.acceleration)
        if not figures:
            print(f"run {run}: no figures within the time allowed (load {load[0]:.2f})")
            continue
        if figures.get("plain"):
            print("past the reader's limits for formatted display: it shows this mail as plain text "
                  "(src/bench/webkit_reader_bench.py --mail 5mb times that)")
            return
        print(f"run {run}: " + "; ".join(f"{way}: longest block {f['longest']} ms, shown in {f['shown']} ms ({f['nodes']} elements)"
                                         for way, f in figures.items() if way != "slices") +
              f"; 25 ms script slices: longest block {figures['slices']['longest']} ms" +
              f" (load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f})", flush=True)
        for way, f in figures.items():
            if "threads" in f:
                t = f["threads"]
                print(f"  {way}: main thread waited {t['waited']} ms for a core; CPU ms by thread: " +
                      ", ".join(f"{name} {ms}" for name, ms in t["cpu"].items()), flush=True)


if __name__ == "__main__":
    main()
