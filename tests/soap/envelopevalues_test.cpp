// Values read from a parsed envelope: the MessageID from the Header, whole;
// the Body's elements as the text scanner's input, each value on one line.
#include "soap/envelopevalues.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/common.h"
#include "soap/responsereaders.h"
#include "xml/textxml.h"
#include "xml/xmldoc.h"

namespace velora {
namespace {

const std::string kUuid = "0F8FAD5B-D9CB-469F-a165-70867728950e";

// Builds the envelope text around the given Header and Body contents, declaring the env and wsa
// prefixes on the root. envelopeNs defaults to the SOAP 1.2 namespace; passing another namespace
// builds an envelope of another SOAP version with the same shape.
std::string Envelope(const std::string& header, const std::string& body,
                     const std::string& envelopeNs = "http://www.w3.org/2003/05/soap-envelope") {
  return "<env:Envelope xmlns:env=\"" + envelopeNs + "\" xmlns:wsa=\"http://www.w3.org/2005/08/addressing\">"
         "<env:Header>" + header + "</env:Header><env:Body>" + body + "</env:Body></env:Envelope>";
}

// Each row pairs an input with what UrnUuidValue must return, an empty string meaning refused.
// White space around the value is trimmed and the prefix matches in any case. Anything after the
// UUID (a line break, a space, one more digit, a NUL), anything before the prefix, a missing or
// broken prefix, braces, a wrong separator or a non-hex digit is refused. The UUID comes back with
// its case as written.
TEST(EnvelopeValues, UrnUuidValueTakesTheWholeValue) {
  struct {
    std::string value;
    std::string uuid;  // empty: refused
  } rows[] = {
      {"urn:uuid:" + kUuid, kUuid},
      {"URN:Uuid:" + kUuid, kUuid},
      {" \r\n\turn:uuid:" + kUuid + "\n ", kUuid},  // white space around it
      {"urn:uuid:" + kUuid + "\n../../x", ""},       // a second line
      {"urn:uuid:" + kUuid + "\r../../x", ""},
      {"urn:uuid:" + kUuid + " x", ""},
      {"urn:uuid:" + kUuid + "0", ""},
      {"urn:uuid:" + kUuid.substr(1), ""},
      {"x urn:uuid:" + kUuid, ""},
      {kUuid, ""},  // the prefix is required
      {"urn\x1auuid:" + kUuid, ""},
      {"urn:uuid:{" + kUuid.substr(1) + "}", ""},
      {"urn:uuid:0F8FAD5B_D9CB-469F-A165-70867728950E", ""},
      {"urn:uuid:0F8FAD5G-D9CB-469F-A165-70867728950E", ""},
      {"urn:uuid:" + kUuid + std::string(1, '\0'), ""},
      {"", ""},
  };
  // The input is streamed into the failure message so a failing row names itself.
  for (const auto& row : rows) EXPECT_EQ(UrnUuidValue(row.value), row.uuid) << row.value;
}

// A MessageID is read as the parser reads it: CDATA, comments and character
// references do not cut it short, and only the Header's one element counts.
TEST(EnvelopeValues, TheMessageIdOfTheHeaderWhole) {
  // plain is reused: written twice it gives the Header two MessageIDs, and placed in the Body it
  // gives one outside the Header.
  const std::string plain = "<wsa:MessageID>urn:uuid:" + kUuid + "</wsa:MessageID>";
  struct {
    const char* name;
    std::string header;
    std::string body;
    // nullopt means EnvelopeMessageID must refuse. Otherwise this is the decoded text, trimmed
    // only at its ends, so a &#10; inside stays a line break.
    std::optional<std::string> value;
  } rows[] = {
      {"plain", plain, "", "urn:uuid:" + kUuid},
      {"white space around", "<wsa:MessageID>\n  urn:uuid:" + kUuid + "\n</wsa:MessageID>", "", "urn:uuid:" + kUuid},
      {"CDATA", "<wsa:MessageID><![CDATA[urn:uuid:" + kUuid + "]]></wsa:MessageID>", "", "urn:uuid:" + kUuid},
      {"split by a comment", "<wsa:MessageID>urn:uuid:<!-- x -->" + kUuid + "</wsa:MessageID>", "",
       "urn:uuid:" + kUuid},
      {"character references", "<wsa:MessageID>urn:uuid:&#x30;F8FAD5B&#45;" + kUuid.substr(9) + "</wsa:MessageID>", "",
       "urn:uuid:" + kUuid},
      {"a second line", "<wsa:MessageID>urn:uuid:" + kUuid + "&#10;../../x</wsa:MessageID>", "",
       "urn:uuid:" + kUuid + "\n../../x"},
      {"a child element", "<wsa:MessageID>urn:uuid:" + kUuid + "<b/></wsa:MessageID>", "", std::nullopt},
      {"twice", plain + plain, "", std::nullopt},
      {"only in the Body", "", plain, std::nullopt},
      {"inside another header block", "<x:Relay xmlns:x=\"urn:x\">" + plain + "</x:Relay>", "", std::nullopt},
      {"another namespace", "<m:MessageID xmlns:m=\"urn:x\">urn:uuid:" + kUuid + "</m:MessageID>", "", std::nullopt},
  };
  // SCOPED_TRACE tags each failing expectation with the row's name.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const XmlDocPtr doc = ParseXml(Envelope(row.header, row.body));
    EXPECT_EQ(EnvelopeMessageID(doc.get()), row.value);
  }
  // Chains the two readers: the Header's value goes to UrnUuidValue, which strips urn:uuid: and
  // returns kUuid. The dereference needs a value, which the "plain" row shows there is.
  const std::string uuid = UrnUuidValue(*EnvelopeMessageID(ParseXml(Envelope(plain, "")).get()));
  EXPECT_EQ(uuid, kUuid);

  // Not a SOAP 1.2 envelope, or one with two Headers: nothing.
  EXPECT_EQ(EnvelopeMessageID(ParseXml(Envelope(plain, "", "http://schemas.xmlsoap.org/soap/envelope/")).get()),
            std::nullopt);
  // The second Header is an empty env:Header inserted just before env:Body in a copy of the text.
  // The position comes from twoHeaders, whose content the copy shares.
  const std::string twoHeaders = Envelope(plain, "");
  EXPECT_EQ(EnvelopeMessageID(
                ParseXml(std::string(twoHeaders).insert(twoHeaders.find("<env:Body>"), "<env:Header/>")).get()),
            std::nullopt);
  // A null document gives nullopt, not a crash.
  EXPECT_EQ(EnvelopeMessageID(nullptr), std::nullopt);
}

// The Header holds a planted m:metadata/m:id in the same namespace. Every search below starts at
// the Body, so it must never be found.
TEST(EnvelopeValues, ElementsOfTheBodyAlone) {
  const std::string planted = "<m:metadata xmlns:m=\"urn:m\"><m:id>planted</m:id></m:metadata>";
  const XmlDocPtr doc = ParseXml(Envelope(
      planted, "<a xmlns:m=\"urn:m\"><m:metadata><m:id>first</m:id><m:metadata><m:id>inner</m:id></m:metadata>"
               "</m:metadata><m:id>loose</m:id></a>"));
  const xmlNode* body = SoapEnvelopePart(doc.get(), "Body");
  ASSERT_NE(body, nullptr);
  // Matches come at any depth in document order: first, then inner from the nested metadata, then
  // loose directly under a. That makes three, and none of them is the Header's planted id.
  const auto all = DescendantElements(body, "id", "urn:m");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(ElementTextValue(all[0]), "first");
  EXPECT_EQ(ElementTextValue(all[1]), "inner");
  EXPECT_EQ(ElementTextValue(all[2]), "loose");
  // The outer metadata and the one nested inside it both count, giving two.
  const auto metadata = DescendantElements(body, "metadata", "urn:m");
  ASSERT_EQ(metadata.size(), 2u);
  // ChildElements looks one level down only. The outer metadata has one direct id, "first";
  // "inner" belongs to the nested metadata.
  const auto ids = ChildElements(metadata[0], "id", "urn:m");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ElementTextValue(ids[0]), "first");
  // An element with element children has no text value, so the result is nullopt and not the
  // joined text.
  EXPECT_EQ(ElementTextValue(metadata[0]), std::nullopt);  // holds elements
  // The local name alone is not enough: the namespace must match as well.
  EXPECT_TRUE(ChildElements(metadata[0], "id", "urn:other").empty());
}

// The scanner's input keeps every value whole on its own line: a value with
// line breaks cannot add a line, CDATA and comments cannot hide a tag.
TEST(EnvelopeValues, ValueScanXmlKeepsEachValueOnItsLine) {
  // The root carries an attribute. Its children hold a value with encoded CR and LF, CDATA full of
  // markup characters, a comment around a tag next to a processing instruction, an empty element,
  // and an element in no namespace.
  const XmlDocPtr doc = ParseXml(
      "<r:root xmlns:r=\"urn:r\" a=\"1\"><r:id>urn:uuid:x&#10;r[0].forged=1&#13;</r:id>"
      "<r:text><![CDATA[a < b & c]]></r:text><r:gap>x<!-- <r:forged>1</r:forged> -->y<?pi z?></r:gap>"
      "<r:empty/><n>plain</n></r:root>");
  // Expected scan: attributes and namespace declarations are dropped and line breaks in text
  // become spaces. CDATA text is escaped, comments and processing instructions vanish so x and y
  // join, and an empty element is written as a start and an end tag.
  const std::string scan = ValueScanXml(xmlDocGetRootElement(doc.get()));
  EXPECT_EQ(scan,
            "<r:root><r:id>urn:uuid:x r[0].forged=1 </r:id><r:text>a &lt; b &amp; c</r:text><r:gap>xy</r:gap>"
            "<r:empty></r:empty><n>plain</n></r:root>");
  // TextParseValues turns the scan into name=value lines keyed by element path, such as
  // root[0].id. ValueFor fetches one value by its path.
  const std::vector<std::string> lines = SplitLines(TextParseValues(scan, kTvoAll));
  EXPECT_EQ(ValueFor(lines, "root[0].id"), "urn:uuid:x r[0].forged=1 ");
  // No element path root[0].forged exists. The text inside the id stayed on the id's line, and the
  // tag inside the comment was removed.
  EXPECT_EQ(ValueFor(lines, "root[0].forged"), "");
  EXPECT_EQ(ValueFor(lines, "root[0].gap"), "xy");
  EXPECT_EQ(ValueFor(lines, "root[0].n"), "plain");
  // Every line that mentions "forged" is counted: there must be exactly one, and it must be the id
  // line.
  int forged = 0;
  for (const std::string& line : lines) {
    if (line.find("forged") == std::string::npos) continue;
    ++forged;
    EXPECT_EQ(line.rfind("root[0].id=", 0), 0u) << line;
  }
  EXPECT_EQ(forged, 1);
  EXPECT_EQ(ValueScanXml(nullptr), "");
}

// Line breaks between elements (a pretty-printed request) change no value
// the readers take from the scanner's lines.
TEST(EnvelopeValues, LayoutBetweenElementsChangesNoValue) {
  // Two response records. The first has metadata, a delivery response and a message with an
  // encoded CR LF; the second has only an invocationId.
  const std::string compact =
      "<trd:deliver xmlns:trd=\"urn:trd\" xmlns:trsp=\"urn:trsp\"><trd:response><trsp:metadata>"
      "<trsp:invocationId>urn:uuid:" + kUuid + "</trsp:invocationId>"
      "<trsp:senderOrganisation>urn:x:1</trsp:senderOrganisation></trsp:metadata>"
      "<trsp:deliveryResponse><trsp:responseClass>Error</trsp:responseClass>"
      "<trsp:message>could not&#13;&#10;be read</trsp:message></trsp:deliveryResponse></trd:response>"
      "<trd:response><trsp:metadata><trsp:invocationId>urn:uuid:2</trsp:invocationId></trsp:metadata>"
      "</trd:response></trd:deliver>";
  // pretty puts a CR LF and four spaces between each '>' and the '<' after it, so only white space
  // between elements differs from compact.
  std::string pretty;
  for (const char c : compact) {
    if (c == '<' && !pretty.empty() && pretty.back() == '>') pretty += "\r\n    ";
    pretty += c;
  }
  // Both layouts must give the same records through the same chain: scan, parse values, split
  // lines, iterate responses.
  for (const std::string& xml : {compact, pretty}) {
    const XmlDocPtr doc = ParseXml(xml);
    const auto records =
        IterateDeliveryResponses(SplitLines(TextParseValues(ValueScanXml(xmlDocGetRootElement(doc.get())), kTvoAll)));
    ASSERT_EQ(records.size(), 2u) << xml;
    // Trim strips the surrounding white space of values read from the lines. After that, both
    // layouts yield exactly the compact values.
    EXPECT_EQ(Trim(records[0].invocationId), "urn:uuid:" + kUuid);
    EXPECT_EQ(UrnUuidValue(records[0].invocationId), kUuid);
    EXPECT_EQ(Trim(records[0].senderOrganisation), "urn:x:1");
    EXPECT_EQ(Trim(records[0].deliveryResponse.responseClass), "Error");
    // The message is compared untrimmed: its CR LF became two spaces in the scan, and the layout
    // added nothing to it.
    EXPECT_EQ(records[0].deliveryResponse.messagetext, "could not  be read");
    EXPECT_EQ(Trim(records[1].invocationId), "urn:uuid:2");
  }
}

}  // namespace
}  // namespace velora
