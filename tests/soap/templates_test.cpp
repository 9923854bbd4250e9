// Message templates: the installed interfaces data builds every message the
// node sends, each Body (or fault detail) validating against the published
// schemas; and the store's rules (message ids, tag swapping, construct types,
// fixed fields, port-type derivation).
#include "soap/templates.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <sstream>

#include "common/common.h"
#include "pki/certinfo.h"
#include "security/security.h"
#include "soap/payload.h"
#include "support.h"
#include "xml/datatypes.h"
#include "xml/textxml.h"
#include "xml/xmldoc.h"
#include "xml/xmlutils.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// The published schemas, kept beside the source tree (not part of it).
const std::string kSchemas = std::string(VELORA_SOURCE_DIR) + "/../shared/schemas/";
const std::string kSoap12 = "http://www.w3.org/2003/05/soap-envelope";
const std::string kCce = "http://ns.electronichealth.net.au/hi/xsd/common/CommonCoreElements/3.0";

// Runs the command through the shell with all output discarded; only a zero status counts as
// success.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A start folder holding a copy of the installation data, its dictionary
// loaded and its templates checked.
class InstalledTemplates : public ::testing::Test {
 protected:
  // Copies the installed data into a temporary folder, because checkMessages can rewrite
  // smd.interfaces.conf (see the port-type test) and the copy keeps the source data as it is.
  void SetUp() override {
    fs::copy(std::string(VELORA_SOURCE_DIR) + "/data/vlInterfaces", dir_.path() + "vlInterfaces",
             fs::copy_options::recursive);
    fs::copy(std::string(VELORA_SOURCE_DIR) + "/data/smd.interfaces.conf", dir_.file("smd.interfaces.conf"));
    std::ifstream types(dir_.file("vlInterfaces/DataTypes.txt"), std::ios::binary);
    // The dictionary's namespaces must be attached before checkMessages, which otherwise throws
    // "Namespace Manager not assigned.".
    dictionary_.LoadDataType(types);
    store_ = std::make_unique<TSOAPMessageInterface>(dir_.file("smd.interfaces.conf"));
    store_->Namespaces = &dictionary_.Namespaces();
    store_->checkMessages();
  }

  // With an empty name the result is a bare "prefix:" that the tests prepend to field names. From
  // TemplateRules: TagTextfor(kCce, "cce", "user") gives "hi:user" once "hi" is registered for
  // kCce, and an unknown namespace gives "dflt:x".
  std::string Tag(const std::string& ns, const std::string& fallback, const std::string& name) const {
    return store_->TagTextfor(ns, fallback, name);
  }

  // Validates the element (local name, namespace; for the SOAP Body its first
  // child) of a constructed message against a schema file.
  void ExpectValid(const std::string& xml, const std::string& name, const std::string& ns,
                   const std::string& schema) {
    // The checked element is copied into a fresh document of its own, so the schema judges only
    // that element and not the SOAP envelope around it.
    XmlDocPtr doc = ParseXml(xml);
    xmlNode* element = vlfindElementbyNodeNameNS(xmlDocGetRootElement(doc.get()), name, ns);
    ASSERT_NE(element, nullptr) << name << " in " << xml;
    // For Body and Detail the payload is their first child element.
    if (name == "Body" || name == "Detail") element = xmlFirstElementChild(element);
    XmlDocPtr copy(xmlNewDoc(BAD_CAST "1.0"));
    xmlNode* root = xmlDocCopyNode(element, copy.get(), 1);
    xmlDocSetRootElement(copy.get(), root);
    // Adds to the copied root the namespace declarations it used to inherit from ancestors in the
    // original document, so the saved file still parses with the same prefixes.
    xmlReconciliateNs(copy.get(), root);
    // validated_ gives each checked part its own file name, so several checks in one test do not
    // overwrite one another.
    const std::string file = dir_.file("part-" + std::to_string(++validated_) + ".xml");
    test::WriteFile(file, DocumentXml(copy.get(), true));
    // The part is written first; without the schemas or xmllint the test is skipped rather than
    // failed.
    if (!DirectoryExists(kSchemas)) GTEST_SKIP() << "no schemas in " << kSchemas << ": " << name << " not validated";
    if (Shell("xmllint --version") != 0) GTEST_SKIP() << "no xmllint: " << name << " not validated";
    // --nonet stops xmllint from fetching imported schemas over the network.
    EXPECT_EQ(Shell("xmllint --noout --nonet --schema " + kSchemas + schema + " " + file), 0)
        << "not valid against " << schema << ":\n" << test::ReadFile(file);
  }

  test::TempDir dir_;
  TvlSOAPDataTypes dictionary_;
  std::unique_ptr<TSOAPMessageInterface> store_;
  int validated_ = 0;
};

// Builds template 0101 from tags under the SealedMessage prefix plus els: routing tags, swaps its
// ep:encryptedPayload placeholder for a sealed payload, validates the Body, and then opens the
// payload again with the receiver's key.
TEST_F(InstalledTemplates, DeliverRequestCarriesTheSealedPayloadAndValidates) {
  const std::string smsg = "http://ns.electronichealth.net.au/smd/xsd/SealedMessage/2010";
  // P is the "prefix:" used for the SealedMessage namespace, with "smsg" as the fallback.
  const std::string P = Tag(smsg, "smsg", "");
  const std::string sunrise = "http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003621234567892";
  const std::string harbour = "http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003629900000015";
  const std::vector<std::string> tags = {
      P + "creationTime=2024-05-01T01:02:03.456Z",
      P + "expiryTime=2024-05-09T09:02:03.456Z",
      P + "invocationId=" + getUniqueIdentifier(),
      P + "receiverOrganisation=" + harbour,
      P + "senderOrganisation=" + sunrise,
      P + "serviceCategory=http://ns.electronichealth.net.au/smd/sc/Test/2012",
      P + "serviceInterface=http://ns.electronichealth.net.au/smd/intf/SealedMessageDelivery/TLS/2010",
      P + "sendIntermediateResponses=false",
      "els:target=" + sunrise,
      "els:serviceCategory=http://ns.electronichealth.net.au/smd/sc/TransportResponseDelivery/2010",
      "els:serviceInterface=http://ns.electronichealth.net.au/smd/intf/TransportResponseDelivery/TLS/2010",
      "els:serviceEndpoint=https://sunrise.example:21443/smd",
      "els:serviceProvider=" + sunrise,
  };
  // No signature references and no certificate, so the result is unsigned XML.
  const std::string message = store_->ConstructMessage("0101", tags, {}, nullptr, smctFinal);
  ASSERT_NE(message.find("<ep:encryptedPayload>"), std::string::npos) << message;
  // "<#" begins an unfilled template tag; none may remain in final output.
  EXPECT_EQ(message.find("<#"), std::string::npos);
  std::istringstream payload("MSH|^~\\&|LAB\r");
  // The sealed payload is signed with the sender's signing certificate and key and encrypted to
  // the receiver's encryption certificate.
  const std::string deliver = Replacenode(
      message, "ep:encryptedPayload",
      getEncryptedPayloadMessage(payload, velora::test::TestPkiCertificate("sunrise.sign.p12").cert.get(), velora::test::TestPkiCertificate("sunrise.sign.p12").key.get(),
                                 velora::test::TestPkiCertificate("harbour.enc.p12").cert.get()));
  ExpectValid(deliver, "Body", kSoap12, "smd/svc/smd-SealedMessageDelivery-2010.xsd");
  // The sealed message in the request opens.
  std::ostringstream out;
  X509StorePtr trust(X509_STORE_new());
  // The trust store holds the test PKI's CA certificates, against which getDecryptedPayload checks
  // the signer.
  for (auto& cert : CertificatesFromPEM(test::ReadFile(test::SharedTestPki() + "ca.pem"))) {
    X509_STORE_add_cert(trust.get(), cert.get());
  }
  getDecryptedPayload(deliver, velora::test::TestPkiCertificate("harbour.enc.p12").cert.get(), velora::test::TestPkiCertificate("harbour.enc.p12").key.get(), trust.get(),
                      out);
  EXPECT_EQ(out.str(), "MSH|^~\\&|LAB\r");
}

// Builds the reply (1101), the error reply (2101), the transport response (0110) and its reply
// (1110). Each must start with the envelope, keep no placeholders, and validate either the Body's
// first child or the fault Detail's first child.
TEST_F(InstalledTemplates, RepliesAndTransportResponsesValidate) {
  const std::string wsa = "http://www.w3.org/2005/08/addressing";
  const std::string smd = "http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010";
  const std::string trsp = "http://ns.electronichealth.net.au/smd/xsd/TransportResponse/2010";
  const std::string T = Tag(trsp, "trsp", "");
  // Every case relates to a fresh "urn:uuid:" id through the wsa RelatesTo tag.
  const std::string relates = Tag(wsa, "wsa", "RelatesTo") + "=urn:uuid:" + getUniqueIdentifier();
  struct Case {
    std::string number;
    std::vector<std::string> tags;
    std::string parent, parentNs, schema;
  };
  const std::vector<Case> cases = {
      {"1101", {relates, Tag(smd, "smd", "status") + "=duplicate"}, "Body", kSoap12,
       "smd/svc/smd-SealedMessageDelivery-2010.xsd"},
      {"2101",
       {relates, T + "responseClass=Error", T + "message=No \"deliver\" node detected in message request",
        T + "responseCode=http://ns.velora-smd.com.au/smd/message/fault/MsgConstruction/MissingNode"},
       "Detail", kSoap12, "smd/svc/smd-SealedMessageDelivery-2010.xsd"},
      {"0110",
       {relates, T + "InvocationID=" + getUniqueIdentifier(), T + "digestValue=UC9oN/4xF9MpRmLzXXccAg2JPno=",
        T + "transportResponseTime=2024-05-01T01:02:03.456Z",
        T + "serviceCategory=http://ns.electronichealth.net.au/smd/sc/Test/2012",
        T + "receiverOrganisation=http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003629900000015",
        T + "senderOrganisation=http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003621234567892",
        T + "responseId=" + getUniqueIdentifier(),
        T + "sourceOrganisation=http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003629900000015", T + "final=1",
        T + "responseClass=Success", T + "responseCode=http://ns.velora-smd.com.au/smd/message/ok",
        T + "message=Message received and decrypted successfully"},
       "Body", kSoap12, "smd/svc/smd-TransportResponseDelivery-2010.xsd"},
      {"1110", {Tag(wsa, "wsa", "RelatesTo") + "=" + getUniqueIdentifier()}, "Body", kSoap12,
       "smd/svc/smd-TransportResponseDelivery-2010.xsd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string xml = store_->ConstructMessage(c.number, c.tags, {}, nullptr, smctFinal);
    ASSERT_EQ(xml.rfind("<env:Envelope", 0), 0u) << xml;
    EXPECT_EQ(xml.find("<#"), std::string::npos) << xml;
    ExpectValid(xml, c.parent, c.parentNs, c.schema);
  }
  // A transport response without a digest tag leaves the optional element out.
  std::vector<std::string> without = cases[2].tags;
  // Index 2 of case 0110's tags is the digestValue tag.
  without.erase(without.begin() + 2);
  const std::string pruned = store_->ConstructMessage("0110", without, {}, nullptr, smctFinal);
  // The optional element is left out entirely rather than emitted empty, and the pruned message
  // must still validate.
  EXPECT_EQ(pruned.find("digestValue"), std::string::npos) << pruned;
  ExpectValid(pruned, "Body", kSoap12, "smd/svc/smd-TransportResponseDelivery-2010.xsd");
}

// Builds 0000 and 0011 unsigned and signed. refs lists "local-name namespace" pairs: the first
// names the element that receives the Signature, and the rest become the signed references in
// order, which are checked as timestamp, user and Body.
TEST_F(InstalledTemplates, HiRequestsAreSignedOverTimestampUserAndBody) {
  const std::string so = "http://ns.electronichealth.net.au/hi/xsd/providermessages/SearchOrganisation/3.2.0";
  const std::string P = store_->TagTextfor(so, "pwmi", "");
  const std::vector<std::string> refs = {"signature " + kCce, "timestamp " + kCce, "user " + kCce,
                                         "Body " + kSoap12};
  for (const std::string number : {"0000", "0011"}) {
    SCOPED_TRACE(number);
    // The "URL" tag fills wsa:To, as the later assertion shows.
    const std::vector<std::string> tags = {"URL=https://hi.example/soap", P + "hpioNumber=8003621234567892",
                                           P + "linkSearchType=Direct"};
    // Without a certificate the refs are not used and the unsigned XML is returned.
    const std::string unsignedXml = store_->ConstructMessage(number, tags, refs, nullptr, smctFinal);
    ExpectValid(unsignedXml, "Body", kSoap12, "hi/hi-organisation-lookups.xsd");
    ExpectValid(unsignedXml, "product", kCce, "hi/hi-organisation-lookups.xsd");
    // productName is a fixed field filled from CURRENT_PRODUCT_NAME, not from a tag.
    EXPECT_NE(unsignedXml.find("<cce:productName>" + CURRENT_PRODUCT_NAME + "</cce:productName>"), std::string::npos);
    EXPECT_NE(unsignedXml.find("<wsa:To>https://hi.example/soap</wsa:To>"), std::string::npos);

    const std::string signedXml =
        store_->ConstructMessage(number, tags, refs, &velora::test::TestPkiCertificate("sunrise.sign.p12"), smctFinal);
    ASSERT_EQ(signedXml.rfind("<env:Envelope", 0), 0u) << signedXml;
    // VerifySignature returns "name=value" lines, which TvlResultList looks up by name.
    TvlResultList result(SplitLines(VerifySignature(signedXml, nullptr)));
    EXPECT_EQ(result.Get("isValid"), "true") << result.Text();
    EXPECT_EQ(result.Get("SignatureReference[0].NodeName"), "timestamp");
    EXPECT_EQ(result.Get("SignatureReference[1].NodeName"), "user");
    EXPECT_EQ(result.Get("SignatureReference[2].NodeName"), "Body");
    EXPECT_EQ(result.Get("SignatureReference[2].isValid"), "true");
    XmlDocPtr doc = ParseXml(signedXml);
    xmlNode* signature = vlfindElementbyNodeNameNS(xmlDocGetRootElement(doc.get()), "signature", kCce);
    ASSERT_NE(signature, nullptr);
    // The located signature element must hold a Signature element as its first child.
    EXPECT_EQ(ExtractNodeName(xmlFirstElementChild(signature)), "Signature");
  }
}

// Every message number the node uses must map to a template, and an unknown number maps to empty
// text. Settings are read from sections named by the action URL.
TEST_F(InstalledTemplates, EveryMessageNumberHasItsTemplate) {
  for (const std::string number : {"0101", "1101", "2101", "0110", "1110", "0000", "0011"}) {
    EXPECT_FALSE(store_->MessageByID(number).empty()) << number;
  }
  EXPECT_TRUE(store_->MessageByID("9999").empty());
  EXPECT_EQ(store_->Operations().size(), 10u);
  EXPECT_EQ(store_->ReadInteger("http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010/"
                                "SealedMessageDelivery/deliverRequest",
                                "supported", 0),
            1);
  EXPECT_EQ(store_->ReadString("http://ns.electronichealth.net.au/smd/svc/TransportResponseDelivery/2010/"
                               "TransportResponseDelivery/deliverRequest",
                               "MessageNumber", ""),
            "0110");
}

// A small store of its own for the construction rules.
class TemplateRules : public ::testing::Test {
 protected:
  // Writes the interfaces file, MessageTypes.txt (number, namespace and message name,
  // tab-separated) and a single template, then builds the store without checking it.
  void Install(const std::string& conf, const std::string& types, const std::string& templateName,
               const std::string& templateText) {
    test::WriteFile(dir_.file("smd.interfaces.conf"), conf);
    test::WriteFile(dir_.file("vlInterfaces/MessageTypes.txt"), types);
    test::WriteFile(dir_.file("vlInterfaces/" + templateName), templateText);
    store_ = std::make_unique<TSOAPMessageInterface>(dir_.file("smd.interfaces.conf"));
    store_->Namespaces = &namespaces_;
  }
  // The template file name is porttype-operation-messagename joined by "-": pt-op-m.txt here and
  // Mailer-send-m.txt in the port-type test.
  void InstallDefault(const std::string& templateText) {
    namespaces_.addNamespace("t", "urn:t", "test");
    Install("[msg]\r\noperation=op\r\nmessagename=m\r\nporttype=pt\r\nnamespace=urn:t\r\n",
            "0001\turn:t\tm\r\n", "pt-op-m.txt", templateText);
    store_->checkMessages();
  }

  test::TempDir dir_;
  tvlNamespaceManager namespaces_;
  std::unique_ptr<TSOAPMessageInterface> store_;
};

// Tab-separated template rows, with <#...> placeholders in the last column. The id and again rows
// share the MessageID placeholder, to and also differ only in case, and unfilled never gets a tag.
const std::string kSmallTemplate =
    "+\tE\tt\tr\t\r\n0\tA\txmlns\tt\turn:t\r\n"
    "+\tE\tt\tid\turn:uuid:<#wsa:MessageID>\r\n-\tE\tt\tagain\turn:uuid:<#wsa:MessageID>\r\n"
    "-\tE\tt\tto\t<#ns1:To>\r\n-\tE\tt\talso\t<#ns1:to>\r\n-\tE\tt\tfree\t<#t:free>\r\n"
    "-\tE\tt\tunfilled\t<#t:unfilled>\r\n";

// The caller's MessageID value is not used: one fresh 36-character UUID fills both the id and
// again rows, and a second build gets a different one. Tag names match in any case and the first
// value wins, so "first" fills both <#ns1:To> and <#ns1:to>.
TEST_F(TemplateRules, FillsOneMessageIdAndSwapsTagsIgnoringCase) {
  InstallDefault(kSmallTemplate);
  const std::vector<std::string> tags = {"ns1:To=first", "NS1:to=second", "wsa:MessageID=caller",
                                         "t:free=a\r\n+\tE\tt\tinjected\tx \"q\""};
  const std::string xml = store_->ConstructMessage("0001", tags, {}, nullptr, smctFinal);
  const std::string id = lop(xml, "<t:id>urn:uuid:", "<");
  // 36 is the length of a hyphenated UUID.
  EXPECT_EQ(id.size(), 36u) << xml;
  EXPECT_NE(xml.find("<t:again>urn:uuid:" + id + "</t:again>"), std::string::npos);
  EXPECT_NE(lop(store_->ConstructMessage("0001", tags, {}, nullptr, smctFinal), "<t:id>urn:uuid:", "<"), id);
  EXPECT_NE(xml.find("<t:to>first</t:to>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<t:also>first</t:also>"), std::string::npos);
  // A value cannot add lines or columns: its line break becomes a blank.
  EXPECT_NE(xml.find("<t:free>a  +\tE\tt\tinjected\tx \"q\"</t:free>"), std::string::npos) << xml;
  // The injected tab row ends up as text inside t:free and never becomes an element of its own.
  EXPECT_EQ(xml.find("<t:injected"), std::string::npos);
  // A row whose placeholder stays unfilled is removed, not emitted empty.
  EXPECT_EQ(xml.find("unfilled"), std::string::npos);
}

// smctText returns the filled template rows with unfilled placeholders still in place. smctSOAP
// drops the unfilled rows but is still row text. smctFinalText is row text with no XML and starts
// at the root row. smctFinal yields XML.
TEST_F(TemplateRules, ConstructTypesStopAtTheirStage) {
  InstallDefault(kSmallTemplate);
  const std::vector<std::string> tags = {"ns1:to=x"};
  const std::string text = store_->ConstructMessage("0001", tags, {}, nullptr, smctText);
  EXPECT_NE(text.find("<#t:unfilled>"), std::string::npos);
  EXPECT_NE(text.find("\tx\r\n"), std::string::npos);
  const std::string soap = store_->ConstructMessage("0001", tags, {}, nullptr, smctSOAP);
  EXPECT_EQ(soap.find("unfilled"), std::string::npos);
  EXPECT_NE(soap.find("+\tE\tt\tr"), std::string::npos);
  const std::string finalText = store_->ConstructMessage("0001", tags, {}, nullptr, smctFinalText);
  EXPECT_EQ(finalText.find("<t:"), std::string::npos);
  EXPECT_EQ(finalText.rfind("+\tE\tt\tr", 0), 0u);
  // Signature nodes without a certificate: the unsigned XML.
  EXPECT_EQ(store_->ConstructMessage("0001", tags, {"r urn:t", "to urn:t"}, nullptr, smctFinal).rfind("<t:r", 0),
            0u);
  // An unknown message number throws runtime_error with the exact text below.
  try {
    store_->ConstructMessage("0404", tags, {}, nullptr, smctFinal);
    FAIL() << "no error for a missing message number";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CONSTRUCT MESSAGE: no result returned from MessageBY ID for Message no 0404");
  }
}

// Fixed fields follow the prefix bound to the common-core namespace. While none is registered,
// <#cce:productName> is filled and the hi row is dropped. After "hi" is registered for kCce, the
// reverse holds.
TEST_F(TemplateRules, FixedFieldsFollowTheCommonCorePrefix) {
  const std::string fixed = "+\tE\tt\tr\t\r\n0\tA\txmlns\tt\turn:t\r\n+\tE\tt\ta\t<#hi:productName>\r\n"
                            "-\tE\tt\tb\t<#cce:productName>\r\n-\tE\tt\tc\t<#cce:created>\r\n";
  InstallDefault(fixed);
  std::string xml = store_->ConstructMessage("0001", {}, {}, nullptr, smctFinal);
  EXPECT_NE(xml.find("<t:b>" + CURRENT_PRODUCT_NAME + "</t:b>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<t:a>"), std::string::npos);
  // The created value has the sample timestamp's 24-character form: milliseconds and a trailing Z.
  EXPECT_EQ(lop(xml, "<t:c>", "</t:c>").size(), std::string("2012-12-05T04:03:09.120Z").size());
  // The store keeps a pointer to namespaces_, so this registration affects the next construction.
  namespaces_.addNamespace("hi", kCce, "test");
  xml = store_->ConstructMessage("0001", {}, {}, nullptr, smctFinal);
  EXPECT_NE(xml.find("<t:a>" + CURRENT_PRODUCT_NAME + "</t:a>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<t:b>"), std::string::npos);
  EXPECT_EQ(store_->TagTextfor(kCce, "cce", "user"), "hi:user");
  EXPECT_EQ(store_->TagTextfor("urn:unknown", "dflt", "x"), "dflt:x");
}

// Section "first" has no porttype, and its comment "Output message: Mailer-send" yields "Mailer".
// That value is written back after the section's last key, with the comment line and section order
// kept. Section "second" has an empty operation and is absent from Operations(), which lists
// "operation=section".
TEST_F(TemplateRules, DerivesAMissingPortTypeAndWritesItBack) {
  namespaces_.addNamespace("t", "urn:t", "test");
  Install("; kept comment\r\n[first]\r\noperation=send\r\nmessagename=m\r\nnamespace=urn:t\r\n"
          "comment=Output message: Mailer-send\r\n\r\n[second]\r\noperation=\r\n",
          "0001\turn:t\tm\r\n", "Mailer-send-m.txt", "+\tE\tt\tr\tv\r\n0\tA\txmlns\tt\turn:t\r\n");
  store_->checkMessages();
  EXPECT_EQ(store_->Operations(), std::vector<std::string>{"send=first"});
  EXPECT_FALSE(store_->MessageByID("0001").empty());
  const std::string written = test::ReadFile(dir_.file("smd.interfaces.conf"));
  EXPECT_EQ(written, "; kept comment\r\n[first]\r\noperation=send\r\nmessagename=m\r\nnamespace=urn:t\r\n"
                     "comment=Output message: Mailer-send\r\nporttype=Mailer\r\n\r\n[second]\r\noperation=\r\n");
  struct Case {
    const char* comment;
    const char* portType;
  };
  int n = 0;
  // Further worked cases: "Input message: In-pt-x" gives "In", "Fault message for Faulty op" gives
  // "Faulty", and text matching neither form is used whole.
  for (const Case c : {Case{"Input message: In-pt-x", "In"}, Case{"Fault message for Faulty op", "Faulty"},
                       Case{"free text", "free text"}}) {
    const std::string conf = dir_.file("other" + std::to_string(++n) + ".conf");
    TSOAPMessageInterface other(conf);
    other.WriteString("s", "operation", "o");
    other.WriteString("s", "comment", c.comment);
    // UpdateFile saves the written keys, so the second object rereads them from disk.
    other.UpdateFile();
    // An empty MessageTypes.txt leaves port-type derivation as the only thing checkMessages acts
    // on here.
    test::WriteFile(dir_.file("vlInterfaces/MessageTypes.txt"), "");
    TSOAPMessageInterface reread(conf);
    reread.Namespaces = &namespaces_;
    reread.checkMessages();
    EXPECT_EQ(reread.ReadString("s", "porttype", ""), c.portType) << c.comment;
  }
}

// With no namespace manager, checkMessages throws with that exact text; the inner catch rethrows
// so EXPECT_THROW still sees the exception. A missing MessageTypes.txt and a missing interfaces
// file also throw.
TEST_F(TemplateRules, MissingFilesAndRegistryAreErrors) {
  Install("[a]\r\noperation=x\r\n", "", "x.txt", "");
  store_->Namespaces = nullptr;
  EXPECT_THROW(
      {
        try {
          store_->checkMessages();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Namespace Manager not assigned.");
          throw;
        }
      },
      std::runtime_error);
  fs::remove(dir_.file("vlInterfaces/MessageTypes.txt"));
  store_->Namespaces = &namespaces_;
  EXPECT_THROW(store_->checkMessages(), std::runtime_error);
  TSOAPMessageInterface missing(dir_.file("none.conf"));
  missing.Namespaces = &namespaces_;
  EXPECT_THROW(missing.checkMessages(), std::runtime_error);
  // Reply numbers swap the first two digits; error numbers put "2" where the first "0" was.
  EXPECT_EQ(ReplyMsgNo("0110"), "1110");
  EXPECT_EQ(ERRORMsgNo("0101"), "2101");
}

}  // namespace
}  // namespace velora
