"""A real mail account on loopback for the desktop program's display tests: Dovecot (IMAP, user
"alice" / "secret", no TLS, which the engine allows only to this computer) with messages put
straight into the mailbox, and the project's SMTP test server (same login). Started by the test
from a generated configuration, unprivileged where the system allows it, and stopped with it.
Both listen on ports that are theirs alone: Dovecot is handed a socket made here (as a service
manager hands one over), and the SMTP server picks its own port and reports it.
"""
import fcntl
import os
import pwd
import shutil
import socket
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SMTP_SERVER = os.path.join(HERE, "..", "..", "engine", "sync", "smtp", "tests", "smtp_server.py")


def greeted(port, greeting, seconds=20):
    """Whether the IMAP server on the port sends this greeting: the one this account's Dovecot has."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
            line = s.makefile("rb").readline()
    except OSError:
        return False
    return line.startswith(b"* OK ") and line.rstrip().endswith(b" " + greeting.encode())


class MailAccount:
    user = "alice"
    password = "secret"
    email = "alice@example.com"

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="velmora-mail-account-")
        self.imap_socket = socket.socket()
        self.imap_socket.bind(("127.0.0.1", 0))
        self.imap_socket.listen(64)
        self.imap_port = self.imap_socket.getsockname()[1]
        self.greeting = f"velmora test server {os.getpid()}-{self.imap_port}"
        self.smtp_port = None
        self.procs = []
        as_root = os.geteuid() == 0
        self.mail_uid = 65534 if as_root else os.geteuid()
        self.mail_gid = 65534 if as_root else os.getegid()
        self.maildir = os.path.join(self.root, "mail", self.user, "Maildir")
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub))
        for d in ("base", "state"):
            os.makedirs(os.path.join(self.root, d))
        me = pwd.getpwuid(os.geteuid()).pw_name
        internal = "dovecot" if as_root else me
        with open(os.path.join(self.root, "passwd"), "w") as f:
            f.write(f"{self.user}:{{PLAIN}}{self.password}::::::\n")
        self.config = os.path.join(self.root, "dovecot.conf")
        with open(self.config, "w") as f:
            f.write(f"""protocols = imap
listen = 127.0.0.1
base_dir = {self.root}/base
state_dir = {self.root}/state
log_path = {self.root}/dovecot.log
default_internal_user = {internal}
default_internal_group = {internal}
default_login_user = {"dovenull" if as_root else me}
first_valid_uid = 1
disable_plaintext_auth = no
auth_mechanisms = plain login
ssl = no
auth_failure_delay = 0
login_greeting = {self.greeting}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {self.root}/passwd
}}
userdb {{
  driver = static
  args = uid={self.mail_uid} gid={self.mail_gid} home={self.root}/mail/%u
}}
mail_location = maildir:{self.root}/mail/%u/Maildir
namespace inbox {{
  inbox = yes
  separator = /
  mailbox Sent {{
    special_use = \\Sent
    auto = create
  }}
  mailbox Trash {{
    special_use = \\Trash
    auto = create
  }}
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    address = 127.0.0.1
    port = {self.imap_port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
""")
        if as_root:
            os.chmod(self.root, 0o755)
            for path in (self.config, os.path.join(self.root, "passwd")):
                os.chmod(path, 0o644)

    def deliver(self, name, message, seen=False):
        """Puts one message (bytes) into the inbox, as a delivery agent would; a seen one as if it
        had been read already. Written aside and moved in, so the server never reads half of it."""
        folder, name = ("cur", name + ":2,S") if seen else ("new", name)
        aside = os.path.join(self.maildir, "tmp", name)
        with open(aside, "wb") as f:
            f.write(message)
        if os.geteuid() == 0 and self.procs:
            os.chown(aside, self.mail_uid, self.mail_gid)
        os.rename(aside, os.path.join(self.maildir, folder, name))

    def start(self):
        if os.geteuid() == 0:
            for dirpath, _, files in os.walk(os.path.join(self.root, "mail")):
                os.chown(dirpath, self.mail_uid, self.mail_gid)
                for name in files:
                    os.chown(os.path.join(dirpath, name), self.mail_uid, self.mail_gid)
        # The listening socket goes to the master as descriptor 3, and LISTEN_PID names the master
        # itself (the shell's own process, which exec keeps). The copy handed over sits above the
        # standard descriptors, so moving it to 3 cannot overwrite it.
        handed = fcntl.fcntl(self.imap_socket.fileno(), fcntl.F_DUPFD_CLOEXEC, 10)
        try:
            self.procs.append(subprocess.Popen(
                ["/bin/bash", "-c", f'export LISTEN_FDS=1 LISTEN_PID=$$; exec dovecot -F -c "$0" 3<&{handed} {handed}<&-',
                 self.config], pass_fds=(handed,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        finally:
            os.close(handed)
            self.imap_socket.close()
        spool = os.path.join(self.root, "spool")
        os.makedirs(spool)
        # The SMTP server listens on a port the system picks and reports it once it accepts connections.
        smtp = subprocess.Popen(
            ["/usr/bin/python3", SMTP_SERVER, "--mode", "plain",
             "--spool", spool, "--user", self.user, "--password", self.password],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(smtp)
        reported = smtp.stdout.readline().strip()
        if not reported.isdigit() or not greeted(self.imap_port, self.greeting):
            log = os.path.join(self.root, "dovecot.log")
            raise RuntimeError("mail servers did not start: " + (open(log).read() if os.path.exists(log) else ""))
        self.smtp_port = int(reported)
        return self

    def form(self):
        """The account form that POST /accounts takes for this account."""
        return {
            "name": "Alice", "email": self.email, "username": self.user, "password": self.password,
            "imap": {"host": "127.0.0.1", "port": self.imap_port, "security": "none"},
            "smtp": {"host": "127.0.0.1", "port": self.smtp_port, "security": "none"},
        }

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.root, ignore_errors=True)
