// Command registry of the `velora` command line. Each cli/*.cpp file defines
// its commands and registers them with a static CommandRegistration.
#pragma once

#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velora::cli {

// Exit codes shared by all commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Parsed arguments: "--name value" options, "--flag" switches and positionals.
class Args {
 public:
  // flags: option names that take no value (without the leading "--").
  Args(const std::vector<std::string>& argv, const std::vector<std::string>& flags);
  bool has(const std::string& name) const;
  std::optional<std::string> get(const std::string& name) const;
  std::string get(const std::string& name, const std::string& fallback) const;
  const std::vector<std::string>& positional() const { return positional_; }
  // First problem met while parsing ("missing value for --x"), empty if none.
  const std::string& error() const { return error_; }

 private:
  std::map<std::string, std::string> options_;
  std::vector<std::string> positional_;
  std::string error_;
};

struct Command {
  std::string name;
  std::string summary;  // one line for `velora help`
  std::string usage;    // full text for `velora <cmd> --help`
  std::function<int(const std::vector<std::string>& args)> run;
};

std::map<std::string, Command>& Registry();

struct CommandRegistration {
  explicit CommandRegistration(Command command);
};

// The start folder of --home (else the default start folder), made absolute
// and exported as VELORA_HOME when it exists, so that the folder's own
// settings (its ACI passphrase above all) apply as they do for `velora run`
// there. Unlike the commands that need a start folder, a missing folder is
// left for the caller to judge.
std::string HomeAsGiven(const Args& args);

// Every value of a repeatable option ("--category A --category B"), in order.
std::vector<std::string> AllOptionValues(const std::vector<std::string>& argv, const std::string& name);

// The password a command was given: --password P, else the first line of
// --password-file FILE (trailing CR/LF removed), else the environment variable
// VELORA_PASSWORD; nullopt when none is set. Throws std::runtime_error naming
// the file when --password-file cannot be read.
std::optional<std::string> ReadPassword(const Args& args);

// Lines for a command's --help text describing the three password sources.
inline constexpr const char* kPasswordHelp =
    "P may also come from the first line of --password-file FILE or from the\n"
    "environment variable VELORA_PASSWORD (a password given with --password is\n"
    "visible to other users of the machine).\n";

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards, so that a foreground command takes them with sigwait on
// the set returned.
sigset_t BlockStopSignals();

// `velora recipient discover` (els_commands.cpp): the recipient command
// dispatches to it.
int RecipientDiscover(const std::vector<std::string>& args);

// Prints "velora <cmd>: <message>" to stderr and returns kExitUsage.
int UsageError(const std::string& command, const std::string& message);
// Prints "velora <cmd>: <message>" to stderr and returns kExitFailure.
int Failure(const std::string& command, const std::string& message);

}  // namespace velora::cli
