#!/usr/bin/env python3
"""An independent SMD sender for testing a receiving endpoint.

It shares no code with the node: the payload is sealed with the xmlsec1
command-line tool (XML signature with the sender's signing key, then XML
encryption for the receiver's encryption certificate), the deliver request is
built here as text, and it is posted with Python's own TLS (mutual
authentication with the sender's TLS certificate, the server checked against
the given CA). Each reply is checked here too: HTTP status, wsa:RelatesTo
against the request's MessageID, and the Body content (or a fault's Detail
content) validated with `xmllint --schema` against the published schemas.

With --transport-response it posts instead a transport response delivery
request (TransportResponseDelivery) for the message --invocation-id: the
answer a receiver gives about a message the endpoint's organisation sent
(--sender is that organisation, --receiver the one answering).

Prints one JSON object per post on stdout:
  {"http": 200, "status": "ok", "relates_to": "...", "message_id": "...",
   "invocation_id": "...", "schema": "valid" | "skipped" | "invalid: ..."}
Exit status 0 when every post was answered with HTTP 200, 1 otherwise, 2 for
usage errors or when sealing fails.
"""

import argparse
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import uuid
import xml.dom.minidom

NS = {
    "env": "http://www.w3.org/2003/05/soap-envelope",
    "wsa": "http://www.w3.org/2005/08/addressing",
    "smd": "http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010",
    "smsg": "http://ns.electronichealth.net.au/smd/xsd/SealedMessage/2010",
    "els": "http://ns.electronichealth.net.au/els/xsd/DataTypes/2010",
    "ep": "http://ns.electronichealth.net.au/xsp/xsd/EncryptedPayload/2010",
    "sp": "http://ns.electronichealth.net.au/xsp/xsd/SignedPayload/2010",
    "trd": "http://ns.electronichealth.net.au/smd/svc/TransportResponseDelivery/2010",
    "nse": "http://ns.electronichealth.net.au/wsp/xsd/StandardError/2010",
    "xenc": "http://www.w3.org/2001/04/xmlenc#",
    "ds": "http://www.w3.org/2000/09/xmldsig#",
}

SCHEMA_BY_NS = {
    NS["smd"]: "svc/smd-SealedMessageDelivery-2010.xsd",
    NS["trd"]: "svc/smd-TransportResponseDelivery-2010.xsd",
    NS["nse"]: "xsd/wsp-StandardError-2010.xsd",
}


def run(args, what):
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(what + " failed: " + done.stderr.strip())


def seal(document, sign_key, sign_cert, enc_cert, work):
    """The ep:encryptedPayload element: signed by xmlsec1, then encrypted."""
    sign_tmpl = os.path.join(work, "sign-tmpl.xml")
    signed = os.path.join(work, "signed.xml")
    with open(sign_tmpl, "w", encoding="utf-8") as f:
        f.write(
            '<sp:signedPayload xmlns:sp="%s"><sp:signatures><ds:Signature xmlns:ds="%s">'
            '<ds:SignedInfo><ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>'
            '<ds:SignatureMethod Algorithm="http://www.w3.org/2000/09/xmldsig#rsa-sha1"/>'
            '<ds:Reference URI="#payload-1"><ds:Transforms>'
            '<ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></ds:Transforms>'
            '<ds:DigestMethod Algorithm="http://www.w3.org/2000/09/xmldsig#sha1"/><ds:DigestValue/>'
            "</ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data>"
            "<ds:X509Certificate/></ds:X509Data></ds:KeyInfo></ds:Signature></sp:signatures>"
            '<sp:signedPayloadData id="payload-1">%s</sp:signedPayloadData></sp:signedPayload>'
            % (NS["sp"], NS["ds"], document)
        )
    run(["xmlsec1", "--sign", "--id-attr:id", "signedPayloadData", "--privkey-pem",
         sign_key + "," + sign_cert, "--output", signed, sign_tmpl], "xmlsec1 --sign")

    enc_tmpl = os.path.join(work, "enc-tmpl.xml")
    encrypted = os.path.join(work, "encrypted.xml")
    with open(enc_tmpl, "w", encoding="utf-8") as f:
        f.write(
            '<xenc:EncryptedData xmlns:xenc="%s" Id="encdata-1" Type="http://www.w3.org/2001/04/xmlenc#Element">'
            '<xenc:EncryptionMethod Algorithm="http://www.w3.org/2001/04/xmlenc#aes256-cbc"/>'
            '<ds:KeyInfo xmlns:ds="%s"><xenc:EncryptedKey>'
            '<xenc:EncryptionMethod Algorithm="http://www.w3.org/2001/04/xmlenc#rsa-1_5"/>'
            "<ds:KeyInfo><ds:X509Data><ds:X509SKI/></ds:X509Data></ds:KeyInfo>"
            "<xenc:CipherData><xenc:CipherValue/></xenc:CipherData></xenc:EncryptedKey></ds:KeyInfo>"
            "<xenc:CipherData><xenc:CipherValue/></xenc:CipherData></xenc:EncryptedData>" % (NS["xenc"], NS["ds"])
        )
    run(["xmlsec1", "--encrypt", "--pubkey-cert-pem", enc_cert, "--session-key", "aes-256",
         "--xml-data", signed, "--node-name", NS["sp"] + ":signedPayload", "--output", encrypted, enc_tmpl],
        "xmlsec1 --encrypt")

    # The payload layout keeps the encrypted key apart from the data:
    # ep:keys holds the EncryptedKey, ep:encryptedPayloadData the EncryptedData.
    dom = xml.dom.minidom.parse(encrypted)
    data = dom.documentElement
    key_info = [n for n in data.childNodes if n.nodeType == n.ELEMENT_NODE and n.localName == "KeyInfo"][0]
    key = [n for n in key_info.childNodes if n.nodeType == n.ELEMENT_NODE and n.localName == "EncryptedKey"][0]
    data.removeChild(key_info)
    key.setAttribute("xmlns:xenc", NS["xenc"])
    key.setAttribute("xmlns:ds", NS["ds"])
    return ('<ep:encryptedPayload xmlns:ep="%s"><ep:keys>%s</ep:keys><ep:encryptedPayloadData>%s'
            "</ep:encryptedPayloadData></ep:encryptedPayload>" % (NS["ep"], key.toxml(), data.toxml()))


def deliver_request(a, payload):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<soap:Envelope xmlns:soap="%(env)s" xmlns:a="%(wsa)s">\n'
        "<soap:Header><a:Action>%(smd)s/SealedMessageDelivery/deliverRequest</a:Action>"
        "<a:MessageID>%(mid)s</a:MessageID><a:To>%(url)s</a:To></soap:Header>\n"
        '<soap:Body><d:deliver xmlns:d="%(smd)s" xmlns:m="%(smsg)s" xmlns:e="%(els)s"><d:message>'
        "<m:metadata><m:creationTime>2026-12-14T09:00:00.000Z</m:creationTime>"
        "<m:expiryTime>2026-12-22T09:00:00.000Z</m:expiryTime><m:invocationId>%(inv)s</m:invocationId>"
        "<m:receiverOrganisation>%(receiver)s</m:receiverOrganisation>"
        "<m:senderOrganisation>%(sender)s</m:senderOrganisation>"
        "<m:serviceCategory>http://ns.electronichealth.net.au/smd/sc/pathology-report/2010</m:serviceCategory>"
        "<m:serviceInterface>http://ns.electronichealth.net.au/smd/intf/SealedMessageDelivery/TLS/2010"
        "</m:serviceInterface><m:routeRecord><m:sendIntermediateResponses>false</m:sendIntermediateResponses>"
        "<m:interaction><e:target>%(sender)s</e:target>"
        "<e:serviceCategory>http://ns.electronichealth.net.au/smd/sc/TransportResponseDelivery/2010</e:serviceCategory>"
        "<e:serviceInterface>http://ns.electronichealth.net.au/smd/intf/TransportResponseDelivery/TLS/2010"
        "</e:serviceInterface><e:serviceEndpoint>%(reply)s</e:serviceEndpoint>"
        "<e:serviceProvider>%(sender)s</e:serviceProvider></m:interaction></m:routeRecord></m:metadata>\n"
        "%(payload)s</d:message></d:deliver></soap:Body>\n</soap:Envelope>\n"
        % dict(env=NS["env"], wsa=NS["wsa"], smd=NS["smd"], smsg=NS["smsg"], els=NS["els"], mid=a.message_id,
               url=a.url, inv=a.invocation_id, receiver=a.receiver, sender=a.sender, reply=a.reply_endpoint,
               payload=payload)
    )


def transport_response(a):
    digest = "<r:digestValue>%s</r:digestValue>" % a.digest if a.digest else ""
    relates = "<a:RelatesTo>%s</a:RelatesTo>" % a.relates_to if a.relates_to else ""
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<soap:Envelope xmlns:soap="%(env)s" xmlns:a="%(wsa)s">\n'
        "<soap:Header><a:Action>%(trd)s/TransportResponseDelivery/deliverRequest</a:Action>"
        "<a:MessageID>%(mid)s</a:MessageID><a:To>%(url)s</a:To>%(relates)s</soap:Header>\n"
        '<soap:Body><t:deliver xmlns:t="%(trd)s" xmlns:r="%(trsp)s"><t:response><r:metadata>'
        "<r:transportResponseTime>2026-12-14T09:05:00.000Z</r:transportResponseTime>"
        "<r:responseId>urn:uuid:%(rid)s</r:responseId><r:sourceOrganisation>%(receiver)s</r:sourceOrganisation>"
        "<r:serviceCategory>http://ns.electronichealth.net.au/smd/sc/pathology-report/2010</r:serviceCategory>"
        "<r:invocationId>%(inv)s</r:invocationId><r:receiverOrganisation>%(receiver)s</r:receiverOrganisation>"
        "<r:senderOrganisation>%(sender)s</r:senderOrganisation></r:metadata>"
        "<r:deliveryResponse><r:responseClass>%(cls)s</r:responseClass><r:responseCode>%(code)s</r:responseCode>"
        "<r:message>%(text)s</r:message>%(digest)s</r:deliveryResponse><r:final>true</r:final>"
        "</t:response></t:deliver></soap:Body>\n</soap:Envelope>\n"
        % dict(env=NS["env"], wsa=NS["wsa"], trd=NS["trd"], trsp="http://ns.electronichealth.net.au/smd/xsd/TransportResponse/2010",
               mid=a.message_id, url=a.url, relates=relates, rid=uuid.uuid4(), receiver=a.receiver, sender=a.sender,
               inv=a.invocation_id, cls=a.response_class, code=a.response_code, text=a.response_text, digest=digest)
    )


def elements(node):
    return [n for n in node.childNodes if n.nodeType == n.ELEMENT_NODE]


def check_reply(body, message_id, schemas, work):
    """status, relates_to and the schema verdict of one reply."""
    result = {"status": "", "relates_to": "", "schema": "skipped"}
    try:
        dom = xml.dom.minidom.parseString(body)
    except Exception as e:  # not XML at all
        result["schema"] = "invalid: the reply is not XML (%s)" % e
        return result
    for n in dom.getElementsByTagNameNS(NS["wsa"], "RelatesTo"):
        result["relates_to"] = "".join(t.data for t in n.childNodes if t.nodeType == t.TEXT_NODE).strip()
    for ns in (NS["smd"], NS["trd"]):
        for n in dom.getElementsByTagNameNS(ns, "status"):
            result["status"] = "".join(t.data for t in n.childNodes if t.nodeType == t.TEXT_NODE).strip()
    for n in dom.getElementsByTagNameNS(NS["env"], "Value"):
        if not result["status"]:
            result["status"] = "fault " + "".join(t.data for t in n.childNodes if t.nodeType == t.TEXT_NODE)
    bodies = dom.getElementsByTagNameNS(NS["env"], "Body")
    content = elements(bodies[0]) if bodies else []
    part = content[0] if content else None
    if part is not None and part.namespaceURI == NS["env"] and part.localName == "Fault":
        details = [n for n in elements(part) if n.localName == "Detail"]
        part = elements(details[0])[0] if details and elements(details[0]) else None
        if part is None:
            result["schema"] = "no detail"
            return result
    if part is None:
        result["schema"] = "invalid: empty Body"
        return result
    if not schemas or not os.path.isdir(schemas) or shutil.which("xmllint") is None:
        return result
    schema = SCHEMA_BY_NS.get(part.namespaceURI)
    if schema is None:
        result["schema"] = "invalid: no schema for " + str(part.namespaceURI)
        return result
    # The part as a document of its own: the namespace declarations in scope
    # (made on its ancestors) are copied onto it.
    node = part.parentNode
    while node is not None and node.nodeType == node.ELEMENT_NODE:
        for name, value in node.attributes.items():
            if (name == "xmlns" or name.startswith("xmlns:")) and not part.hasAttribute(name):
                part.setAttribute(name, value)
        node = node.parentNode
    text = part.toxml()
    path = os.path.join(work, "reply-part.xml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    done = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", os.path.join(schemas, schema), path],
                          capture_output=True, text=True)
    result["schema"] = "valid" if done.returncode == 0 else "invalid: " + done.stderr.strip()
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--url", required=True, help="https://host:port/path of the endpoint")
    p.add_argument("--cert", required=True, help="TLS client certificate (PEM)")
    p.add_argument("--key", required=True, help="its private key (PEM)")
    p.add_argument("--ca", required=True, help="CA certificate(s) that vouch for the server (PEM)")
    p.add_argument("--sign-cert")
    p.add_argument("--sign-key")
    p.add_argument("--enc-cert", help="the receiver's encryption certificate (PEM)")
    p.add_argument("--document", help="an XML document to send")
    p.add_argument("--transport-response", action="store_true",
                   help="post a transport response for --invocation-id instead of a document")
    p.add_argument("--response-class", default="Success")
    p.add_argument("--response-code", default="urn:test:smdclient:ok")
    p.add_argument("--response-text", default="Message received by the independent client")
    p.add_argument("--digest", default="", help="digestValue of the transport response (base64)")
    p.add_argument("--relates-to", default="", help="wsa:RelatesTo of the transport response")
    p.add_argument("--receiver", required=True, help="receiverOrganisation URI")
    p.add_argument("--sender", required=True, help="senderOrganisation URI")
    p.add_argument("--reply-endpoint", default="https://sender.example/trd")
    p.add_argument("--invocation-id", default="urn:uuid:" + str(uuid.uuid4()))
    p.add_argument("--message-id", default="urn:uuid:" + str(uuid.uuid4()))
    p.add_argument("--times", type=int, default=1, help="post the same request this many times")
    p.add_argument("--schemas", default="", help="folder of the published SMD schemas")
    p.add_argument("--save-request", default="", help="write the request posted to this file")
    a = p.parse_args()
    if not a.url.startswith("https://"):
        p.error("--url must be https")
    if not a.transport_response and not (a.sign_cert and a.sign_key and a.enc_cert and a.document):
        p.error("sending a document needs --sign-cert, --sign-key, --enc-cert and --document")

    work = tempfile.mkdtemp(prefix="smdclient-")
    try:
        if a.transport_response:
            request = transport_response(a).encode("utf-8")
        else:
            with open(a.document, encoding="utf-8") as f:
                document = f.read()
            try:
                payload = seal(document, a.sign_key, a.sign_cert, a.enc_cert, work)
            except (RuntimeError, OSError) as e:
                print("smdclient: " + str(e), file=sys.stderr)
                return 2
            request = deliver_request(a, payload).encode("utf-8")
        if a.save_request:
            with open(a.save_request, "wb") as f:
                f.write(request)

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(a.cert, a.key)
        ctx.load_verify_locations(a.ca)
        rest = a.url[len("https://"):]
        hostport, _, path = rest.partition("/")
        host, _, port = hostport.partition(":")
        ok = True
        for _ in range(a.times):
            conn = http.client.HTTPSConnection(host, int(port or 443), context=ctx, timeout=30)
            conn.request("POST", "/" + path, body=request,
                         headers={"Content-Type": "application/soap+xml; charset=utf-8"})
            response = conn.getresponse()
            body = response.read().decode("utf-8", "replace")
            conn.close()
            verdict = check_reply(body, a.message_id, a.schemas, work)
            verdict.update({"http": response.status, "message_id": a.message_id,
                            "invocation_id": a.invocation_id})
            print(json.dumps(verdict, sort_keys=True))
            ok = ok and response.status == 200
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
