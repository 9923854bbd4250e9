// Transport responses over real TLS: a response for a message in the sent
// store is stamped on its copy and tracked; "Error" requeues only that
// document; "Warning" is escalated; unknown sender organisations get the
// permanent fault listing them; responses for messages we never sent, sent
// elsewhere, or with hostile ids create nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "client/mailbox.h"
#include "client/sentstore.h"
#include "common/common.h"
#include "identity/profile.h"
#include "payload/tracking.h"
#include "server/servers.h"
#include "server/smdendpoint.h"
#include "server_fixture.h"

namespace velora::servertest {
namespace {

namespace fs = std::filesystem;

// Harbour's endpoint; harbour sent messages to sunrise, and sunrise answers.
class TransportResponses : public ::testing::Test {
 protected:
  void SetUp() override {
    manager.OnLogEvent = [this](const std::string&, int, const std::string& message) {
      std::lock_guard lock(logMutex);
      log.push_back(message);
    };
    auto server = std::make_unique<TVLWebServer>(std::vector<std::string>{
        "Port=0", "ProfileName=harbour", "ProfileFolder=" + home.path(), "BindAddress=127.0.0.1"});
    web = server.get();
    web->Server().OnEscalate = [this](const std::string& title, const std::string& message) {
      std::lock_guard lock(logMutex);
      escalations.push_back(title + ": " + message);
    };
    manager.AddServer(std::move(server));
    profile = std::make_unique<tlegacyVeloraProfile>(home.path(), "harbour", true);
  }
  // A sent copy of a document for the receiver organisation; returns the id.
  std::string Sent(const std::string& document, const std::string& receiver = kHpioUri + kSunriseHpio) {
    const std::string id = DeliverParams::NewUuid();
    const std::string text = SentMessageText(document, document + ".txt", "urn:uuid:" + id, "2099-01-01T00:00:00.000Z",
                                             "To: <sunrise@velora.test>\"" + receiver + "\"",
                                             "From: <harbour@velora.test> \"" + kHpioUri + kHarbourHpio + "\"");
    WriteQueueFile(SentMessageFile(*profile, id), text);
    return id;
  }
  std::string Copy(const std::string& id) const { return test::ReadFile(SentMessageFile(*profile, id)); }
  Reply Post(const std::vector<TransportRecord>& records, const std::string& messageId) {
    return PostTls(web->Server().Port(), "/trd", TransportRequest(records, messageId),
                   test::TestPkiCertificate("sunrise.tls.p12"));
  }
  std::vector<std::string> Tracking() const {
    return FilesIn(TrackingFolder(TTrackingProfile{profile->userID, profile->Folders.tracking, profile->FilePath}));
  }
  void ExpectSchemaValid(const std::string& reply) {
    bool skipped = false;
    const std::string problem = SchemaProblem(reply, skipped);
    if (!skipped) {
      EXPECT_EQ(problem, "") << reply;
    }
  }

  ServerHome home;
  std::mutex logMutex;
  std::vector<std::string> log;
  std::vector<std::string> escalations;
  TVLSMDServerManager manager;
  TVLWebServer* web = nullptr;
  std::unique_ptr<tlegacyVeloraProfile> profile;
};

TEST_F(TransportResponses, StampTheCopyTrackItAndRequeueOnlyAnErroredDocument) {
  const std::string ok = Sent("first");
  const std::string failed = Sent("second");
  const std::string other = Sent("third");
  const std::string before = Copy(ok);
  const std::string messageId = "urn:uuid:" + DeliverParams::NewUuid();
  TransportRecord success{"urn:uuid:" + ok};
  TransportRecord error{"urn:uuid:" + LowerCase(failed), "Error"};
  error.message = "could not\r\n\"decrypt\"";
  const Reply reply = Post({success, error}, messageId);
  ASSERT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(XPathText(reply.body, "/env:Envelope/env:Body/trd:deliverResponse/trd:status"), "ok") << reply.body;
  EXPECT_EQ(XPathText(reply.body, "/env:Envelope/env:Header/wsa:RelatesTo"), messageId);
  ExpectSchemaValid(reply.body);

  // The five header lines on top of the copy, in order, then the copy as it was.
  const std::vector<std::string> lines = SplitLines(Copy(ok));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "x-delivered-Digest: ZGlnZXN0");
  EXPECT_EQ(lines[1], "x-delivered-class: Success");
  EXPECT_EQ(lines[2], "x-delivered-time: 2026-12-14T09:00:00.000Z");
  EXPECT_EQ(lines[3], "x-delivered-to: <" + kSunriseHpio + "@smd>\"" + kHpioUri + kSunriseHpio + "\"");
  EXPECT_EQ(lines[4], "x-delivered-from: <harbour@velora.test> \"" + kHpioUri + kSunriseHpio + "\"");
  EXPECT_EQ(Copy(ok).substr(Copy(ok).find("x-expiry-time:")), before);

  // The errored document is back in the outbound folder (once); its copy is
  // finished, marked but not delivered. The third message was not touched.
  const std::vector<std::string> outbound = FilesIn(OutboundFolder(*profile));
  EXPECT_EQ(outbound, (std::vector<std::string>{"second.txt"}));
  EXPECT_EQ(test::ReadFile(OutboundFolder(*profile) + "second.txt"), "second");
  EXPECT_FALSE(FileExists(SentMessageFile(*profile, failed)));
  const std::string done = test::ReadFile(SentMessageFile(*profile, failed) + ".done");
  EXPECT_NE(done.find("x-delivered-class: Error\r\n"), std::string::npos);
  EXPECT_NE(done.find("x-delivered-time: \r\n"), std::string::npos);
  EXPECT_EQ(Copy(other).find("x-delivered"), std::string::npos);
  EXPECT_EQ(Tracking().size(), 2u);
}

TEST_F(TransportResponses, EscalateAWarningWithoutRequeueing) {
  const std::string id = Sent("unreadable");
  TransportRecord warning{"urn:uuid:" + id, "Warning"};
  warning.message = "the payload could not be decrypted";
  const Reply reply = Post({warning}, "urn:uuid:" + DeliverParams::NewUuid());
  EXPECT_EQ(XPathText(reply.body, "//trd:status"), "ok") << reply.body;
  EXPECT_TRUE(FilesIn(OutboundFolder(*profile)).empty());
  EXPECT_NE(Copy(id).find("x-delivered-time: \r\n"), std::string::npos);  // not delivered
  std::lock_guard lock(logMutex);
  ASSERT_EQ(escalations.size(), 1u);
  // Named as this node names the message: in upper case, whatever the peer wrote.
  EXPECT_NE(escalations[0].find("could not open message " + UpperCase(id)), std::string::npos) << escalations[0];
}

TEST_F(TransportResponses, ListUnknownSenderOrganisationsInAPermanentFault) {
  const std::string id = Sent("kept");
  TransportRecord ours{"urn:uuid:" + id};
  TransportRecord stranger1{"urn:uuid:" + DeliverParams::NewUuid()};
  stranger1.sender = kHpioUri + "8003620000000001";
  TransportRecord stranger2 = stranger1;
  stranger2.sender = "urn:x:" + kHarbourHpio + "0";  // contains our HPI-O, is not it
  const std::string messageId = "urn:uuid:" + DeliverParams::NewUuid();
  const Reply reply = Post({stranger1, ours, stranger2}, messageId);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(XPathText(reply.body, "//env:Fault/env:Code/env:SubCode/env:Value"), "nse:servicePermanentUnavailable")
      << reply.body;
  EXPECT_EQ(XPathText(reply.body, "//env:Fault/env:Node"), "senderOrganisation");
  EXPECT_EQ(XPathText(reply.body, "//nse:message"),
            "Unknown Server organisation/s " + stranger1.sender + " " + stranger2.sender);
  EXPECT_EQ(XPathText(reply.body, "/env:Envelope/env:Header/wsa:RelatesTo"), messageId);
  ExpectSchemaValid(reply.body);
  EXPECT_EQ(SplitLines(Copy(id))[1], "x-delivered-class: Success");  // the known one was still recorded
}

// Only the envelope's Body is signed: a Body-named element in a header
// block or a comment ahead of it is not read.
TEST_F(TransportResponses, ReadOnlyTheEnvelopesBody) {
  const std::vector<std::string> places = {"header block", "comment"};
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    const std::string ok = Sent("real-" + place.substr(0, 1));
    const std::string target = Sent("target-" + place.substr(0, 1));
    const std::string targetBefore = Copy(target);
    const std::string forgedRequest =
        TransportRequest({TransportRecord{"urn:uuid:" + target, "Error"}}, "urn:uuid:" + DeliverParams::NewUuid());
    const size_t from = forgedRequest.find("<env:Body>");
    const size_t to = forgedRequest.find("</env:Body>") + std::string("</env:Body>").size();
    const std::string forged = forgedRequest.substr(from, to - from);
    const std::string header =
        place == "comment" ? "<!-- " + forged + " -->" : "<x:Relay xmlns:x=\"urn:x\">" + forged + "</x:Relay>";
    std::string request =
        TransportRequest({TransportRecord{"urn:uuid:" + ok}}, "urn:uuid:" + DeliverParams::NewUuid());
    request.insert(request.find("</env:Header>"), header);
    const Reply reply =
        PostTls(web->Server().Port(), "/trd", request, test::TestPkiCertificate("sunrise.tls.p12"));
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(XPathText(reply.body, "//trd:status"), "ok") << reply.body;
    EXPECT_EQ(SplitLines(Copy(ok))[1], "x-delivered-class: Success");
    EXPECT_EQ(Copy(target), targetBefore);
    EXPECT_TRUE(FilesIn(OutboundFolder(*profile)).empty());
  }
}

// Identifiers are read whole, as an XML parser reads them, and a sent
// message is found whatever letter case the receiver answers in.
TEST_F(TransportResponses, IdentifiersAreReadWholeAndMatchedInAnyCase) {
  struct {
    const char* name;
    std::string invocation;  // the invocationId element's content; <u> is the sent message's UUID
    bool stamped;
  } rows[] = {
      {"as sent", "urn:uuid:<u>", true},
      {"upper case", "urn:uuid:<U>", true},
      {"CDATA, prefix in upper case", "<![CDATA[URN:UUID:<u>]]>", true},
      {"split by a comment", "urn:uuid:<!-- -->" "<u>", true},
      {"a character reference for a line break", "urn:uuid:<u>&#10;../../x", false},
      {"a line break", "urn:uuid:<u>\n../../x", false},
      {"a child element", "urn:uuid:<u><trsp:x/>", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = Sent(std::string("doc-") + row.name);
    const std::string before = Copy(id);
    TransportRecord record{row.invocation};
    const size_t u = record.invocationId.find("<u>");
    if (u != std::string::npos) record.invocationId.replace(u, 3, id);
    const size_t U = record.invocationId.find("<U>");
    if (U != std::string::npos) record.invocationId.replace(U, 3, UpperCase(id));
    const Reply reply = Post({record}, "urn:uuid:" + DeliverParams::NewUuid());
    EXPECT_EQ(XPathText(reply.body, "//trd:status"), "ok") << reply.body;
    const std::vector<std::string> tracked = Tracking();
    const auto trackedAs = [&](const std::string& name) {
      return std::count_if(tracked.begin(), tracked.end(), [&](const std::string& f) { return f.rfind(name, 0) == 0; });
    };
    if (row.stamped) {
      EXPECT_EQ(SplitLines(Copy(id))[1], "x-delivered-class: Success");
      EXPECT_EQ(trackedAs(UpperCase(id)), 1);  // tracked under the name the message was sent by
    } else {
      EXPECT_EQ(Copy(id), before);
      EXPECT_EQ(trackedAs(UpperCase(id)), 0);
    }
    EXPECT_EQ(trackedAs(id), 0);
  }
  EXPECT_TRUE(FilesIn(OutboundFolder(*profile)).empty());
}

// A reply relates to the MessageID as the sender wrote it, read whole; a
// MessageID that is not as a whole "urn:uuid:" and a UUID gets the
// addressing fault and no response is recorded.
TEST_F(TransportResponses, RelateToTheWholeMessageId) {
  const std::string uuid = DeliverParams::NewUuid();
  struct {
    const char* name;
    std::string messageId;  // the MessageID element's content
    std::string relatesTo;  // empty: refused
  } rows[] = {
      {"CDATA", "<![CDATA[urn:uuid:" + uuid + "]]>", "urn:uuid:" + uuid},
      {"split by a comment", "urn:uuid:<!-- x -->" + uuid, "urn:uuid:" + uuid},
      {"character references", "&#117;rn:uuid:" + uuid, "urn:uuid:" + uuid},
      {"white space around", "\n urn:uuid:" + uuid + " \n", "urn:uuid:" + uuid},
      {"a second line", "urn:uuid:" + uuid + "&#10;../../x", ""},
      {"a comment hiding the rest", "urn:uuid:" + uuid.substr(0, 20) + "<!-- -->x", ""},
      {"not a UUID", "urn:uuid:x", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = Sent(std::string("doc-") + row.name);
    const std::string before = Copy(id);
    const Reply reply = Post({TransportRecord{"urn:uuid:" + id}}, row.messageId);
    ASSERT_EQ(reply.error, "");
    if (row.relatesTo.empty()) {
      EXPECT_EQ(XPathText(reply.body, "//env:Fault/env:Code/env:SubCode/env:Value"), "nse:badWsaMessageId")
          << reply.body;
      EXPECT_EQ(Copy(id), before);
    } else {
      EXPECT_EQ(XPathText(reply.body, "//trd:status"), "ok") << reply.body;
      EXPECT_EQ(XPathText(reply.body, "/env:Envelope/env:Header/wsa:RelatesTo"), row.relatesTo);
      EXPECT_EQ(SplitLines(Copy(id))[1], "x-delivered-class: Success");
    }
  }
}

TEST_F(TransportResponses, CreateNothingForMessagesWeDidNotSendThere) {
  const std::string elsewhere = Sent("elsewhere", kHpioUri + "8003620000000001");
  const std::string before = Copy(elsewhere);
  const std::string never = DeliverParams::NewUuid();
  TransportRecord notSent{"urn:uuid:" + never};
  TransportRecord wrongReceiver{"urn:uuid:" + elsewhere};
  TransportRecord traversal{"urn:uuid:../../../x"};
  TransportRecord bare{never};
  const Reply reply = Post({notSent, wrongReceiver, traversal, bare}, "urn:uuid:" + DeliverParams::NewUuid());
  EXPECT_EQ(XPathText(reply.body, "//trd:status"), "ok") << reply.body;
  EXPECT_EQ(Copy(elsewhere), before);
  EXPECT_FALSE(fs::exists(GetSentFolderName(*profile, never)));
  EXPECT_FALSE(fs::exists(home.Mailbox() + "sent/notifications"));
  EXPECT_FALSE(fs::exists(home.Mailbox() + "x"));
  EXPECT_TRUE(FilesIn(OutboundFolder(*profile)).empty());
  EXPECT_TRUE(Tracking().empty());

  // A request without a response element gets the badly-formed fault.
  const Reply empty = Post({}, "urn:uuid:" + DeliverParams::NewUuid());
  EXPECT_EQ(XPathText(empty.body, "//env:Fault/env:Code/env:SubCode/env:Value"), "nse:badlyFormedMsg") << empty.body;
  EXPECT_EQ(XPathText(empty.body, "//env:Fault/env:Node"), "/smd");
  EXPECT_EQ(XPathText(empty.body, "//nse:message"), "No _response_ node detected in Delivery request");
}

}  // namespace
}  // namespace velora::servertest
