#!/usr/bin/python3
"""Times the first sync of an account by several engine programs against one Dovecot, in turns.

One loopback Dovecot is filled once with a generated corpus (gen_mail.py: threads, HTML,
attachments, a few large messages) spread over the folders. Each round runs every engine once, in
an order that turns round by round, all pinned to the same cores: a fresh data directory under a
throw-away keyring, the account added through POST /accounts, and a client that does what the
mail page does meanwhile: it keeps the event stream open, reads /accounts 400 ms after a
"progress" notice and, after a "change" or "mail" notice, the accounts, the folders and the
unified inbox's list, one refresh at a time with a second's pause after each, as the page's
loaders do. The first sync ends with the "progress" notice after which the account reads "done".

Prints each run (wall time, the engine's processor time, the page's reads and their slowest
answer, and counts the machine's load does not blur: read and write calls and their bytes, the log left, page faults,
and the waits of all threads and of the busiest one) and, per engine, the fastest and median of
the rounds. A benchmark, not a test.

    first_sync_side_by_side.py --engine NAME=PATH [--engine NAME=PATH ...] [--rounds 5]
        [--count 20000] [--folders 20] [--cpus 4-7] [--page full|progress|poll] [--corpus DIR]

--page progress leaves out the folder and list reads (only what tells the end of the sync);
--page poll adds a client that asks for the accounts again as soon as each answer is in.
Needs the Dovecot helper of this checkout's build (build/engine/sync/imap/dovecot_test_server).
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
DOVECOT_HELPER = os.path.join(ROOT, "build", "engine", "sync", "imap", "dovecot_test_server")
WITH_KEYRING = os.path.join(ROOT, "engine", "core", "keys", "tests", "with_keyring.sh")
GENERATOR = os.path.join(HERE, "gen_mail.py")
SMTP_SERVER = os.path.join(ROOT, "engine", "sync", "smtp", "tests", "smtp_server.py")


def start_dovecot():
    child = subprocess.Popen([DOVECOT_HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    info = json.loads(child.stdout.readline())
    info["child"] = child
    return info


def start_smtp(spool):
    """The tests' SMTP server: adding an account checks that its sending server answers."""
    child = subprocess.Popen(["/usr/bin/python3", SMTP_SERVER, "--mode", "plain", "--spool", spool, "--user", "alice",
                              "--password", "secret"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return child, int(child.stdout.readline())


def fill_corpus(info, count, folders, kept):
    """Writes the corpus into the server's Maildir, message n into folder n % folders. With `kept`, the
    generated messages are kept in that directory and taken from there by the next run."""
    maildir = os.path.join(os.path.dirname(info["configFile"]), "mail", "alice", "Maildir")
    names = ["INBOX"] + [f"Folder{n:02d}" for n in range(1, folders)]
    scratch = kept or tempfile.mkdtemp(prefix="velmora-corpus-")
    started = time.monotonic()
    if len(os.listdir(scratch) if os.path.isdir(scratch) else []) != count:
        shutil.rmtree(scratch, ignore_errors=True)
        subprocess.run(["/usr/bin/python3", GENERATOR, scratch, str(count)], check=True)
    for name in names:
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, "" if name == "INBOX" else "." + name, sub), exist_ok=True)
    base = int(time.time())
    for n, file in enumerate(sorted(os.listdir(scratch))):
        name = names[n % folders]
        size = os.path.getsize(os.path.join(scratch, file))
        flags = ":2,S" if n % 3 else ":2,"
        target = os.path.join(maildir, "" if name == "INBOX" else "." + name, "cur",
                              f"{base + n}.M{n}P1.bench,S={size}{flags}")
        shutil.copyfile(os.path.join(scratch, file), target)
    if not kept:
        shutil.rmtree(scratch, ignore_errors=True)
    with open(os.path.join(maildir, "subscriptions"), "w") as f:
        f.write("V\t2\n\n" + "".join(n + "\n" for n in names[1:]))
    if os.geteuid() == 0:
        subprocess.run(["chown", "-R", "65534:65534", os.path.join(os.path.dirname(info["configFile"]), "mail")],
                       check=True)
    # Dovecot indexes the new files once, before any engine is timed.
    subprocess.run(["doveadm", "-c", info["configFile"], "mailbox", "status", "-u", "alice", "messages", "*"],
                   check=True, stdout=subprocess.DEVNULL)
    print(f"corpus: {count} messages in {folders} folders, written in {time.monotonic() - started:.1f} s", flush=True)


def process_cpu(pid):
    """User and system time of a process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def process_counts(pid):
    """Counts a busy machine does not blur: read and write calls, bytes read and written, page faults, and the waits every thread
    of the process went into of its own accord (locks, disk syncs, the network)."""
    counts = {"reads": 0, "read": 0, "writes": 0, "written": 0, "waits": 0}
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            key, value = line.split(":")
            if key == "syscr":
                counts["reads"] = int(value)
            elif key == "rchar":
                counts["read"] = int(value)
            elif key == "syscw":
                counts["writes"] = int(value)
            elif key == "write_bytes":
                counts["written"] = int(value)
    with open(f"/proc/{pid}/stat") as f:
        counts["faults"] = int(f.read().rsplit(")", 1)[1].split()[7])
    busiest = (-1, 0)  # the thread that ran longest (the account's sync): its CPU time and waits
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            waits = 0
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        waits = int(line.split()[1])
            counts["waits"] += waits
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            if cpu > busiest[0]:
                busiest = (cpu, waits)
        except OSError:
            continue
    counts["sync_cpu"], counts["sync_waits"] = busiest[0], busiest[1]
    return counts


def engine_pid(program, data_dir):
    """The engine process under the keyring wrapper: the one running `program` with this data directory."""
    real = os.path.realpath(program)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != real:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"VELMORA_DATA_DIR={data_dir}".encode() in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


class Engine:
    def __init__(self, program, cpus):
        self.data_dir = tempfile.mkdtemp(prefix="velmora-first-sync-")
        env = {"PATH": os.environ["PATH"], "HOME": os.environ.get("HOME", "/root"), "VELMORA_DATA_DIR": self.data_dir,
               "VELMORA_ORIGINS": "http://127.0.0.1:9", "VELMORA_NO_REVEAL": "1"}
        self.child = subprocess.Popen(["taskset", "-c", cpus, WITH_KEYRING, program], env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                      start_new_session=True)
        hello = json.loads(self.child.stdout.readline())
        self.port, self.token = hello["port"], hello["token"]
        self.pid = engine_pid(program, self.data_dir)

    def request(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        headers = {"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"}
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        answer = conn.getresponse()
        text = answer.read()
        conn.close()
        if answer.status != 200:
            raise RuntimeError(f"{method} {path}: {answer.status} {text[:200]!r}")
        return json.loads(text) if text else None

    def stop(self):
        try:
            os.killpg(self.child.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.child.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(self.child.pid, signal.SIGKILL)
            self.child.wait()
        shutil.rmtree(self.data_dir, ignore_errors=True)


class Page:
    """The mail page's reads during the sync, driven by the engine's event stream."""

    def __init__(self, engine, full):
        self.engine, self.full = engine, full
        self.lock = threading.Condition()
        self.last_progress = None  # when the newest "progress" notice came
        self.done_at = None
        self.failed = None
        self.reads = 0
        self.slowest = {}  # path -> slowest answer, in seconds
        self.refreshing = False
        self.again = False
        self.account_read_due = False
        self.stopped = False
        self.connected = threading.Event()
        self.in_background(self.stream)
        if not self.connected.wait(30):
            raise RuntimeError("the event stream did not open")

    def timed(self, path):
        started = time.monotonic()
        answer = self.engine.request("GET", path)
        took = time.monotonic() - started
        with self.lock:
            self.reads += 1
            key = path.split("?")[0]
            self.slowest[key] = max(self.slowest.get(key, 0), took)
        return answer

    def read_accounts(self):
        with self.lock:
            sent_after = self.last_progress
        for account in self.timed("/accounts"):
            state = (account.get("sync") or {}).get("state")
            if state in ("done", "error"):
                with self.lock:
                    if self.done_at is None:
                        self.done_at = sent_after
                        self.failed = account["sync"].get("error") if state == "error" else None
                        self.lock.notify_all()

    def refresh_all(self):
        self.read_accounts()
        if self.full:
            self.timed("/mailboxes")
            self.timed("/threads?account=all&key=inbox&q=")

    def refresh_in_turn(self):
        while True:
            with self.lock:
                self.again = False
            self.refresh_all()
            time.sleep(1.0)
            with self.lock:
                if not self.again or self.stopped:
                    self.refreshing = False
                    return

    def in_background(self, work):
        """Runs a read of the page beside the stream; once the run is over, the engine going away is no fault."""

        def run():
            try:
                work()
            except (OSError, http.client.HTTPException, RuntimeError) as e:
                if not self.stopped:
                    print(f"  a page read failed: {e}", file=sys.stderr, flush=True)

        threading.Thread(target=run, daemon=True).start()

    def on_change(self):
        with self.lock:
            if self.refreshing:
                self.again = True
                return
            self.refreshing = True
        self.in_background(self.refresh_in_turn)

    def on_progress(self):
        with self.lock:
            self.last_progress = time.monotonic()
            if self.account_read_due:
                return
            self.account_read_due = True

        def later():
            time.sleep(0.4)
            with self.lock:
                self.account_read_due = False
            self.read_accounts()

        self.in_background(later)

    def stream(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.engine.port)
        conn.request("GET", "/events", headers={"Authorization": f"Bearer {self.engine.token}"})
        answer = conn.getresponse()
        self.connected.set()
        name = None
        while not self.stopped:
            line = answer.fp.readline()
            if not line:
                return
            line = line.decode().rstrip("\r\n")
            if line.startswith("event: "):
                name = line[len("event: "):]
            elif line == "" and name is not None:
                if name == "progress":
                    self.on_progress()
                elif name in ("change", "mail"):
                    self.on_change()
                name = None

    def poll_accounts(self):
        """Another client that asks for the accounts again as soon as each answer is in."""
        while not self.stopped and self.done_at is None:
            with self.lock:
                self.last_progress = time.monotonic()
            self.read_accounts()

    def wait_done(self, limit):
        with self.lock:
            self.lock.wait_for(lambda: self.done_at is not None, timeout=limit)
            return self.done_at


def one_run(program, cpus, dovecot, smtp_port, full, poll):
    engine = Engine(program, cpus)
    try:
        page = Page(engine, full)
        page.refresh_all()
        settings = {"name": "Alice", "email": "alice@example.com", "username": "alice", "password": "secret",
                    "imap": {"host": "127.0.0.1", "port": dovecot["plainPort"], "security": "none"},
                    "smtp": {"host": "127.0.0.1", "port": smtp_port, "security": "none"}}
        cpu_before = process_cpu(engine.pid)
        started = time.monotonic()
        engine.request("POST", "/accounts", settings)
        if poll:
            page.in_background(page.poll_accounts)
        done = page.wait_done(900)
        if done is None:
            raise RuntimeError("the first sync did not end")
        cpu = process_cpu(engine.pid) - cpu_before
        counts = process_counts(engine.pid)
        log = os.path.join(engine.data_dir, "velmora.db-wal")
        counts["log"] = os.path.getsize(log) if os.path.exists(log) else 0
        page.stopped = True
        if page.failed:
            print(f"  the sync ended with an error: {page.failed}", flush=True)
        return done - started, cpu, page.reads, page.slowest, counts
    finally:
        engine.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", action="append", required=True, help="NAME=PATH of a velmora-engine")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--folders", type=int, default=20)
    ap.add_argument("--cpus", default="4-7")
    ap.add_argument("--page", choices=("full", "progress", "poll"), default="full")
    ap.add_argument("--corpus", help="where the generated messages are kept between runs")
    args = ap.parse_args()
    engines = [tuple(e.split("=", 1)) for e in args.engine]
    dovecot = start_dovecot()
    spool = tempfile.mkdtemp(prefix="velmora-spool-")
    smtp, smtp_port = start_smtp(spool)
    try:
        fill_corpus(dovecot, args.count, args.folders, args.corpus)
        results = {name: [] for name, _ in engines}
        for r in range(args.rounds):
            order = engines[r % len(engines):] + engines[:r % len(engines)]
            for name, program in order:
                wall, cpu, reads, slowest, counts = one_run(program, args.cpus, dovecot, smtp_port, args.page != "progress",
                                                            args.page == "poll")
                results[name].append((wall, cpu))
                worst = ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in sorted(slowest.items()))
                print(f"round {r + 1} {name}: {wall:.2f} s, {cpu:.2f} s CPU; {reads} page reads, slowest {worst}; "
                      f"{counts['reads']} reads ({counts['read'] >> 20} MB), {counts['writes']} writes, {counts['written'] >> 20} MB written, log {counts['log'] >> 20} MB, "
                      f"{counts['faults']} page faults, {counts['waits']} waits (busiest thread: {counts['sync_cpu']:.2f} s CPU, {counts['sync_waits']} waits); load {os.getloadavg()[0]:.1f}", flush=True)
        print(f"\nfirst sync of {args.count} messages in {args.folders} folders, cores {args.cpus}, "
              f"page reads: {args.page}, {args.rounds} rounds")
        print(f"{'engine':<16} {'min s':>8} {'median s':>9} {'max s':>8} {'CPU min':>8} {'CPU median':>11}")
        for name, runs in results.items():
            walls = sorted(w for w, _ in runs)
            cpus = sorted(c for _, c in runs)
            print(f"{name:<16} {walls[0]:8.2f} {statistics.median(walls):9.2f} {walls[-1]:8.2f} {cpus[0]:8.2f} "
                  f"{statistics.median(cpus):11.2f}")
    finally:
        smtp.terminate()
        smtp.wait()
        shutil.rmtree(spool, ignore_errors=True)
        dovecot["child"].stdin.close()
        dovecot["child"].wait()


if __name__ == "__main__":
    main()
