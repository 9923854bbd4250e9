// Headless set-up: a profile whose creation fails part way leaves the start
// folder exactly as it was.
#include "client/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "app/installdata.h"
#include "common/common.h"
#include "support.h"
#include "testprofiles.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    const std::string path = entry.path().string();
    files[path] = entry.is_regular_file() ? test::ReadFile(path) : std::string("<folder>");
  }
  return files;
}

TEST(ProfileSetup, ACreationThatFailsPartWayIsUndoneWhole) {
  struct Case {
    const char* name;
    bool withProfile;  // the start folder has a profile already
  };
  for (const Case& c : {Case{"an empty start folder", false}, Case{"a start folder in use", true}}) {
    SCOPED_TRACE(c.name);
    test::ScopedHome home;
    if (c.withProfile) {
      TProfileSetup harbour = test::TestProfileSetup(home.path(), "harbour", "https://127.0.0.1:9/smd");
      CreateProfile(harbour);
      // The record an earlier creation of the profile left: taken over, and
      // given back its content.
      test::WriteFile(home.path() + "aci/desk@sunrise.example.aci",
                      "ProfileName=sunrise\r\nUserid=desk\r\nTheirdomain=sunrise.example\r\n");
    }
    const auto before = Snapshot(home.path());
    TProfileSetup setup = test::TestProfileSetup(home.path(), "sunrise", "https://127.0.0.1:9/smd");
    setup.ensurePassphrase = true;
    std::string written;
    setup.finish = [&](const std::string& file) {
      written = file;
      EXPECT_TRUE(FileExists(file));
      EXPECT_TRUE(FileExists(home.path() + "aci/desk@sunrise.example.aci"));
      EXPECT_TRUE(FileExists(home.path() + "certs/desk@sunrise.example.sign.p12"));
      EXPECT_EQ(FileExists(home.path() + "velora.settings"), !c.withProfile);
      throw std::runtime_error("the disk is full");
    };
    EXPECT_THROW(CreateProfile(setup), std::runtime_error);
    EXPECT_EQ(written, home.path() + "sunrise.yri");
    EXPECT_EQ(Snapshot(home.path()), before);
    EXPECT_TRUE(setup.password.empty());
  }
}

}  // namespace
}  // namespace velora
