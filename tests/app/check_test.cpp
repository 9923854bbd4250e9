// `velora check`: one problem of each class planted in a start folder that is
// otherwise ready, and the line and exit code it gives; `velora run` refusing
// to start on what the check calls an error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/check.h"
#include "app/installdata.h"
#include "client/setup.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "pki/testpki.h"
#include "support.h"
#include "testprofiles.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::RunResult;
using test::Velora;

// Substring test used for every expected output line.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Takes every permission of other users away below folder (and from it).
void Private(const std::string& folder) {
  fs::permissions(folder, fs::perms::others_all, fs::perm_options::remove);
  // Symlinks are skipped because fs::permissions follows them and would change their targets.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::others_all, fs::perm_options::remove);
  }
}

// A start folder as an administrator lays it out: the profiles harbour and
// sunrise with their endpoints in the servers file, the test CA trusted,
// sunrise a recipient of harbour; nothing open to other users.
class ReadyNode {
 public:
  // Each profile gets its own free loopback port, used both in its profile URL and in its servers
  // block. Every block ends with a blank line, so blocks appended later start a new endpoint.
  ReadyNode() {
    InstallDefaultData(path());
    std::string servers;
    for (const char* name : {"harbour", "sunrise"}) {
      const int port = test::FreeLoopbackPort();
      const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/smd";
      TProfileSetup setup = test::TestProfileSetup(path(), name, url);
      CreateProfile(setup);
      servers += std::string("Name=") + name + " endpoint\nPort=" + std::to_string(port) + "\nProfileName=" + name +
                 "\nBindAddress=127.0.0.1\n\n";
    }
    test::WriteFile(path() + "velora.servers", servers);
    test::WriteFile(path() + "velora.settings", "OutboundBatch=2\r\n");
    AddTrust(test::SharedTestPki() + "ca.pem");
    recipient = AddRecipient(test::TestRecipientSetup(path(), "harbour", "sunrise", "https://127.0.0.1:1/smd"));
    // Runs last, so every file created above is closed to other users; plants that create new
    // files call it again.
    Private(path());
  }
  const std::string& path() const { return home_.path(); }
  // suffix picks the file: .sign.p12 for signing, .tls.p12 for TLS, and .p12, which the key-usage
  // case treats as the encryption certificate.
  std::string cert(const std::string& suffix) const { return path() + "certs/desk@harbour.example" + suffix; }
  // Read, append and rewrite. Blocks appended here follow the constructor's trailing blank line.
  void AppendServers(const std::string& block) {
    test::WriteFile(path() + "velora.servers", test::ReadFile(path() + "velora.servers") + block);
  }

  // Set by AddRecipient; the recipient cases open this record to change it.
  std::string recipient;  // harbour's record of sunrise

 private:
  // Owns the start folder for the ReadyNode's lifetime.
  test::ScopedHome home_;
};

// harbour's certificate of the given key usage, issued by the test CA.
void WriteHarbourCertificate(const std::string& p12, const std::vector<std::string>& keyUsage) {
  const TestOrganisation org = test::TestOrganisationNamed("harbour");
  CertParams params;
  params.commonName = org.name + " " + org.hpio;
  params.organisation = org.name;
  params.keyUsage = keyUsage;
  // Valid from one day ago to a year ahead, so the certificate is already in force when the check
  // runs.
  params.validFromDays = -1;
  params.validToDays = 365;
  params.bits = 1024;
  WritePKCS12(p12, MakeCertificate(params, &test::TestPkiCA()), {test::TestPkiCA().cert.get()}, "test", "harbour");
}

// Each case plants one problem in a fresh ReadyNode. Exit code 0 goes with no problem, 1 with
// warnings only and 2 with any error.
TEST(Check, ReadyNodePassesAndEachProblemClassIsNamed) {
  struct Case {
    std::string name;
    std::function<void(ReadyNode&)> plant;
    int exitCode;
    std::string line;
    // Number of problem lines expected: none for the ready cases, three for the HPI-O case.
    size_t problems = 1;
  };
  const std::vector<Case> cases = {
      {"ready", [](ReadyNode&) {}, 0, "is OK", 0},
      {"unknown setting", [](ReadyNode& n) { test::WriteFile(n.path() + "velora.settings", "Colour=blue\r\n"); }, 1,
       "warning: velora.settings line 1: unknown setting Colour"},
      {"setting not a number",
       [](ReadyNode& n) { test::WriteFile(n.path() + "velora.settings", "OutboundBatch=2\r\nMaxExchanges=lots\r\n"); }, 2,
       "error: velora.settings line 2: MaxExchanges=lots: is not a whole number"},
      {"log level not a level",
       [](ReadyNode& n) { test::WriteFile(n.path() + "velora.settings", "LogLevel=verbose\r\n"); }, 2,
       "error: velora.settings line 1: LogLevel=verbose: must be error, warning, notice, info or debug"},
      {"log level in capitals", [](ReadyNode& n) { test::WriteFile(n.path() + "velora.settings", "LogLevel=Debug\r\n"); },
       0, "is OK", 0},
      {"port not a number", [](ReadyNode& n) { n.AppendServers("Name=extra\nPort=abc\nProfileName=harbour\n"); }, 2,
       "error: velora.servers endpoint extra: Port=abc must be a port number 1 to 65535"},
      {"port out of range", [](ReadyNode& n) { n.AppendServers("Name=extra\nPort=70000\nProfileName=harbour\n"); }, 2,
       "error: velora.servers endpoint extra: Port=70000 must be a port number"},
      {"profile name that does not exist",
       [](ReadyNode& n) { n.AppendServers("Name=extra\nPort=21998\nProfileName=harbor\n"); }, 2,
       "error: velora.servers endpoint extra: ProfileName harbor is not a profile of " },
      {"bind address",
       [](ReadyNode& n) { n.AppendServers("Name=extra\nPort=21998\nProfileName=harbour\nBindAddress=localhost\n"); }, 2,
       "error: velora.servers endpoint extra: BindAddress localhost is not an IP address"},
      {"expired certificate",
       [](ReadyNode& n) {
         fs::copy_file(test::SharedTestPki() + "harbour.expired.p12", n.cert(".sign.p12"),
                       fs::copy_options::overwrite_existing);
         // Private is applied again so the copied file adds no permission problem of its own.
         Private(n.path());
       },
       2, "error: profile harbour: the signing certificate expired"},
      {"certificate of another HPI-O",
       [](ReadyNode& n) {
         tlegacyVeloraProfile profile(n.path(), "harbour", false);
         // Sets the profile's ORG.HPIO to sunrise's, so harbour's signing certificate names a
         // different HPI-O.
         profile.ACI->updateProperty("ORG.HPIO", test::TestOrganisationNamed("sunrise").hpio);
       },
       2, "error: profile harbour: the signing certificate belongs to HPI-O " +
              test::TestOrganisationNamed("harbour").hpio, 3},
      {"key usage",
       [](ReadyNode& n) {
         WriteHarbourCertificate(n.cert(".p12"), {"digitalSignature"});
         // Closed again for the same reason as in the expired-certificate case.
         Private(n.path());
       },
       2,
       "error: profile harbour: the encryption certificate's key usage (Digital Signature) does not suit encryption"},
      {"certificate missing", [](ReadyNode& n) { fs::remove(n.cert(".tls.p12")); }, 2,
       "error: profile harbour: no TLS certificate"},
      {"no trusted roots", [](ReadyNode& n) { fs::remove(n.path() + "certs/vlCertTrust.pem"); }, 2,
       "error: no trusted roots"},
      {"recipient URL not https",
       [](ReadyNode& n) {
         // Rewrites the stored URL of harbour's record of sunrise to plain http and saves it.
         TVeloraClientInformationFile aci(nullptr, n.recipient);
         aci.Load();
         aci.SetValues("URL", "http://127.0.0.1:1/smd");
         aci.Save(true, n.recipient, false);
       },
       1, "warning: recipient lab@sunrise.example: URL http://127.0.0.1:1/smd is not an https URL"},
      {"recipient without encryption certificate",
       [](ReadyNode& n) {
         TVeloraClientInformationFile aci(nullptr, n.recipient);
         aci.Load();
         aci.LoadPublicCertificates();
         // Takes the encryption certificate off sunrise's record.
         aci.RemoveCertificate(vlckEnc, false);
       },
       1, "warning: recipient lab@sunrise.example: no readable encryption certificate"},
      {"start folder writable by all", [](ReadyNode& n) { fs::permissions(n.path(), fs::perms::others_write, fs::perm_options::add); },
       2, "is writable by every user"},
      {"settings with the passphrase readable by all",
       [](ReadyNode& n) {
         // The passphrase makes the file hold secrets, so being readable by all is an error. The
         // next case has the same permission without secrets and is only a warning.
         test::WriteFile(n.path() + "velora.settings", "OutboundBatch=2\r\nACIPassphrase=" + ACIPassphrase() + "\r\n");
         fs::permissions(n.path() + "velora.settings", fs::perms::others_read, fs::perm_options::add);
       },
       2, "velora.settings holds secrets and is readable by every user"},
      {"settings without secrets readable by all",
       [](ReadyNode& n) { fs::permissions(n.path() + "velora.settings", fs::perms::others_read, fs::perm_options::add); },
       1, "velora.settings is readable by every user"},
      {"private folder readable by all",
       [](ReadyNode& n) {
         // Read and execute for others on certs/ gives a warning, not an error.
         fs::permissions(n.path() + "certs", fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
       },
       1, "certs/ is readable by every user"},
  };
  for (const Case& c : cases) {
    ReadyNode node;
    c.plant(node);
    // The check runs as a separate velora process on the prepared folder.
    const RunResult r = Velora("check --home " + node.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.output;
    EXPECT_TRUE(Has(r.output, c.line)) << c.name << "\n" << r.output;
    // Only the problem planted is found (one line each, then the count).
    const size_t lines = static_cast<size_t>(std::count(r.output.begin(), r.output.end(), '\n'));
    // A summary line follows the problem lines, so any stray output line fails the count; the
    // ready cases expect exactly one line.
    EXPECT_EQ(lines, c.problems + 1) << c.name << "\n" << r.output;
  }
}

TEST(Check, FolderThatIsNoStartFolderAndJson) {
  test::TempDir dir;
  // An empty temporary folder, a system folder and a missing path are each refused with exit 2.
  for (const std::string& folder : {dir.path(), std::string("/usr/bin/"), dir.path() + "missing/"}) {
    const RunResult r = Velora("check --home " + folder);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_TRUE(Has(r.output, "error: not a start folder: " + folder)) << r.output;
  }
  ReadyNode node;
  test::WriteFile(node.path() + "velora.settings", "Colour=blue\r\n");
  // --json reports the same one-warning folder as a status object with counts and a problems
  // array.
  const RunResult json = Velora("check --json --home " + node.path());
  EXPECT_EQ(json.exitCode, 1) << json.output;
  EXPECT_TRUE(Has(json.output, "\"status\":\"warning\",\"errors\":0,\"warnings\":1,\"problems\":[{\"level\":\"warning\"")) << json.output;
  // An unexpected extra argument is refused with exit 2.
  EXPECT_EQ(Velora("check --home " + node.path() + " extra").exitCode, 2);
}

// Waits for the child; its exit status, or -1 (killed) when it did not end in time.
int WaitExit(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 50 ms without blocking. A child ended by a signal reports 128.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(Check, RunRefusesToStartOnErrors) {
  ReadyNode node;
  // Port=abc is an error for check, so run must refuse before starting anything.
  node.AppendServers("Name=extra\nPort=abc\nProfileName=harbour\n");
  const std::string output = node.path() + "run.out";
  const pid_t pid = test::StartVelora({"run", "--home", node.path(), "--log", node.path() + "run.log"}, output);
  ASSERT_GT(pid, 0);
  // run reports the error with exit 1, unlike check's 2.
  EXPECT_EQ(WaitExit(pid, 30s), 1) << test::ReadFile(output);
  const std::string said = test::ReadFile(output);
  EXPECT_TRUE(Has(said, "error: velora.servers endpoint extra: Port=abc")) << said;
  EXPECT_TRUE(Has(said, "nothing started")) << said;
  // The absence of run.state shows that run ended before writing any state.
  EXPECT_FALSE(fs::exists(node.path() + "run.state"));
}

}  // namespace
}  // namespace velora
