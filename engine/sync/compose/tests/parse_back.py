"""Reads composed messages with Python's own email package and prints what it sees as JSON.

Usage: parse_back.py FILE... ; one JSON object per file, one per line. Every header value is
taken as the package decodes it, so a field our writer encoded wrongly reads back wrongly.
"""
import base64
import email
import email.policy
import hashlib
import json
import sys


def addresses(msg, name):
    value = msg[name]
    if value is None:
        return []
    return [{"name": a.display_name, "email": a.addr_spec} for a in value.addresses]


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            raw = f.read()
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        body = msg.get_body(preferencelist=("plain",))
        attachments = []
        for part in msg.iter_attachments():
            data = part.get_payload(decode=True) or b""
            attachments.append({"name": part.get_filename() or "", "type": part.get_content_type(),
                                "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                                "cid": (part["content-id"] or "").strip("<>")})
        out = {
            "fields": [k for k in msg.keys()],
            "defects": [type(d).__name__ for d in msg.defects],
            "subject": str(msg["subject"] or ""),
            "from": addresses(msg, "from"),
            "to": addresses(msg, "to"),
            "cc": addresses(msg, "cc"),
            "messageId": str(msg["message-id"] or ""),
            "inReplyTo": str(msg["in-reply-to"] or ""),
            "references": str(msg["references"] or ""),
            "date": str(msg["date"] or ""),
            "body": body.get_content() if body is not None else None,
            "attachments": attachments,
        }
        print(json.dumps(out))


if __name__ == "__main__":
    main()
