// `velora els` and `velora recipient discover` as a user runs them: the built
// program against the ELS double, its output and its exit codes.
#include <gtest/gtest.h>

#include <string>

#include "../../tools/elsdouble/elsdouble_process.h"
#include "app/installdata.h"
#include "client/els.h"
#include "common/common.h"
#include "identity/teststart.h"
#include "support.h"

namespace velora {
namespace {

using test::RunResult;
using test::Velora;

// kSunrise is the HPI-O of the profile the commands run as. kHarbour is the organisation the ELS
// store already knows. kCategory is the service category every publish and lookup uses.
const std::string kSunrise = "8003621234567892";
const std::string kHarbour = "8003629900000015";
const std::string kCategory = "http://ns.electronichealth.net.au/smd/sc/HL7v2.3.1~AS4700.2-2006~ORU_R01";

class ElsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDefaultData(home_.path());
    TestStartFolderOptions options;
    options.url = "https://127.0.0.1:4431/smd";
    options.senderTransportURL = "https://127.0.0.1:4431/trd";
    MakeTestStartFolder(home_.path(), DefaultTestOrganisations()[0], test::SharedTestPki(), options);
    const std::string settings = home_.path() + "velora.settings";
    // Appends to the existing settings, or starts them when the file is absent.
    test::WriteFile(settings, (FileExists(settings) ? test::ReadFile(settings) : "") + "\r\nAllowPrivateEndpoints=on\r\n");
    store_ = home_.path() + "els.json";
    // Harbour is at the ELS with its own certificate.
    const std::string pem = test::ReadFile(test::SharedTestPki() + "harbour.enc.pem");
    std::string json;
    // Turns the PEM into a JSON string body. Each newline becomes the two characters \n and
    // carriage returns are dropped.
    for (char c : pem) {
      if (c == '\n') json += "\\n";
      else if (c != '\r') json += c;
    }
    // The store holds one interaction: Harbour's deliver endpoint on port 4432, with its
    // key-encipherment certificate as PEM.
    test::WriteFile(store_, "[{\"target\": \"" + ElsTarget(kHarbour) + "\", \"serviceCategory\": \"" + kCategory +
                                "\", \"serviceInterface\": \"" + kElsDeliverInterface +
                                "\", \"serviceEndpoint\": \"https://127.0.0.1:4432/smd\", \"serviceProvider\": \"" +
                                ElsTarget(kHarbour) + "\", \"certRef\": [{\"use\": \"" + kElsKeyEncipherUse +
                                "\", \"type\": \"" + kElsPemCertType + "\", \"value\": \"" + json + "\"}]}]");
  }

  bool StartEls() {
    test::ElsDoubleProcess::Options options;
    options.pkiDir = test::SharedTestPki();
    options.store = store_;
    options.recordFile = home_.path() + "els.requests";
    // Start returns false both when the double cannot run here and when it failed. Only a failure
    // without a skip reason is recorded as a test failure.
    const bool started = els_.Start(options, home_.path() + "els.stderr");
    if (!started && els_.SkipReason().empty()) ADD_FAILURE() << els_.Error();
    return started;
  }

  // The spaces on both sides let these options sit between a command and its own arguments.
  std::string Common() { return " --home " + home_.path() + " --profile sunrise --url " + els_.Url() + " "; }

  test::ScopedHome home_;
  std::string store_;
  test::ElsDoubleProcess els_;
};

// Ends the test quietly when the double failed with an error, since that failure is already
// recorded, and skips it otherwise.
#define START_ELS_OR_SKIP()                                                   \
  if (!StartEls()) {                                                          \
    if (!els_.Error().empty()) return;                                        \
    GTEST_SKIP() << "ELS double cannot run here: " << els_.SkipReason();      \
  }

TEST_F(ElsCommands, EachCommandHasItsOutputAndExitCode) {
  START_ELS_OR_SKIP();
  struct Case {
    std::string command;
    int exitCode;
    std::vector<std::string> says;
  };
  // The cases run in order and share the double's store. The second publish sees a duplicate,
  // Sunrise is found only after publishing, and the second unpublish finds nothing left. Exit code
  // 0 is success, 1 a negative ELS answer, 2 a usage or connection error. The number ending in 3
  // differs from kSunrise only in its last digit and is refused as not a valid HPI-O.
  const std::vector<Case> cases = {
      {"els lookup" + Common() + "--category " + kCategory + " " + kHarbour, 0,
       {"1 interaction(s) of " + ElsTarget(kHarbour), "endpoint  https://127.0.0.1:4432/smd", "   usable\n",
        "A document would go by interaction 1."}},
      {"els lookup" + Common() + kSunrise, 1, {"Unknown target: no such organisation at the ELS"}},
      {"els lookup" + Common() + "8003621234567893", 2, {"is not a valid HPI-O"}},
      {"els publish" + Common() + "--category " + kCategory, 0,
       {"add " + kCategory + " https://127.0.0.1:4431/smd: ok\n",
        std::string("add ") + kElsTransportResponseCategory + " https://127.0.0.1:4431/trd: ok\n"}},
      {"els publish" + Common() + "--category " + kCategory, 0, {": duplicate\n"}},
      {"els lookup" + Common() + "--category " + kCategory + " " + kSunrise, 0, {"   usable\n"}},
      {"els unpublish" + Common() + "--category " + kCategory, 0, {"remove " + kCategory + " https://127.0.0.1:4431/smd: ok\n"}},
      // Nothing left of Sunrise: the double no longer knows it.
      {"els unpublish" + Common() + "--category " + kCategory, 1, {": Unknown target: no such organisation"}},
      {"recipient discover" + Common() + "--category " + kCategory + " " + kHarbour, 0,
       {"Recipient " + kHarbour + ": " + home_.path() + "aci/" + kHarbour + "@els.aci"}},
      {"recipient discover" + Common() + kSunrise, 1, {"Not found: no such organisation at the ELS"}},
      {"els lookup --home " + home_.path() + " --profile sunrise --url https://127.0.0.1:9/els " + kHarbour, 2,
       {"No ELS reply: "}},
      {"els lookup --home " + home_.path() + " --profile sunrise " + kHarbour, 2, {"no ELS URL"}},
      {"els lookup" + Common() + "--categry x " + kHarbour, 2, {"unknown option --categry (did you mean --category?)"}},
      {"els frob" + Common(), 2, {"expected: velora els lookup|publish|unpublish"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r = Velora(c.command);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    // Each expected text only has to appear somewhere in the combined output.
    for (const std::string& text : c.says) EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
  }
  // Recipient discover saved Harbour's record as an .aci file in the home folder's aci directory.
  EXPECT_TRUE(FileExists(home_.path() + "aci/" + kHarbour + "@els.aci"));
  // Every request the double took passed its schema and addressing checks.
  for (const std::string& line : SplitLines(test::ReadFile(home_.path() + "els.requests"))) {
    // The double records one request per line, so blank lines carry nothing to check.
    if (line.empty()) continue;
    EXPECT_NE(line.find("\"schema\": \"valid\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"wsa\": \"ok\""), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velora
