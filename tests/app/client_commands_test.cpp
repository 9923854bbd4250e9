// The sending commands as an operator runs them: profile create, trust add,
// recipient add, send, outbox and sent, against the scriptable SMD peer.
#include <gtest/gtest.h>

#include <string>

#include "../client/sending_fixture.h"

namespace velora {
namespace {

using test::RunResult;
using test::Velora;

TEST(SendingCommands, HelpAndClearErrors) {
  test::TempDir dir;
  // The node folder is never created, so each case must be refused before anything needs it, or
  // when the named profile is looked up.
  const std::string h = "--home " + dir.path() + "node";
  struct Case {
    std::string args;
    int exitCode;
    std::string says;
  } cases[] = {
      {"profile create --help", 0, "usage: velora profile create"},
      {"recipient add --help", 0, "usage: velora recipient add"},
      {"trust add --help", 0, "usage: velora trust add"},
      {"send --help", 0, "usage: velora send"},
      {"sent --help", 0, "--resend ID"},
      {"profile remove", 2, "expected: velora profile create"},
      {"profile create --name x", 2, "--home DIR is required"},
      {"profile create " + h + " --name x", 2, "--hpio is required"},
      {"profile create " + h + " --name default --hpio 8003621234567892 --org O --mailbox a@b --sign-p12 s "
       "--enc-p12 e --tls-p12 t --password-file p", 2, "--name must be"},
      {"profile create " + h + " --name x --hpio 8003621234567893 --org O --mailbox a@b --sign-p12 s "
       "--enc-p12 e --tls-p12 t --password-file p", 2, "not a valid HPI-O"},
      {"profile create " + h + " --name x --hpio 8003621234567892 --org O --mailbox ../a@b --sign-p12 s "
       "--enc-p12 e --tls-p12 t --password-file p", 2, "--mailbox must be user@domain"},
      {"profile create " + h + " --name x --hpio 8003621234567892 --org O --mailbox a@b --sign-p12 s "
       "--enc-p12 e --tls-p12 t --password-file " + dir.path() + "nofile", 1, "nofile"},
      {"recipient add " + h + " --profile nosuch --mailbox a@b --hpio 8003621234567892 --sign-cert s "
       "--enc-cert e --url http://plain/", 2, "--url must be an https:// address"},
      {"recipient add " + h + " --profile nosuch --mailbox a@b --hpio 8003621234567892 --sign-cert s "
       "--enc-cert e --url https://x/", 1, "no profile nosuch"},
      {"trust add " + h, 2, "expected one or more PEM files"},
      {"trust add " + h + " " + dir.path() + "none.pem", 1, "cannot read"},
      {"send " + h + " --profile nosuch", 1, "no profile nosuch"},
      {"send " + h + " --profile x --wait soon", 2, "--wait must be"},
      {"outbox " + h, 2, "--profile NAME is required"},
      {"sent " + h + " --profile x --resend ../../etc", 2, "needs a message identifier"},
      {"sent " + h + " --profile x --expired --body 0F8FAD5B-D9CB-469F-A165-70867728950E", 2, "use one of"},
  };
  // On failure, the arguments and the full output are streamed along, so the failing case can be
  // told apart from the others.
  for (const Case& c : cases) {
    const RunResult r = Velora(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
}

// A node set up with the commands alone sends to an independent endpoint.
TEST(SendingCommands, HeadlessNodeSendsToAnIndependentEndpoint) {
  test::TempDir dir;
  const std::string home = dir.path() + "node/";
  const std::string pki = test::SharedTestPki();
  const std::string h = "--home " + home;
  test::WriteFile(dir.path() + "password", "test\n");
  // The third argument chooses how the peer answers: "ok" here, and "late:5" further down for a
  // receiver that answers too late. When the peer reports something missing, the test is skipped
  // rather than failed.
  test::SmdPeer peer(pki, dir.path() + "peer", "ok");
  if (!peer.missing().empty()) GTEST_SKIP() << "missing " << peer.missing();
  ASSERT_GT(peer.port(), 0);

  // This --url is the profile's own address. Messages go to the URL given to `recipient add`,
  // which is why the peer records them. The output names the HPI-O in its qualified identifier
  // form.
  RunResult r = Velora("profile create " + h + " --name harbour --hpio 8003629900000015 --org 'Harbour Medical'"
                       " --mailbox desk@harbour.example --sign-p12 " + pki + "harbour.sign.p12 --enc-p12 " + pki +
                       "harbour.enc.p12 --tls-p12 " + pki + "harbour.tls.p12 --password-file " + dir.path() +
                       "password --url https://127.0.0.1:9/trd");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003629900000015"), std::string::npos)
      << r.output;
  r = Velora("trust add " + h + " " + pki + "ca.pem");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The recipient's record is written under home/aci, named after its mailbox, as the check below
  // shows.
  r = Velora("recipient add " + h + " --profile harbour --mailbox lab@sunrise.example --hpio 8003621234567892"
             " --sign-cert " + pki + "sunrise.sign.pem --enc-cert " + pki + "sunrise.enc.pem --url " + peer.url() +
             " --category " + test::kHL7Category);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(FileExists(home + "aci/lab@sunrise.example.aci"));

  // The outbound folder sits under the profile's mailbox. The document's file name begins with the
  // recipient's mailbox.
  const std::string outbound = home + "desk@harbour.example/outbound/";
  const std::string document = test::HL7Result();
  test::WriteFile(outbound + "lab@sunrise.example_result.hl7", document);
  test::SetMtime(outbound + "lab@sunrise.example_result.hl7", 60);
  // --wait bounds how long `send` waits for responses. Further down, --wait 1 against a peer that
  // answers late makes it stop waiting.
  r = Velora("send " + h + " --profile harbour --wait 30");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Status OK"), std::string::npos) << r.output;

  // Message 1 is the first one the peer received. Its "check" record holds the peer's own verdicts
  // on schema, addressing and payload. Its "document" record must equal the file that was sent,
  // byte for byte.
  const std::string check = peer.Recorded(1, "check");
  EXPECT_NE(check.find("schema=ok"), std::string::npos) << check;
  EXPECT_NE(check.find("wsa=ok"), std::string::npos) << check;
  EXPECT_NE(check.find("payload=ok"), std::string::npos) << check;
  EXPECT_EQ(peer.Recorded(1, "document"), document);

  // After a delivered send the outbox is empty, and `outbox` prints nothing at all.
  r = Velora("outbox " + h + " --profile harbour");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "");
  r = Velora("sent " + h + " --profile harbour");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("lab@sunrise.example_result.hl7"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("waiting"), std::string::npos) << r.output;
  // A listed line starts with the message identifier: 36 characters, in the same form as the
  // identifier in the --body case above.
  const std::string id = r.output.substr(0, 36);

  // Not expired: --expired lists nothing; --resend requeues just that one.
  r = Velora("sent " + h + " --profile harbour --expired");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "");
  r = Velora("sent " + h + " --profile harbour --body " + id);
  EXPECT_EQ(r.output, document);
  r = Velora("sent " + h + " --profile harbour --resend " + id);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // --resend writes the stored document back into the outbound folder under its original name,
  // which is what lets the second send below pick it up again.
  EXPECT_EQ(test::ReadFile(outbound + "lab@sunrise.example_result.hl7"), document);
  r = Velora("sent " + h + " --profile harbour --resend " + id);
  EXPECT_EQ(r.exitCode, 1) << r.output;  // finished already

  // A receiver that answers too late: send stops waiting, the record stays queued.
  test::SmdPeer slow(pki, dir.path() + "slow", "late:5");
  ASSERT_GT(slow.port(), 0);
  // Adding the same mailbox again points the recipient at the slow peer. The outbox line below
  // shows the record queued for that URL.
  r = Velora("recipient add " + h + " --profile harbour --mailbox lab@sunrise.example --hpio 8003621234567892"
             " --sign-cert " + pki + "sunrise.sign.pem --enc-cert " + pki + "sunrise.enc.pem --url " + slow.url() +
             " --category " + test::kHL7Category);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The requeued file gets its modification time set again before the second send, just as before
  // the first one.
  test::SetMtime(outbound + "lab@sunrise.example_result.hl7", 60);
  r = Velora("send " + h + " --profile harbour --wait 1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Stopped waiting for responses"), std::string::npos) << r.output;
  r = Velora("outbox " + h + " --profile harbour");
  // The record is still queued and addressed to the slow peer's URL.
  EXPECT_NE(r.output.find(slow.url() + " 1 "), std::string::npos) << r.output;
}

}  // namespace
}  // namespace velora
