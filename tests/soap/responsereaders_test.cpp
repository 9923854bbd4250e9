/*
 * Checks the readers that turn flattened "path=value" lines into delivery-response and ELS
 * interaction records, the builder that wraps a SOAP message as mail text, and the per-user client
 * folder paths. Input lines come either from TextParseValues over an XML body or straight from
 * vectors and strings. A line's bracketed index picks the record and the key after it picks the
 * field. The mail tests check header order, where long bodies are broken and that header values
 * lose control characters. The folder cases run under a ScopedHome, so each expected path starts
 * at home.path().
 */
#include "soap/responsereaders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/common.h"
#include "support.h"
#include "xml/textxml.h"

namespace velora {
namespace {

// The XML route: TextParseValues with kTvoAll flattens the body into indexed lines, and
// IterateDeliveryResponses groups them by response element. Two response elements give two
// records; the second carries only its invocationId and responseClass.
TEST(ResponseReaders, DeliveryResponsesFromAFlattenedRequest) {
  // A transport-deliver body as the server flattens it.
  const std::string body =
      "<env:Body><trd:deliver xmlns:trd=\"urn:trd\">"
      "<response><metadata><transportResponseTime>2024-01-01T00:00:00Z</transportResponseTime>"
      "<invocationId>urn:uuid:1</invocationId><responseId>urn:uuid:r1</responseId>"
      "<sourceOrganisation>src</sourceOrganisation><serviceCategory>cat</serviceCategory>"
      "<receiverOrganisation>8003621234567892</receiverOrganisation>"
      "<senderOrganisation>8003629900000015</senderOrganisation></metadata>"
      "<deliveryResponse><responseClass>Success</responseClass><responseCode>OK</responseCode>"
      "<message>Accepted</message><digestValue>abc=</digestValue></deliveryResponse></response>"
      "<response><metadata><invocationId>urn:uuid:2</invocationId></metadata>"
      "<deliveryResponse><responseClass>Error</responseClass></deliveryResponse></response>"
      "</trd:deliver></env:Body>";
  TSMDTransportDeliveryRequests records = IterateDeliveryResponses(TextParseValues(body, kTvoAll));
  ASSERT_EQ(records.size(), 2u);
  const TSMDTransportDeliveryRequest& first = records[0];
  EXPECT_EQ(first.transportResponseTime, "2024-01-01T00:00:00Z");
  EXPECT_EQ(first.invocationId, "urn:uuid:1");
  EXPECT_EQ(first.responseId, "urn:uuid:r1");
  EXPECT_EQ(first.sourceOrganisation, "src");
  EXPECT_EQ(first.serviceCategory, "cat");
  EXPECT_EQ(first.receiverOrganisation, "8003621234567892");
  EXPECT_EQ(first.senderOrganisation, "8003629900000015");
  EXPECT_EQ(first.deliveryResponse.responseClass, "Success");
  EXPECT_EQ(first.deliveryResponse.responseCode, "OK");
  EXPECT_EQ(first.deliveryResponse.messagetext, "Accepted");
  EXPECT_EQ(first.deliveryResponse.digestValue, "abc=");
  // The body has no final element, so finalResponse keeps its default.
  EXPECT_FALSE(first.finalResponse);
  EXPECT_EQ(records[1].invocationId, "urn:uuid:2");
  EXPECT_EQ(records[1].deliveryResponse.responseClass, "Error");
}

// Each row gives the input lines, the record count they must produce, which record to inspect and,
// through a pointer to member, which string field must hold the expected value.
TEST(ResponseReaders, IndicesAndKeyOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    size_t records;
    size_t record;
    // Pointer to a string member, so one loop can check a different field per row with
    // records[c.record].*c.field.
    std::string TSMDTransportDeliveryRequest::*field;
    const char* value;
  } cases[] = {
      {"two indices, two records",
       {"response[0].transportResponseTime=t0", "response[1].transportResponseTime=t1"},
       2,
       1,
       &TSMDTransportDeliveryRequest::transportResponseTime,
       "t1"},
      {"no index fills record 0",
       {"x.Response.invocationId=i", "RESPONSE.responseId=r"},
       1,
       0,
       &TSMDTransportDeliveryRequest::responseId,
       "r"},
      {"lines without the marker are ignored",
       {"metadata.invocationId=ignored"},
       1,
       0,
       &TSMDTransportDeliveryRequest::invocationId,
       ""},
      {"an index back continues the last record",
       {"response[0].invocationId=a", "response[2].invocationId=c", "response[1].responseId=b"},
       3,
       2,
       &TSMDTransportDeliveryRequest::responseId,
       "b"},
      {"an earlier key wins within one name",
       {"response[0].serviceCategory.senderOrganisation=x"},
       1,
       0,
       &TSMDTransportDeliveryRequest::serviceCategory,
       "x"},
      {"the value runs from the first \"=\"",
       {"response[0].invocationId=a=b"},
       1,
       0,
       &TSMDTransportDeliveryRequest::invocationId,
       "a=b"},
      {"an index a peer inflates is bounded by the lines",
       {"response[999999999999].invocationId=x", "response[2147483647].responseId=y"},
       3,
       2,
       &TSMDTransportDeliveryRequest::responseId,
       "y"},
  };
  // Worked cases from the table: the "response" marker matches in any case ("Response",
  // "RESPONSE"); indices 0 then 2 make three records, and a later [1] writes into record 2; two
  // lines with indices near 10^12 and 2^31 give three records, not billions;
  // "serviceCategory.senderOrganisation" fills serviceCategory; "a=b" keeps everything after the
  // first "=".
  for (const auto& c : cases) {
    TSMDTransportDeliveryRequests records = IterateDeliveryResponses(c.lines);
    ASSERT_EQ(records.size(), c.records) << c.what;
    // On failure the streamed row text names the case.
    EXPECT_EQ(records[c.record].*c.field, c.value) << c.what;
  }
  // Message and code each keep their own line's value.
  TSMDTransportDeliveryRequests records = IterateDeliveryResponses(
      std::vector<std::string>{"response[0].deliveryResponse[0].responseCode=OK",
                               "response[0].deliveryResponse[0].message=Accepted"});
  // Nested deliveryResponse[0] indices still land in record 0's single deliveryResponse, and each
  // of the two lines fills its own field.
  EXPECT_EQ(records[0].deliveryResponse.responseCode, "OK");
  EXPECT_EQ(records[0].deliveryResponse.messagetext, "Accepted");
  // Empty input still yields one empty record, as does input whose lines all lack the marker.
  EXPECT_EQ(IterateDeliveryResponses(std::string_view()).size(), 1u);
}

// Each interaction index makes one record. The trailing creationTime line has no interaction
// marker and is dropped, so two records remain. certRef and QualifiedCertRef keys fill the nested
// structs, with Type stored in tType.
TEST(ResponseReaders, ElsInteractions) {
  const std::string lines =
      "metadata[0].routeRecord[0].interaction[0].target=urn:a\r\n"
      "metadata[0].routeRecord[0].interaction[0].serviceCategory=cat\r\n"
      "metadata[0].routeRecord[0].interaction[0].serviceInterface=http://if\r\n"
      "metadata[0].routeRecord[0].interaction[0].serviceEndpoint=https://a:21443/smd\r\n"
      "metadata[0].routeRecord[0].interaction[0].serviceProvider=http://ns/id/8003\r\n"
      "metadata[0].routeRecord[0].interaction[0].certRef[0].useQualifier=S\r\n"
      "metadata[0].routeRecord[0].interaction[0].certRef[0].QualifiedCertRef[0].Type=K\r\n"
      "metadata[0].routeRecord[0].interaction[0].certRef[0].QualifiedCertRef[0].Value=00 ab\r\n"
      "metadata[0].routeRecord[0].interaction[1].serviceEndpoint=https://b/tr\r\n"
      "metadata[0].routeRecord[0].interaction[1].target.serviceEndpoint=both\r\n"
      "metadata[0].creationTime=ignored\r\n";
  // The input is one CRLF-separated string rather than a vector of lines.
  TELSInteractions records = IterateELSInteracations(lines);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "urn:a");
  EXPECT_EQ(records[0].serviceCategory, "cat");
  EXPECT_EQ(records[0].serviceInterface, "http://if");
  EXPECT_EQ(records[0].serviceEndpoint, "https://a:21443/smd");
  EXPECT_EQ(records[0].serviceProvider, "http://ns/id/8003");
  EXPECT_EQ(records[0].certRef.useQualifier, "S");
  EXPECT_EQ(records[0].certRef.QualifiedCertRef.tType, "K");
  EXPECT_EQ(records[0].certRef.QualifiedCertRef.Value, "00 ab");
  EXPECT_EQ(records[1].serviceEndpoint, "https://b/tr");
  EXPECT_EQ(records[1].target, "both");  // "target" comes first in the key order
}

// The message is a 300-character run, a tag whose quoted attribute value contains ">", another
// 300-character run, and 100 more characters before the closing tags. The assertions pin down
// where the body may be broken.
TEST(ResponseReaders, MailText) {
  const std::string message = "<env:Envelope xmlns:env=\"urn:e\">" + std::string(300, 'a') +
                              "<x a=\"q>" + std::string(300, 'b') + "\">" + std::string(100, 'c') +
                              "</x></env:Envelope>";
  // From the expected headers: the id feeds message-id and Subject, "8003" feeds x-smd-sender,
  // "box@host" feeds To and "smd@host" feeds From.
  std::string eml = ConvertSMDtoEML(message, "urn:uuid:ID", "8003", "box@host", "smd@host");
  std::vector<std::string> lines = SplitLines(eml);
  // 11 = nine header lines, the blank separator and at least one body line.
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Content-Type: application/soap+xml;");
  EXPECT_EQ(lines[1], "Content-Transfer-Encoding: 7bit");
  EXPECT_EQ(lines[2], "Content-Disposition: attachment; filename: \"soap12.xml\"");
  EXPECT_EQ(lines[3], "From: smd@host");
  EXPECT_EQ(lines[4], "message-id: urn:uuid:ID");
  EXPECT_EQ(lines[5], "Subject: SMD Send (\"urn:uuid:ID\")");
  // The date varies between runs, so only its prefix is compared.
  EXPECT_EQ(lines[6].rfind("Date: ", 0), 0u);
  EXPECT_EQ(lines[7], "To: box@host");
  EXPECT_EQ(lines[8], "x-smd-sender: 8003");
  EXPECT_EQ(lines[9], "");
  // Breaks only after tag ends: never inside the quoted attribute value.
  std::string body;
  // Joining the body lines without separators must give back the message exactly, so breaking only
  // inserts CRLFs and drops nothing.
  for (size_t i = 10; i < lines.size(); ++i) body += lines[i];
  EXPECT_EQ(body, message);
  EXPECT_EQ(lines[10], "<env:Envelope xmlns:env=\"urn:e\">");
  EXPECT_EQ(lines[11], std::string(300, 'a') + "<x a=\"q>" + std::string(300, 'b') + "\">");
  // Checked on the raw text rather than on SplitLines: the first CRLF after the blank line falls
  // straight after the Envelope start tag.
  EXPECT_EQ(eml.substr(eml.find("\r\n\r\n") + 4).find("\r\n"), lines[10].size());

  // No ">" at all: one line however long.
  std::string plain(600, 'z');
  // 600 characters with no ">" stay one body line: 9 headers + blank + 1 = 11 lines.
  std::string flat = ConvertSMDtoEML(plain, "i", "s", "t", "f");
  EXPECT_EQ(flat.substr(flat.size() - 600), plain);
  EXPECT_EQ(SplitLines(flat).size(), 11u);
  // Short messages and the message's own line ends stay as they are.
  EXPECT_EQ(SplitLines(ConvertSMDtoEML("<a>\r\n<b/></a>", "i", "s", "t", "f")).back(), "<b/></a>");
}

// Peer-supplied ids and names cannot add header lines to the mail text.
TEST(ResponseReaders, MailHeadersTakeNoControlCharacters) {
  // Each case puts CR, LF, tab or NUL into a different argument of ConvertSMDtoEML.
  struct Case {
    const char* what;
    std::string id, sender, to, from;
  } cases[] = {
      {"CR LF in the invocation id", "urn:uuid:1\r\nBcc: thief@evil", "8003", "t@h", "f@h"},
      {"LF in the sender", "i", "8003\nX-Injected: 1", "t@h", "f@h"},
      {"CR in To", "i", "s", "t@h\rCc: x@evil", "f@h"},
      {"tab and NUL in From", "i", "s", "t@h", std::string("f@h\t\0x", 6)},
  };
  for (const auto& c : cases) {
    std::string eml = ConvertSMDtoEML("<a/>", c.id, c.sender, c.to, c.from);
    // Keeps the text up to and including the CRLF that ends the last header, so SplitLines must
    // find exactly nine header lines.
    std::string headers = eml.substr(0, eml.find("\r\n\r\n") + 2);
    std::vector<std::string> lines = SplitLines(headers);
    EXPECT_EQ(lines.size(), 9u) << c.what << "\n" << headers;
    for (const auto& l : lines) {
      // Every byte must be at least 0x20, so tab and NUL are removed as well as CR and LF.
      for (char ch : l) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << c.what << ": " << l;
    }
  }
  std::string eml = ConvertSMDtoEML("<a/>", "urn:uuid:1\r\nBcc: thief@evil", "s", "t", "f");
  // Control characters are dropped rather than replaced: the id becomes the single header line
  // "urn:uuid:1Bcc: thief@evil".
  EXPECT_NE(eml.find("message-id: urn:uuid:1Bcc: thief@evil\r\n"), std::string::npos);
}

// From the cases: the user name is lower-cased; a leading "urn:uuid:" is dropped in any case and
// the next four characters (or fewer) name the folder, as in "abcd1234-0000" to "abcd" and "ef" to
// "ef"; "/" becomes "_" and a bare ".." becomes "_", so "../../etc" maps to ".._.._etc".
TEST(ResponseReaders, ClientFolders) {
  test::ScopedHome home;
  struct Case {
    const char* user;
    const char* id;
    std::string sent;
  } cases[] = {
      {"Clinic01", "urn:uuid:abcd1234-0000", home.path() + "clinic01/sent/abcd/"},
      {"clinic01", "URN:UUID:ef", home.path() + "clinic01/sent/ef/"},
      {"clinic01", "1234abcd", home.path() + "clinic01/sent/1234/"},
      // Names from peers cannot leave the start folder.
      {"../../etc", "urn:uuid:../x", home.path() + ".._.._etc/sent/.._x/"},
      {"..", "..", home.path() + "_/sent/_/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientSentFolder(c.user, c.id), c.sent) << c.user;
  // The outbox path takes the lower-cased user name and ignores the id.
  EXPECT_EQ(ClientOutbound("Clinic01", "anything"), home.path() + "clinic01/outbox/");
}

}  // namespace
}  // namespace velora
