#include "pki/testpki.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "support.h"

namespace velora {
namespace {

TEST(TestPki, OrganisationFromCommandLineText) {
  TestOrganisation org = TestOrganisationFromText("Bay View Clinic:8003629900000015");
  EXPECT_EQ(org.name, "Bay View Clinic");
  EXPECT_EQ(org.hpio, "8003629900000015");
  EXPECT_EQ(org.mailbox, "bay");
  EXPECT_EQ(TestOrganisationFromText("St. Mary's-North : 8003621234567892").mailbox, "st");
  for (const char* bad : {"No colon 8003621234567892", "Clinic:80036212345", ":8003621234567892",
                          "Clinic:80036212345678x2"}) {
    EXPECT_THROW(TestOrganisationFromText(bad), std::invalid_argument) << bad;
  }
}

// Private keys and PKCS#12 files exist only for their owner (0600), whatever
// the umask; certificates stay readable.
TEST(TestPki, PrivateKeysAreForTheOwnerOnly) {
  const mode_t oldMask = ::umask(022);
  test::TempDir dir;
  TestPkiOptions options;
  options.variants = false;
  MakeTestPKI(dir.path(), {DefaultTestOrganisations()[0]}, options);
  ::umask(oldMask);
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    const bool secret = name.ends_with(".key.pem") || name.ends_with(".p12");
    EXPECT_EQ(st.st_mode & 0777, secret ? 0600u : 0644u) << name;
    checked += secret ? 1 : 0;
  }
  EXPECT_GE(checked, 4);  // the CA key, and a key and a PKCS#12 file per certificate
}

}  // namespace
}  // namespace velora
