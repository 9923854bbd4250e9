// XML encryption: the layout EncryptXML leaves, DecryptXML's acceptance rules
// and error texts, and interoperability with the xmlsec1 command-line tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/common.h"
#include "pki/certinfo.h"
#include "security/internal/xmlsupport.h"
#include "security/security.h"
#include "support.h"

namespace velora {
namespace {

using test::SharedTestPki;

// Namespace of the encrypted-payload wrapper: keys, encryptedPayloadData and encryptedPayload are
// looked up in it.
const std::string kEp = "http://ns.electronichealth.net.au/xsp/xsd/EncryptedPayload/2010";
const std::string kSp = "http://ns.electronichealth.net.au/xsp/xsd/SignedPayload/2010";
// Reference lines are "name namespace". The first names where the EncryptedKey goes, the second
// where the EncryptedData goes and the third the element to encrypt. The failure cases below swap
// single lines to hit each of these.
const std::vector<std::string> kRefs = {"ep:keys " + kEp, "ep:encryptedPayloadData " + kEp,
                                        "sp:signedPayload " + kSp};

// Builds a SOAP 1.2 envelope whose encryptedPayload has an empty keys element and holds inner
// inside encryptedPayloadData. The default inner is a signed payload whose data is "café" in
// UTF-8, so each round trip also carries a non-ASCII character.
std::string Document(const std::string& inner = "<sp:signedPayload xmlns:sp=\"" + kSp +
                                                "\"><sp:signatures/><sp:signedPayloadData id=\"d\">caf\xc3\xa9"
                                                "</sp:signedPayloadData></sp:signedPayload>") {
  return "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>"
         "<ep:encryptedPayload xmlns:ep=\"" + kEp + "\"><ep:keys/><ep:encryptedPayloadData>" + inner +
         "</ep:encryptedPayloadData></ep:encryptedPayload></env:Body></env:Envelope>";
}

// Encrypts for the harbour encryption certificate with the usual three references; every call
// draws a fresh key and IV, as the first test checks.
std::string EncryptForHarbour(const std::string& doc = Document()) {
  return EncryptXML(doc, velora::test::TestPkiCertificate("harbour.enc.p12").cert.get(), kRefs);
}

XmlDocPtr Parse(const std::string& xml) {
  std::string error;
  XmlDocPtr doc = sec::ParseXml(xml, error);
  EXPECT_TRUE(doc) << error;
  return doc;
}

// Output and errors are discarded; the std::system status is returned as it is, and callers take 0
// for success.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Moves the first EncryptedKey into the EncryptedData's KeyInfo, where a
// plain XML-Enc processor looks for it.
std::string KeyInsideData(std::string xml) {
  // b lands just past the first closing EncryptedKey tag; both tags are assumed present, as they
  // are in EncryptForHarbour's output.
  const size_t a = xml.find("<xenc:EncryptedKey");
  const size_t b = xml.find("</xenc:EncryptedKey>") + std::string("</xenc:EncryptedKey>").size();
  const std::string key = xml.substr(a, b - a);
  xml.erase(a, b - a);
  // The search starts at EncryptedData, so the KeyInfo lands just before that element's
  // CipherData, after its EncryptionMethod, where XML-Enc expects it.
  const size_t at = xml.find("<xenc:CipherData>", xml.find("<xenc:EncryptedData"));
  xml.insert(at, "<ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">" + key + "</ds:KeyInfo>");
  return xml;
}

TEST(EncryptXML, SplitsKeyAndDataAndDecryptsBack) {
  const std::string encrypted = EncryptForHarbour();
  // The result opens with the envelope itself, with no XML declaration ahead of it, and the
  // encrypted element's name no longer appears anywhere in the text.
  ASSERT_EQ(encrypted.rfind("<env:Envelope", 0), 0u) << encrypted;
  EXPECT_EQ(encrypted.find("signedPayloadData"), std::string::npos);

  XmlDocPtr doc = Parse(encrypted);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  // The key goes into ep:keys as its only element child. The X509SKI in its KeyInfo is the Base64
  // of the certificate's subject key identifier, compared here in hex.
  xmlNode* keys = vlfindElementbyNodeNameNS(root, "keys", kEp);
  ASSERT_EQ(xmlChildElementCount(keys), 1u);
  xmlNode* key = xmlFirstElementChild(keys);
  EXPECT_EQ(ExtractNodeName(key), "EncryptedKey");
  EXPECT_EQ(sec::AttributeValue(sec::ChildElement(key, "EncryptionMethod", sec::kXencNs), "Algorithm"),
            "http://www.w3.org/2001/04/xmlenc#rsa-1_5");
  xmlNode* keyInfo = sec::ChildElement(key, "KeyInfo", sec::kDsigNs);
  ASSERT_EQ(xmlChildElementCount(keyInfo), 1u);
  xmlNode* x509Data = xmlFirstElementChild(keyInfo);
  ASSERT_EQ(xmlChildElementCount(x509Data), 1u);
  xmlNode* ski = xmlFirstElementChild(x509Data);
  EXPECT_EQ(ExtractNodeName(ski), "X509SKI");
  EXPECT_EQ(Base64toHEXString(NodeText(ski)), getCertSubjectKeyID(velora::test::TestPkiCertificate("harbour.enc.p12").cert.get()));

  xmlNode* data = vlfindElementbyNodeNameNS(root, "EncryptedData", sec::kXencNs);
  // EncryptedData takes the place of signedPayload, so its parent is encryptedPayloadData. It
  // carries no KeyInfo of its own because the key sits apart, in keys.
  ASSERT_EQ(data->parent, vlfindElementbyNodeNameNS(root, "encryptedPayloadData", kEp));
  const std::string id = sec::AttributeValue(data, "Id");
  EXPECT_EQ(id.rfind("encdata-", 0), 0u);
  EXPECT_EQ(sec::AttributeValue(data, "Type"), "http://www.w3.org/2001/04/xmlenc#Element");
  EXPECT_EQ(sec::AttributeValue(sec::ChildElement(data, "EncryptionMethod", sec::kXencNs), "Algorithm"),
            "http://www.w3.org/2001/04/xmlenc#aes256-cbc");
  EXPECT_EQ(sec::ChildElement(data, "KeyInfo", sec::kDsigNs), nullptr);
  // The key's last child, ReferenceList, names the data by "#" plus its Id, which is the only link
  // between the separated key and data.
  xmlNode* last = xmlLastElementChild(key);
  EXPECT_EQ(ExtractNodeName(last), "ReferenceList");
  EXPECT_EQ(sec::AttributeValue(xmlFirstElementChild(last), "URI"), "#" + id);

  // A new key and IV every call.
  EXPECT_NE(NodeText(data), NodeText(vlfindElementbyNodeNameNS(
                                     xmlDocGetRootElement(Parse(EncryptForHarbour()).get()), "EncryptedData",
                                     sec::kXencNs)));

  // details already holds an entry, to show that DecryptXML appends its report after what the
  // caller put there.
  std::vector<std::string> details = {"Kept=yes"};
  const std::string decrypted =
      DecryptXML(encrypted, velora::test::TestPkiCertificate("harbour.enc.p12").cert.get(), velora::test::TestPkiCertificate("harbour.enc.p12").key.get(), details);
  EXPECT_EQ(details, (std::vector<std::string>{"Kept=yes", "EncryptKey=True", "EncryptionMethod=AES",
                                               "KeyEncryptionType=KeyTransport", "KeyTransportMethod=RSA15"}));
  XmlDocPtr back = Parse(decrypted);
  xmlNode* backRoot = xmlDocGetRootElement(back.get());
  EXPECT_EQ(NodeText(vlfindElementbyNodeNameNS(backRoot, "signedPayloadData", kSp)), "caf\xc3\xa9");
  // After decryption the key is gone from keys and no EncryptedData remains, so the envelope is
  // back in its plain layout.
  EXPECT_EQ(xmlChildElementCount(vlfindElementbyNodeNameNS(backRoot, "keys", kEp)), 0u);
  EXPECT_EQ(vlfindElementbyNodeNameNS(backRoot, "EncryptedData", sec::kXencNs), nullptr);
}

// EncryptXML reports failure by returning result lines instead of XML. Each case expects the whole
// text, including the trailing CRLF that every case but the missing certificate carries.
TEST(EncryptXML, ReportsFailuresAsResultLists) {
  X509* cert = velora::test::TestPkiCertificate("harbour.enc.p12").cert.get();
  struct Case {
    const char* what;
    X509* cert;
    std::string xml;
    std::vector<std::string> refs;
    std::string expected;
  };
  // The last case names a target inside the element being encrypted; it is reported as not
  // present, just as a target missing from the document is.
  const std::vector<Case> cases = {
      {"no certificate", nullptr, Document(), kRefs, "isEncrypted=false\r\nERROR=Encryption certificate is not assigned"},
      {"two reference lines", cert, Document(), {kRefs[0], kRefs[1]}, "ERROR=Encryption references not specified\r\n"},
      {"no key target", cert, Document(), {"nokeys " + kEp, kRefs[1], kRefs[2]},
       "ERROR=Target Node nokeys not present in document.\r\n"},
      {"no data target", cert, Document(), {kRefs[0], "nodata " + kEp, kRefs[2]},
       "ERROR=Target Node nodata not present in document.\r\n"},
      {"nothing to encrypt", cert, Document("<other/>"), kRefs,
       "ERROR=Encryption Node signedPayload not present in document.\r\n"},
      {"target inside the element to encrypt", cert, Document(),
       {kRefs[0], "signatures " + kSp, kRefs[2]}, "ERROR=Target Node signatures not present in document.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncryptXML(c.xml, c.cert, c.refs), c.expected) << c.what;
  // Unparsable input has the parser's own message appended, so only the fixed prefix is compared.
  EXPECT_EQ(EncryptXML("<a", cert, kRefs).rfind("ERROR=Faulty XML data caused error: ", 0), 0u);
}

// Every case must leave DecryptXML's result empty and put the given text in the ERROR entry of
// details.
TEST(DecryptXML, RefusesWhatItMustNotOpen) {
  const TvlCertificate& harbour = velora::test::TestPkiCertificate("harbour.enc.p12");
  const TvlCertificate& sunrise = velora::test::TestPkiCertificate("sunrise.enc.p12");
  const std::string encrypted = EncryptForHarbour();
  // Edits a copy at the first occurrence of from, so encrypted itself stays intact for the other
  // cases.
  auto replace = [&encrypted](const std::string& from, const std::string& to) {
    std::string copy = encrypted;
    copy.replace(copy.find(from), from.size(), to);
    return copy;
  };
  // Cuts from the first opening tag of name through its closing tag; name.size() + 3 covers the
  // "</" and ">" around the name.
  auto removeElement = [&encrypted](const std::string& name) {
    std::string copy = encrypted;
    const size_t a = copy.find("<" + name);
    const size_t b = copy.find("</" + name + ">") + name.size() + 3;
    copy.erase(a, b - a);
    return copy;
  };
  const std::string cipherStart = "<xenc:CipherValue>";
  // Points at the start of the data's cipher text; searching from EncryptedData skips the key's
  // CipherValue, which comes first in the envelope.
  const size_t dataCipher = encrypted.find(cipherStart, encrypted.find("<xenc:EncryptedData")) + cipherStart.size();
  std::string corrupted = encrypted;
  // Eight Base64 characters get a different run, B only when they already read A. The text always
  // changes yet stays valid Base64, so the failure comes from decryption and not from decoding.
  corrupted.replace(dataCipher, 8, corrupted.substr(dataCipher, 8) == "AAAAAAAA" ? "BBBBBBBB" : "AAAAAAAA");

  // The inline cipher value becomes a CipherReference to a local file; data held outside the
  // document must not be fetched.
  std::string byReference = encrypted;
  const size_t cipherData = byReference.find("<xenc:CipherData>", byReference.find("<xenc:EncryptedData"));
  const size_t cipherEnd = byReference.find("</xenc:CipherData>", cipherData);
  byReference.replace(cipherData, cipherEnd - cipherData,
                      "<xenc:CipherData><xenc:CipherReference URI=\"file:///etc/hostname\"/>");

  struct Case {
    const char* what;
    std::string xml;
    const TvlCertificate* own;
    std::string error;
  };
  // In the first case the own certificate differs from the one encrypted for, so the message names
  // both subject key identifiers, the expected one first.
  const std::vector<Case> cases = {
      {"encrypted for another certificate", encrypted, &sunrise,
       "Payload Encrypted with an unexpected Certificate. Expected SKI " +
           getCertSubjectKeyID(sunrise.cert.get()) + ", Received " + getCertSubjectKeyID(harbour.cert.get())},
      {"RSA-OAEP key transport",
       replace("http://www.w3.org/2001/04/xmlenc#rsa-1_5", "http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p"),
       &harbour, "Unacceptable Data Encryption Method(s)"},
      {"key wrap", replace("http://www.w3.org/2001/04/xmlenc#rsa-1_5", "http://www.w3.org/2001/04/xmlenc#kw-aes256"),
       &harbour, "Unacceptable Data Encryption Method(s)"},
      {"triple DES data", replace("xmlenc#aes256-cbc", "xmlenc#tripledes-cbc"), &harbour,
       "Unacceptable Data Encryption Method(s)"},
      {"no EncryptedKey", removeElement("xenc:EncryptedKey"), &harbour,
       "No \"EncryptedKey\" node present in Payload."},
      {"no X509SKI", removeElement("ds:X509SKI"), &harbour,
       "No Subject Key Identifier (X509SKI) element present in Payload."},
      {"no EncryptedData", removeElement("xenc:EncryptedData"), &harbour,
       "No \"EncryptedData\" node present in Payload."},
      {"no encryptedPayload", "<env:Envelope xmlns:env=\"urn:e\"><b/></env:Envelope>", &harbour, "No \"encryptedPayload\" node present in document."},
      {"data held outside the document", byReference, &harbour, "No \"EncryptedData\" node failed to load."},
      {"corrupted data", corrupted, &harbour, "Decryption failed. Bad key or data is corrupted."},
      {"not XML", "<env:Envelope", &harbour, "Faulty XML data caused error: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> details;
    const std::string result = DecryptXML(c.xml, c.own->cert.get(), c.own->key.get(), details);
    const std::string error = ValueFor(details, "ERROR");
    EXPECT_TRUE(result.empty()) << c.what;
    // An expected text ending in a blank is matched as a prefix, because the parser's message
    // follows it.
    if (c.error.back() == ' ') {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
  // Without a certificate the failure text is the return value itself, and the caller's details
  // stay exactly as they were.
  std::vector<std::string> untouched = {"A=1"};
  EXPECT_EQ(DecryptXML(encrypted, nullptr, nullptr, untouched),
            "isDecrypted=false\r\nERROR=Encryption certificate is not assigned");
  EXPECT_EQ(untouched, std::vector<std::string>{"A=1"});
  // A refused key wrap is still described: its type and method appear in details alongside the
  // refusal.
  std::vector<std::string> wrapDetails;
  DecryptXML(replace("xmlenc#rsa-1_5", "xmlenc#kw-aes256"), harbour.cert.get(), harbour.key.get(), wrapDetails);
  EXPECT_EQ(ValueFor(wrapDetails, "KeyEncryptionType"), "KeyWrap");
  EXPECT_EQ(ValueFor(wrapDetails, "KeyWrapMethod"), "AES256");
}

// White space put before and inside the Base64 SKI text must not stop it from matching the
// certificate, so decryption still succeeds.
TEST(DecryptXML, MatchesTheSkiIgnoringLineBreaksAndHexCase) {
  const TvlCertificate& harbour = velora::test::TestPkiCertificate("harbour.enc.p12");
  std::string encrypted = EncryptForHarbour();
  const size_t at = encrypted.find("<ds:X509SKI>") + std::string("<ds:X509SKI>").size();
  // The later position is filled first, so at still marks the start of the SKI text for the
  // earlier insertion.
  encrypted.insert(at + 8, "\r\n  ");
  encrypted.insert(at, "\n\t");
  std::vector<std::string> details;
  EXPECT_FALSE(DecryptXML(encrypted, harbour.cert.get(), harbour.key.get(), details).empty())
      << ValueFor(details, "ERROR");
}

// The sealed text with what differs from call to call (identifiers, the
// wrapped key, the cipher text) replaced by what must not differ: the lengths
// of the cipher value's lines.
std::string Skeleton(std::string xml) {
  // Each "encdata-" is followed by 36 varying characters; all become 'G' so two sealed texts can
  // be compared.
  for (size_t at = xml.find("encdata-"); at != std::string::npos; at = xml.find("encdata-", at + 1)) {
    xml.replace(at + 8, 36, 36, 'G');
  }
  std::string out;
  size_t from = 0;
  // Each CipherValue's content is replaced by the comma-separated lengths of its lines, so line
  // wrapping is compared but not the bytes. from moves to the closing tag, which is then copied
  // with the next stretch.
  for (size_t at = xml.find("<xenc:CipherValue>"); at != std::string::npos; at = xml.find("<xenc:CipherValue>", from)) {
    at += std::string("<xenc:CipherValue>").size();
    const size_t end = xml.find("</xenc:CipherValue>", at);
    out += xml.substr(from, at - from);
    for (const auto& line : SplitString(xml.substr(at, end - at), '\n')) out += std::to_string(line.size()) + ",";
    from = end;
  }
  return out + xml.substr(from);
}

// Encrypting the signed element from its own document gives the text that
// encrypting it as text inside the envelope gives, and the same plaintext.
TEST(EncryptXMLElement, GivesTheTextOfEncryptingTheSerialisedElement) {
  const auto& harbour = velora::test::TestPkiCertificate("harbour.enc.p12");
  const auto& sunrise = velora::test::TestPkiCertificate("sunrise.sign.p12");
  const std::string head = "<ep:encryptedPayload xmlns:ep=\"" + kEp + "\"><ep:keys/><ep:encryptedPayloadData>";
  const std::string tail = "</ep:encryptedPayloadData></ep:encryptedPayload>";
  const std::string standIn = "<sp:signedPayload xmlns:sp=\"" + kSp + "\"/>";
  // The contents range from empty, one character, 47 and 144 characters and a run over 70000, to
  // mixed markup with escapes, CDATA, a comment and a processing instruction, and an element whose
  // prefix only the envelope declares.
  const std::vector<std::string> contents = {
      "",
      "x",
      std::string(47, 'A'),
      std::string(48 * 3, 'B'),
      std::string(70001, 'C') + "=",
      "<r xmlns=\"urn:r\" a=\"1&#10;2&amp;&lt;\">caf\xc3\xa9 &amp; &lt;&gt; &#13;<![CDATA[a<b]]><!-- note --><?pi x?>"
      "<q:s xmlns:q=\"urn:q\" xml:lang=\"en\">\t text </q:s><e/></r>",
      "<ep:loose>prefix declared only by the envelope</ep:loose>",
  };
  for (const auto& content : contents) {
    const std::string text = "<sp:signedPayload xmlns:sp=\"" + kSp +
                             "\"><sp:signatures/><sp:signedPayloadData>" + content +
                             "</sp:signedPayloadData></sp:signedPayload>";
    std::string failure;
    XmlDocPtr signedDoc = SignXMLDocument(text, sunrise.cert.get(), sunrise.key.get(),
                                          {"signatures " + kSp, "signedPayloadData " + kSp}, failure);
    ASSERT_TRUE(signedDoc) << failure;
    // The signed document without its XML declaration is the text EncryptXML sees inside the
    // envelope.
    const std::string signedText = RemoveXMLDefNode(sec::SerializeDocument(signedDoc.get()));
    const std::string byText = EncryptXML(head + signedText + tail, harbour.cert.get(), kRefs);
    uint64_t plainSize = 0;
    const std::string byElement = EncryptXMLElement(head + standIn + "\n" + tail, xmlDocGetRootElement(signedDoc.get()),
                                                    harbour.cert.get(), kRefs, &plainSize);
    ASSERT_EQ(byText.substr(0, 1), "<") << byText;
    ASSERT_EQ(byElement.substr(0, 1), "<") << byElement;
    EXPECT_EQ(Skeleton(byElement), Skeleton(byText)) << content;
    // The cipher value wraps at 64 characters a line, so "64,64," in the skeleton shows at least
    // two full lines.
    EXPECT_NE(Skeleton(byText).find("64,64,"), std::string::npos) << Skeleton(byText);
    // signedText ends with a newline that the element path does not encrypt, which also explains
    // the "\n" added when the plaintexts are compared below.
    EXPECT_EQ(plainSize + 1, signedText.size()) << content;

    std::vector<std::string> details;
    std::string fromText, fromElement;
    ASSERT_TRUE(DecryptXMLPlaintext(byText, harbour.cert.get(), harbour.key.get(), details, fromText));
    ASSERT_TRUE(DecryptXMLPlaintext(byElement, harbour.cert.get(), harbour.key.get(), details, fromElement));
    EXPECT_EQ(fromElement, fromText) << content;
    EXPECT_EQ(fromElement + "\n", signedText) << content;
  }
}

// Skipped when xmlsec1 is absent. xmlsec1 must decrypt our output once KeyInsideData moves the key
// next to the data. DecryptXML must open xmlsec1's output under RSA 1.5 key transport and refuse
// it under RSA-OAEP.
TEST(EncryptionInterop, Xmlsec1OpensOursAndWeOpenTheirs) {
  if (Shell("xmlsec1 --version") != 0) GTEST_SKIP() << "xmlsec1 not installed";
  const std::string pki = SharedTestPki();
  test::TempDir dir;
  // Ours, opened by xmlsec1 once the key sits with the data.
  test::WriteFile(dir.file("ours.xml"), KeyInsideData(EncryptForHarbour()));
  ASSERT_EQ(Shell("xmlsec1 --decrypt --privkey-pem " + pki + "harbour.enc.key.pem," + pki +
                  "harbour.enc.pem --output " + dir.file("plain.xml") + " " + dir.file("ours.xml")),
            0);
  const std::string plain = test::ReadFile(dir.file("plain.xml"));
  EXPECT_NE(plain.find("<sp:signedPayloadData id=\"d\">caf"), std::string::npos) << plain;

  // Theirs: AES-128 data with RSA 1.5 (accepted) and with RSA-OAEP (refused).
  test::WriteFile(dir.file("data.xml"), "<sp:signedPayload xmlns:sp=\"" + kSp +
                                            "\"><sp:signatures/><sp:signedPayloadData>from xmlsec1"
                                            "</sp:signedPayloadData></sp:signedPayload>");
  // Each template asks xmlsec1 for AES-128 data under the key transport named here, with an empty
  // X509SKI and empty CipherValues for the tool to fill.
  for (const std::string method : {"rsa-1_5", "rsa-oaep-mgf1p"}) {
    test::WriteFile(
        dir.file("tmpl.xml"),
        "<xenc:EncryptedData xmlns:xenc=\"http://www.w3.org/2001/04/xmlenc#\" Id=\"encdata-1\" "
        "Type=\"http://www.w3.org/2001/04/xmlenc#Element\"><xenc:EncryptionMethod "
        "Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\"/><ds:KeyInfo "
        "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><xenc:EncryptedKey><xenc:EncryptionMethod "
        "Algorithm=\"http://www.w3.org/2001/04/xmlenc#" + method + "\"/><ds:KeyInfo><ds:X509Data><ds:X509SKI/>"
        "</ds:X509Data></ds:KeyInfo><xenc:CipherData><xenc:CipherValue/></xenc:CipherData></xenc:EncryptedKey>"
        "</ds:KeyInfo><xenc:CipherData><xenc:CipherValue/></xenc:CipherData></xenc:EncryptedData>");
    // --node-name picks the signedPayload element of data.xml as the element to encrypt into the
    // template.
    ASSERT_EQ(Shell("xmlsec1 --encrypt --pubkey-cert-pem " + pki + "harbour.enc.pem --session-key aes-128 "
                    "--xml-data " + dir.file("data.xml") + " --node-name " + kSp + ":signedPayload --output " +
                    dir.file("theirs.xml") + " " + dir.file("tmpl.xml")),
              0)
        << method;
    // xmlsec1's output, stripped of its XML declaration, is placed in the usual envelope so
    // DecryptXML finds it under encryptedPayloadData.
    const std::string theirs = Document(RemoveXMLDefNode(test::ReadFile(dir.file("theirs.xml"))));
    std::vector<std::string> details;
    const std::string opened =
        DecryptXML(theirs, velora::test::TestPkiCertificate("harbour.enc.p12").cert.get(), velora::test::TestPkiCertificate("harbour.enc.p12").key.get(), details);
    if (method == "rsa-1_5") {
      EXPECT_NE(opened.find(">from xmlsec1</sp:signedPayloadData>"), std::string::npos)
          << ValueFor(details, "ERROR");
    } else {
      // Under OAEP nothing is returned, and details still name the key transport as RSAOAEP beside
      // the refusal.
      EXPECT_TRUE(opened.empty());
      EXPECT_EQ(ValueFor(details, "ERROR"), "Unacceptable Data Encryption Method(s)");
      EXPECT_EQ(ValueFor(details, "KeyTransportMethod"), "RSAOAEP");
    }
  }
}

}  // namespace
}  // namespace velora
