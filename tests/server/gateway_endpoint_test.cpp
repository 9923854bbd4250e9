// A gateway profile's endpoint over real TLS on loopback, relaying deliveries
// to the mailbox service double: known recipients get the mail form of the
// message, old clients, unknown recipients and duplicates get their replies,
// a stalled service gives an error reply in time and does not hold the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "../gateway/mailbox_double.h"
#include "common/common.h"
#include "gateway/gatewayprofile.h"
#include "identity/aci.h"
#include "server/servers.h"
#include "server/smdendpoint.h"
#include "server_fixture.h"

namespace velora::servertest {
namespace {

namespace fs = std::filesystem;
using test::MailboxDouble;

const TvlCertificate& SunriseTls() { return test::TestPkiCertificate("sunrise.tls.p12"); }

class GatewayEndpoint : public ::testing::Test {
 protected:
  void Start(const std::string& doubleConfig) {
    double_ = std::make_unique<MailboxDouble>(
        "{\"gateway_user\": \"SMD@gateway.test\", \"gateway_key\": \"gatewaykey\", " + doubleConfig + "}");
    if (!double_->started()) GTEST_SKIP() << double_->problem();
    MakeGatewayProfile(home.path(), *double_);
    manager = std::make_unique<TVLSMDServerManager>();
    manager->OnLogEvent = [this](const std::string&, int, const std::string& message) {
      std::lock_guard<std::mutex> hold(logMutex);
      log.push_back(message);
    };
    auto server = std::make_unique<TVLWebServer>(std::vector<std::string>{
        "Port=0", "ProfileName=gw", "ProfileFolder=" + home.path(), "BindAddress=127.0.0.1"});
    web = server.get();
    manager->AddServer(std::move(server));
    port = web->Server().Port();
  }
  void TearDown() override { ::unsetenv("VELORA_GATEWAY_TIMEOUT"); }
  Reply Deliver(const std::string& receiverId) {
    DeliverParams params;
    params.receiver = kHpioUri + receiverId;
    return PostTls(port, "/smd", DeliverRequest(params), SunriseTls());
  }

  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> hold(logMutex);
    for (const std::string& line : log) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ServerHome home;
  std::mutex logMutex;  // the log outlives the manager
  std::vector<std::string> log;
  std::unique_ptr<MailboxDouble> double_;
  std::unique_ptr<TVLSMDServerManager> manager;
  TVLWebServer* web = nullptr;
  int port = 0;
};

TEST_F(GatewayEndpoint, DeliveriesFollowTheMailboxServiceLookup) {
  Start(
      "\"cert\": {\"8003620000000008\": \"550 (8) box1@gateway.test:ok\","
      " \"8003620000000007\": \"550 (7) old@gateway.test:legacy\","
      " \"8003620000000009\": \"550 (9) dup@gateway.test:ok\","
      " \"8003620000000250\": \"250 (8) box1@gateway.test:elsewhere\"},"
      " \"data_reply\": {\"dup@gateway.test\": \"551 -ERR The SMD message ID is a duplicate\"}");
  if (IsSkipped()) return;
  ASSERT_TRUE(web->Server().isGateWay());

  struct Case {
    const char* receiver;
    const char* status;  // deliverResponse status, or empty for an error reply
    const char* text;    // the error reply's message
  } cases[] = {
      {"8003620000000008", "ok", ""},
      {"8003620000000009", "duplicate", ""},
      {"8003620000000007", "", "Identifier in \"receiverOrganisation\" does not support SMD transactions"},
      {"8003620000000250", "", "Identifier in \"receiverOrganisation\" is not known at this Endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receiver);
    Reply reply = Deliver(c.receiver);
    ASSERT_EQ(reply.error, "");
    if (*c.status) {
      EXPECT_EQ(XPathText(reply.body, "/env:Envelope/env:Body/smd:deliverResponse/smd:status"), c.status)
          << reply.body;
    } else {
      EXPECT_TRUE(XPathText(reply.body, "//nse:message") == c.text || XPathText(reply.body, "//trsp:message") == c.text)
          << reply.body;
    }
  }
  // The known recipient's mailbox got the request as a mail message; nothing
  // was filed locally.
  const std::string mail = double_->Stored(1);
  EXPECT_NE(mail.find("To: box1@gateway.test\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("From: SMD@gateway.test\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("x-smd-sender: 8003621234567892\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("<ep:encryptedPayload>"), std::string::npos) << mail;
  EXPECT_EQ(double_->Stored(2), "");
  EXPECT_FALSE(fs::exists(home.path() + "SMD@gateway.test/inbox/unprocessed"));
}

TEST_F(GatewayEndpoint, AStalledServiceGetsAnErrorReplyInTimeAndDoesNotHoldTheStop) {
  ::setenv("VELORA_GATEWAY_TIMEOUT", "1", 1);
  Start("\"stall\": {\"service\": \"smtp\", \"on\": \"cert\"}");
  if (IsSkipped()) return;
  auto started = std::chrono::steady_clock::now();
  Reply reply = Deliver("8003620000000008");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_NE(reply.body.find("did not answer within 1 s"), std::string::npos) << reply.body;

  // With the default time-out, stopping the server ends the wait at once.
  ::unsetenv("VELORA_GATEWAY_TIMEOUT");
  auto pending = std::async(std::launch::async, [this] { return Deliver("8003620000000008"); });
  ASSERT_TRUE(WaitUntil([this] { return web->Server().RequestsInFlight() > 0; }, 10s));
  std::this_thread::sleep_for(300ms);
  started = std::chrono::steady_clock::now();
  manager.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  pending.wait();
}

TEST_F(GatewayEndpoint, TransportResponsesDeleteWithTheDatedFormKeepAndRefuseForeignDomains) {
  Start(
      "\"cert\": {\"8003620000000009\": \"250 (8) far@elsewhere.test:x\","
      " \"8003620000000002\": \"250 (8) box2@gateway.test:x\","
      " \"8003620000000003\": \"250 (8) other@elsewhere.test:x\"}");
  if (IsSkipped()) return;

  // An error response from a mailbox of the gateway's domain about a message
  // from elsewhere: deleted from that mailbox with the dated form, then kept.
  TransportRecord failed{"urn:uuid:" + DeliverParams::NewUuid()};
  failed.responseClass = "Error";
  failed.sender = kHpioUri + "8003620000000009";
  failed.receiver = kHpioUri + "8003620000000002";
  Reply reply = PostTls(port, "/trd", TransportRequest({failed}), SunriseTls());
  EXPECT_EQ(XPathText(reply.body, "//trd:status"), "ok") << reply.body;
  const std::vector<std::string> pop = double_->Commands("pop3");
  EXPECT_NE(std::find(pop.begin(), pop.end(), "dele " + failed.invocationId.substr(9) + " 1905-07-06"), pop.end());
  const std::string kept = home.path() + "smd@gateway.test/outbox/" + failed.invocationId.substr(9) + ".xml";
  EXPECT_TRUE(fs::exists(kept)) << kept;

  // Neither side in the gateway's domain: refused, the reason logged.
  TransportRecord foreign{"urn:uuid:" + DeliverParams::NewUuid()};
  foreign.sender = kHpioUri + "8003620000000009";
  foreign.receiver = kHpioUri + "8003620000000003";
  reply = PostTls(port, "/trd", TransportRequest({foreign}), SunriseTls());
  EXPECT_EQ(XPathText(reply.body, "//nse:message"), "Internal Processing Error - please try invocation again later.")
      << reply.body;
  EXPECT_TRUE(Logged("NOTIFYMESSAGES: rejected message Notification from other@elsewhere.test bound for "
                     "8003620000000003. SOAP NODE not authorised to request relay."));
}

}  // namespace
}  // namespace velora::servertest
