// Crash safety of the headless node: `velora run` (the built program) serves
// two profiles that exchange 50 documents, and is killed with SIGKILL at
// random moments and started again. In the end every document is delivered
// exactly once and byte for byte, journaled once, every sent copy carries the
// receiver's verdict, no queue holds anything and no decrypted content is left
// in the temporary folder.
//
// The kill moments come from a seed, printed at the start; set
// VELORA_CRASH_SEED to run the same schedule again, and VELORA_CRASH_KEEP to a
// folder to keep a copy of the start folder as the test left it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/installdata.h"
#include "client/mailbox.h"
#include "client/receiving.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "client/setup.h"
#include "common/common.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "support.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kDocumentsEachWay = 25;
constexpr int kKills = 8;
constexpr auto kConvergeWithin = 90s;
const std::string kCategory = "http://ns.electronichealth.net.au/smd/sc/HL7v2.3.1~AS4700.2-2006~ORU_R01";

// The node in a child process, with temp as its temporary folder.
pid_t StartRun(const std::string& home, const std::string& temp, const std::string& output) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("Temp", temp.c_str(), 1);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<std::string> all = {std::string(VELORA_BINARY_DIR) + "/src/app/velora", "run", "--home", home,
                                    "--interval", "1", "--log", output + ".log"};
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

std::string Tail(const std::string& path, size_t bytes) {
  if (!FileExists(path)) return {};
  const std::string text = test::ReadFile(path);
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

struct Side {
  std::string name, hpio, organisation, recipientMailbox;
};
const Side kSides[2] = {{"harbour", "8003629900000015", "Harbour Medical Practice", "clinic@harbour.example"},
                        {"sunrise", "8003621234567892", "Sunrise Pathology", "lab@sunrise.example"}};

std::string Document(const std::string& from, int i) {
  return "MSH|^~\\&|" + from + "|" + from + "|PEER|PEER|20261214090000||ORU^R01|" + from + std::to_string(i) +
         "|P|2.3.1\rPID|1||" + std::to_string(100000 + i) + "^^^" + from + "^MR||CITIZEN^JOHN||19700101|M\r"
         "OBX|1|NM|HB^Haemoglobin||" + std::to_string(120 + i) + "|g/L|130-180||||F\r";
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDefaultData(home.path());
    const std::string pki = test::SharedTestPki();
    std::string servers;
    for (const Side& side : kSides) {
      const int port = test::FreeLoopbackPort();
      const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/smd";
      urls[side.name] = url;
      TProfileSetup setup;
      setup.home = home.path();
      setup.name = side.name;
      setup.hpio = side.hpio;
      setup.organisation = side.organisation;
      setup.mailbox = "desk@" + side.name + ".example";
      setup.signP12 = pki + side.name + ".sign.p12";
      setup.encP12 = pki + side.name + ".enc.p12";
      setup.tlsP12 = pki + side.name + ".tls.p12";
      setup.password = "test";
      setup.url = url;
      CreateProfile(setup);
      tlegacyVeloraProfile profile(home.path(), side.name, false);
      profile.SetSenderTransportURL(url);
      profile.SetReceiverEndpointURL(url);
      servers += "Name=" + side.name + " endpoint\nPort=" + std::to_string(port) + "\nProfileName=" + side.name +
                 "\nBindAddress=127.0.0.1\n\n";
    }
    test::WriteFile(home.path() + "velora.servers", servers);
    // The default pacing (no fixed batch: the slots pace the drain), and no
    // wait for documents written before the node started to settle.
    test::WriteFile(home.path() + "velora.settings", "OutboundSettleSeconds=0\r\n");
    test::AllowPrivateEndpoints(home.path());  // both nodes answer on loopback
    AddTrust(pki + "ca.pem");
    for (int s = 0; s < 2; ++s) {
      const Side& to = kSides[1 - s];
      TRecipientSetup r;
      r.home = home.path();
      r.profile = kSides[s].name;
      r.mailbox = to.recipientMailbox;
      r.hpio = to.hpio;
      r.signCert = pki + to.name + ".sign.pem";
      r.encCert = pki + to.name + ".enc.pem";
      r.url = urls[to.name];
      r.categories = {kCategory};
      AddRecipient(r);
    }
  }

  tlegacyVeloraProfile Profile(const std::string& name) { return tlegacyVeloraProfile(home.path(), name, true); }

  // What is still to do, in words; empty when everything has arrived and
  // every queue is empty.
  std::string Outstanding() {
    std::string text;
    for (const Side& side : kSides) {
      tlegacyVeloraProfile p = Profile(side.name);
      const std::pair<const char*, std::string> queues[] = {
          {"outbound", OutboundFolder(p)},
          {"outbox/unprocessed", OutboxQueueFolder(p)},
          {"inbox/unprocessed", InboxQueueFolder(p)},
          {"transportresponses", TransportResponseQueueFolder(p)}};
      for (const auto& [label, folder] : queues) {
        const size_t n = ListQueueFiles(folder, "*").size();
        if (n > 0) text += side.name + " " + label + ": " + std::to_string(n) + " file(s); ";
      }
      const size_t delivered = ListQueueFiles(IncludeTrailingPathDelimiter(p.HealthMessageFolder())).size();
      if (delivered != kDocumentsEachWay) {
        text += side.name + " delivered " + std::to_string(delivered) + " of " + std::to_string(kDocumentsEachWay) + "; ";
      }
      int unstamped = 0;
      for (const TSentMessageInfo& info : ListSentMessages(p, true)) unstamped += info.deliveredClass != "Success";
      if (unstamped > 0) text += side.name + " sent copies without a verdict: " + std::to_string(unstamped) + "; ";
    }
    return text;
  }

  test::ScopedHome home;
  test::TempDir temp;  // the nodes' temporary folder
  std::map<std::string, std::string> urls;
};

TEST_F(CrashSafety, KilledAtRandomMomentsTheNodeDeliversEveryDocumentExactlyOnce) {
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  if (const char* fixed = std::getenv("VELORA_CRASH_SEED")) seed = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
  std::cout << "crash schedule seed " << seed << " (VELORA_CRASH_SEED=" << seed << " repeats it)" << std::endl;
  std::mt19937 random(seed);

  std::map<std::string, std::string> sent;  // document bytes -> the side it came from
  for (int s = 0; s < 2; ++s) {
    tlegacyVeloraProfile p = Profile(kSides[s].name);
    for (int i = 0; i < kDocumentsEachWay; ++i) {
      const std::string document = Document(kSides[s].name, i);
      const std::string path =
          OutboundFolder(p) + kSides[1 - s].recipientMailbox + "_result" + std::to_string(i) + ".hl7";
      test::WriteFile(path, document);
      sent[document] = kSides[s].name;
    }
  }

  const auto started = std::chrono::steady_clock::now();
  std::string lastOutput;
  for (int run = 0; run < kKills; ++run) {
    lastOutput = home.path() + "run" + std::to_string(run) + ".out";
    const pid_t pid = StartRun(home.path(), temp.path(), lastOutput);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 2500)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "velora run ended before it was killed (seed " << seed << "):\n"
                                     << Tail(lastOutput, 4000) << Tail(lastOutput + ".log", 4000);
  }

  // The last start runs until everything has arrived.
  lastOutput = home.path() + "final.out";
  const pid_t pid = StartRun(home.path(), temp.path(), lastOutput);
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + kConvergeWithin;
  std::string outstanding = Outstanding();
  while (!outstanding.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    outstanding = Outstanding();
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::cout << "converged after " << kKills << " kills in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms" << std::endl;
  if (const char* keep = std::getenv("VELORA_CRASH_KEEP"); keep != nullptr) {
    // For a look afterwards: the start folder as it was left.
    std::error_code ec;
    fs::copy(home.path(), keep, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  }
  ASSERT_TRUE(outstanding.empty()) << "the node did not converge within "
                                   << std::chrono::duration_cast<std::chrono::seconds>(kConvergeWithin).count()
                                   << " s after " << kKills << " kills (seed " << seed << "): " << outstanding << "\n"
                                   << Tail(lastOutput + ".log", 6000);

  // No decrypted content is left in the temporary folder by the killed runs.
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("velora-rx-", 0), 0u) << entry.path() << " (seed " << seed << ")";
  }
  // Exactly once, byte for byte, journaled once; every sent copy stamped.
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(kSides[s].name + " (seed " + std::to_string(seed) + ")");
    tlegacyVeloraProfile p = Profile(kSides[s].name);
    std::map<std::string, int> arrived;
    std::vector<std::string> ids;
    for (const std::string& file : ListQueueFiles(IncludeTrailingPathDelimiter(p.HealthMessageFolder()))) {
      ++arrived[test::ReadFile(file)];
      ids.push_back(fs::path(file).stem().string());
    }
    for (const auto& [document, from] : sent) {
      if (from == kSides[s].name) continue;
      EXPECT_EQ(arrived[document], 1) << "document " << document.substr(0, 60) << " arrived " << arrived[document]
                                      << " times";
    }
    EXPECT_EQ(arrived.size(), static_cast<size_t>(kDocumentsEachWay));
    // Each journal record once: the bucket files hold 0x01 + identifier records.
    std::map<std::string, int> journaled;
    for (const std::string& bucket : ListQueueFiles(JournalFolder(p), "*.smdn")) {
      const std::string bytes = test::ReadFile(bucket);
      size_t at = 0;
      while ((at = bytes.find('\x01', at)) != std::string::npos) {
        const size_t next = bytes.find('\x01', at + 1);
        ++journaled[bytes.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1)];
        at = at + 1;
      }
    }
    for (const std::string& id : ids) EXPECT_EQ(journaled[id], 1) << id;
    EXPECT_EQ(journaled.size(), ids.size());
    const std::vector<TSentMessageInfo> copies = ListSentMessages(p, true);
    EXPECT_EQ(copies.size(), static_cast<size_t>(kDocumentsEachWay)) << "sent copies";
    for (const TSentMessageInfo& info : copies) EXPECT_EQ(info.deliveredClass, "Success") << info.file;
  }
}

}  // namespace
}  // namespace velora
