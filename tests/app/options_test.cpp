// Options on the command line: every command refuses one it does not take.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using velora::test::RunResult;
using velora::test::Velora;

// The commands `velora help` lists.
std::vector<std::string> ListedCommands() {
  // Reads `velora help`. After the exact line "commands:", each line starting with two spaces
  // contributes its first word. The first line not indented that way ends the list.
  std::istringstream help(Velora("help").output);
  std::vector<std::string> commands;
  std::string line;
  bool inList = false;
  while (std::getline(help, line)) {
    if (line == "commands:") {
      inList = true;
    } else if (inList && line.rfind("  ", 0) == 0) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      commands.push_back(name);
    } else if (inList) {
      break;
    }
  }
  return commands;
}

// Each listed command must reject an unknown option in both the "--opt value" and "--opt=value"
// forms, exit 2 and name the option. Requiring over 20 commands guards against the help parse
// finding too few.
TEST(CommandOptions, EveryCommandRefusesAnOptionItDoesNotTake) {
  const std::vector<std::string> commands = ListedCommands();
  ASSERT_GT(commands.size(), 20u);
  for (const auto& command : commands) {
    for (const std::string option : {"--no-such-option x", "--no-such-option=x"}) {
      RunResult r = Velora(command + " " + option);
      EXPECT_EQ(r.exitCode, 2) << command << " " << option << "\n" << r.output;
      EXPECT_NE(r.output.find("unknown option --no-such-option"), std::string::npos) << command << "\n" << r.output;
    }
  }
}

// A near miss of a known option gets a "did you mean" hint. A trailing option without its value is
// reported as missing. Both exit 2.
TEST(CommandOptions, MistypedOptionsAndMissingValues) {
  velora::test::TempDir dir;
  struct Case {
    std::string args;
    const char* says;
  } cases[] = {
      {"status --hom " + dir.path(), "unknown option --hom (did you mean --home?)"},
      {"cycle --onse --home " + dir.path(), "unknown option --onse (did you mean --once?)"},
      {"status --home", "missing value for --home"},
      {"hpio-check 8003621234567892 --verbos", "unknown option --verbos"},
  };
  for (const auto& c : cases) {
    RunResult r = Velora(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
}

}  // namespace
