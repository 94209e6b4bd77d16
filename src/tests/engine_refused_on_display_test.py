"""The desktop program whose engine cannot start, on a virtual display.

Run inside a private session bus with an unlocked keyring and an X server (see CMakeLists.txt).
An engine started alone (the README's recipe) holds the program's data folder; the program's own
engine is then refused. The mail window must say why in the engine's words, where the list would
otherwise claim there are no accounts, and the engine already there must keep serving.
"""
import argparse
import os
import shutil
import sys
import tempfile

from display_session import Engine, Window, check, failures, wait_for


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--engine", required=True)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="velmora-engine-refused-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "data"))
    for key in [k for k in env if k.startswith("VELMORA_")]:
        del env[key]
    engine = window = None
    try:
        engine = Engine(args.engine, env)
        folder = os.path.join(scratch, "data", "dev.velmora.local")
        sentence = (f"The mail folder {folder} is in use by another Brisel engine (process {engine.proc.pid}). "
                    "Quit Brisel first.")
        window = Window(args.program, env)
        shown = wait_for(lambda: any(sentence in a for a in window.layout().get("alerts", [])), 60, 0.2)
        check(shown, f"the mail window says why its engine did not start: {window.layout().get('alerts')}")
        check(window.layout().get("rows") == [], "and lists no conversations")
        status, _ = engine.request("GET", "/accounts")
        check(status == 200, "the engine that holds the folder keeps serving")
    finally:
        if window:
            window.stop()
        if engine:
            engine.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        if window:
            print("standard output of the program:\n  " + "\n  ".join(window.out[-40:]))
        sys.exit(1)


if __name__ == "__main__":
    main()
