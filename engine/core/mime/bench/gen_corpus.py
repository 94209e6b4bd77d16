#!/usr/bin/env python3
"""Writes a corpus of varied mail messages for the parsing benchmark.

Usage: gen_corpus.py OUTPUT_DIR [COUNT] [SEED]

The messages mix the shapes real mailboxes hold: short plain notes, replies with quoted
history, HTML newsletters with and without a plain part, inline images, office and PDF
attachments, forwarded messages, encoded-word headers, non-UTF-8 charsets and missing
Message-IDs. The same seed always gives the same corpus.
"""
import base64
import os
import random
import sys
from email.headerregistry import Address
from email.message import EmailMessage
from email.utils import format_datetime, make_msgid
from datetime import datetime, timedelta, timezone

WORDS = ("the meeting project update review please thanks tomorrow invoice budget team report "
         "schedule client draft final notes question answer travel office lunch release build "
         "café naïve Grüße déjà vu résumé über straße 東京 会議 こんにちは привет").split()
NAMES = ["Ann Lee", "Bob Stone", "Jörg Müller", "Zoë Martin", "李 小龙", "Ольга Петрова", "Sam O'Neil"]
DOMAINS = ["example.com", "example.org", "mail.example.net", "corp.example"]


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def paragraphs(rng, count):
    return "\n\n".join(" ".join(sentence(rng, rng.randint(6, 18)) for _ in range(rng.randint(2, 6)))
                       for _ in range(count))


def person(rng):
    name = rng.choice(NAMES)
    user = name.split()[0].lower().encode("ascii", "ignore").decode() or "user"
    return Address(name, user + str(rng.randint(1, 99)), rng.choice(DOMAINS))


def quoted(rng, text):
    return "\n\nOn Mon, 3 Oct 2022 at 10:%02d, Bob Stone <bob@example.com> wrote:\n" % rng.randint(0, 59) + \
        "\n".join("> " + line for line in text.splitlines())


def html_of(text, rng):
    body = "".join("<p style=\"margin:0 0 1em\">%s</p>" % p.replace("&", "&amp;").replace("<", "&lt;")
                   for p in text.split("\n\n"))
    table = "<table>" + "".join("<tr><td>%s</td><td>&euro;%d&nbsp;</td></tr>" % (rng.choice(WORDS), rng.randint(1, 999))
                                 for _ in range(rng.randint(0, 12))) + "</table>"
    return ("<html><head><style>p{color:#333} td{padding:4px}</style></head><body>" + body + table +
            "<script>track()</script></body></html>")


def attach_bytes(rng, size):
    return rng.randbytes(size) if hasattr(rng, "randbytes") else os.urandom(size)


def build(rng, i):
    msg = EmailMessage()
    sender, rcpt = person(rng), person(rng)
    msg["From"] = sender
    msg["To"] = [rcpt] + [person(rng) for _ in range(rng.randint(0, 3))]
    if rng.random() < 0.3:
        msg["Cc"] = [person(rng) for _ in range(rng.randint(1, 4))]
    msg["Subject"] = ("Re: " if rng.random() < 0.4 else "") + sentence(rng, rng.randint(2, 9))
    msg["Date"] = format_datetime(datetime(2022, 1, 1, tzinfo=timezone.utc) + timedelta(minutes=i * 37))
    if rng.random() > 0.03:
        msg["Message-ID"] = make_msgid(idstring=str(i), domain=rng.choice(DOMAINS))
    if rng.random() < 0.4:
        refs = " ".join("<ref%d.%d@example.com>" % (i, k) for k in range(rng.randint(1, 8)))
        msg["References"] = refs
        msg["In-Reply-To"] = refs.split()[-1]
    if rng.random() < 0.2:
        msg["List-Unsubscribe"] = "<mailto:unsubscribe@example.com>"

    text = paragraphs(rng, rng.randint(1, 8))
    if rng.random() < 0.4:
        text += quoted(rng, paragraphs(rng, rng.randint(1, 4)))
    shape = rng.random()
    charset = rng.choice(["utf-8"] * 6 + ["iso-8859-1", "shift_jis", "koi8-r"])
    try:
        text.encode(charset)
    except UnicodeEncodeError:
        charset = "utf-8"
    if shape < 0.35:
        msg.set_content(text, charset=charset, cte=rng.choice(["quoted-printable", "base64", "8bit"]))
    elif shape < 0.5:
        msg.set_content(html_of(text, rng), subtype="html", charset="utf-8", cte="quoted-printable")
    else:
        msg.set_content(text, charset=charset, cte="quoted-printable")
        msg.add_alternative(html_of(text, rng), subtype="html", cte="quoted-printable")
        if rng.random() < 0.3:
            html = msg.get_payload()[1]
            html.add_related(attach_bytes(rng, rng.randint(500, 20000)), "image", "png", cid="<logo%d@example.com>" % i)

    if rng.random() < 0.3:
        if not msg.is_multipart() or msg.get_content_subtype() != "mixed":
            msg.make_mixed()
        for _ in range(rng.randint(1, 3)):
            kind = rng.random()
            if kind < 0.15:
                inner = EmailMessage()
                inner["From"], inner["Subject"] = person(rng), "Forwarded " + sentence(rng, 3)
                inner.set_content(paragraphs(rng, 2))
                msg.attach(inner)
            else:
                size = rng.choice([2_000, 15_000, 60_000, 250_000]) if rng.random() < 0.97 else 1_500_000
                maintype, subtype, name = rng.choice([("application", "pdf", "report.pdf"),
                                                      ("image", "jpeg", "photo.jpg"),
                                                      ("application", "vnd.openxmlformats-officedocument."
                                                       "wordprocessingml.document", "Résumé.docx"),
                                                      ("text", "calendar", None)])
                if maintype == "text":
                    part = EmailMessage()
                    part.set_content("BEGIN:VCALENDAR\nEND:VCALENDAR\n", subtype="calendar")
                    msg.attach(part)
                else:
                    msg.add_attachment(attach_bytes(rng, size), maintype=maintype, subtype=subtype, filename=name)
    return msg.as_bytes(policy=msg.policy.clone(linesep="\r\n"))


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    rng = random.Random(seed)
    os.makedirs(out, exist_ok=True)
    total = 0
    for i in range(count):
        data = build(rng, i)
        total += len(data)
        with open(os.path.join(out, "%05d.eml" % i), "wb") as f:
            f.write(data)
    print("wrote %d messages, %d bytes, to %s" % (count, total, out))


if __name__ == "__main__":
    main()
