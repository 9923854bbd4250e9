#!/usr/bin/env python3
"""A stand-in for the legacy store-and-forward mailbox service, for tests.

Listens on loopback with a mailbox service (POP3) and a messenger service
(SMTP), both authenticated with SASL CRAM-MD5 (RFC 2195):
  - the gateway's own account logs in with its user name and the key;
  - any other mailbox logs in as "user" with the password lower(user) + "-" + key.

Mailbox: AUTH CRAM-MD5, UIDL, RETR, dele N [date], TOP SMD N|*, STAT, NOOP, QUIT.
Messenger: EHLO/HELO, AUTH CRAM-MD5, MAIL FROM:, RCPT TO:, DATA (dots
un-stuffed), cert ID, notify X, ACI ID, RSET, NOOP, QUIT.

Configuration (JSON file, every key optional):
  gateway_user   the gateway account's user name          ("SMD@gateway.test")
  gateway_key    the gateway key                            ("gatewaykey")
  mailboxes      {user: [message text, ...]}               messages to offer
  cert           {identifier: reply line}                   scripted "cert" replies
  cert_default   reply for other identifiers                ("500 no such organisation")
  notify         {item: reply line}, notify_default         ("250 OK")
  aci            {identifier: [lines]}                      "ACI" reply lines before "."
  top_smd        [lines]                                    "TOP SMD" listing lines
  data_reply     {recipient: reply}, data_reply_default     ("250 OK message accepted")
  rcpt_refuse    [recipient, ...]                           answered "550 No such mailbox"
  stall          {"service": "pop3"|"smtp", "on": VERB}     never answer that command
                 ("greeting" stalls before the greeting)
  drop           {"service": ..., "on": VERB}               close the connection instead
  trickle        {"service": ..., "on": VERB, "seconds": S} answer that command, but wait S
                 seconds (default 3) before each line of the reply

Records, in the state folder:
  ready.json         {"pop3": port, "smtp": port, "pid": pid} once listening
  commands.jsonl     one JSON object per received line: service, session, user, line
  commands.txt       the same as "service<TAB>session<TAB>line", control
                     characters in the line written as backslash-x and two hex digits
  stored/NNNN.eml    every message accepted by DATA (after un-stuffing), with
  stored/NNNN.json   its envelope (from, to, user)
  deleted.jsonl      every deletion: user, number, uid, date
  deleted.txt        the same as "user<TAB>number<TAB>date"

Stops on SIGTERM, SIGINT, or after --lifetime seconds.
"""

import argparse
import base64
import hashlib
import hmac
import itertools
import json
import os
import secrets
import signal
import socket
import socketserver
import sys
import threading
import time

LOCK = threading.Lock()
SESSIONS = itertools.count(1)
STORED = itertools.count(1)


def escaped(line):
    """A received line for the text record: control characters as \\xNN."""
    return "".join("\\x%02X" % ord(c) if ord(c) < 32 or ord(c) == 127 else c for c in line)


class State:
    def __init__(self, config, folder):
        self.config = config
        self.folder = folder
        self.user = config.get("gateway_user", "SMD@gateway.test")
        self.key = config.get("gateway_key", "gatewaykey")
        self.mailboxes = {}
        for user, messages in config.get("mailboxes", {}).items():
            box = self.mailbox(user)
            for text in messages:
                self.add_message(box, text)
        os.makedirs(os.path.join(folder, "stored"), exist_ok=True)

    def mailbox(self, user):
        return self.mailboxes.setdefault(user.lower(), [])

    @staticmethod
    def add_message(box, text):
        number = len(box) + 1
        box.append({"number": number, "uid": "uid-%04d-%s" % (number, secrets.token_hex(4)),
                    "text": text, "deleted": False})

    def password_for(self, user):
        if user == self.user:
            return self.key
        return user.lower() + "-" + self.key

    def record(self, name, entry):
        with LOCK:
            with open(os.path.join(self.folder, name), "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def record_text(self, name, line):
        with LOCK:
            with open(os.path.join(self.folder, name), "a", encoding="latin-1", newline="") as f:
                f.write(line + "\n")

    def special(self, mode, service, verb):
        rule = self.config.get(mode)
        return bool(rule) and rule.get("service") == service and rule.get("on", "").lower() == verb.lower()


class Session(socketserver.StreamRequestHandler):
    service = ""

    def setup(self):
        super().setup()
        self.state = self.server.state
        self.session = next(SESSIONS)
        self.user = None
        self.pace = 0.0  # seconds before each reply line of the current command

    def send(self, line):
        if self.pace:
            time.sleep(self.pace)
        self.wfile.write(line.encode("latin-1") + b"\r\n")
        self.wfile.flush()

    def read_line(self):
        raw = self.rfile.readline(1 << 20)
        if not raw:
            return None
        line = raw.decode("latin-1")
        if line.endswith("\r\n"):
            line = line[:-2]
        elif line.endswith("\n"):
            line = line[:-1]
        return line

    def record(self, line):
        self.state.record("commands.jsonl", {"service": self.service, "session": self.session,
                                             "user": self.user, "line": line})
        self.state.record_text("commands.txt", "%s\t%d\t%s" % (self.service, self.session, escaped(line)))

    def stall(self):
        # Say nothing more; wait for the client to give up.
        while self.rfile.readline(1 << 20):
            pass

    def special(self, verb):
        """'stall', 'drop', 'trickle' or None for a command verb."""
        if self.state.special("stall", self.service, verb):
            return "stall"
        if self.state.special("drop", self.service, verb):
            return "drop"
        if self.state.special("trickle", self.service, verb):
            return "trickle"
        return None

    def commands(self, verb_of):
        """The client's command lines with their verbs, each recorded; ends
        when the client closes or a 'stall' or 'drop' rule meets its verb."""
        while True:
            line = self.read_line()
            if line is None:
                return
            self.record(line)
            verb = verb_of(line)
            special = self.special(verb)
            if special == "stall":
                self.stall()
                return
            if special == "drop":
                return
            self.pace = float(self.state.config["trickle"].get("seconds", 3)) if special == "trickle" else 0.0
            yield line, verb

    def cram_md5(self, challenge_prefix, ok, refused):
        challenge = "<%d.%d@mailboxdouble>" % (os.getpid(), secrets.randbits(48))
        self.send(challenge_prefix + base64.b64encode(challenge.encode()).decode())
        answer = self.read_line()
        if answer is None:
            return False
        self.record(answer)
        try:
            user, digest = base64.b64decode(answer, validate=True).decode("latin-1").rsplit(" ", 1)
        except Exception:
            self.send(refused)
            return False
        password = self.state.password_for(user).encode("latin-1")
        expected = hmac.new(password, challenge.encode(), hashlib.md5).hexdigest()
        if hmac.compare_digest(expected, digest):
            self.user = user
            self.send(ok)
            return True
        self.send(refused)
        return False

    def handle(self):
        try:
            if self.special("greeting") == "stall":
                self.stall()
                return
            if self.special("greeting") == "drop":
                return
            self.converse()
        except (ConnectionError, OSError):
            pass


class Pop3Session(Session):
    service = "pop3"

    @staticmethod
    def verb_of(line):
        return "TOP SMD" if line.upper().startswith("TOP SMD") else line.split(" ", 1)[0]

    def converse(self):
        self.send("+OK mailbox double ready")
        for line, verb in self.commands(self.verb_of):
            words = line.split(" ")
            upper = line.upper()
            if verb.upper() == "QUIT":
                self.send("+OK bye")
                return
            if verb.upper() == "AUTH":
                if len(words) < 2 or words[1].upper() != "CRAM-MD5":
                    self.send("-ERR only CRAM-MD5")
                    continue
                self.cram_md5("+ ", "+OK logged in", "-ERR authentication failed")
                continue
            if self.user is None:
                self.send("-ERR log in first")
                continue
            box = self.state.mailbox(self.user)
            live = [m for m in box if not m["deleted"]]
            if verb.upper() == "NOOP":
                self.send("+OK")
            elif verb.upper() == "STAT":
                self.send("+OK %d %d" % (len(live), sum(len(m["text"]) for m in live)))
            elif verb.upper() == "UIDL":
                self.send("+OK unique-id listing follows")
                for m in live:
                    self.send("%d %s" % (m["number"], m["uid"]))
                self.send(".")
            elif verb.upper() == "RETR":
                m = self.find(box, words[1] if len(words) > 1 else "")
                if m is None:
                    self.send("-ERR no such message")
                    continue
                self.send("+OK %d octets" % len(m["text"]))
                for body_line in m["text"].replace("\r\n", "\n").split("\n"):
                    self.send(("." + body_line) if body_line.startswith(".") else body_line)
                self.send(".")
            elif verb.upper() == "DELE":
                m = self.find(box, words[1] if len(words) > 1 else "")
                if m is None:
                    self.send("-ERR no such message")
                    continue
                m["deleted"] = True
                date = words[2] if len(words) > 2 else ""
                self.state.record("deleted.jsonl", {"user": self.user, "number": m["number"],
                                                    "uid": m["uid"], "date": date})
                self.state.record_text("deleted.txt", "%s\t%d\t%s" % (self.user, m["number"], date))
                self.send("+OK message %d deleted" % m["number"])
            elif upper.startswith("TOP SMD"):
                lines = self.state.config.get("top_smd", [])
                limit = words[2] if len(words) > 2 else "*"
                if limit != "*":
                    lines = lines[: int(limit)] if limit.isdigit() else []
                self.send("+OK SMD listing follows")
                for entry in lines:
                    self.send(entry)
                self.send(".")
            else:
                self.send("-ERR unknown command")

    @staticmethod
    def find(box, word):
        # A message is named by its number or, as the gateway does, by its uid.
        for m in box:
            if not m["deleted"] and (str(m["number"]) == word or m["uid"] == word):
                return m
        return None


class SmtpSession(Session):
    service = "smtp"

    @staticmethod
    def verb_of(line):
        upper = line.upper()
        if upper.startswith("MAIL FROM:"):
            return "MAIL"
        if upper.startswith("RCPT TO:"):
            return "RCPT"
        return line.split(" ", 1)[0]

    def converse(self):
        self.send("220 messenger double ready")
        sender, recipients = None, []
        for line, verb in self.commands(self.verb_of):
            arg = line.split(" ", 1)[1] if " " in line else ""
            v = verb.upper()
            if v == "QUIT":
                self.send("221 bye")
                return
            if v in ("EHLO", "HELO"):
                if v == "EHLO":
                    self.send("250-messenger double")
                    self.send("250 AUTH CRAM-MD5")
                else:
                    self.send("250 messenger double")
                continue
            if v == "AUTH":
                if arg.upper() != "CRAM-MD5":
                    self.send("504 only CRAM-MD5")
                    continue
                self.cram_md5("334 ", "235 authenticated", "535 authentication failed")
                continue
            if v == "NOOP":
                self.send("250 OK")
                continue
            if self.user is None:
                self.send("530 log in first")
                continue
            config = self.state.config
            if v == "MAIL":
                sender, recipients = line.split(":", 1)[1].strip(), []
                self.send("250 OK sender")
            elif v == "RCPT":
                recipient = line.split(":", 1)[1].strip()
                if recipient in config.get("rcpt_refuse", []):
                    self.send("550 No such mailbox " + recipient)
                else:
                    recipients.append(recipient)
                    self.send("250 OK recipient")
            elif v == "DATA":
                if sender is None or not recipients:
                    self.send("503 need MAIL and RCPT first")
                    continue
                self.send("354 end data with <CR><LF>.<CR><LF>")
                body = []
                while True:
                    data_line = self.read_line()
                    if data_line is None:
                        return
                    if data_line == ".":
                        break
                    body.append(data_line[1:] if data_line.startswith(".") else data_line)
                text = "".join(l + "\r\n" for l in body)
                replies = config.get("data_reply", {})
                reply = next((replies[r] for r in recipients if r in replies),
                             config.get("data_reply_default", "250 OK message accepted"))
                if reply.startswith("250"):
                    number = next(STORED)
                    base = os.path.join(self.state.folder, "stored", "%04d" % number)
                    with LOCK:
                        with open(base + ".eml", "w", encoding="latin-1", newline="") as f:
                            f.write(text)
                        with open(base + ".json", "w", encoding="utf-8") as f:
                            json.dump({"from": sender, "to": recipients, "user": self.user}, f)
                        for r in recipients:
                            State.add_message(self.state.mailbox(r), text)
                self.send(reply)
                sender, recipients = None, []
            elif v == "RSET":
                sender, recipients = None, []
                self.send("250 OK")
            elif v == "CERT":
                self.send(config.get("cert", {}).get(arg, config.get("cert_default", "500 no such organisation")))
            elif v == "NOTIFY":
                self.send(config.get("notify", {}).get(arg, config.get("notify_default", "250 OK")))
            elif v == "ACI":
                for entry in config.get("aci", {}).get(arg, []):
                    self.send(entry)
                self.send(".")
            else:
                self.send("500 unknown command")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description="legacy mailbox service double")
    parser.add_argument("--config", required=True)
    parser.add_argument("--state", required=True, help="folder for the records")
    parser.add_argument("--lifetime", type=float, default=300.0, help="seconds before it stops itself")
    args = parser.parse_args()
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    os.makedirs(args.state, exist_ok=True)
    state = State(config, args.state)

    servers = []
    for handler in (Pop3Session, SmtpSession):
        server = Server(("127.0.0.1", 0), handler)
        server.state = state
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()

    ready = os.path.join(args.state, "ready.json")
    with open(ready + ".tmp", "w", encoding="utf-8") as f:
        json.dump({"pop3": servers[0].server_address[1], "smtp": servers[1].server_address[1],
                   "pid": os.getpid()}, f)
    os.replace(ready + ".tmp", ready)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait(args.lifetime)
    # Every record is written whole as it happens; the listener and session
    # threads are daemons and end with the process.
    for server in servers:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
