#include "xml/textxml.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/constants.h"

namespace velora {
namespace {

constexpr const char* kSoap = "http://www.w3.org/2003/05/soap-envelope";

TEST(TextScanner, NameHelpers) {
  struct Case {
    const char* in;
    const char* description;
    const char* prefix;
  } cases[] = {
      {"serviceCategory", "Service Category", ""},
      {"hpioNumber", "Hpio Number", ""},
      {"HPIOnumber", "HPIOnumber", ""},
      {"aBc", "ABc", ""},
      {"", "", ""},
      {"wsa:To", "Wsa: To", "wsa"},
      {"1stValue", "1st Value", ""},
      {"a:b:c", "A:b:c", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(camelToDescription(c.in), c.description) << c.in;
    EXPECT_EQ(Prefixof(c.in), c.prefix) << c.in;
  }
  EXPECT_EQ(previousspace("ab cd\tef", 8), 3);
  EXPECT_EQ(previousspace("ab cd", 3), 3);
  EXPECT_EQ(previousspace("abcd", 4), 0);
  EXPECT_EQ(previousspace("a b", 0), 0);
  EXPECT_EQ(previousspace("a b", 99), 2);
}

TEST(TextScanner, FindNamespacePrefix) {
  struct Case {
    const char* xml;
    const char* expected;
  } cases[] = {
      {"<e:E xmlns:e=\"urn:x\">", "e"},
      {"<E xmlns=\"urn:x\">", ""},                               // default declaration: no prefix
      {"<E xmlns=\"urn:x\" xmlns:p=\"urn:x\">", "p"},            // search goes on past it
      {"<a:A xmlns:a=\"urn:x\"><b:B xmlns:b=\"urn:x\"/>", "a"},  // first in text order
      {"<A ref=\"urn:x\" xmlns:q=\"urn:x\">", "q"},
      {"<A\txmlns:t=\"urn:x\">", ""},  // only a space starts the name
      {"=\"urn:x\"", ""},
      {"<A xmlns:a=\"urn:y\">", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findNamespacePrefix(c.xml, "urn:x"), c.expected) << c.xml;
}

TEST(TextScanner, ParseNodeResolvesPrefixThroughTheNamespace) {
  const std::string prefixed = std::string("<soap:Envelope xmlns:soap=\"") + kSoap +
                               "\"><soap:Header><a>1</a></soap:Header><soap:Body/></soap:Envelope>";
  const std::string header = "<soap:Header><a>1</a></soap:Header>";
  EXPECT_EQ(TextParseNode("Header", kSoap, prefixed), header);
  EXPECT_EQ(TextParseNode("env:Header", kSoap, prefixed), header);  // caller's prefix ignored
  EXPECT_EQ(TextParseNode("soap:Header", "", prefixed), header);
  EXPECT_EQ(TextParseNode("Header", "", prefixed), "");

  const std::string defaulted =
      std::string("<Envelope xmlns=\"") + kSoap + "\"><Header>h</Header><Body>b</Body></Envelope>";
  EXPECT_EQ(TextParseNode("soap:Header", kSoap, defaulted), "<Header>h</Header>");
  EXPECT_EQ(TextParseNode("", "", defaulted), "");
}

TEST(TextScanner, ParseNodeEnumeration) {
  struct Case {
    const char* name;
    const char* ns;
    const char* xml;
    const char* expected;
  } cases[] = {
      // Every element in document order, concatenated.
      {"x", "", "<r><x>1</x><y/><x a=\"b\">2</x></r>", "<x>1</x><x a=\"b\">2</x>"},
      // A start tag must be followed by a space or ">".
      {"x", "", "<r><xy>0</xy><x/><x\t>1</x><x>2</x></r>", "<x>2</x>"},
      // Self-closing with a space runs to the next close tag.
      {"x", "", "<x /><y/><x>1</x>", "<x /><y/><x>1</x>"},
      // Nested same-name elements are not paired.
      {"x", "", "<x><x>in</x>out</x>", "<x><x>in</x>"},
      // No close tag: nothing.
      {"x", "", "<x>open", ""},
      // An element that rebinds the prefix to another namespace ends the enumeration.
      {"a:x", "urn:a",
       "<r xmlns:a=\"urn:a\"><a:x>1</a:x><a:x xmlns:a=\"urn:b\">2</a:x><a:x>3</a:x></r>",
       "<a:x>1</a:x>"},
      // Redeclaring the same namespace (or declaring it as default) is accepted.
      {"a:x", "urn:a",
       "<r xmlns:a=\"urn:a\"><a:x>1</a:x><a:x xmlns:a=\"urn:a\">2</a:x><a:x>3</a:x></r>",
       "<a:x>1</a:x><a:x xmlns:a=\"urn:a\">2</a:x><a:x>3</a:x>"},
      // Entities stay encoded.
      {"v", "", "<v>a &amp; b</v>", "<v>a &amp; b</v>"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextParseNode(c.name, c.ns, c.xml), c.expected) << c.xml;
}

TEST(TextScanner, ParseNodeWrapsArraysOnlyWhenAsked) {
  const char* xml = "<r><x>1</x><x>2</x></r>";
  EXPECT_EQ(TextParseNode("x", "", xml, true),
            "<vl-tp:array xmlns:vl-tp=\"" + std::string(maker::kHINamespace) +
                "\" vl-tp:count=\"2\"><x>1</x><x>2</x></vl-tp:array>");
  EXPECT_EQ(TextParseNode("x", "", "<r><x>1</x></r>", true), "<x>1</x>");
}

TEST(TextScanner, ParseValuesOptions) {
  struct Case {
    const char* xml;
    vlTextValueOptions options;
    const char* expected;
  } cases[] = {
      {"<r><a>1</a><a>2</a></r>", kTvoAll, "r[0].a=1\r\nr[0].a=2\r\n"},
      {"<r><a>1</a><a>2</a></r>", 0, "a=A\t1\r\n\r\na=A\t2\r\n\r\n"},
      {"<r><a>1</a><b>2</b><a>3</a></r>", kTvoIncludeArray | kTvoIncludePath | kTvoNoDescription,
       "r[0].a=1\r\nr[0].b=2\r\nr[0].a=3\r\n"},
      {"<r><a><b>1</b></a><a><b>2</b></a></r>", kTvoAll, "r[0].a[0].b=1\r\nr[0].a[1].b=2\r\n"},
      {"<r>text<c>1</c></r>", kTvoIncludePath, ".r=R\ttext\r\nr.c=C\t1\r\n"},
      {"<s:Header><w:Action>x</w:Action></s:Header>", kTvoIncludePath | kTvoNoDescription,
       "Header.Action=x\r\n"},
      {"<r><hpioNumber>8003</hpioNumber></r>", kTvoNoDescription, "hpioNumber=8003\r\n"},
      // Attributes are never reported; entities stay encoded.
      {"<r a=\"1\"><v k=\"2\">a &amp; b</v></r>", kTvoNoDescription, "v=a &amp; b\r\n"},
      // Whitespace before a child is reported; text after a close tag is dropped.
      {"<r>\n <a>1</a> tail </r>", kTvoNoDescription, "r=\n \r\na=1\r\n"},
      // A value at the very end of the text is never reported.
      {"<r><a>1</a>end", kTvoNoDescription, "a=1\r\n"},
      // A self-closing element opens "x/" and never closes.
      {"<r><x/><a>1</a></r>", kTvoIncludePath | kTvoNoDescription, "r.x/.a=1\r\n"},
      // A value may begin with "/", as one Base64 digest in 64 does.
      {"<r><a>/p</a><b>2</b>", kTvoIncludePath | kTvoNoDescription, "r.a=/p\r\nr.b=2\r\n"},
      {"<r><d>/4If+x=</d></r>", kTvoNoDescription, "d=/4If+x=\r\n"},
      {"", kTvoAll, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextParseValues(c.xml, c.options), c.expected) << c.xml << " " << c.options;
  }
}

TEST(TextScanner, ParseValuesFaults) {
  EXPECT_EQ(TextParseValues("</a>", kTvoAll), "ERROR: XML data error at Base node");
  EXPECT_EQ(TextParseValues("/x", 0), "ERROR: XML data error at Base node");
  EXPECT_EQ(TextParseValues("<a>1</a></b><c>2</c>", kTvoNoDescription),
            "ERROR: XML data error at Base node");
  // The error line has no "=" and so yields no values for callers.
  EXPECT_EQ(TextParseValues("<a>1</a></b>", 0).find('='), std::string::npos);
}

TEST(TextScanner, LocateAndReplace) {
  struct Case {
    const char* xml;
    const char* name;
    int64_t start, end;
  } cases[] = {
      {"<r><a:b/></r>", "a:b", 4, 9},
      {"<r><x>1</x><x y=\"1\">2</x></r>", "x", 12, 25},  // attributes preferred
      {"<r><x>1</x></r>", "x", 4, 11},
      {"<x a=\"1\"/><z/>", "x", 1, 10},  // no close tag: the next "/>"
      {"<x>open", "x", -1, -1},
      {"<r/>", "x", -1, -1},
  };
  for (const auto& c : cases) {
    TXMLNodeBoundary b = locateNodeBounds(c.xml, c.name);
    EXPECT_EQ(b.StartPos, c.start) << c.xml;
    EXPECT_EQ(b.endPos, c.end) << c.xml;
    EXPECT_EQ(b.Length, c.start < 0 ? 0 : c.end - c.start + 1) << c.xml;
  }
  const char* message = "<m><ep:encryptedPayload>placeholder</ep:encryptedPayload><t/></m>";
  EXPECT_EQ(Replacenode(message, "ep:encryptedPayload", "<sealed/>"), "<m><sealed/><t/></m>");
  EXPECT_EQ(Replacenode(message, "ep:missing", "<sealed/>"), message);
}

TEST(TextScanner, NextNodeNameAndIsXml) {
  EXPECT_EQ(nextNodeName("<root><child a=1>", 0), "root");
  EXPECT_EQ(nextNodeName("<root>", 1), "");
  EXPECT_EQ(nextNodeName("<?xml version=\"1.0\"?>", 1), "?xml");
  EXPECT_EQ(nextNodeName("<a x><b y>", 2), "b");
  EXPECT_EQ(nextNodeName("<a x>", 99), "");

  struct Case {
    const char* text;
    bool xml;
    bool escaped;
  } cases[] = {
      {"<?XML Version=\"1.0\"?>", true, true},
      {"junk <?xml VERSION", true, true},
      {"<root a=1>x</root>", true, true},
      {"MSH|^~\\&|LAB|x\rPID|1", false, false},
      {"<root>x</root>", false, false},  // no space after the first name
      {"&lt;root a=1&gt;x&lt;/root&gt;", false, true},
      {"&LT;root a=1&GT;x&LT;/root&GT;", false, false},
      {"<a b>never closed", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTextXML(c.text), c.xml) << c.text;
    EXPECT_EQ(isEscapedXML(c.text), c.escaped) << c.text;
  }
}

TEST(TextScanner, StreamXml) {
  auto check = [](const std::string& bytes, bool expected) {
    std::istringstream stream(bytes);
    stream.seekg(3);
    EXPECT_EQ(isStreamXML(stream), expected) << bytes.substr(0, 40);
    EXPECT_EQ(stream.tellg(), 0);
  };
  check("   <?xml version=\"1.0\"?><a/>", true);
  check(std::string(1500, 'x'), false);
  check(std::string(1010, 'x') + "<a b>" + std::string(485, 'x'), false);
  // Longer than the sample: start tags near the start and after byte 500.
  std::string tags = "   <a " + std::string(600, 'x') + "<b " + std::string(891, 'x');
  check(tags, true);
  check("   <a " + std::string(1494, 'x'), false);
  check("   <a x>short</a>", true);
  check("   <a x>short", false);  // the whole stream fitted in the sample
}

TEST(TextScanner, LongAndDeepTexts) {
  std::string noSpaces;
  for (int i = 0; i < 20000; ++i) noSpaces += "=\"urn:x\"";
  EXPECT_EQ(findNamespacePrefix(noSpaces, "urn:x"), "");
  EXPECT_EQ(findNamespacePrefix(noSpaces + " xmlns:late=\"urn:x\"", "urn:x"), "late");
  EXPECT_EQ(TextParseNode("a", "", std::string(100000, '<') + "<a>1</a>"), "<a>1</a>");
  // The path of a deeply nested value names every ancestor with its index.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<a>";
  deep += "v<";
  std::string values = TextParseValues(deep, kTvoAll);
  EXPECT_EQ(values.rfind("a[0].a[0].a[0].", 0), 0u);
  EXPECT_EQ(values.substr(values.size() - 15), "a[0].a[0].a=v\r\n");
  EXPECT_EQ(values.size(), 19999 * 5 + 5u);
}

}  // namespace
}  // namespace velora
