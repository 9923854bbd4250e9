// `velora mailbox` against the mailbox service double, through a gateway
// profile whose key lies in its ACI record's protected block.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../gateway/mailbox_double.h"
#include "gateway/gatewayprofile.h"

namespace velora {
namespace {

using test::MailboxDouble;

using test::RunResult;
using test::Velora;

// Fixture for the mailbox tests. Each test calls Start first, which launches the double and writes
// profile "gw" into a fresh temporary home. Run then drives the command against that home with a
// 5-second timeout.
class MailboxCommand : public ::testing::Test {
 protected:
  // Starts the double (gateway key "gatewaykey") and writes the gateway
  // profile "gw" for it with the given key.
  void Start(const std::string& extra, std::string key = "gatewaykey") {
    // The double's JSON config always carries the gateway user and key. A non-empty extra is
    // spliced in after a comma, so callers pass bare JSON members: "\"top_smd\": [...]" gives
    // {"gateway_user": ..., "gateway_key": ..., "top_smd": [...]}.
    double_ = std::make_unique<MailboxDouble>(
        "{\"gateway_user\": \"SMD@gateway.test\", \"gateway_key\": \"gatewaykey\"" +
        (extra.empty() ? std::string() : ", " + extra) + "}");
    // GTEST_SKIP inside a helper only returns from Start, not from the test. That is why every
    // test checks IsSkipped() right after calling Start and before touching double_.
    if (!double_->started()) GTEST_SKIP() << double_->problem();
    TvlGatewayAccount account;
    account.Host = "127.0.0.1";
    // POP3 is wired to the account's ClientPort and SMTP to its MessengerPort, both on the
    // double's loopback ports.
    account.ClientPort = double_->pop3Port();
    account.MessengerPort = double_->smtpPort();
    account.Domain = "gateway.test";
    // The returned record path is kept so tests can read the file and check which secrets it
    // holds.
    aciFile_ = WriteGatewayProfile(home_.path(), "gw", account, key);
    // key is Start's own by-value copy. The check therefore expects WriteGatewayProfile to clear
    // the very string it was handed, without touching the caller's argument.
    EXPECT_TRUE(key.empty());  // wiped
  }
  // operation is appended unquoted to the command line. Arguments holding spaces or control
  // characters therefore carry their own quoting, as the delete and CR LF cases below do.
  RunResult Run(const std::string& operation) {
    return Velora("mailbox --home " + home_.path() + " --profile gw --timeout 5 " + operation);
  }

  // home_ is the temporary start folder, double_ stays null until Start runs, and aciFile_ is the
  // written record's path.
  test::TempDir home_;
  std::unique_ptr<MailboxDouble> double_;
  std::string aciFile_;
};

TEST_F(MailboxCommand, CertPrintsTheScriptedLineAndTheKeyStaysProtected) {
  // The double answers cert for this one identifier with the scripted line. The command must print
  // that line unchanged plus a newline.
  Start("\"cert\": {\"8003620000000001\": \"550 (8) box1@gateway.test:Sunrise Pathology\"}");
  if (IsSkipped()) return;
  RunResult r = Run("cert 8003620000000001");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "550 (8) box1@gateway.test:Sunrise Pathology\n");

  // The record must mark a gateway client, name the user part of the mailbox, and hold a protected
  // Private= block. Neither the plain key nor the text currentkey may appear anywhere in it.
  std::string aci = test::ReadFile(aciFile_);
  EXPECT_NE(aci.find("clienttype=10"), std::string::npos) << aci;
  EXPECT_NE(aci.find("Userid=SMD"), std::string::npos) << aci;
  EXPECT_NE(aci.find("Private="), std::string::npos) << aci;
  EXPECT_EQ(aci.find("gatewaykey"), std::string::npos) << aci;
  EXPECT_EQ(aci.find("currentkey"), std::string::npos) << aci;
  // The record also names the profile: the mailbox name opens it too.
  EXPECT_EQ(Velora("mailbox --home " + home_.path() + " --profile SMD@gateway.test cert 8003620000000001")
                .output,
            r.output);
}

TEST_F(MailboxCommand, SendDeliversABodyWithADotLineIntactAndTheMailboxOperationsFollow) {
  Start("\"top_smd\": [\"1 SMD-A\", \"2 SMD-B\"]");
  if (IsSkipped()) return;
  // The body holds a line that is a lone dot and a line starting with a dot. Both must survive the
  // SMTP transfer, so Stored(1) returns the body byte for byte with one extra CRLF after it.
  test::WriteFile(home_.file("message.eml"), "Subject: result\r\n\r\nline one\r\n.\r\n.hidden\r\nend\r\n");
  RunResult r = Run("send --from velora@gateway.test --to box1@gateway.test " + home_.file("message.eml"));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("250 OK message accepted"), std::string::npos) << r.output;
  EXPECT_EQ(double_->Stored(1), "Subject: result\r\n\r\nline one\r\n.\r\n.hidden\r\nend\r\n\r\n");

  r = Run("list --as box1@gateway.test");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // Only the first ten characters, "1 uid-0001", are compared.
  EXPECT_EQ(r.output.substr(0, 10), "1 uid-0001") << r.output;

  r = Run("top 1");
  // The expected text has no line break between the double's +OK reply and the first scripted
  // entry, exactly as the command prints it.
  EXPECT_EQ(r.output, "+OK SMD listing follows1 SMD-A\n.\n\n") << r.output;

  // The item argument holds a space and is quoted as one word. Deleted() records mailbox, number
  // and date separated by tabs.
  r = Run("delete --as box1@gateway.test '1 1905-07-06'");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "+OK message 1 deleted\n");
  EXPECT_EQ(double_->Deleted(), "box1@gateway.test\t1\t1905-07-06\n");
}

// "wrongkey" makes the first login fail. The stall on cert only comes into play after the profile
// is rewritten with the right key below.
TEST_F(MailboxCommand, FailuresExitNonZeroWithAClearLine) {
  Start("\"stall\": {\"service\": \"smtp\", \"on\": \"cert\"}", "wrongkey");
  if (IsSkipped()) return;
  RunResult r = Run("cert 8003620000000001");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("velora mailbox: Login Failed on Messenger service (the messenger service "
                          "refused the login of SMD@gateway.test: 535 authentication failed)"),
            std::string::npos)
      << r.output;
  // The refused key must not leak into the error text.
  EXPECT_EQ(r.output.find("wrongkey"), std::string::npos);

  // Overwriting profile "gw" with the right key lets the login pass, so the cert call now reaches
  // the stalled SMTP side.
  std::string key = "gatewaykey";
  // Aggregate order: host, client port, messenger port, domain, then an empty fifth member.
  TvlGatewayAccount account{"127.0.0.1", double_->pop3Port(), double_->smtpPort(), "gateway.test", ""};
  WriteGatewayProfile(home_.path(), "gw", account, key);
  // With --timeout 1 the command must report the silence and exit within 8 seconds of wall time,
  // although the double never answers.
  auto started = std::chrono::steady_clock::now();
  r = Velora("mailbox --home " + home_.path() + " --profile gw --timeout 1 cert 8003620000000001");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("did not answer within 1 s"), std::string::npos) << r.output;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));

  // An identifier holding CR LF is refused before it reaches the service.
  r = Run("cert \"$(printf '8003620000000001\\r\\nRSET')\"");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("refused an identifier holding a control character"), std::string::npos) << r.output;
  for (const auto& line : double_->Commands("smtp")) EXPECT_EQ(line.find("RSET"), std::string::npos) << line;

  // Usage mistakes exit 2, whereas the runtime failures above exit 1. Each message must name the
  // missing or wrong piece.
  struct Case {
    const char* args;
    const char* says;
  } usage[] = {
      {"mailbox --profile gw", "expected an operation"},
      {"mailbox cert 1", "missing --profile NAME"},
      {"mailbox --profile gw cert", "cert expects at least one ID"},
      {"mailbox --profile gw send --to b x", "send needs --from A and --to B"},
      {"mailbox --profile gw top x", "top expects one number"},
      {"mailbox --profile gw frobnicate", "unknown operation frobnicate"},
  };
  for (const auto& c : usage) {
    RunResult u = Velora(c.args);
    EXPECT_EQ(u.exitCode, 2) << c.args << "\n" << u.output;
    EXPECT_NE(u.output.find(c.says), std::string::npos) << c.args << "\n" << u.output;
  }
  // A profile name that has no record is a runtime failure (exit 1), not a usage error.
  r = Velora("mailbox --home " + home_.path() + " --profile nosuch list");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("No profile named nosuch"), std::string::npos) << r.output;
}

// Builds the gateway profile through `velora profile create` instead of WriteGatewayProfile, then
// uses it against the double.
TEST(MailboxGatewayProfile, IsCreatedFromTheCommandLineWithTheKeyFromAFile) {
  MailboxDouble service(
      "{\"gateway_user\": \"SMD@gateway.test\", \"gateway_key\": \"gatewaykey\","
      " \"cert\": {\"8003620000000001\": \"550 (8) box1@gateway.test:ok\"}}");
  if (!service.started()) GTEST_SKIP() << service.problem();
  test::TempDir home;
  const std::string pki = test::SharedTestPki();
  // Both files end in a newline. The later cert call succeeds with the double's key "gatewaykey",
  // so the trailing newline must not become part of the key.
  test::WriteFile(home.file("secrets/password"), "test\n");
  test::WriteFile(home.file("secrets/key"), "gatewaykey\n");
  const std::string create = "profile create --home " + home.path() +
                             "/start --name gw --hpio 8003629900000015 --org Harbour --mailbox SMD@gateway.test"
                             " --sign-p12 " + pki + "harbour.sign.p12 --enc-p12 " + pki + "harbour.enc.p12"
                             " --tls-p12 " + pki + "harbour.tls.p12 --password-file " + home.file("secrets/password");
  const std::string account = " --gateway --host 127.0.0.1 --client-port " + std::to_string(service.pop3Port()) +
                              " --messenger-port " + std::to_string(service.smtpPort());

  // With --gateway but no --key-file, creation is refused as a usage error.
  RunResult r = Velora(create + account);
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find("--gateway needs --key-file"), std::string::npos) << r.output;
  r = Velora(create + account + " --key-file " + home.file("secrets/key"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Gateway profile gw (SMD@gateway.test"), std::string::npos) << r.output;

  // A gateway profile leaves no .yri file; its record is an ACI file named after the mailbox.
  const std::string start = home.path() + "start/";
  EXPECT_FALSE(std::filesystem::exists(start + "gw.yri"));
  const std::string aci = test::ReadFile(start + "aci/SMD@gateway.test.aci");
  EXPECT_NE(aci.find("clienttype=10"), std::string::npos) << aci;
  EXPECT_NE(aci.find("Private="), std::string::npos) << aci;
  EXPECT_EQ(aci.find("gatewaykey"), std::string::npos) << aci;

  // The profile made by the command must work against the double like the fixture-written one.
  r = Velora("mailbox --home " + start + " --profile gw --timeout 5 cert 8003620000000001");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "550 (8) box1@gateway.test:ok\n");
}

}  // namespace
}  // namespace velora
