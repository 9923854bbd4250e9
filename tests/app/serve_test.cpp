// `velora serve` as an operator runs it, with an independent SMD client
// (tools/smdclient: payload sealed by the xmlsec1 tool, posted with Python's
// TLS, replies checked against the published schemas) delivering to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "app/installdata.h"
#include "common/common.h"
#include "identity/teststart.h"
#include "net/certvalidation.h"
#include "pki/testpki.h"
#include "soap/payload.h"
#include "support.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

using test::VeloraBinary;

// A start folder with the installation data and the two test organisations.
struct ServeHome {
  // Installs the default data first, then lays out a start folder for each default test
  // organisation, all of them sharing the test PKI, so the profile named by `--profile` is there
  // before any serve process starts.
  ServeHome() {
    InstallDefaultData(dir.path());
    for (const TestOrganisation& org : DefaultTestOrganisations()) {
      MakeTestStartFolder(dir.path(), org, test::SharedTestPki());
    }
  }
  // Its path is the `--home` given to the server; test files such as the server log and the
  // document to send are also put inside it.
  test::TempDir dir;
};

// `velora serve` in a child process; stdout read through a pipe.
class ServeProcess {
 public:
  // If the pipe cannot be made, `pid_` and `out_` stay -1 and `started()` reports false. Otherwise
  // the child sends stdout into the pipe and stderr into `stderrFile`, which is truncated and
  // created with mode 0600, and then replaces itself with `velora serve` plus `args`.
  ServeProcess(const std::vector<std::string>& args, const std::string& stderrFile) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // Only the child sees 0 here. The parent goes on with the child's pid.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      ::close(out[0]);
      // `argv[0]` is the binary's full path, and `execv` also takes it as the file to run.
      std::vector<std::string> all = {VeloraBinary(), "serve"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // `data()` gives writable pointers into `all`, which stays alive until `execv` replaces the
      // process image.
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent closed its copy of the write end, so `read` hits end of file once the child's
    // stdout closes. `ReadLine` then returns at once instead of waiting out its timeout.
    out_ = out[0];
  }
  // A child that `Wait` has not reaped is killed and reaped here, so a failed assertion never
  // leaves a server holding its port.
  ~ServeProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // The stdout line holding text, read within the timeout; empty when none.
  std::string ReadLine(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t eol;
      while ((eol = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (line.find(text) != std::string::npos) return line;
      }
      // The 100 ms poll keeps the deadline check frequent even when the server is silent.
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char chunk[512];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        // End of file or a read error ends the search with an empty string, without waiting for
        // the deadline.
        if (n <= 0) return {};
        buffer_.append(chunk, static_cast<size_t>(n));
      }
    }
    return {};
  }
  // Sends the signal and waits for the exit status (-1 when it did not end in time).
  int Stop(int signal, std::chrono::milliseconds timeout) {
    ::kill(pid_, signal);
    return Wait(timeout);
  }
  // Polls `waitpid` without blocking, every 20 ms. A normal exit gives its exit code and a signal
  // gives 128 plus the signal number, so death by SIGTERM (15) reads as 143. The result is -1 when
  // the deadline passes.
  int Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as reaped so the destructor never signals a pid that may already belong
        // to another process.
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  bool started() const { return pid_ > 0 && out_ >= 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  // Bytes read past the last line returned, kept for the next `ReadLine`.
  std::string buffer_;
};

// The value of "key": "value" in one JSON line of the client.
std::string JsonValue(const std::string& line, const std::string& key) {
  // Expects exactly one space after the colon, as in `"http": 200`. Keys written without that
  // space are not found.
  const std::string marker = "\"" + key + "\": ";
  size_t at = line.find(marker);
  if (at == std::string::npos) return "<none>";
  at += marker.size();
  // An unquoted value runs up to the next comma or closing brace, so `"http": 200, ...` gives
  // "200".
  if (line[at] != '"') return line.substr(at, line.find_first_of(",}", at) - at);
  std::string value;
  for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
    // A backslash keeps the next character as it is, so an escaped quote does not end the value.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  return value;
}

TEST(Serve, AnIndependentClientDeliversAndTheSameRequestIsADuplicate) {
  if (std::system("python3 --version >/dev/null 2>&1") != 0 || std::system("xmlsec1 --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 or xmlsec1 not installed: the independent client cannot run";
  }
  ServeHome home;
  // Port 0 leaves the choice of port to the server. The port actually used is read back from its
  // "Listening on port" line.
  ServeProcess serve({"--home", home.dir.path(), "--profile", "harbour", "--port", "0", "--bind", "127.0.0.1"},
                     home.dir.file("serve.log"));
  ASSERT_TRUE(serve.started());
  const std::string listening = serve.ReadLine("Listening on port ", 20s);
  ASSERT_FALSE(listening.empty()) << test::ReadFile(home.dir.file("serve.log"));
  // The port is whatever follows the last space of that line.
  const std::string port = listening.substr(listening.rfind(' ') + 1);

  const std::string pki = test::SharedTestPki();
  const std::string document = "<result xmlns=\"urn:lab\"><test>HbA1c</test><value>6.1</value></result>";
  test::WriteFile(home.dir.file("document.xml"), document);
  const std::string invocation = "urn:uuid:6f1c2b7e-3d4a-4c5b-9e8f-0a1b2c3d4e5f";
  const std::string schemas = std::string(VELORA_SOURCE_DIR) + "/../shared/schemas/smd";
  // `--times 2` makes the client send the same request twice with one invocation id. `2>&1` folds
  // the client's errors into the captured output, so a failure shows up as extra lines.
  const std::string command =
      "python3 " + std::string(VELORA_SOURCE_DIR) + "/tools/smdclient/smdclient.py --url https://127.0.0.1:" + port +
      "/smd --cert " + pki + "sunrise.tls.pem --key " + pki + "sunrise.tls.key.pem --ca " + pki +
      "ca.pem --sign-cert " + pki + "sunrise.sign.pem --sign-key " + pki + "sunrise.sign.key.pem --enc-cert " + pki +
      "harbour.enc.pem --document " + home.dir.file("document.xml") +
      " --receiver http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003629900000015"
      " --sender http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003621234567892 --invocation-id " + invocation +
      " --times 2 --schemas " + schemas + " 2>&1";
  const std::vector<std::string> replies = SplitLines(test::RunCommand(command).output);
  // On a mismatch the command runs once more with `; true` only to print its output next to the
  // server log. That second run sends further requests.
  ASSERT_EQ(replies.size(), 2u) << test::RunCommand(command + " ; true").output << test::ReadFile(home.dir.file("serve.log"));
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(replies[i]);
    EXPECT_EQ(JsonValue(replies[i], "http"), "200");
    // The first delivery is accepted. The repeat with the same invocation id must come back as a
    // duplicate, still with HTTP 200.
    EXPECT_EQ(JsonValue(replies[i], "status"), i == 0 ? "ok" : "duplicate");
    EXPECT_EQ(JsonValue(replies[i], "relates_to"), JsonValue(replies[i], "message_id"));
    const std::string schema = JsonValue(replies[i], "schema");
    // A reply the client could not validate is only noted on stderr, not failed.
    if (schema == "skipped") {
      std::cerr << "schemas or xmllint missing: replies not validated\n";
    } else {
      EXPECT_EQ(schema, "valid");
    }
  }

  // The inbox holds the envelope under the invocation UUID, and the payload
  // in it opens with the receiver's certificate into the very document.
  const std::string stored = home.dir.path() + "harbour@velora.test/inbox/unprocessed/" + invocation.substr(9) + ".xml";
  ASSERT_TRUE(FileExists(stored));
  const TvlCertificate& enc = test::TestPkiCertificate("harbour.enc.p12");
  X509StorePtr trust = LoadTrustStore(pki + "ca.pem");
  std::ostringstream opened;
  // The decrypted document goes into `opened`. The returned text holds key=value lines, which the
  // check on SIGNER.IDENTIFIER reads; that value must be the digits at the end of the `--sender`
  // URI.
  const std::string result = getDecryptedPayload(test::ReadFile(stored), enc.cert.get(), enc.key.get(), trust.get(), opened);
  EXPECT_EQ(opened.str(), document) << result;
  EXPECT_EQ(ValueFor(SplitLines(result), "SIGNER.IDENTIFIER"), "8003621234567892");

  // A SIGTERM must bring a clean exit (code 0) within 30 s. A signal death would read as 143 and a
  // hang as -1.
  EXPECT_EQ(serve.Stop(SIGTERM, 30s), 0);
  const std::string log = test::ReadFile(home.dir.file("serve.log"));
  // The log line has two spaces after "Message", and the search matches them exactly.
  EXPECT_NE(log.find("Storing Message  " + invocation), std::string::npos) << log;
  EXPECT_NE(log.find("Server Web Server 1 Stopped."), std::string::npos) << log;
}

// Argument errors must end with exit code 2. A profile that may not serve, or a home folder that
// does not exist, must end with 1. Each case also checks a phrase on stderr.
TEST(Serve, ReportsUsageErrorsAndProfilesThatCannotServe) {
  ServeHome home;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string says;
  } cases[] = {
      {{"--profile", "harbour"}, 2, "missing --home"},
      {{"--home", home.dir.path(), "--profile", "harbour", "--port", "70000"}, 2, "--port must be"},
      {{"--home", home.dir.path(), "--profile", "default", "--port", "0"}, 1,
       "The Default Profile is not permitted to run the Web server."},
      {{"--home", home.dir.file("missing"), "--profile", "harbour"}, 1, "no folder"},
  };
  for (const Case& c : cases) {
    // Every case truncates and rewrites the same err.log, so `ReadFile` sees only that case's
    // output.
    ServeProcess serve(c.args, home.dir.file("err.log"));
    // These processes must stop by themselves. One still running after 20 s reads as -1 and fails
    // the expectation.
    const int code = serve.Wait(20s);
    const std::string err = test::ReadFile(home.dir.file("err.log"));
    EXPECT_EQ(code, c.exitCode) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace velora
