// Helpers shared by the commands of the `velora` command line.
#include "app/cli/cli.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace velora::cli {

std::optional<std::string> ReadPassword(const Args& args) {
  if (auto given = args.get("password")) return given;
  if (auto file = args.get("password-file")) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
      throw std::runtime_error("cannot read password file " + *file + ": " + std::strerror(errno));
    }
    std::string line;
    std::getline(in, line);
    if (in.bad()) throw std::runtime_error("cannot read password file " + *file);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
  }
  if (const char* env = std::getenv("VELORA_PASSWORD")) return std::string(env);
  return std::nullopt;
}

sigset_t BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

}  // namespace velora::cli
