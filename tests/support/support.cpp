#include "support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedHome::ScopedHome() {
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
  static const std::string dir = [] {
    std::string base = std::string(VELORA_TEST_CACHE_DIR) + "/";
    std::string ready = base + "test-pki/";
    fs::create_directories(base);
    int lock = ::open((base + "test-pki.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test PKI");
    if (!FileExists(ready + "complete")) {
      std::string making = base + "test-pki.making/";
      std::error_code ec;
      fs::remove_all(making, ec);
      fs::remove_all(ready, ec);
      MakeTestPKI(making, DefaultTestOrganisations());
      WriteFileAtomic(making + "complete", "");
      fs::rename(fs::path(making).parent_path(), fs::path(ready).parent_path());
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return ready;
  }();
  return dir;
}

const TvlCertificate& TestPkiCertificate(const std::string& p12) {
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
    EXPECT_TRUE(ReadCertificateBytes(ReadFile(SharedTestPki() + "ca.pem") +
                                         ReadFile(SharedTestPki() + "ca.key.pem"),
                                     "", both));
    return KeyAndCert{std::move(both.key), std::move(both.cert)};
  }();
  return ca;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << "cannot write " << path;
  out << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velora::test
