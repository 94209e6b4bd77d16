#!/usr/bin/python3
"""Launch to first rows of the desktop program itself, with an inbox of 20,000 conversations: a
Dovecot account of the bench's own filled with that many messages, added the way the top-level
README says (the engine alone on the program's store) and synced, then the program's test build
started again and again, each time timed from the launch to the frame that draws the list's first
rows (its page reports that frame). Each start is a new process with its own engine; the files it
reads are in the system's cache after the first. A benchmark, not a test: it prints its figures and
the machine's load.

    /usr/bin/python3 src/bench/desktop_start_bench.py [--runs 5] [--threads 20000]
        [--program build/src/tests/ui-app/velmora_ui_probe] [--engine build/engine/velmora-engine]
        [--compare OTHER_PROGRAM]

With --compare, each run launches the other build of the program too (with its own engine beside
it), alternating which goes first, so two builds are measured on the same store and load.

Runs itself under a private session bus with an unlocked keyring (the engine keeps its key there)
and under xvfb-run when there is no display.
"""
import argparse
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


def start_once(program, engine, env, timeout_s=120):
    """Milliseconds from the launch to the first rows drawn, or None."""
    launched = time.time() * 1000
    window = Window(program, env)
    try:
        seen = wait_for(lambda: window.last("first-rows"), timeout_s, 0.02)
        return float(seen) - launched if seen else None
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
        os.execv(KEYRING, [KEYRING, "xvfb-run", "-a", "-s", "-screen 0 1400x900x24", sys.executable, *sys.argv, "--in-session"])

    scratch = tempfile.mkdtemp(prefix="velmora-start-bench-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "data"))
    for key in [k for k in env if k.startswith("VELMORA_")]:
        del env[key]
    account = MailAccount()
    try:
        fill_and_sync(args, env, account)
        programs = [args.program] + ([args.compare] if args.compare else [])
        for run in range(1, args.runs + 1):
            for program in programs if run % 2 else programs[::-1]:
                load = os.getloadavg()
                engine = os.path.join(os.path.dirname(program), "velmora-engine")
                took = start_once(program, engine, env)
                shown = f"{took:.0f} ms" if took is not None else "not within the time allowed"
                which = f" {program}" if args.compare else ""
                print(f"run {run}{which}: launch to first rows {shown} (load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f})",
                      flush=True)
    finally:
        account.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
