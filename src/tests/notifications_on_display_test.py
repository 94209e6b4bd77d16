"""New mail reaches the desktop: notification, launcher badge and urgency hint, on a virtual display.

Run inside a private session bus with an unlocked keyring and an X server (see CMakeLists.txt).
The test owns the session bus's notification service and records what the program asks of it,
and records the launcher-entry updates broadcast on the bus. A Dovecot account of the test's own
is added the README's way, its one message already read. With another window focused, a message
delivered to Dovecot gives exactly one notification, with the new-mail sound, the desktop entry
and a default action; the launcher count becomes 1 and the window asks for attention until it is
focused. With the mail window closed (hidden) the next message gives one notification too, and
clicking it brings the window back; opening the messages brings the count back to 0. The desktop
entry that scripts/run.sh installs names the window's class.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from desktop_bus import LauncherEntries, NotificationServer  # noqa: E402
from display_session import Window, add_account_by_recipe, check, click_at, failures, message, wait_for  # noqa: E402
from mail_account import MailAccount  # noqa: E402

APP_URI = "application://dev.velmora.local.desktop"
INSTALL_ENTRY = os.path.join(HERE, "..", "..", "scripts", "install-desktop-entry.sh")
URGENCY_HINT = 1 << 8  # XUrgencyHint in the flags of WM_HINTS


def xprop(wid, name):
    return subprocess.run(["xprop", "-id", wid, name], capture_output=True, text=True).stdout.strip()


def window_class(wid):
    """The class half of WM_CLASS ("instance", "Class")."""
    text = xprop(wid, "WM_CLASS")
    parts = text.split("=", 1)[-1].split(",")
    return parts[1].strip().strip('"') if len(parts) == 2 else None


def urgent(wid):
    text = subprocess.run(["xprop", "-id", wid, "-notype", "-f", "WM_HINTS", "32c", " $0", "WM_HINTS"],
                          capture_output=True, text=True).stdout.split()
    return len(text) >= 2 and text[1].isdigit() and bool(int(text[1]) & URGENCY_HINT)


def visible(wid):
    run = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Brisel$"], capture_output=True, text=True)
    return str(int(wid, 0)) in run.stdout.split()


def badge_counts(launcher):
    return [(props.get("count"), props.get("count-visible")) for app, props in launcher.recorded() if app == APP_URI]


def desktop_entry(program, env):
    run = subprocess.run(["bash", INSTALL_ENTRY, program], env=env, capture_output=True, text=True)
    check(run.returncode == 0, f"the desktop entry installs ({run.stderr.strip()})")
    path = os.path.join(env["XDG_DATA_HOME"], "applications", "dev.velmora.local.desktop")
    entry = {}
    if os.path.exists(path):
        for line in open(path, encoding="utf-8"):
            if "=" in line:
                key, value = line.rstrip("\n").split("=", 1)
                entry[key] = value
    check(entry.get("Exec") == f'"{os.path.realpath(program)}"' or entry.get("Exec") == f'"{program}"',
          f"it starts the program: {entry.get('Exec')}")
    check(os.path.exists(os.path.join(env["XDG_DATA_HOME"], "icons", "hicolor", "128x128", "apps",
                                      "dev.velmora.local.png")), "its icon is installed")
    return entry


def focus_elsewhere():
    """Gives the keyboard focus to the root window, as clicking another program's window would."""
    info = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
    root = info.split("Window id:", 1)[1].split()[0]
    subprocess.run(["xdotool", "windowfocus", root], check=False)


def one_notification(notes, before, what):
    """Waits for the notification a delivery gives and then a while longer for a second one."""
    if not check(bool(wait_for(lambda: notes.recorded()[before:], 90, 0.2)), f"{what} gives a notification"):
        return None
    time.sleep(4)
    shown = notes.recorded()[before:]
    check(len(shown) == 1, f"exactly one: {[(n['title'], n['body']) for n in shown]}")
    return shown[0]


def new_mail_in_background(window, wid, account, notes, launcher):
    check(bool(wait_for(lambda: (0, False) in badge_counts(launcher), 30)),
          f"with all mail read the launcher count is 0 and hidden: {badge_counts(launcher)}")
    focus_elsewhere()
    time.sleep(1)
    before = len(notes.recorded())
    account.deliver("2.news", message("Fresh news", "text/plain", "Something happened.", 0))
    note = one_notification(notes, before, "mail delivered while another window has the focus")
    if not note:
        return
    hints = note["hints"]
    check((note["app"], note["title"], note["body"]) == ("Brisel", "Brisel", "You have new mail."),
          f"without previews it names no message: {(note['app'], note['title'], note['body'])}")
    check(hints.get("sound-name") == "message-new-email" and "suppress-sound" not in hints,
          f"with sound on it plays the new-mail sound: {hints}")
    check(hints.get("desktop-entry") == "dev.velmora.local", "it names the desktop entry")
    check(note["actions"][:1] == ["default"], f"it has a default action: {note['actions']}")
    check(bool(wait_for(lambda: (1, True) in badge_counts(launcher), 30)),
          f"the launcher count shows the unread message: {badge_counts(launcher)}")
    check(bool(wait_for(lambda: urgent(wid), 10)), "the inactive window asks for attention (urgency hint)")
    subprocess.run(["xdotool", "windowfocus", wid], check=False)
    check(bool(wait_for(lambda: not urgent(wid), 10)), "once active it no longer asks for attention")


def new_mail_while_hidden(window, wid, account, notes, launcher, send_close):
    subprocess.run([send_close, wid], check=False)
    if not check(bool(wait_for(lambda: not visible(wid), 10)), "closing the mail window hides it"):
        return
    before = len(notes.recorded())
    account.deliver("3.more", message("More news", "text/plain", "Something else happened.", 0))
    note = one_notification(notes, before, "mail delivered while the window is hidden")
    if not note:
        return
    check(bool(wait_for(lambda: (2, True) in badge_counts(launcher), 30)),
          f"the launcher count shows both unread messages: {badge_counts(launcher)}")
    notes.click(note["id"])
    check(bool(wait_for(lambda: visible(wid), 10)), "clicking the notification shows the mail window")
    check(bool(wait_for(lambda: not urgent(wid), 10)), "which, active, does not ask for attention")
    seen = len(launcher.recorded())
    for subject in ("Fresh news", "More news"):
        row = wait_for(lambda: window.row(subject), 30)
        if not check(row is not None, f"{subject} is listed"):
            return
        click_at(window, row[0] + 60, (row[1] + row[3]) // 2)
        time.sleep(1)
    later = lambda: [c for app, c in launcher.recorded()[seen:] if app == APP_URI]
    check(bool(wait_for(lambda: any(c.get("count") == 0 and c.get("count-visible") is False for c in later()), 30)),
          f"opening them brings the launcher count back to 0: {badge_counts(launcher)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--send-close", required=True)
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="velmora-notifications-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "data"))
    for key in [k for k in env if k.startswith("VELMORA_")]:
        del env[key]
    notes = NotificationServer()
    launcher = LauncherEntries()
    account = MailAccount()
    account.deliver("1.welcome", message("Welcome aboard", "text/plain", "Glad you are here.", 5), seen=True)
    window = None
    try:
        entry = desktop_entry(args.program, env)
        account.start()
        if add_account_by_recipe(args.engine, env, account, threads=1):
            window = Window(args.program, env)
            shown = wait_for(lambda: "Welcome aboard" in (window.last("mail-changed") or ""), 60, 0.2)
            wid = wait_for(window.window_id, 10)
            if check(bool(shown and wid), "the mail window shows the account's mail"):
                check(window_class(wid) == entry.get("StartupWMClass"),
                      f"the entry's StartupWMClass names the window's class ({window_class(wid)})")
                check("dev.velmora.local" in xprop(wid, "_GTK_APPLICATION_ID"), "the window carries the app id")
                new_mail_in_background(window, wid, account, notes, launcher)
                new_mail_while_hidden(window, wid, account, notes, launcher, args.send_close)
    finally:
        if window:
            window.stop()
        account.stop()
        notes.stop()
        launcher.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        if window:
            print("page output:\n  " + "\n  ".join([l for l in window.out if not l.startswith("PROBE layout")][-30:]))
        print(f"{len(failures)} check(s) failed", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
