// `velora run` and `velora cycle` as an operator runs them: two profiles of
// one start folder, each with its endpoint on a loopback port, exchanging a
// document until SIGTERM stops the node.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/installdata.h"
#include "app/servicenotify.h"
#include "client/mailbox.h"
#include "client/receiving.h"
#include "client/sending.h"
#include "client/setup.h"
#include "common/common.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "pki/testpki.h"
#include "support.h"
#include "testprofiles.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::StartVelora;

// Waits for the child; its exit status, or -1 when it did not end in time.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// A start folder with the profiles harbour (sends) and sunrise (receives),
// each with an endpoint in the servers file, and sunrise as harbour's
// recipient lab@sunrise.example.
class TwoNodeHome : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDefaultData(home.path());
    const std::string pki = test::SharedTestPki();
    std::string servers;
    for (const char* name : {"harbour", "sunrise"}) {
      const int port = test::FreeLoopbackPort();
      const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/smd";
      urls[name] = url;
      TProfileSetup setup = test::TestProfileSetup(home.path(), name, url);
      CreateProfile(setup);
      tlegacyVeloraProfile profile(home.path(), name, false);
      profile.SetSenderTransportURL(url);
      profile.SetReceiverEndpointURL(url);
      servers += std::string("Name=") + name + " endpoint\nPort=" + std::to_string(port) + "\nProfileName=" + name +
                 "\nBindAddress=127.0.0.1\n\n";
    }
    test::WriteFile(home.path() + "velora.servers", servers);
    AddTrust(pki + "ca.pem");
    TRecipientSetup r = test::TestRecipientSetup(home.path(), "harbour", "sunrise", urls["sunrise"]);
    AddRecipient(r);
    test::AllowPrivateEndpoints(home.path());  // both nodes answer on loopback
  }

  std::string Drop(const std::string& content) {
    tlegacyVeloraProfile profile(home.path(), "harbour", true);
    const std::string path = OutboundFolder(profile) + "lab@sunrise.example_result.hl7";
    test::WriteFile(path, content);
    const time_t t = ::time(nullptr) - 60;
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }

  std::vector<std::string> Delivered() {
    tlegacyVeloraProfile profile(home.path(), "sunrise", true);
    return ListQueueFiles(IncludeTrailingPathDelimiter(profile.HealthMessageFolder()));
  }

  test::ScopedHome home;
  std::map<std::string, std::string> urls;
};

const std::string kResult =
    "MSH|^~\\&|HARBOUR|HARBOUR MEDICAL|SUNRISE|SUNRISE|20261214090000||ORU^R01|M1|P|2.3.1\r"
    "PID|1||123456^^^HARBOUR^MR||CITIZEN^JOHN||19700101|M\rOBX|1|NM|HB^Haemoglobin||140|g/L|130-180||||F\r";

TEST_F(TwoNodeHome, RunDeliversBetweenItsProfilesAndStopsCleanlyOnSigterm) {
  Drop(kResult);
  const std::string output = home.path() + "run.out";
  const pid_t pid = StartVelora({"run", "--home", home.path(), "--interval", "1", "--log", home.path() + "run.log"}, output);
  ASSERT_GT(pid, 0);
  const bool delivered = WaitFor([this] { return Delivered().size() == 1; }, 60s);
  // The transport response has been posted back.
  WaitFor([this] {
    tlegacyVeloraProfile profile(home.path(), "sunrise", true);
    return ListQueueFiles(TransportResponseQueueFolder(profile), "*.xml").empty();
  }, 10s);
  ::kill(pid, SIGTERM);
  const auto stopAsked = std::chrono::steady_clock::now();
  const int status = WaitExit(pid, 15s);
  if (status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const std::string log = FileExists(home.path() + "run.log") ? test::ReadFile(home.path() + "run.log") : "";
  ASSERT_TRUE(delivered) << test::ReadFile(output) << log;
  EXPECT_EQ(test::ReadFile(Delivered()[0]), kResult);
  EXPECT_EQ(status, 0) << test::ReadFile(output) << log;
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 10s);
  EXPECT_NE(log.find("Stopped"), std::string::npos) << log;
  EXPECT_NE(test::ReadFile(output).find("harbour endpoint listening on port"), std::string::npos);
}

// What a monitoring system scraping http://127.0.0.1:PORT/metrics sees.
std::string Scrape(int port) {
  return test::LoopbackExchange(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The value of one sample line ("name{labels}") of an exposition; -1 when absent.
double Sample(const std::string& exposition, const std::string& series) {
  const size_t at = exposition.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(exposition.substr(at + series.size() + 2));
}

TEST_F(TwoNodeHome, MetricsMoveDuringAnExchange) {
  const int metricsPort = test::FreeLoopbackPort();
  test::WriteFile(home.path() + "velora.settings", "MetricsPort=" + std::to_string(metricsPort) + "\r\n");
  test::AllowPrivateEndpoints(home.path());
  const std::string output = home.path() + "run.out";
  const pid_t pid = StartVelora({"run", "--home", home.path(), "--interval", "1", "--log", home.path() + "run.log"}, output);
  ASSERT_GT(pid, 0);
  std::string before;
  WaitFor([&] { return (before = Scrape(metricsPort)).rfind("HTTP/1.1 200 OK", 0) == 0; }, 30s);

  // A result for sunrise, a document for a recipient harbour does not know,
  // and a file in sunrise's inbox that is no deliver request.
  Drop(kResult);
  tlegacyVeloraProfile harbour(home.path(), "harbour", true);
  const std::string stranger = OutboundFolder(harbour) + "nobody@nowhere.example_x.hl7";
  test::WriteFile(stranger, "MSH|^~\\&|A|B|C|D|20261214090000||ORU^R01|M2|P|2.3.1\r");
  const time_t t = ::time(nullptr) - 60;
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, stranger.c_str(), times, 0);
  tlegacyVeloraProfile sunrise(home.path(), "sunrise", true);
  test::WriteFile(InboxQueueFolder(sunrise) + "0F8FAD5B-D9CB-469F-A165-70867728950E.xml", "<not-a-request/>");

  const std::string sent = "velora_messages_sent_total{profile=\"harbour\"}";
  const std::string delivered = "velora_messages_delivered_total{profile=\"harbour\"}";
  const std::string received = "velora_messages_received_total{profile=\"sunrise\"}";
  const std::string noRecipient = "velora_messages_refused_total{profile=\"harbour\",reason=\"recipient\"}";
  const std::string unreadable = "velora_messages_refused_total{profile=\"sunrise\",reason=\"unreadable\"}";
  std::string after;
  const bool moved = WaitFor([&] {
    after = Scrape(metricsPort);
    return Sample(after, delivered) >= 1 && Sample(after, received) >= 1 && Sample(after, noRecipient) >= 1 &&
           Sample(after, unreadable) >= 1;
  }, 60s);
  ::kill(pid, SIGTERM);
  if (WaitExit(pid, 15s) < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(moved) << after << test::ReadFile(output);
  for (const std::string& series : {sent, delivered, received, noRecipient, unreadable}) {
    EXPECT_LE(Sample(before, series), 0) << series << "\n" << before;
  }
  EXPECT_EQ(Sample(after, sent), 1) << after;
  EXPECT_EQ(Sample(after, delivered), 1) << after;
  EXPECT_EQ(Sample(after, noRecipient), 1) << after;
  EXPECT_EQ(Sample(after, unreadable), 1) << after;
  EXPECT_NE(after.find("# TYPE velora_messages_refused_total counter"), std::string::npos) << after;
}

// The node's process and what it says when it stops: waits up to 15 s after
// SIGTERM, then kills it. Its exit status, or -1 when it had to be killed.
int Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  const int status = WaitExit(pid, 15s);
  if (status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return status;
}

bool Says(const std::string& file, const std::string& text) {
  return test::ReadFile(file).find(text) != std::string::npos;
}

// One node per start folder and one worker per profile, as an administrator
// meets them: a second `velora run` stops before it touches anything, and
// `velora cycle` and `velora send` leave a profile alone while another
// process works it.
TEST_F(TwoNodeHome, OneNodePerStartFolderAndOneWorkerPerProfile) {
  const std::string runOut = home.path() + "run1.out";
  const pid_t node = StartVelora({"run", "--home", home.path(), "--interval", "1", "--log", home.path() + "run1.log"},
                                 runOut);
  ASSERT_GT(node, 0);
  ASSERT_TRUE(WaitFor([&] { return Says(runOut, "Running;"); }, 60s)) << test::ReadFile(runOut);
  const std::string pid = std::to_string(node);

  const pid_t second = StartVelora({"run", "--home", home.path(), "--log", home.path() + "run2.log"},
                                   home.path() + "run2.out");
  EXPECT_EQ(WaitExit(second, 30s), 1);
  const std::string said = test::ReadFile(home.path() + "run2.out");
  EXPECT_NE(said.find("velora run: already running (pid " + pid + ")"), std::string::npos) << said;
  EXPECT_EQ(said.find("listening"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(home.path() + "run2.log"));

  const std::vector<std::vector<std::string>> refused = {
      {"cycle", "--home", home.path(), "--profile", "harbour", "--once"},
      {"send", "--home", home.path(), "--profile", "sunrise", "--wait", "1"},
  };
  for (const auto& args : refused) {
    const std::string out = home.path() + args[0] + ".out";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitExit(StartVelora(args, out), 30s), 1) << test::ReadFile(out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_NE(test::ReadFile(out).find(" is in use by process " + pid), std::string::npos) << test::ReadFile(out);
  }
  EXPECT_EQ(Stop(node), 0) << test::ReadFile(runOut);

  // The other way round: a node started while `velora cycle` works harbour
  // runs sunrise at once and harbour once the cycle has ended.
  const std::string cycleOut = home.path() + "cycle-interval.out";
  const pid_t cycle =
      StartVelora({"cycle", "--home", home.path(), "--profile", "harbour", "--interval", "1"}, cycleOut);
  const std::string lockFile = MailboxFolder(tlegacyVeloraProfile(home.path(), "harbour", true)) + ".velora.lock";
  ASSERT_TRUE(WaitFor([&] { return test::ReadFile(lockFile) == std::to_string(cycle) + "\n"; }, 30s))
      << test::ReadFile(cycleOut);
  const std::string log = home.path() + "run3.log";
  const pid_t later =
      StartVelora({"run", "--home", home.path(), "--interval", "1", "--log", log}, home.path() + "run3.out");
  EXPECT_TRUE(WaitFor([&] { return Says(log, "Background cycle of profile sunrise started"); }, 60s))
      << test::ReadFile(log);
  EXPECT_TRUE(Says(log, "profile harbour is in use by process " + std::to_string(cycle))) << test::ReadFile(log);
  EXPECT_FALSE(Says(log, "Background cycle of profile harbour started"));
  EXPECT_EQ(Stop(cycle), 0) << test::ReadFile(cycleOut);
  EXPECT_TRUE(WaitFor([&] { return Says(log, "Background cycle of profile harbour started"); }, 30s))
      << test::ReadFile(log);
  EXPECT_EQ(Stop(later), 0);

  // Nobody holds the profiles now.
  EXPECT_EQ(WaitExit(StartVelora({"cycle", "--home", home.path(), "--profile", "harbour", "--once"},
                                 home.path() + "free.out"),
                     60s),
            0)
      << test::ReadFile(home.path() + "free.out");
}

// Every line of the node's event log: ISO 8601 local time with milliseconds
// and offset, a level, a component and the text.
bool IsNodeLogLine(const std::string& line) {
  static const std::regex form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (error|warning|notice|info|debug) [^:]+: .*)");
  return std::regex_match(line, form);
}

// logrotate's way: the log moved aside, then SIGHUP; the node goes on in a new
// file of the old name, and the old file gets nothing more.
TEST_F(TwoNodeHome, SighupOpensTheEventLogAgainAfterItWasMovedAside) {
  const std::string log = home.path() + "velora-run.log";
  const std::string out = home.path() + "run.out";
  const pid_t node = StartVelora({"run", "--home", home.path(), "--interval", "1", "--log", log}, out);
  ASSERT_GT(node, 0);
  ASSERT_TRUE(WaitFor([&] { return Says(out, "Running;") && Says(log, "Background cycle of profile sunrise"); }, 60s))
      << test::ReadFile(out);
  fs::rename(log, log + ".1");
  ASSERT_EQ(::kill(node, SIGHUP), 0);
  EXPECT_TRUE(WaitFor([&] { return FileExists(log) && Says(log, "Log files reopened on SIGHUP"); }, 20s))
      << test::ReadFile(out);
  EXPECT_EQ(Stop(node), 0) << test::ReadFile(out);
  const std::string before = test::ReadFile(log + ".1");
  const std::string after = test::ReadFile(log);
  EXPECT_EQ(before.find("Log files reopened"), std::string::npos) << before;
  EXPECT_EQ(before.find("Stopped"), std::string::npos) << before;
  EXPECT_NE(after.find(" notice node: Stopped"), std::string::npos) << after;
  for (const std::string& line : SplitLines(before + after)) EXPECT_TRUE(IsNodeLogLine(line)) << line;
  EXPECT_NE(before.find(" notice harbour: Background cycle of profile harbour started"), std::string::npos) << before;
}

// A datagram socket standing in for systemd's NOTIFY_SOCKET: what the node
// says to systemd, in order, read all along by a thread of its own (as
// systemd does: a sender whose datagrams are not read would block).
class NotifySocket {
 public:
  NotifySocket() {
    char folder[] = "/tmp/velora-notify-XXXXXX";  // short: a socket path has at most 107 bytes
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    path_ = folder_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) reader_ = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  std::vector<std::string> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& m : Messages()) n += m.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout, int times = 1) const {
    return velora::WaitFor([&] { return Count(text) >= times; }, timeout);
  }
  std::string All() const {
    std::string said;
    for (const std::string& m : Messages()) said += "[" + m + "]";
    return said;
  }

 private:
  void Read() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::lock_guard lock(mutex_);
      messages_.emplace_back(buffer, static_cast<size_t>(n));
    }
  }

  std::string folder_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards messages_
  std::vector<std::string> messages_;
  std::thread reader_;
};

// Under systemd (Type=notify, WatchdogSec=): READY=1 once the endpoints listen
// and the cycles have started, a STATUS= line after each cycle, WATCHDOG=1
// pings while the cycles' loop turns, STOPPING=1 on the way out.
TEST_F(TwoNodeHome, TellsSystemdWhenReadyAfterEachCycleAndPingsTheWatchdog) {
  if (!ServiceNotifyBuiltIn()) GTEST_SKIP() << "built without libsystemd: velora run does not notify systemd";
  NotifySocket systemd;
  ASSERT_TRUE(systemd.ok());
  ::setenv("NOTIFY_SOCKET", systemd.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "1000000", 1);
  ::unsetenv("WATCHDOG_PID");
  const std::string out = home.path() + "run.out";
  const pid_t node = StartVelora(
      {"run", "--home", home.path(), "--interval", "1", "--log", home.path() + "run.log"}, out);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_GT(node, 0);
  EXPECT_TRUE(systemd.WaitFor("READY=1", 60s)) << systemd.All() << test::ReadFile(out);
  // Cycles after the first ones, and the watchdog's pings every half second.
  EXPECT_TRUE(systemd.WaitFor("STATUS=Cycle of sunrise: ok in ", 30s, 2)) << systemd.All();
  EXPECT_TRUE(systemd.WaitFor("STATUS=Cycle of harbour: ok in ", 30s, 2)) << systemd.All();
  EXPECT_TRUE(systemd.WaitFor("WATCHDOG=1", 10s, 3)) << systemd.All();
  EXPECT_EQ(Stop(node), 0) << test::ReadFile(out);
  EXPECT_TRUE(systemd.WaitFor("STOPPING=1", 5s)) << systemd.All();

  const std::vector<std::string> said = systemd.Messages();
  EXPECT_EQ(systemd.Count("READY=1"), 1) << systemd.All();
  EXPECT_EQ(std::count(said.begin(), said.end(), "READY=1\nSTATUS=Serving: 2 endpoints, 2 profiles running"), 1)
      << systemd.All();
  EXPECT_EQ(said.back(), "STOPPING=1") << systemd.All();
  for (const std::string& m : said) {
    if (m.rfind("STATUS=Cycle", 0) != 0) continue;
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    EXPECT_TRUE(m.ends_with(" ms; 2 endpoints, 2 profiles running")) << m;
  }
}

// Without NOTIFY_SOCKET nothing is sent and the node runs as before.
TEST(ServiceNotify, OutsideSystemdNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  EXPECT_FALSE(NotifyService("READY=1"));
  EXPECT_EQ(ServiceWatchdogPeriod().count(), 0);
}

// A client without a trusted certificate, whose certificate's name carries a
// line break and a terminal escape, connects to the node's endpoint: it is
// refused, and the node's event log shows the name escaped on one line.
TEST_F(TwoNodeHome, ACertificateNameCannotForgeALineOfTheEventLog) {
  CertParams want;
  want.commonName = "x\n<fake line>\x1b[2J";
  want.extKeyUsage = {"clientAuth"};
  const KeyAndCert forged = MakeCertificate(want, nullptr);
  WritePKCS12(home.path() + "forged.p12", forged, {}, "test", "forged");
  test::WriteFile(home.path() + "request.xml", "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"/>");

  const std::string log = home.path() + "run.log";
  const pid_t node =
      StartVelora({"run", "--home", home.path(), "--interval", "60", "--log", log}, home.path() + "run.out");
  ASSERT_GT(node, 0);
  ASSERT_TRUE(WaitFor([&] { return Says(home.path() + "run.out", "Running;"); }, 60s));
  const test::RunResult post = test::Velora("post --url " + urls["sunrise"] + " --p12 " + home.path() +
                                            "forged.p12 --password test --trust " + test::SharedTestPki() + "ca.pem " +
                                            home.path() + "request.xml");
  EXPECT_NE(post.exitCode, 0) << post.output;
  WaitFor([&] { return Says(log, "CERTFAIL"); }, 10s);
  Stop(node);

  const std::string bytes = test::ReadFile(log);
  EXPECT_EQ(bytes.find('\x1b'), std::string::npos);
  int named = 0;
  for (const std::string& line : SplitLines(bytes)) {
    EXPECT_NE(line.rfind("<fake line>", 0), 0u) << line;
    if (line.find("<fake line>") == std::string::npos) continue;
    ++named;
    EXPECT_NE(line.find("CERTINFO: Certificate x\\n<fake line>\\x1B[2J"), std::string::npos) << line;
  }
  EXPECT_EQ(named, 1) << bytes;
}

// Under the usual umask 022 every file with clinical content that the node
// makes, sending and receiving, is the node's own (0600 in 0700 folders), or
// group-readable (0640 in 0750) with SharedGroupAccess.
class PrivateFilesHome : public TwoNodeHome, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    previous_ = ::umask(022);
    if (GetParam()) test::WriteFile(home.path() + "velora.settings", "SharedGroupAccess=1\r\n");
    TwoNodeHome::SetUp();
  }
  void TearDown() override { ::umask(previous_); }

  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
  }
  // The regular files below folder (hidden ones too).
  static std::vector<std::string> FilesBelow(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      if (e.is_regular_file()) files.push_back(e.path().string());
    }
    return files;
  }

  mode_t previous_ = 0;
};

TEST_P(PrivateFilesHome, ClinicalFilesAreTheNodesOwn) {
  const unsigned file = GetParam() ? 0640 : 0600;
  const unsigned folder = GetParam() ? 0750 : 0700;
  Drop(kResult);
  const std::string out = home.path() + "run.out";
  const pid_t node =
      StartVelora({"run", "--home", home.path(), "--interval", "1", "--log", home.path() + "run.log"}, out);
  ASSERT_GT(node, 0);
  const bool delivered = WaitFor([this] { return Delivered().size() == 1; }, 60s);
  tlegacyVeloraProfile harbour(home.path(), "harbour", true);
  tlegacyVeloraProfile sunrise(home.path(), "sunrise", true);
  WaitFor([&] { return !FilesBelow(MailboxFolder(harbour) + "sent/").empty(); }, 10s);
  Stop(node);
  ASSERT_TRUE(delivered) << test::ReadFile(out);
  // A document put back for sending, as a requeue of an expired message does.
  const std::string requeued = CreateQueueFileUnique(OutboundFolder(harbour), "lab@sunrise.example_again.hl7", kResult);

  const struct {
    const char* what;
    std::vector<std::string> files;
    bool exact;  // else: no wider than the private mode
  } kinds[] = {
      {"delivered document", Delivered(), true},
      {"received message", FilesBelow(MailboxFolder(sunrise) + "inbox/"), true},
      {"tracking record and document copy", FilesBelow(harbour.Folders.tracking), true},
      {"requeued document", {requeued}, true},
      {"sent copy", FilesBelow(MailboxFolder(harbour) + "sent/"), false},
  };
  for (const auto& kind : kinds) {
    EXPECT_FALSE(kind.files.empty()) << kind.what;
    for (const std::string& path : kind.files) {
      if (kind.exact) {
        EXPECT_EQ(ModeOf(path), file) << kind.what << " " << path;
      } else {
        EXPECT_EQ(ModeOf(path) & ~file, 0u) << kind.what << " " << path;
      }
    }
  }
  for (const std::string& f :
       {MailboxFolder(harbour), MailboxFolder(sunrise), IncludeTrailingPathDelimiter(sunrise.HealthMessageFolder()),
        IncludeTrailingPathDelimiter(harbour.Folders.tracking), OutboundFolder(harbour),
        MailboxFolder(sunrise) + "inbox/", InboxQueueFolder(sunrise), MailboxFolder(harbour) + "sent/"}) {
    EXPECT_EQ(ModeOf(f), folder) << f;
  }

  // An unsealed payload is clinical content too.
  const std::string pki = test::SharedTestPki();
  test::WriteFile(home.path() + "payload.txt", kResult);
  test::RunResult r = test::Velora("seal --payload " + home.path() + "payload.txt --sign-p12 " + pki +
                                   "sunrise.sign.p12 --password test --recipient-cert " + pki +
                                   "harbour.enc.pem --out " + home.path() + "sealed.xml");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = test::Velora("unseal --in " + home.path() + "sealed.xml --enc-p12 " + pki +
                   "harbour.enc.p12 --password test --trust " + pki + "ca.pem --out " + home.path() +
                   "opened/payload.txt");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(ModeOf(home.path() + "opened/payload.txt"), file);
  EXPECT_EQ(ModeOf(home.path() + "opened"), folder);
}

INSTANTIATE_TEST_SUITE_P(Sharing, PrivateFilesHome, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SharedGroupAccess" : "Private";
                         });

TEST_F(TwoNodeHome, CycleOnceReportsUsageAndRunsOneCycle) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"cycle", "--home", home.path()}, 2},
      {{"cycle", "--home", home.path(), "--profile", "harbour"}, 2},
      {{"cycle", "--home", home.path(), "--profile", "harbour", "--once", "--interval", "5"}, 2},
      {{"cycle", "--home", home.path() + "missing", "--profile", "harbour", "--once"}, 1},
      {{"cycle", "--home", home.path(), "--profile", "nobody!", "--once"}, 1},
  };
  for (const Case& c : cases) {
    const pid_t pid = StartVelora(c.args, home.path() + "cycle.out");
    EXPECT_EQ(WaitExit(pid, 30s), c.status) << test::ReadFile(home.path() + "cycle.out");
  }
  // No endpoints run: the document is sealed and its post fails; it stays
  // queued for the next attempt.
  const std::string doc = Drop(kResult);
  const pid_t pid = StartVelora({"cycle", "--home", home.path(), "--profile", "harbour", "--once"}, home.path() + "cycle.out");
  EXPECT_EQ(WaitExit(pid, 60s), 0) << test::ReadFile(home.path() + "cycle.out");
  EXPECT_FALSE(FileExists(doc));
  tlegacyVeloraProfile profile(home.path(), "harbour", true);
  EXPECT_EQ(ListQueueFiles(OutboxQueueFolder(profile), "*.xml").size(), 1u) << test::ReadFile(home.path() + "cycle.out");
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

TEST(DemoJourney, RunsTheWholeJourneyAndSaysEachStep) {
  velora::test::TempDir dir;
  const pid_t pid = StartVelora({"demo", "--keep"}, dir.file("demo.out"));
  ASSERT_EQ(WaitExit(pid, 120s), 0) << test::ReadFile(dir.file("demo.out"));
  const std::string output = test::ReadFile(dir.file("demo.out"));
  for (const char* says : {"Journey step 4: sunrise's cycle seals the result and posts it to harbour",
                           "Delivery Response Acknowledged with status  ok", "byte for byte the document sent",
                           "x-delivered-class: Success", "The journey is complete"}) {
    EXPECT_NE(output.find(says), std::string::npos) << says << "\n" << output;
  }
  // The demo's start folder, with its own ACI passphrase, is healthy for `velora status`.
  const size_t kept = output.rfind("Kept ");
  ASSERT_NE(kept, std::string::npos) << output;
  const std::string folder = output.substr(kept + 5, output.find('\n', kept) - kept - 5);
  ASSERT_TRUE(DirectoryExists(folder)) << folder;
  const pid_t status = StartVelora({"status", "--home", folder}, dir.file("status.out"));
  EXPECT_EQ(WaitExit(status, 60s), 0) << test::ReadFile(dir.file("status.out"));
  EXPECT_NE(test::ReadFile(dir.file("status.out")).find("Status: healthy"), std::string::npos)
      << test::ReadFile(dir.file("status.out"));
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace velora
