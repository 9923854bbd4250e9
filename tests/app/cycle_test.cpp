// The background cycle: its timer and "Close Link", steps that raise, the
// endpoint status texts, and against slow TLS peers on 127.0.0.1 the sharing
// of exchange slots among peers, the deadline of `velora cycle --once` and
// transport responses to private addresses.
#include "app/cycle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "client/mailbox.h"
#include "client/receiving.h"
#include "client/sending.h"
#include "common/common.h"
#include "common/constants.h"
#include "common/mainthread.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "identity/teststart.h"
#include "pki/truststore.h"
#include "slowpeer.h"
#include "soap/templates.h"
#include "support.h"
#include "xml/datatypes.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Cycle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(std::string(VELORA_SOURCE_DIR) + "/data", home.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    MakeTestStartFolder(home.path(), DefaultTestOrganisations()[1], test::SharedTestPki());
    templates = LoadInstalledTemplates(dictionary);
    trust.Open(defaultTrustFile());
    profile = std::make_unique<tlegacyVeloraProfile>(home.path(), "harbour", false);
    profile->ACI->LoadCertificates();
    cycle = MakeCycle();
  }

  // A cycle of the profile, reading the settings of the start folder.
  std::unique_ptr<TvlBackgroundCycle> MakeCycle() {
    TvlCycleEvents events;
    events.logEvent = [this](const std::string& line) { log.push_back(line); };
    events.escalate = [this](const std::string& title, const std::string& text) {
      alerts.push_back(title + ": " + text);
    };
    events.timerChanged = [this](bool on) { timerStates.push_back(on); };
    return std::make_unique<TvlBackgroundCycle>(loop, *profile, &trust, *templates, events);
  }

  // A queued record as the sending and receiving sides write them: never
  // tried, to be posted to url.
  static void Queue(const std::string& file, const std::string& url) {
    test::WriteFile(file, "urn:uuid:" + getUniqueIdentifier() + "\r\n" + url + "\r\n0\r\n" +
                              DateTimeToRecordText(Now()) + "\r\n\r\n<env:Envelope/>");
  }

  bool Logged(const std::string& text) const {
    for (const std::string& line : log) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  test::ScopedHome home;
  TvlSOAPDataTypes dictionary;
  std::unique_ptr<TSOAPMessageInterface> templates;
  TvlTrustStore trust;
  EventLoop loop;
  std::unique_ptr<tlegacyVeloraProfile> profile;
  std::vector<std::string> log, alerts;
  std::vector<bool> timerStates;
  std::unique_ptr<TvlBackgroundCycle> cycle;
};

TEST_F(Cycle, SendFilesWithTheLinkClosedLeavesTheTimerOn) {
  EXPECT_FALSE(cycle->TimerEnabled());  // the owner starts it
  cycle->StartTimer();
  cycle->btnCloseLinkClick();
  EXPECT_FALSE(cycle->TimerEnabled());
  EXPECT_EQ(cycle->DoSendTasks(), 0);  // empty folders: nothing to do
  EXPECT_TRUE(cycle->TimerEnabled());
  EXPECT_EQ(timerStates, (std::vector<bool>{true, false, true}));
  cycle->btnCloseLinkClick();
  EXPECT_FALSE(cycle->TimerEnabled());
  EXPECT_TRUE(alerts.empty());
}

TEST_F(Cycle, TheTimerRunsTheCycle) {
  cycle->setInterval(50ms);
  cycle->StartTimer();
  test::WriteFile(IncludeTrailingPathDelimiter(profile->Folders.outbound) + "nobody@nowhere.example_a.hl7", "x");
  cycle->settleSeconds = 0;
  EXPECT_TRUE(loop.RunUntil([this] { return !log.empty(); }, 5s));
  cycle->StopTimer();
}

TEST_F(Cycle, EveryStepThatRaisesIsLoggedAndEscalatedAndTheLockIsFreed) {
  profile->userID.clear();  // no mailbox folder can be named: every step raises
  profile->Folders.outbound.clear();
  EXPECT_EQ(cycle->DoSendTasks(), 4);
  ASSERT_EQ(alerts.size(), 4u);
  EXPECT_EQ(alerts[0].rfind("Background Task Alert: Sending transport responses failed", 0), 0u) << alerts[0];
  EXPECT_EQ(alerts[3].rfind("Background Task Alert: Sealing new documents failed", 0), 0u) << alerts[3];
  EXPECT_TRUE(cycle->TimerEnabled());
  EXPECT_TRUE(SendCritical().try_lock());
  SendCritical().unlock();
  cycle->StopTimer();
}

// What a receiver's endpoint answers to a deliver request it took.
std::string DeliverAnswer(const std::string& service, const std::string& status) {
  const std::string svc = "http://ns.electronichealth.net.au/smd/svc/" + service + "/2010";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" xmlns:s=\"" + svc + "\">"
         "<env:Header><wsa:Action>" + svc + "/" + service + "/deliverResponse</wsa:Action>"
         "<wsa:MessageID>urn:uuid:" + getUniqueIdentifier() + "</wsa:MessageID>"
         "<wsa:RelatesTo>urn:uuid:" + getUniqueIdentifier() + "</wsa:RelatesTo></env:Header>"
         "<env:Body><s:deliverResponse><s:status>" + status + "</s:status></s:deliverResponse></env:Body>"
         "</env:Envelope>";
}

// A peer that answers one byte every half second holds its share of the
// slots until the deadline and no more: its other records wait untouched,
// while a record for another peer goes in the same cycle.
TEST_F(Cycle, ATricklingPeerHoldsItsShareWhileOtherPeersFlow) {
  test::WriteFile(home.path() + "velora.settings", "MaxExchangesPerPeer=2\r\nExchangeTimeout=3\r\n");
  cycle = MakeCycle();
  ASSERT_EQ(cycle->maxExchangesPerPeer, 2);
  ASSERT_EQ(cycle->maxExchanges, 16);
  const TvlCertificate& tls = test::TestPkiCertificate("sunrise.tls.p12");
  const std::string ok = test::SlowTlsPeer::HttpReply(DeliverAnswer("SealedMessageDelivery", "ok"));
  test::SlowTlsPeer trickler(tls, ok, 500ms);
  test::SlowTlsPeer prompt(tls, ok, 0ms);
  const std::string outbox = OutboxQueueFolder(*profile);
  for (const char* name : {"1a.xml", "1b.xml", "1c.xml", "1d.xml"}) Queue(outbox + name, trickler.Url());
  Queue(outbox + "2.xml", prompt.Url());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(cycle->DoSendTasks(), 0);
  // One run: with the link closed, no run follows when a slot frees.
  cycle->StopTimer();
  EXPECT_TRUE(Logged("Exchanges with 127.0.0.1:" + std::to_string(trickler.Port()) +
                     " are at their share (2 of 16); its records wait for a later run."));
  EXPECT_TRUE(loop.RunUntil([&] { return prompt.Requests() == 1 && trickler.Requests() == 2; }, 10s))
      << prompt.Requests() << " " << trickler.Requests();
  // The records that waited were left as they were: no attempt counted.
  for (const char* name : {"1c.xml", "1d.xml"}) {
    EXPECT_EQ(SplitLines(test::ReadFile(outbox + name)).at(2), "0") << name;
  }
  // The trickling exchanges end at their deadline, not when the peer lets go.
  EXPECT_TRUE(loop.RunUntil([&] { return cycle->Idle(); }, 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(Logged("the exchange with 127.0.0.1:" + std::to_string(trickler.Port()) + " did not finish within 3 s"));
  EXPECT_EQ(trickler.Requests(), 2);
  EXPECT_FALSE(FileExists(outbox + "2.xml")) << "the prompt peer's answer ends its record";
  cycle->StopTimer();
}

// The slots pace a burst, not a fixed batch: with the link open, a run follows
// whenever a slot frees, so every record goes without waiting for the timer
// (the share of the peer is tested above).
TEST_F(Cycle, ABurstFlowsThroughTheSlotsWithoutTheTimer) {
  test::WriteFile(home.path() + "velora.settings", "MaxExchangesPerPeer=2\r\n");
  cycle = MakeCycle();
  ASSERT_EQ(cycle->outboundBatch, 0);
  ASSERT_EQ(cycle->receivedBatch, 0);
  test::SlowTlsPeer peer(test::TestPkiCertificate("sunrise.tls.p12"),
                         test::SlowTlsPeer::HttpReply(DeliverAnswer("SealedMessageDelivery", "ok")), 0ms);
  const std::string outbox = OutboxQueueFolder(*profile);
  for (int i = 0; i < 7; ++i) Queue(outbox + std::to_string(i) + ".xml", peer.Url());
  cycle->setInterval(1h);
  cycle->DoSendTasks();
  EXPECT_TRUE(loop.RunUntil([&] { return ListQueueFiles(outbox, "*.xml").empty() && cycle->Idle(); }, 20s))
      << peer.Requests();
  EXPECT_EQ(peer.Requests(), 7);
  cycle->StopTimer();
}

// A document is sealed once it is complete: not while its writer still
// writes it (whatever the settle time), at once when the writer closes it,
// and after the settle time when the writer keeps it open; neither waits for
// the timer. (This profile has no transport endpoint: the cycle's attempt
// leaves the document where it is and says so.)
TEST_F(Cycle, ADocumentIsSealedOnceItIsComplete) {
  const std::string outbound = IncludeTrailingPathDelimiter(profile->Folders.outbound);
  const std::string full = "MSH|^~\\&|LAB|LAB|GP|GP|20240101||ORU^R01|1|P|2.3.1\r" + std::string(4000, 'x') + "\r";
  struct Case {
    const char* name;
    double settle;
    bool close;  // the writer closes the file; else it keeps it open
  };
  for (const Case& k : {Case{"nobody@nowhere.example_closed.hl7", 60, true},
                        Case{"nobody@nowhere.example_open.hl7", 1, false}}) {
    log.clear();
    cycle = MakeCycle();
    cycle->settleSeconds = k.settle;
    cycle->setInterval(1h);
    cycle->StartTimer();
    const std::string file = outbound + k.name;
    const std::string attempted = "File " + file + " stays in the outbound folder";
    FILE* writer = std::fopen(file.c_str(), "wb");
    ASSERT_NE(writer, nullptr);
    std::fwrite(full.data(), 1, full.size() / 2, writer);
    std::fflush(writer);
    cycle->DoSendTasks();
    loop.RunUntil([] { return false; }, 300ms);
    EXPECT_FALSE(Logged(attempted)) << k.name << ": taken while it was still being written";
    std::fwrite(full.data() + full.size() / 2, 1, full.size() - full.size() / 2, writer);
    std::fflush(writer);
    const auto written = std::chrono::steady_clock::now();
    if (k.close) std::fclose(writer);
    EXPECT_TRUE(loop.RunUntil([&] { return Logged(attempted); }, 10s)) << k.name;
    const auto took = std::chrono::steady_clock::now() - written;
    if (!k.close) {
      EXPECT_GE(took, 900ms) << k.name << ": taken before it was unchanged for the settle time";
      std::fclose(writer);
    }
    EXPECT_LT(took, 5s) << k.name;
    cycle->StopTimer();
    ::unlink(file.c_str());
  }
}

// `velora cycle --once` ends by the exchange deadline while a peer trickles.
TEST_F(Cycle, CycleOnceEndsByTheDeadlineWhenAPeerTrickles) {
  test::WriteFile(home.path() + "velora.settings", "ExchangeTimeout=2\r\n");
  test::SlowTlsPeer trickler(test::TestPkiCertificate("sunrise.tls.p12"),
                             test::SlowTlsPeer::HttpReply(DeliverAnswer("SealedMessageDelivery", "ok")), 500ms);
  Queue(OutboxQueueFolder(*profile) + "slow.xml", trickler.Url());
  const auto started = std::chrono::steady_clock::now();
  const test::RunResult r = test::Velora("cycle --once --home " + home.path() + " --profile harbour");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("did not finish within 2 s"), std::string::npos) << r.output;
  EXPECT_EQ(trickler.Requests(), 1);
  EXPECT_LT(took, 15s) << r.output;
}

// A transport response goes to the URL the received message's route record
// named: a private address there is refused for good unless the start folder
// allows private endpoints.
TEST_F(Cycle, ATransportResponseToAPrivateAddressIsGivenUpUnlessAllowed) {
  struct Case {
    const char* settings;
    bool refused;
  } cases[] = {{"", true}, {"AllowPrivateEndpoints=1\r\n", false}};
  for (const auto& k : cases) {
    test::WriteFile(home.path() + "velora.settings", k.settings);
    test::SlowTlsPeer peer(test::TestPkiCertificate("sunrise.tls.p12"),
                           test::SlowTlsPeer::HttpReply(DeliverAnswer("TransportResponseDelivery", "ok")), 0ms);
    const std::string record = TransportResponseQueueFolder(*profile) + getUniqueIdentifier() + ".xml";
    Queue(record, peer.Url());
    log.clear();
    cycle->DoSendTasks();
    EXPECT_TRUE(loop.RunUntil([&] { return cycle->Idle(); }, 10s)) << k.settings;
    EXPECT_FALSE(FileExists(record)) << k.settings;
    if (k.refused) {
      EXPECT_EQ(peer.Accepted(), 0);
      EXPECT_TRUE(Logged("Connection error the peer-supplied URL " + peer.Url()));
      EXPECT_TRUE(Logged("Transport response " + record + " given up. Destination refused: "));
    } else {
      EXPECT_EQ(peer.Requests(), 1);
      EXPECT_TRUE(Logged("Delivery Response Acknowledged with status  ok"));
    }
  }
  cycle->StopTimer();
}

TEST(CycleStatus, EndpointStatusTextsAndIndicator) {
  EXPECT_EQ(EndpointStatusText(repStIdle), "Endpoint status: Idle");
  EXPECT_FALSE(EndpointStatusRunning(repStIdle));
  EXPECT_EQ(EndpointStatusText(repSTAcknowledgingMessages), "Acknowleging Messages");
  EXPECT_TRUE(EndpointStatusRunning(repSTAcknowledgingMessages));
  EXPECT_EQ(EndpointStatusText(repSTFailedMessages), "Some Messages Failed");
  EXPECT_FALSE(EndpointStatusRunning(repSTFailedMessages));
  EXPECT_EQ(EndpointStatusText(static_cast<vlREPSTATUS>(99)), "");
}

}  // namespace
}  // namespace velora
