/*
 * Tests the guarded XML parser. TryParseXml returns null and fills an error string when input is
 * refused, ParseXml throws XmlParseError, and XmlParseOptions raises or lowers each limit. Inputs
 * whose parse costs far more than their size are generated at test time by AttributeBomb, NodeBomb
 * and NamespaceBomb. Each limit is checked at its value and one past it. DocumentXml serializes
 * documents so output compares as text, and Utf16 builds byte-order-marked input to show that the
 * limits and decoding hold in other encodings.
 */
#include "xml/xmldoc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support.h"

namespace velora {
namespace {

// Requires a refusal (null document) and returns the message; only the first 80 characters of the
// input label a failure, so large generated texts stay readable.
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
  // rfind at position 0 is a prefix test: with true the output starts with a declaration naming
  // UTF-8.
  EXPECT_EQ(DocumentXml(doc.get(), true).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0),
            0u);
}

TEST(SafeParse, RefusesHostileAndBrokenInput) {
  // Entity expansion bombs and external entities never get as far as a DTD.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]><lolz>&lol2;</lolz>";
  // Any DOCTYPE is refused by default, so neither the nested entities nor the SYSTEM entity are
  // expanded.
  EXPECT_EQ(ParseError(laughs), "XML documents with a document type declaration are not accepted");
  test::TempDir dir;
  // A real file is written so that, were the external entity resolved, its text would show up in
  // the output.
  test::WriteFile(dir.file("secret.txt"), "top secret");
  std::string external =
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + dir.file("secret.txt") + "\">]><r>&x;</r>";
  EXPECT_EQ(ParseError(external),
            "XML documents with a document type declaration are not accepted");

  // Allowed document types still substitute and load nothing.
  XmlParseOptions allowDtd;
  allowDtd.allowDocumentType = true;
  XmlDocPtr doc = TryParseXml(external, nullptr, allowDtd);
  // With document types allowed, parsing may succeed or fail; the check runs only when a document
  // comes back, and it requires the file's text to be absent.
  if (doc) {
    EXPECT_EQ(DocumentXml(doc.get(), false).find("top secret"), std::string::npos);
  }

  EXPECT_NE(ParseError("<a><b></a>").find("XML parse error at line 1"), std::string::npos);
  EXPECT_NE(ParseError("").find("Document is empty"), std::string::npos);
  EXPECT_FALSE(ParseError("not xml at all").empty());

  XmlParseOptions small;
  small.maxBytes = 10;
  // The message reports both the text size, 17 bytes here, and the limit.
  EXPECT_EQ(ParseError("<a>0123456789</a>", small),
            "XML text of 17 bytes exceeds the limit of 10 bytes");

  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  // 300 levels pass the default depth of 256; raising maxDepth to 300 accepts the same text, so a
  // depth equal to the limit is allowed.
  EXPECT_EQ(ParseError(deep), "XML text nests deeper than 256 elements");
  XmlParseOptions deeper;
  deeper.maxDepth = 300;
  EXPECT_NE(TryParseXml(deep, nullptr, deeper), nullptr);

  EXPECT_THROW(ParseXml("<a>"), XmlParseError);
}

// Texts whose parse costs far more than their size, made at test time.
// One element with `count` attributes (40,000 make some 425 KB).
std::string AttributeBomb(int count, const std::string& name = "a") {
  std::string text = "<r";
  // Names are numbered so no attribute repeats, since a duplicate would be refused before any
  // limit applies; with "xmlns:a" each one becomes a distinct namespace declaration.
  for (int i = 0; i < count; ++i) text += " " + name + std::to_string(i) + "=\"v\"";
  return text + "/>";
}

// Empty elements filling `bytes`.
std::string NodeBomb(size_t bytes) {
  std::string text = "<r>";
  text.reserve(bytes + 8);
  while (text.size() + 4 < bytes) text += "<a/>";
  return text + "</r>";
}

// Elements nested `depth` deep, each declaring `prefixes` prefixes and using
// each on an attribute; `leaves` empty elements at the bottom use the
// outermost element's prefixes.
std::string NamespaceBomb(int depth, int prefixes, int leaves = 0) {
  std::string text;
  for (int d = 0; d < depth; ++d) {
    // Each level has its own prefix names, p<d>_0 onward, so declarations add up in scope instead
    // of rebinding. For example, 250 levels of 64 give 16,000 in scope while no element has more
    // than 64.
    const std::string level = "p" + std::to_string(d) + "_";
    text += "<" + level + "0:e";
    for (int i = 0; i < prefixes; ++i) {
      text += " xmlns:" + level + std::to_string(i) + "=\"urn:" + std::to_string(d) + ":" + std::to_string(i) + "\"";
    }
    for (int i = 0; i < prefixes; ++i) text += " " + level + std::to_string(i) + ":a=\"\"";
    text += ">";
  }
  // The leaves cycle through the outermost level's prefixes with i % prefixes, so each of them
  // resolves through every level's declarations.
  for (int i = 0; i < leaves; ++i) text += "<p0_" + std::to_string(i % prefixes) + ":x/>";
  for (int d = depth - 1; d >= 0; --d) text += "</p" + std::to_string(d) + "_0:e>";
  return text;
}

// Latin-1 text as UTF-16 with a byte order mark.
std::string Utf16(const std::string& latin1, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : latin1) {
    // Each Latin-1 byte becomes one UTF-16 unit with a zero high byte, written first for
    // big-endian and second for little-endian; Latin-1 equals the first 256 code points, so no
    // other mapping is needed.
    out += bigEndian ? '\0' : c;
    out += bigEndian ? c : '\0';
  }
  return out;
}

TEST(SafeParse, RefusesTextsThatCostFarMoreThanTheirSize) {
  // The node limit grows with the text, so the expected count comes from MaxXmlNodes with default
  // options and this text's length instead of a written-in number.
  const std::string nodeBomb = NodeBomb(8u << 20);
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: any refusal
  };
  const std::vector<Case> cases = {
      {"one element with 40,000 attributes", AttributeBomb(40000),
       "XML text has an element with more than 256 attributes"},
      {"8 MB of empty elements", nodeBomb,
       "XML text has more than " + std::to_string(MaxXmlNodes({}, nodeBomb.size())) + " nodes"},
      {"250 nested elements each declaring and using 300 prefixes", NamespaceBomb(250, 300),
       "XML text has an element with more than 64 namespace declarations"},
      {"250 nested elements each declaring and using 64 prefixes, then leaves", NamespaceBomb(250, 64, 100000),
       "XML text has more than 256 namespace declarations in scope"},
      {"one element with 40,000 namespace declarations", AttributeBomb(40000, "xmlns:a"),
       "XML text has an element with more than 64 namespace declarations"},
      {"the attribute bomb in UTF-16", Utf16(AttributeBomb(40000), false),
       "XML text has an element with more than 256 attributes"},
      {"the attribute bomb behind a declared single-byte encoding",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + AttributeBomb(40000),
       "XML text has an element with more than 256 attributes"},
      // The scan and the parser part ways after the broken value; the parser
      // stops reading there.
      {"the attribute bomb after an attribute value holding \"<\"", "<r><x y=\"1<\"/>" + AttributeBomb(40000), ""},
      {"the attribute bomb after an unquoted value", "<r><x y=1>" + AttributeBomb(40000) + "</x></r>", ""},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_EQ(TryParseXml(c.text, &error), nullptr) << c.what;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (c.error.empty()) {
      EXPECT_FALSE(error.empty()) << c.what;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
    // Each refusal must also come within ten seconds, so a case fails on a hang as well as on
    // acceptance.
    EXPECT_LT(seconds, 10.0) << c.what;  // a hang, not a speed figure: see bench_bombs
  }
}

TEST(SafeParse, AcceptsEachLimitAndRefusesOneMore) {
  // Limits are shrunk so the cases stay small. minNodes 7 with bytesPerNode 0 gives a node limit
  // of 7 that does not grow with the text.
  XmlParseOptions inScope;
  inScope.maxNamespacesInScope = 4;
  XmlParseOptions nodes;
  nodes.minNodes = 7;
  nodes.bytesPerNode = 0;
  auto elements = [](int count) {
    std::string text = "<r>";
    for (int i = 0; i < count; ++i) text += "<a/>";
    return text + "</r>";
  };
  auto nested = [](int count, const std::string& declaration) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "<e " + declaration + ">";
    for (int i = 0; i < count; ++i) text += "</e>";
    return text;
  };
  std::string distinct;  // five levels, one prefix each
  for (int i = 0; i < 5; ++i) distinct += "<e xmlns:p" + std::to_string(i) + "=\"urn:p\">";
  for (int i = 0; i < 5; ++i) distinct += "</e>";
  struct Case {
    const char* what;
    std::string text;
    XmlParseOptions options;
    std::string error;  // empty: parses
  };
  // Nodes counted: r, its attribute, x, the comment, y, the CDATA and the processing instruction
  // make seven, and w makes eight. In the last case, the outer r, its declaration, the inner r and
  // five a elements also make eight.
  const std::vector<Case> cases = {
      {"256 attributes", AttributeBomb(256), {}, ""},
      {"257 attributes", AttributeBomb(257), {}, "XML text has an element with more than 256 attributes"},
      {"64 namespace declarations", AttributeBomb(64, "xmlns:a"), {}, ""},
      {"65 namespace declarations", AttributeBomb(65, "xmlns:a"), {},
       "XML text has an element with more than 64 namespace declarations"},
      {"four prefixes in scope", distinct.substr(0, distinct.find("<e xmlns:p4")) + "</e></e></e></e>", inScope,
       ""},
      {"five prefixes in scope", distinct, inScope, "XML text has more than 4 namespace declarations in scope"},
      {"one prefix declared again on each of 256 levels", nested(256, "xmlns:p=\"urn:p\""), {}, ""},
      {"seven nodes of every kind", "<r a=\"1\">x<!--c-->y<![CDATA[z]]><?p?></r>", nodes, ""},
      {"eight nodes of every kind", "<r a=\"1\">x<!--c-->y<![CDATA[z]]>w<?p?></r>", nodes,
       "XML text has more than 7 nodes"},
      {"seven elements", elements(6), nodes, ""},
      {"eight elements", elements(7), nodes, "XML text has more than 7 nodes"},
      {"a namespace declaration is a node", "<r xmlns:p=\"u\">" + elements(5) + "</r>", nodes,
       "XML text has more than 7 nodes"},
  };
  for (const Case& c : cases) {
    std::string error;
    XmlDocPtr doc = TryParseXml(c.text, &error, c.options);
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(doc != nullptr, c.error.empty()) << c.what;
  }
  // The limit on nodes grows with the text.
  EXPECT_EQ(MaxXmlNodes({}, 8000), 11000u);
}

// Each accepted encoding must yield the same UTF-8 é in both the attribute and the text. The
// EBCDIC bytes and an unknown declared encoding are refused with one message.
TEST(SafeParse, ReadsTextInOtherEncodingsAsBefore) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: parses to <r a="é">é</r>
  };
  const std::vector<Case> cases = {
      {"UTF-8", "<r a=\"\xC3\xA9\">\xC3\xA9</r>", ""},
      {"UTF-8 with a byte order mark", "\xEF\xBB\xBF<r a=\"\xC3\xA9\">\xC3\xA9</r>", ""},
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xE9\">\xE9</r>", ""},
      {"UTF-16LE", Utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><r a=\"\xE9\">\xE9</r>", false), ""},
      {"UTF-16BE", Utf16("<r a=\"\xE9\">\xE9</r>", true), ""},
      {"EBCDIC", "\x4C\x6F\xA7\x94\x40", "XML text in an encoding that is not accepted"},
      {"an unknown encoding", "<?xml version=\"1.0\" encoding=\"no-such-encoding\"?><r/>",
       "XML text in an encoding that is not accepted"},
  };
  for (const Case& c : cases) {
    std::string error;
    XmlDocPtr doc = TryParseXml(c.text, &error);
    EXPECT_EQ(error, c.error) << c.what;
    if (!c.error.empty()) continue;
    ASSERT_NE(doc, nullptr) << c.what;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    XmlCharPtr attribute(xmlGetProp(root, BAD_CAST "a"));
    XmlCharPtr content(xmlNodeGetContent(root));
    EXPECT_EQ(XmlString(attribute.get()), "\xC3\xA9") << c.what;
    EXPECT_EQ(XmlString(content.get()), "\xC3\xA9") << c.what;
  }
}

TEST(SafeParse, AcceptsTextNodesBeyondTheLibraryDefault) {
  // 11,000,000 characters is above the library's default limit for one text node, so this parses
  // only if that limit is lifted; the length check shows the text was not cut short.
  std::string big = "<a>" + std::string(11 * 1000 * 1000, 'x') + "</a>";
  XmlDocPtr doc = ParseXml(big);
  EXPECT_EQ(xmlStrlen(xmlDocGetRootElement(doc.get())->children->content), 11 * 1000 * 1000);
}

}  // namespace
}  // namespace velora
