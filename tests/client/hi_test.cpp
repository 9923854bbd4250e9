// HI Service exchanges read back: outcome classification and the log line
// for every kind of reply, the HPI-Os and result fields reported, the hourly
// lookup log on disk, and the grid rows.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/hilookup.h"
#include "client/hiresponse.h"
#include "common/common.h"
#include "support.h"

namespace velora {
namespace {

// Separates the request from the response inside one logged exchange; Exchange places it between
// them and the reader splits on it.
const std::string kMarker = "<!-- END OF REQUEST, RESPONSE TO FOLLOW-->";
// Opens the SOAP 1.2 envelope shared by the request and every reply, binding env, wsa, cce and
// qid; each user adds the rest and the closing tag.
const std::string kEnvelope =
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" "
    "xmlns:cce=\"http://ns.electronichealth.net.au/hi/xsd/common/CommonCoreElements/3.0\" "
    "xmlns:qid=\"http://ns.electronichealth.net.au/hi/xsd/common/QualifiedIdentifier/3.0\">";
// The WS-Addressing action of a directory search. The tests expect the reader to report it as the
// bare operation name searchHIProviderDirectoryForOrganisation, both in column 1 and from
// Action().
const std::string kSearchAction =
    "http://ns.electronichealth.net.au/hi/svc/ProviderSearchHIProviderDirectoryForOrganisation/3.2.0/"
    "ProviderSearchHIProviderDirectoryForOrganisationPortType/searchHIProviderDirectoryForOrganisationRequest";

// A signed-looking request as the templates build it.
std::string Request(const std::string& action = kSearchAction) {
  // The request sits inside a marlohi:LOGENTRY. Its MessageID REQ-1 is what replies relate to, the
  // qid:id testuser becomes column 2 and the cce:created time becomes column 0.
  return "<marlohi:LOGENTRY xmlns:marlohi=\"http://ns.velora-smd.com.au/log/\">" + kEnvelope +
         "<env:Header><wsa:Action>" + action +
         "</wsa:Action><wsa:MessageID>urn:uuid:REQ-1</wsa:MessageID>"
         "<cce:user id=\"user-1\"><qid:qualifier>http://velora-smd.com.au/id/localpassword/userid/1.0"
         "</qid:qualifier><qid:id>testuser</qid:id></cce:user>"
         "<cce:timestamp id=\"timestamp-1\"><cce:created>2024-05-01T01:02:03.456Z</cce:created>"
         "</cce:timestamp></env:Header><env:Body id=\"body-1\"><x/></env:Body></env:Envelope>";
}

// A reply header whose MessageID, RelatesTo and productVersion fill columns 6 to 8 on success or
// not found. relatesTo is a parameter so that a test can put tabs and line breaks into a peer
// value.
std::string ReplyHeader(const std::string& relatesTo = "urn:uuid:REQ-1") {
  return "<env:Header><wsa:MessageID>urn:uuid:REP-1</wsa:MessageID><wsa:RelatesTo>" + relatesTo +
         "</wsa:RelatesTo><cce:product><cce:productVersion>3.2.0</cce:productVersion></cce:product>"
         "</env:Header>";
}

// Adds one directory entry per HPI-O given, each with a linked organisation whose HPI-O must never
// be reported. An empty list gives a result with no entries, which reads as not found.
std::string SearchReply(const std::vector<std::string>& hpios, const std::string& relatesTo = "urn:uuid:REQ-1") {
  std::string entries;
  for (const auto& h : hpios) {
    entries += "<so:organisationProviderDirectoryEntries><so:hpioNumber>http://ns.electronichealth.net.au/id/hi/"
               "hpio/1.0/" + h + "</so:hpioNumber><so:linkedOrganisations><plt:hpioNumber>"
               "http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003620000000000</plt:hpioNumber>"
               "</so:linkedOrganisations></so:organisationProviderDirectoryEntries>";
  }
  return kEnvelope + ReplyHeader(relatesTo) +
         "<env:Body><tns:searchHIProviderDirectoryForOrganisationResponse xmlns:tns=\"urn:svc\" "
         "xmlns:so=\"http://ns.electronichealth.net.au/hi/xsd/providermessages/SearchOrganisation/3.2.0\" "
         "xmlns:plt=\"http://ns.electronichealth.net.au/hi/xsd/providercore/LinkedType/3.2.0\">"
         "<so:searchHIProviderDirectoryForOrganisationResult>" + entries +
         "</so:searchHIProviderDirectoryForOrganisationResult>"
         "</tns:searchHIProviderDirectoryForOrganisationResponse></env:Body></env:Envelope>";
}

// A read-organisation reply carrying one HPI-O and status A: a success that yields two summary
// rows.
const std::string kReadReply =
    kEnvelope + ReplyHeader() +
    "<env:Body><tns:readProviderOrganisationResponse xmlns:tns=\"urn:svc\" "
    "xmlns:ro=\"http://ns.electronichealth.net.au/hi/xsd/providermessages/ReadOrganisation/3.2.0\">"
    "<ro:readProviderOrganisationResult><ro:hpioNumber>http://ns.electronichealth.net.au/id/hi/hpio/1.0/"
    "8003629900000015</ro:hpioNumber><ro:status>A</ro:status></ro:readProviderOrganisationResult>"
    "</tns:readProviderOrganisationResponse></env:Body></env:Envelope>";

// A SOAP fault with a reason and one service message. Each of its six fields becomes a name:value
// pair in the error message and in the last column.
const std::string kFaultReply =
    kEnvelope + ReplyHeader() +
    "<env:Body><env:Fault><env:Code><env:Value>env:Receiver</env:Value></env:Code>"
    "<env:Reason><env:Text xml:lang=\"en\">Not authorised</env:Text></env:Reason><env:Detail>"
    "<cce:serviceMessages><cce:highestSeverity>Error</cce:highestSeverity><cce:serviceMessage>"
    "<cce:code>WSE0162</cce:code><cce:severity>Error</cce:severity><cce:reason>Not authorised</cce:reason>"
    "</cce:serviceMessage></cce:serviceMessages></env:Detail></env:Fault></env:Body></env:Envelope>";

// Closes the LOGENTRY opened by Request and records the transport outcome after the reply.
const std::string kTail = "<httpsoutcome>RECEIVED: Without protocol layer errors.</httpsoutcome></marlohi:LOGENTRY>";

// Builds an exchange in the shape the reader expects: request, marker, response, then the tail.
std::string Exchange(const std::string& response, const std::string& request = Request()) {
  return request + kMarker + response + kTail;
}

// Splits a log line on tabs. A trailing tab yields an empty last piece, so six tab-terminated
// columns count as seven.
std::vector<std::string> Columns(const std::string& line) { return SplitString(line, '\t'); }

// A reader without a log writer: classification only.
struct Reader {
  // Test mode lets classification run without a logging thread. The request source and initiating
  // HPI-O given here come back as columns 3 and 4.
  Reader() {
    response.setTestMode(true);
    response.setRequestSource("Desktop Client");
    response.setInitiatingHPIO("8003621234567892");
  }
  // Each read replaces the exchange and returns the log line CheckOutcome builds for it, so one
  // Reader can be reused across exchanges.
  std::string Read(const std::string& exchange) {
    response.setSoapExchange(exchange);
    return response.CheckOutcome();
  }
  tmarloAHIDResponse response;
};

// Every outcome maps to a fixed text; a value outside the enumeration, 42 here, gets the fallback
// text.
TEST(HIResponse, OutcomeTextsAreTheFixedTexts) {
  const std::pair<THIResponseType, const char*> cases[] = {
      {hirSuccess, "OK: Results were received from HI service"},
      {hirFault, "FAULT: The request to the HI service produced Service fault"},
      {hiNotFound, "NOT FOUND: No results were received from the HI service"},
      {hiInternalError, "ERROR: an internal (local) error occurred processing the message response"},
      {hiNonSoapRequest, "ERROR: a request was transmitted that was not properly formatted."},
      {hiNonSoapResponse, "ERROR: a response received did not contain a HI Service message."},
      {hiUnknown, "ERROR: Unknown - likely an error on this computer caused the program to fault."},
      {hiUnauthorisedCert, "CREDENTIALS: The Signing certificate used was not authorised for use with the HI Service"},
      {hiForbidden, "CREDENTIALS: The Signing certificate used was expressly forbidden for use with the HI Service"},
      {static_cast<THIResponseType>(42), "ERROR:Unknown outcome..."},
  };
  for (const auto& [outcome, text] : cases) EXPECT_EQ(getOutcomeText(outcome), text);
}

TEST(HIResponse, EveryKindOfReplyIsClassifiedAndLoggedInTenColumns) {
  // These are HTML refusal pages rather than SOAP: the login-required page is classified as an
  // unauthorised certificate and the forbidden page as a forbidden one.
  const std::string loginRequired = "<html>Login Required\r\nCode: 0x38cf0425\r\nUnauthorized</html>";
  const std::string forbidden = "<html><title>Forbidden</title>Forbidden\r\nCode: 0x38cf0427</html>";
  struct Case {
    const char* name;
    std::string response;
    THIResponseType outcome;
    std::string lastColumn;
  } cases[] = {
      {"two found", SearchReply({"8003621234567892", "8003629900000015"}), hirSuccess,
       "8003621234567892,8003629900000015,"},
      {"one read", kReadReply, hirSuccess, "8003629900000015,"},
      {"none found", SearchReply({}), hiNotFound, "NOT FOUND"},
      {"fault", kFaultReply, hirFault,
       "FAULTValue:env:Receiver;Text:Not authorised;highestSeverity:Error;code:WSE0162;severity:Error;"
       "reason:Not authorised;"},
      {"login required", loginRequired, hiUnauthorisedCert, getOutcomeText(hiUnauthorisedCert)},
      {"forbidden", forbidden, hiForbidden, getOutcomeText(hiForbidden)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Reader per case keeps one case's state out of the next.
    Reader reader;
    const std::vector<std::string> columns = Columns(reader.Read(Exchange(c.response)));
    EXPECT_EQ(reader.response.Outcome(), c.outcome);
    // Every one of these outcomes gives ten columns. The request fields fill columns 0 to 4
    // whatever the reply was, and column 5 stays empty.
    ASSERT_EQ(columns.size(), 10u);
    EXPECT_EQ(columns[0], "2024-05-01T01:02:03.456Z");
    EXPECT_EQ(columns[1], "searchHIProviderDirectoryForOrganisation");
    EXPECT_EQ(reader.response.Action(), "searchHIProviderDirectoryForOrganisation");
    EXPECT_EQ(columns[2], "testuser");
    EXPECT_EQ(columns[3], "Desktop Client");
    EXPECT_EQ(columns[4], "8003621234567892");
    EXPECT_EQ(columns[5], "");
    // Only success and not found take the reply header fields; faults and refusals leave columns 6
    // to 8 empty.
    if (c.outcome == hirSuccess || c.outcome == hiNotFound) {
      EXPECT_EQ(columns[6], "urn:uuid:REP-1");
      EXPECT_EQ(columns[7], "urn:uuid:REQ-1");
      EXPECT_EQ(columns[8], "3.2.0");
    } else {
      EXPECT_EQ(columns[6] + columns[7] + columns[8], "");
    }
    // The last column holds each HPI-O followed by a comma, or NOT FOUND, or FAULT followed by the
    // fault pairs, or the outcome text of a refusal.
    EXPECT_EQ(columns[9], c.lastColumn);
  }
}

// The error message gives each fault field as name:value ending in CRLF, in document order, and a
// fault reports no HPI-Os.
TEST(HIResponse, AFaultGivesOneMessageLinePerField) {
  Reader reader;
  reader.Read(Exchange(kFaultReply));
  EXPECT_EQ(reader.response.ErrorMessage(),
            "Value:env:Receiver\r\nText:Not authorised\r\nhighestSeverity:Error\r\ncode:WSE0162\r\n"
            "severity:Error\r\nreason:Not authorised\r\n");
  EXPECT_EQ(reader.response.HPIOsReported(), "");
}

TEST(HIResponse, RepliesThatAreNotSoapAndRequestsThatAreNot) {
  Reader reader;
  // A reply that is neither SOAP nor a refusal: the line ends after column 6
  // and the reply becomes the message.
  const std::string line = reader.Read(Exchange("<html>Internal Server Error</html>"));
  EXPECT_EQ(reader.response.Outcome(), hiNonSoapResponse);
  EXPECT_EQ(Columns(line).size(), 7u);  // six columns, each followed by a TAB
  EXPECT_EQ(line.back(), '\t');
  EXPECT_NE(reader.response.ErrorMessage().find("Internal Server Error"), std::string::npos);

  // No completion data at all: the connection failed before a reply.
  reader.Read(Request() + kMarker + "<httpsoutcome>Connection error Connection refused</httpsoutcome>");
  EXPECT_EQ(reader.response.Outcome(), hiNonSoapResponse);

  // A request without a SOAP header.
  const std::vector<std::string> columns = Columns(reader.Read(Exchange(SearchReply({"8003621234567892"}),
                                                                        "<garbage/>")));
  // A well-formed reply does not help when the request is not SOAP. The action becomes UNKNOWN,
  // the last column is FAULT- plus the outcome text, and the request itself becomes the error
  // message.
  EXPECT_EQ(reader.response.Outcome(), hiNonSoapRequest);
  ASSERT_EQ(columns.size(), 10u);
  EXPECT_EQ(columns[1], "UNKNOWN");
  EXPECT_EQ(columns[3], "Desktop Client");
  EXPECT_EQ(columns[9], "FAULT-" + getOutcomeText(hiNonSoapRequest));
  EXPECT_EQ(reader.response.ErrorMessage(), "<garbage/>");
}

// A RelatesTo holding a tab and CRLF must not split the line: it still has ten columns and no line
// break anywhere.
TEST(HIResponse, PeerValuesCannotAddColumnsOrLines) {
  Reader reader;
  const std::string line = reader.Read(Exchange(SearchReply({"8003621234567892"}, "urn:a\tinjected\r\nline")));
  EXPECT_EQ(Columns(line).size(), 10u);
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
}

// Only the organisations found are listed, each ending in CRLF, not the linked HPI-O inside each
// entry; a later read replaces the list.
TEST(HIResponse, ReportsOnlyTheOrganisationsFoundNotTheirLinks) {
  Reader reader;
  reader.Read(Exchange(SearchReply({"8003621234567892", "8003629900000015"})));
  EXPECT_EQ(reader.response.HPIOsReported(), "8003621234567892\r\n8003629900000015\r\n");
  reader.Read(Exchange(kReadReply));
  EXPECT_EQ(reader.response.HPIOsReported(), "8003629900000015\r\n");
}

// The summary of a read reply becomes one row per field. The result element is the category,
// hpioNumber turns into the description Hpio Number, and the value keeps the full identifier URI.
TEST(HIResponse, SummaryLinesBecomeGridRows) {
  Reader reader;
  reader.Read(Exchange(kReadReply));
  const std::vector<THIResultRow> rows = FillHIresult(reader.response.HPIOSummary());
  ASSERT_EQ(rows.size(), 2u) << reader.response.HPIOSummary();
  EXPECT_EQ(rows[0].Category, "readProviderOrganisationResult");
  EXPECT_EQ(rows[0].Description, "Hpio Number");
  EXPECT_EQ(rows[0].Value, "http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003629900000015");
  EXPECT_EQ(rows[1].Description, "Status");
  EXPECT_EQ(rows[1].Value, "A");

  // In this hand-made summary, a.b.c gives category b and the text after the tab is the value.
  // Blank lines and lines without = are skipped, and x=Only, with no dot, gives an empty category
  // and only a description.
  const std::vector<THIResultRow> table = FillHIresult("a.b.c=Name\tValue\r\n\r\nno equals\r\nx=Only\r\n");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].Category, "b");
  EXPECT_EQ(table[0].Description, "Name");
  EXPECT_EQ(table[0].Value, "Value");
  EXPECT_EQ(table[1].Category, "");
  EXPECT_EQ(table[1].Description, "Only");
}

// LogEntry puts each column on a line of its own and splits the fault pairs onto lines too; the
// empty columns leave no blank line.
TEST(HIResponse, LogEntryShowsTheColumnsAsLines) {
  Reader reader;
  reader.Read(Exchange(kFaultReply));
  const std::string entry = reader.response.LogEntry();
  EXPECT_NE(entry.find("\r\nsearchHIProviderDirectoryForOrganisation\r\ntestuser\r\nDesktop Client\r\n"
                       "8003621234567892\r\nFAULTValue:env:Receiver\r\nText:Not authorised\r\n"),
            std::string::npos)
      << entry;
  EXPECT_EQ(entry.find("\r\n\r\n"), std::string::npos);
}

// Without a logging thread and outside test mode, setSoapExchange throws. The outcome is
// classified before the throw, so it still reads as not found.
TEST(HIResponse, WithoutALogWriterOnlyTestModeCarriesOn) {
  tmarloAHIDResponse response;
  try {
    response.setSoapExchange(Exchange(SearchReply({})));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Logging thread not assigned, cant continue");
  }
  EXPECT_EQ(response.Outcome(), hiNotFound);
}

// A file that cannot be read gives hiUnknown; a readable one is classified as if its contents had
// been passed in directly.
TEST(HIResponse, ExchangeFiles) {
  test::TempDir dir;
  Reader reader;
  reader.response.setSoapExchangeFile(dir.file("missing.xml"));
  EXPECT_EQ(reader.response.Outcome(), hiUnknown);
  test::WriteFile(dir.file("exchange.xml"), Exchange(SearchReply({"8003621234567892"})));
  reader.response.setSoapExchangeFile(dir.file("exchange.xml"));
  EXPECT_EQ(reader.response.Outcome(), hirSuccess);
}

TEST(HIResponse, TheHourlyLogHasItsHeaderAndOneLinePerExchange) {
  test::ScopedHome home;
  // Log paths hang off the scoped home, with a folder per year and month and a file named by day
  // and hour.
  EXPECT_EQ(HILogFolder(), home.path() + "vlSMDLogs/MARLO_ORVALE_ID_LOGS/");
  EXPECT_EQ(HILogFileName(EncodeDateTime(2024, 5, 1, 7, 30)),
            home.path() + "vlSMDLogs/MARLO_ORVALE_ID_LOGS/202405/01-07-HI.log");
  EXPECT_EQ(HIResponsesFolder(), HILogFolder() + "responses/");

  std::string file;
  {
    tvlLoggingThread logger;
    // Given a logger, the response writes one line per exchange through it.
    tmarloAHIDResponse response(&logger);
    response.setRequestSource("Desktop Client");
    // The hour may turn between the name and the flush: take both.
    const std::string before = HILogFileName(Now());
    response.setSoapExchange(Exchange(SearchReply({"8003621234567892", "8003629900000015"})));
    response.setSoapExchange(Exchange(SearchReply({})));
    // Stopping the logger before reading lets the queued lines reach the file.
    logger.Stop();
    file = FileExists(before) ? before : HILogFileName(Now());
  }
  // The file holds the header line and then one line per exchange, in the order the exchanges were
  // read, and its lines end in CRLF.
  const std::vector<std::string> lines = SplitLines(test::ReadFile(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kHILogHeader);
  EXPECT_EQ(Columns(lines[1]).back(), "8003621234567892,8003629900000015,");
  EXPECT_EQ(Columns(lines[2]).back(), "NOT FOUND");
  EXPECT_NE(test::ReadFile(file).find("\r\n"), std::string::npos);
}

// A number with a wrong check digit, a 15-digit number and an unknown link type are each refused
// with invalid_argument, and onSearching is told false. Link types are matched with their letter
// case.
TEST(HILookup, RefusesNumbersAndLinkTypesThatAreNotValid) {
  test::TempDir dir;
  TSOAPMessageInterface templates(dir.file("none.conf"));
  tmarloAHIDResponse response;
  EventLoop loop;
  bool searching = true;
  THILookupCallbacks callbacks;
  callbacks.onSearching = [&searching](bool s) { searching = s; };
  TvlHILookup lookup(loop, templates, response, callbacks);
  EXPECT_THROW(lookup.HPIOSearch("8003621234567893", "Direct", false), std::invalid_argument);
  EXPECT_FALSE(searching);
  EXPECT_THROW(lookup.HPIOSearch("800362123456789", "Direct", false), std::invalid_argument);
  EXPECT_THROW(lookup.HPIOSearch("8003621234567892", "Sideways", false), std::invalid_argument);
  EXPECT_TRUE(IsHILinkSearchType("Children"));
  EXPECT_FALSE(IsHILinkSearchType("children"));
}

// With credentials that hold no signing certificate, the search returns false, reports the reason
// through onError and leaves nothing pending.
TEST(HILookup, WithoutASigningCertificateNothingIsSent) {
  test::TempDir dir;
  TSOAPMessageInterface templates(dir.file("none.conf"));
  tmarloAHIDResponse response;
  EventLoop loop;
  std::string error;
  THILookupCallbacks callbacks;
  callbacks.onError = [&error](const std::string& e) { error = e; };
  TvlHILookup lookup(loop, templates, response, callbacks);
  uvlCredentials credentials(true);
  lookup.setCredentials(&credentials);
  lookup.setEndpoint("https://127.0.0.1:1/hi");
  EXPECT_FALSE(lookup.HPIOSearch("8003621234567892", "Direct", false));
  EXPECT_EQ(error, "signing certificate not found");
  EXPECT_EQ(lookup.Pending(), 0);
}

}  // namespace
}  // namespace velora
