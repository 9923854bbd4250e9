// Entry of the `velora` command line: dispatches to the registered commands.
#include <cstdio>
#include <exception>
#include <iostream>

#include "app/cli/cli.h"

namespace velora::cli {

Args::Args(const std::vector<std::string>& argv, const std::vector<std::string>& flags) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::string name = a.substr(2);
      std::string value;
      bool inlineValue = false;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        inlineValue = true;
      }
      bool isFlag = false;
      for (const auto& f : flags) isFlag = isFlag || f == name;
      if (!isFlag && !inlineValue) {
        if (i + 1 >= argv.size()) {
          if (error_.empty()) error_ = "missing value for --" + name;
          continue;
        }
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

std::map<std::string, Command>& Registry() {
  static std::map<std::string, Command> registry;
  return registry;
}

CommandRegistration::CommandRegistration(Command command) {
  std::string name = command.name;
  Registry().emplace(std::move(name), std::move(command));
}

int UsageError(const std::string& command, const std::string& message) {
  std::cerr << "velora " << command << ": " << message << "\n";
  return kExitUsage;
}

int Failure(const std::string& command, const std::string& message) {
  std::cerr << "velora " << command << ": " << message << "\n";
  return kExitFailure;
}

namespace {

void PrintHelp() {
  std::cout << "velora " << VELORA_VERSION
            << " - Secure Message Delivery node\n\nusage: velora <command> [options]\n\n"
               "commands:\n";
  for (const auto& [name, command] : Registry()) {
    std::printf("  %-18s %s\n", name.c_str(), command.summary.c_str());
  }
  std::cout << "\n`velora <command> --help` shows a command's options.\n";
}

}  // namespace
}  // namespace velora::cli

int main(int argc, char** argv) {
  using namespace velora::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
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
    std::cout << "velora " << VELORA_VERSION << "\n";
    return kExitOk;
  }
  auto it = Registry().find(args[0]);
  if (it == Registry().end()) {
    std::cerr << "velora: unknown command '" << args[0] << "' (see `velora help`)\n";
    return kExitUsage;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const auto& a : rest) {
    if (a == "--help" || a == "-h") {
      std::cout << it->second.usage;
      return kExitOk;
    }
  }
  try {
    return it->second.run(rest);
  } catch (const std::exception& e) {
    return Failure(args[0], e.what());
  }
}
