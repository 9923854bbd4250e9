// Receiving: sealed deliver requests in the inbox opened, checked, delivered
// once and filed; transport responses queued for the sender.
#include "client/receiving.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "client/journal.h"
#include "client/mailbox.h"
#include "common/common.h"
#include "common/constants.h"
#include "common/nodemetrics.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "identity/teststart.h"
#include "pki/truststore.h"
#include "soap/payload.h"
#include "soap/templates.h"
#include "support.h"
#include "xml/datatypes.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// The HPIO numbers are appended to this URI to make the sender and receiver organisation
// identifiers.
const std::string kHpioUri = "http://ns.electronichealth.net.au/id/hi/hpio/1.0/";
const std::string kSunriseHpio = "8003621234567892";
const std::string kHarbourHpio = "8003629900000015";
const std::string kHL7Category = "http://ns.electronichealth.net.au/smd/sc/HL7v2.3.1~AS4700.2-2006~ORU_R01";

// An HL7 v2 result with CR-separated segments; delivered files and copies are compared to it byte
// for byte.
const std::string kResult =
    "MSH|^~\\&|SUNRISE|Sunrise Pathology|HARBOUR|Harbour Medical|20261214090000||ORU^R01|MSG1|P|2.3.1\r"
    "PID|1||123456^^^SUNRISE||CITIZEN^JANE||19700101|F\r"
    "OBX|1|NM|HB^Haemoglobin||135|g/L|115-165||||F\r";

// Every default instance gets fresh invocation and message IDs, so tests do not meet each other's
// journal entries. The creation time puts filing under inbox/2026-11, and trCategory with the
// https endpoint form the transport response route.
struct SealedParams {
  std::string invocationId = "urn:uuid:" + getUniqueIdentifier();
  std::string messageId = "urn:uuid:" + getUniqueIdentifier();
  std::string sender = kHpioUri + kSunriseHpio;
  std::string creationTime = "2026-11-30T23:00:00.000Z";
  std::string category = kHL7Category;
  std::string trCategory = "http://ns.electronichealth.net.au/smd/sc/TransportResponseDelivery/2010";
  std::string endpoint = "https://127.0.0.1:9/trd";
  std::string payload;  // the ep:encryptedPayload
  std::string extraHeader;  // raw XML put into env:Header
};

// Builds the envelope by plain concatenation, with no escaping, so tests can plant CDATA,
// comments, character references or extra header blocks in any value. The routeRecord interaction
// names the sender as target with trCategory and endpoint; payload follows the metadata inside
// smd:message.
std::string SealedRequest(const SealedParams& s) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
         "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\">\r\n<env:Header>"
         "<wsa:Action>http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010/SealedMessageDelivery/"
         "deliverRequest</wsa:Action><wsa:MessageID>" + s.messageId + "</wsa:MessageID>"
         "<wsa:To>https://127.0.0.1/smd</wsa:To>" + s.extraHeader + "</env:Header>\r\n"
         "<env:Body><smd:deliver xmlns:smd=\"http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010\" "
         "xmlns:smsg=\"http://ns.electronichealth.net.au/smd/xsd/SealedMessage/2010\" "
         "xmlns:els=\"http://ns.electronichealth.net.au/els/xsd/DataTypes/2010\">\r\n"
         "<smd:message><smsg:metadata><smsg:creationTime>" + s.creationTime + "</smsg:creationTime>"
         "<smsg:expiryTime>2026-12-22T09:00:00.000Z</smsg:expiryTime>"
         "<smsg:invocationId>" + s.invocationId + "</smsg:invocationId>"
         "<smsg:receiverOrganisation>" + kHpioUri + kHarbourHpio + "</smsg:receiverOrganisation>"
         "<smsg:senderOrganisation>" + s.sender + "</smsg:senderOrganisation>"
         "<smsg:serviceCategory>" + s.category + "</smsg:serviceCategory>"
         "<smsg:serviceInterface>http://ns.electronichealth.net.au/smd/intf/SealedMessageDelivery/TLS/2010"
         "</smsg:serviceInterface><smsg:routeRecord><smsg:sendIntermediateResponses>false"
         "</smsg:sendIntermediateResponses><smsg:interaction><els:target>" + s.sender + "</els:target>"
         "<els:serviceCategory>" + s.trCategory + "</els:serviceCategory>"
         "<els:serviceInterface>http://ns.electronichealth.net.au/smd/intf/TransportResponseDelivery/TLS/2010"
         "</els:serviceInterface><els:serviceEndpoint>" + s.endpoint + "</els:serviceEndpoint>"
         "<els:serviceProvider>" + s.sender + "</els:serviceProvider></smsg:interaction></smsg:routeRecord>"
         "</smsg:metadata>\r\n" + s.payload + "</smd:message></smd:deliver></env:Body>\r\n</env:Envelope>\r\n";
}

// The receiving node "harbour" and the sending organisation "sunrise" in one
// start folder, with the installation data and the templates.
class Receiving : public ::testing::Test {
 protected:
  // The data folder is copied over the home first, because the categories, start folders and
  // templates are read from it. Profiles are constructed after MakeTestStartFolder has written
  // their folders. Harbour receives and gets the trust store; sunrise only needs its certificates
  // to seal.
  void SetUp() override {
    fs::copy(std::string(VELORA_SOURCE_DIR) + "/data", home.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    LoadServiceCategories(home.path() + "service.categories.txt");
    for (const TestOrganisation& org : DefaultTestOrganisations()) {
      MakeTestStartFolder(home.path(), org, test::SharedTestPki());
    }
    templates = LoadInstalledTemplates(dictionary);
    trust.Open(defaultTrustFile());
    harbour = std::make_unique<tlegacyVeloraProfile>(home.path(), "harbour", false);
    harbour->ACI->LoadCertificates();
    harbour->ACI->Credentials.TrustCertPointer = &trust;
    sunrise = std::make_unique<tlegacyVeloraProfile>(home.path(), "sunrise", false);
    sunrise->ACI->LoadCertificates();
    // Clients may be handed over from other threads, so the vector is filled under the mutex.
    hooks.adopt = [this](std::unique_ptr<TvlSecureSoapClient> client) {
      std::lock_guard lock(mutex);
      clients.push_back(std::move(client));
    };
    // Marks each response as handled and lets the client's thread finish, so no test waits on the
    // route endpoint; the socket timeout bounds each attempt at 2000 ms.
    hooks.onDone = [](std::iostream&, const std::string&, bool& handled, TvlSecureSoapClient& client) {
      handled = true;
      client.setFinishedWithThread(true);
    };
    hooks.socketTimeout = std::chrono::milliseconds(2000);
  }

  void TearDown() override {
    // All clients are told to stop before any is waited for, so they wind down together rather
    // than one after another.
    for (auto& c : clients) c->Terminate();
    for (auto& c : clients) c->WaitFor();
  }

  // Seals the document from sunrise for the holder of receiverEnc.
  std::string Seal(const std::string& document, const uvlCredentials* receiver = nullptr) {
    // Passing sunrise's own credentials as the receiver seals the message for a certificate
    // harbour does not hold.
    std::istringstream in(document);
    return getEncryptedPayloadMessage(in, sunrise->ACI->Credentials,
                                      receiver != nullptr ? *receiver : harbour->ACI->Credentials);
  }

  // Writes the request into harbour's inbox as the endpoint stores it.
  std::string Store(const SealedParams& params) {
    // The file is named by the invocation ID without its "urn:uuid:" prefix.
    const std::string path = InboxQueueFolder(*harbour) + StripUrnUuid(params.invocationId) + ".xml";
    WriteQueueFile(path, SealedRequest(params));
    return path;
  }

  std::string Decrypt(const std::string& file) {
    // Returns the log text, which the tests search for the outcome.
    return DecryptMessage(file, *harbour, &trust, *templates, hooks);
  }

  // The queued transport response, named by the canonical identifier.
  std::string Queued(const SealedParams& params) {
    // Uses NormaliseSMDMessageID, not StripUrnUuid, so the lookup matches the name whatever case
    // the sender used; an empty string means nothing was queued.
    const std::string path =
        TransportResponseQueueFolder(*harbour) + NormaliseSMDMessageID(params.invocationId) + ".xml";
    return FileExists(path) ? test::ReadFile(path) : std::string();
  }

  std::string Delivery() { return IncludeTrailingPathDelimiter(harbour->HealthMessageFolder()); }

  test::ScopedHome home;
  TvlSOAPDataTypes dictionary;
  std::unique_ptr<TSOAPMessageInterface> templates;
  TvlTrustStore trust;
  std::unique_ptr<tlegacyVeloraProfile> harbour, sunrise;
  TReceiveHooks hooks;
  std::mutex mutex;
  std::vector<std::unique_ptr<TvlSecureSoapClient>> clients;
};

// The error_code overload makes a missing folder give an empty list instead of throwing; sorting
// makes lists comparable.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Receiving, DeliversOnceFilesByMonthAndQueuesASuccessResponse) {
  SealedParams params;
  params.payload = Seal(kResult);
  const std::string file = Store(params);
  // The raw request is kept so the same file can be put back for the replay below.
  const std::string copy = test::ReadFile(file);
  const std::string id = StripUrnUuid(params.invocationId);

  const std::string log = Decrypt(file);
  EXPECT_NE(log.find("Message received and decrypted successfully from " + kHpioUri + kSunriseHpio),
            std::string::npos) << log;
  EXPECT_NE(log.find("Sending Delivery Response to https://127.0.0.1:9/trd"), std::string::npos) << log;
  EXPECT_EQ(test::ReadFile(Delivery() + id + ".hl7"), kResult);
  // Only the delivered document remains: no temporary or hidden file next to it.
  EXPECT_EQ(Names(Delivery()), std::vector<std::string>{id + ".hl7"});  // no hidden leftovers
  EXPECT_EQ(test::ReadFile(MailboxFolder(*harbour) + "copies/" + id + ".hl7"), kResult);
  // The ID is journalled on delivery; the replay below relies on this.
  EXPECT_EQ(CheckSMDMessageID(JournalFolder(*harbour), id), kJournalFound);
  EXPECT_FALSE(FileExists(file));
  // Filed under the month of the creation time (2026-11-30 gives 2026-11), with the category's
  // extension in place of ".xml".
  EXPECT_TRUE(FileExists(MailboxFolder(*harbour) + "inbox/2026-11/" + id + ".hl7"));

  const std::string queued = Queued(params);
  ASSERT_FALSE(queued.empty());
  // The queued file opens with header lines (identifier, URL, a flag) before the request itself.
  const std::vector<std::string> lines = SplitLines(queued);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], id);
  EXPECT_EQ(lines[1], "https://127.0.0.1:9/trd");
  EXPECT_EQ(lines[2], "1");  // posted at once
  EXPECT_NE(queued.find("<trsp:responseClass>Success</trsp:responseClass>"), std::string::npos);
  EXPECT_NE(queued.find(std::string(kResponseCodePrefix) + "ok"), std::string::npos);
  EXPECT_NE(queued.find("<wsa:To>https://127.0.0.1:9/trd</wsa:To>"), std::string::npos);
  // RelatesTo carries the request's MessageID and invocationId the request's invocation
  // identifier, both with their prefix.
  EXPECT_NE(queued.find("<wsa:RelatesTo>" + params.messageId + "</wsa:RelatesTo>"), std::string::npos);
  EXPECT_NE(queued.find("<trsp:invocationId>" + params.invocationId + "</trsp:invocationId>"), std::string::npos);

  // The same message again (a retry by the sender, or a restart before the
  // file was filed): filed again, never delivered twice.
  ::unlink((Delivery() + id + ".hl7").c_str());  // the clinical software took it
  // With the delivery file gone, a second delivery would be visible; the journal has to stop it.
  WriteQueueFile(file, copy);
  const std::string again = Decrypt(file);
  EXPECT_NE(again.find("delivered before"), std::string::npos) << again;
  EXPECT_FALSE(FileExists(Delivery() + id + ".hl7"));
  EXPECT_FALSE(FileExists(file));
}

TEST_F(Receiving, TheTransportResponseValidatesAgainstTheSchema) {
  const std::string schemas = std::string(VELORA_SOURCE_DIR) + "/../shared/schemas/smd/";
  // Skipped rather than failed where the tool or schemas are not installed.
  if (!DirectoryExists(schemas) || std::system("xmllint --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xmllint or the SMD schemas are missing";
  }
  SealedParams params;
  params.payload = Seal(kResult);
  Decrypt(Store(params));
  const std::string queued = Queued(params);
  // The request follows the first blank line (CRLF CRLF) after the header lines.
  const std::string request = queued.substr(queued.find("\r\n\r\n") + 4);
  const size_t start = request.find("<trd:deliver");
  const size_t end = request.find("</trd:deliver>");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // 14 is the length of "</trd:deliver>", so the closing tag is kept.
  std::string body = request.substr(start, end + 14 - start);
  // The body element carries the namespaces the envelope declared.
  body.insert(12, " xmlns:trd=\"http://ns.electronichealth.net.au/smd/svc/TransportResponseDelivery/2010\""
                  " xmlns:trsp=\"http://ns.electronichealth.net.au/smd/xsd/TransportResponse/2010\"");
  test::TempDir dir;
  test::WriteFile(dir.file("body.xml"), body);
  // The tool's output goes to out.txt, which is shown with the body if validation fails.
  const std::string command = "xmllint --noout --schema " + schemas + "svc/smd-TransportResponseDelivery-2010.xsd " +
                              dir.file("body.xml") + " >" + dir.file("out.txt") + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << test::ReadFile(dir.file("out.txt")) << body;
}

TEST_F(Receiving, RefusalsGiveErrorResponsesAndDeliverNothing) {
  struct Case {
    const char* name;
    bool otherCertificate;
    std::string sender;
    const char* code;
    const char* text;
  };
  // Sealing for sunrise's certificate gives DecryptFail; a sunrise signature claiming harbour or
  // an unknown organisation gives SignatureFail.
  const std::vector<Case> cases = {
      {"encrypted for another certificate", true, kHpioUri + kSunriseHpio, "DecryptFail",
       "The payload was not signed."},
      {"signed by sunrise claiming harbour", false, kHpioUri + kHarbourHpio, "SignatureFail", "is not recognised"},
      {"signed by sunrise claiming an unknown organisation", false, kHpioUri + "8003620000000001", "SignatureFail",
       "is not recognised"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SealedParams params;
    params.sender = c.sender;
    params.payload = Seal(kResult, c.otherCertificate ? &sunrise->ACI->Credentials : nullptr);
    const std::string file = Store(params);
    const std::string id = StripUrnUuid(params.invocationId);
    // Counted for the metrics endpoint by reason.
    const std::string counter = Label("profile", harbour->ProfileName()) + "," +
                                Label("reason", std::string(c.code) == "DecryptFail" ? kRefusedDecryption
                                                                                     : kRefusedSignature);
    // The metrics are shared across the process, so the test checks a rise of one from the value
    // before rather than an absolute count.
    const double refused = NodeMetrics().Value(kMetricRefused, counter);
    Decrypt(file);
    EXPECT_EQ(NodeMetrics().Value(kMetricRefused, counter), refused + 1);
    EXPECT_TRUE(Names(Delivery()).empty());
    EXPECT_FALSE(FileExists(file));
    // A message sealed for another certificate is set aside, not filed as a document.
    const std::string filed = c.otherCertificate ? "inbox/rejected/" + id + ".xml" : "inbox/2026-11/" + id + ".hl7";
    EXPECT_TRUE(FileExists(MailboxFolder(*harbour) + filed)) << filed;
    // Refused messages are journalled too, like delivered ones.
    EXPECT_EQ(CheckSMDMessageID(JournalFolder(*harbour), id), kJournalFound);
    const std::string queued = Queued(params);
    EXPECT_NE(queued.find("<trsp:responseClass>Error</trsp:responseClass>"), std::string::npos) << queued;
    EXPECT_NE(queued.find(std::string(kResponseFaultCodePrefix) + c.code + "</trsp:responseCode>"),
              std::string::npos) << queued;
    // The text is searched only after trsp:message, so a match elsewhere in the response does not
    // count.
    const size_t message = queued.find("<trsp:message>");
    ASSERT_NE(message, std::string::npos);
    EXPECT_NE(queued.find(c.text, message), std::string::npos) << queued;
  }
}

TEST_F(Receiving, AMessageForACertificateWeDoNotHoldIsRefusedInOneLine) {
  SealedParams params;
  params.payload = Seal(kResult, &sunrise->ACI->Credentials);
  const std::string file = Store(params);
  const std::string id = StripUrnUuid(params.invocationId);
  const std::string log = Decrypt(file);
  const std::vector<std::string> lines = SplitLines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  // rfind with position 0 checks that the one log line starts with this text.
  EXPECT_EQ(lines[0].rfind("Refused message " + id + " from " + kHpioUri + kSunriseHpio +
                               ": it is sealed for a certificate this node does not hold (Payload Encrypted with an "
                               "unexpected Certificate. Expected SKI ",
                           0),
            0u)
      << log;
  EXPECT_NE(log.find("; an Error transport response goes to https://127.0.0.1:9/trd; the envelope is set aside as " +
                     MailboxFolder(*harbour) + "inbox/rejected/" + id + ".xml"),
            std::string::npos)
      << log;
  // The set-aside envelope is the request exactly as stored.
  EXPECT_EQ(test::ReadFile(MailboxFolder(*harbour) + "inbox/rejected/" + id + ".xml"), SealedRequest(params));
  EXPECT_TRUE(Names(MailboxFolder(*harbour) + "inbox/2026-11").empty());
  EXPECT_FALSE(Queued(params).empty());
}

TEST_F(Receiving, AwkwardRequestsAreFiledOrSetAside) {
  // No transport-response route: delivered and filed, nothing queued.
  SealedParams noRoute;
  noRoute.payload = Seal(kResult);
  // With the HL7 category in place of the transport response category, the interaction is not a
  // usable route.
  noRoute.trCategory = kHL7Category;
  const std::string log = Decrypt(Store(noRoute));
  EXPECT_NE(log.find("No Transport Response deliver URL"), std::string::npos) << log;
  EXPECT_TRUE(Queued(noRoute).empty());
  EXPECT_TRUE(FileExists(Delivery() + StripUrnUuid(noRoute.invocationId) + ".hl7"));

  // A route that is not a single https URL is not used.
  SealedParams badRoute;
  badRoute.payload = Seal(kResult);
  badRoute.endpoint = "http://127.0.0.1:9/trd";
  EXPECT_NE(Decrypt(Store(badRoute)).find("No Transport Response deliver URL"), std::string::npos);

  // A creation time that is not a date files under the current month.
  SealedParams oddTime;
  oddTime.payload = Seal(kResult);
  // Path-like text as creation time must not reach the folder name; the current month is used
  // instead.
  oddTime.creationTime = "../../../etc";
  Decrypt(Store(oddTime));
  EXPECT_TRUE(FileExists(MailboxFolder(*harbour) + "inbox/" + FormatDateTime("yyyy-mm", Now()) + "/" +
                         StripUrnUuid(oddTime.invocationId) + ".hl7"));

  // An invocation identifier that is not a UUID never names a file.
  SealedParams noId;
  noId.payload = Seal(kResult);
  noId.invocationId = "urn:uuid:../../evil";
  // The file has a valid UUID name while its content carries an unusable ID, so the set-aside copy
  // keeps the file's name.
  const std::string file = InboxQueueFolder(*harbour) + "0F8FAD5B-D9CB-469F-A165-70867728950E.xml";
  WriteQueueFile(file, SealedRequest(noId));
  EXPECT_NE(Decrypt(file).find("no usable invocation identifier"), std::string::npos);
  EXPECT_FALSE(FileExists(file));
  EXPECT_TRUE(FileExists(MailboxFolder(*harbour) + "inbox/rejected/0F8FAD5B-D9CB-469F-A165-70867728950E.xml"));
}

// A UUID is one message in either letter case: a sender (or anyone replaying
// its request) changing the case gets it neither delivered nor answered twice.
TEST_F(Receiving, AnIdentifierInAnotherLetterCaseIsTheSameMessage) {
  const std::string id = getUniqueIdentifier();  // upper case
  SealedParams lower;
  lower.invocationId = "urn:uuid:" + LowerCase(id);
  lower.payload = Seal(kResult);
  const std::string log = Decrypt(Store(lower));
  EXPECT_NE(log.find("Message received and decrypted successfully"), std::string::npos) << log;
  // Named in one case; what the endpoint asks before it answers "duplicate"
  // is found in either case.
  EXPECT_EQ(Names(Delivery()), std::vector<std::string>{id + ".hl7"});
  for (const std::string& asked : {id, LowerCase(id), "urn:uuid:" + LowerCase(id)}) {
    EXPECT_EQ(CheckSMDMessageID(JournalFolder(*harbour), asked), kJournalFound) << asked;
  }
  // The transport response repeats the identifier as the sender wrote it.
  const std::string queued = Queued(lower);
  // The queued file's first line uses the same upper-case form.
  EXPECT_EQ(SplitLines(queued)[0], id);
  EXPECT_NE(queued.find("<trsp:invocationId>" + lower.invocationId + "</trsp:invocationId>"), std::string::npos);

  // The same request with the identifier in upper case, and in mixed case.
  for (const std::string& again : {id, LowerCase(id.substr(0, 18)) + id.substr(18)}) {
    SealedParams replay = lower;
    replay.invocationId = "urn:uuid:" + again;
    const std::string file = Store(replay);
    const std::string replayLog = Decrypt(file);
    EXPECT_NE(replayLog.find("delivered before"), std::string::npos) << replayLog;
    // Both guards hold on replay: the journal stops delivery and the existing queue file stops a
    // second response.
    EXPECT_NE(replayLog.find("A transport response for " + id + " is already queued"), std::string::npos) << replayLog;
    EXPECT_FALSE(FileExists(file));
  }
  EXPECT_EQ(Names(Delivery()), std::vector<std::string>{id + ".hl7"});
  EXPECT_EQ(test::ReadFile(Delivery() + id + ".hl7"), kResult);
  EXPECT_EQ(Names(MailboxFolder(*harbour) + "copies/"), std::vector<std::string>{id + ".hl7"});
}

// The invocation identifier and the MessageID are read whole, as an XML
// parser reads them: what passes is a value that is "urn:uuid:" and a UUID
// and nothing else; CDATA, comments and character references neither hide
// nor cut a part of it.
TEST_F(Receiving, IdentifiersAreReadAndCheckedWhole) {
  const std::string payload = Seal(kResult);
  struct {
    const char* name;
    std::string invocation;  // the element's content, the UUID being <u>
    bool usable;
  } rows[] = {
      {"plain", "urn:uuid:<u>", true},
      {"CDATA", "<![CDATA[urn:uuid:<u>]]>", true},
      {"split by a comment", "urn:uuid:<!-- -->" "<u>", true},
      {"white space around", "\r\n  urn:uuid:<u>\r\n", true},
      {"a character reference for a line break", "urn:uuid:<u>&#10;../../x", false},
      {"a line break", "urn:uuid:<u>\n../../x", false},
      {"CDATA after it", "urn:uuid:<u><![CDATA[\n../../x]]>", false},
      {"a child element", "urn:uuid:<u><smsg:x/>", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string uuid = getUniqueIdentifier();
    SealedParams params;
    params.payload = payload;
    params.invocationId = row.invocation;
    params.invocationId.replace(params.invocationId.find("<u>"), 3, uuid);
    // The file is named by the bare UUID, since the invocation content may be unusable as a name.
    const std::string file = InboxQueueFolder(*harbour) + uuid + ".xml";
    WriteQueueFile(file, SealedRequest(params));
    const std::string log = Decrypt(file);
    EXPECT_FALSE(FileExists(file));
    if (row.usable) {
      EXPECT_TRUE(FileExists(Delivery() + uuid + ".hl7")) << log;
      EXPECT_TRUE(FileExists(TransportResponseQueueFolder(*harbour) + uuid + ".xml"));
    } else {
      EXPECT_NE(log.find("no usable invocation identifier"), std::string::npos) << log;
      EXPECT_TRUE(FileExists(MailboxFolder(*harbour) + "inbox/rejected/" + uuid + ".xml"));
      EXPECT_FALSE(FileExists(Delivery() + uuid + ".hl7"));
      // An unusable ID leaves nothing in the journal for that UUID.
      EXPECT_NE(CheckSMDMessageID(JournalFolder(*harbour), uuid), kJournalFound);
    }
  }

  // The transport response relates to the whole MessageID, or to nothing.
  const std::string messageUuid = getUniqueIdentifier();
  struct {
    const char* name;
    std::string messageId;
    std::string relatesTo;  // empty: no RelatesTo element
  } messageRows[] = {
      {"CDATA", "<![CDATA[urn:uuid:" + messageUuid + "]]>", "urn:uuid:" + messageUuid},
      {"split by a comment", "urn:uuid:<!-- x -->" + messageUuid, "urn:uuid:" + messageUuid},
      {"character references", "urn:uuid:&#" + std::to_string(static_cast<int>(messageUuid[0])) + ";" +
                                   messageUuid.substr(1),
       "urn:uuid:" + messageUuid},
      {"a second line", "urn:uuid:" + messageUuid + "&#10;x", ""},
      {"not a UUID", "urn:uuid:x", ""},
  };
  for (const auto& row : messageRows) {
    SCOPED_TRACE(row.name);
    SealedParams params;
    params.payload = payload;
    params.messageId = row.messageId;
    Decrypt(Store(params));
    const std::string queued = Queued(params);
    ASSERT_FALSE(queued.empty());
    // An empty relatesTo means the response must have no RelatesTo element at all.
    if (row.relatesTo.empty()) {
      EXPECT_EQ(queued.find("RelatesTo"), std::string::npos) << queued;
    } else {
      EXPECT_NE(queued.find("<wsa:RelatesTo>" + row.relatesTo + "</wsa:RelatesTo>"), std::string::npos) << queued;
    }
  }
}

// Only the Body is signed by the sender: metadata planted in a header block or
// in a comment do not name, route or answer the message.
TEST_F(Receiving, MetadataAreReadFromTheBodyAlone) {
  const std::string payload = Seal(kResult);
  for (const std::string place : {"header block", "comment"}) {
    SCOPED_TRACE(place);
    SealedParams params;
    params.payload = payload;
    // The copy differs in invocation ID and endpoint, so any use of its metadata would show in
    // names, routes or the log.
    SealedParams forged = params;
    forged.invocationId = "urn:uuid:" + getUniqueIdentifier();
    forged.endpoint = "https://127.0.0.1:9/forged";
    const std::string forgedRequest = SealedRequest(forged);
    const size_t from = forgedRequest.find("<smsg:metadata>");
    const size_t to = forgedRequest.find("</smsg:metadata>") + std::string("</smsg:metadata>").size();
    // 15 is the length of "<smsg:metadata>"; that tag is rebuilt with its namespace declarations,
    // since outside the Body the prefixes are not declared.
    const std::string metadata =
        "<smsg:metadata xmlns:smsg=\"http://ns.electronichealth.net.au/smd/xsd/SealedMessage/2010\" "
        "xmlns:els=\"http://ns.electronichealth.net.au/els/xsd/DataTypes/2010\">" +
        forgedRequest.substr(from + 15, to - from - 15);
    // The copied metadata go either into a comment or into a header block of an unknown element.
    params.extraHeader = place == "comment" ? "<!-- " + metadata + " -->"
                                            : "<x:Relay xmlns:x=\"urn:x\">" + metadata + "</x:Relay>";
    const std::string id = StripUrnUuid(params.invocationId);
    const std::string log = Decrypt(Store(params));
    EXPECT_TRUE(FileExists(Delivery() + id + ".hl7")) << log;
    EXPECT_FALSE(FileExists(Delivery() + StripUrnUuid(forged.invocationId) + ".hl7"));
    EXPECT_NE(log.find("Sending Delivery Response to https://127.0.0.1:9/trd"), std::string::npos) << log;
    EXPECT_EQ(log.find("forged"), std::string::npos) << log;
    EXPECT_FALSE(Queued(params).empty());
    EXPECT_TRUE(Queued(forged).empty());
  }
}

TEST_F(Receiving, ADeliveryFolderThatCannotBeWrittenKeepsTheFile) {
  SealedParams params;
  params.payload = Seal(kResult);
  const std::string file = Store(params);
  // A folder under /proc cannot be created, so writing the delivered document fails.
  harbour->SetHealthMessageFolder("/proc/velora-no-such-folder/");
  // A temporary folder of this test's own, so other tests running at the same
  // time cannot leave their working folders in what is checked below.
  const std::string privateTemp = MailboxFolder(*harbour) + "private-temp/";
  std::filesystem::create_directories(privateTemp);
  const char* oldTemp = std::getenv("Temp");
  const std::string savedTemp = oldTemp != nullptr ? oldTemp : "";
  // Set before Decrypt so its working files go into privateTemp; the EXPECTs below do not abort,
  // so the old value is always restored.
  setenv("Temp", privateTemp.c_str(), 1);
  const std::string log = Decrypt(file);
  EXPECT_NE(log.find("Unable to write received message to destinationFolder"), std::string::npos) << log;
  // The inbox file stays and the ID is not journalled, so the message is not marked delivered.
  EXPECT_TRUE(FileExists(file));
  EXPECT_NE(CheckSMDMessageID(JournalFolder(*harbour), StripUrnUuid(params.invocationId)), kJournalFound);
  // Nothing decrypted is left in the temporary folder.
  for (const auto& name : Names(DefaultTempFolder())) EXPECT_NE(name.rfind("velora-rx-", 0), 0u) << name;
  if (oldTemp != nullptr) {
    setenv("Temp", savedTemp.c_str(), 1);
  } else {
    unsetenv("Temp");
  }
}

TEST(ReceivingHelpers, CategoryExtensionsAndMonthFolders) {
  test::ScopedHome home;
  // Each line holds a category URI, two fields, and an extension.
  test::WriteFile(home.path() + "categories.txt",
                  "http://x/sc/A,a,A,pdf\r\nhttp://x/sc/AB,ab,AB,rtf\r\nhttp://x/sc/C,c,C,../x\r\n");
  LoadServiceCategories(home.path() + "categories.txt");
  EXPECT_EQ(DefaultFileExtforCategory("http://x/sc/A"), ".pdf");
  // The category lookup ignores letter case; a prefix of a category, or a line whose extension is
  // path-like, falls back to ".hl7".
  EXPECT_EQ(DefaultFileExtforCategory("HTTP://X/SC/AB"), ".rtf");
  EXPECT_EQ(DefaultFileExtforCategory("http://x/sc/"), ".hl7");  // a part of a line is no match
  EXPECT_EQ(DefaultFileExtforCategory("http://x/sc/C"), ".hl7");  // not a usable extension
  // Loading a missing file replaces the loaded table: the A category from before now gives ".hl7".
  LoadServiceCategories(home.path() + "missing.txt");
  EXPECT_EQ(DefaultFileExtforCategory("http://ns.example.com/smd/sc/SealedMessageDelivery/Example"), ".txt");
  EXPECT_EQ(DefaultFileExtforCategory("http://x/sc/A"), ".hl7");

  const std::string inbox = home.path() + "inbox/";
  // The month comes from the date and the folder is created under the inbox.
  EXPECT_EQ(getSaveToFolderName(inbox + "unprocessed/a.xml", "2012-12-05T04:03:09Z"), inbox + "2012-12");
  EXPECT_TRUE(DirectoryExists(inbox + "2012-12"));
  const std::string current = inbox + FormatDateTime("yyyy-mm", Now());
  // A date that is empty, out of range, wrongly separated, path-like or not numeric files under
  // the current month.
  for (const char* bad : {"", "2012-13-01", "2012/12", "../../x", "20x2-12"}) {
    EXPECT_EQ(getSaveToFolderName(inbox + "unprocessed/a.xml", bad), current) << bad;
  }

  test::WriteFile(home.path() + "r.bin", kResult);
  // The extension is returned without a dot and is not taken from the ".bin" name.
  EXPECT_EQ(FileExtnforFile(home.path() + "r.bin"), "hl7");
}

}  // namespace
}  // namespace velora
