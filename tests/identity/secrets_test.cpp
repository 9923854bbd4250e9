// Secrets at rest: every file holding a secret exists only with mode 0600, and
// new start folders protect their ACI records with a passphrase of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "identity/aci.h"
#include "identity/profile.h"
#include "support.h"

namespace velora {
namespace {

using test::ReadFile;
using test::ScopedHome;
using test::SharedTestPki;
using test::WriteFile;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A record of sunrise@velora with secrets, saved into the start folder.
void SaveRecordWithSecrets(const std::string& home) {
  TVeloraClientInformationFile aci(nullptr, home + "aci/sunrise@velora.aci");
  aci.SetValues("Userid", "sunrise");
  aci.SetValues("Theirdomain", "velora");
  aci.SetValues("emailpassword", "secret-mail");
  aci.Save(true, "", true);
}

TEST(SecretFiles, CreatedForTheOwnerOnly) {
  const mode_t oldMask = ::umask(022);
  struct Case {
    const char* what;
    std::function<std::string(const std::string& home)> write;  // returns the file written
  } cases[] = {
      {"ACI record with its protected block",
       [](const std::string& home) {
         SaveRecordWithSecrets(home);
         return home + "aci/sunrise@velora.aci";
       }},
      {"ACI record replacing a world-readable one",
       [](const std::string& home) {
         WriteFile(home + "aci/sunrise@velora.aci", "Userid=sunrise\r\n");
         ::chmod((home + "aci/sunrise@velora.aci").c_str(), 0644);
         SaveRecordWithSecrets(home);
         return home + "aci/sunrise@velora.aci";
       }},
      {"profile with its mailbox key",
       [](const std::string& home) {
         tlegacyVeloraProfile p(home, "default", true);
         p.readOnly = false;
         p.userID = "sunrise@velora";
         p.Key = "k3y";
         p.FilePath = home + "sunrise.yri";
         p.Update();
         return p.FilePath;
       }},
      {"PKCS#12 copy in the certificate folder",
       [](const std::string& home) {
         copyFileXplatform(SharedTestPki() + "sunrise.sign.p12", home + "certs/copy.p12");
         return home + "certs/copy.p12";
       }},
      {"settings with a new passphrase",
       [](const std::string& home) {
         EnsureInstallationPassphrase(home);
         return home + "velora.settings";
       }},
  };
  for (const auto& c : cases) {
    ScopedHome home;
    std::string file = c.write(home.path());
    EXPECT_EQ(ModeOf(file), 0600u) << c.what;
    // No temporary file is left beside it.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(file).parent_path())) {
      entries += e.path().filename().string().find(".tmp-") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(entries, 0) << c.what;
  }
  ::umask(oldMask);
}

TEST(InstallationPassphrase, OnlyNewStartFoldersGetOne) {
  struct Case {
    const char* what;
    std::function<void(const std::string& home)> before;
    bool written;
  } cases[] = {
      {"empty start folder", [](const std::string&) {}, true},
      {"settings without a passphrase", [](const std::string& h) { WriteFile(h + "velora.settings", "X=1\r\n"); },
       true},
      {"passphrase already set",
       [](const std::string& h) { WriteFile(h + "velora.settings", "ACIPassphrase=mine\r\n"); }, false},
      {"a profile exists", [](const std::string& h) { WriteFile(h + "old.yri", "x"); }, false},
      {"an ACI record exists", [](const std::string& h) { WriteFile(h + "aci/old@velora.aci", "Userid=old\r\n"); },
       false},
  };
  for (const auto& c : cases) {
    ScopedHome home;
    c.before(home.path());
    const std::string before = ACIPassphrase();
    EXPECT_EQ(EnsureInstallationPassphrase(home.path()), c.written) << c.what;
    if (c.written) {
      EXPECT_NE(ACIPassphrase(), DefaultACIPassphrase()) << c.what;
      EXPECT_GE(ACIPassphrase().size(), 40u) << c.what;
      EXPECT_FALSE(EnsureInstallationPassphrase(home.path())) << c.what << ": only once";
    } else {
      EXPECT_EQ(ACIPassphrase(), before) << c.what;
    }
  }
  // Other settings survive.
  ScopedHome home;
  WriteFile(home.path() + "velora.settings", "X=1\r\n");
  EnsureInstallationPassphrase(home.path());
  EXPECT_NE(ReadFile(home.path() + "velora.settings").find("X=1\r\n"), std::string::npos);
}

// The attack: a record of a new start folder no longer opens with the built-in
// default passphrase that every installation knows.
TEST(InstallationPassphrase, RecordsOfANewFolderDoNotOpenWithTheDefault) {
  ScopedHome a;
  ASSERT_TRUE(EnsureInstallationPassphrase(a.path()));
  const std::string secured = SecureACI("emailpassword=secret-mail");
  EXPECT_EQ(DeSecureACI(secured), "emailpassword=secret-mail");
  std::string passphraseA = ACIPassphrase();
  {
    ScopedHome b;  // another new installation: another passphrase
    ASSERT_TRUE(EnsureInstallationPassphrase(b.path()));
    EXPECT_NE(ACIPassphrase(), passphraseA);
    EXPECT_EQ(DeSecureACI(secured), secured);
  }
  ScopedHome old;  // a folder without a passphrase keeps the old default
  EXPECT_EQ(ACIPassphrase(), DefaultACIPassphrase());
  EXPECT_EQ(DeSecureACI(secured), secured);
}

// Another passphrase turns the block into noise whose padding still passes
// about once in 256 tries; such noise must not be taken for the values.
TEST(InstallationPassphrase, NoOtherPassphraseOpensARecord) {
  ScopedHome home;
  ASSERT_TRUE(EnsureInstallationPassphrase(home.path()));
  const std::string secured = SecureACI("emailpassword=secret-mail");
  const std::string settings = home.path() + "velora.settings";
  int opened = 0;
  for (int i = 0; i < 3000; ++i) {
    WriteFile(settings, "ACIPassphrase=other passphrase " + std::to_string(i) + "\r\n");
    if (DeSecureACI(secured) != secured) ++opened;
  }
  EXPECT_EQ(opened, 0);
}

}  // namespace
}  // namespace velora
