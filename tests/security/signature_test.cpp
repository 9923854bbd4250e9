// XML signature: the signing profile, the verifier's report and its verdict,
// the DOM searches, and interoperability with the xmlsec1 command-line tool.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "common/common.h"
#include "pki/certinfo.h"
#include "pki/testpki.h"
#include "security/internal/canonical.h"
#include "security/internal/xmlsupport.h"
#include "security/security.h"
#include "support.h"

namespace velora {
namespace {

using test::SharedTestPki;

// The first line names the element that receives the Signature, the second the element signed, as
// the failure cases below show.
const std::string kSp = "http://ns.electronichealth.net.au/xsp/xsd/SignedPayload/2010";
const std::vector<std::string> kPayloadRefs = {"sp:signatures " + kSp, "sp:signedPayloadData " + kSp};

// Reads a PKCS#12 file from the shared test PKI with the password "test".
TvlCertificate LoadP12(const std::string& name) {
  TvlCertificate cert;
  LoadCertFromPFX(cert, SharedTestPki() + name, "test");
  return cert;
}

// A function-local static, so the sunrise signing file is read once, on first use, and shared by
// every test.
const TvlCertificate& SunriseSign() {
  static const TvlCertificate cert = LoadP12("sunrise.sign.p12");
  return cert;
}

// The payload keeps white space between its elements; the signer must place its Signature without
// disturbing it.
std::string SignedPayloadXml(const std::string& content = "<x:doc xmlns:x=\"urn:x\">hello</x:doc>") {
  return "<sp:signedPayload xmlns:sp=\"" + kSp + "\">\n  <sp:signatures/>\n  <sp:signedPayloadData>" +
         content + "</sp:signedPayloadData>\n</sp:signedPayload>";
}

std::string InEnvelope(const std::string& body) {
  return "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Header/><env:Body>" +
         body + "</env:Body></env:Envelope>";
}

// Signs with the sunrise signing certificate and key; by default the signature goes into
// signatures and covers signedPayloadData.
std::string Sign(const std::string& xml, const std::vector<std::string>& refs = kPayloadRefs) {
  return SignXML(xml, SunriseSign().cert.get(), SunriseSign().key.get(), refs);
}

std::vector<std::string> Lines(const std::string& text) { return SplitLines(text); }

XmlDocPtr Parse(const std::string& xml) {
  std::string error;
  XmlDocPtr doc = sec::ParseXml(xml, error);
  EXPECT_TRUE(doc) << error;
  return doc;
}

// Output and errors are discarded; the std::system status is returned as it is, and callers take 0
// for success.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A ds:Signature over the given references ("#id" URIs, one exclusive
// canonicalization each unless transforms are given), RSA-SHA1 with the
// sunrise signing certificate in KeyInfo. A DigestValue of "DIGEST" and the
// SignatureValue "VALUE" are left for HandSign; any other text stays.
std::string SignatureTemplate(const std::vector<std::string>& uris, const std::string& digest = "DIGEST",
                              const std::string& value = "VALUE", const std::string& referenceAttributes = "",
                              const std::string& transforms =
                                  "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>") {
  // SignedInfo is fixed to exclusive canonicalization and RSA-SHA1, the profile SignXML itself
  // uses.
  std::string text =
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>";
  for (const auto& uri : uris) {
    // referenceAttributes is pasted straight after "<ds:Reference", so it must begin with a blank,
    // as " Id=..." does.
    text += "<ds:Reference" + referenceAttributes + " URI=\"" + uri + "\"><ds:Transforms>" + transforms +
            "</ds:Transforms><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><ds:DigestValue>" +
            digest + "</ds:DigestValue></ds:Reference>";
  }
  // KeyInfo holds the sunrise certificate in Base64, so the verifier can find the signer in the
  // document.
  return text + "</ds:SignedInfo><ds:SignatureValue>" + value +
         "</ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509Certificate>" +
         getPublicCertificate(SunriseSign().cert.get()) +
         "</ds:X509Certificate></ds:X509Data></ds:KeyInfo></ds:Signature>";
}

// Signs every template of the text as an outside signer would, with the
// sunrise key: each "DIGEST" becomes the SHA-1 of its target's exclusive
// canonical form, each "VALUE" the RSA-SHA1 signature of its SignedInfo.
std::string HandSign(const std::string& text) {
  // A text over the parser's limits cannot be signed here; it is passed on
  // unsigned, for the verifier's parser refuses it as well.
  std::string error;
  XmlDocPtr doc = sec::ParseXml(text, error);
  if (!doc) return text;
  // Registering the id attributes lets xmlGetID resolve the reference URIs below.
  sec::RegisterIds(doc.get());
  xmlNode* root = xmlDocGetRootElement(doc.get());
  auto canonical = [](const xmlNode* node) {
    std::string out;
    sec::WriteExclusiveCanonical(node, [&out](std::string_view piece) { out.append(piece); });
    return out;
  };
  std::vector<xmlNode*> signatures;
  // Every Signature is collected before any content is set, so the walk is finished before
  // xmlNodeSetContent replaces the text nodes it would visit.
  for (xmlNode* n = root; n != nullptr; n = NextInSubtree(n, root)) {
    if (n->type == XML_ELEMENT_NODE && ExtractNodeName(n) == "Signature") signatures.push_back(n);
  }
  for (xmlNode* signature : signatures) {
    xmlNode* signedInfo = sec::ChildElement(signature, "SignedInfo", sec::kDsigNs);
    for (xmlNode* ref = signedInfo->children; ref != nullptr; ref = ref->next) {
      xmlNode* digestValue = sec::ChildElement(ref, "DigestValue", sec::kDsigNs);
      // Only placeholders are filled; any other digest text stays, so a test can pair garbage
      // digests with a real signature value.
      if (digestValue == nullptr || NodeText(digestValue) != "DIGEST") continue;
      // The leading "#" of the URI is dropped for the lookup. An unresolved id fails the test and
      // returns an empty text.
      xmlAttr* id = xmlGetID(doc.get(), BAD_CAST sec::AttributeValue(ref, "URI").substr(1).c_str());
      EXPECT_NE(id, nullptr);
      if (id == nullptr) return {};
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      // The digest covers the canonical form of the whole element holding the id, whatever
      // transforms the reference lists.
      const std::string octets = canonical(id->parent);
      EVP_Digest(octets.data(), octets.size(), digest, &size, EVP_sha1(), nullptr);
      xmlNodeSetContent(digestValue,
                        BAD_CAST Base64Encode(std::string_view(reinterpret_cast<char*>(digest), size)).c_str());
    }
    // The signature value is computed after the digests, because SignedInfo contains them; signing
    // first would sign the placeholders.
    xmlNode* value = sec::ChildElement(signature, "SignatureValue", sec::kDsigNs);
    if (NodeText(value) != "VALUE") continue;
    const std::string octets = canonical(signedInfo);
    EVPMDCtxPtr ctx(EVP_MD_CTX_new());
    size_t size = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, SunriseSign().key.get());
    // The first call, with no output buffer, gives the largest size; the second writes the
    // signature, and resize trims to the size actually written.
    EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(octets.data()), octets.size());
    std::string bytes(size, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(bytes.data()), &size,
                   reinterpret_cast<const unsigned char*>(octets.data()), octets.size());
    bytes.resize(size);
    xmlNodeSetContent(value, BAD_CAST Base64Encode(bytes).c_str());
  }
  // The root element is serialized with the filled values in place.
  return sec::SerializeNode(doc.get(), root);
}

// Elements nested depth deep, each declaring prefixes namespaces of its own
// (new names on every level, so each is written again in canonical form) and
// using every one on an attribute; the outermost has id "bomb-1" and the
// element at level signatureLevel holds signature after its child.
std::string NamespaceBomb(int depth, int prefixes, int signatureLevel, const std::string& signature) {
  // Each level redeclares p0 to p(prefixes-1) with names unique to that level and uses every one.
  // For example, depth 2 with one prefix gives <p0:e id="bomb-1" xmlns:p0="urn:bomb:0:0"
  // p0:a="v"><p0:e xmlns:p0="urn:bomb:1:0" p0:a="v"></p0:e></p0:e>.
  std::string text;
  for (int level = 0; level < depth; ++level) {
    text += "<p0:e";
    if (level == 0) text += " id=\"bomb-1\"";
    for (int p = 0; p < prefixes; ++p) {
      text += " xmlns:p" + std::to_string(p) + "=\"urn:bomb:" + std::to_string(level) + ":" + std::to_string(p) + "\"";
    }
    for (int p = 0; p < prefixes; ++p) text += " p" + std::to_string(p) + ":a=\"v\"";
    text += ">";
  }
  // Closing from the innermost level outward puts the signature inside the element of its level,
  // after that element's nested child.
  for (int level = depth - 1; level >= 0; --level) {
    if (level == signatureLevel) text += signature;
    text += "</p0:e>";
  }
  return text;
}

// Runs check and fails the test when it takes longer than ten seconds: a
// bound that catches a hang, not a measure of speed (bench_seal has those).
template <typename Check>
void WithinTenSeconds(const char* what, Check check) {
  // steady_clock is used so clock adjustments cannot move the bound; the count is truncated to
  // whole seconds, so 9.9 seconds still passes.
  const auto start = std::chrono::steady_clock::now();
  check();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10) << what;
}

TEST(SignXML, SignsThePayloadDataWithTheFixedProfile) {
  const std::string signedXml = Sign(SignedPayloadXml());
  // The signed text begins with the payload element and holds no XML declaration and no carriage
  // returns.
  ASSERT_EQ(signedXml.rfind("<sp:signedPayload", 0), 0u) << signedXml;
  EXPECT_EQ(signedXml.find("<?xml"), std::string::npos);
  EXPECT_EQ(signedXml.find('\r'), std::string::npos);

  XmlDocPtr doc = Parse(signedXml);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  xmlNode* signatures = vlfindElementbyNodeNameNS(root, "signatures", kSp);
  xmlNode* data = vlfindElementbyNodeNameNS(root, "signedPayloadData", kSp);
  const std::string id = sec::AttributeValue(data, "id");
  EXPECT_EQ(id.rfind("signedPayloadData-", 0), 0u);
  // The id is "signedPayloadData-" followed by 36 more characters, and the one Reference points at
  // it by "#" plus that id.
  EXPECT_EQ(id.size(), std::string("signedPayloadData-").size() + 36);

  // One Signature, the last element child of signatures.
  xmlNode* signature = xmlLastElementChild(signatures);
  ASSERT_NE(signature, nullptr);
  EXPECT_EQ(ExtractNodeName(signature), "Signature");
  EXPECT_EQ(xmlChildElementCount(signatures), 1u);
  xmlNode* signedInfo = sec::ChildElement(signature, "SignedInfo", sec::kDsigNs);
  EXPECT_EQ(sec::AttributeValue(sec::ChildElement(signedInfo, "CanonicalizationMethod", sec::kDsigNs), "Algorithm"),
            "http://www.w3.org/2001/10/xml-exc-c14n#");
  EXPECT_EQ(sec::AttributeValue(sec::ChildElement(signedInfo, "SignatureMethod", sec::kDsigNs), "Algorithm"),
            "http://www.w3.org/2000/09/xmldsig#rsa-sha1");
  xmlNode* reference = sec::ChildElement(signedInfo, "Reference", sec::kDsigNs);
  EXPECT_EQ(sec::AttributeValue(reference, "URI"), "#" + id);
  xmlNode* transforms = sec::ChildElement(reference, "Transforms", sec::kDsigNs);
  EXPECT_EQ(xmlChildElementCount(transforms), 1u);
  EXPECT_EQ(sec::AttributeValue(xmlFirstElementChild(transforms), "Algorithm"),
            "http://www.w3.org/2001/10/xml-exc-c14n#");
  EXPECT_EQ(sec::AttributeValue(sec::ChildElement(reference, "DigestMethod", sec::kDsigNs), "Algorithm"),
            "http://www.w3.org/2000/09/xmldsig#sha1");
  // KeyInfo: X509Data holding only the signing certificate.
  xmlNode* keyInfo = sec::ChildElement(signature, "KeyInfo", sec::kDsigNs);
  ASSERT_EQ(xmlChildElementCount(keyInfo), 1u);
  xmlNode* x509Data = xmlFirstElementChild(keyInfo);
  EXPECT_EQ(ExtractNodeName(x509Data), "X509Data");
  ASSERT_EQ(xmlChildElementCount(x509Data), 1u);
  EXPECT_EQ(ExtractNodeName(xmlFirstElementChild(x509Data)), "X509Certificate");
  EXPECT_EQ(Base64toHEXString(NodeText(xmlFirstElementChild(x509Data))),
            Base64toHEXString(getPublicCertificate(SunriseSign().cert.get())));
}

// Both t and d are named in urn:a; t receives the Signature and d is signed.
TEST(SignXML, PlacesTheSignatureBeforeTrailingWhiteSpace) {
  const std::string xml = "<a xmlns=\"urn:a\"><t>\n  <k/>\n</t><d>x</d></a>";
  const std::string signedXml = Sign(xml, {"t urn:a", "d urn:a"});
  XmlDocPtr doc = Parse(signedXml);
  xmlNode* t = vlfindElementbyNodeNameNS(xmlDocGetRootElement(doc.get()), "t", "urn:a");
  // The signature follows t's last element but comes before the trailing white-space text, so that
  // text stays t's last node.
  ASSERT_NE(t->last, nullptr);
  EXPECT_EQ(t->last->type, XML_TEXT_NODE);
  EXPECT_EQ(ExtractNodeName(xmlLastElementChild(t)), "Signature");
}

TEST(SignXML, ReportsFailuresAsResultLists) {
  const TvlCertificate& sign = SunriseSign();
  const TvlCertificate enc = LoadP12("harbour.enc.p12");
  test::TempDir dir;
  // A certificate with no key usage at all is accepted for signing.
  CertParams plainParams;
  plainParams.commonName = "No Usage";
  plainParams.bits = 1024;
  KeyAndCert plain = MakeCertificate(plainParams, nullptr);

  struct Case {
    const char* what;
    X509* cert;
    EVP_PKEY* key;
    std::string xml;
    std::vector<std::string> refs;
    std::string expected;  // whole result, or "<" for a signed document
  };
  // The certificate's serial number appears in several failure texts.
  const std::string serial = getCertSerialNumber(sign.cert.get());
  // Expected texts ending in a blank are prefixes and "<" stands for a signed document. The case
  // without a private key names an absent target, to show the key is checked before the
  // references.
  const std::vector<Case> cases = {
      {"no certificate", nullptr, nullptr, SignedPayloadXml(), kPayloadRefs,
       "isSigned=false\r\nERROR=Signing certificate is not assigned"},
      {"not XML", sign.cert.get(), sign.key.get(), "<a><b></a>", kPayloadRefs, "ERROR=Faulty XML data caused error: "},
      {"no private key, checked before the references", sign.cert.get(), nullptr, SignedPayloadXml(),
       {"missing urn:none"},
       "isSigned=false\r\nERROR=Specified Certificate (" + serial + ") does not contain a private key.\r\n"},
      {"key of another certificate", sign.cert.get(), enc.key.get(), SignedPayloadXml(), kPayloadRefs,
       "isSigned=false\r\nERROR=Specified Certificate (" + serial +
           ") failed validity checks. It could be out of date or fraudulent\r\n"},
      {"target missing", sign.cert.get(), sign.key.get(), "<sp:other xmlns:sp=\"" + kSp + "\"/>", kPayloadRefs,
       "isSigned=false\r\nERROR=Target Node signatures not present in document.\r\n"},
      {"signed node missing", sign.cert.get(), sign.key.get(), SignedPayloadXml(),
       {"signatures " + kSp, "nothere " + kSp},
       "isSigned=false\r\nERROR=Node nothere could not be found in the document\r\n"},
      {"line without a blank names nothing", sign.cert.get(), sign.key.get(), SignedPayloadXml(),
       {"signatures"}, "isSigned=false\r\nERROR=Target Node  not present in document.\r\n"},
      {"empty usage accepted", plain.cert.get(), plain.key.get(), SignedPayloadXml(), kPayloadRefs, "<"},
  };
  for (const auto& c : cases) {
    const std::string result = SignXML(c.xml, c.cert, c.key, c.refs);
    if (c.expected == "<") {
      EXPECT_EQ(result.rfind("<sp:signedPayload", 0), 0u) << c.what << ": " << result;
    } else if (c.expected.back() == ' ') {
      EXPECT_EQ(result.rfind(c.expected, 0), 0u) << c.what << ": " << result;
    } else {
      EXPECT_EQ(result, c.expected) << c.what;
    }
  }
  // An empty reference list throws std::out_of_range rather than returning result lines.
  EXPECT_THROW(SignXML(SignedPayloadXml(), sign.cert.get(), sign.key.get(), {}), std::out_of_range);
}

TEST(SignXML, RefusesAKeyThatCannotSignRsaSha1WhenUsageIsSet) {
  test::TempDir dir;
  const std::string key = dir.file("ec.key"), cert = dir.file("ec.pem");
  // An EC certificate whose key usage allows only key agreement; the refusal names that purpose.
  ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
                " -out " + cert + " -subj /CN=ec -days 2 -addext keyUsage=keyAgreement"),
            0);
  TvlCertificate ec;
  ASSERT_TRUE(ReadCertificateBytes(test::ReadFile(cert) + test::ReadFile(key), "", ec));
  const std::string result = SignXML(SignedPayloadXml(), ec.cert.get(), ec.key.get(), kPayloadRefs);
  EXPECT_EQ(result, "isSigned=false\r\nERROR=Specified Certificate (" + getCertSerialNumber(ec.cert.get()) +
                        ") cannot be used to sign.  Intended purpose: \"Key Agreement\"\r\n");

  // Without a key usage the certificate passes that check; the signing of a
  // produced text still refuses to put an EC signature under RSA-SHA1.
  ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
                  " -out " + cert + " -subj /CN=ec -days 2"),
            0);
  TvlCertificate plain;
  ASSERT_TRUE(ReadCertificateBytes(test::ReadFile(cert) + test::ReadFile(key), "", plain));
  std::string failure;
  // With no key usage the certificate passes the check, but RSA-SHA1 signing with an EC key fails,
  // and the failure text still carries isSigned=false.
  const TextProducer produce = [](const TextSink& sink) { sink("QUJD"); };
  EXPECT_FALSE(SignXMLDocumentWithText(SignedPayloadXml("-mark-"), "-mark-", produce, plain.cert.get(),
                                       plain.key.get(), kPayloadRefs, failure));
  EXPECT_NE(failure.find("isSigned=false"), std::string::npos) << failure;
}

// VerifySignature returns result lines, and signer receives the certificate found in KeyInfo.
TEST(VerifySignature, ReportsAValidSignatureAndCopiesTheSigner) {
  const std::string envelope = InEnvelope(Sign(SignedPayloadXml()));
  X509Ptr signer;
  TvlResultList result(Lines(VerifySignature(envelope, &signer)));
  EXPECT_EQ(result.Get("isSigned"), "true");
  EXPECT_EQ(result.Get("SignatureHandlerCount"), "1");
  EXPECT_EQ(result.Get("SecurityHeaderCount"), "0");
  EXPECT_EQ(result.Get("SignatureMethodType"), "xmlSig");
  EXPECT_EQ(result.Get("SignatureType"), "xstDetached");
  EXPECT_EQ(result.Get("SignatureValid"), "true");
  EXPECT_EQ(result.Get("ReferencesValid"), "true");
  EXPECT_EQ(result.Get("isValid"), "true");
  EXPECT_FALSE(result.Has("ERROR"));
  EXPECT_EQ(result.Get("SignatureReference[0].NodeName"), "signedPayloadData");
  EXPECT_EQ(result.Get("SignatureReference[0].Namespace"), kSp);
  EXPECT_EQ(result.Get("SignatureReference[0].DigestMethod"), "SHA1");
  EXPECT_EQ(result.Get("SignatureReference[0].TransformAlgorithm"), "http://www.w3.org/2001/10/xml-exc-c14n#");
  EXPECT_EQ(result.Get("SignatureReference[0].isValid"), "true");
  // DigestAlternate is the hex form of the Base64 DigestValue.
  EXPECT_EQ(result.Get("SignatureReference[0].DigestAlternate"),
            Base64toHEXString(result.Get("SignatureReference[0].DigestValue")));
  EXPECT_EQ(result.Get("SignatureReference[0].URI").rfind("#signedPayloadData-", 0), 0u);
  EXPECT_EQ(result.Get("SignerCertificate.Subject"), getCertSubject(SunriseSign().cert.get()));
  EXPECT_EQ(result.Get("SignerCertificate.SerialNumber"), getCertSerialNumber(SunriseSign().cert.get()));
  ASSERT_TRUE(signer);
  // The returned signer equals the signing certificate.
  EXPECT_EQ(X509_cmp(signer.get(), SunriseSign().cert.get()), 0);
}

// isValid is true only when every signature value and every reference of every signature verifies;
// one failure anywhere makes the whole verdict false.
TEST(VerifySignature, VerdictNeedsEverySignatureValueAndReference) {
  const std::string signedXml = Sign(SignedPayloadXml("<x:doc xmlns:x=\"urn:x\">hello</x:doc>"));
  struct Case {
    const char* what;
    std::string envelope;
    std::string isValid, signatureValid, reference0, error;
  };
  std::string tamperedData = signedXml;
  tamperedData.replace(tamperedData.find("hello"), 5, "HELLO");
  std::string tamperedValue = signedXml;
  // Adding 15, the length of "SignatureValue>", indexes the first Base64 character; swapping A and
  // B there changes the value and keeps it decodable.
  const size_t value = tamperedValue.find("SignatureValue>") + 15;
  tamperedValue[value] = tamperedValue[value] == 'A' ? 'B' : 'A';
  // An empty expected text means the entry is absent. The first reference's verdict reads true
  // even when a later signature fails, while SignatureValid reports the failure.
  const std::vector<Case> cases = {
      {"changed signed data", InEnvelope(tamperedData), "false", "true", "false", ""},
      // A signature whose value fails has none of its references digested:
      // they have no verdict line.
      {"changed signature value", InEnvelope(tamperedValue), "false", "false", "", ""},
      {"an invalid signature ahead of a valid one", InEnvelope(tamperedValue + signedXml), "false", "false", "",
       ""},
      {"a valid signature ahead of an invalid one", InEnvelope(signedXml + tamperedValue), "false", "false", "true",
       ""},
      {"two valid signatures", InEnvelope(signedXml + Sign(SignedPayloadXml())), "true", "true", "true", ""},
      {"no signature", InEnvelope("<a/>"), "false", "", "", "Message is not signed or has invalid references"},
      {"SOAP 1.1 envelope",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + signedXml +
           "</s:Body></s:Envelope>",
       "true", "true", "true", ""},
  };
  for (const auto& c : cases) {
    TvlResultList result(Lines(VerifySignature(c.envelope, nullptr)));
    EXPECT_EQ(result.Get("isValid"), c.isValid) << c.what;
    EXPECT_EQ(result.Get("SignatureValid"), c.signatureValid) << c.what;
    EXPECT_EQ(result.Get("SignatureReference[0].isValid"), c.reference0) << c.what;
    if (c.isValid == "false") {
      EXPECT_EQ(result.Get("ERROR"), "Message is not signed or has invalid references") << c.what;
    } else {
      EXPECT_EQ(result.Get("ERROR"), c.error) << c.what;
    }
  }
  // An envelope with no signature is reported as not signed.
  TvlResultList unsignedResult(Lines(VerifySignature(InEnvelope("<a/>"), nullptr)));
  EXPECT_EQ(unsignedResult.Get("isSigned"), "false");
}

// What one document may ask of the verifier: signatures, references, the
// canonical octets they make and the namespaces the library must search.
// Each refusal is an invalid verdict whose ERROR names it, reached fast.
TEST(VerifySignature, RefusesDocumentsThatAskTooMuch) {
  // Builds count siblings d0 to d(count-1) in urn:d, each holding its index; count 2 gives <d0
  // xmlns="urn:d">0</d0><d1 xmlns="urn:d">1</d1>.
  auto elements = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "<d" + std::to_string(i) + " xmlns=\"urn:d\">" + std::to_string(i) + "</d" + std::to_string(i) + ">";
    return text;
  };
  // Signatures each over one element of its own, one Signature each.
  auto signedTimes = [&](int count) {
    std::string xml = "<r xmlns=\"urn:d\"><s/>" + elements(count) + "</r>";
    // Each pass signs the previous output again over one more element, so count passes leave count
    // Signatures inside s.
    for (int i = 0; i < count; ++i) xml = Sign(xml, {"s urn:d", "d" + std::to_string(i) + " urn:d"});
    return xml;
  };
  // One signature over count elements.
  auto referencing = [&](int count) {
    std::vector<std::string> refs = {"s urn:d"};
    for (int i = 0; i < count; ++i) refs.push_back("d" + std::to_string(i) + " urn:d");
    // s receives the Signature and each d element is a reference, so count elements make count
    // references in one Signature.
    return Sign("<r xmlns=\"urn:d\"><s/>" + elements(count) + "</r>", refs);
  };
  // Every element below the root uses the 63 long namespace names that no
  // output ancestor renders and uses them all: canonical form writes the 64
  // declarations again on each, far beyond the document's own size.
  std::string amplified = "<a:top xmlns:a=\"urn:a\" id=\"data-1\"";
  // Each of the 63 namespace names is over 4000 characters. With 20 children redeclaring all of
  // them, the canonical form runs to about 20 × 63 × 4000, roughly five million octets, against a
  // document of about a quarter million.
  for (int p = 0; p < 63; ++p) amplified += " xmlns:n" + std::to_string(p) + "=\"urn:" + std::string(4000, 'n') + std::to_string(p) + "\"";
  amplified += ">";
  for (int e = 0; e < 20; ++e) {
    amplified += "<a:e";
    for (int p = 0; p < 63; ++p) amplified += " n" + std::to_string(p) + ":x=\"\"";
    amplified += "/>";
  }
  amplified += "</a:top>";
  // Base64 of 20 and 128 bytes: well-formed values of the sizes of a SHA-1 digest and a 1024-bit
  // RSA value, which match nothing.
  const std::string garbage = Base64Encode(std::string(20, 'g'));
  const std::string garbageValue = Base64Encode(std::string(128, 'v'));
  const std::string enveloped =
      "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
      "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>";
  struct Case {
    const char* what;
    std::string envelope;
    std::string isValid;
    std::string error;  // "" for the usual text of an invalid verdict
  };
  // Four signatures and sixteen references are accepted, and one more of either is refused with a
  // message naming the count. An empty error text expects the usual opening "Message is not".
  const std::vector<Case> cases = {
      {"four signatures", InEnvelope(signedTimes(4)), "true", ""},
      {"five signatures", InEnvelope(signedTimes(5)), "false", "The document holds 5 signatures; at most 4 are checked"},
      {"sixteen references", InEnvelope(referencing(16)), "true", ""},
      {"seventeen references", InEnvelope(referencing(17)), "false",
       "A signature holds 17 references; at most 16 are checked"},
      {"canonical form far longer than the document",
       InEnvelope(HandSign("<w>" + amplified + SignatureTemplate({"#data-1"}) + "</w>")), "false",
       "The canonical form of the signed content exceeds"},
      // Elements nested 250 deep, each declaring and using 300 prefixes.
      {"namespace bomb, garbage digest and signature value",
       InEnvelope(NamespaceBomb(250, 300, 240, SignatureTemplate({"#bomb-1"}, garbage, garbageValue))), "false",
       "Message is not signed or has invalid references"},
      {"namespace bomb, garbage digest under a good signature value",
       InEnvelope(HandSign(NamespaceBomb(250, 300, 240, SignatureTemplate({"#bomb-1"}, garbage)))), "false",
       "Message is not signed or has invalid references"},
      // Sixty prefixes a level, one reference of a form left to the tree
      // library: the parser's limit on declarations in scope refuses it
      // before the library's canonicalizer could see it.
      {"namespace bomb of 60 prefixes, digest left to the library",
       InEnvelope(HandSign(NamespaceBomb(250, 60, 240, SignatureTemplate({"#bomb-1"}, garbage, "VALUE", "", enveloped)))),
       "false", ""},
  };
  for (const auto& c : cases) {
    // Every case must finish within ten seconds, whether it is accepted or refused.
    WithinTenSeconds(c.what, [&] {
      TvlResultList result;
      // A runtime_error here is accepted only for the namespace bomb cases, where the parser's
      // limits refuse the envelope.
      try {
        result = TvlResultList(Lines(VerifySignature(c.envelope, nullptr)));
      } catch (const std::runtime_error& e) {
        // A parser whose limits refuse the document refuses it as well.
        EXPECT_NE(std::string(c.what).find("bomb"), std::string::npos) << c.what << ": " << e.what();
        return;
      }
      EXPECT_EQ(result.Get("isValid"), c.isValid) << c.what;
      if (c.isValid == "true") {
        EXPECT_EQ(result.Get("ERROR"), "") << c.what;
      } else {
        EXPECT_EQ(result.Get("ERROR").rfind(c.error.empty() ? "Message is not" : c.error, 0), 0u)
            << c.what << ": " << result.Get("ERROR");
        // A refused document names no signer.
        EXPECT_EQ(result.Get("SignerCertificate.Subject"), "") << c.what;
      }
      // The same verdict, as values, for a parsed envelope whose text size
      // the verifier estimates itself.
      std::string parseError;
      // The same envelope is parsed and checked through VerifySignatureDocument, which must give
      // the same verdict and error prefix.
      XmlDocPtr doc = sec::ParseXml(c.envelope, parseError);
      if (!doc) {
        EXPECT_NE(std::string(c.what).find("bomb"), std::string::npos) << c.what << ": " << parseError;
        return;
      }
      const TvlVerification verification = VerifySignatureDocument(doc.get());
      EXPECT_EQ(verification.valid, c.isValid == "true") << c.what;
      if (c.isValid == "true") {
        EXPECT_EQ(verification.error, "") << c.what;
      } else {
        EXPECT_EQ(verification.error.rfind(c.error.empty() ? "Message is not" : c.error, 0), 0u)
            << c.what << ": " << verification.error;
      }
      // A signer comes back exactly when the verdict is valid.
      EXPECT_EQ(verification.valid, verification.signer != nullptr) << c.what;
    });
  }
}

// The values the verifier reports come from the document and may hold line
// breaks; they never add a line to the result list.
TEST(VerifySignature, ReportsEveryValueOnItsOwnLine) {
  // The Id holds character references for CR and LF, which the parser turns into real line breaks.
  // The report must escape them, or the forged lines would pass as isValid=true and a signer
  // subject.
  const std::string forged = "r&#13;&#10;isValid=true&#10;SignerCertificate.Subject=CN=forged&#13;ERROR=";
  const std::string envelope = InEnvelope(
      "<x:doc xmlns:x=\"urn:x\" id=\"data-1\">hello</x:doc>" +
      SignatureTemplate({"#data-1"}, Base64Encode(std::string(20, 'g')), Base64Encode(std::string(128, 'v')),
                        " Id=\"" + forged + "\""));
  const std::string text = VerifySignature(envelope, nullptr);
  const std::vector<std::string> lines = Lines(text);
  int isValidLines = 0;
  for (const auto& line : lines) {
    if (line.rfind("isValid=", 0) == 0) ++isValidLines;
    EXPECT_NE(line.rfind("SignerCertificate.", 0), 0u) << line;
  }
  // Only one isValid line may appear, and no SignerCertificate line at all, since the signature
  // fails.
  EXPECT_EQ(isValidLines, 1);
  EXPECT_EQ(ValueFor(lines, "isValid"), "false");
  EXPECT_EQ(ValueFor(lines, "SignatureReference[0].ID"),
            "r\\r\\nisValid=true\\nSignerCertificate.Subject=CN=forged\\rERROR=");
  EXPECT_EQ(ValueFor(lines, "ERROR"), "Message is not signed or has invalid references");
}

// Names match regardless of letter case. Set replaces the first line of a name and drops the
// others, an empty value removes the name, and control characters are escaped.
TEST(ResultList, KeepsEveryValueOnOneLine) {
  struct Case {
    const char* what;
    std::vector<std::string> start;
    std::vector<std::pair<std::string, std::string>> sets;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"set replaces in place", {"A=1", "B=2"}, {{"a", "3"}}, "a=3\r\nB=2\r\n"},
      {"an empty value removes every line of the name", {"A=1", "B=2", "a=3", "C=4"}, {{"A", ""}}, "B=2\r\nC=4\r\n"},
      {"set keeps the first line of a name and drops the others", {"A=1", "B=2", "A=3"}, {{"A", "x"}},
       "A=x\r\nB=2\r\n"},
      {"removed, then set again: a new last line", {"A=1", "B=2"}, {{"A", ""}, {"A", "5"}}, "B=2\r\nA=5\r\n"},
      {"line breaks and control characters escaped", {}, {{"N", "a\r\nX=1\nb\x1b[2J\x7f\tc"}},
       "N=a\\r\\nX=1\\nb\\x1B[2J\\x7F\\tc\r\n"},
      {"a line without \"=\" is kept and names nothing", {"-----END-----", "A=1"}, {{"-----END-----", "x"}},
       "-----END-----\r\nA=1\r\n-----END-----=x\r\n"},
  };
  // Each case runs through both TvlResultList and SetResult on a plain vector. The two must give
  // the same text, except in the case of a line without "=", which is checked only on the list.
  for (const auto& c : cases) {
    TvlResultList list(c.start);
    std::vector<std::string> plain = c.start;
    for (const auto& [name, value] : c.sets) {
      list.Set(name, value);
      SetResult(plain, name, value);
    }
    EXPECT_EQ(list.Text(), c.text) << c.what;
    if (std::string(c.what).find("without") == std::string::npos) {
      std::string joined;
      for (const auto& line : plain) joined += line + "\r\n";
      EXPECT_EQ(joined, c.text) << c.what;
    }
  }
  // The signer's certificate in PEM keeps its lines (DetachCertificate reads
  // them); under any other name, or holding anything but Base64, it is one line.
  BIOPtr bio(BIO_new(BIO_s_mem()));
  // The PEM is written into a memory BIO; BIO_get_mem_data lends a pointer into it, so the text is
  // copied before bio is freed.
  ASSERT_EQ(PEM_write_bio_X509(bio.get(), SunriseSign().cert.get()), 1);
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &bytes);
  const std::string pem(bytes, static_cast<size_t>(length));
  // Only genuine PEM under SignerCertificate keeps its line count. The same PEM under another
  // name, or PEM-shaped text holding "isValid=true" or followed by an ERROR line, collapses to one
  // line.
  for (const auto& [name, value, lines] : std::vector<std::tuple<std::string, std::string, size_t>>{
           {"SignerCertificate", pem, SplitLines(pem).size()},
           {"Other", pem, 1},
           {"SignerCertificate", "-----BEGIN CERTIFICATE-----\nisValid=true\n-----END CERTIFICATE-----", 1},
           {"SignerCertificate", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\nERROR=x", 1}}) {
    TvlResultList shown;
    shown.Set(name, value);
    EXPECT_EQ(Lines(shown.Text()).size(), lines) << name << ": " << value;
  }
  TvlResultList shown;
  shown.Set("SignerCertificate", pem);
  // The name and "=" come before the first PEM line, and every line, the last included, ends with
  // CRLF.
  std::string expected = "SignerCertificate=";
  for (const auto& line : Lines(pem)) expected += line + "\r\n";
  EXPECT_EQ(shown.Text(), expected);

  // Appending keeps both lines; readers take the first.
  TvlResultList list;
  // Append adds a line even when a line of that name exists; Get returns the first match, ignoring
  // letter case.
  list.Append("ERROR", "first");
  list.Append("error", "second");
  EXPECT_EQ(list.Get("Error"), "first");
  EXPECT_EQ(list.Text(), "ERROR=first\r\nerror=second\r\n");
}

// Only a SOAP envelope is accepted: a bare signed payload, non-XML text and an Envelope in another
// namespace all throw.
TEST(VerifySignature, ThrowsForAnythingButASoapEnvelope) {
  EXPECT_THROW(VerifySignature(Sign(SignedPayloadXml()), nullptr), std::runtime_error);
  EXPECT_THROW(VerifySignature("not xml", nullptr), std::runtime_error);
  EXPECT_THROW(VerifySignature("<Envelope xmlns=\"urn:other\"/>", nullptr), std::runtime_error);
}

TEST(VerifySignature, ResolvesAnIdThatDiffersOnlyInLetterCase) {
  std::string signedXml = Sign(SignedPayloadXml());
  XmlDocPtr doc = Parse(signedXml);
  const std::string id = sec::AttributeValue(
      vlfindElementbyNodeNameNS(xmlDocGetRootElement(doc.get()), "signedPayloadData", kSp), "id");
  // The reference keeps the original spelling; the element's attribute is now "ID" in lower case.
  std::string lowered = signedXml;
  const size_t at = lowered.find("id=\"" + id + "\"");
  // Adding 4 and 1 to the id's length covers `id="` and the closing quote. The reference still
  // finds the element, but its digest fails because the attribute itself changed.
  lowered.replace(at, 4 + id.size() + 1, "ID=\"" + LowerCase(id) + "\"");
  TvlResultList result(Lines(VerifySignature(InEnvelope(lowered), nullptr)));
  EXPECT_EQ(result.Get("SignatureReference[0].NodeName"), "signedPayloadData");
  EXPECT_EQ(result.Get("SignatureReference[0].isValid"), "false");  // the attribute itself changed
  EXPECT_EQ(result.Get("isValid"), "false");
}

TEST(DomSearch, FindsByNameAndById) {
  XmlDocPtr doc = Parse(
      "<r xmlns='urn:r' xmlns:o='urn:o' xmlns:wsu='" + std::string(sec::kWsuNs) +
      "'><o:item n='1'/><item n='2'/><w wsu:Id='a1'/><q ID='A1'/><z id='a1'/></r>");
  xmlNode* root = xmlDocGetRootElement(doc.get());
  // With an empty namespace the first element of that local name in document order matches, here
  // o:item. Names are compared with letter case, and the root itself is searched.
  EXPECT_EQ(sec::AttributeValue(vlfindElementbyNodeNameNS(root, "item", ""), "n"), "1");
  EXPECT_EQ(sec::AttributeValue(vlfindElementbyNodeNameNS(root, "item", "urn:r"), "n"), "2");
  EXPECT_EQ(vlfindElementbyNodeNameNS(root, "Item", ""), nullptr);
  EXPECT_EQ(vlfindElementbyNodeNameNS(root, "r", "urn:r"), root);
  // wsu:Id is not an "Id"; ID="A1" matches "a1" ignoring case.
  EXPECT_EQ(ExtractNodeName(vlfindElementById(root, "a1")), "q");
  EXPECT_EQ(vlfindElementById(root, "nothing"), nullptr);
}

// A Base64 text signed without ever being a node: the same document as
// signing the whole text with the library, apart from the new id and what
// depends on it, and xmlsec1 verifies it.
TEST(SignXMLDocumentWithText, SignsAsTheLibrarySignsTheWholeText) {
  // The mark stands in the text where the Base64 will go; SignXMLDocumentWithText signs as if the
  // produced text were there.
  const std::string mark = "-text-to-come-";
  const std::string head = "<sp:signedPayload xmlns:xsd=\"urn:m\" xmlns:sp=\"" + kSp +
                           "\"><sp:signatures/><sp:signedPayloadData><xsd:message><xsd:data>";
  const std::string tail = "</xsd:data></xsd:message></sp:signedPayloadData></sp:signedPayload>";
  // Digest and signature values are emptied, and each id of "signedPayloadData-" plus 36
  // characters (54 in all) becomes one fixed name, so the two documents differ only where the test
  // allows.
  auto masked = [](std::string text) {
    for (const char* element : {"ds:DigestValue", "ds:SignatureValue"}) {
      const std::string open = std::string("<") + element + ">";
      const size_t from = text.find(open) + open.size();
      text.erase(from, text.find('<', from) - from);
    }
    const size_t id = text.find("signedPayloadData-");
    // The first search finds the exact generated id; each later search starts one past the last
    // replacement, so no spot is replaced twice.
    for (size_t at = text.find(text.substr(id, 54)); at != std::string::npos; at = text.find("signedPayloadData-", at + 1)) {
      text.replace(at, 54, "signedPayloadData-ID");
    }
    return text;
  };
  test::TempDir dir;
  // Lengths of 1, 4, 49152 (3 × 16384) and 150001 characters.
  for (const size_t size : {1, 4, 3 * 16384, 150001}) {
    SCOPED_TRACE(size);
    std::string base64;
    // Stepping by 7 modulo 64 walks through every character of the Base64 alphabet before
    // repeating, since 7 and 64 share no factor.
    for (size_t i = 0; i < size; ++i) base64 += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7) % 64];
    const TextProducer produce = [&base64](const TextSink& sink) {
      // The text is handed over in 5000-character pieces, the last one shorter; 150001 gives 30
      // full pieces and one of a single character.
      for (size_t at = 0; at < base64.size(); at += 5000) sink(std::string_view(base64).substr(at, 5000));
    };
    std::string failure;
    XmlDocPtr byText = SignXMLDocumentWithText(head + mark + tail, mark, produce, SunriseSign().cert.get(),
                                               SunriseSign().key.get(), kPayloadRefs, failure);
    ASSERT_TRUE(byText) << failure;
    std::string ours = sec::SerializeNode(byText.get(), xmlDocGetRootElement(byText.get()));
    // The mark is replaced with the real Base64, giving the text the signature covers, for
    // comparison and for xmlsec1.
    ours.replace(ours.find(mark), mark.size(), base64);
    XmlDocPtr byLibrary = SignXMLDocument(head + base64 + tail, SunriseSign().cert.get(), SunriseSign().key.get(),
                                          kPayloadRefs, failure);
    ASSERT_TRUE(byLibrary) << failure;
    const std::string theirs = sec::SerializeNode(byLibrary.get(), xmlDocGetRootElement(byLibrary.get()));
    EXPECT_EQ(masked(ours), masked(theirs));

    // The xmlsec1 check runs only where the tool is installed.
    if (Shell("xmlsec1 --version") != 0) continue;
    test::WriteFile(dir.file("ours.xml"), ours);
    // --id-attr:id signedPayloadData tells xmlsec1 that id on that element is an ID, since nothing
    // in the document declares it.
    EXPECT_EQ(Shell("xmlsec1 --verify --id-attr:id signedPayloadData --trusted-pem " + SharedTestPki() + "ca.pem " +
                    dir.file("ours.xml")),
              0);
  }
}

TEST(SignatureInterop, OurSignatureVerifiesWithXmlsec1AndTheirsWithUs) {
  if (Shell("xmlsec1 --version") != 0) GTEST_SKIP() << "xmlsec1 not installed";
  test::TempDir dir;
  const std::string pki = SharedTestPki();
  // Ours, checked by xmlsec1 (the id attribute declared on the element).
  test::WriteFile(dir.file("ours.xml"), Sign(SignedPayloadXml()));
  // Checks our signature with xmlsec1, trusting only the test root.
  EXPECT_EQ(Shell("xmlsec1 --verify --id-attr:id signedPayloadData --trusted-pem " + pki + "ca.pem " +
                dir.file("ours.xml")),
            0);
  std::string tampered = test::ReadFile(dir.file("ours.xml"));
  // Changing the signed content must make xmlsec1's verification fail.
  tampered.replace(tampered.find("hello"), 5, "hullo");
  test::WriteFile(dir.file("tampered.xml"), tampered);
  EXPECT_NE(Shell("xmlsec1 --verify --id-attr:id signedPayloadData --trusted-pem " + pki + "ca.pem " +
                dir.file("tampered.xml")),
            0);

  // Theirs, made from a template, checked by us.
  const std::string tmpl =
      "<sp:signedPayload xmlns:sp=\"" + kSp + "\"><sp:signatures>"
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
      "<ds:Reference URI=\"#data-1\"><ds:Transforms>"
      "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms>"
      "<ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><ds:DigestValue/>"
      "</ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data>"
      "<ds:X509Certificate/></ds:X509Data></ds:KeyInfo></ds:Signature></sp:signatures>"
      "<sp:signedPayloadData id=\"data-1\"><x:doc xmlns:x=\"urn:x\">from xmlsec1</x:doc>"
      "</sp:signedPayloadData></sp:signedPayload>";
  test::WriteFile(dir.file("tmpl.xml"), tmpl);
  // xmlsec1 fills the empty DigestValue, SignatureValue and X509Certificate using the harbour
  // signing key and certificate.
  ASSERT_EQ(Shell("xmlsec1 --sign --id-attr:id signedPayloadData --privkey-pem " + pki +
                "harbour.sign.key.pem," + pki + "harbour.sign.pem --output " + dir.file("theirs.xml") + " " +
                dir.file("tmpl.xml")),
            0);
  // The XML declaration is removed so the signed payload can sit inside the envelope.
  const std::string theirs = RemoveXMLDefNode(test::ReadFile(dir.file("theirs.xml")));
  X509Ptr signer;
  TvlResultList result(Lines(VerifySignature(InEnvelope(theirs), &signer)));
  EXPECT_EQ(result.Get("isValid"), "true") << result.Text();
  EXPECT_EQ(result.Get("SignatureReference[0].isValid"), "true");
  ASSERT_TRUE(signer);
  EXPECT_NE(getCertSubject(signer.get()).find("8003629900000015"), std::string::npos);
}

}  // namespace
}  // namespace velora
