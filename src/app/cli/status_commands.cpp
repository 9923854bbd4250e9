// `velora status`: the health of a start folder for a shell or a monitoring
// system — certificates, queues, the last cycles and the endpoints — with the
// verdict as exit code.
#include <stdlib.h>

#include <filesystem>
#include <iostream>

#include "app/cli/cli.h"
#include "app/status.h"
#include "common/common.h"

namespace velora::cli {
namespace {

// Status starts from the options in the folder's settings, lets --warn-days override the warning
// window, and prints text or JSON. The health value itself becomes the exit code.
int Status(const std::vector<std::string>& argv) {
  const std::string cmd = "status";
  Args args(argv, {"json"});
  if (!args.error().empty()) return UsageError(cmd, args.error());
  if (!args.positional().empty()) return UsageError(cmd, "unexpected argument " + args.positional()[0]);
  // The settings of the folder provide the default options before any command-line override.
  const std::string home = HomeAsGiven(args);
  TvlStatusOptions options = StatusOptionsFromSettings(home);
  if (args.has("warn-days")) {
    const std::string text = *args.get("warn-days");
    const int days = DigitsValue(text);
    // At most four digits are accepted, so the range is 0 to 9999. "10000", an empty value or a
    // negative value is refused.
    if (text.empty() || text.size() > 4 || days < 0) return UsageError(cmd, "--warn-days must be a number of days");
    options.certificateWarningDays = days;
  }
  const TvlNodeStatus status = CollectNodeStatus(home, options);
  // The report is printed in full before the exit code is returned, so a monitor gets both the
  // details and the verdict.
  std::cout << (args.has("json") ? StatusJson(status) : StatusText(status));
  // The health value is cast directly to the exit code, so its numbering must stay 0 healthy, 1
  // warning and 2 failing, as the help text promises.
  return static_cast<int>(status.health);
}

CommandRegistration statusCommand(
    {"status", "health of a start folder: certificates, queues, cycles, endpoints",
     "usage: velora status [--home DIR] [--json] [--warn-days N]\n\n"
     "Reports, for the start folder DIR (else $VELORA_HOME), per profile the\n"
     "signing, encryption and TLS certificates with the days they have left,\n"
     "the queues (outbound documents, outbox records, received messages,\n"
     "transport responses) with the age of the oldest item, the undeliverable\n"
     "and rejected counts and the last background cycle; per endpoint of the\n"
     "servers file its port and state. --json prints one JSON object instead.\n\n"
     "The exit code is the verdict: 0 healthy; 1 warning (a certificate within\n"
     "N days of expiry, setting CertificateWarningDays, default 30; a queued item\n"
     "older than QueueAgeWarningMinutes, default 60; undeliverable documents or\n"
     "rejected received files, with their count; a failed step in the last\n"
     "cycle); 2 failing (a certificate expired, missing or not yet valid, a\n"
     "profile that cannot be read, a servers file whose node is not running,\n"
     "no trusted roots, no cycle for CycleStaleMinutes, default 10, while\n"
     "`velora run` runs, a folder that is not a start folder, or bad usage).\n",
     Status});

}  // namespace
}  // namespace velora::cli
