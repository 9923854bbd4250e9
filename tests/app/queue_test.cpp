// `velora queue` as an administrator works it: a document refused for want of
// a recipient is listed with its reason, sent again once the recipient is
// known and delivered once; a copy of a queued document is not sent twice;
// remove deletes only with --yes, and a removed outbox message never arrives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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
#include "identity/profile.h"
#include "support.h"
#include "testprofiles.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::RunResult;
using test::Velora;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Polls every 100 ms until the timeout, then checks once more, so a condition that turns true
// right at the deadline still counts.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// The id appears in the control field and in one observation value, so each document's content
// differs and deliveries can be told apart.
std::string Result(const std::string& id) {
  return "MSH|^~\\&|HARBOUR|HARBOUR MEDICAL|SUNRISE|SUNRISE|20261214090000||ORU^R01|" + id +
         "|P|2.3.1\rPID|1||123456^^^HARBOUR^MR||CITIZEN^JOHN||19700101|M\rOBX|1|NM|HB^Haemoglobin||14" + id +
         "|g/L|130-180||||F\r";
}

// harbour sends to sunrise; both endpoints in the servers file, which runs
// only when the test starts the node. sunrise is not yet harbour's recipient.
class QueueTest : public ::testing::Test {
 protected:
  // Each profile gets a free loopback port. That port goes into its URL and into a velora.servers
  // stanza, which only takes effect when the node is started. The shared test CA is added to
  // trust.
  void SetUp() override {
    InstallDefaultData(home());
    std::string servers;
    for (const char* name : {"harbour", "sunrise"}) {
      const int port = test::FreeLoopbackPort();
      urls_[name] = "https://127.0.0.1:" + std::to_string(port) + "/smd";
      TProfileSetup setup = test::TestProfileSetup(home(), name, urls_[name]);
      CreateProfile(setup);
      servers += std::string("Name=") + name + " endpoint\nPort=" + std::to_string(port) + "\nProfileName=" + name +
                 "\nBindAddress=127.0.0.1\n\n";
    }
    test::WriteFile(home() + "velora.servers", servers);
    AddTrust(test::SharedTestPki() + "ca.pem");
  }
  const std::string& home() const { return home_.path(); }
  // Builds a new profile object on each call.
  std::string outbound() const {
    tlegacyVeloraProfile profile(home(), "harbour", true);
    return OutboundFolder(profile);
  }
  // A document that has settled (written a minute ago).
  std::string Drop(const std::string& name, const std::string& content, const std::string& folder = "") {
    const std::string path = (folder.empty() ? outbound() : folder) + name;
    test::WriteFile(path, content);
    // Access and modification times are both set to t, sixty seconds ago; flag 0 follows symbolic
    // links.
    const time_t t = ::time(nullptr) - 60;
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }
  // " 2>&1" folds error output into the captured text the checks search.
  RunResult Queue(const std::string& args) { return Velora("queue --home " + home() + " " + args + " 2>&1"); }
  // One send cycle. Its result is ignored; the tests look at the folders and outbox instead.
  void Send() { Velora("send --home " + home() + " --profile harbour --wait 10 2>&1"); }
  std::vector<std::string> Outbox() {
    tlegacyVeloraProfile profile(home(), "harbour", true);
    std::vector<std::string> ids;
    for (const TOutboxRecord& r : ListOutbox(profile)) ids.push_back(r.invocationId);
    return ids;
  }
  std::vector<std::string> Delivered() {
    tlegacyVeloraProfile profile(home(), "sunrise", true);
    std::vector<std::string> contents;
    // Contents are sorted, so comparisons do not depend on the order documents arrive in.
    for (const std::string& f : ListQueueFiles(IncludeTrailingPathDelimiter(profile.HealthMessageFolder()))) {
      contents.push_back(test::ReadFile(f));
    }
    std::sort(contents.begin(), contents.end());
    return contents;
  }

  test::ScopedHome home_;
  std::map<std::string, std::string> urls_;
};

TEST_F(QueueTest, ListRetryRemoveRoundTripDeliversEachDocumentOnce) {
  // A: refused, since harbour knows no recipient lab@sunrise.example yet.
  const std::string a = Result("A");
  Drop("lab@sunrise.example_a.hl7", a);
  Send();
  const std::string undeliverable = outbound() + "undeliverable/";
  ASSERT_TRUE(FileExists(undeliverable + "lab@sunrise.example_a.hl7"));
  RunResult r = Queue("undeliverable");
  // In these tests a listing exits 1 whenever an undeliverable or rejected item is shown, and 0
  // otherwise.
  EXPECT_EQ(r.exitCode, 1) << r.output;
  for (const char* says : {"lab@sunrise.example_a.hl7  undeliverable  harbour", "recipient: lab@sunrise.example",
                           "reason: Recipient for message", "cannot be located", "1 item: undeliverable 1"}) {
    EXPECT_TRUE(Has(r.output, says)) << says << "\n" << r.output;
  }
  r = Queue("--json");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "\"counts\":{\"outbox\":0,\"undeliverable\":1,\"rejected\":0,\"inbox\":0}")) << r.output;
  EXPECT_TRUE(Has(r.output, "\"id\":\"lab@sunrise.example_a.hl7\",\"queue\":\"undeliverable\"")) << r.output;

  // B and C: queued once the recipient is known; nothing listens yet.
  AddRecipient(test::TestRecipientSetup(home(), "harbour", "sunrise", urls_["sunrise"]));
  const std::string b = Result("B");
  Drop("lab@sunrise.example_b.hl7", b);
  Send();
  // Nothing listens yet, so B stays in the outbox after one attempt.
  ASSERT_EQ(Outbox().size(), 1u);
  const std::string idB = Outbox()[0];
  Drop("lab@sunrise.example_c.hl7", Result("C"));
  Send();
  ASSERT_EQ(Outbox().size(), 2u);
  // Outbox order is not assumed: C's id is whichever entry is not B's.
  const std::string idC = Outbox()[0] == idB ? Outbox()[1] : Outbox()[0];
  r = Queue("outbox --profile harbour");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Has(r.output, idB + "  outbox  harbour")) << r.output;
  EXPECT_TRUE(Has(r.output, "file: lab@sunrise.example_b.hl7")) << r.output;
  EXPECT_TRUE(Has(r.output, "1 attempt\n")) << r.output;

  // A copy of B set aside by hand is not sent again while B is queued.
  Drop("lab@sunrise.example_b.hl7", b, undeliverable);
  r = Queue("retry lab@sunrise.example_b.hl7");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "is not sent again: the same document is queued in the outbox as message " + idB))
      << r.output;
  EXPECT_TRUE(FileExists(undeliverable + "lab@sunrise.example_b.hl7"));
  // Removing asks for confirmation first.
  r = Queue("remove lab@sunrise.example_b.hl7");
  // Without --yes, remove is a usage error (exit 2) and deletes nothing.
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_TRUE(FileExists(undeliverable + "lab@sunrise.example_b.hl7"));
  r = Queue("remove lab@sunrise.example_b.hl7 --yes");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(FileExists(undeliverable + "lab@sunrise.example_b.hl7"));
  // C is taken out of the outbox: it must never arrive.
  r = Queue("remove " + idC + " --yes");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Outbox(), std::vector<std::string>{idB});
  // Removing the same id a second time finds nothing and exits 1.
  EXPECT_EQ(Queue("remove " + idC + " --yes").exitCode, 1);

  // A goes back to be sealed by the next cycle.
  r = Queue("retry --all");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "lab@sunrise.example_a.hl7 returns to the outbound folder of profile harbour")) << r.output;
  EXPECT_TRUE(FileExists(outbound() + "lab@sunrise.example_a.hl7"));
  // The reason lives in a hidden sibling named "." + file + ".why", and retry must delete it
  // together with the document.
  EXPECT_FALSE(fs::exists(undeliverable + ".lab@sunrise.example_a.hl7.why")) << "the reason outlived its document";
  // A has already left undeliverable/, so a second retry fails.
  EXPECT_EQ(Queue("retry lab@sunrise.example_a.hl7").exitCode, 1);
  r = Queue("undeliverable");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "No queued items.")) << r.output;

  // The node delivers A and B, each once, and C never.
  const std::string output = home() + "run.out";
  // Starts the node as a child process with a one-second cycle, so both endpoints from
  // velora.servers now listen.
  const pid_t pid = test::StartVelora({"run", "--home", home(), "--interval", "1", "--log", home() + "run.log"}, output);
  ASSERT_GT(pid, 0);
  // Waits up to 60 s for two deliveries and an empty outbox. The sleep then lets later cycles run,
  // so a third arrival (C or a duplicate) would show up.
  const bool both = WaitFor([&] { return Delivered().size() >= 2 && Outbox().empty(); }, 60s);
  std::this_thread::sleep_for(3s);  // a few more cycles: nothing more may arrive
  ::kill(pid, SIGTERM);
  int status = 0;
  if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 15s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // On failure the node's output and log are printed.
  ASSERT_TRUE(both) << test::ReadFile(output) << (FileExists(home() + "run.log") ? test::ReadFile(home() + "run.log") : "");
  std::vector<std::string> expected = {a, b};
  std::sort(expected.begin(), expected.end());
  // Exactly A and B arrive, each once.
  EXPECT_EQ(Delivered(), expected);
  r = Queue("--profile harbour");
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// A received file that is no deliver request is set aside with its reason.
TEST_F(QueueTest, RejectedFilesSayWhyTheyWereSetAside) {
  // A file in sunrise's inbox queue that is no deliver request.
  tlegacyVeloraProfile sunrise(home(), "sunrise", true);
  test::WriteFile(InboxQueueFolder(sunrise) + "0F8FAD5B-D9CB-469F-A165-70867728950E.xml", "<not-a-request/>");
  RunResult r = Queue("inbox");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "0F8FAD5B-D9CB-469F-A165-70867728950E  inbox  sunrise")) << r.output;
  // One sunrise cycle processes the inbox and moves the file to rejected/ together with its
  // reason.
  Velora("cycle --home " + home() + " --profile sunrise --once 2>&1");
  r = Queue("rejected --profile sunrise");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "0F8FAD5B-D9CB-469F-A165-70867728950E.xml  rejected  sunrise")) << r.output;
  EXPECT_TRUE(Has(r.output, "reason: it carries no usable invocation identifier")) << r.output;
  r = Queue("remove 0F8FAD5B-D9CB-469F-A165-70867728950E.xml --yes");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // Once the rejected file is removed, an empty listing exits 0.
  EXPECT_EQ(Queue("").exitCode, 0);
}

// Usage mistakes exit 2, including a folder that exists but is no start folder, reported with a
// trailing slash. A retry of an unknown item exits 1. An empty start folder lists "No queued
// items." and exits 0.
TEST_F(QueueTest, UsageAndFoldersThatAreNoStartFolder) {
  struct Case {
    std::string args;
    int exitCode;
    std::string says;
  } cases[] = {
      {"queue --home " + home() + " mailbag", 2, "unknown queue mailbag"},
      {"queue --home " + home() + " retry", 2, "either ids or --all"},
      {"queue --home " + home() + " retry x --all", 2, "either ids or --all"},
      {"queue --home " + home() + " remove", 2, "ids of the items"},
      {"queue --home " + home() + " remove --all --yes", 2, "--all goes with retry"},
      {"queue --home " + home() + " --profile nobody", 2, "error: no profile nobody"},
      {"queue --home /usr/bin", 2, "not a start folder: /usr/bin/"},
      {"queue --home /usr/bin retry --all", 2, "not a start folder: /usr/bin/"},
      {"queue --home " + home() + " retry nothing-here.hl7", 1, "no undeliverable item nothing-here.hl7"},
      {"queue --home " + home(), 0, "No queued items."},
  };
  for (const Case& c : cases) {
    const RunResult r = Velora(c.args + " 2>&1");
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
    EXPECT_TRUE(Has(r.output, c.says)) << c.args << "\n" << r.output;
  }
}

}  // namespace
}  // namespace velora
