/*
 * Shared test helpers: temporary and start folders tied to object lifetime, a test PKI built once
 * per build tree behind a file lock and cached per process, extra signers issued by its CA, file
 * helpers, and ways to run the built program through the shell, by fork and exec, or over raw
 * loopback TCP.
 */
#include "support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/common.h"
#include "pki/testpki.h"

namespace velora::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = DefaultTempFolder() + "velora-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, which is why it gets the string's own buffer.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

ScopedHome::ScopedHome() {
  // hadPrevious_ separates an unset variable from an empty one, so the destructor can restore
  // exactly what was there.
  if (const char* v = std::getenv("VELORA_HOME")) {
    previous_ = v;
    hadPrevious_ = true;
  }
  ::setenv("VELORA_HOME", dir_.path().c_str(), 1);
}

ScopedHome::~ScopedHome() {
  if (hadPrevious_) {
    ::setenv("VELORA_HOME", previous_.c_str(), 1);
  } else {
    ::unsetenv("VELORA_HOME");
  }
}

// The test PKI is made once per build tree and reused by every test process
// (ctest runs each test case in a process of its own); a lock file keeps two
// processes from making it at the same time.
const std::string& SharedTestPki() {
  // A function-local static: the lambda runs once per process, and its result is reused by every
  // later call.
  static const std::string dir = [] {
    std::string base = std::string(VELORA_TEST_CACHE_DIR) + "/";
    std::string ready = base + "test-pki/";
    fs::create_directories(base);
    int lock = ::open((base + "test-pki.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // LOCK_EX blocks until another process that is building the PKI has finished and released the
    // lock.
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test PKI");
    // The "complete" marker is written last and only inside the staging folder, so a ready folder
    // holding it is whole; leftovers of an interrupted build are removed before building again.
    if (!FileExists(ready + "complete")) {
      std::string making = base + "test-pki.making/";
      std::error_code ec;
      fs::remove_all(making, ec);
      fs::remove_all(ready, ec);
      MakeTestPKI(making, DefaultTestOrganisations());
      WriteFileAtomic(making + "complete", "");
      // parent_path drops the trailing "/", so the rename moves the whole staging folder into
      // place in one step.
      fs::rename(fs::path(making).parent_path(), fs::path(ready).parent_path());
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return ready;
  }();
  return dir;
}

const TvlCertificate& TestPkiCertificate(const std::string& p12) {
  // std::map never moves its nodes and entries are never erased, so returned references stay valid
  // for the whole test program.
  static std::map<std::string, TvlCertificate> cache;
  auto it = cache.find(p12);
  if (it == cache.end()) {
    TvlCertificate cert;
    LoadCertFromPFX(cert, SharedTestPki() + p12, "test");
    it = cache.emplace(p12, std::move(cert)).first;
  }
  return it->second;
}

const KeyAndCert& TestPkiCA() {
  static const KeyAndCert ca = [] {
    TvlCertificate both;
    // The certificate and key PEM texts are joined and parsed as one input with an empty password;
    // a failed read is recorded but the lambda still returns.
    EXPECT_TRUE(ReadCertificateBytes(ReadFile(SharedTestPki() + "ca.pem") +
                                         ReadFile(SharedTestPki() + "ca.key.pem"),
                                     "", both));
    return KeyAndCert{std::move(both.key), std::move(both.cert)};
  }();
  return ca;
}

// The intermediate is made before issuedBelow because it is its issuer; the three leaf
// certificates reuse one parameter set and differ only in keyUsage.
TestSigners MakeTestSigners() {
  TestSigners signers;
  CertParams signer;
  signer.commonName = "Sunrise Pathology 8003621234567892";
  signer.bits = 1024;
  signer.keyUsage = {"keyEncipherment"};
  signers.encipherOnly = MakeCertificate(signer, &TestPkiCA());
  CertParams ca;
  ca.commonName = "Intermediate CA";
  ca.ca = true;
  ca.bits = 1024;
  ca.keyUsage = {"keyCertSign", "cRLSign"};
  signers.intermediate = MakeCertificate(ca, &TestPkiCA());
  signer.keyUsage = {"digitalSignature"};
  signers.issuedBelow = MakeCertificate(signer, &signers.intermediate);
  signer.keyUsage = {"nonRepudiation"};
  signers.nonRepudiation = MakeCertificate(signer, &TestPkiCA());
  return signers;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // ASSERT_TRUE returns from this void function on failure, so nothing is written.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
  out << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult RunCommand(const std::string& commandLine) {
  RunResult result;
  FILE* pipe = ::popen(commandLine.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  // A child ended by a signal, or a failed pclose, gives -1 instead of an exit status.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void AllowPrivateEndpoints(const std::string& home) {
  std::string path = home;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "velora.settings";
  std::string text = std::filesystem::exists(path) ? ReadFile(path) : std::string();
  // A last line without a newline gets one so the new setting starts a line of its own; the
  // setting is appended even when already present.
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  WriteFile(path, text + "AllowPrivateEndpoints=1\r\n");
}

std::string VeloraBinary() { return std::string(VELORA_BINARY_DIR) + "/src/app/velora"; }

RunResult Velora(const std::string& arguments) { return RunCommand(VeloraBinary() + " " + arguments + " 2>&1"); }

pid_t StartVelora(const std::vector<std::string>& arguments, const std::string& outputFile) {
  // Everything the child needs is made before the fork: only
  // async-signal-safe calls run between fork and exec.
  std::vector<std::string> all = {VeloraBinary()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers point into `all`, which lives until after the fork, so the child sees valid
  // strings.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string LoopbackExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "socket failed";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  } else {
    answer = "connect failed";
  }
  ::close(fd);
  return answer;
}

}  // namespace velora::test
