// The streaming exclusive canonical form: byte for byte what the XML
// library's canonicalizer writes for the same subtree, and refusal of what it
// leaves to the library.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "security/internal/canonical.h"
#include "security/internal/xmlsupport.h"

namespace velora {
namespace {

std::string LibraryCanonical(xmlNode* top) {
  std::string out;
  EXPECT_TRUE(sec::LibraryExclusiveCanonical(top, out));
  return out;
}

std::string Streamed(const xmlNode* top) {
  std::string out;
  sec::WriteExclusiveCanonical(top, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

XmlDocPtr Parse(const std::string& text) {
  sec::EnsureXmlSecurity();
  std::string error;
  XmlDocPtr doc = sec::ParseXml(text, error);
  EXPECT_TRUE(doc) << error;
  return doc;
}

// The subtree written is the first element named "t" (or the document element).
xmlNode* Top(xmlDoc* doc) {
  xmlNode* root = xmlDocGetRootElement(doc);
  for (xmlNode* n = root; n != nullptr; n = NextInSubtree(n, root)) {
    if (n->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(n->name)) == "t") return n;
  }
  return root;
}

TEST(ExclusiveCanonical, WritesWhatTheLibraryWrites) {
  const std::string bigText(70000, 'A');
  const char* const documents[] = {
      "<t/>",
      "<t>plain &amp; &lt;escaped&gt; \"quotes\" 'apostrophes' &#13; cr</t>",
      "<r xmlns=\"urn:d\" xmlns:a=\"urn:a\" xmlns:unused=\"urn:u\"><t a:z=\"1\" b=\"2\" a:c=\"3\" y=\"&lt;&amp;&quot;&#9;&#10;&#13;>\"><a:k/></t></r>",
      "<r xmlns=\"urn:d\"><t><u xmlns=\"\"><v xmlns=\"urn:d\"/></u></t></r>",
      "<t xmlns=\"urn:d\"><u xmlns=\"\"/></t>",
      "<r xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><p:t q:a=\"1\" p:b=\"2\"><q:u p:c=\"x\"><p:v/></q:u><w xmlns:p=\"urn:other\"><p:x/></w></p:t></r>",
      "<t xmlns:z=\"urn:z\" xmlns:a=\"urn:a\" xmlns=\"urn:d\"><z:e a:f=\"1\"/><e/></t>",
      "<t xml:lang=\"en\" xml:space=\"preserve\" id=\"x\"><u xml:id=\"y\">text</u></t>",
      "<t><!-- a comment -->one<![CDATA[ <cdata> & ]]>two<!-- another --><u/>three</t>",
      "<sp:signedPayload xmlns:sp=\"urn:sp\" xmlns:xsd=\"urn:m\"><sp:signatures/>"
      "<sp:signedPayloadData id=\"d-1\"><xsd:message><t>text\r\nwith\rbreaks\n</t></xsd:message></sp:signedPayloadData></sp:signedPayload>",
      "<t>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80</t>",
      "<t attr=\"\"><a/><b></b>  </t>",
      "<r xmlns:a=\"urn:same\" xmlns:b=\"urn:same\"><t a:x=\"1\" b:y=\"2\" b:a=\"3\"/></r>",
      // One attribute name through two prefixes of one namespace: the later one first.
      "<r xmlns:a=\"urn:same\" xmlns:b=\"urn:same\"><t a:y=\"1\" b:y=\"2\" b:a=\"3\"/></r>",
      // The default namespace undeclared above the subtree, and again inside it.
      "<r xmlns=\"urn:d\"><a xmlns=\"\"><b><t><u/></t></b></a></r>",
      "<r xmlns=\"urn:d\"><a xmlns=\"\"><t><c xmlns=\"urn:e\"><d xmlns=\"\"><e/><f xmlns=\"urn:e\"/></d></c><g/></t></a></r>",
      "<p:r xmlns:p=\"urn:p\" xmlns=\"urn:d\"><p:t><u xmlns=\"\"><p:v><w/></p:v></u><x/></p:t></p:r>",
  };
  std::vector<std::string> texts(std::begin(documents), std::end(documents));
  // Prefixes declared again on every level, some with the same name and some
  // with another, used on elements and attributes down a deep path and on
  // siblings beside it.
  std::string deep = "<t xmlns:q=\"urn:q\">";
  for (int level = 0; level < 20; ++level) {
    deep += "<q:e";
    for (int p = 0; p < 12; ++p) {
      const std::string name = p % 3 == 0 ? "urn:same:" + std::to_string(p) : "urn:" + std::to_string(level) + ":" + std::to_string(p);
      deep += " xmlns:p" + std::to_string(p) + "=\"" + name + "\"";
    }
    if (level % 7 == 0) {
      deep += " xmlns=\"urn:default:" + std::to_string(level) + "\"";
    } else if (level % 11 == 0) {
      deep += " xmlns=\"\"";
    }
    for (int p = level % 4; p < 12; p += 2) deep += " p" + std::to_string(p) + ":a=\"" + std::to_string(level) + "\"";
    deep += "><s" + std::to_string(level % 5) + (level % 2 == 0 ? " p1:b=\"x\"/>" : "/>");
  }
  for (int level = 0; level < 20; ++level) deep += "</q:e>";
  texts.push_back(deep + "</t>");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 200));
    XmlDocPtr doc = Parse(text);
    ASSERT_TRUE(doc);
    xmlNode* top = Top(doc.get());
    ASSERT_TRUE(sec::CanWriteExclusiveCanonical(top));
    EXPECT_EQ(Streamed(top), LibraryCanonical(top));
  }
  // A long text run goes out in pieces that join to the same octets.
  XmlDocPtr doc = Parse("<t>" + bigText + "&amp;" + bigText + "</t>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(Streamed(Top(doc.get())), LibraryCanonical(Top(doc.get())));
}

// The sink never receives more than the limit: past it the writer stops and
// says so.
TEST(ExclusiveCanonical, StopsAtItsLimit) {
  XmlDocPtr doc = Parse("<t xmlns:a=\"urn:a\"><a:u a:x=\"1\">" + std::string(100000, 'x') + "</a:u><v/></t>");
  ASSERT_TRUE(doc);
  const std::string whole = Streamed(Top(doc.get()));
  for (const uint64_t limit : {uint64_t{0}, uint64_t{10}, uint64_t{70000}, uint64_t{whole.size() - 1}}) {
    std::string out;
    EXPECT_FALSE(sec::WriteExclusiveCanonical(Top(doc.get()), [&out](std::string_view piece) { out.append(piece); }, limit))
        << limit;
    EXPECT_LE(out.size(), limit);
    EXPECT_EQ(whole.compare(0, out.size(), out), 0) << limit;
  }
  std::string out;
  EXPECT_TRUE(sec::WriteExclusiveCanonical(Top(doc.get()), [&out](std::string_view piece) { out.append(piece); },
                                           whole.size()));
  EXPECT_EQ(out, whole);
}

TEST(ExclusiveCanonical, LeavesToTheLibraryWhatItDoesNotWrite) {
  const char* const documents[] = {
      "<t><?pi data?></t>",
      "<t xmlns:r=\"relative/name\"><r:u/></t>",
      "<t xmlns:q='urn:&quot;quoted'><q:u/></t>",
      // The library fails on a relative namespace name anywhere in the document.
      "<e:Envelope xmlns:e=\"h\"><e:Body><t><x/></t></e:Body></e:Envelope>",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    XmlDocPtr doc = Parse(text);
    ASSERT_TRUE(doc);
    EXPECT_FALSE(sec::CanWriteExclusiveCanonical(Top(doc.get())));
  }
}

}  // namespace
}  // namespace velora
