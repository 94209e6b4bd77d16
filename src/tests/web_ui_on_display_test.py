"""The desktop program with the built web UI on a virtual display.

Run inside a private session bus with an unlocked keyring and an X server (see CMakeLists.txt).
The test build of the program writes its pages' console messages, failures and policy refusals to
standard output. A fresh data directory has no accounts, so the mail window must load its mail
from the engine and show the empty state, with nothing reported on the way.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

EMPTY_STATE = "No accounts yet Add an IMAP account to bring its mail here."
PROBLEM_PREFIXES = ("console.error: ", "console.warn: ", "page error: ", "policy violation: ")


def read_lines(stream, into):
    for raw in stream:
        into.append(raw.decode("utf-8", "replace").rstrip("\n"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="velmora-web-ui-")
    out, err = [], []
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "data"))
    proc = subprocess.Popen([args.program], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    threading.Thread(target=read_lines, args=(proc.stdout, out), daemon=True).start()
    threading.Thread(target=read_lines, args=(proc.stderr, err), daemon=True).start()
    failures = []
    try:
        # The list shows a loading line until its first answer arrives; wait for the settled page.
        loaded = None
        settled = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and settled is None:
            changes = [l for l in list(out) if l.startswith("PROBE mail-changed ")]
            loaded = changes[-1] if changes else None
            settled = next((l for l in changes if EMPTY_STATE in l), None)
            time.sleep(0.1)
        if loaded is None:
            failures.append("the mail window never finished loading its mail from the engine")
        elif settled is None:
            failures.append(f"the empty state is not shown: {loaded}")
        # Anything reported soon after the first load counts too (the event stream, the badge).
        time.sleep(2)
        problems = [l for l in list(out) if l.startswith(PROBLEM_PREFIXES)]
        if problems:
            failures.append("the pages reported problems:\n  " + "\n  ".join(problems))
        os.makedirs(args.artefacts, exist_ok=True)
        shot = os.path.join(args.artefacts, "web-ui-empty-state.png")
        subprocess.run(["import", "-window", "root", shot], check=False)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    if failures:
        print("standard output of the program:\n  " + "\n  ".join(out[-40:]))
        print("standard error of the program:\n  " + "\n  ".join(err[-40:]))
        sys.exit(1)
    print("ok   the mail window shows the empty state of a fresh data directory without errors")


if __name__ == "__main__":
    main()
