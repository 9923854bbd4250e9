// `velora hi-search` as a user runs it: the built program against the HI
// Service double, its output and its exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/installdata.h"
#include "common/common.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "identity/teststart.h"
#include "hidouble.h"
#include "support.h"

namespace velora {
namespace {

using test::RunResult;
using test::Velora;

class HiSearchCommand : public ::testing::Test {
 protected:
  // The first test organisation gives the profile sunrise that every search runs as.
  void SetUp() override {
    InstallDefaultData(home_.path());
    MakeTestStartFolder(home_.path(), DefaultTestOrganisations()[0], test::SharedTestPki());
  }

  // Starts a double for the scenario; false (and the test skipped by the
  // caller) when it cannot run here.
  bool StartDouble(test::HiDoubleProcess& process, const std::string& scenario, const std::string& hpios = "") {
    // The scenario picks how the double answers, and hpios names the HPI-O numbers it is given.
    test::HiDoubleProcess::Options options;
    options.scenario = scenario;
    options.hpios = hpios;
    return test::StartHiDouble(process, options, home_.path() + "double.err");
  }

  std::string Search(const std::string& more) {
    // Every command names the home folder and the profile sunrise. More adds the options and the
    // number to search.
    return "hi-search --home " + home_.path() + " --profile sunrise " + more;
  }

  test::ScopedHome home_;  // the profile below is opened in it too
};

// Wraps StartDouble so each test starts a double in one line and leaves through the shared skip
// handling when it cannot run.
#define START_DOUBLE_OR_SKIP(process, ...) VELORA_SKIP_UNLESS_HI_DOUBLE(StartDouble(process, __VA_ARGS__), process)

TEST_F(HiSearchCommand, FoundNotFoundAndRefusedHaveTheirExitCodes) {
  // Each case starts its own double. Exit code 0 means found, and 1 means a not-found, fault or
  // credentials answer.
  struct Case {
    const char* scenario;
    const char* options;
    int exitCode;
    std::vector<std::string> says;
  } cases[] = {
      {"found", "", 0,
       {"OK: Results were received from HI service\n", "HPI-O: 8003621234567892\n", "HPI-O: 8003629900000015\n",
        "Category\tDescription\tValue\n", "Exchange kept in "}},
      {"found", "--read ", 0, {"OK: Results were received", "HPI-O: 8003629900000015\n", "readProviderOrganisationResult"}},
      {"none", "--link All ", 1, {"NOT FOUND: No results were received from the HI service"}},
      {"fault", "", 1, {"FAULT: The request", "\ncode:WSE0162\n"}},
      {"forbidden", "", 1, {"CREDENTIALS: The Signing certificate used was expressly forbidden"}},
      {"unauthorized", "", 1, {"CREDENTIALS: The Signing certificate used was not authorised"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " " + c.options);
    test::HiDoubleProcess service;
    // The double knows both test HPI-Os in every scenario, and each search asks for Harbour's.
    START_DOUBLE_OR_SKIP(service, c.scenario, "8003621234567892,8003629900000015");
    const RunResult r = Velora(Search("--url " + service.Url() + " " + c.options + "8003629900000015"));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    for (const std::string& text : c.says) EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
  }
  // Every exchange went to the hourly log.
  std::string logs;
  // Exchange logs lie in subfolders, so the folder is walked recursively and only .log files are
  // read.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           home_.path() + "vlSMDLogs/MARLO_ORVALE_ID_LOGS/")) {
    if (entry.path().extension() == ".log") logs += test::ReadFile(entry.path().string());
  }
  EXPECT_EQ(SplitLines(logs).size(), 1 + std::size(cases)) << logs;  // the header, then one line each
}

TEST_F(HiSearchCommand, TheProfileKeepsTheServiceUrls) {
  test::HiDoubleProcess service;
  START_DOUBLE_OR_SKIP(service, "found");
  {
    tlegacyVeloraProfile profile(home_.path(), "sunrise", false);
    profile.ACI->updateProperty("HITestServiceURL", service.Url());
  }
  // Only the test URL is stored, so a plain search finds no URL and exits with 2, while
  // --test-server uses the stored one.
  EXPECT_EQ(Velora(Search("8003621234567892")).exitCode, 2);  // no production URL kept
  RunResult r = Velora(Search("--test-server 8003621234567892"));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // --save-url keeps the production URL for the next look-ups.
  r = Velora(Search("--url " + service.Url("/production") + " --save-url 8003621234567892"));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = Velora(Search("8003621234567892"));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // Reopened after the runs to read back the URL that --save-url kept.
  tlegacyVeloraProfile profile(home_.path(), "sunrise", true);
  EXPECT_EQ(profile.ACI->Values("HIServiceURL"), service.Url("/production"));
}

TEST_F(HiSearchCommand, UsageAndConnectionErrorsExitWithTwo) {
  // A free loopback port with nothing listening, so any search that reaches the network gets a
  // connection error.
  const std::string closed = "--url https://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/hi ";
  struct Case {
    std::string args;
    const char* says;
  } cases[] = {
      {Search(closed + "8003621234567893"), "not a valid HPI-O"},
      {Search(closed + "--link Sideways 8003621234567892"), "--link must be"},
      {Search(closed + "--timeout soon 8003621234567892"), "--timeout takes"},
      {Search(closed), "expected one NUMBER"},
      {"hi-search --home " + home_.path() + " --profile nobody " + closed + "8003621234567892", "no profile nobody"},
      {Search("8003621234567892"), "no HI Service URL"},
      {Search(closed + "--timeout 2 8003621234567892"), "No SOAP response from the HI Service: Connection error"},
  };
  // Every usage, profile and connection error exits with 2, and the output names its cause.
  for (const Case& c : cases) {
    const RunResult r = Velora(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
}

}  // namespace
}  // namespace velora
