// Sending against the scriptable SMD peer over mutual TLS on loopback: what
// each kind of reply does to the outbox record, the tracking and the sent copy.
#include <gtest/gtest.h>

#include "../client/sending_fixture.h"
#include "client/sending.h"
#include "payload/tracking.h"

namespace velora {
namespace {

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
      {"nonsoap", false, "", "Deliver Response: "},
      {"drop", false, "", ""},
      {"late:1:duplicate", true, ",0", "Status OK"},  // slow, within the socket timeout
      {"late:6", false, "", "Connection error"},      // later than the 4 s socket timeout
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

}  // namespace
}  // namespace velora
