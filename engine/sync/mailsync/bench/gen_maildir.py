#!/usr/bin/python3
"""Fills a Maildir++ tree with a generated corpus for the sync benchmark.

Usage: gen_maildir.py MAILDIR COUNT [FOLDERS]

Messages average about 12 KB; about one in ten carries a 10-60 KB attachment and one in a
thousand is 1-10 MB. A few messages appear in two folders (same Message-ID), as labels would.
"""
import base64
import os
import random
import sys
import time

root, count = sys.argv[1], int(sys.argv[2])
folders = int(sys.argv[3]) if len(sys.argv) > 3 else 20
rng = random.Random(20261214)
words = ("mail sync store index thread reply budget meeting project release plan review status "
         "quarter design draft notes team update server folder message attach question answer").split()

def text(n):
    out, size = [], 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(12))
        out.append(line)
        size += len(line) + 2
    return "\r\n".join(out) + "\r\n"

def message(i):
    mid = f"<bench{i}@velmora.example>"
    ref = f"References: <bench{i - i % 5}@velmora.example>\r\n" if i % 5 else ""
    head = (f"From: Sender {i % 97} <sender{i % 97}@example.com>\r\nTo: Alice <alice@example.com>\r\n"
            f"Subject: Benchmark message {i} about {rng.choice(words)}\r\n"
            f"Date: Mon, 14 Dec 2026 {i % 24:02d}:{i % 60:02d}:00 +0000\r\nMessage-ID: {mid}\r\n{ref}"
            "MIME-Version: 1.0\r\n")
    r = rng.random()
    if r < 0.001:
        blob = os.urandom(rng.randint(1, 10) * 1024 * 1024 * 3 // 4)
    elif r < 0.1:
        blob = os.urandom(rng.randint(10, 60) * 1024 * 3 // 4)
    else:
        return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text(rng.randint(2000, 18000))
    b64 = base64.encodebytes(blob).decode().replace("\n", "\r\n")
    return (head + 'Content-Type: multipart/mixed; boundary="b"\r\n\r\n--b\r\n'
            "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text(rng.randint(1000, 6000)) +
            '--b\r\nContent-Type: application/octet-stream; name="file.bin"\r\n'
            'Content-Disposition: attachment; filename="file.bin"\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
            b64 + "--b--\r\n")

names = ["INBOX"] + [f"Folder{n:02d}" for n in range(1, folders)]
def directory(name):
    d = root if name == "INBOX" else os.path.join(root, "." + name)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    return d

dirs = {n: directory(n) for n in names}
now = int(time.time())
for i in range(count):
    raw = message(i).encode()
    targets = [names[i % len(names)]]
    if i % 50 == 0:
        targets.append(names[(i + 7) % len(names)])
    for t in targets:
        flags = ":2,S" if i % 3 else ":2,"
        path = os.path.join(dirs[t], "cur", f"{now + i}.M{i}P{os.getpid()}.bench,S={len(raw)}{flags}")
        with open(path, "wb") as f:
            f.write(raw)
with open(os.path.join(root, "subscriptions"), "w") as f:
    f.write("V\t2\n\n" + "".join(n + "\n" for n in names[1:]))
