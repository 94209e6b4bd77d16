"""A real SMTP submission server for the client tests.

Listens on 127.0.0.1 on a port the system picks (or the one given) and, once it accepts
connections, writes that port as the first line of its standard output, so whoever started it
reaches this server and no other. Signs in one user with PLAIN or LOGIN (or, given a token file, with
XOAUTH2 and the token the file holds at that moment), and writes every accepted message
to the spool directory exactly as delivered (msg-N.eml) with its envelope (msg-N.json), so tests
can compare bytes. Recipients starting with "reject" are refused with 550; for a while only, those
starting with "greylist" with 451 (greylisting) and those starting with "crowd" with 452 (too many
recipients).
"""
import argparse
import asyncio
import json
import os
import ssl
import logging

from base64 import b64decode, b64encode

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, MISSING


class Recorder:
    def __init__(self, spool, user=None, token_file=None):
        self.spool = spool
        self.count = 0
        self.user = user
        self.token_file = token_file

    async def auth_XOAUTH2(self, server, args):
        """SASL XOAUTH2: "user=" name 0x01 "auth=Bearer " token 0x01 0x01, as an initial response
        or after an empty challenge. A refusal first sends an error challenge, as Google does, and
        fails once the client has answered it."""
        if len(args) > 1:
            try:
                blob = b64decode(args[1], validate=True)
            except ValueError:
                await server.push("501 5.5.2 Can't decode base64")
                return None
        else:
            blob = await server.challenge_auth("", encode_to_b64=False)
            if blob is MISSING:
                return None
        with open(self.token_file) as f:
            token = f.read().strip()
        expected = ("user=%s\x01auth=Bearer %s\x01\x01" % (self.user, token)).encode()
        if blob == expected:
            return AuthResult(success=True, auth_data=LoginPassword(self.user.encode(), token.encode()))
        error = b64encode(b'{"status":"400","schemes":"Bearer","scope":"https://mail.google.com/"}').decode()
        answer = await server.challenge_auth(error, encode_to_b64=False)
        if answer is MISSING:
            return None
        return AuthResult(success=False, handled=False)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("reject"):
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        if address.startswith("greylist"):
            return "451 4.7.1 <%s>: Recipient address rejected: Greylisted, try again later" % address
        if address.startswith("crowd"):
            return "452 4.5.3 Too many recipients"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.spool, "msg-%d" % self.count)
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".tmp", base + ".eml")
        login = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None
        meta = {"from": envelope.mail_from, "to": envelope.rcpt_tos,
                "options": envelope.mail_options, "login": login}
        with open(base + ".json.tmp", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".json.tmp", base + ".json")
        return "250 2.0.0 Ok: queued as %d" % self.count


def main():
    # The library logs a warning about its own older attributes on every login.
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--mode", choices=["plain", "starttls", "tls"], required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--spool", required=True)
    p.add_argument("--user", default="ann@example.com")
    p.add_argument("--password", default="secret")
    p.add_argument("--no-auth", action="store_true", help="never offer AUTH")
    p.add_argument("--exclude", action="append", default=[], help="mechanism not to offer")
    p.add_argument("--xoauth2-token-file", help="offer XOAUTH2 for --user with the token in this file")
    a = p.parse_args()
    if not a.xoauth2_token_file:
        a.exclude.append("XOAUTH2")

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == a.user.encode()
              and auth_data.password == a.password.encode())
        # handled=False makes the server answer a refusal with its standard 535 reply.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    tls_context = None
    if a.cert:
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(a.cert, a.key)

    recorder = Recorder(a.spool, a.user, a.xoauth2_token_file)
    kwargs = dict(authenticator=authenticator, auth_exclude_mechanism=a.exclude,
                  hostname="mail.test", enable_SMTPUTF8=True)
    if a.mode == "starttls":
        kwargs.update(tls_context=tls_context, require_starttls=True)
    # AUTH is offered only over TLS unless the plain test server is told to offer it in the clear.
    kwargs["auth_require_tls"] = a.no_auth or a.mode == "starttls"

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(
        lambda: SMTP(recorder, loop=loop, **kwargs), "127.0.0.1", a.port,
        ssl=tls_context if a.mode == "tls" else None))
    print(server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
