// SOAP request validation: every rejection of a request with its failure text
// and fault, acceptance of good requests, the signature and signer checks on
// requests signed by our signer and by the xmlsec1 command-line tool, the
// mustUnderstand helpers, and the shared interfaces object and trust store.
#include "soap/validation.h"

#include <gtest/gtest.h>
#include <libxml/xpathInternals.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/constants.h"
#include "pki/certinfo.h"
#include "pki/testpki.h"
#include "security/security.h"
#include "soap/payload.h"
#include "soap/templates.h"
#include "support.h"
#include "xml/xmldoc.h"
#include "xml/xmlutils.h"

namespace velora {
namespace {

using test::SharedTestPki;

const std::string kEnv(NS_SOAP12_ENV);
const std::string kWsa(NS_WSA);
const std::string kNse(NS_STDERROR);
const std::string kWsse = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const std::string kDsig = "http://www.w3.org/2000/09/xmldsig#";
const std::string kSmd = "http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010";
// The deliver action: its section in kInterfaces supplies message number 0101 and the fault action
// used in faults.
const std::string kDeliver = kSmd + "/SealedMessageDelivery/deliverRequest";
const std::string kDeliverFault = kSmd + "/SealedMessageDelivery/deliver/Fault/standardError";
// Mixed-case id: faults relate to it lower-cased.
const std::string kMessageId = "urn:uuid:6B29FC40-CA47-1067-B31D-00DD010662DA";
// Most faults report this URL as their env:Node.
const std::string kUrl = "/smd";

// Three sections, one per rejection path: the deliver action is supported with a number and a
// fault action; urn:unsupported lacks "supported"; urn:nonumber is supported but has no message
// number.
const std::string kInterfaces =
    "; actions this node accepts\r\n"
    "[" + kDeliver + "]\r\n"
    "supported=1\r\n"
    "messagenumber=0101\r\n"
    "fault[1]=" + kDeliverFault + "\r\n"
    "[urn:unsupported]\r\n"
    "fault[1]=urn:unsupported/fault\r\n"
    "[urn:nonumber]\r\n"
    "supported=1\r\n";

// Declared ahead of its definition because the rejection table uses it.
std::string Replaced(std::string text, const std::string& from, const std::string& to);

std::string Action(const std::string& a) { return "<wsa:Action>" + a + "</wsa:Action>"; }
std::string MessageID(const std::string& id) { return "<wsa:MessageID>" + id + "</wsa:MessageID>"; }
std::string To() { return "<wsa:To>https://harbour.example/smd</wsa:To>"; }
const std::string kHeaders = Action(kDeliver) + MessageID(kMessageId) + To();
const std::string kBody = "<smd:deliver xmlns:smd=\"" + kSmd + "\"><smd:message>m</smd:message></smd:deliver>";

// Every envelope carries the same kBody. ns swaps the envelope namespace (the SOAP 1.1 case),
// declareWsa=false leaves out the wsa declaration, and bodyAttributes adds an id for xmlsec1 to
// sign.
std::string Envelope(const std::string& headers, const std::string& ns = kEnv, bool declareWsa = true,
                     const std::string& bodyAttributes = "") {
  return "<env:Envelope xmlns:env=\"" + ns + "\"" + (declareWsa ? " xmlns:wsa=\"" + kWsa + "\"" : "") +
         ">\n <env:Header>" + headers + "</env:Header>\n <env:Body" + bodyAttributes + ">" + kBody +
         "</env:Body>\n</env:Envelope>";
}

// Function-local statics: the folder and the object are built once on first call, with the file
// written inside the lambda before the object reads it. Both live until the program ends, so
// pointers to the object stay valid, and C++11 makes their first initialisation thread-safe.
const TSOAPMessageInterface& Interfaces() {
  static const test::TempDir dir;
  static const TSOAPMessageInterface file([] {
    test::WriteFile(dir.file("smd.interfaces.conf"), kInterfaces);
    return dir.file("smd.interfaces.conf");
  }());
  return file;
}

// A parsed fault with XPath look-ups (prefixes env, wsa, nse).
class Fault {
 public:
  explicit Fault(const std::string& text)
      : doc_(TryParseXml(text)), ctx_(doc_ ? xmlXPathNewContext(doc_.get()) : nullptr) {
    if (!ctx_) return;
    xmlXPathRegisterNs(ctx_.get(), BAD_CAST "env", XmlChars(kEnv));
    xmlXPathRegisterNs(ctx_.get(), BAD_CAST "wsa", XmlChars(kWsa));
    xmlXPathRegisterNs(ctx_.get(), BAD_CAST "nse", XmlChars(kNse));
  }
  bool parsed() const { return doc_ != nullptr; }
  std::vector<xmlNode*> Nodes(const std::string& path) const {
    std::vector<xmlNode*> nodes;
    if (!ctx_) return nodes;
    XmlXPathObjectPtr result(xmlXPathEvalExpression(XmlChars(path), ctx_.get()));
    if (result && result->nodesetval != nullptr) {
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) nodes.push_back(result->nodesetval->nodeTab[i]);
    }
    return nodes;
  }
  std::string Text(const std::string& path) const {
    const auto nodes = Nodes(path);
    if (nodes.size() != 1) return nodes.empty() ? "<none>" : "<many>";
    return NodeText(nodes[0]);
  }
  // "namespace local-name" of each env:NotUnderstood's qname.
  std::vector<std::string> NotUnderstood() const {
    std::vector<std::string> out;
    for (xmlNode* block : Nodes("/env:Envelope/env:Header/env:NotUnderstood")) {
      XmlCharPtr value(xmlGetNoNsProp(block, BAD_CAST "qname"));
      const std::string qname = XmlString(value.get());
      const size_t colon = qname.find(':');
      // The prefix is resolved through the namespaces in scope at the NotUnderstood element, so
      // "wsa:ReplyTo" becomes kWsa + " ReplyTo".
      out.push_back(vlUTILS.vlNamespacefromPrefix(block, qname.substr(0, colon)) + " " + qname.substr(colon + 1));
    }
    return out;
  }

 private:
  XmlDocPtr doc_;
  XmlXPathContextPtr ctx_;
};

struct Verdict {
  std::string result;
  std::string message;
};

// On rejection, result holds the fault envelope and message the failure text. On acceptance,
// result is empty, or holds signature detail lines when a signature was checked, and message holds
// the message number.
Verdict Validate(const std::string& request, bool signatureRequired, bool isRequest,
                 const TSOAPMessageInterface* interfaces = &Interfaces(), X509_STORE* trust = nullptr) {
  Verdict v;
  v.result = ValidateSoapRequest(request, kUrl, v.message, signatureRequired, isRequest, interfaces, trust);
  return v;
}

// ---------------------------------------------------------------------------
// Rejections before any signature check

TEST(ValidateSoapRequest, RejectsEachFaultyRequestWithItsTextAndFault) {
  struct Row {
    std::string name;
    std::string request;
    bool signatureRequired, isRequest;
    std::string text, code, subcode, node, action, relatesTo;
    // Empty unless the fault must list env:NotUnderstood headers.
    std::vector<std::string> notUnderstood = {};
  };
  // Faults echo the request's MessageID in RelatesTo, lower-cased.
  const std::string lowerId = LowerCase(kMessageId);
  // Reused with mustUnderstand set to " 1 ", which counts as true despite the spaces.
  const std::string trace = "<x:Trace xmlns:x=\"urn:trace\" env:mustUnderstand=\"false\">1</x:Trace>";
  const std::string security = "<wsse:Security xmlns:wsse=\"" + kWsse +
                               "\" env:mustUnderstand=\"true\"><wsse:UsernameToken/></wsse:Security>";
  // Notable rows: a SOAP 1.1 envelope is rejected and the message names its first child
  // "+env:Header"; "UUID:1234" makes MessageID the fault node and relates to "uuid:1234"; a fault
  // Action appears only when the request's action has a configured fault; an Action nested in
  // another header block counts as missing; a duplicate Action or MessageID leaves RelatesTo
  // empty, but a duplicate To does not.
  const std::vector<Row> rows = {
      {"not XML", "this is not <xml", false, true,
       "No SOAP Envelope node detected or Faulty XML Construction", "env:Sender", "<none>", kUrl, "", ""},
      {"empty document element", "<env:Envelope xmlns:env=\"" + kEnv + "\">\n </env:Envelope>", false, true,
       "No SOAP Envelope node detected. EMPTY XML DOCUMENT", "env:Sender", "<none>", kUrl, "", ""},
      {"SOAP 1.1 envelope", Envelope(kHeaders, "http://schemas.xmlsoap.org/soap/envelope/"), false, true,
       "No SOAP Envelope node detected. Outer Node received was \"+env:Header\"", "env:Sender", "<none>", kUrl,
       "", ""},
      {"WS-Addressing not declared",
       Envelope("<a:Action xmlns:a=\"urn:other\">" + kDeliver + "</a:Action>", kEnv, false), false, true,
       "Web Service Addressing Action (WSA) namespace not declared", "env:Sender", "<none>", kUrl, "", ""},
      {"no MessageID, known action", Envelope(Action(kDeliver) + To()), false, true,
       "Web Service Addressing MessageID not present", "env:Sender", "nse:badWsaMessageId", kUrl,
       kDeliverFault, ""},
      {"no MessageID, no action", Envelope(To()), false, true, "Web Service Addressing MessageID not present",
       "env:Sender", "<none>", kUrl, "", ""},
      {"MessageID not RFC 4122", Envelope(Action(kDeliver) + MessageID("UUID:1234") + To()), false, true,
       "Web Service Addressing MessageID does not conform to RFC-4122", "env:Sender", "nse:badWsaMessageId",
       "MessageID", kDeliverFault, "uuid:1234"},
      {"unsupported action", Envelope(Action("urn:unsupported") + MessageID(kMessageId)), false, true,
       "Action urn:unsupported not supported at this SOAP node.", "env:Sender", "nse:badWsaAction", kUrl,
       "urn:unsupported/fault", lowerId},
      {"action without message number", Envelope(Action("urn:nonumber") + MessageID(kMessageId)), false, true,
       "Action urn:nonumber Configuration error - Supported message does not have correct Message number",
       "env:Receiver", "nse:serviceTemporaryUnavailable", kUrl, "", lowerId},
      {"missing action, request", Envelope(MessageID(kMessageId) + To()), false, true,
       "Action  not supported at this SOAP node.", "env:Sender", "nse:badWsaAction", kUrl, "", lowerId},
      {"missing action, reply", Envelope(MessageID(kMessageId) + To()), false, false,
       "Web Service Addressing (WSA) _Action_ not present", "env:Sender", "<none>", kUrl, "", lowerId},
      {"mustUnderstand ReplyTo",
       Envelope(kHeaders + "<wsa:ReplyTo env:mustUnderstand=\"true\">http://sunrise.example/reply</wsa:ReplyTo>"),
       false, true, "ReplyTo " + kWsa + "=http://sunrise.example/reply", "env:MustUnderstand", "<none>", kUrl,
       kDeliverFault, lowerId, {kWsa + " ReplyTo"}},
      {"mustUnderstand header with child elements", Envelope(kHeaders + security), false, true,
       "Security " + kWsse + "=", "env:MustUnderstand", "<none>", kUrl, kDeliverFault, lowerId,
       {kWsse + " Security"}},
      {"mustUnderstand 1", Envelope(kHeaders + Replaced(trace, "\"false\"", "\" 1 \"")), false, true,
       "Trace urn:trace=1", "env:MustUnderstand", "<none>", kUrl, kDeliverFault, lowerId, {"urn:trace Trace"}},
      {"a second Action ahead of the first", Envelope(Action("urn:other") + kHeaders), false, true,
       "Web Service Addressing (WSA) _Action_ present more than once", "env:Sender", "nse:badWsaAction", kUrl, "",
       ""},
      {"a second MessageID", Envelope(kHeaders + MessageID(kMessageId)), false, true,
       "Web Service Addressing MessageID present more than once", "env:Sender", "nse:badWsaMessageId", kUrl,
       kDeliverFault, ""},
      {"a second To", Envelope(kHeaders + To()), false, true,
       "Web Service Addressing (WSA) _To_ present more than once", "env:Sender", "nse:badWsaTo", kUrl,
       kDeliverFault, lowerId},
      {"Action only inside another header block",
       Envelope("<x:Wrap xmlns:x=\"urn:x\">" + Action(kDeliver) + "</x:Wrap>" + MessageID(kMessageId) + To()),
       false, true, "Action  not supported at this SOAP node.", "env:Sender", "nse:badWsaAction", kUrl, "",
       lowerId},
      {"signed endpoint without To", Envelope(Action(kDeliver) + MessageID(" URN:UUID:ABC ")), true, true,
       "Web Service Addressing (WSA) _To_ not present", "env:Sender", "nse:badWsaTo", kUrl, kDeliverFault,
       "urn:uuid:abc"},
      {"signed endpoint, no signature", Envelope(kHeaders), true, true,
       "The envelope did not contain a signature node", "env:Sender", "nse:badSignature", kUrl, kDeliverFault,
       lowerId},
      {"signature without SignedInfo methods",
       Envelope(kHeaders + "<ds:Signature xmlns:ds=\"" + kDsig + "\"><ds:SignedInfo/></ds:Signature>"), true,
       true,
       "The envelope signature did not contain a Canonicalization method.  Must be "
       "\"http://www.w3.org/2001/10/xml-exc-c14n#\"",
       "env:Sender", "nse:badSignature", kUrl, kDeliverFault, lowerId},
      {"signature without SignatureMethod",
       Envelope(kHeaders + "<ds:Signature xmlns:ds=\"" + kDsig +
                "\"><ds:SignedInfo><ds:CanonicalizationMethod "
                "Algorithm=\"HTTP://WWW.W3.ORG/2001/10/XML-EXC-C14N#\"/></ds:SignedInfo></ds:Signature>"),
       true, true, "The envelope Signature Node did not contain a Signature method.", "env:Sender",
       "nse:badSignature", kUrl, kDeliverFault, lowerId},
  };
  // Each row is validated on its own; SCOPED_TRACE names it in failures.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Verdict v = Validate(row.request, row.signatureRequired, row.isRequest);
    EXPECT_EQ(v.message, row.text);
    // Every rejection returns a full fault envelope, never just the text.
    ASSERT_EQ(v.result.rfind("<env:Envelope", 0), 0u) << v.result;
    const Fault fault(v.result);
    ASSERT_TRUE(fault.parsed()) << v.result;
    EXPECT_EQ(fault.Text("//env:Fault/env:Code/env:Value"), row.code);
    EXPECT_EQ(fault.Text("//env:Fault/env:Code/env:SubCode/env:Value"), row.subcode);
    EXPECT_EQ(fault.Text("//env:Fault/env:Node"), row.node);
    EXPECT_EQ(fault.Text("/env:Envelope/env:Header/wsa:Action"), row.action);
    EXPECT_EQ(fault.Text("/env:Envelope/env:Header/wsa:RelatesTo"), row.relatesTo);
    EXPECT_EQ(fault.NotUnderstood(), row.notUnderstood);
    // The Reason text is compared with the failure text only for rows without a subcode that are
    // not MustUnderstand faults.
    if (row.subcode == "<none>" && row.code != "env:MustUnderstand") {
      EXPECT_EQ(fault.Text("//env:Reason/env:Text"), row.text);
    }
  }
}

TEST(ValidateSoapRequest, MessageIdCannotReshapeTheFault) {
  // Line and column breaks in the message id would otherwise add template lines.
  const std::string id = "uuid:x&#13;&#10;-&#9;E&#9;env&#9;Injected&#9;boom&#10;&lt;!--";
  const Verdict v = Validate(Envelope(Action(kDeliver) + MessageID(id)), false, true);
  const Fault fault(v.result);
  ASSERT_TRUE(fault.parsed()) << v.result;
  EXPECT_EQ(fault.Nodes("//*[local-name()='Injected']").size(), 0u) << v.result;
  // In RelatesTo these come out percent-encoded and lower-cased (CR LF as %0D%0A, tab as %09, "<"
  // as %3C), so they cannot start new template rows or columns.
  EXPECT_EQ(fault.Text("/env:Envelope/env:Header/wsa:RelatesTo"), "uuid:x%0D%0A-%09e%09env%09injected%09boom%0A%3C!--");
  EXPECT_EQ(fault.Text("//env:Fault/env:Code/env:SubCode/env:Value"), "nse:badWsaMessageId");
}

// Accepted requests return an empty result. In the reply role neither To nor a supported action is
// needed, and with no interfaces object the action is not checked, so even urn:unsupported passes
// with no number. mustUnderstand "false" and "0" mark nothing.
TEST(ValidateSoapRequest, AcceptsGoodRequestsWithTheirMessageNumber) {
  struct Row {
    std::string name, request;
    bool isRequest;
    const TSOAPMessageInterface* interfaces;
    std::string messageNumber;
  };
  const std::vector<Row> rows = {
      {"deliver with mustUnderstand Action and To",
       Envelope(MessageID(kMessageId) + "<wsa:Action env:mustUnderstand=\"true\">" + kDeliver +
                "</wsa:Action><wsa:To env:mustUnderstand=\"1\">https://harbour.example/smd</wsa:To>"),
       true, &Interfaces(), "0101"},
      {"reply without To or signature", Envelope(Action("urn:any") + MessageID(" URN:UUID:ABC ")), false,
       &Interfaces(), ""},
      {"no interfaces file: configuration not checked", Envelope(Action("urn:unsupported") + MessageID(kMessageId)),
       true, nullptr, ""},
      {"mustUnderstand false and 0 ask for nothing",
       Envelope(kHeaders + "<x:Trace xmlns:x=\"urn:trace\" env:mustUnderstand=\"false\">1</x:Trace>"
                           "<x:Hop xmlns:x=\"urn:trace\" env:mustUnderstand=\"0\"><x:a/></x:Hop>"),
       true, &Interfaces(), "0101"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No signature is required in these rows, so an accepted request yields an empty result.
    const Verdict v = Validate(row.request, false, row.isRequest, row.interfaces);
    EXPECT_EQ(v.result, "");
    EXPECT_EQ(v.message, row.messageNumber);
  }
}

// ---------------------------------------------------------------------------
// Signed requests

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A signer on the sunrise signing key, issued by the test CA.
KeyAndCert MadeSigner(std::vector<std::string> keyUsage, bool ski) {
  CertParams want;
  want.commonName = "Sunrise Pathology 8003621234567892";
  want.organisation = "Sunrise Pathology";
  want.keyUsage = std::move(keyUsage);
  want.subjectKeyIdentifier = ski;
  want.key = velora::test::TestPkiCertificate("sunrise.sign.p12").key.get();
  return MakeCertificate(want, &velora::test::TestPkiCA());
}

// The store trusts only the test CA.
X509StorePtr TrustTestCA() {
  X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), velora::test::TestPkiCA().cert.get());
  return store;
}

// Signs the Security, Body and To elements, named as "local-name namespace" pairs. An output that
// does not start with "<" fails at this point rather than later in the test.
std::string SignedEnvelope(X509* cert, EVP_PKEY* key) {
  const std::string signedText = SignXML(
      Envelope(kHeaders + "<wsse:Security xmlns:wsse=\"" + kWsse + "\"/>"), cert, key,
      {"Security " + kWsse, "Body " + kEnv, "To " + kWsa});
  EXPECT_EQ(signedText.rfind("<", 0), 0u) << signedText;
  return signedText;
}

// Replaces the first occurrence only. A missing target is reported, so a row cannot silently test
// unchanged text.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Forges the first characters of the SignatureValue.
std::string ForgedSignatureValue(std::string text) {
  // 15 is the length of "SignatureValue>", so at is the first character of the value. Writing
  // AAAA, or BBBB if it already starts with AAAA, always changes the value.
  const size_t at = text.find("SignatureValue>") + 15;
  text.replace(at, 4, text.compare(at, 4, "AAAA") == 0 ? "BBBB" : "AAAA");
  return text;
}

// A trusted signer gives number 0101 and detail lines instead of a fault. The SignerCertificate
// entry starts a PEM block, which DetachCertificate rebuilds as the very certificate that signed.
TEST(ValidateSoapRequest, AcceptsARequestSignedByATrustedSignerWithItsCertificate) {
  const TvlCertificate& sunrise = velora::test::TestPkiCertificate("sunrise.sign.p12");
  const X509StorePtr trust = TrustTestCA();
  const Verdict v = Validate(SignedEnvelope(sunrise.cert.get(), sunrise.key.get()), true, true, &Interfaces(),
                             trust.get());
  EXPECT_EQ(v.message, "0101");
  const std::vector<std::string> details = SplitLines(v.result);
  EXPECT_EQ(ValueFor(details, "isValid"), "true") << v.result;
  EXPECT_EQ(ValueFor(details, "SignatureReference[0].NodeName"), "Body");
  EXPECT_EQ(ValueFor(details, "SignerCertificate"), "-----BEGIN CERTIFICATE-----");
  X509Ptr returned;
  ASSERT_FALSE(DetachCertificate("SignerCertificate", details, &returned).empty()) << v.result;
  EXPECT_EQ(X509_cmp(returned.get(), sunrise.cert.get()), 0);
}

TEST(ValidateSoapRequest, RejectsBadSignaturesAndUnacceptableSigners) {
  const TvlCertificate& sunrise = velora::test::TestPkiCertificate("sunrise.sign.p12");
  const X509StorePtr trust = TrustTestCA();
  const KeyAndCert noSki = MadeSigner({"digitalSignature"}, false);
  const std::string good = SignedEnvelope(sunrise.cert.get(), sunrise.key.get());
  // The two helpers produce the two message forms asserted below; they differ in spacing and
  // quoting before "with", so each row uses the one matching its check.
  auto certText = [](X509* cert) {
    return "Certificate " + getCertSubject(cert) + "with Serial Number \"" + getCertSerialNumber(cert);
  };
  auto signerText = [](const TvlCertificate& cert) {
    return "Certificate " + getCertSubject(cert.cert.get()) + " with Serial Number \"" +
           getCertSerialNumber(cert.cert.get()) + "\" is unacceptable because it ";
  };
  struct Row {
    std::string name, request;
    X509_STORE* trust;
    std::string text, subcode;
  };
  const std::vector<Row> rows = {
      {"tampered body", Replaced(good, "<smd:message>m<", "<smd:message>changed<"), trust.get(),
       "The signature reference to node \"Body\" was invalid or the node has been tampered with.",
       "nse:badSignature"},
      {"forged signature value", ForgedSignatureValue(good), trust.get(),
       "At least 1 signed reference was invalid or has been tampered with.", "nse:badSignature"},
      {"signer without Subject Key Identifier", SignedEnvelope(noSki.cert.get(), noSki.key.get()), trust.get(),
       certText(noSki.cert.get()) + " is unacceptable because it does not have a Subject Key Identifier",
       "nse:certificateSkiMissing"},
      {"expired signer",
       SignedEnvelope(velora::test::TestPkiCertificate("sunrise.expired.p12").cert.get(), velora::test::TestPkiCertificate("sunrise.expired.p12").key.get()),
       trust.get(), signerText(velora::test::TestPkiCertificate("sunrise.expired.p12")) + "is outside its validity period",
       "nse:invalidCredentials"},
      {"self-signed signer",
       SignedEnvelope(velora::test::TestPkiCertificate("sunrise.selfsigned.p12").cert.get(), velora::test::TestPkiCertificate("sunrise.selfsigned.p12").key.get()),
       trust.get(), signerText(velora::test::TestPkiCertificate("sunrise.selfsigned.p12")) + "is self-signed", "nse:invalidCredentials"},
      {"signer not trusted here", good, nullptr,
       signerText(sunrise) + "is not issued by a certification authority trusted here", "nse:notAuthenticated"},
      {"envelope inside another element",
       "<wrap>" + good + "</wrap>", trust.get(),
       "Faulty XML Data caused error:The document is not a SOAP message: its document element is \"wrap\", "
       "not a SOAP Envelope",
       "<none>"},
  };
  // Every signed rejection carries the deliver fault action, because the action is resolved before
  // the signature is judged.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Verdict v = Validate(row.request, true, true, &Interfaces(), row.trust);
    EXPECT_EQ(v.message, row.text);
    const Fault fault(v.result);
    ASSERT_TRUE(fault.parsed()) << v.result;
    EXPECT_EQ(fault.Text("//env:Fault/env:Code/env:SubCode/env:Value"), row.subcode);
    EXPECT_EQ(fault.Text("/env:Envelope/env:Header/wsa:Action"), kDeliverFault);
  }

  // A signer whose certificate names no usage at all may sign.
  const KeyAndCert anyUsage = MadeSigner({}, true);
  const Verdict v = Validate(SignedEnvelope(anyUsage.cert.get(), anyUsage.key.get()), true, true, &Interfaces(),
                             trust.get());
  EXPECT_EQ(v.message, "0101") << v.result;
}

// Requests signed by xmlsec1 with chosen algorithms: exclusive canonicalization with RSA-SHA1
// passes with either a SHA-1 or a SHA-256 digest, while inclusive canonicalization or an
// RSA-SHA256 signature is rejected with its own subcode.
TEST(ValidateSoapRequest, JudgesTheAlgorithmsOfRequestsSignedByXmlsec1) {
  if (Shell("xmlsec1 --version") != 0) GTEST_SKIP() << "xmlsec1 not installed";
  const std::string pki = SharedTestPki();
  const X509StorePtr trust = TrustTestCA();
  test::TempDir dir;
  auto signWith = [&](const std::string& c14n, const std::string& method, const std::string& digest) {
    const std::string signature =
        "<wsse:Security xmlns:wsse=\"" + kWsse + "\"><ds:Signature xmlns:ds=\"" + kDsig +
        "\"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"" + c14n +
        "\"/><ds:SignatureMethod Algorithm=\"" + method +
        "\"/><ds:Reference URI=\"#body-1\"><ds:Transforms><ds:Transform "
        "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms><ds:DigestMethod Algorithm=\"" +
        digest +
        "\"/><ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data>"
        "<ds:X509Certificate/></ds:X509Data></ds:KeyInfo></ds:Signature></wsse:Security>";
    // The Body's id is the reference target "#body-1"; --id-attr:id Body makes xmlsec1 treat that
    // attribute as an ID.
    test::WriteFile(dir.file("template.xml"), Envelope(kHeaders + signature, kEnv, true, " id=\"body-1\""));
    EXPECT_EQ(Shell("xmlsec1 --sign --id-attr:id Body --privkey-pem " + pki + "sunrise.sign.key.pem," + pki +
                    "sunrise.sign.pem --output " + dir.file("signed.xml") + " " + dir.file("template.xml")),
              0);
    return test::ReadFile(dir.file("signed.xml"));
  };
  const std::string exc = "http://www.w3.org/2001/10/xml-exc-c14n#";
  const std::string inclusive = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
  const std::string rsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
  const std::string rsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
  const std::string sha1 = "http://www.w3.org/2000/09/xmldsig#sha1";
  const std::string sha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
  struct Row {
    std::string name, c14n, method, digest, text, subcode;
  };
  const std::vector<Row> rows = {
      {"the node's own profile", exc, rsaSha1, sha1, "0101", ""},
      {"a SHA-256 digest", exc, rsaSha1, sha256, "0101", ""},
      {"inclusive canonicalization", inclusive, rsaSha1, sha1,
       "The signature has an unacceptable Canonicalization algorithm \"" + inclusive + "\". Must be \"" + exc + "\"",
       "nse:badAlgorithmC14N"},
      {"RSA-SHA256 signature", exc, rsaSha256, sha1,
       "The signature has an unacceptable Signature algorithm \"" + rsaSha256 + "\". Must be \"" + rsaSha1 + "\"",
       "nse:badAlgorithmSignature"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Verdict v = Validate(signWith(row.c14n, row.method, row.digest), true, true, &Interfaces(), trust.get());
    EXPECT_EQ(v.message, row.text) << v.result;
    // An empty subcode marks an accepted row, whose details must report isValid=true.
    if (row.subcode.empty()) {
      EXPECT_EQ(ValueFor(SplitLines(v.result), "isValid"), "true") << v.result;
    } else {
      EXPECT_EQ(Fault(v.result).Text("//env:Fault/env:Code/env:SubCode/env:Value"), row.subcode);
    }
  }
}


// An envelope whose header holds signable Action, MessageID, To and a
// timestamp, and whose security header holds a signature template over the
// given reference URIs, for xmlsec1 to sign.
std::string SignableEnvelope(const std::vector<std::string>& uris) {
  std::string references;
  for (const std::string& uri : uris) {
    references += "<ds:Reference URI=\"" + uri + "\"><ds:Transforms><ds:Transform "
                  "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms><ds:DigestMethod "
                  "Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><ds:DigestValue/></ds:Reference>";
  }
  const std::string signature =
      "<ds:Signature xmlns:ds=\"" + kDsig + "\"><ds:SignedInfo><ds:CanonicalizationMethod "
      "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/><ds:SignatureMethod "
      "Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>" + references +
      "</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data>"
      "</ds:KeyInfo></ds:Signature>";
  // The ids action-1, to-1, ts-1 and body-1 are the targets that the reference URIs name.
  return "<env:Envelope xmlns:env=\"" + kEnv + "\" xmlns:wsa=\"" + kWsa + "\"><env:Header>"
         "<wsa:Action id=\"action-1\">" + kDeliver + "</wsa:Action>" + MessageID(kMessageId) +
         "<wsa:To id=\"to-1\">https://harbour.example/smd</wsa:To><wsse:Security xmlns:wsse=\"" + kWsse +
         "\"><ts:Timestamp xmlns:ts=\"urn:ts\" id=\"ts-1\"><ts:Created>2026-01-01T00:00:00Z</ts:Created>"
         "</ts:Timestamp>" + signature + "</wsse:Security></env:Header><env:Body id=\"body-1\">" + kBody +
         "</env:Body></env:Envelope>";
}

// Signs the envelope with xmlsec1, the outside signer; keyFiles: the key PEM,
// then the certificates to put into KeyInfo.
std::string Xmlsec1Signed(const std::string& envelope, const std::string& keyFiles) {
  test::TempDir dir;
  test::WriteFile(dir.file("template.xml"), envelope);
  EXPECT_EQ(Shell("xmlsec1 --sign --id-attr:id Body --id-attr:id Action --id-attr:id To --id-attr:id Timestamp "
                  "--privkey-pem " + keyFiles + " --output " + dir.file("signed.xml") + " " +
                  dir.file("template.xml")),
            0)
      << envelope;
  return RemoveXMLDefNode(test::ReadFile(dir.file("signed.xml")));
}

// Returns the text from the start of "from" through the end of the first "to" after it, so a whole
// element can be cut out or swapped.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  const size_t b = text.find(to, a);
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos) << from;
  return text.substr(a, b + to.size() - a);
}

// Each row rearranges an envelope that xmlsec1 validly signed. A signed node moved elsewhere or
// left unsigned must fail its reference, a duplicate Action is refused, a forged signature placed
// ahead of a valid one still fails, and signer checks cover key usage and chains, with or without
// the intermediate in KeyInfo.
TEST(ValidateSoapRequest, RefusesWhatAnOutsideSignerSignedElsewhere) {
  if (Shell("xmlsec1 --version") != 0) GTEST_SKIP() << "xmlsec1 not installed";
  const std::string pki = SharedTestPki();
  const std::string sunrise = pki + "sunrise.sign.key.pem," + pki + "sunrise.sign.pem";
  const X509StorePtr trust = TrustTestCA();
  test::TempDir dir;
  // Writes the signer's key and certificate, plus the issuing certificate when one is given, and
  // returns the comma-separated file list that xmlsec1's --privkey-pem takes.
  auto writeSigner = [&dir](const std::string& name, const KeyAndCert& signer, const KeyAndCert* chain) {
    WritePrivateKeyPEM(dir.file(name + ".key.pem"), signer.key.get());
    WriteCertificatePEM(dir.file(name + ".pem"), signer.cert.get());
    std::string files = dir.file(name + ".key.pem") + "," + dir.file(name + ".pem");
    if (chain != nullptr) {
      WriteCertificatePEM(dir.file(name + ".ca.pem"), chain->cert.get());
      files += "," + dir.file(name + ".ca.pem");
    }
    return files;
  };
  const test::TestSigners signers = test::MakeTestSigners();
  const KeyAndCert& encipherOnly = signers.encipherOnly;
  const KeyAndCert& intermediate = signers.intermediate;
  const KeyAndCert& below = signers.issuedBelow;

  // References to every signable id: the Body, the Action, the To and the timestamp.
  const std::vector<std::string> all = {"#body-1", "#action-1", "#to-1", "#ts-1"};
  const std::string good = Xmlsec1Signed(SignableEnvelope(all), sunrise);
  const std::string signedBody = Between(good, "<env:Body", "</env:Body>");
  const std::string forgedBody = "<env:Body><smd:deliver xmlns:smd=\"" + kSmd +
                                 "\"><smd:message>forged</smd:message></smd:deliver></env:Body>";
  const std::string signedAction = Between(good, "<wsa:Action", "</wsa:Action>");
  // Signs only the timestamp, so a Body swapped into this envelope has no valid reference covering
  // it.
  const std::string timestampOnly = Xmlsec1Signed(SignableEnvelope({"#ts-1"}), sunrise);
  const std::string signature = Between(good, "<ds:Signature", "</ds:Signature>");
  const std::string forgedSignature = ForgedSignatureValue(signature);

  const std::string tampered = "The signature reference to node \"";
  struct Row {
    std::string name, request, text, subcode;
  };
  const std::vector<Row> rows = {
      {"the envelope as signed", good, "0101", ""},
      {"signed Body moved into a header block, a forged Body in its place",
       Replaced(Replaced(good, signedBody, forgedBody), "</env:Header>",
                "<x:Stash xmlns:x=\"urn:x\">" + signedBody + "</x:Stash></env:Header>"),
       tampered + "Body\" was invalid or the node has been tampered with.", "nse:badSignature"},
      {"a signature over the timestamp only, a forged Body",
       Replaced(timestampOnly, Between(timestampOnly, "<env:Body", "</env:Body>"), forgedBody),
       tampered + "Body\" was invalid or the node has been tampered with.", "nse:badSignature"},
      {"an unsigned Action ahead of the signed one",
       Replaced(good, signedAction, "<wsa:Action>urn:forged</wsa:Action>" + signedAction),
       "Web Service Addressing (WSA) _Action_ present more than once", "nse:badWsaAction"},
      {"the signed Action moved into a header block, an unsigned one in its place",
       Replaced(Replaced(good, signedAction, "<wsa:Action>" + kDeliver + "</wsa:Action>"), "</env:Header>",
                "<x:Stash xmlns:x=\"urn:x\">" + signedAction + "</x:Stash></env:Header>"),
       tampered + "Action\" was invalid or the node has been tampered with.", "nse:badSignature"},
      {"an invalid signature ahead of a valid one", Replaced(good, signature, forgedSignature + signature),
       "At least 1 signed reference was invalid or has been tampered with.", "nse:badSignature"},
      {"an XPointer reference to the Body", Xmlsec1Signed(SignableEnvelope({"#xpointer(id('body-1'))"}), sunrise),
       "0101", ""},
      {"an XPointer reference to more than the Body",
       Xmlsec1Signed(SignableEnvelope({"#xpointer(id('body-1') | id('ts-1'))"}), sunrise),
       tampered + "Envelope\" was invalid or the node has been tampered with.", "nse:badSignature"},
      {"a signer for key encipherment only",
       Xmlsec1Signed(SignableEnvelope(all), writeSigner("encipher", encipherOnly, nullptr)),
       "Certificate " + getCertSubject(encipherOnly.cert.get()) + "with Serial Number \"" +
           getCertSerialNumber(encipherOnly.cert.get()) +
           " has unacceptable usage \"Key Encipherment\". Must be \"Digital Signature\" (80) or have no "
           "specific usage.",
       "nse:certificateKeyUsage"},
      {"a signer below an intermediate CA given in KeyInfo",
       Xmlsec1Signed(SignableEnvelope(all), writeSigner("below", below, &intermediate)), "0101", ""},
      {"a signer below an intermediate CA nobody gave",
       Xmlsec1Signed(SignableEnvelope(all), writeSigner("alone", below, nullptr)),
       "Certificate " + getCertSubject(below.cert.get()) + " with Serial Number \"" +
           getCertSerialNumber(below.cert.get()) +
           "\" is unacceptable because it is not issued by a certification authority trusted here",
       "nse:notAuthenticated"},
  };
  // Rows with an empty subcode must be accepted with number 0101; the rest must fault with the
  // given text and subcode.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Verdict v = Validate(row.request, true, true, &Interfaces(), trust.get());
    EXPECT_EQ(v.message, row.text) << v.result;
    if (row.subcode.empty()) {
      EXPECT_EQ(ValueFor(SplitLines(v.result), "isValid"), "true") << v.result;
    } else {
      EXPECT_EQ(Fault(v.result).Text("//env:Fault/env:Code/env:SubCode/env:Value"), row.subcode);
    }
  }
}

// ---------------------------------------------------------------------------
// Helpers and the shared interfaces file

TEST(MustUnderstand, ListsMarkedHeadersAndAcceptsOnlyUnderstoodOnes) {
  // The envelope namespace and attribute name match in any case. A mustUnderstand without the
  // envelope namespace and a value of "0" mark nothing, so only Action is listed, as "local-name
  // namespace=text" plus CRLF.
  const XmlDocPtr doc = ParseXml(
      "<e:Envelope xmlns:e=\"HTTP://WWW.W3.ORG/2003/05/SOAP-ENVELOPE\" xmlns:wsa=\"" + kWsa +
      "\"><e:Header><wsa:Action e:MUSTUNDERSTAND=\"true\">urn:a</wsa:Action>"
      "<wsa:To mustUnderstand=\"true\">unmarked: no namespace</wsa:To>"
      "<x:Trace xmlns:x=\"urn:trace\" e:mustUnderstand=\"0\"> t </x:Trace></e:Header></e:Envelope>");
  EXPECT_EQ(getMustUnderstand(xmlDocGetRootElement(doc.get())), "Action " + kWsa + "=urn:a\r\n");

  const XmlDocPtr nested = ParseXml("<e:Envelope xmlns:e=\"" + kEnv +
                                    "\"><e:Header><s:Security xmlns:s=\"urn:s\" e:mustUnderstand=\"1\"><s:t/>"
                                    "</s:Security></e:Header></e:Envelope>");
  // A marked header block that has child elements makes getMustUnderstand throw.
  EXPECT_THROW(getMustUnderstand(xmlDocGetRootElement(nested.get())), std::runtime_error);

  // Returns the first entry not understood. Action and To in the wsa namespace are understood, in
  // any case of name or namespace, so ReplyTo is returned and Trace is never reached.
  EXPECT_EQ(CheckMustUnderstand({}), "");
  EXPECT_EQ(CheckMustUnderstand({"action " + LowerCase(kWsa) + "=x", "To " + kWsa + "=y"}), "");
  EXPECT_EQ(CheckMustUnderstand({"To " + kWsa + "=y", "ReplyTo " + kWsa + "=z", "Trace urn:trace=1"}),
            "ReplyTo " + kWsa + "=z");
}

// Without an interfaces argument, ValidateSoapRequest uses the shared object from vlInterfaces(),
// read from the home folder, and the node's default trust file.
TEST(ValidateSoapRequest, SharesOneInterfacesObjectAndTheNodesTrustStore) {
  test::ScopedHome home;
  test::WriteFile(home.path() + "smd.interfaces.conf", kInterfaces);
  const TvlCertificate& sunrise = velora::test::TestPkiCertificate("sunrise.sign.p12");
  const std::string request = SignedEnvelope(sunrise.cert.get(), sunrise.key.get());

  // First use from several threads at once: one object, the same verdicts.
  std::vector<std::string> numbers(4);
  std::vector<const TSOAPMessageInterface*> objects(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < numbers.size(); ++i) {
    threads.emplace_back([&, i] {
      // Signature not required here, so each thread's number depends only on the shared interfaces
      // object.
      ValidateSoapRequest(request, kUrl, numbers[i], false, true);
      objects[i] = vlInterfaces();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(numbers[i], "0101");
    // Concurrent first use must still build just one object.
    EXPECT_EQ(objects[i], objects[0]);
  }
  // Read once: later edits wait for a restart.
  test::WriteFile(home.path() + "smd.interfaces.conf", "");
  EXPECT_EQ(vlInterfaces(), objects[0]);

  // The signer is judged against the node's trusted-root store.
  std::string message;
  // Requiring the signature gives a fault while the default trust file lacks the test CA.
  EXPECT_EQ(ValidateSoapRequest(request, kUrl, message, true, true).rfind("<", 0), 0u);
  EXPECT_EQ(message, "Certificate " + getCertSubject(sunrise.cert.get()) + " with Serial Number \"" +
                         getCertSerialNumber(sunrise.cert.get()) +
                         "\" is unacceptable because it is not issued by a certification authority trusted here");
  // Once the test CA is written to the default trust file, the same signer is accepted, so the
  // trust file is read again whereas the interfaces file is not.
  test::WriteFile(defaultTrustFile(), test::ReadFile(SharedTestPki() + "ca.pem"));
  std::istringstream stream(request);
  // The stream overload is given a stream positioned at its end; it must still read the whole
  // request and leave the position at 0.
  stream.seekg(0, std::ios::end);
  const std::string details = ValidateSoapRequest(stream, kUrl, message, true, true);
  EXPECT_EQ(message, "0101");
  EXPECT_EQ(ValueFor(SplitLines(details), "isValid"), "true") << details;
  EXPECT_EQ(stream.tellg(), 0);
}

}  // namespace
}  // namespace velora
