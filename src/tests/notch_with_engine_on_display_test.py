"""The notch panel with the real engine and the built web UI on a virtual display.

Run inside a private session bus with an unlocked keyring and an X server (see CMakeLists.txt).
A task due today is added through the engine alone (the README's way), then the program starts
and its mail window is closed at once: the hidden page still pushes the panel's snapshot, so the
strip becomes 180×28 with something drawn in it, and resting the pointer on it expands it.
"""
import argparse
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

from display_session import Engine, Window, check, failures, find_window, start_window_manager, wait_for, xwin

SCREEN_W = 1400


def brightest(shot):
    run = subprocess.run(["convert", shot, "-colorspace", "Gray", "-format", "%[fx:maxima]", "info:"],
                         capture_output=True, text=True)
    try:
        return float(run.stdout.strip())
    except ValueError:
        return 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--send-close", required=True)
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="velmora-notch-engine-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "data"))
    for key in [k for k in env if k.startswith("VELMORA_")]:
        del env[key]
    # The program draws without accelerated compositing on this display of its own accord (the
    # photographs read the X server's picture of the window, which accelerated drawing never reaches).
    wm = start_window_manager(scratch)
    window = None
    try:
        engine = Engine(args.engine, env)
        today = datetime.date.today().isoformat()
        status, answer = engine.request("POST", "/tasks", {"title": "Pay the rent", "status": "todo", "dueDate": today})
        check(status == 200, f"the engine adds a task due today ({status}: {answer})")
        check(engine.stop() == 0, "the engine ends when its input ends")

        window = Window(args.program, env)
        mail = wait_for(lambda: find_window("Brisel", visible=True), 30)
        check(bool(mail), "the mail window opens")
        if mail:
            subprocess.run([args.send_close, mail], check=True)
            check(wait_for(lambda: not find_window("Brisel", visible=True), 10), "a close request hides the mail window")
        panel = wait_for(lambda: find_window("Brisel activity"), 30)
        strip = wait_for(lambda: (lambda g: g if g["mapped"] and g["h"] == 28 else None)(xwin(panel)), 45) if panel else None
        check(bool(strip) and (strip["x"], strip["y"], strip["w"]) == ((SCREEN_W - 180) // 2, 0, 180),
              f"with the mail window closed the due task makes the panel a 180×28 strip at the top centre: {strip}")
        if strip:
            shot = os.path.join(args.artefacts, "notch-strip.png")

            def drawn():
                subprocess.run(["import", "-window", "root", "-crop", f"180x28+{strip['x']}+0", "+repage", shot], check=False)
                return brightest(shot) > 0.5

            check(wait_for(drawn, 15, 0.5), f"the strip shows its icon and count ({shot})")
            subprocess.run(["xdotool", "mousemove", str(strip["x"] + 90), "10"], check=True)
            card = wait_for(lambda: (lambda g: g if g["h"] == 360 else None)(xwin(panel)), 10)
            check(bool(card) and card["w"] == 380, f"resting the pointer on the strip expands the panel: {xwin(panel)}")
            subprocess.run(["import", "-window", "root", os.path.join(args.artefacts, "notch-expanded.png")], check=False)
    finally:
        if window:
            window.stop()
        wm.terminate()
        wm.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        if window:
            print("standard output of the program:\n  " + "\n  ".join(window.out[-40:]))
        sys.exit(1)


if __name__ == "__main__":
    main()
