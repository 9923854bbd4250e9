// The whole journey between two nodes on loopback: a document dropped into
// one profile's outbound folder is sealed, posted to the other's endpoint,
// stored, opened, delivered, and answered with a transport response that is
// stamped on the sender's copy. Both background cycles run on one event loop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/cycle.h"
#include "client/journal.h"
#include "client/mailbox.h"
#include "client/receiving.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "client/setup.h"
#include "common/common.h"
#include "common/constants.h"
#include "common/mainthread.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "payload/tracking.h"
#include "pki/truststore.h"
#include "server/servers.h"
#include "server/smdendpoint.h"
#include "soap/templates.h"
#include "support.h"
#include "xml/datatypes.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHarbourHpio = "8003629900000015";
const std::string kSunriseHpio = "8003621234567892";
const std::string kHL7Category = "http://ns.electronichealth.net.au/smd/sc/HL7v2.3.1~AS4700.2-2006~ORU_R01";

std::string HL7Result(const std::string& id) {
  return "MSH|^~\\&|HARBOUR|HARBOUR MEDICAL|SUNRISE|SUNRISE|20261214090000||ORU^R01|" + id +
         "|P|2.3.1|||||AUS\rPID|1||123456^^^HARBOUR^MR||CITIZEN^JOHN||19700101|M\r"
         "OBR|1||LAB1|FBC^Full blood count|||20261214\rOBX|1|NM|HB^Haemoglobin||140|g/L|130-180||||F\r";
}

// One node: a profile with its endpoint on a loopback port and its cycle.
struct Node {
  std::unique_ptr<tlegacyVeloraProfile> profile;
  std::unique_ptr<TvlBackgroundCycle> cycle;
  TVLWebServer* server = nullptr;
  std::vector<std::string> log;
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server->Server().Port()) + "/smd"; }
};

class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(std::string(VELORA_SOURCE_DIR) + "/data", home.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    LoadServiceCategories(home.path() + "service.categories.txt");
    pki = test::SharedTestPki();
    for (const auto& [name, hpio, org] : {std::tuple{"harbour", kHarbourHpio, "Harbour Medical Practice"},
                                          std::tuple{"sunrise", kSunriseHpio, "Sunrise Pathology"}}) {
      TProfileSetup setup;
      setup.home = home.path();
      setup.name = name;
      setup.hpio = hpio;
      setup.organisation = org;
      setup.mailbox = std::string("desk@") + name + ".example";
      setup.signP12 = pki + name + ".sign.p12";
      setup.encP12 = pki + name + ".enc.p12";
      setup.tlsP12 = pki + name + ".tls.p12";
      setup.password = "test";
      setup.url = "https://127.0.0.1:9/smd";
      CreateProfile(setup);
    }
    AddTrust(pki + "ca.pem");
    svrLoadDataTypes();
    svrLoadInterfaces();
    std::ifstream types(defaultDataTypesFile(), std::ios::binary);
    dictionary.LoadDataType(types);
    templates = std::make_unique<TSOAPMessageInterface>(defaultInterfaceFile());
    templates->Namespaces = &dictionary.Namespaces();
    templates->checkMessages();
    trust.Open(defaultTrustFile());

    manager.OnLogEvent = [this](const std::string& name, int, const std::string& message) {
      std::lock_guard lock(serverLogMutex);
      serverLog.push_back(name + ": " + message);
    };
    for (auto* node : {&harbour, &sunrise}) {
      const std::string name = node == &harbour ? "harbour" : "sunrise";
      auto server = std::make_unique<TVLWebServer>(std::vector<std::string>{
          "Port=0", "ProfileName=" + name, "ProfileFolder=" + home.path(), "BindAddress=127.0.0.1"});
      node->server = server.get();
      manager.AddServer(std::move(server));
    }
    // The sender answers transport responses at its own endpoint, and knows
    // the receiver's endpoint from the receiver's record.
    for (auto* node : {&harbour, &sunrise}) {
      const std::string name = node == &harbour ? "harbour" : "sunrise";
      node->profile = std::make_unique<tlegacyVeloraProfile>(home.path(), name, false);
      node->profile->SetSenderTransportURL(node->url());
      node->profile->SetReceiverEndpointURL(node->url());
      node->profile->ACI->LoadCertificates();
    }
    TRecipientSetup r;
    r.home = home.path();
    r.profile = "harbour";
    r.mailbox = "lab@sunrise.example";
    r.hpio = kSunriseHpio;
    r.signCert = pki + "sunrise.sign.pem";
    r.encCert = pki + "sunrise.enc.pem";
    r.url = sunrise.url();
    r.categories = {kHL7Category};
    AddRecipient(r);
    for (auto* node : {&harbour, &sunrise}) {
      TvlCycleEvents events;
      events.logEvent = [node](const std::string& line) { node->log.push_back(line); };
      events.escalate = [node](const std::string& title, const std::string& text) {
        node->log.push_back("ALERT " + title + ": " + text);
      };
      node->cycle = std::make_unique<TvlBackgroundCycle>(loop, *node->profile, &trust, *templates, events);
      node->cycle->socketTimeout = 10s;
    }
  }

  void TearDown() override {
    for (auto* node : {&harbour, &sunrise}) {
      loop.RunUntil([node] { return node->cycle->Idle(); }, 20s);
      node->cycle->Shutdown();
    }
  }

  // One cycle of the node, run until its exchanges have completed.
  void Cycle(Node& node) {
    node.cycle->DoSendTasks();
    node.cycle->StopTimer();
    ASSERT_TRUE(loop.RunUntil([&node] { return node.cycle->Idle(); }, 30s)) << Logs(node);
  }

  std::string Drop(const std::string& name, const std::string& content) {
    const std::string path = OutboundFolder(*harbour.profile) + name;
    test::WriteFile(path, content);
    const time_t t = ::time(nullptr) - 60;
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }

  std::string Logs(const Node& node) {
    std::string text;
    for (const auto& line : node.log) text += line + "\n";
    std::lock_guard lock(serverLogMutex);
    for (const auto& line : serverLog) text += "[server] " + line + "\n";
    return text;
  }

  std::string Delivery() { return IncludeTrailingPathDelimiter(sunrise.profile->HealthMessageFolder()); }

  test::ScopedHome home;
  std::string pki;
  TvlSOAPDataTypes dictionary;
  std::unique_ptr<TSOAPMessageInterface> templates;
  TvlTrustStore trust;
  EventLoop loop;
  std::mutex serverLogMutex;
  std::vector<std::string> serverLog;
  Node harbour, sunrise;
  TVLSMDServerManager manager;  // last: its servers stop first
};

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Journey, ADocumentArrivesOnceAndTheSenderCopyIsStamped) {
  const std::string document = HL7Result("MSG0001");
  const std::string dropped = Drop("lab@sunrise.example_result.hl7", document);

  Cycle(harbour);  // sealed, posted, answered "ok"
  EXPECT_FALSE(FileExists(dropped)) << Logs(harbour);
  EXPECT_TRUE(ListQueueFiles(OutboxQueueFolder(*harbour.profile), "*.xml").empty()) << Logs(harbour);
  ASSERT_EQ(ListQueueFiles(InboxQueueFolder(*sunrise.profile), "*.xml").size(), 1u) << Logs(harbour);

  Cycle(sunrise);  // opened, delivered, transport response posted and acknowledged
  const std::vector<std::string> delivered = FilesIn(Delivery());
  ASSERT_EQ(delivered.size(), 1u) << Logs(sunrise);
  EXPECT_EQ(delivered[0].substr(delivered[0].size() - 4), ".hl7");
  EXPECT_EQ(test::ReadFile(Delivery() + delivered[0]), document);
  const std::string id = delivered[0].substr(0, delivered[0].size() - 4);
  EXPECT_EQ(CheckSMDMessageID(JournalFolder(*sunrise.profile), id), kJournalFound);
  EXPECT_TRUE(ListQueueFiles(InboxQueueFolder(*sunrise.profile), "*.xml").empty());
  EXPECT_TRUE(ListQueueFiles(TransportResponseQueueFolder(*sunrise.profile), "*.xml").empty()) << Logs(sunrise);
  bool acknowledged = false;
  for (const auto& line : sunrise.log) acknowledged |= line == "Delivery Response Acknowledged with status  ok";
  EXPECT_TRUE(acknowledged) << Logs(sunrise);

  bool stamped = false;
  for (const TSentMessageInfo& info : ListSentMessages(*harbour.profile, true)) {
    if (SameText(StripUrnUuid(info.invocationId), id)) stamped = info.deliveredClass == "Success";
  }
  EXPECT_TRUE(stamped) << Logs(sunrise);
  // Tracking: queued (the document record), transmitted, then the receiver's verdict.
  const std::vector<std::string> tracking = FilesIn(TrackingFolder(
      TTrackingProfile{harbour.profile->userID, harbour.profile->Folders.tracking, harbour.profile->FilePath}));
  int documentRecords = 0, statusRecords = 0;
  for (const auto& name : tracking) {
    documentRecords += name.size() > 4 && name.substr(name.size() - 4) == ".yrd";
    statusRecords += name.size() > 4 && name.substr(name.size() - 4) == ".csv";
  }
  EXPECT_EQ(documentRecords, 1);
  EXPECT_GE(statusRecords, 2);

  // Another cycle of each side changes nothing.
  Cycle(harbour);
  Cycle(sunrise);
  EXPECT_EQ(FilesIn(Delivery()).size(), 1u);
}

TEST_F(Journey, BadInboxFilesHoldUpNothing) {
  // Older than everything else: a file that is no deliver request, and one
  // that cannot be read (when the tests do not run as a user who reads all).
  const std::string folder = InboxQueueFolder(*sunrise.profile);
  const std::string junk = folder + "0F8FAD5B-D9CB-469F-A165-70867728950E.xml";
  const std::string unreadable = folder + "1F8FAD5B-D9CB-469F-A165-70867728950E.xml";
  test::WriteFile(junk, "<not-a-request/>");
  test::WriteFile(unreadable, "<not-readable/>");
  ::chmod(unreadable.c_str(), 0);
  const bool canBlock = ::access(unreadable.c_str(), R_OK) != 0;
  const time_t t = ::time(nullptr) - 3600;
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, junk.c_str(), times, 0);
  ::utimensat(AT_FDCWD, unreadable.c_str(), times, 0);

  Drop("lab@sunrise.example_result.hl7", HL7Result("MSG0002"));
  Cycle(harbour);
  // The receiver has a document of its own to send: the sending steps still
  // run in the same cycle.
  const std::string own = OutboundFolder(*sunrise.profile) + "nobody@nowhere.example_x.hl7";
  test::WriteFile(own, "x");
  ::utimensat(AT_FDCWD, own.c_str(), times, 0);
  // One received message per cycle: a set-aside file counts as handled, an
  // unreadable one does not.
  Cycle(sunrise);
  Cycle(sunrise);
  if (!canBlock) Cycle(sunrise);
  EXPECT_EQ(FilesIn(Delivery()).size(), 1u) << Logs(sunrise);
  EXPECT_FALSE(FileExists(own)) << Logs(sunrise);  // handled: refused, no such recipient
  EXPECT_FALSE(FileExists(junk));
  EXPECT_TRUE(FileExists(MailboxFolder(*sunrise.profile) + "inbox/rejected/0F8FAD5B-D9CB-469F-A165-70867728950E.xml"));
  if (canBlock) {
    EXPECT_TRUE(FileExists(unreadable));
  }
  ::chmod(unreadable.c_str(), 0600);
}

}  // namespace
}  // namespace velora
