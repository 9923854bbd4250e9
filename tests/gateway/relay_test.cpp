// A gateway profile's endpoint work with the mailbox service double: handing
// deliver requests to mailboxes, lookups, and transport responses.
#include "gateway/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "common/common.h"
#include "gateway/gatewayprofile.h"
#include "mailbox_double.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using test::MailboxDouble;

// A SOAP 1.2 envelope whose deliver body is only the word "payload"; the tests look for that word
// in the stored mail and compare the gateway store file against this exact text.
constexpr const char* kRequest =
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>"
    "<smd:deliver xmlns:smd=\"http://ns.electronichealth.net.au/smd/xsd/Deliver/2010\">payload"
    "</smd:deliver></env:Body></env:Envelope>";
// A fixed message number: it is given to GatewayStoreMessage, names the gateway store file, and
// must come back in the POP3 "dele" command.
constexpr const char* kNumber = "5f0c2a8e-1b7d-4c3e-9a41-0d6b2f7e8c19";

// Members are destroyed in reverse order, so client_ goes before the profile_ it was given, and
// the double stops before home_ is removed.
class Relay : public ::testing::Test {
 protected:
  // extra is spliced into the JSON object after the gateway user and key, so it must be bare
  // members without braces: "\"a\": 1" gives {"gateway_user": ..., "gateway_key": "gatewaykey",
  // "a": 1}.
  void Start(const std::string& extra = "") {
    double_ = std::make_unique<MailboxDouble>(
        "{\"gateway_user\": \"SMD@gateway.test\", \"gateway_key\": \"gatewaykey\"" +
        (extra.empty() ? std::string() : ", " + extra) + "}");
    // GTEST_SKIP only returns from Start, so every test checks IsSkipped() straight after calling
    // it.
    if (!double_->started()) GTEST_SKIP() << double_->problem();
    // Must match the double's gateway_key, or the double will not accept the profile's login.
    std::string key = "gatewaykey";
    // Points the profile at the double on loopback, using the POP3 and SMTP ports it reported,
    // with gateway.test as the domain.
    TvlGatewayAccount account{"127.0.0.1", double_->pop3Port(), double_->smtpPort(), "gateway.test", ""};
    WriteGatewayProfile(home_.path(), "gw", account, key);
    profile_ = OpenMailboxProfile(home_.path(), "gw");
    client_ = std::make_unique<vlVeloraClient>();
    client_->setProfile(profile_.get());
    client_->Timeout = 5s;
  }

  test::TempDir home_;
  std::unique_ptr<MailboxDouble> double_;
  std::unique_ptr<tlegacyVeloraProfile> profile_;
  std::unique_ptr<vlVeloraClient> client_;
};

TEST_F(Relay, TheGatewayProfileComesFromItsRecord) {
  Start();
  if (IsSkipped()) return;
  EXPECT_TRUE(profile_->isSMDGateWay());
  EXPECT_EQ(profile_->userID, "SMD@gateway.test");
  EXPECT_EQ(profile_->Host, "127.0.0.1");
  EXPECT_EQ(profile_->ClientPort, double_->pop3Port());
  EXPECT_EQ(profile_->DomainName(), "gateway.test");
  EXPECT_EQ(profile_->SecureKey(), "gatewaykey");
}

// Each recipient is looked up in the double's "cert" table; the last one carries a CRLF and RSET
// to show that an injected command is refused.
TEST_F(Relay, DeliverRequestsFollowTheCertReply) {
  struct Case {
    const char* recipient;
    tvlGatewayStoreOutcome outcome;
  } cases[] = {
      {"8003620000000008", vlgsOK},
      {"8003620000000007", vlgsLegacyRecipient},
      {"8003620000000250", vlgsUnknownRecipient},
      {"8003620000000999", vlgsDuplicate},
      {"8003620000000001\r\nRSET", vlgsError},
  };
  // Pairing these replies with the cases above: the two 550 replies ending ":ok" and ":legacy"
  // give OK and legacy, and the 250 reply gives unknown recipient. The dup mailbox passes the cert
  // step but is refused with 551 at the data step.
  Start(
      "\"cert\": {\"8003620000000008\": \"550 (8) box1@gateway.test:ok\","
      " \"8003620000000007\": \"550 (7) old@gateway.test:legacy\","
      " \"8003620000000999\": \"550 (9) dup@gateway.test:ok\","
      " \"8003620000000250\": \"250 (8) box1@gateway.test:not here\"},"
      " \"data_reply\": {\"dup@gateway.test\": \"551 -ERR The SMD message ID is a duplicate\"}");
  if (IsSkipped()) return;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient);
    vlVeloraClient client;  // one per request, as the endpoint does
    client.setProfile(profile_.get());
    TvlGatewayStoreResult r = GatewayStoreMessage(client, kRequest, c.recipient, "8003629900000001", kNumber);
    EXPECT_EQ(r.Outcome, c.outcome) << r.Result;
    if (c.outcome == vlgsError) {
      EXPECT_NE(r.Result.find("ERROR: Mailbox gateway: refused an identifier"), std::string::npos) << r.Result;
    }
  }
  // Only the first was stored: the mail form of the request, for box1.
  std::string mail = double_->Stored(1);
  EXPECT_NE(mail.find("From: SMD@gateway.test\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("To: box1@gateway.test\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("x-smd-sender: 8003629900000001\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("payload"), std::string::npos) << mail;
  // The stored envelope's recipient list must be box1 alone.
  EXPECT_NE(double_->StoredEnvelope(1).find("\"to\": [\"box1@gateway.test\"]"), std::string::npos);
  // Stored returns "" when no file exists, so this proves the duplicate and the refused cases
  // wrote nothing.
  EXPECT_EQ(double_->Stored(2), "");
  // The injected RSET must never arrive at the SMTP service as a line of its own.
  for (const auto& line : double_->Commands("smtp")) EXPECT_NE(line, "RSET");
}

TEST_F(Relay, AStalledServiceGivesAnErrorWithinTheTimeOut) {
  // The double's SMTP service stops answering at the cert step, so only the client's timeout can
  // end the request.
  Start("\"stall\": {\"service\": \"smtp\", \"on\": \"cert\"}");
  if (IsSkipped()) return;
  vlVeloraClient client;
  client.setProfile(profile_.get());
  // The timeout's value appears in the error text, and the whole call must return well inside
  // three seconds.
  client.Timeout = 500ms;
  auto started = std::chrono::steady_clock::now();
  TvlGatewayStoreResult r = GatewayStoreMessage(client, kRequest, "8003620000000008", "x", kNumber);
  EXPECT_EQ(r.Outcome, vlgsError);
  EXPECT_NE(r.Result.find("did not answer within 500 ms"), std::string::npos) << r.Result;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(Relay, LookupsAskForBothIdentifiers) {
  Start(
      "\"cert\": {\"8003620000000001\": \"250 (8) alpha@gateway.test:ok\","
      " \"8003620000000002\": \"250 (8) beta@gateway.test:ok\"}");
  if (IsSkipped()) return;
  std::mutex lock;
  // Full HPI-O URIs and bare identifiers are both accepted; the answer is one "id=mailbox" line
  // per identifier, each ending in CRLF.
  EXPECT_EQ(GatewayCheckRecipient(*client_, lock,
                                  "http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003620000000001\r\n"
                                  "http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003620000000002"),
            "8003620000000001=alpha@gateway.test\r\n8003620000000002=beta@gateway.test\r\n");
  // An identifier missing from the cert table still gets its line, with an empty mailbox.
  EXPECT_EQ(GatewayCheckRecipient(*client_, lock, "8003620000000001\r\n8003620000000003"),
            "8003620000000001=alpha@gateway.test\r\n8003620000000003=\r\n");
  // When the only identifier is unknown, the answer is empty rather than "8003620000000004=\r\n".
  EXPECT_EQ(GatewayCheckRecipient(*client_, lock, "8003620000000004"), "");
}

TEST_F(Relay, TransportResponsesDeleteRelayRejectOrKeep) {
  // box1 starts with two messages, so a POP3 deletion in it can name a message.
  Start("\"mailboxes\": {\"box1@gateway.test\": [\"Subject: one\", \"Subject: two\"]}");
  if (IsSkipped()) return;
  TSMDTransportDeliveryRequest record;
  record.senderOrganisation = "http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003620000000001";
  TvlGatewayNotice notice;
  notice.Record = &record;
  notice.RequestText = kRequest;
  notice.RecipientId = "8003620000000002";
  // The gateway store file is named by the message number, under the home folder.
  notice.StoreFile = home_.file("smd@gateway.test/outbox/") + kNumber + ".xml";

  // An error record for a message in one of the gateway's mailboxes: deleted
  // with the dated form, then kept (the sender is not the gateway's).
  notice.MessageNumber = "1";
  notice.IsError = true;
  notice.RecipientMailbox = "box1@gateway.test";
  notice.SenderMailbox = "other@elsewhere.test";
  TvlGatewayNoticeResult r = GatewayNotifyRecord(*client_, notice);
  EXPECT_EQ(r.Outcome, vlgnError);  // "1" may not name a file
  EXPECT_NE(r.Text.find("Store Notification ERROR - 1 box1@gateway.test bound for 8003620000000002."),
            std::string::npos) << r.Text;
  // The deletion record must name box1 and message "1".
  EXPECT_EQ(double_->Deleted(), "box1@gateway.test\t1\t1905-07-06\n");
  notice.MessageNumber = kNumber;
  notice.IsError = false;
  // Clears the first scenario's fields; each block below sets only what it needs.
  notice.RecipientMailbox = "";
  notice.SenderMailbox = "";

  // A sender in the gateway's domain: relayed from the system address.
  notice.SenderMailbox = "box2@gateway.test";
  // The relay's envelope sender is the system address in the gateway's domain, and the sender
  // mailbox is still named.
  r = GatewayNotifyRecord(*client_, notice);
  EXPECT_EQ(r.Outcome, vlgnHandled) << r.Text;
  EXPECT_NE(double_->StoredEnvelope(1).find("\"from\": \"velora@gateway.test\""), std::string::npos);
  EXPECT_NE(double_->StoredEnvelope(1).find("box2@gateway.test"), std::string::npos);

  // Neither side ours: rejected with the fixed text.
  notice.SenderMailbox = "x@elsewhere.test";
  notice.RecipientMailbox = "y@elsewhere.test";
  r = GatewayNotifyRecord(*client_, notice);
  EXPECT_EQ(r.Outcome, vlgnRejected);
  EXPECT_EQ(r.Text,
            "NOTIFYMESSAGES: rejected message Notification from y@elsewhere.test bound for 8003620000000002. "
            "SOAP NODE not authorised to request relay.");

  // Recipient ours, sender foreign: the deletion is asked for (the service's
  // refusal is its answer) and the request kept in the gateway store.
  notice.RecipientMailbox = "box1@gateway.test";
  // This block keeps the sender from the rejection case and makes the recipient box1.
  r = GatewayNotifyRecord(*client_, notice);
  EXPECT_EQ(r.Outcome, vlgnHandled) << r.Text;
  EXPECT_EQ(r.LogText,
            "NOTIFYMESSAGES: stored message Notification from box1@gateway.test bound for 8003620000000002");
  EXPECT_EQ(test::ReadFile(notice.StoreFile), kRequest);
  const auto pop = double_->Commands("pop3");
  // The deletion is asked for by message number, even though the double has no such message.
  EXPECT_NE(std::find(pop.begin(), pop.end(), std::string("dele ") + kNumber), pop.end());

  // A deletion that the service never confirms fails the record.
  double_.reset();
  r = GatewayNotifyRecord(*client_, notice);
  EXPECT_EQ(r.Outcome, vlgnError);
  // rfind with position 0 only matches at the start, so this checks that the text begins with the
  // prefix.
  EXPECT_EQ(r.Text.rfind("NOTIFYMESSAGES: Delete Successful Message ERROR - ", 0), 0u) << r.Text;
}

}  // namespace
}  // namespace velora
