// The command line as a user runs it: the built `velora` program.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct RunResult {
  int exitCode = -1;
  std::string output;
};

RunResult Velora(const std::string& arguments) {
  std::string command = std::string(VELORA_BINARY_DIR) + "/src/app/velora " + arguments + " 2>&1";
  RunResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(CommandLine, ExitCodesOfHpioCheck) {
  struct Case {
    const char* args;
    int exitCode;
    const char* says;
  } cases[] = {
      {"hpio-check 8003621234567892", 0, "valid HPI-O"},
      {"hpio-check 8003621234567893", 1, "invalid"},
      {"hpio-check", 2, "expected one NUMBER"},
      {"no-such-command", 2, "unknown command"},
      {"--version", 0, "velora "},
      {"hpio-check --help", 0, "usage: velora hpio-check"},
  };
  for (const auto& c : cases) {
    RunResult r = Velora(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
}

TEST(CommandLine, DemoStartsTwoOrganisationsAndDeliversTheSampleIntact) {
  RunResult r = Velora("demo");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Welcome to VELORA SMD 3.01 (Win64)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("You have the following Profiles: harbour.yri sunrise.yri "), std::string::npos);
  EXPECT_NE(r.output.find("SIGNER.IDENTIFIER=8003621234567892"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("matches the document byte for byte"), std::string::npos) << r.output;
}

}  // namespace
