#!/usr/bin/env python3
"""Writes a corpus of realistic mail as .eml files for the import and list benchmarks.

The mix follows what a real mailbox holds: mostly short replies in threads of varying length,
newsletters with large HTML bodies and unsubscribe headers, notifications, messages with a
10-60 KB attachment, a small tail of 1-3 MB ones, long Received/DKIM header blocks, non-ASCII
names and subjects. The output is deterministic for a given seed.

    gen_mail.py OUTDIR COUNT [--seed N]
"""
import argparse
import base64
import os
import random
from email import policy
from email.message import EmailMessage
from email.utils import format_datetime, make_msgid
from datetime import datetime, timedelta, timezone

WORDS = ("the of and to in is that for it as with was on be at by this had not are but from or have an they "
         "which one you were her all she there would their we him been has when who will more no if out so said "
         "what up its about into than them can only other new some could time these two may then do first any "
         "my now such like our over man me even most made after also did many before must through back years "
         "where much your way well down should because each just those people how too little state good very "
         "make world still own see men work long get here between both life being under never day same another "
         "know while last might us great old year off come since against go came right used take three invoice "
         "meeting roadmap budget travel review contract launch design hiring offsite release support report "
         "quarter customer pricing security backup deploy").split()
NAMES = ["Alice Martin", "Bob Chen", "Carla Gómez", "Dmitri Ivanov", "Emma Schröder", "Farid Haddad",
         "Grace Lee", "Hiro Tanaka", "Ingrid Olsen", "José Álvarez", "Kavya Rao", "Liam O'Brien",
         "Mia Rossi", "Noah Williams", "Olga Petrova", "Pedro Santos", "Quinn Taylor", "Rina Kato",
         "Sven Berg", "Tara Singh", "Uma Patel", "Victor Dubois", "Wen Li", "Yara Nasser", "Zoë Weber"]
DOMAINS = ["example.com", "example.org", "corp.example", "mail.example.net", "lists.example.io"]
ME = ("Me Myself", "me@example.com")


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def paragraph(rng, sentences):
    return " ".join(sentence(rng, rng.randint(6, 18)) for _ in range(sentences))


def person(rng):
    name = rng.choice(NAMES)
    local = name.split()[0].lower().encode("ascii", "ignore").decode() or "user"
    return name, f"{local}{rng.randint(1, 400)}@{rng.choice(DOMAINS)}"


def received_headers(msg, rng, when):
    for hop in range(rng.randint(2, 5)):
        msg["Received"] = (f"from mx{hop}.{rng.choice(DOMAINS)} (mx{hop}.{rng.choice(DOMAINS)} "
                           f"[192.0.2.{rng.randint(1, 254)}]) by mail.example.com with ESMTPS id "
                           f"{rng.getrandbits(64):016x}; {format_datetime(when)}")
    sig = base64.b64encode(rng.randbytes(256)).decode()
    msg["DKIM-Signature"] = ("v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=s1; "
                             "h=from:to:subject:date:message-id; bh=" + base64.b64encode(rng.randbytes(32)).decode()
                             + "; b=" + sig)


def html_of(text, rng, heavy):
    parts = ["<!DOCTYPE html><html><head><meta charset='utf-8'><style>body{font-family:sans-serif}"
             ".btn{padding:8px}</style></head><body>"]
    for para in text.split("\n\n"):
        parts.append(f"<p style='margin:0 0 12px 0'>{para}</p>")
    if heavy:
        for _ in range(rng.randint(10, 40)):
            parts.append("<table width='100%'><tr><td style='padding:4px;color:#333'>"
                         f"<a href='https://{rng.choice(DOMAINS)}/track/{rng.getrandbits(48):x}'>"
                         f"{sentence(rng, 6)}</a></td><td><img src='https://{rng.choice(DOMAINS)}/i/"
                         f"{rng.getrandbits(32):x}.png' width='80'></td></tr></table>")
    parts.append("</body></html>")
    return "".join(parts)


def build(rng, n, when, parent, kind):
    msg = EmailMessage(policy=policy.default.clone(max_line_length=998))
    sender = ME if kind == "sent" else person(rng)
    msg["From"] = f'"{sender[0]}" <{sender[1]}>'
    msg["To"] = f'"{ME[0]}" <{ME[1]}>' if kind != "sent" else f'"{person(rng)[0]}" <{person(rng)[1]}>'
    if rng.random() < 0.3:
        msg["Cc"] = ", ".join(f'"{a}" <{b}>' for a, b in (person(rng) for _ in range(rng.randint(1, 4))))
    msg["Date"] = format_datetime(when)
    msg["Message-ID"] = make_msgid(idstring=f"m{n}", domain=rng.choice(DOMAINS))
    received_headers(msg, rng, when)
    body = "\n\n".join(paragraph(rng, rng.randint(1, 5)) for _ in range(rng.randint(1, 4)))
    if parent is not None:
        msg["Subject"] = "Re: " + parent["subject"]
        msg["In-Reply-To"] = parent["id"]
        msg["References"] = " ".join(parent["refs"] + [parent["id"]])
        quoted = "\n".join("> " + line for line in parent["body"].splitlines())
        body += f"\n\nOn {format_datetime(parent['when'])}, {parent['from']} wrote:\n{quoted}"
    else:
        subject = sentence(rng, rng.randint(3, 9))[:-1]
        if rng.random() < 0.1:
            subject += " — réunion über 会議"
        msg["Subject"] = subject
    if kind == "newsletter":
        msg["List-Unsubscribe"] = f"<https://{rng.choice(DOMAINS)}/unsub/{rng.getrandbits(40):x}>"
        msg["Precedence"] = "bulk"
    msg.set_content(body)
    if kind in ("newsletter", "notification") or rng.random() < 0.5:
        msg.add_alternative(html_of(body, rng, kind == "newsletter"), subtype="html")
    size = 0
    roll = rng.random()
    if roll < 0.002:
        size = rng.randint(1_000_000, 3_000_000)
    elif roll < 0.08:
        size = rng.randint(10_000, 60_000)
    if size:
        data = rng.randbytes(size)
        kind_ = rng.choice([("application", "pdf", "report.pdf"), ("image", "jpeg", "photo.jpg"),
                            ("application", "vnd.openxmlformats-officedocument.spreadsheetml.sheet", "numbers.xlsx")])
        msg.add_attachment(data, maintype=kind_[0], subtype=kind_[1], filename=f"{n}-{kind_[2]}")
    return msg, body, sender


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("count", type=int)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    os.makedirs(args.outdir, exist_ok=True)
    when = datetime(2024, 1, 1, tzinfo=timezone.utc)
    open_threads = []  # recent messages that may get a reply
    for n in range(args.count):
        when += timedelta(seconds=rng.randint(30, 2400))
        kind = rng.choices(["person", "newsletter", "notification", "sent"], [60, 15, 15, 10])[0]
        parent = None
        if kind in ("person", "sent") and open_threads and rng.random() < 0.55:
            # Replies favour recent conversations; a few grow long.
            parent = open_threads[-1 - min(int(rng.expovariate(0.15)), len(open_threads) - 1)]
        msg, body, sender = build(rng, n, when, parent, kind)
        record = {"id": msg["Message-ID"], "subject": msg["Subject"].removeprefix("Re: "),
                  "refs": (parent["refs"] + [parent["id"]])[-20:] if parent else [], "body": body[:2000],
                  "when": when, "from": sender[0]}
        if kind != "newsletter":
            open_threads.append(record)
            open_threads = open_threads[-200:]
        with open(os.path.join(args.outdir, f"{n:07d}.eml"), "wb") as f:
            f.write(msg.as_bytes())


if __name__ == "__main__":
    main()
