// The health of a start folder: certificates near or past their end, old
// queue items, a running node whose cycle stopped, and the once-a-day
// expiry warnings; and `velora status` with its exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/installdata.h"
#include "app/status.h"
#include "identity/teststart.h"
#include "pki/testpki.h"
#include "support.h"

namespace velora {
namespace {

using test::RunResult;
using test::Velora;

// True when `part` occurs anywhere in `text`.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A start folder with the first test organisation, as the demo lays it out.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    org_ = DefaultTestOrganisations()[0];
    // The folder goes under `node/` inside the temporary directory. `user_` is the mailbox folder
    // name the helper returns, and `mailbox()` and `signP12()` are built from it.
    user_ = MakeTestStartFolder(home(), org_, test::SharedTestPki());
  }
  std::string home() const { return dir_.path() + "node/"; }
  std::string mailbox() const { return home() + user_ + "/"; }
  std::string signP12() const { return home() + "certs/" + user_ + ".sign.p12"; }

  // Replaces the signing certificate with one of the test CA that ends in
  // `days` days (negative: ended).
  void SigningCertificateEndingIn(long days) {
    // The subject and key usage match a signing certificate, so the status judges the new file as
    // the profile's signing certificate.
    CertParams params;
    params.commonName = org_.name + " " + org_.hpio;
    params.organisation = org_.name;
    params.keyUsage = {"digitalSignature", "nonRepudiation"};
    // The certificate starts 30 days back, so it is already valid. Its end is `days` from now.
    params.validFromDays = -30;
    params.validToDays = days;
    // A small key keeps certificate generation quick.
    params.bits = 1024;
    const KeyAndCert kc = MakeCertificate(params, &test::TestPkiCA());
    WritePKCS12(signP12(), kc, {test::TestPkiCA().cert.get()}, "test", "sign");
  }

  // The time a test passes reaches `CollectNodeStatus` through `options.now`. The timing tests pin
  // it to a fixed second, so ages can be checked exactly.
  TvlNodeStatus Collect(std::int64_t now = 0) {
    TvlStatusOptions options;
    options.now = now;
    return CollectNodeStatus(home(), options);
  }

  test::TempDir dir_;
  TestOrganisation org_;
  std::string user_;
};

TEST_F(StatusTest, ReadyStartFolderIsHealthy) {
  const TvlNodeStatus s = Collect();
  EXPECT_EQ(s.health, TvlHealth::Healthy) << StatusText(s);
  ASSERT_EQ(s.profiles.size(), 1u);
  const TvlProfileStatus& p = s.profiles[0];
  EXPECT_EQ(p.name, org_.mailbox);
  // Three own certificates are judged, and a fresh test set must have more than 700 days left on
  // each.
  ASSERT_EQ(p.certificates.size(), 3u);
  for (const TvlCertificateStatus& c : p.certificates) {
    EXPECT_TRUE(c.present) << c.kind;
    EXPECT_GT(c.daysLeft, 700) << c.kind;
  }
  // Four queues are counted per profile, and a new start folder leaves every one of them empty.
  ASSERT_EQ(p.queues.size(), 4u);
  for (const TvlQueueStatus& q : p.queues) EXPECT_EQ(q.count, 0) << q.name;
  EXPECT_FALSE(s.running);

  const RunResult text = Velora("status --home " + home());
  EXPECT_EQ(text.exitCode, 0) << text.output;
  EXPECT_TRUE(Has(text.output, "Status: healthy")) << text.output;
  // The JSON form must agree with the text form, both in exit code and in health.
  const RunResult json = Velora("status --json --home " + home());
  EXPECT_EQ(json.exitCode, 0) << json.output;
  EXPECT_TRUE(Has(json.output, "\"status\":\"healthy\"")) << json.output;
  EXPECT_TRUE(Has(json.output, "\"outbox\":{\"count\":0")) << json.output;
}

TEST_F(StatusTest, CertificateNearItsEndWarnsAndAnEndedOneFails) {
  struct Case {
    long days;
    int exitCode;
    std::string says;
  } cases[] = {
      {10, 1, "signing certificate"},
      {10, 1, "expires in "},
      {-1, 2, "signing certificate"},
      {-1, 2, "expired"},
  };
  for (const Case& c : cases) {
    SigningCertificateEndingIn(c.days);
    const RunResult r = Velora("status --home " + home());
    EXPECT_EQ(r.exitCode, c.exitCode) << c.days << "\n" << r.output;
    EXPECT_TRUE(Has(r.output, c.says)) << c.days << "\n" << r.output;
  }
  // The warning period is a setting.
  SigningCertificateEndingIn(10);
  // With a 5-day warning period, 10 days left no longer warns, so the exit code is 0.
  test::WriteFile(home() + "velora.settings", "CertificateWarningDays=5\r\n");
  EXPECT_EQ(Velora("status --home " + home()).exitCode, 0);
  // `--warn-days 20` takes precedence over the setting and makes the same 10 days a warning again.
  EXPECT_EQ(Velora("status --warn-days 20 --home " + home()).exitCode, 1);
}

TEST_F(StatusTest, TheExpiredVariantOfTheTestPkiFails) {
  std::filesystem::copy_file(test::SharedTestPki() + "/" + org_.mailbox + ".expired.p12", signP12(),
                             std::filesystem::copy_options::overwrite_existing);
  const TvlNodeStatus s = Collect();
  EXPECT_EQ(s.health, TvlHealth::Failing) << StatusText(s);
  ASSERT_FALSE(s.problems.empty());
  EXPECT_TRUE(Has(s.problems[0].text, "signing certificate")) << s.problems[0].text;
}

TEST_F(StatusTest, QueuesAreCountedAndAnOldItemWarns) {
  const std::string outbox = mailbox() + "outbox/unprocessed/";
  test::WriteFile(outbox + "A.xml", "record");
  test::WriteFile(outbox + "B.xml", "record");
  // The dot-file is left out of the count, so the outbox reports 2 items out of 3 files.
  test::WriteFile(outbox + ".hidden.xml", "being written");
  test::WriteFile(mailbox() + "inbox/unprocessed/C.xml", "received");
  TvlNodeStatus s = Collect();
  EXPECT_EQ(s.health, TvlHealth::Healthy) << StatusText(s);
  ASSERT_EQ(s.profiles.size(), 1u);
  // `queues[1]` is the outbox and `queues[2]` the inbox. The checks depend on that order.
  EXPECT_EQ(s.profiles[0].queues[1].count, 2);
  EXPECT_EQ(s.profiles[0].queues[2].count, 1);

  // Two hours ago is old enough for a warning. It must be the only problem, and it must name the
  // outbox.
  const std::time_t twoHoursAgo = std::time(nullptr) - 7200;
  struct utimbuf times = {twoHoursAgo, twoHoursAgo};
  ASSERT_EQ(::utime((outbox + "B.xml").c_str(), &times), 0);
  s = Collect();
  EXPECT_EQ(s.health, TvlHealth::Warning) << StatusText(s);
  EXPECT_GE(s.profiles[0].queues[1].oldestAgeSeconds, 7200);
  ASSERT_EQ(s.problems.size(), 1u);
  EXPECT_TRUE(Has(s.problems[0].text, "outbox")) << s.problems[0].text;
}

TEST_F(StatusTest, RunningNodeWithoutACycleForTenMinutesFails) {
  test::WriteFile(home() + "velora.servers", "Name=Receiver\r\nPort=21999\r\nProfileName=" + org_.mailbox + "\r\n");
  const std::int64_t now = std::time(nullptr);
  // Not running: the endpoint is stopped, which fails, and no cycle is expected.
  TvlNodeStatus s = Collect(now);
  ASSERT_EQ(s.problems.size(), 1u) << StatusText(s);
  EXPECT_TRUE(Has(s.problems[0].text, "the node is not running")) << StatusText(s);
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_EQ(s.endpoints[0].state, "stopped");
  EXPECT_EQ(s.endpoints[0].port, 21999);

  // This test's own pid stands for a live process. The start 1200 s ago, with no cycle yet,
  // reports as "no cycle for 20 min" (1200 / 60).
  WriteRunState(home(), {static_cast<long>(::getpid()), now - 1200, {{"Receiver", 21999, "Active"}}});
  s = Collect(now);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.endpoints[0].state, "Active");
  EXPECT_EQ(s.health, TvlHealth::Failing) << StatusText(s);
  EXPECT_TRUE(Has(StatusText(s), "no cycle for 20 min")) << StatusText(s);

  // A cycle 30 s ago, taking 120 ms, makes the node healthy again.
  WriteCycleState(mailbox(), {now - 30, "ok", 0, 120});
  s = Collect(now);
  EXPECT_EQ(s.health, TvlHealth::Healthy) << StatusText(s);
  ASSERT_TRUE(s.profiles[0].lastCycle);
  EXPECT_EQ(s.profiles[0].lastCycle->durationMs, 120);
  EXPECT_TRUE(Has(StatusJson(s), "\"lastCycle\":{\"time\":" + std::to_string(now - 30))) << StatusJson(s);

  // 700 s later the last cycle is 730 s old, past the ten minutes (600 s) allowed, so the node
  // fails.
  s = Collect(now + 700);
  EXPECT_EQ(s.health, TvlHealth::Failing) << StatusText(s);

  // A run state left by a process that has gone is not a running node.
  WriteRunState(home(), {999999999, now - 1200, {}});
  s = Collect(now + 700);
  EXPECT_FALSE(s.running);
  ASSERT_EQ(s.problems.size(), 1u) << StatusText(s);
  EXPECT_TRUE(Has(s.problems[0].text, "the node is not running")) << StatusText(s);
  RemoveRunState(home());
  EXPECT_FALSE(ReadRunState(home()));
}

TEST_F(StatusTest, ExpiryWarningsComeOnceADay) {
  const std::int64_t now = std::time(nullptr);
  TvlStatusOptions options;
  options.now = now;
  // While all certificates are far from their end, nothing is due.
  EXPECT_TRUE(DueCertificateWarnings(home(), options).empty());

  SigningCertificateEndingIn(10);
  std::vector<TvlExpiryWarning> due = DueCertificateWarnings(home(), options);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].profile, org_.mailbox);
  EXPECT_EQ(due[0].certificate.kind, "signing");
  const int daysLeft = due[0].certificate.daysLeft;
  EXPECT_TRUE(daysLeft == 9 || daysLeft == 10) << daysLeft;
  EXPECT_TRUE(Has(due[0].text, "expires in " + std::to_string(daysLeft) + " days")) << due[0].text;
  // A second call at the same time gives nothing. The first call recorded that it warned, so the
  // warning is not repeated within the day.
  EXPECT_TRUE(DueCertificateWarnings(home(), options).empty());

  // One day later the warning comes again, one day lower.
  options.now = now + 86400;
  due = DueCertificateWarnings(home(), options);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].certificate.daysLeft, daysLeft - 1);

  // On the day it ends, and once it has ended, the warning comes again.
  options.now = now + 9 * 86400 + 3600;
  due = DueCertificateWarnings(home(), options);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(Has(due[0].text, "expires today")) << due[0].text;
  // After 11 days the certificate has ended, and the warning is judged failing.
  options.now = now + 11 * 86400;
  due = DueCertificateWarnings(home(), options);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].certificate.health, TvlHealth::Failing);
}

// The running node leaves what the status and the metrics endpoint read,
// and removes its run state when stopped.
TEST_F(StatusTest, RunningNodeReportsItsCyclesAndMetrics) {
  using namespace std::chrono_literals;
  // `velora run` needs the installation data as well as the start folder.
  InstallDefaultData(home());
  const int endpointPort = test::FreeLoopbackPort();
  const int metricsPort = test::FreeLoopbackPort();
  test::WriteFile(home() + "velora.servers", "Name=Receiver\r\nPort=" + std::to_string(endpointPort) +
                                                 "\r\nProfileName=" + org_.mailbox + "\r\n");
  test::WriteFile(home() + "velora.settings", "MetricsPort=" + std::to_string(metricsPort) + "\r\n");
  // A 1-second interval makes the first cycle come quickly.
  const pid_t pid = test::StartVelora({"run", "--home", home(), "--interval", "1"}, dir_.path() + "run.out");
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits up to 30 s until the node has written both its run state and a cycle state.
  while (std::chrono::steady_clock::now() < deadline &&
         !(ReadCycleState(mailbox()) && ReadRunState(home()))) {
    std::this_thread::sleep_for(100ms);
  }
  // The status and the metrics are both read before the stop, while the node is still running.
  const TvlNodeStatus s = Collect();
  const std::string metrics = test::LoopbackExchange(metricsPort, "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ::kill(pid, SIGTERM);
  int status = 0;
  // Allows up to 200 × 50 ms = 10 s for a clean exit before killing the node.
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) std::this_thread::sleep_for(50ms);
  // `waitpid` returns 0 only while the child still runs. Once the loop has reaped it, the call
  // returns -1 and the kill is skipped.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string output = test::ReadFile(dir_.path() + "run.out");
  EXPECT_TRUE(s.running) << StatusText(s) << output;
  EXPECT_EQ(s.health, TvlHealth::Healthy) << StatusText(s) << output;
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_EQ(s.endpoints[0].state, "Active");
  EXPECT_EQ(s.endpoints[0].port, endpointPort);
  ASSERT_EQ(s.profiles.size(), 1u);
  ASSERT_TRUE(s.profiles[0].lastCycle) << output;
  EXPECT_EQ(s.profiles[0].lastCycle->outcome, "ok");
  EXPECT_TRUE(Has(metrics, "HTTP/1.1 200 OK")) << metrics << output;
  EXPECT_TRUE(Has(metrics, "velora_certificate_days_left{profile=\"" + org_.mailbox + "\",kind=\"TLS\"}"))
      << metrics;
  EXPECT_TRUE(Has(metrics, "velora_cycle_duration_seconds{profile=\"" + org_.mailbox + "\"}")) << metrics;
  EXPECT_TRUE(Has(metrics, "velora_messages_sealed_total{profile=")) << metrics;
  // The run state must be gone once the node has stopped.
  EXPECT_FALSE(ReadRunState(home())) << "the run state stays after the node stopped";
}

TEST(Status, MissingStartFolderFailsAndUsageIsChecked) {
  test::TempDir dir;
  const TvlNodeStatus s = CollectNodeStatus(dir.path() + "nothing", {});
  EXPECT_EQ(s.health, TvlHealth::Failing);
  // A missing start folder exits with 2, and so does a `--warn-days` value that is not a number.
  EXPECT_EQ(Velora("status --home " + dir.path() + "nothing").exitCode, 2);
  EXPECT_EQ(Velora("status --warn-days soon").exitCode, 2);
  EXPECT_TRUE(Has(Velora("status --help").output, "usage: velora status"));
}

// The keys of a JSON text (strings followed by ":").
std::vector<std::string> JsonKeys(const std::string& json) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '"') continue;
    std::string text;
    for (++i; i < json.size() && json[i] != '"'; ++i) {
      // A backslash takes the next character literally, so an escaped quote stays inside the key.
      if (json[i] == '\\') ++i;
      text += json[i];
    }
    if (i + 1 < json.size() && json[i + 1] == ':') keys.push_back(text);
  }
  return keys;
}

// What the verdict of `velora status` rests on: one row per fact an
// administrator must not be told is healthy.
TEST_F(StatusTest, ExitCodeTellsTheTruth) {
  const std::int64_t now = std::time(nullptr);
  const std::string servers = "Name=Receiver\r\nPort=21999\r\nProfileName=" + org_.mailbox + "\r\n";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int exitCode;
    std::string says;
  };
  // Undeliverable documents sit in the profile's outbound folder, not in its mailbox.
  const std::string outbound = home() + org_.mailbox + "/outbound/";  // the profile's outbound folder
  const std::vector<Case> cases = {
      {"ready", [] {}, 0, "Status: healthy"},
      {"node stopped", [&] { test::WriteFile(home() + "velora.servers", servers); }, 2,
       "failing: the node is not running"},
      {"node running",
       [&] {
         test::WriteFile(home() + "velora.servers", servers);
         // The live test pid, a fresh start time and a cycle at `now` make the node look running
         // and current.
         WriteRunState(home(), {static_cast<long>(::getpid()), now, {{"Receiver", 21999, "Active"}}});
         WriteCycleState(mailbox(), {now, "ok", 0, 10});
       },
       0, "Node: running"},
      {"undeliverable present",
       [&] {
         // Files of any extension count as documents: four files give "4 documents".
         for (const char* name : {"a.hl7", "b.hl7", "c.pdf", "d.txt"}) test::WriteFile(outbound + "undeliverable/" + name, "x");
       },
       1, "warning: profile " + org_.mailbox + ": 4 documents undeliverable"},
      {"rejected present", [&] { test::WriteFile(mailbox() + "inbox/rejected/D.xml", "x"); }, 1,
       "warning: profile " + org_.mailbox + ": 1 received file rejected"},
      {"no trust store", [&] { std::filesystem::remove(home() + "certs/vlCertTrust.pem"); }, 2,
       "failing: no trusted roots"},
      {"empty trust store", [&] { test::WriteFile(home() + "certs/vlCertTrust.pem", ""); }, 2,
       "failing: no trusted roots"},
  };
  for (const Case& c : cases) {
    // Each row starts from a newly built start folder, so nothing arranged by one row reaches the
    // next.
    std::filesystem::remove_all(home());  // a fresh start folder for each row
    user_ = MakeTestStartFolder(home(), org_, test::SharedTestPki());
    c.arrange();
    const RunResult r = Velora("status --home " + home());
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.output;
    EXPECT_TRUE(Has(r.output, c.says)) << c.name << "\n" << r.output;
    const RunResult json = Velora("status --json --home " + home());
    EXPECT_EQ(json.exitCode, c.exitCode) << c.name << "\n" << json.output;
    // Every JSON key must be free of spaces, whatever the row.
    for (const std::string& key : JsonKeys(json.output)) EXPECT_EQ(key.find(' '), std::string::npos) << key;
    // Clears the run state that some rows write, so a stale one cannot outlast the row.
    RemoveRunState(home());
  }
  // A mistyped --home is no start folder, whatever the folder holds.
  for (const std::string& folder : {dir_.path() + "empty/", std::string("/usr/bin/"), dir_.path() + "missing/"}) {
    // Making the folder again does nothing when it already exists. The empty folder is there
    // before its own iteration.
    std::filesystem::create_directories(dir_.path() + "empty");
    const RunResult r = Velora("status --home " + folder);
    EXPECT_EQ(r.exitCode, 2) << folder << "\n" << r.output;
    EXPECT_TRUE(Has(r.output, "not a start folder: " + folder)) << r.output;
    // A folder that is not a start folder must print no profile section.
    EXPECT_FALSE(Has(r.output, "Profile")) << r.output;
  }
}

// Certificate ages are whole days, rounded down on both sides of the end.
TEST_F(StatusTest, CertificateAgesAreWholeDaysRoundedDown) {
  SigningCertificateEndingIn(10);
  // The check relies on the signing certificate being first in the list, since that is the one
  // replaced.
  const std::int64_t end = Collect().profiles.at(0).certificates.at(0).notAfter;
  ASSERT_GT(end, 0);
  const std::int64_t hour = 3600;
  struct Case {
    std::int64_t at;  // seconds after the end
    int daysLeft;
    std::string note;
  } cases[] = {
      {-60 * hour, 2, "expires in 2 days"},
      {-36 * hour, 1, "expires in 1 day"},
      {-12 * hour, 0, "expires today"},
      {12 * hour, 0, "expired less than a day ago"},
      {36 * hour, -1, "expired 1 day ago"},
      {60 * hour, -2, "expired 2 days ago"},
  };
  for (const Case& c : cases) {
    // Each case pins `now` relative to the certificate's end, so the result does not depend on
    // when the test runs.
    const TvlCertificateStatus cert = Collect(end + c.at).profiles.at(0).certificates.at(0);
    EXPECT_EQ(cert.daysLeft, c.daysLeft) << c.at / hour << " h";
    EXPECT_EQ(cert.note, c.note) << c.at / hour << " h";
  }
}

}  // namespace
}  // namespace velora
