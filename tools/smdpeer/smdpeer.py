#!/usr/bin/env python3
"""Scriptable SMD peer: a SealedMessageDelivery endpoint over mutual TLS for
tests of the sending side, which also takes the transport responses a
receiving node posts back (TransportResponseDelivery).

It answers each deliver request with the next reply of its script and
records what it received. Requests are checked against the published
schemas with xmllint (the SOAP Body child against the SealedMessageDelivery
schema) and for complete WS-Addressing headers; with --open-key, the sealed
payload is opened with the openssl and xmlsec1 command-line tools (decrypt,
then verify the signature against --trust), never with the code under test.

Script replies (comma-separated, one per request; the last one repeats):
  ok | duplicate          deliverResponse with that status
  deliverError            SOAP fault with an smd:deliverError detail
  fault:<code>            SOAP fault with a se:standardError detail of that
                          standard error code (e.g. servicePermanentUnavailable)
  nonsoap                 HTTP 200 with an HTML body
  drop                    close the connection without a reply
  http:<status>           that HTTP status (e.g. 413) with a short HTML body
  late:<seconds>[:<reply>] wait, then send reply (default ok)

A transport response delivery request (Body child trd:deliver) is checked
against the TransportResponseDelivery schema and for its WS-Addressing headers
(Action, MessageID, To, RelatesTo) and answered with trd:deliverResponse
status "ok"; it takes no step of the script. Its check file has kind=transport,
schema, wsa, relatesTo, to, and invocationId, senderOrganisation,
responseClass, responseCode, message and digestValue of its (first) response.

Output: the line "PORT <n>" on stdout once listening. For request n (from 1)
the record folder gets request-<n>.xml (the body as received),
request-<n>.check (name=value lines: schema, wsa, payload, reply, errors) and,
when opened, request-<n>.document (the opened document's bytes).
Stops after --max-seconds or on SIGTERM/SIGINT.
"""
import argparse
import base64
import http.server
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import xml.etree.ElementTree as ET

NS = {
    "env": "http://www.w3.org/2003/05/soap-envelope",
    "wsa": "http://www.w3.org/2005/08/addressing",
    "smd": "http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010",
    "smsg": "http://ns.electronichealth.net.au/smd/xsd/SealedMessage/2010",
    "ep": "http://ns.electronichealth.net.au/xsp/xsd/EncryptedPayload/2010",
    "sp": "http://ns.electronichealth.net.au/xsp/xsd/SignedPayload/2010",
    "xenc": "http://www.w3.org/2001/04/xmlenc#",
    "ds": "http://www.w3.org/2000/09/xmldsig#",
    "msg": "http://ns.electronichealth.net.au/smd/xsd/Message/2010",
    "trd": "http://ns.electronichealth.net.au/smd/svc/TransportResponseDelivery/2010",
    "trsp": "http://ns.electronichealth.net.au/smd/xsd/TransportResponse/2010",
}
SMD = NS["smd"]
ACTION_BASE = SMD + "/SealedMessageDelivery/"
DELIVER_ACTION = ACTION_BASE + "deliverRequest"
TRD = NS["trd"]
TRD_ACTION_BASE = TRD + "/TransportResponseDelivery/"
TRD_ACTION = TRD_ACTION_BASE + "deliverRequest"


def envelope(action, relates_to, body):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<env:Envelope xmlns:env="%s" xmlns:wsa="%s" xmlns:smd="%s" xmlns:trd="%s">'
        "<env:Header><wsa:Action>%s</wsa:Action>"
        "<wsa:MessageID>urn:uuid:%s</wsa:MessageID>"
        "<wsa:RelatesTo>%s</wsa:RelatesTo></env:Header>"
        "<env:Body>%s</env:Body></env:Envelope>"
        % (NS["env"], NS["wsa"], SMD, TRD, action, uuid.uuid4(), relates_to, body)
    )


def transport_ack(relates_to):
    body = "<trd:deliverResponse><trd:status>ok</trd:status></trd:deliverResponse>"
    return envelope(TRD_ACTION_BASE + "deliverResponse", relates_to, body).encode()


def fault(relates_to, code, detail, fault_name, text):
    body = (
        "<env:Fault><env:Code><env:Value>env:%s</env:Value></env:Code>"
        '<env:Reason><env:Text xml:lang="en">%s</env:Text></env:Reason>'
        "<env:Detail>%s</env:Detail></env:Fault>" % (code, text, detail)
    )
    return envelope(ACTION_BASE + "deliver/Fault/" + fault_name, relates_to, body)


def reply_for(step, relates_to):
    """(kind, body bytes or None) for one script step."""
    if step in ("ok", "duplicate"):
        body = "<smd:deliverResponse><smd:status>%s</smd:status></smd:deliverResponse>" % step
        return envelope(ACTION_BASE + "deliverResponse", relates_to, body).encode()
    if step == "deliverError":
        detail = (
            '<smd:deliverError xmlns:trsp="http://ns.electronichealth.net.au/smd/xsd/TransportResponse/2010">'
            "<smd:deliveryResponse><trsp:responseClass>Error</trsp:responseClass>"
            "<trsp:responseCode>urn:test:rejected</trsp:responseCode>"
            "<trsp:message>The receiver refused the message</trsp:message>"
            "</smd:deliveryResponse></smd:deliverError>"
        )
        return fault(relates_to, "Receiver", detail, "deliverError", "Delivery refused")
    if step.startswith("fault:"):
        code = step.split(":", 1)[1]
        detail = (
            '<se:standardError xmlns:se="http://ns.electronichealth.net.au/wsp/xsd/StandardError/2010">'
            "<se:errorCode>%s</se:errorCode><se:message>Peer says %s</se:message></se:standardError>"
            % (code, code)
        )
        return fault(relates_to, "Sender", detail, "standardError", "Standard error " + code)
    if step == "nonsoap":
        return b"<html><body><h1>Gateway welcome page</h1></body></html>"
    raise ValueError("unknown script step " + step)


def run(cmd, data=None):
    p = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout, p.stderr


class Checker:
    def __init__(self, args):
        self.args = args

    def schema(self, body_child_xml, tmp, xsd_name="smd-SealedMessageDelivery-2010.xsd"):
        path = os.path.join(tmp, "body.xml")
        with open(path, "wb") as f:
            f.write(body_child_xml)
        xsd = os.path.join(self.args.schemas, "svc", xsd_name)
        rc, _, err = run(["xmllint", "--noout", "--nonet", "--schema", xsd, path])
        return "ok" if rc == 0 else "failed: " + err.decode(errors="replace").strip().replace("\n", " | ")

    def wsa(self, root, expected_to, expected_action=DELIVER_ACTION, relates=False):
        header = root.find("env:Header", NS)
        if header is None:
            return "failed: no env:Header"
        problems = []
        action = header.findtext("wsa:Action", None, NS)
        if relates and not re.fullmatch(r"urn:uuid:[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}",
                                        header.findtext("wsa:RelatesTo", "", NS) or ""):
            problems.append("RelatesTo is %r" % header.findtext("wsa:RelatesTo", None, NS))
        if action != expected_action:
            problems.append("Action is %r" % action)
        mid = header.findtext("wsa:MessageID", "", NS)
        if not re.fullmatch(r"urn:uuid:[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}", mid or ""):
            problems.append("MessageID is %r" % mid)
        to = header.findtext("wsa:To", None, NS)
        if not to:
            problems.append("no To")
        elif expected_to and to != expected_to:
            problems.append("To is %r, not %r" % (to, expected_to))
        return "ok" if not problems else "failed: " + "; ".join(problems)

    def open_payload(self, root, tmp):
        """(status, document bytes or None)."""
        ep = root.find(".//ep:encryptedPayload", NS)
        if ep is None:
            return "failed: no ep:encryptedPayload", None
        key_value = ep.findtext("ep:keys/xenc:EncryptedKey/xenc:CipherData/xenc:CipherValue", None, NS)
        data_value = ep.findtext(
            "ep:encryptedPayloadData/xenc:EncryptedData/xenc:CipherData/xenc:CipherValue", None, NS)
        if not key_value or not data_value:
            return "failed: cipher values missing", None
        rc, session_key, err = run(["openssl", "pkeyutl", "-decrypt", "-inkey", self.args.open_key,
                                    "-pkeyopt", "rsa_padding_mode:pkcs1"],
                                   base64.b64decode("".join(key_value.split())))
        if rc != 0 or len(session_key) != 32:
            return "failed: key transport: " + err.decode(errors="replace").strip(), None
        blob = base64.b64decode("".join(data_value.split()))
        iv, cipher = blob[:16], blob[16:]
        rc, plain, err = run(["openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K", session_key.hex(),
                              "-iv", iv.hex()], cipher)
        if rc != 0 or not plain:
            return "failed: decryption: " + err.decode(errors="replace").strip(), None
        pad = plain[-1]
        if pad < 1 or pad > 16:
            return "failed: bad padding", None
        signed = plain[:-pad]
        signed_path = os.path.join(tmp, "signed.xml")
        with open(signed_path, "wb") as f:
            f.write(signed)
        rc, _, err = run(["xmlsec1", "--verify", "--enabled-reference-uris", "same-doc",
                          "--id-attr:id", "signedPayloadData", "--trusted-pem", self.args.trust,
                          signed_path])
        if rc != 0:
            return "failed: signature: " + err.decode(errors="replace").strip().replace("\n", " | "), None
        sroot = ET.fromstring(signed)
        data = sroot.find("sp:signedPayloadData", NS)
        if data is None or len(data) != 1:
            return "failed: no signed payload data", None
        content = data[0]
        if content.tag == "{%s}message" % NS["msg"]:
            return "ok", base64.b64decode("".join((content.findtext("msg:data", "", NS)).split()))
        return "ok", ET.tostring(content)


class Peer:
    def __init__(self, args):
        self.args = args
        self.script = [s.strip() for s in args.script.split(",") if s.strip()] or ["ok"]
        self.count = 0
        self.steps = 0
        self.lock = threading.Lock()
        self.checker = Checker(args)

    def next_number(self):
        with self.lock:
            self.count += 1
            return self.count

    def next_step(self):
        """The number of the request and the script step for it; transport
        responses are numbered too but take no step."""
        with self.lock:
            self.count += 1
            self.steps += 1
            n, k = self.count, self.steps
        step = self.script[min(k, len(self.script)) - 1]
        return n, step

    def record(self, n, name, data):
        path = os.path.join(self.args.record, "request-%d.%s" % (n, name))
        tmp = os.path.join(self.args.record, ".request-%d.%s.tmp" % (n, name))
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)

    def is_transport(self, body):
        try:
            soap_body = ET.fromstring(body).find("env:Body", NS)
        except Exception:
            return False
        return soap_body is not None and len(soap_body) == 1 and soap_body[0].tag == "{%s}deliver" % TRD

    def check_transport(self, n, body):
        """Checks and records a transport response delivery; its MessageID."""
        lines = ["kind=transport", "reply=ok"]
        mid = ""
        with tempfile.TemporaryDirectory() as tmp:
            try:
                root = ET.fromstring(body)
                child = root.find("env:Body", NS)[0]
                lines.append("schema=" + self.checker.schema(ET.tostring(child), tmp,
                                                             "smd-TransportResponseDelivery-2010.xsd"))
                lines.append("wsa=" + self.checker.wsa(root, self.args.expect_to, TRD_ACTION, relates=True))
                lines.append("relatesTo=" + (root.findtext("env:Header/wsa:RelatesTo", "", NS) or "").strip())
                lines.append("to=" + (root.findtext("env:Header/wsa:To", "", NS) or "").strip())
                mid = root.findtext("env:Header/wsa:MessageID", "", NS)
                response = child.find("trd:response", NS)
                if response is not None:
                    for key, path in (("invocationId", "trsp:metadata/trsp:invocationId"),
                                      ("senderOrganisation", "trsp:metadata/trsp:senderOrganisation"),
                                      ("responseClass", "trsp:deliveryResponse/trsp:responseClass"),
                                      ("responseCode", "trsp:deliveryResponse/trsp:responseCode"),
                                      ("message", "trsp:deliveryResponse/trsp:message"),
                                      ("digestValue", "trsp:deliveryResponse/trsp:digestValue")):
                        value = (response.findtext(path, "", NS) or "").strip()
                        lines.append(key + "=" + " ".join(value.split()))
            except Exception as e:  # a malformed request is recorded, not fatal
                lines.append("error=%s" % e)
        self.record(n, "check", ("\n".join(lines) + "\n").encode())
        return mid

    def check(self, n, body, step):
        lines = ["reply=" + step]
        with tempfile.TemporaryDirectory() as tmp:
            try:
                root = ET.fromstring(body)
                soap_body = root.find("env:Body", NS)
                if soap_body is None or len(soap_body) != 1:
                    lines.append("schema=failed: no single env:Body child")
                else:
                    lines.append("schema=" + self.checker.schema(ET.tostring(soap_body[0]), tmp))
                lines.append("wsa=" + self.checker.wsa(root, self.args.expect_to))
                inv = root.findtext(".//smsg:invocationId", "", NS)
                lines.append("invocationId=" + inv)
                if self.args.open_key:
                    status, document = self.checker.open_payload(root, tmp)
                    lines.append("payload=" + status)
                    if document is not None:
                        self.record(n, "document", document)
            except Exception as e:  # a malformed request is recorded, not fatal
                lines.append("error=%s" % e)
        self.record(n, "check", ("\n".join(lines) + "\n").encode())
        mid = ""
        try:
            mid = ET.fromstring(body).findtext("env:Header/wsa:MessageID", "", NS)
        except Exception:
            pass
        return mid


def make_handler(peer):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            if peer.args.verbose:
                sys.stderr.write("smdpeer: " + fmt % a + "\n")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            if peer.is_transport(body):
                n = peer.next_number()
                peer.record(n, "xml", body)
                reply = transport_ack(peer.check_transport(n, body))
                self.send_response(200)
                self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)
                return
            n, step = peer.next_step()
            peer.record(n, "xml", body)
            mid = peer.check(n, body, step)
            if step.startswith("late:"):
                parts = step.split(":")
                time.sleep(float(parts[1]))
                step = parts[2] if len(parts) > 2 else "ok"
            if step == "drop":
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            if step.startswith("http:"):
                status = int(step.split(":", 1)[1])
                reply = b"<html><body>Status %d</body></html>" % status
                self.close_connection = True
                self.send_response(status)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(reply)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(reply)
                return
            reply = reply_for(step, mid)
            if isinstance(reply, str):
                reply = reply.encode()
            self.send_response(200)
            ctype = "text/html" if step == "nonsoap" else "application/soap+xml; charset=utf-8"
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    return Handler


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert", required=True, help="server certificate (PEM)")
    ap.add_argument("--key", required=True, help="server key (PEM)")
    ap.add_argument("--ca", required=True, help="CA certificates that client certificates must chain to")
    ap.add_argument("--record", required=True, help="folder for what was received")
    ap.add_argument("--script", default="ok")
    ap.add_argument("--schemas", required=True, help="the published SMD schema folder")
    ap.add_argument("--expect-to", default="", help="the wsa:To value requests must carry")
    ap.add_argument("--open-key", default="", help="receiver's encryption key (PEM) to open payloads")
    ap.add_argument("--trust", default="", help="CA (PEM) the payload signer must chain to")
    ap.add_argument("--max-seconds", type=float, default=120)
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    if args.open_key and not args.trust:
        ap.error("--open-key needs --trust")
    os.makedirs(args.record, exist_ok=True)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.load_verify_locations(args.ca)
    ctx.verify_mode = ssl.CERT_REQUIRED

    peer = Peer(args)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(peer))
    server.daemon_threads = True
    server.socket = ctx.wrap_socket(server.socket, server_side=True)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    timer = threading.Timer(args.max_seconds, stop)
    timer.daemon = True
    timer.start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    main()
