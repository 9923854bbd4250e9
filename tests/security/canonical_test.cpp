// The streaming exclusive canonical form: byte for byte what the XML
// library's canonicalizer writes for the same subtree, and refusal of what it
// leaves to the library.
#include <gtest/gtest.h>

#include <string>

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
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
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
