#!/usr/bin/env python3
"""HI Service double: an HTTPS endpoint that answers HPI-O searches and reads
the way the national Healthcare Identifiers Service does, for tests and demos.

What it checks in every request, independently of the node's own code:
  * TLS with a client certificate that chains to the given CA;
  * a SOAP 1.2 envelope with a WS-Addressing Action (search or read) and
    MessageID;
  * one ds:Signature, inside the CommonCoreElements signature header block,
    whose references cover exactly the CommonCoreElements timestamp and user
    header blocks and the SOAP Body (ids in an "id" or "xml:id" attribute),
    verified with the xmlsec1 command-line tool against the CA;
  * the Body's request element, and the product header block, against the
    published HI schemas (xmllint --schema).
A request that fails any check is answered with a SOAP fault.

Replies follow the scenario given on the command line: found (the HPI-Os of
--hpios), none, fault, unauthorized and forbidden (the plain bodies the
service's gateway sends for refused certificates), silent (no answer).
Every reply carries wsa:RelatesTo = the request's MessageID. Read requests
are answered in the ReadOrganisation namespace.

The schemas are reference material kept outside the source tree; by default
they are looked for at <source dir>/../shared/schemas/hi. Without them (or
without xmlsec1 / xmllint) the double exits with status 3 and says why.

Usage:
  hidouble.py --cert PEM --key PEM --ca PEM [--port N] [--scenario NAME]
              [--hpios N1,N2] [--schemas DIR] [--record FILE] [--silent-seconds S]
  hidouble.py --self-check [--schemas DIR]
On start it prints "LISTENING <port>" on standard output.
"""

import argparse
import datetime
import html
import http.server
import json
import os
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
DS = "http://www.w3.org/2000/09/xmldsig#"
XML_NS = "http://www.w3.org/XML/1998/namespace"
CCE = "http://ns.electronichealth.net.au/hi/xsd/common/CommonCoreElements/3.0"
QID = "http://ns.electronichealth.net.au/hi/xsd/common/QualifiedIdentifier/3.0"
SEARCH_SVC = "http://ns.electronichealth.net.au/hi/svc/ProviderSearchHIProviderDirectoryForOrganisation/3.2.0"
READ_SVC = "http://ns.electronichealth.net.au/hi/svc/ProviderReadProviderOrganisation/3.2.0"
SO = "http://ns.electronichealth.net.au/hi/xsd/providermessages/SearchOrganisation/3.2.0"
RO = "http://ns.electronichealth.net.au/hi/xsd/providermessages/ReadOrganisation/3.2.0"
PCE = "http://ns.electronichealth.net.au/hi/xsd/providercore/Elements/3.2.0"
POD = "http://ns.electronichealth.net.au/hi/xsd/providercore/OrganisationDetails/3.2.0"
PON = "http://ns.electronichealth.net.au/hi/xsd/providercore/OrganisationName/3.2.0"
POS = "http://ns.electronichealth.net.au/hi/xsd/providercore/OrganisationService/3.2.0"
PAD = "http://ns.electronichealth.net.au/hi/xsd/providercore/Address/3.2.0"
PEC = "http://ns.electronichealth.net.au/hi/xsd/providercore/ElectronicCommunication/3.2.0"
CAC = "http://ns.electronichealth.net.au/hi/xsd/common/AddressCore/3.0"
CEC = "http://ns.electronichealth.net.au/hi/xsd/common/ElectronicCommunicationCore/3.0"
HPIO_URI = "http://ns.electronichealth.net.au/id/hi/hpio/1.0/"

SEARCH_PORT = SEARCH_SVC + "/ProviderSearchHIProviderDirectoryForOrganisationPortType/"
READ_PORT = READ_SVC + "/ProviderReadProviderOrganisationPortType/"
OPERATIONS = {
    SEARCH_PORT + "searchHIProviderDirectoryForOrganisationRequest": "search",
    READ_PORT + "readProviderOrganisationRequest": "read",
}
REPLY_ACTION = {
    "search": SEARCH_PORT + "searchHIProviderDirectoryForOrganisationResponse",
    "read": READ_PORT + "readProviderOrganisationResponse",
}
FAULT_ACTION = {
    "search": SEARCH_PORT + "searchHIProviderDirectoryForOrganisation/Fault/standardError",
    "read": READ_PORT + "readProviderOrganisation/Fault/standardError",
    None: SEARCH_PORT + "searchHIProviderDirectoryForOrganisation/Fault/standardError",
}
SCENARIOS = ("found", "none", "fault", "unauthorized", "forbidden", "silent")
MAX_REQUEST = 1 << 20

# The plain bodies the service's gateway answers with when it refuses the
# client certificate.
UNAUTHORIZED_BODY = ("<html><head><title>Login Required</title></head><body>\r\n"
                     "Login Required\r\nCode: 0x38cf0425\r\nUnauthorized\r\n</body></html>\r\n")
FORBIDDEN_BODY = ("<html><head><title>Forbidden</title></head><body>\r\n"
                  "Forbidden\r\nCode: 0x38cf0427\r\n</body></html>\r\n")


def esc(text):
    return html.escape(text, quote=True)


def default_schemas():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "..", "..", "shared", "schemas", "hi"))


class Refusal(Exception):
    """A request the service refuses: the fault's reason and service-message code."""

    def __init__(self, reason, code="ESBERR"):
        super().__init__(reason)
        self.reason = reason
        self.code = code


# ---------------------------------------------------------------------------
# Checks

def element_id(element):
    return element.get("id") or element.get("{%s}id" % XML_NS)


def run_tool(args):
    proc = subprocess.run(args, capture_output=True, text=True, timeout=30)
    return proc.returncode, (proc.stdout + proc.stderr).strip()


def validate_elements(elements, schemas, workdir):
    """xmllint --schema on elements cut out of a message, in one run.
    elements: (name, element) pairs. Returns {name: problem} for the invalid ones."""
    paths = {}
    for name, element in elements:
        path = os.path.join(workdir, name + ".xml")
        with open(path, "wb") as out:
            out.write(ET.tostring(element, encoding="utf-8"))
        paths[name] = path
    code, text = run_tool(["xmllint", "--noout", "--nonet", "--schema",
                           os.path.join(schemas, "hi-organisation-lookups.xsd")] + list(paths.values()))
    problems = {}
    for name, path in paths.items():
        if (path + " validates") in text:
            continue
        lines = [l for l in text.splitlines() if l.startswith(path + ":")]
        problems[name] = "; ".join(lines) or "does not validate"
    return problems


def check_signature(raw, envelope, header, body, ca, workdir):
    """Verifies the one signature over timestamp, user and Body; raises Refusal."""
    signatures = envelope.findall(".//{%s}Signature" % DS)
    if len(signatures) != 1:
        raise Refusal("The request must carry exactly one signature, found %d" % len(signatures))
    container = header.find("{%s}signature" % CCE)
    if container is None or container.find("{%s}Signature" % DS) is None:
        raise Refusal("The signature is not inside the signature header block")
    timestamp = header.find("{%s}timestamp" % CCE)
    user = header.find("{%s}user" % CCE)
    if timestamp is None or user is None:
        raise Refusal("The timestamp and user header blocks are required")
    ids = [element_id(e) for e in envelope.iter() if element_id(e)]
    if len(ids) != len(set(ids)):
        raise Refusal("Duplicate element ids in the request")
    wanted = {}
    for label, element in (("timestamp", timestamp), ("user", user), ("Body", body)):
        ident = element_id(element)
        if not ident:
            raise Refusal("The %s element carries no id" % label)
        wanted["#" + ident] = label
    refs = [r.get("URI") for r in signatures[0].iter("{%s}Reference" % DS)]
    if sorted(refs) != sorted(wanted):
        raise Refusal("The signature must reference exactly timestamp, user and Body (got %s)" % refs)
    path = os.path.join(workdir, "request.xml")
    with open(path, "wb") as out:
        out.write(raw)
    args = ["xmlsec1", "--verify", "--trusted-pem", ca,
            "--enabled-reference-uris", "same-doc",
            "--id-attr:id", CCE + ":timestamp", "--id-attr:id", CCE + ":user",
            "--id-attr:id", SOAP12 + ":Body", path]
    code, text = run_tool(args)
    if code != 0:
        raise Refusal("The signature of the request could not be verified: " +
                      " ".join(text.split())[-300:], "WSE0162")


def check_request(raw, ca, schemas):
    """Everything the service checks before answering. Returns the request's
    facts (dict); raises Refusal (facts so far in .facts)."""
    facts = {"operation": None, "messageID": "", "hpio": "", "linkSearchType": "",
             "signature": "not checked", "schema": "not checked"}
    try:
        if b"<!DOCTYPE" in raw:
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
        facts["messageID"] = (header.findtext("{%s}MessageID" % WSA) or "").strip()
        action = (header.findtext("{%s}Action" % WSA) or "").strip()
        operation = OPERATIONS.get(action)
        if operation is None:
            raise Refusal("Unsupported action: %s" % action)
        facts["operation"] = operation
        if not facts["messageID"]:
            raise Refusal("wsa:MessageID is required")
        request = list(body)
        expected = ("{%s}searchHIProviderDirectoryForOrganisation" % SEARCH_SVC if operation == "search"
                    else "{%s}readProviderOrganisation" % READ_SVC)
        if len(request) != 1 or request[0].tag != expected:
            raise Refusal("The Body must hold one %s element" % expected)
        messages_ns = SO if operation == "search" else RO
        number = (request[0].findtext("{%s}hpioNumber" % messages_ns) or "").strip()
        facts["hpio"] = number[len(HPIO_URI):] if number.startswith(HPIO_URI) else number
        facts["linkSearchType"] = (request[0].findtext("{%s}linkSearchType" % messages_ns) or "").strip()
        user = header.find("{%s}user" % CCE)
        if user is not None:
            facts["user"] = (user.findtext("{%s}id" % QID) or "").strip()

        with tempfile.TemporaryDirectory(prefix="hidouble-") as workdir:
            check_signature(raw, envelope, header, body, ca, workdir)
            facts["signature"] = "valid"
            parts = [("Body", request[0])]
            product = header.find("{%s}product" % CCE)
            if product is not None:
                parts.append(("product", product))
            # The schema gives timestamp and user no attributes: check them
            # without the signing id.
            for name in ("timestamp", "user"):
                copy = ET.fromstring(ET.tostring(header.find("{%s}%s" % (CCE, name))))
                for attr in ("id", "{%s}id" % XML_NS):
                    copy.attrib.pop(attr, None)
                parts.append((name, copy))
            problems = ["%s: %s" % item for item in validate_elements(parts, schemas, workdir).items()]
            if product is None:
                problems.append("product header block missing")
            if problems:
                facts["schema"] = "invalid: " + " | ".join(problems)
                raise Refusal("The request does not validate against the schema: " + " | ".join(problems),
                              "WSE9002")
            facts["schema"] = "valid"
        return facts
    except Refusal as refusal:
        if facts["signature"] == "not checked" and "signature" in refusal.reason.lower():
            facts["signature"] = "invalid: " + refusal.reason
        refusal.facts = facts
        raise


# ---------------------------------------------------------------------------
# Replies

def reply_header(action, relates_to):
    return ("<env:Header>"
            "<wsa:Action>%s</wsa:Action>"
            "<wsa:MessageID>urn:uuid:%s</wsa:MessageID>"
            "<wsa:RelatesTo>%s</wsa:RelatesTo>"
            "<cce:product><cce:vendor><qid:qualifier>http://ns.electronichealth.net.au/id/hi/vendorid/1.0"
            "</qid:qualifier><qid:id>HIDOUBLE</qid:id></cce:vendor>"
            "<cce:productName>HI Service double</cce:productName>"
            "<cce:productVersion>3.2.0</cce:productVersion>"
            "<cce:platform>test</cce:platform></cce:product>"
            "</env:Header>") % (esc(action), uuid.uuid4(), esc(relates_to))


def envelope(action, relates_to, body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<env:Envelope xmlns:env="%s" xmlns:wsa="%s" xmlns:cce="%s" xmlns:qid="%s">%s'
            "<env:Body>%s</env:Body></env:Envelope>") % (
                SOAP12, WSA, CCE, QID, reply_header(action, relates_to), body)


def date_pair(prefix, name, date):
    return ('<%s:%s><pce:date xmlns:pce="%s">%s</pce:date>'
            "<pce:accuracyIndicator xmlns:pce=\"%s\">AAA</pce:accuracyIndicator></%s:%s>") % (
                prefix, name, PCE, date, PCE, prefix, name)


def organisation_name(element, index):
    return ('<pon:%s xmlns:pon="%s"><pon:name>Test Organisation %d</pon:name>'
            "<pon:nameUsage><pon:usage>B</pon:usage>%s</pon:nameUsage>"
            "<pon:preferred>true</pon:preferred>%s</pon:%s>") % (
                element, PON, index, date_pair("pon", "startDate", "2010-10-11"),
                "<pon:externalIdentifier>105201%d</pon:externalIdentifier>" % index
                if element.endswith("Record") else "", element)


def organisation_service(element, index):
    return ('<pos:%s xmlns:pos="%s"><pos:organisationType>8511</pos:organisationType>'
            "<pos:organisationServiceType>8511-2</pos:organisationServiceType>%s%s</pos:%s>") % (
                element, POS, date_pair("pos", "startDate", "2010-11-11"),
                "<pos:externalIdentifier>105202%d</pos:externalIdentifier>" % index
                if element.endswith("Record") else "", element)


def address(element, index):
    return ('<pad:%s xmlns:pad="%s" xmlns:cac="%s"><pad:australianAddress>'
            "<pad:unstructuredAddressLine>%d Test Street</pad:unstructuredAddressLine>"
            "<cac:suburb>GREENWAY</cac:suburb><cac:state>ACT</cac:state><cac:postcode>2900</cac:postcode>"
            "</pad:australianAddress><pad:addressPurpose><cac:purpose>B</cac:purpose>%s</pad:addressPurpose>"
            "<pad:preferred>true</pad:preferred>%s</pad:%s>") % (
                element, PAD, CAC, 80 + index, date_pair("pad", "startDate", "2010-11-11"),
                "<pad:externalIdentifier>105203%d</pad:externalIdentifier>" % index
                if element.endswith("Record") else "", element)


def search_result(hpios, link_search_type):
    entries = ""
    for i, hpio in enumerate(hpios, 1):
        entries += ("<so:organisationProviderDirectoryEntries><so:hpioNumber>%s%s</so:hpioNumber>%s%s%s"
                    "<so:additionalComments>Link search %s</so:additionalComments>"
                    "</so:organisationProviderDirectoryEntries>") % (
                        HPIO_URI, esc(hpio), organisation_name("organisationName", i),
                        organisation_service("organisationService", i), address("address", i),
                        esc(link_search_type or "Direct")[:80])
    if not hpios:
        entries = ("<cce:serviceMessages><cce:highestSeverity>Informational</cce:highestSeverity>"
                   "<cce:serviceMessage><cce:code>WSE0035</cce:code><cce:severity>Informational</cce:severity>"
                   "<cce:reason>No records have been found</cce:reason></cce:serviceMessage>"
                   "</cce:serviceMessages>")
    return ('<tns:searchHIProviderDirectoryForOrganisationResponse xmlns:tns="%s" xmlns:so="%s">'
            "<so:searchHIProviderDirectoryForOrganisationResult>%s"
            "</so:searchHIProviderDirectoryForOrganisationResult>"
            "</tns:searchHIProviderDirectoryForOrganisationResponse>") % (SEARCH_SVC, SO, entries)


def read_result(hpio):
    return ('<tns:readProviderOrganisationResponse xmlns:tns="%s" xmlns:ro="%s">'
            "<ro:readProviderOrganisationResult><ro:hpioNumber>%s%s</ro:hpioNumber><ro:status>A</ro:status>"
            '<pod:organisationDetails xmlns:pod="%s"><pod:australianBusinessNumber>12345678910'
            "</pod:australianBusinessNumber></pod:organisationDetails>%s%s%s"
            '<pec:electronicCommunicationRecord xmlns:pec="%s" xmlns:cec="%s"><cec:medium>E</cec:medium>'
            "<cec:details>hi@example.test</cec:details><cec:usage>B</cec:usage>"
            "<pec:preferred>true</pec:preferred><pec:externalIdentifier>1052041</pec:externalIdentifier>"
            "</pec:electronicCommunicationRecord>"
            "</ro:readProviderOrganisationResult></tns:readProviderOrganisationResponse>") % (
                READ_SVC, RO, HPIO_URI, esc(hpio), POD, organisation_name("organisationNameRecord", 1),
                organisation_service("organisationServiceRecord", 1), address("addressRecord", 1), PEC, CEC)


def fault_body(reason, code, value="env:Receiver"):
    return ("<env:Fault><env:Code><env:Value>%s</env:Value></env:Code>"
            '<env:Reason><env:Text xml:lang="en">%s</env:Text></env:Reason>'
            "<env:Detail><cce:serviceMessages><cce:highestSeverity>Error</cce:highestSeverity>"
            "<cce:serviceMessage><cce:code>%s</cce:code><cce:severity>Error</cce:severity>"
            "<cce:reason>%s</cce:reason></cce:serviceMessage></cce:serviceMessages></env:Detail>"
            "</env:Fault>") % (value, esc(reason), esc(code), esc(reason))


# ---------------------------------------------------------------------------
# Server

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "HIServiceDouble/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("hidouble: %s\n" % (fmt % args))

    def send(self, status, content_type, text):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        self.send(405, "text/plain", "POST SOAP 1.2 requests here\r\n")

    def do_POST(self):
        options = self.server.options
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit() or int(length) > MAX_REQUEST:
            self.send(413 if length and length.isdigit() else 411, "text/plain", "Bad request length\r\n")
            return
        raw = self.rfile.read(int(length))
        content_type = self.headers.get("Content-Type", "")
        facts = {}
        try:
            if not content_type.lower().startswith("application/soap+xml"):
                raise Refusal("Content type must be application/soap+xml, not %r" % content_type)
            facts = check_request(raw, options.ca, options.schemas)
            refused = ""
        except Refusal as refusal:
            facts = getattr(refusal, "facts", facts)
            refused = refusal.reason
        peer = self.connection.getpeercert() or {}
        facts["clientCertificate"] = ", ".join("%s=%s" % kv for rdn in peer.get("subject", ()) for kv in rdn)
        facts["refused"] = refused
        facts["answer"] = "fault" if refused else options.scenario
        self.server.record(facts)
        relates = facts.get("messageID", "")
        operation = facts.get("operation")
        if refused:
            self.send(500, "application/soap+xml",
                      envelope(FAULT_ACTION[operation], relates, fault_body(refused, "ESBERR", "env:Sender")))
            return
        scenario = options.scenario
        if scenario == "silent":
            time.sleep(options.silent_seconds)
            self.close_connection = True
            return
        if scenario == "unauthorized":
            self.send(401, "text/html", UNAUTHORIZED_BODY)
        elif scenario == "forbidden":
            self.send(403, "text/html", FORBIDDEN_BODY)
        elif scenario == "fault":
            self.send(500, "application/soap+xml",
                      envelope(FAULT_ACTION[operation], relates,
                               fault_body("The user is not authorised to access this organisation", "WSE0162")))
        elif operation == "read":
            self.send(200, "application/soap+xml",
                      envelope(REPLY_ACTION[operation], relates, read_result(facts["hpio"])))
        else:
            hpios = options.hpios if scenario == "found" else []
            self.send(200, "application/soap+xml",
                      envelope(REPLY_ACTION[operation], relates, search_result(hpios, facts["linkSearchType"])))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, options, context):
        self.options = options
        self.context = context
        self.record_lock = threading.Lock()
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so that a
        # silent or refused client never holds up the listener.
        request.settimeout(30)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write("hidouble: TLS handshake refused: %s\n" % e)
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
        sys.stderr.write("hidouble: %s\n" % line)
        if self.options.record:
            with self.record_lock, open(self.options.record, "a", encoding="utf-8") as out:
                out.write(line + "\n")


def self_check(schemas):
    """Validates the Body of every reply the double can send."""
    bodies = {
        "search found": search_result(["8003621234567892", "8003629900000015"], "Children"),
        "search none": search_result([], "Direct"),
        "read": read_result("8003621234567892"),
    }
    parts = []
    for name, body in bodies.items():
        doc = ET.fromstring(envelope(REPLY_ACTION["search"], "urn:uuid:x", body).encode())
        parts.append((name.replace(" ", "-"), list(doc.find("{%s}Body" % SOAP12))[0]))
    fault = ET.fromstring(envelope(FAULT_ACTION["search"], "x", fault_body("r", "WSE0162")).encode())
    parts.append(("fault-detail", fault.find(".//{%s}serviceMessages" % CCE)))
    with tempfile.TemporaryDirectory(prefix="hidouble-") as workdir:
        problems = validate_elements(parts, schemas, workdir)
    for name, _ in parts:
        print("%s: %s" % (name, problems.get(name, "valid")))
    failures = len(problems)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description="HI Service double")
    parser.add_argument("--cert", help="server certificate (PEM)")
    parser.add_argument("--key", help="server private key (PEM)")
    parser.add_argument("--ca", help="CA that client certificates and request signers must chain to")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--scenario", choices=SCENARIOS, default="found")
    parser.add_argument("--hpios", default="8003621234567892",
                        help="comma-separated HPI-Os a 'found' search reports")
    parser.add_argument("--schemas", default=default_schemas())
    parser.add_argument("--record", help="append one JSON line per request to this file")
    parser.add_argument("--silent-seconds", type=float, default=60.0)
    parser.add_argument("--self-check", action="store_true")
    options = parser.parse_args()

    missing = [tool for tool in ("xmlsec1", "xmllint") if shutil.which(tool) is None]
    if missing:
        print("hidouble: missing tools: %s" % ", ".join(missing), file=sys.stderr)
        return 3
    if not os.path.isfile(os.path.join(options.schemas, "hi-organisation-lookups.xsd")):
        print("hidouble: HI schemas not found in %s" % options.schemas, file=sys.stderr)
        return 3
    if options.self_check:
        return self_check(options.schemas)
    if not (options.cert and options.key and options.ca):
        parser.error("--cert, --key and --ca are required")
    options.hpios = [h.strip() for h in options.hpios.split(",") if h.strip()]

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
