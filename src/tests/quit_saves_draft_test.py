"""Quitting the desktop program never throws away an open, changed composition.

Run inside a private session bus with an unlocked keyring and an X server (see CMakeLists.txt).
A throw-away Dovecot (the engine tests' own) and the engine tests' SMTP server stand in for the
provider. The account is added to the program's data directory by the engine alone first; the
program then starts its own engine on that directory. A message is typed into the composer and
the program is told to quit: with Ctrl+Q, and with SIGTERM as when the session ends. Each time the
draft must be in Dovecot's Drafts folder once the program has ended. The account reaches Dovecot
through the engine tests' fault proxy: on a slow link, where the draft's upload takes longer than
the program's short wait, the quit waits for it and the draft arrives. A terminal's Ctrl+C (SIGINT)
and its closing (SIGHUP) go to the program's whole process group: they quit it as Ctrl+Q does,
the draft saved and a conversation moved to the Trash within its undo time moved on the server, so
the engine must not take the terminal's signal for its own. With the server away (the proxy turning
every connection away), nobody may see the window: Ctrl+C tells the terminal why the message is
not saved and a second one discards it and quits; with a server that takes the upload and never
answers, Ctrl+C says at once that the message is being saved, and a second one while that waits
discards it and quits. After a hang-up the program keeps trying to save, a new start says so, and
once the server is back the draft is saved and everything ends within a few of its tries; keys typed
in the window during the tries all reach the message, which keeps the keyboard, and once someone
typed there the program stays after the server is back until that person quits. Then, with the server stopped,
Ctrl+Q must leave the program running with the composition, the reason and the choice; keeping on
writing keeps the text, and choosing to quit and discard it ends the program, with nothing of the
message left on disk in the clear.
"""
import argparse
import contextlib
import imaplib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from display_session import layout_of, message

TOKEN = "QUITTESTTOKEN2345ABCDEFGHIJ"
BODY = "Written before quitting."
UNSAVED_BODY = "Typed while the server is away, never saved."


def wait_for(check, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    return None


class Lines:
    def __init__(self, stream):
        self.lines = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def has(self, prefix):
        return any(l.startswith(prefix) for l in list(self.lines))



def request(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as answer:
        text = answer.read()
        return json.loads(text) if text else None


def add_account(engine, data_dir, imap_port, smtp_port):
    """The engine alone adds the account and learns its folders, then ends with its input."""
    env = dict(os.environ, VELMORA_DATA_DIR=data_dir, VELMORA_TOKEN=TOKEN)
    proc = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        port = json.loads(proc.stdout.readline())["port"]
        base = f"http://127.0.0.1:{port}"
        server = lambda p: {"host": "127.0.0.1", "port": p, "security": "none"}
        account = request(base, "POST", "/accounts", {
            "name": "Alice", "email": "alice@example.com", "username": "alice", "password": "secret",
            "imap": server(imap_port), "smtp": server(smtp_port)})
        drafts = wait_for(lambda: any(m.get("role") == "drafts" and m["accountId"] == account["id"]
                                      for m in request(base, "GET", "/mailboxes")), 30)
        if not drafts:
            raise RuntimeError("the engine never learnt the Drafts folder")
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def drafts_on_server(dovecot):
    base = os.path.join(os.path.dirname(dovecot["configFile"]), "mail", "alice", "Maildir", ".Drafts")
    found = []
    for sub in ("new", "cur"):
        folder = os.path.join(base, sub)
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                with open(os.path.join(folder, name), "rb") as f:
                    found.append(f.read().decode("utf-8", "replace"))
    return found


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()


def start_and_compose(proc, out, subject, body=BODY):
    """Opens a new message and types it; answers the problem, or None once the page shows it all."""
    if not wait_for(lambda: out.has("PROBE mail-changed"), 60):
        return "the mail window never loaded its mail"
    window = wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^Brisel$"), 20)
    if not window:
        return "no mail window"
    xdo("windowfocus", "--sync", window[0])
    xdo("key", "ctrl+n")
    # Keys reach the page some time after they are sent: type only once the composer has the
    # keyboard, and quit only once the page holds the last word typed, or a quit (SIGTERM above
    # all) could overtake the text it is meant to keep.
    if not wait_for(lambda: (layout_of(out.lines).get("field") or [None])[0] == "compose-to", 30):
        return "the composer never took the keyboard"
    xdo("type", "--delay", "30", "bob@example.com")
    xdo("key", "Tab", "Tab")
    xdo("type", "--delay", "30", subject)
    if not wait_for(lambda: layout_of(out.lines).get("field") == ["compose-subject", subject], 30):
        return "the page never showed the typed subject"
    xdo("key", "Tab")
    xdo("type", "--delay", "30", body)
    if not wait_for(lambda: layout_of(out.lines).get("field") == ["Message", body], 30):
        return "the page never showed the typed message"
    return None


@contextlib.contextmanager
def running(program, env, own_group=False, under=()):
    """The desktop program with its output read line by line; killed if a scenario leaves it running.
    With `own_group` it leads a process group of its own, as a terminal's foreground job does;
    `under` is a command it is started by."""
    proc = subprocess.Popen([*under, program], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            process_group=0 if own_group else None)
    try:
        yield proc, Lines(proc.stdout), Lines(proc.stderr)
    finally:
        if proc.poll() is None:
            if own_group:
                os.killpg(proc.pid, signal.SIGKILL)
            else:
                proc.kill()
            proc.wait()


def deliver(dovecot, subject):
    """A message added to alice's INBOX on the server, as another client would."""
    with imaplib.IMAP4("127.0.0.1", dovecot["plainPort"]) as imap:
        imap.login("alice", "secret")
        imap.append("INBOX", None, None, message(subject, "text/plain", "To be moved to the Trash when quitting.", 5))


def in_folder(dovecot, folder, subject):
    """Whether the server holds a message with this subject in the folder."""
    with imaplib.IMAP4("127.0.0.1", dovecot["plainPort"]) as imap:
        imap.login("alice", "secret")
        imap.select(folder, readonly=True)
        _, found = imap.search(None, "SUBJECT", f'"{subject}"')
        return bool(found[0].split())


def row_box(out, subject):
    for text, box in layout_of(out.lines).get("rows", []):
        if subject in text:
            return box
    return None


def click_page(box):
    """A click in the middle of a box of the mail page."""
    window = xdo("search", "--onlyvisible", "--name", "^Brisel$")
    geometry = dict(line.split("=", 1) for line in xdo("getwindowgeometry", "--shell", window[0]) if "=" in line)
    x, y = int(geometry.get("X", 0)), int(geometry.get("Y", 0))
    xdo("mousemove", str(x + (box[0] + box[2]) // 2), str(y + (box[1] + box[3]) // 2))
    xdo("click", "1")


def trash_within_undo_time(out, subject):
    """Opens the listed conversation and moves it to the Trash with the reader's button, while the
    composer stays open; answers the problem, or None once the row has left the list (the move is
    then in its undo time)."""
    box = wait_for(lambda: row_box(out, subject), 30)
    if not box:
        return "the conversation to move is not listed"
    click_page(box)
    # The reader's toolbar is measured before it is laid out too, as an empty box.
    trash = wait_for(lambda: (lambda b: b if b and b[2] > b[0] else None)(layout_of(out.lines).get("trash")), 10)
    if not trash:
        return "the opened conversation offers no Move to Trash"
    click_page(trash)
    if not wait_for(lambda: row_box(out, subject) is None, 10):
        return "Move to Trash left the conversation in the list"
    return None


def group_signal_quit(program, env, subject, sig, move_subject, dovecot, artefacts):
    """A composition open (and, with `move_subject`, that conversation just moved to the Trash),
    then `sig` to the program's whole process group, as a terminal sends it."""
    name = signal.Signals(sig).name
    with running(program, env, own_group=True) as (proc, out, err):
        problem = start_and_compose(proc, out, subject)
        if problem:
            return problem, out, err
        if move_subject:
            problem = trash_within_undo_time(out, move_subject)
            if problem:
                return problem, out, err
            # Ten seconds of undo time: the move cannot have reached the server yet.
            if not in_folder(dovecot, "INBOX", move_subject):
                return "the move reached the server before its undo time ended", out, err
        subprocess.run(["import", "-window", "root", os.path.join(artefacts, f"before-{name}.png")], check=False)
        os.killpg(proc.pid, sig)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            return f"the program did not end after {name} to its process group", out, err
        if proc.returncode != 0:
            return f"the program ended with status {proc.returncode} after {name} to its process group", out, err
        return None, out, err


def moved_to_trash(dovecot, subject):
    return not in_folder(dovecot, "INBOX", subject) and in_folder(dovecot, "Trash", subject)


def compose_and_quit(program, env, subject, quit_how, artefacts):
    with running(program, env) as (proc, out, err):
        problem = start_and_compose(proc, out, subject)
        if problem:
            return problem, out, err
        subprocess.run(["import", "-window", "root", os.path.join(artefacts, f"before-quit-{quit_how}.png")], check=False)
        if quit_how == "ctrl+q":
            xdo("key", "ctrl+q")
        else:
            proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            return f"the program did not end after {quit_how}", out, err
        return None, out, err


class Proxy:
    """The fault proxy between the engine and Dovecot, driven over its standard input."""

    def __init__(self, program, upstream):
        self.proc = subprocess.Popen([program, str(upstream)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_held(self, seconds):
        """True once the held command is held (the proxy says so), False if it never is."""
        got = []
        reader = threading.Thread(target=lambda: got.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(seconds)
        return bool(got) and got[0].strip() == "held"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=15)


# Longer than the program's short wait for the page (5 s): a save that takes this long is cut by a
# program that does not wait the long time for a page that asked it to.
SLOW_LINK_SECONDS = 8


def slow_save_is_waited_for(program, env, proxy, subject, artefacts):
    """Ctrl+Q while the draft's upload is held back for longer than the short wait: the program
    stays until the upload is let through, and then ends."""
    with running(program, env) as (proc, out, err):
        problem = start_and_compose(proc, out, subject)
        if problem:
            return problem, out, err
        proxy.command("hold APPEND")
        xdo("key", "ctrl+q")
        if not proxy.wait_held(60):
            return "the draft's upload never started after Ctrl+Q", out, err
        try:
            proc.wait(timeout=SLOW_LINK_SECONDS)
            return f"the program ended while the draft was still being saved", out, err
        except subprocess.TimeoutExpired:
            pass
        proxy.command("release")
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            return "the program did not end once the draft was saved", out, err
        return None, out, err


# What the terminal is told when a quit from there finds a message that cannot be saved.
KEPT_SENTENCE = "Brisel is still open because this message isn't saved. Keep writing, or quit and discard it."
SECOND_INTERRUPT = "Press Ctrl+C again within 10 seconds to quit and discard the message."
SAVING = "Saving the message you're writing before Brisel quits. Press Ctrl+C again to quit and discard it."
DISCARDING = "Quitting and discarding the message that isn't saved."
KEPT_AFTER_HANG_UP = "The terminal closed while a message isn't saved"
EARLIER_SAVING = ("is in use by an earlier Brisel that is still saving a message and will quit once the server takes "
                  "it: start Brisel again after that.")
# How long the server stays away while a hung-up program waits to save.
SERVER_AWAY_SECONDS = 20
# A hung-up program tries to save every 5 s: from the server's return to its end takes one try's
# wait, the save and the engine's stop. Tries ten times as far apart end later than this.
SERVER_BACK_TO_END_SECONDS = 20
# Ctrl+C is answered as soon as the page starts saving, long before any time limit of the save.
ANSWERED_AT_ONCE_SECONDS = 10


def group_gone(pgid):
    try:
        os.killpg(pgid, 0)
        return False
    except ProcessLookupError:
        return True


def interrupt_with_server_down(program, env, proxy, subject, move_subject, artefacts):
    """With the server away, Ctrl+C to the group writes the window's sentence and why the save
    failed to the terminal and keeps the program; a second Ctrl+C says it discards the message and
    quits, without waiting for the move in its undo time that cannot be made."""
    with running(program, env, own_group=True) as (proc, out, err):
        problem = start_and_compose(proc, out, subject)
        if problem:
            return problem, out, err
        problem = trash_within_undo_time(out, move_subject)
        if problem:
            return problem, out, err
        proxy.command("down")
        os.killpg(proc.pid, signal.SIGINT)
        if not wait_for(lambda: err.has(SECOND_INTERRUPT) or proc.poll() is not None, 60) or proc.poll() is not None:
            return "Ctrl+C with the server away ended the program, or never told the terminal what to do", out, err
        # The program's own lines, the engine's left out: the sentence, why, and what a second Ctrl+C does.
        own = [l for l in err.lines if not l.startswith("[engine]")]
        at = own.index(SECOND_INTERRUPT)
        if at < 2 or own[at - 2] != KEPT_SENTENCE or not own[at - 1].strip():
            return f"the terminal was not told the window's sentence and why: {own[max(0, at - 2):at + 1]}", out, err
        os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            return "a second Ctrl+C did not quit the program", out, err
        if proc.returncode != 0:
            return f"the program ended with status {proc.returncode} after the second Ctrl+C", out, err
        if not err.has(DISCARDING):
            return "the terminal was not told the message is discarded", out, err
        return None, out, err


def hang_up_with_server_down(program, env, proxy, subject, artefacts):
    """With the server away, a hang-up to the group keeps the program, which tries to save again;
    a new start meanwhile says why it cannot open the mail; once the server is back the draft is
    saved, and the program and everything it started end."""
    with running(program, env, own_group=True) as (proc, out, err):
        problem = start_and_compose(proc, out, subject)
        if problem:
            return problem, out, err
        proxy.command("down")
        away_since = time.monotonic()
        os.killpg(proc.pid, signal.SIGHUP)
        if not wait_for(lambda: err.has(KEPT_AFTER_HANG_UP) or proc.poll() is not None, 60) or proc.poll() is not None:
            return "a hang-up with the server away ended the program, or it never said it keeps the message", out, err
        # Another terminal's start (a session bus of its own, so the running program is not asked to
        # show itself) says once why it cannot open the mail, and ends.
        try:
            second = subprocess.run(["dbus-run-session", "--", program], env=env, capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            return "a new start while an earlier Brisel waits to save did not end", out, err
        said = second.stderr.decode("utf-8", "replace")
        if second.returncode == 0 or said.count("is in use by") != 1 or EARLIER_SAVING not in said:
            print(f"the new start ended with {second.returncode}, saying:\n  " + said[-2000:])
            return "a new start did not say once that an earlier Brisel is still saving a message, then fail", out, err
        if proc.poll() is not None:
            return "the program ended before its message was saved", out, err
        # The server comes back after a while, as a restarted one does.
        time.sleep(max(0.0, away_since + SERVER_AWAY_SECONDS - time.monotonic()))
        proxy.command("up")
        back = time.monotonic()
        try:
            proc.wait(timeout=SERVER_BACK_TO_END_SECONDS)
        except subprocess.TimeoutExpired:
            return f"the program did not end within {SERVER_BACK_TO_END_SECONDS} s of the server's return", out, err
        print(f"     the program ended {time.monotonic() - back:.1f} s after the server's return")
        if proc.returncode != 0:
            return f"the program ended with status {proc.returncode} after saving", out, err
        if not wait_for(lambda: group_gone(proc.pid), 15):
            return "the engine or a web process outlived the program", out, err
        return None, out, err


def interrupt_while_save_hangs(program, env, proxy, subject, artefacts):
    """With a server that takes the draft's upload and never answers, Ctrl+C to the group says at
    once that the message is being saved; a second Ctrl+C while that save waits discards it and quits."""
    with running(program, env, own_group=True) as (proc, out, err):
        problem = start_and_compose(proc, out, subject)
        if problem:
            return problem, out, err
        proxy.command("hold APPEND")
        os.killpg(proc.pid, signal.SIGINT)
        if not proxy.wait_held(60):
            return "the draft's upload never started after Ctrl+C", out, err
        if not wait_for(lambda: err.has(SAVING), ANSWERED_AT_ONCE_SECONDS):
            return "Ctrl+C with the server hanging told the terminal nothing", out, err
        os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            return "a second Ctrl+C while the save waited did not quit the program", out, err
        if proc.returncode != 0:
            return f"the program ended with status {proc.returncode} after the second Ctrl+C", out, err
        if not err.has(DISCARDING):
            return "the terminal was not told the message is discarded", out, err
        return None, out, err


# Typed into the message while a hung-up program tries to save, spaces among the keys.
TYPED_DURING_TRIES = " Typed on in the window while the program tries to save."


def keep_writing_after_hang_up(program, env, proxy, dovecot, subject, artefacts):
    """With the server away, a hang-up to the group; keys typed in the window over several tries all
    reach the message, which keeps the keyboard. Typing there is keeping on writing: the program
    stays after the server is back, and quits, the draft saved, when the person at the window quits."""
    with running(program, env, own_group=True) as (proc, out, err):
        problem = start_and_compose(proc, out, subject)
        if problem:
            return problem, out, err
        proxy.command("down")
        os.killpg(proc.pid, signal.SIGHUP)
        if not wait_for(lambda: err.has(KEPT_AFTER_HANG_UP) or proc.poll() is not None, 60) or proc.poll() is not None:
            return "a hang-up with the server away ended the program, or it never said it keeps the message", out, err
        # 120 ms a key: the keys span more than one try, 5 s apart.
        xdo("type", "--delay", "120", TYPED_DURING_TRIES)
        whole = BODY + TYPED_DURING_TRIES
        if not wait_for(lambda: layout_of(out.lines).get("field") == ["Message", whole], 30):
            subprocess.run(["import", "-window", "root", os.path.join(artefacts, "typed-during-tries.png")], check=False)
            return f"keys typed during the tries were lost or went elsewhere: {layout_of(out.lines).get('field')}", out, err
        proxy.command("up")
        # Had the tries gone on, the next one would save and quit within this time.
        try:
            proc.wait(timeout=SERVER_BACK_TO_END_SECONDS)
            return "the program quit after the server was back although someone kept writing", out, err
        except subprocess.TimeoutExpired:
            pass
        xdo("key", "ctrl+q")
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            return "Ctrl+Q at the window did not quit the program once the server was back", out, err
        # The draft's text as words, whatever line breaks its encoding added.
        words = lambda d: " ".join(d.replace("\r\n", "\n").replace("=\n", "").split())
        saved = [words(d) for d in drafts_on_server(dovecot) if subject in d]
        if not any(words(BODY + TYPED_DURING_TRIES) in d for d in saved):
            return "the draft saved at the quit lacks what was typed during the tries", out, err
        return None, out, err


def offered_choice(out):
    """The composer's quit choice has the keyboard, under the reason the message was not saved."""
    layout = layout_of(out.lines)
    return layout.get("button") == "Keep writing" and bool(layout.get("alerts"))


def files_holding(root, text):
    needle = text.encode()
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    if needle in f.read():
                        found.append(path)
            except OSError:
                pass
    return found


def unsaved_composition_survives_quit(program, env, stop_server, subject, artefacts):
    """With the server gone, Ctrl+Q keeps the program and the text; the discard choice quits."""
    with running(program, env) as (proc, out, err):
        problem = start_and_compose(proc, out, subject, UNSAVED_BODY)
        if problem:
            return problem, out, err
        stop_server()
        xdo("key", "ctrl+q")
        if not wait_for(lambda: offered_choice(out) or proc.poll() is not None, 60) or proc.poll() is not None:
            return "Ctrl+Q ended the program, and the message that could not be saved with it", out, err
        subprocess.run(["import", "-window", "root", os.path.join(artefacts, "quit-kept-unsaved.png")], check=False)
        # Keep writing: the text is still there, and the program still answers.
        xdo("key", "Return")
        if not wait_for(lambda: layout_of(out.lines).get("field") == ["Message", UNSAVED_BODY], 30):
            return "keeping on writing did not bring back the typed message", out, err
        if proc.poll() is not None:
            return "the program ended although the message could not be saved", out, err
        xdo("key", "ctrl+q")
        if not wait_for(lambda: offered_choice(out) or proc.poll() is not None, 60) or proc.poll() is not None:
            return "a second Ctrl+Q ended the program, and the message that could not be saved with it", out, err
        xdo("key", "Tab")
        if not wait_for(lambda: layout_of(out.lines).get("button") == "Quit and discard", 30):
            return "the discard choice never took the keyboard", out, err
        xdo("key", "Return")
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            return "choosing to quit and discard the message did not end the program", out, err
        return None, out, err


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--dovecot", required=True)
    parser.add_argument("--smtp-server", required=True)
    parser.add_argument("--fault-proxy", required=True)
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="velmora-quit-")
    dovecot_proc = subprocess.Popen([args.dovecot], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    smtp = None
    proxy = None
    failures = []
    try:
        dovecot = json.loads(dovecot_proc.stdout.readline())
        os.makedirs(os.path.join(scratch, "spool"))
        # The server listens on a port the system picks and reports it once it accepts connections.
        smtp = subprocess.Popen(["/usr/bin/python3", args.smtp_server, "--mode", "plain",
                                 "--spool", os.path.join(scratch, "spool"), "--user", "alice", "--password", "secret"],
                                stdout=subprocess.PIPE)
        smtp_port = int(smtp.stdout.readline())
        data_home = os.path.join(scratch, "data")
        proxy = Proxy(args.fault_proxy, dovecot["plainPort"])
        add_account(args.engine, os.path.join(data_home, "dev.velmora.local"), proxy.port, smtp_port)
        move_subject = "Moved just before quitting"
        deliver(dovecot, move_subject)
        # Everything the program writes stays under the scratch folder, to be searched afterwards.
        env = dict(os.environ, XDG_DATA_HOME=data_home, XDG_CACHE_HOME=os.path.join(scratch, "cache"),
                   XDG_CONFIG_HOME=os.path.join(scratch, "config"))
        for quit_how in ("ctrl+q", "sigterm"):
            subject = f"Kept when quitting by {quit_how}"
            problem, out, err = compose_and_quit(args.program, env, subject, quit_how, args.artefacts)
            if problem is None and not any(subject in d for d in drafts_on_server(dovecot)):
                problem = f"no draft on the server after {quit_how}"
            if problem:
                failures.append(problem)
                print("standard output of the program:\n  " + "\n  ".join(out.lines[-30:]))
                print("standard error of the program:\n  " + "\n  ".join(err.lines[-30:]))
            else:
                print(f"ok   a changed composition survives {quit_how} as a draft on the server")

        # The signals a terminal sends to its foreground job: Ctrl+C, and closing the terminal.
        for sig, moved in ((signal.SIGINT, move_subject), (signal.SIGHUP, None)):
            name = signal.Signals(sig).name
            subject = f"Kept when quitting by {name} to the group"
            problem, out, err = group_signal_quit(args.program, env, subject, sig, moved, dovecot, args.artefacts)
            if problem is None and not any(subject in d for d in drafts_on_server(dovecot)):
                problem = f"no draft on the server after {name} to the program's process group"
            # The quit hands the move to the engine, which makes it on the server before it ends.
            if problem is None and moved and not moved_to_trash(dovecot, moved):
                problem = f"the conversation moved within its undo time is not in the Trash after {name}"
            if problem:
                failures.append(problem)
                print("standard output of the program:\n  " + "\n  ".join(out.lines[-30:]))
                print("standard error of the program:\n  " + "\n  ".join(err.lines[-30:]))
            else:
                print(f"ok   {name} to the program's process group saves the composition"
                      + (" and makes the move in its undo time" if moved else ""))

        subject = "Kept on a slow link"
        problem, out, err = slow_save_is_waited_for(args.program, env, proxy, subject, args.artefacts)
        if problem is None and not any(subject in d for d in drafts_on_server(dovecot)):
            problem = "no draft on the server after a save on a slow link"
        if problem:
            failures.append(problem)
            print("standard output of the program:\n  " + "\n  ".join(out.lines[-30:]))
            print("standard error of the program:\n  " + "\n  ".join(err.lines[-30:]))
        else:
            print("ok   a quit waits for a draft saved on a slow link")

        subject = "Discarded while its save hangs"
        problem, out, err = interrupt_while_save_hangs(args.program, env, proxy, subject, args.artefacts)
        proxy.command("release")
        if problem:
            failures.append(problem)
            print("standard output of the program:\n  " + "\n  ".join(out.lines[-30:]))
            print("standard error of the program:\n  " + "\n  ".join(err.lines[-30:]))
        else:
            print("ok   Ctrl+C with the server hanging says the message is being saved, and a second one discards and quits")

        # A quit from the terminal while the server is away, where nobody may see the window.
        subject = "Discarded by a second Ctrl+C"
        away_move = "Moved while the server is away"
        deliver(dovecot, away_move)
        problem, out, err = interrupt_with_server_down(args.program, env, proxy, subject, away_move, args.artefacts)
        proxy.command("up")
        if problem is None and any(subject in d for d in drafts_on_server(dovecot)):
            problem = "the message discarded by a second Ctrl+C reached the Drafts folder"
        if problem is None and not in_folder(dovecot, "INBOX", away_move):
            problem = "the move made while the server was away reached it anyway"
        if problem:
            failures.append(problem)
            print("standard output of the program:\n  " + "\n  ".join(out.lines[-30:]))
            print("standard error of the program:\n  " + "\n  ".join(err.lines[-30:]))
        else:
            print("ok   Ctrl+C with the server away tells the terminal why, and a second one discards and quits")

        subject = "Saved once the server is back after a hang-up"
        problem, out, err = hang_up_with_server_down(args.program, env, proxy, subject, args.artefacts)
        proxy.command("up")
        if problem is None and not any(subject in d for d in drafts_on_server(dovecot)):
            problem = "no draft on the server after the hang-up and the server's return"
        # The move kept in the store when the server was away goes at the next start.
        if problem is None and not moved_to_trash(dovecot, away_move):
            problem = "the move kept while the server was away was not made at the next start"
        if problem:
            failures.append(problem)
            print("standard output of the program:\n  " + "\n  ".join(out.lines[-30:]))
            print("standard error of the program:\n  " + "\n  ".join(err.lines[-30:]))
        else:
            print("ok   a hang-up with the server away keeps the message until the server takes it, then quits")

        subject = "Kept writing after a hang-up"
        problem, out, err = keep_writing_after_hang_up(args.program, env, proxy, dovecot, subject, args.artefacts)
        proxy.command("up")
        if problem:
            failures.append(problem)
            print("standard output of the program:\n  " + "\n  ".join(out.lines[-30:]))
            print("standard error of the program:\n  " + "\n  ".join(err.lines[-30:]))
        else:
            print("ok   keys typed after a hang-up reach the message, and the program stays until the writer quits")

        def stop_server():
            dovecot_proc.stdin.close()
            dovecot_proc.wait(timeout=15)

        subject = "Kept while the server is away"
        problem, out, err = unsaved_composition_survives_quit(args.program, env, stop_server, subject, args.artefacts)
        if problem is None and any(subject in d for d in drafts_on_server(dovecot)):
            problem = "the discarded message reached the Drafts folder"
        if problem is None:
            clear = [f for folder in (data_home, os.path.join(scratch, "cache"), os.path.join(scratch, "config"))
                     for f in files_holding(folder, UNSAVED_BODY)]
            if clear:
                problem = "the message was written to disk in the clear: " + ", ".join(clear)
        if problem:
            failures.append(problem)
            print("standard output of the program:\n  " + "\n  ".join(out.lines[-30:]))
            print("standard error of the program:\n  " + "\n  ".join(err.lines[-30:]))
        else:
            print("ok   Ctrl+Q keeps a message that cannot be saved until the user discards it")
    finally:
        if proxy:
            proxy.stop()
        if smtp:
            smtp.terminate()
            smtp.wait()
        if dovecot_proc.poll() is None:
            dovecot_proc.stdin.close()
            dovecot_proc.wait(timeout=15)
        shutil.rmtree(scratch, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
