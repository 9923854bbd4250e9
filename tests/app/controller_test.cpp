/*
 * Tests the main controller against a temporary home folder. FormCreate builds the profile list,
 * the start folders and the configuration, and reports them through the front end's callbacks,
 * which Captured records. Each test builds an EventLoop and a controller on it. Log lines from
 * other threads reach the callbacks only when that loop runs. The InstallData test checks that
 * installing the default data keeps files already present.
 */
#include "app/controller.h"

#include <gtest/gtest.h>

#include "app/installdata.h"
#include "common/common.h"
#include "common/constants.h"
#include "identity/teststart.h"
#include "support.h"

namespace velora {
namespace {

// Collects what the controller reports to its front end. The callbacks hold it by reference, so it
// must outlive every controller built with them.
struct Captured {
  std::vector<std::string> lines;
  TvlStatusTexts status;
  std::string alertTitle, alertMessage, alertSound;
  bool alerted = false;
};

// Wires each front-end callback to a field of c. Log lines accumulate in arrival order, while
// status and alert keep only the latest values.
TvlFrontEnd CaptureInto(Captured& c) {
  TvlFrontEnd f;
  f.onLogLine = [&c](const std::string& l) { c.lines.push_back(l); };
  f.onStatus = [&c](const TvlStatusTexts& s) { c.status = s; };
  f.onAlert = [&c](const std::string& t, const std::string& m, const std::string& s) {
    c.alerted = true;
    c.alertTitle = t;
    c.alertMessage = m;
    c.alertSound = s;
  };
  return f;
}

// The message part of an event-log line ("mmm dd hh:nn:ss-message").
std::string MessageOf(const std::string& line) { return line.substr(16); }

// With no profile in the start folder, the controller falls back to default.yri and creates the
// certs and vlInterfaces folders.
TEST(Controller, StartFolderWithoutProfilesRunsOnDefault) {
  test::ScopedHome home;
  EventLoop loop;
  Captured c;
  TfrmVLClient controller(loop, CaptureInto(c));
  controller.FormCreate();
  EXPECT_EQ(controller.ProfileNames(), std::vector<std::string>{"default.yri"});
  EXPECT_EQ(c.status.statusLine, "Using profile default.yri");
  EXPECT_EQ(c.status.serviceLabel, "Background Tasks Enabled");
  ASSERT_GE(c.lines.size(), 4u);
  // The timestamp "mmm dd hh:nn:ss" fills the first 15 characters, so the separator sits at index
  // 15 and MessageOf starts at 16.
  EXPECT_EQ(c.lines[0][15], '-');
  EXPECT_EQ(MessageOf(c.lines[0]), "Welcome to VELORA SMD " VELORA_PRODUCT_VERSION " (Linux x86_64)");
  EXPECT_EQ(MessageOf(c.lines[1]), "");
  EXPECT_EQ(MessageOf(c.lines[2]),
            "You have NO profiles configured so VELORA is running on the \"DEFAULT\" profile");
  EXPECT_TRUE(DirectoryExists(home.path() + "certs"));
  EXPECT_TRUE(DirectoryExists(home.path() + "vlInterfaces"));
  // Turning the timer off changes the service label and switches the Close Link indicator on.
  controller.setTimerEnabled(false);
  EXPECT_EQ(c.status.serviceLabel, "Background tasks Disabled");
  EXPECT_TRUE(c.status.closeLinkOn);
}

TEST(Controller, ListsFoundProfilesAndLoadsTheirCertificates) {
  test::ScopedHome home;
  for (const auto& org : DefaultTestOrganisations()) {
    MakeTestStartFolder(home.path(), org, test::SharedTestPki());
  }
  // A file without the .yri ending in the home folder must not show up as a profile.
  test::WriteFile(home.path() + "notes.txt", "");
  InstallDefaultData(home.path());
  EventLoop loop;
  Captured c;
  TfrmVLClient controller(loop, CaptureInto(c));
  controller.FormCreate();
  // Harbour is listed first and becomes the active profile, so its signing certificate is the one
  // loaded.
  EXPECT_EQ(controller.ProfileNames(), (std::vector<std::string>{"harbour.yri", "sunrise.yri"}));
  EXPECT_EQ(controller.getProfileName(), "harbour.yri");
  ASSERT_NE(controller.getCredentials(), nullptr);
  EXPECT_TRUE(controller.getCredentials()->SigningCertificate().isLoaded);
  ASSERT_GE(c.lines.size(), 3u);
  EXPECT_EQ(MessageOf(c.lines[2]), "You have the following Profiles: harbour.yri sunrise.yri ");
  // After both profiles load, the trust store holds exactly one certificate.
  EXPECT_EQ(controller.Profiles().TrustStore().Count(), 1u);
}

TEST(Controller, ConfigurationLoadsFromInstalledData) {
  test::ScopedHome home;
  InstallDefaultData(home.path());
  EventLoop loop;
  // An empty TvlFrontEnd, so the controller runs with none of its callbacks set.
  TfrmVLClient controller(loop, {});
  controller.FormCreate();
  ASSERT_NE(controller.DataTypes(), nullptr);
  EXPECT_GT(controller.DataTypes()->Count(), 0);
  ASSERT_NE(controller.InterfacesConfig(), nullptr);
  EXPECT_FALSE(controller.InterfacesConfig()->MessageByID("0101").empty());
  EXPECT_FALSE(CURRENT_SERVICE_CATEGORIES().empty());
}

TEST(Controller, MissingConfigurationStaysAbsentWithoutError) {
  test::ScopedHome home;  // nothing installed
  EventLoop loop;
  TfrmVLClient controller(loop, {});
  // Without installed data, FormCreate neither throws nor builds the data types or the interface
  // configuration.
  EXPECT_NO_THROW(controller.FormCreate());
  EXPECT_EQ(controller.DataTypes(), nullptr);
  EXPECT_EQ(controller.InterfacesConfig(), nullptr);
}

TEST(Controller, EscalationPlaysSoundOnlyWhenPresent) {
  test::ScopedHome home;
  EventLoop loop;
  Captured c;
  TfrmVLClient controller(loop, CaptureInto(c));
  controller.DoEscalate("Title", "Text");
  EXPECT_TRUE(c.alerted);
  EXPECT_EQ(c.alertSound, "");
  // The alert names the home folder's alarm.wav as its sound once that file exists. Before it, the
  // alert carries an empty sound.
  test::WriteFile(home.path() + "alarm.wav", "RIFF");
  controller.DoEscalate("Title", "Text");
  EXPECT_EQ(c.alertSound, home.path() + "alarm.wav");
}

TEST(Controller, ClientLogEventsArriveOnMainThread) {
  test::ScopedHome home;
  EventLoop loop;
  Captured c;
  TfrmVLClient controller(loop, CaptureInto(c));
  // The log event is posted from another thread and reaches the callback only when the loop runs,
  // which RunUntil does for up to five seconds.
  std::thread worker([&] { controller.ClientLogEvent("from a client thread"); });
  worker.join();
  EXPECT_TRUE(loop.RunUntil([&] { return !c.lines.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(MessageOf(c.lines.back()), "from a client thread");
}

// A log event posted by a client thread may reach the main thread after the
// controller is gone: it is dropped, not delivered to a freed controller.
TEST(Controller, ClientLogEventAfterTheControllerIsGone) {
  test::ScopedHome home;
  EventLoop loop;
  Captured c;
  {
    TfrmVLClient controller(loop, CaptureInto(c));
    std::thread worker([&] { controller.ClientLogEvent("late"); });
    worker.join();
  }
  // Runs the loop for 200 ms so any queued event would be handled. No captured line may carry the
  // text "late".
  loop.RunUntil([] { return false; }, std::chrono::milliseconds(200));
  for (const auto& line : c.lines) EXPECT_EQ(line.find("late"), std::string::npos) << line;
}

TEST(Controller, FullHPIO) {
  // Surrounding spaces are trimmed and the ten-digit number gets the 800362 prefix. A full
  // sixteen-digit identifier comes back unchanged.
  EXPECT_EQ(getfullHPIO("  1234567892  "), "8003621234567892");
  EXPECT_EQ(getfullHPIO("8003621234567892"), "8003621234567892");
}

TEST(InstallData, LaysOutStartFolder) {
  test::TempDir dir;
  auto written = InstallDefaultData(dir.path());
  EXPECT_FALSE(written.empty());
  EXPECT_TRUE(FileExists(dir.file("service.categories.txt")));
  // Overwriting the file and installing again shows that the installer keeps files it finds
  // instead of replacing them.
  test::WriteFile(dir.file("service.categories.txt"), "mine");
  InstallDefaultData(dir.path());
  EXPECT_EQ(ReadFileBytes(dir.file("service.categories.txt")), "mine");  // kept
}

}  // namespace
}  // namespace velora
