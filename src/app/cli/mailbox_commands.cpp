// mailbox: the legacy mailbox service's operations through a gateway profile.
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/cli/cli.h"
#include "common/common.h"
#include "gateway/gateway.h"
#include "gateway/gatewayprofile.h"

namespace velora::cli {
namespace {

constexpr const char* kName = "mailbox";

// A transcript for the terminal: CR LF line ends become LF.
void PrintTranscript(const std::string& transcript) {
  std::string out;
  for (size_t i = 0; i < transcript.size(); ++i) {
    // Only a CR directly before an LF is dropped, and a lone CR is kept. "a\r\nb\r" prints as
    // "a\nb\r" followed by an added newline.
    if (transcript[i] == '\r' && i + 1 < transcript.size() && transcript[i + 1] == '\n') continue;
    out += transcript[i];
  }
  std::cout << out;
  // A final newline is added when missing, and the output is flushed before the command returns.
  if (!out.empty() && out.back() != '\n') std::cout << "\n";
  std::cout.flush();
}

// One line for an error message: line ends inside become blanks.
std::string OneLine(const std::string& text) {
  // "login\r\nrefused " becomes "login  refused". Inner blanks stay, and only the ends are
  // trimmed.
  std::string line = text;
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return Trim(line);
}

int Mailbox(const std::vector<std::string>& argv) {
  Args args(argv, {});
  if (!args.error().empty()) return UsageError(kName, args.error());
  const auto& pos = args.positional();
  // The first positional argument is the operation, and the rest are its items.
  if (pos.empty()) return UsageError(kName, "expected an operation: cert, send, delete, top or list");
  auto profileName = args.get("profile");
  // --profile is checked before the operation, so a run with both errors reports the profile.
  if (!profileName) return UsageError(kName, "missing --profile NAME");
  const std::string op = pos[0];
  const std::vector<std::string> items(pos.begin() + 1, pos.end());
  // Without --as, an empty user is passed to each client call.
  const std::string asUser = args.get("as", "");

  // Every operation's arguments are checked before the profile is opened or the network is
  // touched.
  if (op == "cert" || op == "delete") {
    if (items.empty()) return UsageError(kName, op + " expects at least one ID");
  } else if (op == "send") {
    if (items.size() != 1) return UsageError(kName, "send expects one FILE");
    if (!args.get("from") || !args.get("to")) return UsageError(kName, "send needs --from A and --to B");
  } else if (op == "top") {
    // A DigitsValue below 0 is taken as "not a number". Only digits or "*" are accepted.
    if (items.size() != 1 || (items[0] != "*" && DigitsValue(items[0]) < 0)) {
      return UsageError(kName, "top expects one number N (or * for all)");
    }
  } else if (op == "list") {
    if (!items.empty()) return UsageError(kName, "list takes no arguments");
  } else {
    return UsageError(kName, "unknown operation " + op);
  }
  // 0 means no override, and the client keeps its own time-out.
  std::chrono::milliseconds timeout{0};
  if (auto t = args.get("timeout")) {
    int seconds = DigitsValue(*t);
    if (seconds <= 0) return UsageError(kName, "--timeout expects a number of seconds above 0");
    timeout = std::chrono::seconds(seconds);
  }

  if (auto home = args.get("home")) {
    // The folder must already exist. It is made absolute before it is exported.
    if (!std::filesystem::is_directory(*home)) return Failure(kName, "no start folder " + *home);
    std::string absolute = std::filesystem::absolute(*home).lexically_normal().string();
    ::setenv("VELORA_HOME", absolute.c_str(), 1);
  }

  try {
    // The profile is opened only after a given --home has been exported above.
    std::unique_ptr<tlegacyVeloraProfile> profile = OpenMailboxProfile(StartDir(), *profileName);
    vlVeloraClient client;
    client.setProfile(profile.get());
    // Only a positive --timeout replaces the client's time-out.
    if (timeout.count() > 0) client.Timeout = timeout;
    std::string transcript;
    try {
      if (op == "cert") {
        transcript = client.CertRequest(items, asUser);
      } else if (op == "delete") {
        transcript = client.DeleteMessages(items, asUser);
        // delete alone treats an empty transcript as a failure, since the service did not confirm
        // the deletion.
        if (transcript.empty()) return Failure(kName, "the mailbox service did not confirm the deletion");
      } else if (op == "top") {
        // "*" is passed as -1, and any other item as its number.
        transcript = client.SMDTOP(asUser, items[0] == "*" ? -1 : DigitsValue(items[0]));
      } else if (op == "list") {
        transcript = client.ListMessages(asUser);
      } else {
        // The message file is split into lines, and a file with no lines is refused before
        // anything is sent.
        std::vector<std::string> lines = SplitLines(ReadFileBytes(items[0]));
        if (lines.empty()) return Failure(kName, "the message file " + items[0] + " is empty");
        transcript = client.SendMessage(*args.get("from"), *args.get("to"), lines, asUser);
      }
    } catch (const std::exception& e) {
      // Errors from the operation get the client's last login error appended in parentheses, with
      // both kept to one line.
      std::string message = OneLine(e.what());
      if (!client.LastLoginError().empty()) message += " (" + OneLine(client.LastLoginError()) + ")";
      return Failure(kName, message);
    }
    PrintTranscript(transcript);
  } catch (const std::exception& e) {
    // Errors outside the operation, such as opening the profile, are reported without the login
    // detail.
    return Failure(kName, OneLine(e.what()));
  }
  return kExitOk;
}

CommandRegistration mailbox(
    {kName, "the legacy mailbox service's operations through a gateway profile",
     "usage: velora mailbox --profile NAME [--home DIR] [--as USER] [--timeout SECONDS] OPERATION\n\n"
     "Operations:\n"
     "  cert ID...                  look organisations up (one \"cert\" command each)\n"
     "  send --from A --to B FILE   submit FILE as one mail message from A to B\n"
     "  delete ID...                delete mailbox messages (an ID may carry a date:\n"
     "                              \"ID 1905-07-06\" as one argument)\n"
     "  top N                       the mailbox's SMD listing, N entries (* for all)\n"
     "  list                        the mailbox's unique-id listing\n\n"
     "NAME is a profile file of the start folder, or the ACI record (or its profile\n"
     "name) of a gateway profile. The service's host, ports and the account key\n"
     "come from the profile; the key is never given on the command line. With\n"
     "--as USER the operation acts as that mailbox of the same service. The\n"
     "mailbox service is reached over plain TCP: its host must be on a trusted\n"
     "network. The time-out of each step is --timeout, else the GatewayTimeout\n"
     "setting (VELORA_GATEWAY_TIMEOUT, or GatewayTimeout= in velora.settings), else\n"
     "30 seconds.\n"
     "Prints the service's replies. Exit 0 done, 1 failure (login refused, no\n"
     "answer in time, message not accepted), 2 usage error.\n",
     Mailbox});

}  // namespace
}  // namespace velora::cli
