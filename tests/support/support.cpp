#include "support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

const std::string& SharedTestPki() {
  static TempDir* dir = [] {
    auto* d = new TempDir();  // lives until the program ends
    MakeTestPKI(d->path(), DefaultTestOrganisations());
    return d;
  }();
  return dir->path();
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
