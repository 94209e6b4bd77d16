#!/usr/bin/python3
"""A soak trial of the engine's sync on a healthy, busy account, run by hand.

A Dovecot of its own on loopback (the display tests' mail account, in one of three layouts), the
built engine on a fresh data directory with the account added through POST /accounts, and beside
it a second client that behaves like a phone and a mail server at once: every second it toggles
\\Seen or \\Flagged on a random message in the INBOX and in a mailing-list folder, and every 10-15 s
it delivers a new message to the INBOX, about half of them with the list's copy of the same message
(same Message-ID and Date, "[dev] " subject, "X via dev" sender, List-Id, footer) in the list folder,
mostly a moment after the message and sometimes a moment before it.

For the given minutes it records every moment the account's sync state is "error" or carries a
text such as a pause (with the engine's log lines around it), and for every delivered message how
long until GET /threads lists it, whether the list copy joins the same conversation (listed in
both folders, once each) and how often new mail was announced for it; at the end, whether the
read and star marks the other client left are the ones the engine lists. The server is healthy
throughout, so any error, pause, late or missing message is a fault of the engine.

    /usr/bin/python3 scripts/bench/busy_account.py [--layout default|no-condstore|inbox-prefix|all]
        [--minutes 3] [--engine build/engine/velmora-engine] [--seed N] [--keep DIR]

For example, each layout for five minutes against another checkout's build:

    /usr/bin/python3 scripts/bench/busy_account.py --layout all --minutes 5 \\
        --engine ../main/build/engine/velmora-engine --keep /tmp/soak

With --layout all the three layouts run one after the other (three processes with one layout
each run them side by side). --keep writes each run's engine log, event log, state changes and
summary to DIR. Runs itself under a private session bus with an unlocked keyring (the engine keeps
its key there; its in-memory keychain is for demo data only, where no account can be added), like
the other benches. Exit status 1 when a run saw an error, a pause, a message listed late (over
--late seconds), a missing message, a duplicate or marks left different.
"""
import argparse
import http.client
import imaplib
import json
import os
import random
import re
import shutil
import statistics
import sys
import tempfile
import threading
import time
import urllib.parse
from email.utils import format_datetime
from datetime import datetime, timezone

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "src", "tests"))
from display_session import Engine  # noqa: E402
from mail_account import MailAccount  # noqa: E402

KEYRING = os.path.join(ROOT, "engine", "core", "keys", "tests", "with_keyring.sh")

# Dovecot's own capability list less CONDSTORE and QRESYNC, as the sync tests hide them.
WITHOUT_CONDSTORE = ("IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT NAMESPACE UIDPLUS "
                     "LIST-EXTENDED ESEARCH SPECIAL-USE MOVE CHILDREN UNSELECT")
# An older or hosted server's: everything below "INBOX." and few extensions.
PREFIX_CAPABILITY = "IMAP4rev1 LITERAL+ UIDPLUS CHILDREN NAMESPACE IDLE ENABLE"

PREFIX_NAMESPACE = """namespace inbox {
  inbox = yes
  prefix = INBOX.
  separator = .
  mailbox Sent {
    auto = create
  }
  mailbox Trash {
    auto = create
  }
  mailbox Drafts {
    auto = create
  }
}
"""

LAYOUTS = ("default", "no-condstore", "inbox-prefix")
WORDS = ("budget roadmap release review travel offsite invoice hiring backup deploy pricing design "
         "security launch quarter support contract customer report meeting").split()
SENDERS = ["Alice Martin", "Bob Chen", "Carla Gomez", "Dmitri Ivanov", "Emma Weber", "Grace Lee"]


def now_text():
    return datetime.now().strftime("%H:%M:%S.%f")[:-3]


def short(seen):
    """An account text in a few words where it is one of the known pause notices."""
    state, text = seen.split(": ", 1)
    m = re.search(r"changes in (.+?) at every look.*pauses (.+?) between", text) or \
        re.search(r"refusing to hand over mail in (.+?),.*pauses (.+?) between", text)
    return f"{state} ({m.group(1)}, {m.group(2)})" if m else f"{state} ({text[:160]})"


class BusyServer(MailAccount):
    """The display tests' mail account with the layout's capability list and namespace."""

    def __init__(self, layout):
        super().__init__()
        self.layout = layout
        with open(self.config) as f:
            conf = f.read()
        capability = {"no-condstore": WITHOUT_CONDSTORE, "inbox-prefix": PREFIX_CAPABILITY}.get(layout)
        if capability:
            conf = conf.replace("login_greeting =", f"imap_capability = {capability}\nlogin_greeting =", 1)
        if layout == "inbox-prefix":
            start = conf.index("namespace inbox {")
            end = conf.index("service imap-login {")
            conf = conf[:start] + PREFIX_NAMESPACE + conf[end:]
        with open(self.config, "w") as f:
            f.write(conf)
        prefix = layout == "inbox-prefix"
        self.list_folder = "INBOX.Lists.dev" if prefix else "Lists/dev"
        self.list_parent = "INBOX.Lists" if prefix else "Lists"

    def client(self):
        c = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30)
        c.login(self.user, self.password)
        return c


class Delivered:
    def __init__(self, n, token, subject, with_copy):
        self.n, self.token, self.subject, self.with_copy = n, token, subject, with_copy
        self.sent_at = None        # monotonic time the INBOX copy's APPEND was answered
        self.copy_sent_at = None   # the same for the list copy
        self.inbox_at = None       # first time the inbox list showed it
        self.list_at = None        # first time the list folder's list showed it
        self.inbox_threads = set()
        self.list_threads = set()
        self.max_inbox_rows = 0    # most rows with its token in one inbox answer
        self.max_list_rows = 0
        self.vanished = []         # times it was listed and then missing from a later answer
        self.announced = 0
        self.messages_in_thread = None
        self.mailbox_ids = None


def message_bytes(d, when, list_copy):
    rng = random.Random(d.n)
    name = rng.choice(SENDERS)
    local = name.split()[0].lower()
    body = (f"Hello,\r\n\r\nA note about the {rng.choice(WORDS)} and the {rng.choice(WORDS)} "
            f"({d.token}).\r\n\r\n{name}\r\n")
    sender = f"{name} <{local}@example.org>"
    subject = d.subject
    extra = ""
    if list_copy:
        sender = f"{name} via dev <dev@lists.example.org>"
        subject = "[dev] " + subject
        extra = ("List-Id: Developers <dev.lists.example.org>\r\n"
                 "List-Post: <mailto:dev@lists.example.org>\r\n"
                 f"Reply-To: {name} <{local}@example.org>\r\n")
        body += "\r\n_______________________________________________\r\ndev mailing list\r\ndev@lists.example.org\r\n"
    return (f"From: {sender}\r\nTo: dev@lists.example.org\r\nCc: Alice <alice@example.com>\r\n"
            f"Subject: {subject}\r\nDate: {format_datetime(when)}\r\nMessage-ID: <{d.token}@example.org>\r\n"
            f"{extra}MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{body}").encode()


class Soak:
    def __init__(self, args, layout, engine_program):
        self.args, self.layout = args, layout
        self.rng = random.Random(args.seed)
        self.server = BusyServer(layout)
        self.engine_program = engine_program
        self.data = tempfile.mkdtemp(prefix="velmora-soak-")
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.wake = threading.Event()
        self.delivered = []
        self.episodes = []          # error or pause episodes: start, end, state, text
        self.states = []            # (time, state, error) at each change
        self.events = {"progress": 0, "change": 0, "mail": 0}
        self.event_log = []
        self.flag_toggles = 0
        self.client_errors = []
        self.t0, self.wall0 = time.monotonic(), time.time()
        self.account = None
        self.inbox_box = None
        self.list_box = None
        self.alone = {}             # Message-ID token -> subject, for INBOX messages without a list copy
        self.flags_agree = None     # seconds after the last toggle until the engine showed the server's flags
        self.flags_differ = []

    # --- mail server side -------------------------------------------------------------
    def seed_mail(self):
        c = self.server.client()
        for folder in (self.server.list_parent, self.server.list_folder):
            c.create(folder)
        c.subscribe(self.server.list_folder)
        base = time.time() - 3 * 24 * 3600
        for i in range(40):
            d = Delivered(-1 - i, f"seed-{i}", f"Earlier {self.rng.choice(WORDS)} thread {i}", i % 3 == 0)
            when = datetime.fromtimestamp(base + i * 3600, timezone.utc)
            flags = "(\\Seen)" if i % 2 else "()"
            c.append("INBOX", flags, None, message_bytes(d, when, False))
            if not d.with_copy:
                self.alone[d.token] = d.subject
            if d.with_copy:
                c.append(self.server.list_folder, flags, None, message_bytes(d, when, True))
        for i in range(15):
            d = Delivered(-100 - i, f"list-{i}", f"List only {self.rng.choice(WORDS)} {i}", True)
            when = datetime.fromtimestamp(base + i * 1800, timezone.utc)
            c.append(self.server.list_folder, "()", None, message_bytes(d, when, True))
        c.logout()

    def flagger(self):
        """The phone: each second a \\Seen or \\Flagged toggle on a random message of each folder."""
        rng = random.Random(self.args.seed + 1)
        c = self.server.client()
        try:
            while not self.stop.wait(self.args.flag_every):
                for folder in ("INBOX", self.server.list_folder):
                    c.select(folder)
                    typ, data = c.uid("SEARCH", None, "ALL")
                    uids = data[0].split() if typ == "OK" and data and data[0] else []
                    if not uids:
                        continue
                    uid = rng.choice(uids).decode()
                    flag = rng.choice(("\\Seen", "\\Flagged"))
                    typ, data = c.uid("FETCH", uid, "(FLAGS)")
                    answer = data[0] if typ == "OK" and data and data[0] else b""
                    has = flag.encode() in (answer if isinstance(answer, bytes) else answer[0])
                    c.uid("STORE", uid, "-FLAGS" if has else "+FLAGS", f"({flag})")
                    self.flag_toggles += 1
        except (imaplib.IMAP4.error, OSError) as e:
            self.client_errors.append(f"{now_text()} flagger: {e}")
        finally:
            try:
                c.logout()
            except (imaplib.IMAP4.error, OSError):
                pass

    def deliverer(self):
        """The mail server: a new INBOX message every 10-15 s, about half with the list's copy."""
        rng = random.Random(self.args.seed + 2)
        c = self.server.client()
        n = 0
        try:
            while not self.stop.wait(rng.uniform(self.args.deliver_min, self.args.deliver_max)):
                n += 1
                token = f"soak{n}x{rng.randrange(10**6):06d}"
                d = Delivered(n, token, f"{rng.choice(WORDS).capitalize()} update {n} {token}", rng.random() < 0.5)
                when = datetime.now(timezone.utc).replace(microsecond=0)
                with self.lock:
                    self.delivered.append(d)
                # The list's copy comes through the list server: a moment after the message
                # itself, at once, or now and then a moment before it.
                copy_first = d.with_copy and rng.random() < 0.3
                gap = rng.choice((1, 3, 5)) if copy_first else rng.choice((0, 0, 1, 2, 3))
                if copy_first:
                    c.append(self.server.list_folder, "()", None, message_bytes(d, when, True))
                    d.copy_sent_at = time.monotonic()
                    self.stop.wait(gap)
                c.append("INBOX", "()", None, message_bytes(d, when, False))
                d.sent_at = time.monotonic()
                if not d.with_copy:
                    self.alone[d.token] = d.subject
                elif not copy_first:
                    if self.stop.wait(gap):
                        d.with_copy = False
                        break
                    c.append(self.server.list_folder, "()", None, message_bytes(d, when, True))
                    d.copy_sent_at = time.monotonic()
                self.wake.set()
        except (imaplib.IMAP4.error, OSError) as e:
            self.client_errors.append(f"{now_text()} deliverer: {e}")
        finally:
            try:
                c.logout()
            except (imaplib.IMAP4.error, OSError):
                pass

    # --- engine side -------------------------------------------------------------------
    def start_engine(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_")}
        env["VELMORA_DATA_DIR"] = self.data
        self.engine = Engine(self.engine_program, env)
        status, answer = self.engine.request("POST", "/accounts", self.server.form())
        if status != 200:
            raise RuntimeError(f"the account was not added ({status}: {answer})")
        self.account = answer["id"]

    def get(self, path):
        status, answer = self.engine.request("GET", path)
        if status != 200:
            raise RuntimeError(f"GET {path}: {status} {answer}")
        return answer

    def progress(self):
        for a in self.get("/accounts"):
            if a["id"] == self.account:
                return a.get("sync") or {}
        return {}

    def find_boxes(self):
        boxes = self.get("/mailboxes")
        mine = [b for b in boxes if b["accountId"] == self.account]
        for b in mine:
            if b.get("role") == "inbox":
                self.inbox_box = b["id"]
            if b["id"].endswith("/" + self.server.list_folder):
                self.list_box = b["id"]
        return self.inbox_box and self.list_box

    def watch_events(self):
        """GET /events: counts the kinds, wakes the watcher, and counts new-mail notices per message."""
        port = int(self.engine.url.rsplit(":", 1)[1])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
        conn.request("GET", "/events", headers={"Authorization": f"Bearer {self.engine.token}"})
        answer = conn.getresponse()
        kind = None
        while not self.stop.is_set():
            line = answer.fp.readline()
            if not line:
                break
            line = line.decode("utf-8", "replace").rstrip("\n")
            if line.startswith("event: "):
                kind = line[7:]
                self.events[kind] = self.events.get(kind, 0) + 1
                self.wake.set()
            elif line.startswith("data: ") and kind == "mail":
                self.event_log.append(f"{now_text()} mail {line[6:]}")
                try:
                    notices = json.loads(line[6:])
                except ValueError:
                    notices = []
                with self.lock:
                    for notice in notices:
                        for d in self.delivered:
                            if d.token in notice.get("subject", ""):
                                d.announced += 1

    def note_progress(self, p):
        state, error = p.get("state", ""), p.get("error", "")
        now = time.monotonic()
        last = self.states[-1] if self.states else None
        if not last or last[1] != state or last[2] != error:
            self.states.append((now, state, error, now_text()))
        # A healthy account shows no text at all: any is counted, whatever its state.
        alarming = state == "error" or bool(error) or "pause" in state.lower()
        open_episode = self.episodes[-1] if self.episodes and self.episodes[-1]["end"] is None else None
        if alarming and not open_episode:
            self.episodes.append({"start": now, "end": None, "texts": [], "wall": time.time(), "clock": now_text()})
            open_episode = self.episodes[-1]
        if alarming:
            seen = f"{state}: {error}"
            if not open_episode["texts"] or open_episode["texts"][-1] != seen:
                open_episode["texts"].append(seen)
            open_episode["last_wall"] = time.time()
        elif open_episode:
            open_episode["end"] = now

    def list_rows(self, query):
        return self.get("/threads?" + urllib.parse.urlencode(query))

    def note_listing(self, pending_only=True):
        inbox = self.list_rows({"account": "all", "key": "inbox", "limit": 120})
        listed = self.list_rows({"account": self.account, "key": self.list_box, "limit": 120})
        now = time.monotonic()
        with self.lock:
            delivered = list(self.delivered)
        for d in delivered:
            if d.sent_at is None:
                continue
            in_inbox = [t for t in inbox if d.token in t["subject"]]
            in_list = [t for t in listed if d.token in t["subject"]]
            if in_inbox and d.inbox_at is None:
                d.inbox_at = now
            if in_list and d.list_at is None and d.copy_sent_at is not None:
                d.list_at = now
            if d.inbox_at is not None and not in_inbox:
                d.vanished.append(("inbox", now_text()))
            if d.list_at is not None and not in_list:
                d.vanished.append(("list", now_text()))
            d.max_inbox_rows = max(d.max_inbox_rows, len(in_inbox))
            d.max_list_rows = max(d.max_list_rows, len(in_list))
            d.inbox_threads.update(t["id"] for t in in_inbox)
            d.list_threads.update(t["id"] for t in in_list)
            if in_inbox:
                d.mailbox_ids = in_inbox[0]["mailboxIds"]

    def watcher(self):
        while not self.stop.is_set():
            self.wake.wait(self.args.poll)
            self.wake.clear()
            try:
                self.note_progress(self.progress())
                self.note_listing()
            except (RuntimeError, OSError, ValueError) as e:
                self.client_errors.append(f"{now_text()} watcher: {e}")

    # --- the run ----------------------------------------------------------------------
    def run(self):
        out = self.args
        print(f"\n=== layout {self.layout}: {out.minutes} min, engine {self.engine_program}", flush=True)
        self.server.start()
        self.seed_mail()
        self.start_engine()
        began = time.monotonic()
        first_done = None
        while time.monotonic() - began < 180:
            p = self.progress()
            self.note_progress(p)
            if p.get("state") == "done" and self.find_boxes():
                first_done = time.monotonic() - began
                break
            time.sleep(0.2)
        if first_done is None:
            raise RuntimeError(f"the first sync did not end: {self.progress()}")
        print(f"first sync done in {first_done:.1f} s; list folder {self.list_box}", flush=True)
        threads = [threading.Thread(target=f, daemon=True) for f in (self.watch_events, self.watcher)]
        for t in threads:
            t.start()
        workers = [threading.Thread(target=f, daemon=True) for f in (self.flagger, self.deliverer)]
        for t in workers:
            t.start()
        soak_end = time.monotonic() + out.minutes * 60
        while time.monotonic() < soak_end:
            time.sleep(1)
        # The second client stops; what was delivered has a grace time to be listed.
        self.stop.set()
        for t in workers:
            t.join(30)
        toggles_ended = time.monotonic()
        self.stop.clear()
        grace_end = time.monotonic() + out.grace
        while time.monotonic() < grace_end and any(
                d.sent_at and (d.inbox_at is None or (d.copy_sent_at and d.list_at is None)) for d in self.delivered):
            time.sleep(0.5)
        self.compare_flags(toggles_ended)
        self.stop.set()
        self.wake.set()
        for t in threads:
            t.join(5)
        for d in self.delivered:
            if d.with_copy and d.inbox_threads:
                try:
                    detail = self.get("/threads/" + urllib.parse.quote(sorted(d.inbox_threads)[0], safe=""))
                    d.messages_in_thread = len(detail.get("messages") or [])
                except (RuntimeError, OSError, ValueError) as e:
                    self.client_errors.append(f"detail {d.token}: {e}")
        self.engine.stop()
        self.server.stop()
        return self.summary(first_done)

    def server_flags(self):
        """Message-ID token -> the INBOX message's flags on the server."""
        c = self.server.client()
        try:
            c.select("INBOX", readonly=True)
            typ, data = c.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
        finally:
            c.logout()
        flags = {}
        for item in data or []:
            if isinstance(item, tuple):
                found = re.search(rb"FLAGS \(([^)]*)\)", item[0])
                mid = re.search(rb"<([^@>]+)@", item[1])
                if found and mid:
                    flags[mid.group(1).decode()] = found.group(1).decode().split()
        return flags

    def compare_flags(self, toggles_ended):
        """Waits (up to --grace) for the engine's unread and starred marks to match the server's,
        for the INBOX messages that have no list copy (whose marks are the conversation's alone)."""
        flags = self.server_flags()
        deadline = time.monotonic() + self.args.grace
        while True:
            rows = self.list_rows({"account": "all", "key": "inbox", "limit": 200})
            by_subject = {t["subject"]: t for t in rows}
            differ = []
            for token, subject in self.alone.items():
                t, f = by_subject.get(subject), flags.get(token)
                if t is None or f is None:
                    differ.append(f"{token}: not listed" if t is None else f"{token}: not on the server")
                elif t["unread"] != ("\\Seen" not in f) or t["starred"] != ("\\Flagged" in f):
                    differ.append(f"{token}: server {f}, listed unread={t['unread']} starred={t['starred']}")
            if not differ:
                self.flags_agree = time.monotonic() - toggles_ended
                return
            if time.monotonic() > deadline:
                self.flags_differ = differ
                return
            time.sleep(0.5)

    def log_around(self, start, end, before=5, after=2):
        """The engine's log lines from a little before an episode to a little after it, at most --log-lines."""
        lines = []
        for line in self.engine.err:
            try:
                stamp = time.mktime(time.strptime(line[:19], "%Y/%m/%d %H:%M:%S"))
            except ValueError:
                continue
            if start - before <= stamp <= end + after:
                lines.append(line)
        return lines[:self.args.log_lines]

    def summary(self, first_done):
        a = self.args
        sent = [d for d in self.delivered if d.sent_at is not None]
        delays = [d.inbox_at - d.sent_at for d in sent if d.inbox_at is not None]
        copy_delays = [d.list_at - d.copy_sent_at for d in sent if d.copy_sent_at and d.list_at is not None]
        missing = [d.token for d in sent if d.inbox_at is None]
        missing_copies = [d.token for d in sent if d.copy_sent_at and d.list_at is None]
        late = [(d.token, round(d.inbox_at - d.sent_at, 1)) for d in sent
                if d.inbox_at is not None and d.inbox_at - d.sent_at > a.late]
        late += [(d.token + " (list copy)", round(d.list_at - d.copy_sent_at, 1)) for d in sent
                 if d.copy_sent_at and d.list_at is not None and d.list_at - d.copy_sent_at > a.late]
        duplicates = [d.token for d in sent if d.max_inbox_rows > 1 or d.max_list_rows > 1
                      or len(d.inbox_threads | d.list_threads) > 1]
        apart = [d.token for d in sent if d.copy_sent_at and d.inbox_threads and d.list_threads
                 and d.inbox_threads != d.list_threads]
        one_folder = [d.token for d in sent if d.copy_sent_at and d.mailbox_ids is not None
                      and not {self.inbox_box, self.list_box} <= set(d.mailbox_ids)]
        twice_in_thread = [(d.token, d.messages_in_thread) for d in sent if d.messages_in_thread and d.messages_in_thread > 1]
        vanished = [(d.token, d.vanished[:3]) for d in sent if d.vanished]
        announced = [d.announced for d in sent]
        not_once = [(d.token, d.announced) for d in sent if d.announced != 1]
        episodes = self.episodes
        lines = [f"--- summary, layout {self.layout} ({a.minutes} min, first sync {first_done:.1f} s)",
                 f"delivered {len(sent)} messages ({sum(1 for d in sent if d.copy_sent_at)} with a list copy), "
                 f"{self.flag_toggles} flag toggles; events: {self.events}",
                 f"error/pause episodes: {len(episodes)}",
                 "listing delay, inbox: " + (f"median {statistics.median(delays):.2f} s, worst {max(delays):.2f} s"
                                             if delays else "none listed"),
                 "listing delay, list copies: " + (f"median {statistics.median(copy_delays):.2f} s, "
                                                   f"worst {max(copy_delays):.2f} s" if copy_delays else "none"),
                 f"late (> {a.late:g} s): {late or 'none'}",
                 f"never listed: {missing or 'none'}; list copies never listed: {missing_copies or 'none'}",
                 f"duplicates (two rows or two conversations): {duplicates or 'none'}",
                 f"copies in another conversation than their message: {apart or 'none'}",
                 f"conversations with a list copy not in both folders: {one_folder or 'none'}",
                 f"conversations showing a copy as a second message: {twice_in_thread or 'none'}",
                 "read and star marks: " + (f"the engine shows the server's on all {len(self.alone)} "
                                            f"checked {self.flags_agree:.1f} s after the last toggle"
                                            if self.flags_agree is not None else f"differ: {self.flags_differ[:6]}"),
                 f"listed then missing: {vanished or 'none'}",
                 f"list copies listed before their INBOX message: "
                 f"{[d.token for d in sent if d.list_at is not None and d.inbox_at is not None and d.list_at < d.inbox_at] or 'none'}",
                 f"new-mail notices per message: {dict((n, announced.count(n)) for n in sorted(set(announced)))}"
                 + (f", not once: {not_once}" if not_once else ""),
                 f"states seen: {sorted(set(s[1] for s in self.states))}"]
        pause_lines = [line for line in self.engine.err if "pause" in line.lower()]
        lines.append(f"engine log: {len(self.engine.err)} lines, {len(pause_lines)} of them about a pause")
        texts = {}
        for e in episodes:
            for seen in e["texts"]:
                text = seen.split(": ", 1)[1]
                texts[text] = texts.get(text, 0) + 1
        if texts:
            lines.append(f"account texts ({len(texts)} different; the times each came up):")
            lines += [f"  {n}x {text}" for text, n in sorted(texts.items(), key=lambda kv: -kv[1])]
        if episodes:
            lengths = [(e["end"] or time.monotonic()) - e["start"] for e in episodes]
            lines.append(f"episodes (longest {max(lengths):.1f} s, {sum(lengths):.1f} s in all):")
        shown = set()
        for i, e in enumerate(episodes):
            length = (e["end"] - e["start"]) if e["end"] else None
            held = "%.1f s" % length if length is not None else "until the end"
            lines.append(f"  {e['clock']} for {held}: " + ", ".join(short(t) for t in e["texts"]))
            if i < a.episodes_shown:
                for log in self.log_around(e["wall"], e["last_wall"]):
                    if log not in shown:
                        shown.add(log)
                        lines.append("      | " + log)
        if self.client_errors:
            lines.append(f"second client / watcher errors: {self.client_errors[:10]}")
        text = "\n".join(lines)
        print(text, flush=True)
        if a.keep:
            os.makedirs(a.keep, exist_ok=True)
            stem = os.path.join(a.keep, self.layout)
            with open(stem + "-engine.log", "w") as f:
                f.write("\n".join(self.engine.err) + "\n")
            with open(stem + "-states.log", "w") as f:
                f.write("\n".join(f"{s[3]} {s[1]} {s[2]}" for s in self.states) + "\n")
            with open(stem + "-events.log", "w") as f:
                f.write("\n".join(self.event_log) + "\n")
            with open(stem + "-mail.log", "w") as f:
                f.write("token delivered copy-delivered inbox-listed list-listed notices messages-in-conversation\n")
                def at(t):
                    if t is None:
                        return "-"
                    return datetime.fromtimestamp(self.wall0 + t - self.t0).strftime("%H:%M:%S.%f")[:-3]
                for d in sent:
                    f.write(f"{d.token} {at(d.sent_at)} {at(d.copy_sent_at)} {at(d.inbox_at)} {at(d.list_at)} "
                            f"{d.announced} {d.messages_in_thread}\n")
            with open(stem + "-summary.txt", "w") as f:
                f.write(text + "\n")
        faulty = episodes or late or missing or missing_copies or duplicates or apart or one_folder or vanished or self.flags_differ
        return not faulty


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--layout", choices=LAYOUTS + ("all",), default="default")
    ap.add_argument("--minutes", type=float, default=3)
    ap.add_argument("--engine", default=os.path.join(ROOT, "build", "engine", "velmora-engine"))
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--flag-every", type=float, default=1.0)
    ap.add_argument("--deliver-min", type=float, default=10)
    ap.add_argument("--deliver-max", type=float, default=15)
    ap.add_argument("--poll", type=float, default=0.25, help="seconds between looks when no event came")
    ap.add_argument("--late", type=float, default=5, help="a listing slower than this is reported late")
    ap.add_argument("--grace", type=float, default=60, help="seconds after the soak for the last mail to be listed")
    ap.add_argument("--log-lines", type=int, default=12, help="engine log lines shown per episode")
    ap.add_argument("--episodes-shown", type=int, default=4, help="episodes shown with their engine log lines")
    ap.add_argument("--keep", help="a folder for each run's logs")
    ap.add_argument("--in-session", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not args.in_session:
        os.execv(KEYRING, [KEYRING, sys.executable, os.path.abspath(__file__), *sys.argv[1:], "--in-session"])
    engine = os.path.abspath(args.engine)
    healthy = True
    for layout in (LAYOUTS if args.layout == "all" else (args.layout,)):
        soak = Soak(args, layout, engine)
        try:
            healthy = soak.run() and healthy
        finally:
            soak.stop.set()
            if soak.account is not None or getattr(soak, "engine", None):
                try:
                    soak.engine.stop()
                except Exception:  # noqa: BLE001 - already stopped
                    pass
            soak.server.stop()
            shutil.rmtree(soak.data, ignore_errors=True)
    return 0 if healthy else 1


if __name__ == "__main__":
    sys.exit(main())
