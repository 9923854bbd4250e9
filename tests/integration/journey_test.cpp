// The whole journey between two nodes on loopback: a document dropped into
// one profile's outbound folder is sealed, posted to the other's endpoint,
// stored, opened, delivered, and answered with a transport response that is
// stamped on the sender's copy. Both background cycles run on one event loop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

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
    test::AllowPrivateEndpoints(home.path());  // both nodes answer on loopback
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

// ---------------------------------------------------------------------------
// Against an independent SMD peer: tools/smdclient seals with the xmlsec1 tool
// and posts with Python's TLS; tools/smdpeer takes deliver requests (opened
// with openssl and xmlsec1) and transport responses. Both check what they
// receive against the published schemas with xmllint, never with our code.

std::string MissingPeerTool() {
  for (const char* tool : {"python3", "xmllint", "xmlsec1", "openssl"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) return tool;
  }
  if (!DirectoryExists(std::string(VELORA_SOURCE_DIR) + "/../shared/schemas/smd")) return "the published SMD schemas";
  return {};
}

std::string Schemas() { return std::string(VELORA_SOURCE_DIR) + "/../shared/schemas/smd"; }

// tools/smdpeer with sunrise's TLS certificate, opening payloads with
// sunrise's encryption key; stopped when the object goes.
class PeerProcess {
 public:
  PeerProcess(const std::string& pki, const std::string& record) : record_(record) {
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> args = {"python3", std::string(VELORA_SOURCE_DIR) + "/tools/smdpeer/smdpeer.py",
                                     "--cert", pki + "sunrise.tls.pem", "--key", pki + "sunrise.tls.key.pem",
                                     "--ca", pki + "ca.pem", "--record", record, "--script", "ok",
                                     "--schemas", Schemas(), "--open-key", pki + "sunrise.enc.key.pem",
                                     "--trust", pki + "ca.pem", "--max-seconds", "120"};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    char line[128] = {0};
    if (in != nullptr && std::fgets(line, sizeof line, in) != nullptr && std::sscanf(line, "PORT %d", &port_) != 1) {
      port_ = 0;
    }
    if (in != nullptr) std::fclose(in);
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/trd"; }
  // The check lines of request n (name=value), empty when none yet.
  std::vector<std::string> Check(int n) const {
    const std::string path = record_ + "request-" + std::to_string(n) + ".check";
    return FileExists(path) ? SplitLines(test::ReadFile(path)) : std::vector<std::string>{};
  }
  std::string Document(int n) const {
    const std::string path = record_ + "request-" + std::to_string(n) + ".document";
    return FileExists(path) ? test::ReadFile(path) : std::string();
  }

 private:
  std::string record_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs tools/smdclient with sunrise's TLS certificate; its output lines.
std::vector<std::string> RunClient(const std::string& pki, const std::string& args) {
  const std::string command = "python3 " + std::string(VELORA_SOURCE_DIR) + "/tools/smdclient/smdclient.py --cert " +
                              pki + "sunrise.tls.pem --key " + pki + "sunrise.tls.key.pem --ca " + pki +
                              "ca.pem --schemas " + Schemas() + " " + args + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
    ::pclose(pipe);
  }
  return SplitLines(output);
}

// The value of "key": "value" in one JSON line of the client.
std::string JsonValue(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\": ";
  size_t at = line.find(marker);
  if (at == std::string::npos) return "<none>";
  at += marker.size();
  if (line[at] != '"') return line.substr(at, line.find_first_of(",}", at) - at);
  return line.substr(at + 1, line.find('"', at + 1) - at - 1);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

const std::string kHpioUri = "http://ns.electronichealth.net.au/id/hi/hpio/1.0/";

TEST_F(Journey, AnIndependentSendersPayloadIsFiledAndOurTransportResponseValidatesAtItsEndpoint) {
  if (const std::string missing = MissingPeerTool(); !missing.empty()) {
    GTEST_SKIP() << missing << " not available: the independent peer cannot run";
  }
  test::TempDir record;
  PeerProcess peer(pki, record.path());
  ASSERT_GT(peer.port(), 0) << "the independent peer did not start";

  const std::string document = "<result xmlns=\"urn:lab\"><test>HbA1c</test><value>6.1</value></result>";
  test::WriteFile(record.file("document.xml"), document);
  const std::string invocation = "urn:uuid:5d0c6c57-8a3e-4f0e-9d61-2f0b6a1c9e3d";
  const std::string messageId = "urn:uuid:2b7f9e41-0c5d-4a8b-b6e2-7d3f1a9c4e50";
  const std::vector<std::string> replies = RunClient(
      pki, "--url " + harbour.url() + " --sign-cert " + pki + "sunrise.sign.pem --sign-key " + pki +
               "sunrise.sign.key.pem --enc-cert " + pki + "harbour.enc.pem --document " + record.file("document.xml") +
               " --receiver " + kHpioUri + kHarbourHpio + " --sender " + kHpioUri + kSunriseHpio +
               " --reply-endpoint " + peer.url() + " --invocation-id " + invocation + " --message-id " + messageId);
  ASSERT_EQ(replies.size(), 1u) << Joined(replies) << Logs(harbour);
  EXPECT_EQ(JsonValue(replies[0], "status"), "ok") << replies[0];
  EXPECT_EQ(JsonValue(replies[0], "schema"), "valid") << replies[0];

  Cycle(harbour);  // opened, delivered, transport response posted to the peer
  const std::string delivery = IncludeTrailingPathDelimiter(harbour.profile->HealthMessageFolder());
  const std::vector<std::string> delivered = FilesIn(delivery);
  ASSERT_EQ(delivered.size(), 1u) << Logs(harbour);
  // the node files under its own canonical (upper-case) form of the peer's id
  EXPECT_EQ(delivered[0].rfind(NormaliseSMDMessageID(invocation), 0), 0u) << delivered[0];
  EXPECT_EQ(test::ReadFile(delivery + delivered[0]), document);
  EXPECT_EQ(CheckSMDMessageID(JournalFolder(*harbour.profile), invocation), kJournalFound);

  const std::vector<std::string> check = peer.Check(1);
  ASSERT_FALSE(check.empty()) << "the peer received no transport response\n" << Logs(harbour);
  EXPECT_EQ(ValueFor(check, "kind"), "transport") << Joined(check);
  EXPECT_EQ(ValueFor(check, "schema"), "ok") << Joined(check);
  EXPECT_EQ(ValueFor(check, "wsa"), "ok") << Joined(check);
  EXPECT_EQ(ValueFor(check, "relatesTo"), messageId) << Joined(check);
  EXPECT_EQ(ValueFor(check, "to"), peer.url()) << Joined(check);
  EXPECT_EQ(ValueFor(check, "invocationId"), invocation) << Joined(check);
  EXPECT_EQ(ValueFor(check, "responseClass"), "Success") << Joined(check);
  EXPECT_EQ(ValueFor(check, "senderOrganisation"), kHpioUri + kSunriseHpio) << Joined(check);
  EXPECT_FALSE(ValueFor(check, "digestValue").empty()) << Joined(check);
  // The peer's "ok" settles it: the queued response is gone.
  EXPECT_TRUE(ListQueueFiles(TransportResponseQueueFolder(*harbour.profile), "*.xml").empty()) << Logs(harbour);
  bool acknowledged = false;
  for (const auto& line : harbour.log) acknowledged |= line == "Delivery Response Acknowledged with status  ok";
  EXPECT_TRUE(acknowledged) << Logs(harbour);
}

TEST_F(Journey, AnIndependentReceiversTransportResponseStampsOurSentCopy) {
  if (const std::string missing = MissingPeerTool(); !missing.empty()) {
    GTEST_SKIP() << missing << " not available: the independent peer cannot run";
  }
  test::TempDir record;
  PeerProcess peer(pki, record.path());
  ASSERT_GT(peer.port(), 0) << "the independent peer did not start";
  TRecipientSetup r;
  r.home = home.path();
  r.profile = "harbour";
  r.mailbox = "peer@sunrise.example";
  r.hpio = kSunriseHpio;
  r.signCert = pki + "sunrise.sign.pem";
  r.encCert = pki + "sunrise.enc.pem";
  r.url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/smd";
  r.categories = {kHL7Category};
  AddRecipient(r);

  const std::string document = HL7Result("MSG0100");
  const std::string path = OutboundFolder(*harbour.profile) + "peer@sunrise.example_result.hl7";
  test::WriteFile(path, document);
  const time_t t = ::time(nullptr) - 60;
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  Cycle(harbour);  // sealed and posted to the peer, which opens it

  const std::vector<std::string> check = peer.Check(1);
  ASSERT_FALSE(check.empty()) << "the peer received nothing\n" << Logs(harbour);
  EXPECT_EQ(ValueFor(check, "schema"), "ok") << Joined(check);
  EXPECT_EQ(ValueFor(check, "payload"), "ok") << Joined(check);
  EXPECT_EQ(peer.Document(1), document);
  const std::string invocation = ValueFor(check, "invocationId");
  ASSERT_EQ(invocation.rfind("urn:uuid:", 0), 0u) << Joined(check);

  const std::string messageId = "urn:uuid:9a4e2c1b-7f3d-4e6a-8b5c-1d2e3f4a5b6c";
  const std::vector<std::string> replies = RunClient(
      pki, "--transport-response --url " + harbour.url() + " --invocation-id " + invocation + " --message-id " +
               messageId + " --sender " + kHpioUri + kHarbourHpio + " --receiver " + kHpioUri + kSunriseHpio +
               // A digest that begins with "/", as one in 64 do.
               " --digest /l/N2511tj2/nT5ij9TvAuDBtoA=");
  ASSERT_EQ(replies.size(), 1u) << Joined(replies);
  EXPECT_EQ(JsonValue(replies[0], "http"), "200") << replies[0];
  EXPECT_EQ(JsonValue(replies[0], "status"), "ok") << replies[0];
  EXPECT_EQ(JsonValue(replies[0], "relates_to"), messageId) << replies[0];
  EXPECT_EQ(JsonValue(replies[0], "schema"), "valid") << replies[0];

  bool stamped = false;
  for (const TSentMessageInfo& info : ListSentMessages(*harbour.profile, true)) {
    if (SameText(StripUrnUuid(info.invocationId), StripUrnUuid(invocation))) stamped = info.deliveredClass == "Success";
  }
  EXPECT_TRUE(stamped) << Logs(harbour);
}

}  // namespace
}  // namespace velora
