// `velora check`: the configuration test of a start folder before a start,
// one line per problem, the verdict as exit code.
#include <stdlib.h>

#include <filesystem>
#include <iostream>

#include "app/check.h"
#include "app/cli/cli.h"
#include "common/common.h"

namespace velora::cli {
namespace {

int Check(const std::vector<std::string>& argv) {
  const std::string cmd = "check";
  // "json" is the only switch; --home takes a value.
  Args args(argv, {"json"});
  if (!args.error().empty()) return UsageError(cmd, args.error());
  if (!args.positional().empty()) return UsageError(cmd, "unexpected argument " + args.positional()[0]);
  // When the folder exists, HomeAsGiven exports it as VELORA_HOME, as check.h requires for opening
  // the profiles. A missing folder is passed on unchanged, and CheckConfiguration reports it as
  // its one error.
  const std::string home = HomeAsGiven(args);
  const TvlCheckReport report = CheckConfiguration(home);
  // Both forms go to stdout; the verdict is carried by the exit code alone.
  std::cout << (args.has("json") ? CheckJson(report) : CheckText(report));
  // The exit code is the enum's number: 0 Ok, 1 Warning, 2 Error. A usage error also returns 2, so
  // the code alone cannot tell it from configuration errors.
  return static_cast<int>(report.level);
}

CommandRegistration checkCommand(
    {"check", "test the configuration of a start folder before a start",
     "usage: velora check [--home DIR] [--json]\n\n"
     "Tests the start folder DIR (else $VELORA_HOME) as `velora run` would use it and\n"
     "prints one line per problem, \"error: ...\" or \"warning: ...\":\n"
     "  velora.settings  known names, values of the right kind and range\n"
     "  velora.servers   name=value lines, unique names and ports 1 to 65535,\n"
     "                   BindAddress an IP address, ProfileName a profile here\n"
     "  profiles         certificates loaded with their keys, in date, of a key usage\n"
     "                   that suits them, naming the profile's HPI-O; https addresses\n"
     "  trust            certs/vlCertTrust.pem readable and not empty\n"
     "  recipients       an encryption certificate in date, an https delivery URL\n"
     "                   (warnings: they stop only the documents for that recipient)\n"
     "  permissions      nothing writable by every user; secrets not readable by\n"
     "                   every user; private folders not readable by every user (warning)\n"
     "--json prints one JSON object instead. Exit 0 no problem, 1 warnings only,\n"
     "2 errors (or bad usage). `velora run` runs the same test first and does not\n"
     "start when it finds errors.\n",
     Check});

}  // namespace
}  // namespace velora::cli
