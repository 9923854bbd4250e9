/*
 * Tests for the XML helpers. They cover finding nodes by name, namespace or attribute, listing a
 * tree's namespaces, node names and text fields, collapsing whitespace, and inserting one XML
 * fragment into another. Each test parses its own document through ParseXml and reads results back
 * with NodeText and NodeQualifiedName, so no test shares mutable state with another. kEnvelope is
 * the only shared input, and only the namespace test reads it.
 */
#include "xml/xmlutils.h"

#include <gtest/gtest.h>

#include <string>

namespace velora {
namespace {

// Holds two Header elements: the prefixed SOAP one, and an unprefixed one in no namespace inside
// d:message, so the namespace argument of a search decides which one is found.
constexpr const char* kEnvelope =
    "<s:Envelope xmlns:s=\"urn:soap\" xmlns:w=\"urn:wsa\">"
    "<s:Header><w:Action>act</w:Action><w:To>to</w:To></s:Header>"
    "<s:Body><d:deliver xmlns:d=\"urn:smd\"><d:message><Header>inner</Header></d:message>"
    "<d:id Id=\"body\">x</d:id></d:deliver></s:Body></s:Envelope>";

TEST(DomSearch, LocateNodePrefersStartNodeThenChildrenThenSubtrees) {
  XmlDocPtr doc =
      ParseXml("<r><a><deep>first-subtree</deep></a><b><deep>second</deep></b><r>nested</r></r>");
  xmlNode* root = xmlDocGetRootElement(doc.get());
  // The start node itself wins even when a child has the same name.
  EXPECT_EQ(vlUTILS.vlLocatenode(root, "r", ""), root);
  // A name found only deep down: the first subtree that holds it.
  std::string path;
  // Searching from the document node fills path with each node passed on the way down, each
  // followed by CRLF, but not the hit itself. The deep under b is never reached because the
  // subtree under a holds one first.
  xmlNode* deep = vlUTILS.vlLocatenode(AsNode(doc.get()), "deep", "", path);
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(NodeText(deep), "first-subtree");
  EXPECT_EQ(path, "#document\r\nr\r\na\r\n");
  EXPECT_EQ(vlUTILS.vlLocatenode(root, "missing", ""), nullptr);
  EXPECT_EQ(vlUTILS.vlLocatenode(nullptr, "r", ""), nullptr);
}

TEST(DomSearch, LocateNodeWithNamespaces) {
  XmlDocPtr doc = ParseXml(kEnvelope);
  xmlNode* docNode = AsNode(doc.get());
  // Local names with a namespace, or the qualified name as written.
  xmlNode* header = vlUTILS.vlLocatenode(docNode, "Header", "urn:soap");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(NodeQualifiedName(header), "s:Header");
  // With an empty namespace, the qualified name as written matches the same node.
  EXPECT_EQ(vlUTILS.vlLocatenode(docNode, "s:Header", ""), header);
  // Without a namespace the first Header reached by local name on the way down
  // is the SOAP one; the inner one is only found in its own namespace.
  EXPECT_EQ(vlUTILS.vlLocatenode(docNode, "Header", ""), header);
  xmlNode* message = vlUTILS.vlLocatenode(docNode, "message", "urn:smd");
  ASSERT_NE(message, nullptr);
  // Starting below the SOAP header, the only Header left is the inner one, which has no namespace.
  EXPECT_EQ(NodeText(vlUTILS.vlLocatenode(message, "Header", "")), "inner");
  EXPECT_EQ(vlUTILS.vlLocatenode(docNode, "Header", "urn:other"), nullptr);
  EXPECT_EQ(ExtractNodeName(header), "Header");
  EXPECT_EQ(vlUTILS.vlNamespacefromPrefix(message, "d"), "urn:smd");
  // Prefix d is declared on d:deliver, which is not an ancestor of the SOAP header, so it is out
  // of scope and gives an empty string.
  EXPECT_EQ(vlUTILS.vlNamespacefromPrefix(header, "d"), "");
  EXPECT_EQ(vlUTILS.vlNamespacefromPrefix(header, "w"), "urn:wsa");
}

TEST(DomSearch, LocateByAttribute) {
  XmlDocPtr doc = ParseXml(
      "<xs:schema xmlns:xs=\"urn:xsd\"><xs:IMPORT namespace=\"urn:a\"/>"
      "<xs:import namespace=\"urn:b\"/><other namespace=\"urn:b\"/></xs:schema>");
  xmlNode* docNode = AsNode(doc.get());
  struct Case {
    const char* name;
    const char* ns;
    const char* value;
    const char* expected;  // qualified name of the hit, "" for none
  } cases[] = {
      {"import", "", "urn:a", "xs:IMPORT"},  // local name compared ignoring case
      {"import", "URN:XSD", "urn:b", "xs:import"},
      {"", "", "urn:b", "xs:import"},  // pre-order: the first in document order
      {"other", "", "urn:b", "other"},
      {"import", "urn:other", "urn:b", ""},
      {"import", "", "URN:B", ""},  // the value compares exactly
  };
  for (const auto& c : cases) {
    xmlNode* hit =
        vlUTILS.vlLocateNodebyAttributeNodeName(docNode, c.name, c.ns, "namespace", c.value);
    EXPECT_EQ(NodeQualifiedName(hit), c.expected) << c.name << " " << c.value;
  }
  EXPECT_EQ(NodeQualifiedName(vlUTILS.vlLocateNodebyAttribute(docNode, "namespace", "urn:a")),
            "xs:IMPORT");
}

TEST(DomListings, NameSpacesDropDefaultsBoundElsewhere) {
  XmlDocPtr doc = ParseXml(
      "<e:Envelope xmlns:e=\"urn:env\"><Body xmlns=\"urn:a\"><a:x xmlns:a=\"urn:a\"/>"
      "<y xmlns=\"urn:only-default\"/><z xmlns:e=\"urn:env\"/></Body></e:Envelope>");
  // Each namespace is listed as uri=prefix, in URI order here. The default urn:a is dropped
  // because prefix a binds the same URI. The redeclared e appears once. A URI bound only as a
  // default gets "?".
  EXPECT_EQ(vlUTILS.vlIterateNameSpaces(xmlDocGetRootElement(doc.get())),
            "urn:a=a\r\nurn:env=e\r\nurn:only-default=?\r\n");
}

TEST(DomListings, NodeNamesAndTextFields) {
  XmlDocPtr doc = ParseXml(
      "<r>\n  <serviceCategory> a \r\n\t b </serviceCategory>\n  <group><hpioNumber>8003"
      "</hpioNumber><empty/><name>n</name></group>\n</r>");
  xmlNode* root = xmlDocGetRootElement(doc.get());
  // One space of indent per depth. Text is quoted with its whitespace collapsed, whitespace-only
  // text is skipped, and empty gets no text line.
  EXPECT_EQ(vlUTILS.vlXMLIterateNodeNames(root),
            "r\r\n serviceCategory\r\n  \"a b\"\r\n group\r\n  hpioNumber\r\n   \"8003\"\r\n"
            "  empty\r\n  name\r\n   \"n\"\r\n");
  // Each line is a dotted element path, a label split from the camel-case name, a tab, then the
  // raw text. Elements without text, such as empty, are left out.
  EXPECT_EQ(vlUTILS.vlIterateTextFields(root, "", false),
            "r.serviceCategory=Service Category\t a \n\t b \r\n"
            "r.group.hpioNumber=Hpio Number\t8003\r\nr.group.name=Name\tn\r\n");
  // The number after each name is the position of the next segment among that element's element
  // children. For example, name is group's third element child (hpioNumber, empty, name), so it
  // gives group[2].
  EXPECT_EQ(vlUTILS.vlIterateTextFields(root, "top", true),
            "top.r[0].serviceCategory=Service Category\t a \n\t b \r\n"
            "top.r[1].group[0].hpioNumber=Hpio Number\t8003\r\n"
            "top.r[1].group[2].name=Name\tn\r\n");
  EXPECT_EQ(vlUTILS.vlIterateTextFields(AsNode(doc.get()), "", false), "");
  EXPECT_EQ(vlUTILS.vlXMLIterateNodes(root, 0, vlitAttributes), "");
}

TEST(DomListings, RemoveWhiteSpace) {
  EXPECT_EQ(vlUTILS.VlRemoveWhiteSpace(" a \r\n\t b "), "a b");
  // An embedded NUL counts as whitespace.
  EXPECT_EQ(vlUTILS.VlRemoveWhiteSpace(std::string("x\0y", 3)), "x y");
  EXPECT_EQ(vlUTILS.VlRemoveWhiteSpace(" \t "), "");
}

TEST(DomEdit, InsertXml) {
  // The expected output drops the XML declaration and the fragment's leading comment. The fragment
  // is appended after the located node's existing child old.
  std::string out = vlUTILS.vlInsertXML(
      "<?xml version=\"1.0\"?><ep:encryptedPayload xmlns:ep=\"urn:ep\"><ep:keys/>"
      "<ep:encryptedPayloadData><old/></ep:encryptedPayloadData></ep:encryptedPayload>",
      "encryptedPayloadData", "urn:ep",
      "<!-- lead --><sp:signedPayload xmlns:sp=\"urn:sp\"><sp:data>d</sp:data>"
      "</sp:signedPayload>");
  EXPECT_EQ(out,
            "<ep:encryptedPayload xmlns:ep=\"urn:ep\"><ep:keys/><ep:encryptedPayloadData><old/>"
            "<sp:signedPayload xmlns:sp=\"urn:sp\"><sp:data>d</sp:data></sp:signedPayload>"
            "</ep:encryptedPayloadData></ep:encryptedPayload>");
  try {
    vlUTILS.vlInsertXML("<a/>", "nowhere", "", "<b/>");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not locate node nowhere in parent XML during insert operation");
  }
  // A signing failure comes back as result lines, not XML: the parse error propagates.
  EXPECT_THROW(vlUTILS.vlInsertXML("<a/>", "a", "", "ERROR=True\r\nSIGNERROR=x"), XmlParseError);
}

}  // namespace
}  // namespace velora
