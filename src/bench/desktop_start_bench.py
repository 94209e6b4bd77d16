#!/usr/bin/python3
"""Launch to first rows of the desktop program itself, with an inbox of 20,000 conversations: a
Dovecot account of the bench's own filled with that many messages, added the way the top-level
README says (the engine alone on the program's store) and synced, then the program's test build
started again and again, each time timed from the launch to the frame that draws the list's first
rows (its page reports that frame), with the steps in between: the program's own (its
`main`, the toolkit up, the engine started, the mail window made, the engine's handshake) and its
page's (the document in, its scripts in, the first list asked for and answered). Each start is a new process with its own engine; the files it
reads are in the system's cache after the first. A benchmark, not a test: it prints its figures and
the machine's load.

    /usr/bin/python3 src/bench/desktop_start_bench.py [--runs 5] [--threads 20000]
        [--program build/src/tests/ui-app/velmora_ui_probe] [--engine build/engine/velmora-engine]
        [--compare OTHER_PROGRAM]

With --compare, each run launches the other build of the program too (with its own engine beside
it), alternating which goes first, so two builds are measured on the same store and load. Given
build/src/bare_view_start, the other is the floor under the program's start here: a program with
one web view showing one line of text, timed to its first frame the same way.

Runs itself under a private session bus with an unlocked keyring (the engine keeps its key there)
and under xvfb-run when there is no display.
"""
import argparse
import json
import statistics
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "src", "tests"))
from display_session import Engine, Window, wait_for  # noqa: E402
from mail_account import MailAccount  # noqa: E402
from process_times import process_starts, process_table, tree_time  # noqa: E402

KEYRING = os.path.join(ROOT, "engine", "core", "keys", "tests", "with_keyring.sh")


def message(i, minutes_ago):
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(time.time() - minutes_ago * 60))
    return (f"From: Sender {i % 97} <s{i % 97}@example.org>\r\nTo: Alice <alice@example.com>\r\n"
            f"Subject: Generated conversation {i}\r\nDate: {date}\r\nMessage-ID: <c{i}@example.org>\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            f"A line of text that stands for the first words of message {i}.\r\n").encode()


def fill_and_sync(args, env, account):
    """The account's inbox holds `threads` conversations, a year of them, all in the program's store."""
    minutes = 365 * 24 * 60
    for i in range(args.threads):
        account.deliver(f"{i}.gen", message(i, minutes * i // args.threads), seen=i % 3 != 0)
    account.start()
    engine = Engine(args.engine, env)
    try:
        status, answer = engine.request("POST", "/accounts", account.form())
        if status != 200:
            raise RuntimeError(f"the account was not added ({status}: {answer})")
        started = time.monotonic()
        synced = wait_for(lambda: len(engine.request("GET", "/threads?account=all&key=inbox")[1] or []) >= args.threads,
                          1800, 2)
        if not synced:
            raise RuntimeError("the inbox did not fill")
        print(f"{args.threads} conversations synced in {time.monotonic() - started:.0f} s", flush=True)
    finally:
        engine.stop()


def engines_running(engine):
    """Processes of this engine program still running."""
    real = os.path.realpath(engine)
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.path.realpath(f"/proc/{entry}/exe") == real:
                found.append(entry)
        except OSError:
            pass
    return found


def processor_time(root):
    """Processor milliseconds used so far by `root` and each process under it, by program name."""
    table = process_table()
    used = {}
    for pid, (parent, name, ms) in table.items():
        at = pid
        while at in table and at != root:
            at = table[at][0]
        if at == root:
            used[name] = used.get(name, 0) + ms
    return used


def processes_started(root):
    """When each program under `root` first started (the web and network processes, the engine), in
    ms after `root` itself started, which is the launch: the kernel keeps both in 10 ms ticks."""
    table = process_starts()
    if root not in table:
        return {}
    started = {}
    for pid, (parent, name, at) in sorted(table.items(), key=lambda p: p[1][2]):
        up = parent
        while up in table and up != root:
            up = table[up][0]
        if up == root and pid != root:
            started.setdefault(f"{name}-started", at - table[root][2])
    return started


def steps_of(window, launched):
    """Each step the program and its page reported, in milliseconds after the launch."""
    steps = {}
    for line in list(window.out):
        if line.startswith("PROBE reached "):
            name, at = line[len("PROBE reached "):].split()
            steps.setdefault(name, float(at) - launched)
        elif line.startswith("PROBE page-steps "):
            for name, at in json.loads(line[len("PROBE page-steps "):]).items():
                if at:
                    steps[name] = at - launched
    return steps


def servers_time(servers):
    """Processor milliseconds used so far by the mail servers (`servers`: their main processes)."""
    return sum(tree_time(pid) for pid in servers)


def start_once(program, engine, env, servers=(), timeout_s=120):
    """Milliseconds from the launch to the first rows drawn (or None), and the steps on the way; the
    processor time used by then, the mail servers' during the launch among it: they run on this
    computer, and what the engine asks of them at its start is done on the same processors."""
    serving = servers_time(servers)
    launched = time.time() * 1000
    window = Window(program, env)
    try:
        seen = wait_for(lambda: window.last("first-rows"), timeout_s, 0.02)
        took = float(seen) - launched if seen else None
        used = processor_time(window.proc.pid)
        if servers:
            used["mail servers"] = max(0.0, servers_time(servers) - serving)
        steps = steps_of(window, launched)
        steps.update(processes_started(window.proc.pid))
        requests = window.last("page-requests")
        if requests:
            # What the page had asked for by then: address, asked and answered in ms of its own clock.
            print("  page requests by then: " + " ".join(f"{n} {a}-{b}" for n, a, b in json.loads(requests)), flush=True)
        if took is not None:
            steps["first-rows"] = took
        return took, steps, used
    finally:
        window.stop()
        # The next launch starts its own engine on the same store: this one's must have ended.
        wait_for(lambda: not engines_running(engine), 20, 0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=20_000)
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "src", "tests", "ui-app", "velmora_ui_probe"))
    parser.add_argument("--engine", default=os.path.join(ROOT, "build", "engine", "velmora-engine"))
    parser.add_argument("--compare", help="another build of the program's test build, launched in turn with it")
    parser.add_argument("--in-session", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.in_session:
        os.execv(KEYRING, [KEYRING, "xvfb-run", "-a", "-s", "-screen 0 1400x900x24 -noreset", sys.executable, *sys.argv, "--in-session"])

    scratch = tempfile.mkdtemp(prefix="velmora-start-bench-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "data"))
    for key in [k for k in env if k.startswith("VELMORA_")]:
        del env[key]
    account = MailAccount()
    try:
        fill_and_sync(args, env, account)
        programs = [args.program] + ([args.compare] if args.compare else [])
        seen = {program: {} for program in programs}
        for run in range(1, args.runs + 1):
            for program in programs if run % 2 else programs[::-1]:
                load = os.getloadavg()
                engine = os.path.join(os.path.dirname(program), "velmora-engine")
                took, steps, used = start_once(program, engine, env, [p.pid for p in account.procs])
                shown = f"{took:.0f} ms" if took is not None else "not within the time allowed"
                which = f" {program}" if args.compare else ""
                print(f"run {run}{which}: launch to first rows {shown} (load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f})",
                      flush=True)
                print("  " + ", ".join(f"{name} {at:.0f}" for name, at in sorted(steps.items(), key=lambda s: s[1])),
                      flush=True)
                print("  processor time by then: " + ", ".join(f"{n} {ms:.0f} ms" for n, ms in sorted(used.items())),
                      flush=True)
                for name, at in steps.items():
                    seen[program].setdefault(name, []).append(at)
        for program in programs:
            which = f" of {program}" if args.compare else ""
            medians = sorted(((statistics.median(v), n) for n, v in seen[program].items()))
            print(f"median steps{which} (ms after the launch): " + ", ".join(f"{n} {m:.0f}" for m, n in medians),
                  flush=True)
    finally:
        account.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
