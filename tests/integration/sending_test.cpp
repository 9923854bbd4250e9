// Sending against the scriptable SMD peer over mutual TLS on loopback: what
// each kind of reply does to the outbox record, the tracking and the sent copy.
#include <gtest/gtest.h>

#include <mutex>

#include "../client/sending_fixture.h"
#include "app/status.h"
#include "client/sending.h"
#include "client/setaside.h"
#include "payload/tracking.h"
#include "server/servers.h"
#include "server/smdendpoint.h"

namespace velora {
namespace {

// Adds a line to the velora.settings of the start folder.
void AppendSetting(const std::string& home, const std::string& line) {
  const std::string settings = home + "velora.settings";
  test::WriteFile(settings, (FileExists(settings) ? ReadFileBytes(settings) : std::string()) + "\r\n" + line + "\r\n");
}

class SendingToPeer : public test::SendingNode {
 protected:
  // Sends one document to a peer that answers with `script`; returns the log.
  std::string SendOne(const std::string& script, std::unique_ptr<test::SmdPeer>& peer) {
    peer = std::make_unique<test::SmdPeer>(pki, home.path() + "peer/", script);
    if (!peer->missing().empty()) return {};
    EXPECT_GT(peer->port(), 0);
    AddReceiver(peer->url());
    document = test::HL7Result();
    docPath = Drop("lab@sunrise.example_result.hl7", document);
    SetClientClock([this] { return now; });
    EventLoop loop;
    std::string log;
    TvlSender sender(Profile(), &trust, *templates, loop, [&log](const std::string& line) { log += line + "\n"; });
    sender.socketTimeout = std::chrono::milliseconds(4000);
    sender.RunOnce();
    EXPECT_TRUE(loop.RunUntil([&] { return sender.Idle(); }, std::chrono::seconds(30))) << log;
    return log;
  }
  // The status-only tracking records as "<delivery time>,<read status>" lines.
  std::string StatusRecords() {
    std::string all;
    for (const std::string& f :
         ListQueueFiles(TrackingFolder({Profile().userID, Profile().Folders.tracking, Profile().FilePath}), "*.csv")) {
      const std::vector<std::string> fields = SplitString(Trim(ReadFileBytes(f)), ',');
      if (fields.size() < 4) continue;
      all += fields[3] + "," + fields[fields.size() - 2] + "\n";
    }
    return all;
  }

  TDateTime now = EncodeDateTime(2026, 3, 1, 9, 0, 0);
  std::string document;
  std::string docPath;
};

TEST_F(SendingToPeer, PeerAcceptsWhatIsPostedAndOpensTheDocument) {
  std::unique_ptr<test::SmdPeer> peer;
  const std::string log = SendOne("ok", peer);
  if (!peer->missing().empty()) GTEST_SKIP() << "missing " << peer->missing();
  const std::string check = peer->Recorded(1, "check");
  EXPECT_NE(check.find("schema=ok"), std::string::npos) << check;
  EXPECT_NE(check.find("wsa=ok"), std::string::npos) << check;
  EXPECT_NE(check.find("payload=ok"), std::string::npos) << check;
  EXPECT_EQ(peer->Recorded(1, "document"), document);  // byte for byte
  EXPECT_NE(peer->Recorded(1, "xml").find("<wsa:To>" + peer->url() + "</wsa:To>"), std::string::npos);
  EXPECT_NE(log.find(" - Status OK"), std::string::npos) << log;
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(FileExists(docPath));
  const std::vector<TSentMessageInfo> sent = ListSentMessages(Profile(), false);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(SentMessageDocument(Profile(), sent[0].invocationId), document);
  EXPECT_NE(check.find("invocationId=urn:uuid:" + sent[0].invocationId), std::string::npos);
}

TEST_F(SendingToPeer, EachReplySettlesOrKeepsTheRecord) {
  struct Case {
    std::string script;
    bool finished;       // the record is gone
    std::string status;  // status-only tracking record written ("" none)
    std::string logged;
  } cases[] = {
      {"ok", true, ",0", "Status OK"},  // transmitted
      {"duplicate", true, ",0", "Status OK"},
      {"fault:servicePermanentUnavailable", true, "1900-01-01,", "Permanent failure in Deliver Request."},
      {"fault:serviceTemporaryUnavailable", false, "", "Unexpected Response for a Deliver Request."},
      {"deliverError", false, "", "Unexpected Response for a Deliver Request."},
      {"nonsoap", false, "", "attempt 1 of 26 failed: HTTP status 200, no SOAP reply: No SOAP Envelope node"},
      {"drop", false, "", ""},
      {"late:1:duplicate", true, ",0", "Status OK"},  // slow, within the socket timeout
      {"late:6", false, "", "attempt 1 of 26 failed: Connection error"},  // later than the 4 s socket timeout
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // A fresh node per case.
    TearDown();
    profile.reset();
    std::filesystem::remove_all(home.path() + "desk@harbour.example");
    std::filesystem::remove_all(home.path() + "peer");
    std::filesystem::remove(home.path() + "aci/lab@sunrise.example.aci");
    std::unique_ptr<test::SmdPeer> peer;
    const std::string log = SendOne(c.script, peer);
    if (!peer->missing().empty()) GTEST_SKIP() << "missing " << peer->missing();
    EXPECT_FALSE(peer->Recorded(1, "xml").empty());
    EXPECT_NE(peer->Recorded(1, "check").find("schema=ok"), std::string::npos);
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    const std::vector<std::string> records = Records();
    if (c.finished) {
      EXPECT_TRUE(records.empty());
    } else {
      // One line names the message, the URL, the attempt and the next one.
      EXPECT_NE(log.find(" to " + peer->url() + ": attempt 1 of 26 failed: "), std::string::npos) << log;
      EXPECT_NE(log.find("; next attempt at 2026-03-01 09:01:00"), std::string::npos) << log;
      ASSERT_EQ(records.size(), 1u) << log;
      const std::vector<std::string> lines = SplitLines(ReadFileBytes(records[0]));
      EXPECT_EQ(lines[2], "1");
      EXPECT_NEAR(RecordTextToDateTime(lines[3]), now + 1.0 / 1440, 1e-6);
    }
    EXPECT_EQ(ListSentMessages(Profile(), false).size(), 1u);  // the copy stays for the transport response
    const std::string tracking = StatusRecords();
    if (c.status.empty()) {
      EXPECT_EQ(tracking, "");
    } else {
      EXPECT_NE(tracking.find(c.status), std::string::npos) << tracking;
    }
  }
}

// A receiver that refuses at the HTTP level: a client error other than 408
// and 429 is final (the document returns to the undeliverable folder, the
// message is not posted again); the others leave the record for its retry.
TEST_F(SendingToPeer, HttpRefusalsAreFinalUnlessTheyAskForALaterAttempt) {
  struct Case {
    std::string script;
    bool final;
    std::string logged;
  } cases[] = {
      {"http:413", true, "with HTTP status 413 Payload Too Large; it is not sent again"},
      {"http:403", true, "with HTTP status 403 Forbidden; it is not sent again"},
      {"http:404", true, "with HTTP status 404 Not Found; it is not sent again"},
      {"http:429", false, "attempt 1 of 26 failed: HTTP status 429, no SOAP reply: "},
      {"http:408", false, "attempt 1 of 26 failed: HTTP status 408, no SOAP reply: "},
      {"http:503", false, "attempt 1 of 26 failed: HTTP status 503, no SOAP reply: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TearDown();
    profile.reset();
    std::filesystem::remove_all(home.path() + "desk@harbour.example");
    std::filesystem::remove_all(home.path() + "peer");
    std::filesystem::remove(home.path() + "aci/lab@sunrise.example.aci");
    std::unique_ptr<test::SmdPeer> peer;
    std::string log = SendOne(c.script, peer);
    if (!peer->missing().empty()) GTEST_SKIP() << "missing " << peer->missing();
    ASSERT_FALSE(peer->Recorded(1, "xml").empty()) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    const std::string undeliverable = OutboundFolder(Profile()) + "undeliverable/lab@sunrise.example_result.hl7";
    if (c.final) {
      EXPECT_TRUE(Records().empty()) << log;
      EXPECT_EQ(FileExists(undeliverable) ? ReadFileBytes(undeliverable) : "", document) << log;
      EXPECT_TRUE(ListSentMessages(Profile(), false).empty());  // finished: the store never requeues it
      EXPECT_NE(StatusRecords().find("1900-01-01,"), std::string::npos) << StatusRecords();
    } else {
      EXPECT_EQ(Records().size(), 1u) << log;
      EXPECT_FALSE(FileExists(undeliverable));
      EXPECT_EQ(ListSentMessages(Profile(), false).size(), 1u);
    }
    // A later run posts only what is still queued.
    now += 10.0 / 1440;
    EventLoop loop;
    TvlSender sender(Profile(), &trust, *templates, loop, [&log](const std::string& line) { log += line + "\n"; });
    sender.RunOnce();
    EXPECT_TRUE(loop.RunUntil([&] { return sender.Idle(); }, std::chrono::seconds(30))) << log;
    EXPECT_EQ(peer->Recorded(2, "xml").empty(), c.final) << log;
  }
}

// The whole journey of a document too large for the receiver: this node's
// own endpoint, limited to 1 MB, answers 413 and says so in its log; the
// sender (allowed larger documents) stops at once.
TEST_F(SendingToPeer, OwnEndpointRefusesAnOversizedRequestOnceAndSaysWhy) {
  test::TempDir sunriseHome;
  std::filesystem::copy(std::string(VELORA_SOURCE_DIR) + "/data", sunriseHome.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  TProfileSetup setup = test::TestProfileSetup(sunriseHome.path(), "sunrise", "https://127.0.0.1:9/trd");
  CreateProfile(setup);
  test::WriteFile(sunriseHome.path() + "certs/vlCertTrust.pem", test::ReadFile(pki + "ca.pem"));
  AppendSetting(sunriseHome.path(), "ServerMaxRequestMB=1");
  AppendSetting(home.path(), "MaxDocumentMB=4");
  svrLoadDataTypes();
  svrLoadInterfaces();

  std::mutex logMutex;
  std::string endpointLog;
  TVLSMDServerManager manager;
  manager.OnLogEvent = [&](const std::string&, int, const std::string& message) {
    std::lock_guard lock(logMutex);
    endpointLog += message + "\n";
  };
  auto server = std::make_unique<TVLWebServer>(std::vector<std::string>{
      "Port=0", "ProfileName=sunrise", "ProfileFolder=" + sunriseHome.path(), "BindAddress=127.0.0.1"});
  TVLWebServer& sunrise = *server;
  manager.AddServer(std::move(server));
  AddReceiver("https://127.0.0.1:" + std::to_string(sunrise.Server().Port()) + "/smd");

  std::string scan = "%PDF-1.4\n";
  while (scan.size() < 1536 * 1024) scan += static_cast<char>('a' + scan.size() % 23);
  const std::string path = Drop("lab@sunrise.example_scan.pdf", scan);
  std::string log;
  {
    EventLoop loop;
    TvlSender sender(Profile(), &trust, *templates, loop, [&log](const std::string& line) { log += line + "\n"; });
    sender.socketTimeout = std::chrono::milliseconds(10000);
    sender.RunOnce();
    ASSERT_TRUE(loop.RunUntil([&] { return sender.Idle(); }, std::chrono::seconds(60))) << log;
    EXPECT_EQ(sender.Failures(), 1);
  }
  EXPECT_NE(log.find("with HTTP status 413 Payload Too Large; it is not sent again"), std::string::npos) << log;
  EXPECT_TRUE(Records().empty()) << log;
  EXPECT_EQ(ReadFileBytes(OutboundFolder(Profile()) + "undeliverable/lab@sunrise.example_scan.pdf"), scan);
  const auto why = ReadSetAsideNote(OutboundFolder(Profile()) + "undeliverable/lab@sunrise.example_scan.pdf");
  ASSERT_TRUE(why);
  EXPECT_NE(why->reason.find("with HTTP status 413 Payload Too Large"), std::string::npos) << why->reason;
  EXPECT_TRUE(ListQueueFiles(sunrise.Server().InboxFolder(), "*.xml").empty());
  std::lock_guard lock(logMutex);
  EXPECT_NE(endpointLog.find("413 Payload Too Large: announced "), std::string::npos) << endpointLog;
  EXPECT_NE(endpointLog.find(" bytes, the limit is 1048576 bytes"), std::string::npos) << endpointLog;
}

// A retry rewrites the outbox record; the queue's age still counts from when
// the message was queued.
TEST_F(SendingToPeer, OutboxAgeCountsFromFirstQueuedNotFromTheLastRetry) {
  AddReceiver("https://127.0.0.1:9/smd");  // nothing listens there
  const TDateTime threeHoursAgo = Now() - 3.0 / 24;
  SetClientClock([threeHoursAgo] { return threeHoursAgo; });
  Drop("lab@sunrise.example_a.hl7", test::HL7Result());
  EventLoop loop;
  std::string log;
  TvlSender sender(Profile(), &trust, *templates, loop, [&log](const std::string& line) { log += line + "\n"; });
  sender.RunOnce();
  ASSERT_TRUE(loop.RunUntil([&] { return sender.Idle(); }, std::chrono::seconds(30))) << log;
  ASSERT_EQ(Records().size(), 1u) << log;
  test::SetMtime(Records()[0], 0);  // just rewritten by an attempt

  const TvlNodeStatus status = CollectNodeStatus(home.path(), StatusOptionsFromSettings(home.path()));
  ASSERT_EQ(status.profiles.size(), 1u);
  const TvlQueueStatus& outbox = status.profiles[0].queues[1];
  ASSERT_EQ(outbox.name, "outbox");
  EXPECT_GE(outbox.oldestAgeSeconds, 3 * 3600 - 60);
  EXPECT_LE(outbox.oldestAgeSeconds, 3 * 3600 + 60);
  bool warned = false;  // the queue-age warning fires while the peer stays down
  for (const TvlProblem& p : status.problems) warned = warned || p.text.find("outbox") != std::string::npos;
  EXPECT_TRUE(warned) << StatusText(status);
}

// `velora send` as an operator runs it: exit 1 when a document failed, and a
// word about a document that is still being written.
TEST_F(SendingToPeer, SendCommandExitsOneWhenADocumentFails) {
  AddReceiver("https://127.0.0.1:9/smd");  // nothing listens there
  const std::string h = "--home " + home.path() + " --profile harbour --wait 10";
  AppendSetting(home.path(), "OutboundSettleSeconds=300");
  Drop("lab@sunrise.example_fresh.hl7", test::HL7Result(), 0);
  test::RunResult r = test::Velora("send " + h);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("lab@sunrise.example_fresh.hl7: waiting "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" s for the file to settle"), std::string::npos) << r.output;

  Drop("nobody@nowhere.example_a.hl7", test::HL7Result(), 600);
  r = test::Velora("send " + h);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("cannot be located"), std::string::npos) << r.output;

  std::filesystem::remove(OutboundFolder(Profile()) + "lab@sunrise.example_fresh.hl7");
  Drop("lab@sunrise.example_b.hl7", test::HL7Result(), 600);
  r = test::Velora("send " + h);
  EXPECT_EQ(r.exitCode, 1) << r.output;  // queued, but its attempt failed
  EXPECT_NE(r.output.find("attempt 1 of 26 failed: Connection error "), std::string::npos) << r.output;
  r = test::Velora("outbox --home " + home.path() + " --profile harbour");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find(" https://127.0.0.1:9/smd 1 "), std::string::npos) << r.output;
}

// `velora seal` keeps to the limit of the sending steps (the start folder's
// MaxDocumentMB, here through VELORA_HOME).
TEST_F(SendingToPeer, SealKeepsToTheDocumentLimit) {
  AppendSetting(home.path(), "MaxDocumentMB=1");
  const std::string payload = home.path() + "scan.pdf";
  const std::string seal = "seal --sign-p12 " + pki + "harbour.sign.p12 --password test --recipient-cert " + pki +
                           "sunrise.enc.pem --payload " + payload + " --out " + home.path() + "sealed.xml";
  test::WriteFile(payload, "%PDF-1.4\n" + std::string((1 << 20) - 9, 'x'));  // exactly 1 MB
  test::RunResult r = test::Velora(seal);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  test::WriteFile(payload, "%PDF-1.4\n" + std::string(1 << 20, 'x'));
  r = test::Velora(seal);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("Document " + payload + " is too large to send: 1048585 bytes (1.0 MB); the limit is "
                          "1048576 bytes (MaxDocumentMB=1 in velora.settings)"),
            std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace velora
