#!/usr/bin/env python3
"""Endpoint Location Service double: an HTTPS endpoint that answers ELS Lookup
(listInteractions, validateInteraction) and Publish (addInteraction,
removeInteraction) requests over SOAP 1.2 and mutual TLS, for tests and demos.

What it checks in every request, independently of the node's own code:
  * TLS with a client certificate that chains to the given CA;
  * a SOAP 1.2 envelope whose WS-Addressing headers are complete: Action (one
    of the four request actions, matching the Body), MessageID (urn:uuid:),
    To (the URL the request was posted to) and, when present, ReplyTo
    anonymous;
  * the Body's request element against the published schemas
    (xmllint --schema svc/els-Lookup-2010.xsd or svc/els-Publish-2010.xsd);
  * for Publish, that the interaction's target is the HPI-O named in the
    client certificate.
A request that fails a check gets a standardError fault (badlyFormedMsg,
badWsaAction, badWsaMessageId, badWsaTo, notAuthorised).

Interactions live in a JSON file (--store): a list of objects with target,
serviceCategory, serviceInterface, serviceEndpoint, serviceProvider and
certRef (a list of {"use", "type", "value"}). Lookups read it; Publish
requests change it (written whole: temporary file, then rename). A target
with no interaction in the store is unknown (lookupError unknownTargetId).

Scripted faults (--fault, one for every request):
  unknown-target   lookupError / publishError unknownTargetId
  standard-error   standardError serviceTemporaryUnavailable
  slow             the reply after --slow-seconds
  dropped          the connection closed without a reply
  http-endpoint    listed interactions carry an http:// endpoint
and --cert-override PEM replaces the value of every certRef of listed
interactions with that certificate (another HPI-O's, an expired one).
--files DIR serves the files of DIR at GET /files/<name>, for certRefs that
name a certificate by its https:// URL.

Usage:
  elsdouble.py --cert PEM --key PEM --ca PEM --store JSON [--port N]
               [--fault NAME] [--cert-override PEM] [--slow-seconds S]
               [--files DIR] [--schemas DIR] [--record FILE]
  elsdouble.py --self-check [--schemas DIR]
On start it prints "LISTENING <port>" on standard output. --record appends
one JSON line per request (operation, target, wsa and schema verdicts,
answer). Exits with status 3 when xmllint or the schemas are missing.
"""

import argparse
import html
import http.server
import json
import os
import re
import shutil
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import xml.etree.ElementTree as ET

SOAP12 = "http://www.w3.org/2003/05/soap-envelope"
WSA = "http://www.w3.org/2005/08/addressing"
LOOKUP = "http://ns.electronichealth.net.au/els/svc/Lookup/2010"
PUBLISH = "http://ns.electronichealth.net.au/els/svc/Publish/2010"
SDT = "http://ns.electronichealth.net.au/els/xsd/DataTypes/2010"
QCR = "http://ns.electronichealth.net.au/qcr/xsd/QualifiedCertRef/2010"
SE = "http://ns.electronichealth.net.au/wsp/xsd/StandardError/2010"
HPIO_URI = "http://ns.electronichealth.net.au/id/hi/hpio/1.0/"
ANONYMOUS = WSA + "/anonymous"

# operation -> (service namespace, port path, schema file)
OPERATIONS = {
    "listInteractions": (LOOKUP, LOOKUP + "/Lookup/", "els-Lookup-2010.xsd"),
    "validateInteraction": (LOOKUP, LOOKUP + "/Lookup/", "els-Lookup-2010.xsd"),
    "addInteraction": (PUBLISH, PUBLISH + "/Publish/", "els-Publish-2010.xsd"),
    "removeInteraction": (PUBLISH, PUBLISH + "/Publish/", "els-Publish-2010.xsd"),
}
FAULTS = ("none", "unknown-target", "standard-error", "slow", "dropped", "http-endpoint")
FIELDS = ("target", "serviceCategory", "serviceInterface", "serviceEndpoint", "serviceProvider")
MAX_REQUEST = 1 << 20


def esc(text):
    return html.escape(text, quote=True)


def request_action(operation):
    return OPERATIONS[operation][1] + operation + "Request"


def response_action(operation):
    return OPERATIONS[operation][1] + operation + "Response"


def fault_action(operation, kind):
    return OPERATIONS[operation][1] + operation + "/Fault/" + kind


def default_schemas():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "..", "..", "shared", "schemas", "els"))


class Refusal(Exception):
    """A request refused with a standardError code."""

    def __init__(self, reason, code="badlyFormedMsg"):
        super().__init__(reason)
        self.reason = reason
        self.code = code


# ---------------------------------------------------------------------------
# Checks

def validate(element, schema, workdir, name="body"):
    """xmllint --schema on one element; returns "" when valid, else the problem."""
    path = os.path.join(workdir, name + ".xml")
    with open(path, "wb") as out:
        out.write(ET.tostring(element, encoding="utf-8"))
    proc = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", schema, path],
                          capture_output=True, text=True, timeout=30)
    if proc.returncode == 0:
        return ""
    lines = [l for l in (proc.stdout + proc.stderr).splitlines() if l.startswith(path + ":")]
    return "; ".join(l[len(path) + 1:] for l in lines)[:500] or "does not validate"


def interaction_of(element):
    """The interaction element as the store keeps it."""
    item = {f: (element.findtext("{%s}%s" % (SDT, f)) or "").strip() for f in FIELDS}
    item["certRef"] = []
    for ref in element.findall("{%s}certRef" % SDT):
        item["certRef"].append({
            "use": (ref.findtext("{%s}useQualifier" % SDT) or "").strip(),
            "type": (ref.findtext("{%s}qualifiedCertRef/{%s}type" % (QCR, QCR)) or "").strip(),
            "value": ref.findtext("{%s}qualifiedCertRef/{%s}value" % (QCR, QCR)) or "",
        })
    return item


def check_request(raw, url, schemas):
    """Everything checked before answering. Returns (facts, body element)."""
    facts = {"operation": None, "messageID": "", "target": "", "wsa": "not checked", "schema": "not checked"}
    try:
        if b"<!DOCTYPE" in raw or b"<!ENTITY" in raw:
            raise Refusal("Document type declarations are not accepted")
        try:
            envelope = ET.fromstring(raw)
        except ET.ParseError as e:
            raise Refusal("The request is not well-formed XML: %s" % e)
        if envelope.tag != "{%s}Envelope" % SOAP12:
            raise Refusal("Not a SOAP 1.2 envelope")
        header = envelope.find("{%s}Header" % SOAP12)
        body = envelope.find("{%s}Body" % SOAP12)
        if header is None or body is None:
            raise Refusal("The envelope needs a Header and a Body")
        children = list(body)
        if len(children) != 1:
            raise Refusal("The Body must hold one request element")
        request = children[0]
        operation = None
        for name, (ns, _, _) in OPERATIONS.items():
            if request.tag == "{%s}%s" % (ns, name):
                operation = name
        if operation is None:
            raise Refusal("Unknown request element %s" % request.tag)
        facts["operation"] = operation

        action = (header.findtext("{%s}Action" % WSA) or "").strip()
        message_id = (header.findtext("{%s}MessageID" % WSA) or "").strip()
        to = (header.findtext("{%s}To" % WSA) or "").strip()
        reply_to = header.find("{%s}ReplyTo" % WSA)
        facts["messageID"] = message_id
        if action != request_action(operation):
            facts["wsa"] = "bad Action %s" % action
            raise Refusal("wsa:Action %s does not match the Body's %s" % (action, operation), "badWsaAction")
        if not re.fullmatch(r"urn:uuid:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}",
                            message_id):
            facts["wsa"] = "bad MessageID %s" % message_id
            raise Refusal("wsa:MessageID must be a urn:uuid: URI", "badWsaMessageId")
        if to != url:
            facts["wsa"] = "bad To %s (posted to %s)" % (to, url)
            raise Refusal("wsa:To %s is not this endpoint" % to, "badWsaTo")
        if reply_to is not None and (reply_to.findtext("{%s}Address" % WSA) or "").strip() != ANONYMOUS:
            facts["wsa"] = "ReplyTo not anonymous"
            raise Refusal("wsa:ReplyTo must be anonymous", "badWsaTo")
        facts["wsa"] = "ok"

        with tempfile.TemporaryDirectory(prefix="elsdouble-") as workdir:
            problem = validate(request, os.path.join(schemas, "svc", OPERATIONS[operation][2]), workdir)
        if problem:
            facts["schema"] = "invalid: " + problem
            raise Refusal("The request does not validate against the schema: " + problem, "badParam")
        facts["schema"] = "valid"
        if operation == "listInteractions":
            facts["target"] = (request.findtext("{%s}interactionRequest/{%s}target" % (LOOKUP, SDT)) or "").strip()
        else:
            facts["target"] = (request.findtext("{*}interaction/{%s}target" % SDT) or "").strip()
        return facts, request
    except Refusal as refusal:
        refusal.facts = facts
        raise


# ---------------------------------------------------------------------------
# Replies

def envelope(action, relates_to, body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<env:Envelope xmlns:env="%s" xmlns:wsa="%s"><env:Header>'
            "<wsa:Action>%s</wsa:Action><wsa:MessageID>urn:uuid:%s</wsa:MessageID>"
            "<wsa:RelatesTo>%s</wsa:RelatesTo></env:Header>"
            "<env:Body>%s</env:Body></env:Envelope>") % (
                SOAP12, WSA, esc(action), uuid.uuid4(), esc(relates_to), body)


def interaction_xml(item, element="interaction", ns_prefix="tns"):
    refs = ""
    for ref in item.get("certRef", []):
        refs += ("<sdt:certRef><sdt:useQualifier>%s</sdt:useQualifier><qcr:qualifiedCertRef>"
                 "<qcr:type>%s</qcr:type><qcr:value>%s</qcr:value></qcr:qualifiedCertRef></sdt:certRef>") % (
                     esc(ref["use"]), esc(ref["type"]), esc(ref["value"]))
    return ('<%s:%s xmlns:sdt="%s" xmlns:qcr="%s">%s%s</%s:%s>') % (
        ns_prefix, element, SDT, QCR,
        "".join("<sdt:%s>%s</sdt:%s>" % (f, esc(item[f]), f) for f in FIELDS), refs, ns_prefix, element)


def list_result(items):
    return '<tns:listInteractionsResponse xmlns:tns="%s">%s</tns:listInteractionsResponse>' % (
        LOOKUP, "".join(interaction_xml(i) for i in items))


def validate_result(valid):
    return ('<tns:validateInteractionResponse xmlns:tns="%s"><tns:isValid>%s</tns:isValid>'
            "</tns:validateInteractionResponse>") % (LOOKUP, "true" if valid else "false")


def publish_result(operation, code):
    return '<tns:%sResponse xmlns:tns="%s"><tns:returnCode>%s</tns:returnCode></tns:%sResponse>' % (
        operation, PUBLISH, code, operation)


def fault_body(reason, detail, value="env:Sender"):
    return ("<env:Fault><env:Code><env:Value>%s</env:Value></env:Code>"
            '<env:Reason><env:Text xml:lang="en">%s</env:Text></env:Reason>'
            "<env:Detail>%s</env:Detail></env:Fault>") % (value, esc(reason), detail)


def standard_error(code, message):
    return ('<se:standardError xmlns:se="%s"><se:errorCode>%s</se:errorCode><se:message>%s</se:message>'
            "</se:standardError>") % (SE, esc(code), esc(message))


def target_error(operation):
    if OPERATIONS[operation][0] == LOOKUP:
        return '<tns:lookupError xmlns:tns="%s"><tns:errorCode>unknownTargetId</tns:errorCode></tns:lookupError>' % LOOKUP
    return '<tns:publishError xmlns:tns="%s"><tns:errorCode>unknownTargetId</tns:errorCode></tns:publishError>' % PUBLISH


# ---------------------------------------------------------------------------
# Store

class Store:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def read(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path, encoding="utf-8") as f:
            return json.load(f)

    def write(self, items):
        tmp = os.path.join(os.path.dirname(os.path.abspath(self.path)), ".%s.tmp" % os.path.basename(self.path))
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(items, f, indent=1)
        os.replace(tmp, self.path)


def same(a, b):
    return all(a[f] == b[f] for f in FIELDS) and \
        [(r["use"], r["type"], r["value"].strip()) for r in a.get("certRef", [])] == \
        [(r["use"], r["type"], r["value"].strip()) for r in b.get("certRef", [])]


def same_key(a, b):
    return all(a[f] == b[f] for f in FIELDS)


def certificate_hpio(peer):
    """The HPI-O in the client certificate's CN (the test PKI puts it there)."""
    for rdn in peer.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                m = re.search(r"\b(800362\d{10})\b", value)
                if m:
                    return m.group(1)
    return ""


# ---------------------------------------------------------------------------
# Server

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ELSDouble/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("elsdouble: %s\n" % (fmt % args))

    def send(self, status, text, content_type="application/soap+xml"):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        # Certificates that certRefs point to by URL: /files/<name> of --files.
        files = self.server.options.files
        name = self.path[len("/files/"):] if self.path.startswith("/files/") else ""
        if files and re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._-]*", name) and \
                os.path.isfile(os.path.join(files, name)):
            with open(os.path.join(files, name), encoding="ascii", errors="replace") as f:
                self.send(200, f.read(), "application/x-pem-file")
            self.server.record({"operation": "GET", "path": self.path, "answer": "200"})
            return
        self.send(404 if files else 405, "POST SOAP 1.2 requests here\r\n", "text/plain")

    def do_POST(self):
        options = self.server.options
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit() or int(length) > MAX_REQUEST:
            self.send(413 if length and length.isdigit() else 411, "Bad request length\r\n", "text/plain")
            return
        raw = self.rfile.read(int(length))
        host = self.headers.get("Host", "")
        url = "https://%s%s" % (host, self.path)
        facts = {}
        request = None
        refusal = None
        try:
            if not self.headers.get("Content-Type", "").lower().startswith("application/soap+xml"):
                raise Refusal("Content type must be application/soap+xml")
            facts, request = check_request(raw, url, options.schemas)
        except Refusal as r:
            facts = getattr(r, "facts", facts)
            refusal = r
        peer = self.connection.getpeercert() or {}
        facts["clientHPIO"] = certificate_hpio(peer)
        operation = facts.get("operation") or "listInteractions"
        relates = facts.get("messageID", "")
        if refusal is None and operation in ("addInteraction", "removeInteraction"):
            target = facts.get("target", "")
            if target != HPIO_URI + facts["clientHPIO"]:
                refusal = Refusal("The client certificate does not belong to %s" % target, "notAuthorised")
        answer, status, reply = self.answer(operation, request, facts, refusal)
        facts["answer"] = answer
        self.server.record(facts)
        if answer == "dropped":
            self.close_connection = True
            return
        if answer == "slow":
            time.sleep(options.slow_seconds)
            answer, status, reply = self.answer(operation, request, facts, refusal, slow_done=True)
        self.send(status, envelope(reply[0], relates, reply[1]))

    def answer(self, operation, request, facts, refusal, slow_done=False):
        """(answer word, HTTP status, (action, body))."""
        options = self.server.options
        if refusal is not None:
            return ("refused: " + refusal.code, 500,
                    (fault_action(operation, "standardError"),
                     fault_body(refusal.reason, standard_error(refusal.code, refusal.reason))))
        fault = options.fault
        if fault == "dropped":
            return "dropped", 0, None
        if fault == "slow" and not slow_done:
            return "slow", 0, None
        if fault == "standard-error":
            return ("standardError", 500,
                    (fault_action(operation, "standardError"),
                     fault_body("The service is unavailable for a while",
                                standard_error("serviceTemporaryUnavailable",
                                               "The service is unavailable for a while"), "env:Receiver")))
        store = self.server.store
        with store.lock:
            items = store.read()
            target = facts["target"]
            if fault == "unknown-target" or not any(i["target"] == target for i in items) \
                    and operation != "addInteraction":
                kind = "lookupError" if OPERATIONS[operation][0] == LOOKUP else "publishError"
                return (kind, 500, (fault_action(operation, kind),
                                    fault_body("Unknown target %s" % target, target_error(operation))))
            if operation == "listInteractions":
                ask = request.find("{%s}interactionRequest" % LOOKUP)
                categories = [c.text.strip() for c in ask.findall("{%s}serviceCategory" % SDT)]
                interfaces = [c.text.strip() for c in ask.findall("{%s}serviceInterface" % SDT)]
                found = []
                for i in items:
                    if i["target"] != target or i["serviceCategory"] not in categories:
                        continue
                    if interfaces and i["serviceInterface"] not in interfaces:
                        continue
                    i = json.loads(json.dumps(i))
                    if fault == "http-endpoint":
                        i["serviceEndpoint"] = re.sub(r"^https://", "http://", i["serviceEndpoint"])
                    if options.cert_override:
                        for ref in i.get("certRef", []):
                            ref["value"] = options.cert_override
                    found.append(i)
                return ("%d interactions" % len(found), 200, (response_action(operation), list_result(found)))
            given = interaction_of(request.find("{*}interaction"))
            if operation == "validateInteraction":
                valid = any(same(i, given) for i in items)
                return ("isValid %s" % valid, 200, (response_action(operation), validate_result(valid)))
            if operation == "addInteraction":
                if any(same_key(i, given) for i in items):
                    code = "duplicate"
                else:
                    items.append(given)
                    store.write(items)
                    code = "ok"
            else:
                kept = [i for i in items if not same_key(i, given)]
                code = "ok" if len(kept) != len(items) else "notFound"
                if code == "ok":
                    store.write(kept)
            return (code, 200, (response_action(operation), publish_result(operation, code)))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, options, context):
        self.options = options
        self.context = context
        self.store = Store(options.store)
        self.record_lock = threading.Lock()
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        request.settimeout(30)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write("elsdouble: TLS handshake refused: %s\n" % e)
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def record(self, facts):
        line = json.dumps(facts, sort_keys=True)
        sys.stderr.write("elsdouble: %s\n" % line)
        if self.options.record:
            with self.record_lock, open(self.options.record, "a", encoding="utf-8") as out:
                out.write(line + "\n")


def self_check(schemas):
    """Validates the Body and fault detail of every reply the double can send."""
    item = {"target": HPIO_URI + "8003621234567892", "serviceCategory": "http://example.test/sc",
            "serviceInterface": "http://ns.electronichealth.net.au/smd/intf/SealedMessageDelivery/TLS/2010",
            "serviceEndpoint": "https://example.test/smd", "serviceProvider": HPIO_URI + "8003621234567892",
            "certRef": [{"use": "http://ns.electronichealth.net.au/smd/qcr/use/payload/keyenc/2010",
                         "type": "http://ns.electronichealth.net.au/qcr/type/pem/2010", "value": "PEM"}]}
    lookup = os.path.join(schemas, "svc", "els-Lookup-2010.xsd")
    publish = os.path.join(schemas, "svc", "els-Publish-2010.xsd")
    std = os.path.join(schemas, "xsd", "wsp-StandardError-2010.xsd")
    parts = [("list", list_result([item, item]), lookup), ("list-empty", list_result([]), lookup),
             ("validate", validate_result(True), lookup),
             ("add", publish_result("addInteraction", "ok"), publish),
             ("remove", publish_result("removeInteraction", "notFound"), publish),
             ("lookupError", target_error("listInteractions"), lookup),
             ("publishError", target_error("addInteraction"), publish),
             ("standardError", standard_error("badParam", "m"), std)]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="elsdouble-") as workdir:
        for name, text, schema in parts:
            problem = validate(ET.fromstring(text), schema, workdir, name)
            print("%s: %s" % (name, problem or "valid"))
            failures += 1 if problem else 0
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description="Endpoint Location Service double")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ca")
    parser.add_argument("--store", help="JSON file of interactions")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--fault", choices=FAULTS, default="none")
    parser.add_argument("--cert-override", help="PEM file whose certificate replaces every certRef value listed")
    parser.add_argument("--slow-seconds", type=float, default=30.0)
    parser.add_argument("--files", help="folder whose files GET /files/<name> serves (certificates by URL)")
    parser.add_argument("--schemas", default=default_schemas())
    parser.add_argument("--record")
    parser.add_argument("--self-check", action="store_true")
    options = parser.parse_args()

    if shutil.which("xmllint") is None:
        print("elsdouble: missing tool: xmllint", file=sys.stderr)
        return 3
    if not os.path.isfile(os.path.join(options.schemas, "svc", "els-Lookup-2010.xsd")):
        print("elsdouble: ELS schemas not found in %s" % options.schemas, file=sys.stderr)
        return 3
    if options.self_check:
        return self_check(options.schemas)
    if not (options.cert and options.key and options.ca and options.store):
        parser.error("--cert, --key, --ca and --store are required")
    if options.cert_override:
        with open(options.cert_override, encoding="ascii") as f:
            options.cert_override = f.read()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(options.cert, options.key)
    context.load_verify_locations(options.ca)
    context.verify_mode = ssl.CERT_REQUIRED

    server = Server((options.host, options.port), options, context)
    print("LISTENING %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
