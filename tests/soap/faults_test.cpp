// SOAP fault replies: the shapes of plain, standard-error, version-mismatch
// and must-understand faults, the envelope they are built on, and the
// standard-error detail against the published StandardError schema.
#include "soap/faults.h"

#include <gtest/gtest.h>
#include <libxml/xmlschemas.h>
#include <libxml/xpathInternals.h>

#include <set>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/constants.h"
#include "xml/dformat.h"
#include "xml/xmldoc.h"
#include "xml/xmlutils.h"

namespace velora {
namespace {

// The namespace URIs that Doc binds its XPath prefixes to. kNext is the SOAP 1.2 "next" role URI,
// expected in env:Role whenever srtNext is passed.
const std::string kEnv(NS_SOAP12_ENV);
const std::string kWsa(NS_WSA);
const std::string kNse(NS_STDERROR);
const std::string kNext = "http://www.w3.org/2003/05/soap-envelope/role/next";

// A parsed fault with XPath look-ups (prefixes env, wsa, nse).
class Doc {
 public:
  // Parses the text, then makes an XPath context over it. doc_ is declared before ctx_, so the
  // document is built first and the context is freed before it.
  explicit Doc(const std::string& text) : doc_(ParseXml(text)), ctx_(xmlXPathNewContext(doc_.get())) {
    xmlXPathRegisterNs(ctx_.get(), BAD_CAST "env", XmlChars(kEnv));
    xmlXPathRegisterNs(ctx_.get(), BAD_CAST "wsa", XmlChars(kWsa));
    xmlXPathRegisterNs(ctx_.get(), BAD_CAST "nse", XmlChars(kNse));
  }
  // Evaluates the expression and copies out the selected node pointers, which belong to doc_ and
  // stay valid only while this Doc lives. An expression that fails or selects nothing gives an
  // empty vector.
  std::vector<xmlNode*> Nodes(const std::string& path) const {
    XmlXPathObjectPtr result(xmlXPathEvalExpression(XmlChars(path), ctx_.get()));
    std::vector<xmlNode*> nodes;
    if (result && result->nodesetval != nullptr) {
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) nodes.push_back(result->nodesetval->nodeTab[i]);
    }
    return nodes;
  }
  size_t Count(const std::string& path) const { return Nodes(path).size(); }
  // Text of the single node the path selects; "<none>" or "<many>" otherwise.
  std::string Text(const std::string& path) const {
    const auto nodes = Nodes(path);
    if (nodes.size() != 1) return nodes.empty() ? "<none>" : "<many>";
    return NodeText(nodes[0]);
  }
  // Local names of the element children of the single node the path selects.
  std::vector<std::string> ChildNames(const std::string& path) const {
    std::vector<std::string> names;
    // at(0) throws std::out_of_range when the path selects nothing, so a missing node fails the
    // test instead of yielding an empty list.
    for (xmlNode* n = Nodes(path).at(0)->children; n != nullptr; n = n->next) {
      if (n->type == XML_ELEMENT_NODE) names.push_back(ExtractNodeName(n));
    }
    return names;
  }
  xmlDoc* get() const { return doc_.get(); }

 private:
  XmlDocPtr doc_;
  XmlXPathContextPtr ctx_;
};

// The namespace a qname attribute value names, resolved at its element.
std::pair<std::string, std::string> ResolveQName(xmlNode* element) {
  // Reads the unnamespaced qname attribute, splits it at the first colon and resolves the prefix
  // against the element's in-scope declarations. With no colon, colon is npos, npos + 1 wraps to
  // 0, and the whole value is the local name with an empty prefix.
  XmlCharPtr value(xmlGetNoNsProp(element, BAD_CAST "qname"));
  const std::string qname = XmlString(value.get());
  const size_t colon = qname.find(':');
  const std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
  return {vlUTILS.vlNamespacefromPrefix(element, prefix), qname.substr(colon + 1)};
}

// The reason text expected for a standard-error code is the Value of that code's table entry.
std::string Description(StandardErrorCodeType code) { return getSMDSoapErrorCode(code).Value; }

// ---------------------------------------------------------------------------

TEST(SMDSoapErrorCode, FollowsTheStandardErrorTableInEnumerationOrder) {
  // The names in enumeration order. The size check ties this list to the enumeration, so a code
  // added without a name here fails the test.
  const std::vector<std::string> names = {
      "servicePermanentUnavailable", "serviceTemporaryUnavailable", "certificateSkiMissing",
      "certificateKeyUsage", "certificateUnidentified", "invalidCredentials", "notAuthenticated",
      "notAuthorized", "badParam", "badlyFormedMsg", "badTimestamp", "badSignature", "badEncryption",
      "badSigEncOrder", "badCertificateTransmitted", "badWsaAction", "badWsaMessageId", "badWsaTo",
      "badAlgorithmDataEncryption", "badAlgorithmKeyEncryption", "badAlgorithmC14N", "badAlgorithmDigest",
      "badAlgorithmSignature"};
  // MAX_FAULT_CODES is the last valid index, so the table has one more entry than its value.
  ASSERT_EQ(names.size(), static_cast<size_t>(MAX_FAULT_CODES) + 1);
  for (int i = 0; i <= MAX_FAULT_CODES; ++i) {
    const TtextValuePair pair = getSMDSoapErrorCode(static_cast<StandardErrorCodeType>(i));
    EXPECT_EQ(pair.Name, names[static_cast<size_t>(i)]);
    EXPECT_FALSE(pair.Value.empty()) << pair.Name;
  }
  EXPECT_EQ(getSMDSoapErrorCode(badTimestamp).Value,
            "The WS-Security Created timestamp is missing or has the wrong format.");
  // sectNone and -1 fall outside the table and give an empty pair.
  EXPECT_EQ(getSMDSoapErrorCode(sectNone), TtextValuePair{});
  EXPECT_EQ(getSMDSoapErrorCode(static_cast<StandardErrorCodeType>(-1)), TtextValuePair{});
}

// The message holds & and < so the test shows it is escaped in the reply and read back unchanged.
TEST(ReturnTextFault, StandardErrorFaultHasEveryPartInOrder) {
  const std::string text = ReturnTextFault(sfcSender, badlyFormedMsg, "deliver & <metadata> missing",
                                           "/smd/deliver", srtNext);
  // The reply begins with the Envelope element itself, with nothing before it.
  EXPECT_EQ(text.rfind("<env:Envelope", 0), 0u) << text;
  const Doc fault(text);
  // ChildNames keeps document order, so this checks both which children exist and their order.
  EXPECT_EQ(fault.ChildNames("/env:Envelope/env:Body/env:Fault"),
            (std::vector<std::string>{"Code", "Reason", "Node", "Role", "Detail"}));
  EXPECT_EQ(fault.Text("//env:Fault/env:Code/env:Value"), "env:Sender");
  EXPECT_EQ(fault.Text("//env:Fault/env:Code/env:SubCode/env:Value"), "nse:badlyFormedMsg");
  EXPECT_EQ(fault.Text("//env:Reason/env:Text[@xml:lang='en']"), Description(badlyFormedMsg));
  EXPECT_EQ(fault.Text("//env:Fault/env:Node"), "/smd/deliver");
  EXPECT_EQ(fault.Text("//env:Fault/env:Role"), kNext);
  EXPECT_EQ(fault.ChildNames("//env:Detail"), std::vector<std::string>{"standardError"});
  EXPECT_EQ(fault.Text("//env:Detail/nse:standardError/nse:errorCode"), "badlyFormedMsg");
  EXPECT_EQ(fault.Text("//env:Detail/nse:standardError/nse:message"), "deliver & <metadata> missing");
  // The "nse" prefix of the subcode value is declared on the envelope.
  EXPECT_EQ(vlUTILS.vlNamespacefromPrefix(xmlDocGetRootElement(fault.get()), "nse"), kNse);
}

TEST(ReturnTextFault, CodeReasonNodeAndRoleFollowTheArguments) {
  struct Case {
    TSOAP_FAULT_CODES code;
    StandardErrorCodeType type;
    std::string message, node;
    TSOAP_ROLES role;
    std::string value, subcode, reason, detail, role_uri;
  };
  const std::string ultimate = "http://www.w3.org/2003/05/soap-envelope/role/ultimateReceiver";
  // sectNone gives no subcode and no Detail, and the message becomes the reason. A standard-error
  // type gives subcode nse:<name> and the table's reason, and the detail message is the argument,
  // or a default sentence when the argument is empty. sfcNone writes a bare "env:" and srtNone
  // writes no Role.
  const std::vector<Case> cases = {
      {sfcSender, sectNone, "Wrong version of SOAP implemented", "", srtNext, "env:Sender", "<none>",
       "Wrong version of SOAP implemented", "<none>", kNext},
      {sfcReceiver, serviceTemporaryUnavailable, "", "n1", srtNext, "env:Receiver",
       "nse:serviceTemporaryUnavailable", Description(serviceTemporaryUnavailable),
       "No additional specific detail.", kNext},
      {sfcDataEncodingUnknown, sectNone, "enc", "n2", srtUltimate, "env:DataEncodingUnknown", "<none>", "enc",
       "<none>", ultimate},
      {sfcNone, badWsaTo, "no To", "", srtNone, "env:", "nse:badWsaTo", Description(badWsaTo), "no To", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " " + c.message);
    const std::string text = ReturnTextFault(c.code, c.type, c.message, c.node, c.role);
    const Doc fault(text);
    EXPECT_EQ(fault.Text("//env:Code/env:Value"), c.value);
    EXPECT_EQ(fault.Text("//env:Code/env:SubCode/env:Value"), c.subcode);
    EXPECT_EQ(fault.Text("//env:Reason/env:Text"), c.reason);
    // An empty node argument leaves out env:Node entirely.
    EXPECT_EQ(fault.Text("//env:Fault/env:Node"), c.node.empty() ? "<none>" : c.node);
    EXPECT_EQ(fault.Text("//env:Fault/env:Role"), c.role_uri);
    EXPECT_EQ(fault.Text("//env:Detail/nse:standardError/nse:message"), c.detail);
    // The nse namespace is declared only when a standard-error type is given.
    EXPECT_EQ(text.find("xmlns:nse") == std::string::npos, c.type == sectNone) << text;
  }
}

TEST(ReturnTextFault, VersionMismatchNamesTheSoap12Envelope) {
  // With an empty message a VersionMismatch gets a fixed reason. Its Header carries an Upgrade
  // whose SupportedEnvelope qname must resolve to the SOAP 1.2 Envelope.
  const Doc fault(ReturnTextFault(sfcVersionMismatch, sectNone, "", "", CURRENT_SOAP_ROLE));
  EXPECT_EQ(fault.Text("//env:Code/env:Value"), "env:VersionMismatch");
  EXPECT_EQ(fault.Text("//env:Reason/env:Text"), "SOAP Version not supported by Node.");
  const auto supported = fault.Nodes("/env:Envelope/env:Header/env:Upgrade/env:SupportedEnvelope");
  ASSERT_EQ(supported.size(), 1u);
  EXPECT_EQ(ResolveQName(supported[0]), std::make_pair(kEnv, std::string("Envelope")));

  // A non-empty message replaces the fixed reason.
  const Doc explained(ReturnTextFault(sfcVersionMismatch, sectNone, "SOAP 1.1 received", "", srtNext));
  EXPECT_EQ(explained.Text("//env:Reason/env:Text"), "SOAP 1.1 received");
}

TEST(ReturnTextFault, MustUnderstandListsEveryHeaderBlockNotUnderstood) {
  // The message lists one header block per CR LF line as "qname namespace". The empty third line
  // produces no block, so five lines give four blocks.
  const Doc fault(ReturnTextFault(sfcMustUnderstand, sectNone,
                                  "wsse:Security http://x\r\nFoo\r\n\r\nenv:Clash http://other\r\n"
                                  "ReplyTo " + kWsa,
                                  "/smd", srtNext));
  EXPECT_EQ(fault.Text("//env:Code/env:Value"), "env:MustUnderstand");
  EXPECT_EQ(fault.Text("//env:Reason/env:Text"), "One or more mandatory SOAP header blocks not understood by Node.");
  const auto blocks = fault.Nodes("/env:Envelope/env:Header/env:NotUnderstood");
  ASSERT_EQ(blocks.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"wsse:Security", "http://x"},
      {"nu1:Foo", "http://unknown.namespace.uri/"},
      // "env" names the fault's own namespace; redeclaring it would move the block out of it.
      {"nu3:Clash", "http://other"},
      {"nu4:ReplyTo", kWsa}};
  for (size_t i = 0; i < blocks.size(); ++i) {
    XmlCharPtr qname(xmlGetNoNsProp(blocks[i], BAD_CAST "qname"));
    EXPECT_EQ(XmlString(qname.get()), expected[i].first);
    EXPECT_EQ(ResolveQName(blocks[i]).first, expected[i].second);
    // Whatever prefix the qname uses, each NotUnderstood element itself stays in the envelope
    // namespace.
    EXPECT_EQ(NodeNamespaceURI(blocks[i]), kEnv);
  }

  // An empty list still gives the fixed reason, but no NotUnderstood block.
  const Doc empty(ReturnTextFault(sfcMustUnderstand, sectNone, "", "", srtNext));
  EXPECT_EQ(empty.Text("//env:Reason/env:Text"), "One or more mandatory SOAP header blocks not understood by Node.");
  EXPECT_EQ(empty.Count("//env:NotUnderstood"), 0u);
}

TEST(ReturnTextFault, BuildsOnTheBaseEnvelopeWithANewMessageIdEachTime) {
  // 13 and 16 are the lengths of the placeholder tags "<#wsa:Action>" and "<#wsa:RelatesTo>". They
  // are filled with concrete values before the base is handed over.
  std::string base(BASE_SMD_SOAP_ENVELOPE);
  base.replace(base.find("<#wsa:Action>"), 13, "urn:fault-action");
  base.replace(base.find("<#wsa:RelatesTo>"), 16, "urn:uuid:request-1");
  const Doc fault(ReturnTextFault(base, sfcSender, badWsaTo, "", "", srtNext));
  // The reply keeps the base's header blocks in their order and adds only a Body.
  EXPECT_EQ(fault.ChildNames("/env:Envelope"), (std::vector<std::string>{"Header", "Body"}));
  EXPECT_EQ(fault.ChildNames("/env:Envelope/env:Header"),
            (std::vector<std::string>{"Action", "To", "From", "ReplyTo", "FaultTo", "MessageID", "RelatesTo",
                                      "ReferenceParameters"}));
  EXPECT_EQ(fault.Text("//wsa:Action"), "urn:fault-action");
  EXPECT_EQ(fault.Text("//wsa:To"), "http://www.w3.org/2005/08/addressing/anonymous");
  EXPECT_EQ(fault.Text("//wsa:RelatesTo[@RelationshipType='http://www.w3.org/2005/08/addressing/reply']"),
            "urn:uuid:request-1");

  // Three faults built without a base each carry urn:uuid: plus a 36-character UUID, 45 characters
  // in all. The set must end with three distinct ids.
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string id = Doc(ReturnTextFault(sfcSender, sectNone, "x", "", srtNext)).Text("//wsa:MessageID");
    EXPECT_EQ(id.rfind("urn:uuid:", 0), 0u) << id;
    EXPECT_EQ(id.size(), 9u + 36u) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  // A base text that does not describe an envelope makes ReturnTextFault throw instead of
  // replying.
  EXPECT_THROW(ReturnTextFault("+\tE\t\tnotAnEnvelope", sfcSender, sectNone, "x", "", srtNext),
               std::runtime_error);
}

// ---------------------------------------------------------------------------
// The detail against the published StandardError schema

using SchemaParserPtr = std::unique_ptr<xmlSchemaParserCtxt, XmlDeleter<xmlSchemaFreeParserCtxt>>;
using SchemaPtr = std::unique_ptr<xmlSchema, XmlDeleter<xmlSchemaFree>>;
using SchemaValidPtr = std::unique_ptr<xmlSchemaValidCtxt, XmlDeleter<xmlSchemaFreeValidCtxt>>;

// Wraps a parsed XSD. If the file is missing or does not parse, schema_ stays null and loaded()
// reports false.
class StandardErrorSchema {
 public:
  explicit StandardErrorSchema(const std::string& file) {
    SchemaParserPtr parser(xmlSchemaNewParserCtxt(file.c_str()));
    if (parser) schema_.reset(xmlSchemaParse(parser.get()));
  }
  bool loaded() const { return schema_ != nullptr; }
  // Whether the element (copied into a document of its own) is valid.
  bool Valid(xmlNode* element) const {
    // The element is deep-copied (flag 1) into a new document as its root, so it is validated on
    // its own, apart from the envelope. Errors go to an empty handler, and a result of 0 means
    // valid.
    XmlDocPtr doc(xmlNewDoc(BAD_CAST "1.0"));
    xmlDocSetRootElement(doc.get(), xmlDocCopyNode(element, doc.get(), 1));
    SchemaValidPtr ctx(xmlSchemaNewValidCtxt(schema_.get()));
    xmlSchemaSetValidStructuredErrors(ctx.get(), [](void*, xmlErrorPtr) {}, nullptr);
    return xmlSchemaValidateDoc(ctx.get(), doc.get()) == 0;
  }

 private:
  SchemaPtr schema_;
};

TEST(ReturnTextFault, DetailValidatesAgainstTheStandardErrorSchema) {
  // Both schema copies are read from the source tree; the test is skipped if either one fails to
  // load.
  const std::string schemas = std::string(VELORA_SOURCE_DIR) + "/../shared/schemas/smd/";
  const StandardErrorSchema smd(schemas + "xsd/wsp-StandardError-2010.xsd");
  const StandardErrorSchema els(schemas + "els/wsp-StandardError-2010.xsd");
  if (!smd.loaded() || !els.loaded()) GTEST_SKIP() << "StandardError schemas not found under " << schemas;
  for (int i = 0; i <= MAX_FAULT_CODES; ++i) {
    const auto type = static_cast<StandardErrorCodeType>(i);
    SCOPED_TRACE(getSMDSoapErrorCode(type).Name);
    // Even codes pass an empty message and odd ones "details", so both the default detail text and
    // a given message are validated.
    const Doc fault(ReturnTextFault(sfcSender, type, i % 2 == 0 ? "" : "details", "n", srtNext));
    const auto detail = fault.Nodes("//env:Detail/*");
    ASSERT_EQ(detail.size(), 1u);
    if (type == notAuthorised) {
      // Sent under the table's spelling "notAuthorized", which neither schema lists.
      EXPECT_FALSE(smd.Valid(detail[0]));
    } else if (type == certificateUnidentified) {
      EXPECT_TRUE(els.Valid(detail[0]));  // only the newer copy of the schema lists it
    } else {
      EXPECT_TRUE(smd.Valid(detail[0]));
    }
  }
}

}  // namespace
}  // namespace velora
