"""A start of the desktop program whose data folder another engine holds, on a virtual display.

Run inside a private session bus with an unlocked keyring and an X server (see CMakeLists.txt).
An engine started alone (the README's recipe) holds the program's data folder, as the engine of a
Brisel started from another terminal does, while that Brisel is in use or still waits to save a
message. The new start says so once, in one sentence that fits which of the two it is, and ends
with a non-zero status instead of keeping a window on a display nobody may see; the engine already
there keeps serving.
"""
import argparse
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile

from display_session import Engine, check, failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--engine", required=True)
    args = parser.parse_args()
    # what holds the folder | whether a program still saving marks it | the sentence after the folder
    cases = [
        ("an engine in use", False,
         "is in use by another Brisel engine (process {pid}): quit that Brisel first, then start Brisel again."),
        ("an engine whose program still saves", True,
         "is in use by an earlier Brisel that is still saving a message and will quit once the server takes it: "
         "start Brisel again after that."),
    ]
    for what, saving, rest in cases:
        scratch = tempfile.mkdtemp(prefix="velmora-engine-refused-")
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "data"))
        for key in [k for k in env if k.startswith("VELMORA_")]:
            del env[key]
        engine = mark = None
        try:
            engine = Engine(args.engine, env)
            folder = os.path.join(scratch, "data", "dev.velmora.local")
            if saving:
                mark = os.open(os.path.join(folder, "saving-before-quit.lock"), os.O_RDWR | os.O_CREAT, 0o600)
                fcntl.lockf(mark, fcntl.LOCK_EX | fcntl.LOCK_NB)
            sentence = f"The mail folder {folder} " + rest.format(pid=engine.proc.pid)
            try:
                start = subprocess.run([args.program], env=env, capture_output=True, timeout=30)
            except subprocess.TimeoutExpired:
                check(False, f"{what}: the new start ends")
                continue
            said = start.stderr.decode("utf-8", "replace")
            check(start.returncode != 0, f"{what}: the new start ends with a non-zero status ({start.returncode})")
            check(sentence in said and said.count("is in use by") == 1,
                  f"{what}: the new start says once why it cannot open the mail:\n  {sentence}\n  said: {said!r}")
            status, _ = engine.request("GET", "/accounts")
            check(status == 200, f"{what}: the engine that holds the folder keeps serving")
        finally:
            if mark is not None:
                os.close(mark)
            if engine:
                engine.stop()
            shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
