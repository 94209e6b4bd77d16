"""What the notification service receives for a previewed message whose sender and subject hold
markup: the summary as it was given (plain text by the notification standard), the body escaped,
since services read the body as markup.

Run inside a private session bus (see CMakeLists.txt): the test owns the bus's notification
service (desktop_bus.NotificationServer) and has notify_probe show each notification the way the
program does.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from desktop_bus import NotificationServer  # noqa: E402

# title and body as the page hands them over (sender; subject and snippet) | what the service gets
CASES = [
    (("Ann & Bob", "<b>x</b> &\nsee <a href=\"https://evil.example/\">this</a>"),
     ("Ann & Bob", "&lt;b&gt;x&lt;/b&gt; &amp;\nsee &lt;a href=\"https://evil.example/\"&gt;this&lt;/a&gt;")),
    (("<i>Carol</i>", "Lunch on Monday"), ("<i>Carol</i>", "Lunch on Monday")),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    args = parser.parse_args()
    notes = NotificationServer()
    failed = []
    try:
        for (title, body), want in CASES:
            before = len(notes.recorded())
            run = subprocess.run([args.probe, title, body], capture_output=True, text=True, timeout=30)
            got = [(n["title"], n["body"]) for n in notes.recorded()[before:]]
            if run.returncode != 0 or got != [want]:
                failed.append(f"{title!r} / {body!r}: exit {run.returncode} {run.stderr.strip()!r}, received {got}, "
                              f"wanted {[want]}")
    finally:
        notes.stop()
    for f in failed:
        print("FAILED:", f)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
