// The background cycle without peers: its timer and "Close Link", steps that
// raise, and the endpoint status texts.
#include "app/cycle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/common.h"
#include "common/constants.h"
#include "common/mainthread.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "identity/teststart.h"
#include "pki/truststore.h"
#include "soap/templates.h"
#include "support.h"
#include "xml/datatypes.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Cycle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(std::string(VELORA_SOURCE_DIR) + "/data", home.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    MakeTestStartFolder(home.path(), DefaultTestOrganisations()[1], test::SharedTestPki());
    templates = LoadInstalledTemplates(dictionary);
    trust.Open(defaultTrustFile());
    profile = std::make_unique<tlegacyVeloraProfile>(home.path(), "harbour", false);
    profile->ACI->LoadCertificates();
    TvlCycleEvents events;
    events.logEvent = [this](const std::string& line) { log.push_back(line); };
    events.escalate = [this](const std::string& title, const std::string& text) {
      alerts.push_back(title + ": " + text);
    };
    events.timerChanged = [this](bool on) { timerStates.push_back(on); };
    cycle = std::make_unique<TvlBackgroundCycle>(loop, *profile, &trust, *templates, events);
  }

  test::ScopedHome home;
  TvlSOAPDataTypes dictionary;
  std::unique_ptr<TSOAPMessageInterface> templates;
  TvlTrustStore trust;
  EventLoop loop;
  std::unique_ptr<tlegacyVeloraProfile> profile;
  std::vector<std::string> log, alerts;
  std::vector<bool> timerStates;
  std::unique_ptr<TvlBackgroundCycle> cycle;
};

TEST_F(Cycle, SendFilesWithTheLinkClosedLeavesTheTimerOn) {
  EXPECT_FALSE(cycle->TimerEnabled());  // the owner starts it
  cycle->StartTimer();
  cycle->btnCloseLinkClick();
  EXPECT_FALSE(cycle->TimerEnabled());
  EXPECT_EQ(cycle->DoSendTasks(), 0);  // empty folders: nothing to do
  EXPECT_TRUE(cycle->TimerEnabled());
  EXPECT_EQ(timerStates, (std::vector<bool>{true, false, true}));
  cycle->btnCloseLinkClick();
  EXPECT_FALSE(cycle->TimerEnabled());
  EXPECT_TRUE(alerts.empty());
}

TEST_F(Cycle, TheTimerRunsTheCycle) {
  cycle->setInterval(50ms);
  cycle->StartTimer();
  test::WriteFile(IncludeTrailingPathDelimiter(profile->Folders.outbound) + "nobody@nowhere.example_a.hl7", "x");
  cycle->settleSeconds = 0;
  EXPECT_TRUE(loop.RunUntil([this] { return !log.empty(); }, 5s));
  cycle->StopTimer();
}

TEST_F(Cycle, EveryStepThatRaisesIsLoggedAndEscalatedAndTheLockIsFreed) {
  profile->userID.clear();  // no mailbox folder can be named: every step raises
  profile->Folders.outbound.clear();
  EXPECT_EQ(cycle->DoSendTasks(), 4);
  ASSERT_EQ(alerts.size(), 4u);
  EXPECT_EQ(alerts[0].rfind("Background Task Alert: Sending transport responses failed", 0), 0u) << alerts[0];
  EXPECT_EQ(alerts[3].rfind("Background Task Alert: Sealing new documents failed", 0), 0u) << alerts[3];
  EXPECT_TRUE(cycle->TimerEnabled());
  EXPECT_TRUE(SendCritical().try_lock());
  SendCritical().unlock();
  cycle->StopTimer();
}

TEST(CycleStatus, EndpointStatusTextsAndIndicator) {
  EXPECT_EQ(EndpointStatusText(repStIdle), "Endpoint status: Idle");
  EXPECT_FALSE(EndpointStatusRunning(repStIdle));
  EXPECT_EQ(EndpointStatusText(repSTAcknowledgingMessages), "Acknowleging Messages");
  EXPECT_TRUE(EndpointStatusRunning(repSTAcknowledgingMessages));
  EXPECT_EQ(EndpointStatusText(repSTFailedMessages), "Some Messages Failed");
  EXPECT_FALSE(EndpointStatusRunning(repSTFailedMessages));
  EXPECT_EQ(EndpointStatusText(static_cast<vlREPSTATUS>(99)), "");
}

}  // namespace
}  // namespace velora
