// Helpers shared by the commands of the `velora` command line.
#include "app/cli/cli.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/common.h"

namespace velora::cli {

std::string HomeAsGiven(const Args& args) {
  std::string home = args.get("home", "");
  // An empty --home value falls back to StartDir just as a missing one does.
  if (home.empty()) home = StartDir();
  if (DirectoryExists(home)) {
    // The trailing delimiter lets callers append file names directly.
    home = IncludeTrailingPathDelimiter(std::filesystem::absolute(home).lexically_normal().string());
    ::setenv("VELORA_HOME", home.c_str(), 1);
  }
  return home;
}

std::vector<std::string> AllOptionValues(const std::vector<std::string>& argv, const std::string& name) {
  std::vector<std::string> values;
  for (size_t i = 0; i < argv.size(); ++i) {
    // A final "--name" with nothing after it is skipped without any error.
    if (argv[i] == "--" + name && i + 1 < argv.size()) {
      values.push_back(argv[++i]);
    } else if (argv[i].rfind("--" + name + "=", 0) == 0) {
      // The offset skips "--", the name and "=". For "--category=A" (name length 8) it starts at
      // 11, giving "A".
      values.push_back(argv[i].substr(name.size() + 3));
    }
  }
  return values;
}

std::optional<std::string> ReadPassword(const Args& args) {
  if (auto given = args.get("password")) return given;
  if (auto file = args.get("password-file")) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
      throw std::runtime_error("cannot read password file " + *file + ": " + std::strerror(errno));
    }
    std::string line;
    // Only the first line is read, so an empty file gives an empty password rather than nullopt.
    std::getline(in, line);
    if (in.bad()) throw std::runtime_error("cannot read password file " + *file);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
  }
  // A set but empty VELORA_PASSWORD returns an empty string, not nullopt.
  if (const char* env = std::getenv("VELORA_PASSWORD")) return std::string(env);
  return std::nullopt;
}

sigset_t BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads started afterwards inherit this mask; threads that are already running keep theirs.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

}  // namespace velora::cli
