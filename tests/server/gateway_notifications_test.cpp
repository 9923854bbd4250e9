// Transport responses at a gateway profile's endpoint: the organisations are
// looked up at the mailbox service double, a response for a sender mailbox of
// the gateway's domain is relayed to it as mail, and a sender the service
// does not know gets the permanent fault.
#include <gtest/gtest.h>


#include "../gateway/mailbox_double.h"
#include "common/common.h"
#include "gateway/gatewayprofile.h"
#include "identity/aci.h"
#include "server/servers.h"
#include "server/smdendpoint.h"
#include "server_fixture.h"

namespace velora::servertest {
namespace {

using test::MailboxDouble;

TEST(GatewayTransportResponses, AreRelayedToTheSenderMailboxOrRefusedForUnknownSenders) {
  ServerHome home;
  MailboxDouble mailboxes(
      "{\"gateway_user\": \"SMD@gateway.test\", \"gateway_key\": \"gatewaykey\","
      " \"cert\": {\"8003620000000008\": \"250 (8) box1@gateway.test:known\"}}");
  if (!mailboxes.started()) GTEST_SKIP() << mailboxes.problem();
  MakeGatewayProfile(home.path(), mailboxes);
  TVLSMDServerManager manager;
  auto server = std::make_unique<TVLWebServer>(std::vector<std::string>{
      "Port=0", "ProfileName=gw", "ProfileFolder=" + home.path(), "BindAddress=127.0.0.1"});
  TVLWebServer& web = *server;
  manager.AddServer(std::move(server));
  ASSERT_TRUE(web.Server().isGateWay());

  TransportRecord record{"urn:uuid:" + DeliverParams::NewUuid()};
  record.sender = kHpioUri + "8003620000000008";  // a mailbox of the gateway's domain sent it
  const Reply relayed = PostTls(web.Server().Port(), "/trd", TransportRequest({record}),
                                test::TestPkiCertificate("sunrise.tls.p12"));
  EXPECT_EQ(XPathText(relayed.body, "//trd:status"), "ok") << relayed.body;
  const std::string mail = mailboxes.Stored(1);
  EXPECT_NE(mail.find("To: box1@gateway.test\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find(record.invocationId.substr(9)), std::string::npos) << mail;

  TransportRecord stranger{"urn:uuid:" + DeliverParams::NewUuid()};
  stranger.sender = kHpioUri + "8003620000000001";
  const Reply refused = PostTls(web.Server().Port(), "/trd", TransportRequest({stranger}),
                                test::TestPkiCertificate("sunrise.tls.p12"));
  EXPECT_EQ(XPathText(refused.body, "//nse:message"), "Unknown Server organisation/s " + stranger.sender)
      << refused.body;
  EXPECT_EQ(mailboxes.Stored(2), "");
}

}  // namespace
}  // namespace velora::servertest
