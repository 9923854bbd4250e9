// Entry of the `velora` command line: dispatches to the registered commands.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <iostream>
#include <set>
#include <vector>

#include "app/cli/cli.h"
#include "common/version.h"

namespace velora::cli {

// "--name=value" and "--name value" both set an option, and a listed flag without '=' stores "1".
// Any other argument, including "-x" and a bare "--", is positional. With flags {verbose},
// ["--home", "/d", "--verbose", "X"] gives home=/d, verbose=1 and positional X.
Args::Args(const std::vector<std::string>& argv, const std::vector<std::string>& flags) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::string name = a.substr(2);
      std::string value;
      bool inlineValue = false;
      // Only the first '=' splits, so "--url=a=b" gives url the value "a=b".
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        inlineValue = true;
      }
      bool isFlag = false;
      for (const auto& f : flags) isFlag = isFlag || f == name;
      if (!isFlag && !inlineValue) {
        if (i + 1 >= argv.size()) {
          // Only the first error is recorded, and parsing carries on past it.
          if (error_.empty()) error_ = "missing value for --" + name;
          continue;
        }
        // The next argument is taken as the value even when it starts with "--".
        value = argv[++i];
      }
      options_.emplace(name, isFlag && !inlineValue ? "1" : value);
    } else {
      positional_.push_back(a);
    }
  }
}

bool Args::has(const std::string& name) const { return options_.count(name) != 0; }

std::optional<std::string> Args::get(const std::string& name) const {
  auto it = options_.find(name);
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

std::string Args::get(const std::string& name, const std::string& fallback) const {
  auto v = get(name);
  return v ? *v : fallback;
}

// A function-local static is built on first use. Registrations run from other files' static
// initialisers therefore find it ready, whatever the order of initialisation.
std::map<std::string, Command>& Registry() {
  static std::map<std::string, Command> registry;
  return registry;
}

// The name is copied before the command is moved. Because emplace into std::map ignores a
// duplicate name, the first registration of a name is kept.
CommandRegistration::CommandRegistration(Command command) {
  std::string name = command.name;
  Registry().emplace(std::move(name), std::move(command));
}

// Both helpers print "velora COMMAND: message" to stderr. This one returns the usage code, and
// Failure below returns the failure code.
int UsageError(const std::string& command, const std::string& message) {
  std::cerr << "velora " << command << ": " << message << "\n";
  return kExitUsage;
}

int Failure(const std::string& command, const std::string& message) {
  std::cerr << "velora " << command << ": " << message << "\n";
  return kExitFailure;
}

namespace {

// The options a command's usage text names ("--home", "--json", ...): the
// options the command takes, as its --help shows them.
std::set<std::string> UsageOptions(const std::string& usage) {
  // Each "--" followed by a run of letters, digits or hyphens names an option. "[--url URL
  // [--save-url]]" yields url and save-url, and a bare "--" yields nothing.
  std::set<std::string> names;
  for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
    size_t end = at + 2;
    while (end < usage.size() && (std::isalnum(static_cast<unsigned char>(usage[end])) || usage[end] == '-')) ++end;
    if (end > at + 2) names.insert(usage.substr(at + 2, end - at - 2));
  }
  return names;
}

// This is the edit distance kept in a single row, where diagonal holds the previous row's value at
// j-1. "hom" and "home" are at distance 1.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "unknown option --hom (did you mean --home?)" for the first argument that
// is an option the command does not take; empty when there is none. Arguments
// after "--" and values of options are not looked at as options.
std::string UnknownOption(const Command& command, const std::vector<std::string>& args) {
  // The known options come from the usage text, so a command accepts exactly the options its help
  // names.
  const std::set<std::string> known = UsageOptions(command.usage);
  for (const auto& a : args) {
    // After "--", no argument is checked.
    if (a == "--") break;
    if (a.size() <= 2 || a.compare(0, 2, "--") != 0) continue;
    // The name stops at '=', so "--hom=x" is checked as "hom".
    const std::string name = a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
    if (known.count(name) != 0) continue;
    std::string closest;
    // best starts at 3, so only names within distance 2 are suggested. Ties keep the
    // alphabetically first name, since the set is ordered and the test is strict.
    size_t best = 3;
    for (const auto& candidate : known) {
      const size_t distance = EditDistance(name, candidate);
      if (distance < best) best = distance, closest = candidate;
    }
    // Only the first unknown option is reported.
    return "unknown option --" + name + (closest.empty() ? "" : " (did you mean --" + closest + "?)");
  }
  return {};
}

void PrintHelp() {
  std::cout << "velora " << VELORA_VERSION_TEXT
            << " - Secure Message Delivery node\n\nusage: velora <command> [options]\n\n"
               "commands:\n";
  for (const auto& [name, command] : Registry()) {
    // std::map lists the commands sorted by name, each padded to 18 characters.
    std::printf("  %-18s %s\n", name.c_str(), command.summary.c_str());
  }
  std::cout << "\n`velora <command> --help` shows a command's options.\n";
}

}  // namespace
}  // namespace velora::cli

int main(int argc, char** argv) {
  using namespace velora::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  // With no arguments, help is printed and the exit is 2. An explicit help, --help or -h exits 0.
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    // "help COMMAND" prints that command's usage text.
    if (args.size() >= 2 && args[0] == "help") {
      auto it = Registry().find(args[1]);
      if (it == Registry().end()) return UsageError("help", "unknown command '" + args[1] + "'");
      std::cout << it->second.usage;
      return kExitOk;
    }
    PrintHelp();
    return args.empty() ? kExitUsage : kExitOk;
  }
  if (args[0] == "--version" || args[0] == "version") {
    std::cout << "velora " << VELORA_VERSION_TEXT << "\n";
    return kExitOk;
  }
  auto it = Registry().find(args[0]);
  if (it == Registry().end()) {
    std::cerr << "velora: unknown command '" << args[0] << "' (see `velora help`)\n";
    return kExitUsage;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // --help or -h anywhere after the command wins, even where it stands as an option's value.
  for (const auto& a : rest) {
    if (a == "--help" || a == "-h") {
      std::cout << it->second.usage;
      return kExitOk;
    }
  }
  // Unknown options are refused before the command runs.
  if (const std::string unknown = UnknownOption(it->second, rest); !unknown.empty()) {
    return UsageError(args[0], unknown);
  }
  try {
    // An exception escaping a command becomes a failure, exit 1.
    return it->second.run(rest);
  } catch (const std::exception& e) {
    return Failure(args[0], e.what());
  }
}
