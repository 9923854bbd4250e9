#include "xml/xmldoc.h"

#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace velora {
namespace {

std::string ParseError(std::string_view text, const XmlParseOptions& options = {}) {
  std::string error;
  XmlDocPtr doc = TryParseXml(text, &error, options);
  EXPECT_EQ(doc, nullptr) << text.substr(0, 80);
  return error;
}

TEST(SafeParse, ReadsNamespacesAndKeepsTextExactly) {
  XmlDocPtr doc = ParseXml(
      "<?xml version=\"1.0\"?>\n<e:Envelope xmlns:e=\"urn:e\">\n  <e:Body>caf\xC3\xA9 &amp; "
      "&lt;x&gt;</e:Body>\n</e:Envelope>");
  xmlNode* root = xmlDocGetRootElement(doc.get());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(XmlString(root->ns->href), "urn:e");
  // Blanks are kept, non-ASCII stays UTF-8 on output, markup characters stay escaped.
  EXPECT_EQ(DocumentXml(doc.get(), false),
            "<e:Envelope xmlns:e=\"urn:e\">\n  <e:Body>caf\xC3\xA9 &amp; &lt;x&gt;</e:Body>\n"
            "</e:Envelope>");
  EXPECT_EQ(DocumentXml(doc.get(), true).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0),
            0u);
}

TEST(SafeParse, RefusesHostileAndBrokenInput) {
  // Entity expansion bombs and external entities never get as far as a DTD.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]><lolz>&lol2;</lolz>";
  EXPECT_EQ(ParseError(laughs), "XML documents with a document type declaration are not accepted");
  test::TempDir dir;
  test::WriteFile(dir.file("secret.txt"), "top secret");
  std::string external =
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + dir.file("secret.txt") + "\">]><r>&x;</r>";
  EXPECT_EQ(ParseError(external),
            "XML documents with a document type declaration are not accepted");

  // Allowed document types still substitute and load nothing.
  XmlParseOptions allowDtd;
  allowDtd.allowDocumentType = true;
  XmlDocPtr doc = TryParseXml(external, nullptr, allowDtd);
  if (doc) {
    EXPECT_EQ(DocumentXml(doc.get(), false).find("top secret"), std::string::npos);
  }

  EXPECT_NE(ParseError("<a><b></a>").find("XML parse error at line 1"), std::string::npos);
  EXPECT_NE(ParseError("").find("Document is empty"), std::string::npos);
  EXPECT_FALSE(ParseError("not xml at all").empty());

  XmlParseOptions small;
  small.maxBytes = 10;
  EXPECT_EQ(ParseError("<a>0123456789</a>", small),
            "XML text of 17 bytes exceeds the limit of 10 bytes");

  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  EXPECT_EQ(ParseError(deep), "XML text nests deeper than 256 elements");
  XmlParseOptions deeper;
  deeper.maxDepth = 300;
  EXPECT_NE(TryParseXml(deep, nullptr, deeper), nullptr);

  EXPECT_THROW(ParseXml("<a>"), XmlParseError);
}

TEST(SafeParse, AcceptsTextNodesBeyondTheLibraryDefault) {
  std::string big = "<a>" + std::string(11 * 1000 * 1000, 'x') + "</a>";
  XmlDocPtr doc = ParseXml(big);
  EXPECT_EQ(xmlStrlen(xmlDocGetRootElement(doc.get())->children->content), 11 * 1000 * 1000);
}

}  // namespace
}  // namespace velora
