// Runs the legacy mailbox service double (tools/mailboxdouble) for one test:
// a Python process listening on loopback, configured by a JSON text, stopped
// when the fixture goes. Header-only so that other test programs can use it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace velora::test {

// The system's python3 (started directly: version-manager shims are slow),
// else the first on the PATH; empty when there is none.
inline std::string Python3() {
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/python3").c_str(), X_OK) == 0) return dir + "/python3";
  }
  return {};
}

class MailboxDouble {
 public:
  // Starts the double with the given configuration (see the script's help).
  // Check started() (and skip the test with the reason when it is false).
  explicit MailboxDouble(const std::string& configJson) {
    const std::string python = Python3();
    if (python.empty()) {
      problem_ = "python3 is not installed; the mailbox double cannot run";
      return;
    }
    const std::string script = std::string(VELORA_SOURCE_DIR) + "/tools/mailboxdouble/mailboxdouble.py";
    WriteFile(dir_.file("config.json"), configJson);
    const std::string state = dir_.path() + "state";
    std::filesystem::create_directories(state);
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string config = dir_.file("config.json");
      ::execl(python.c_str(), "python3", script.c_str(), "--config", config.c_str(), "--state",
               state.c_str(), "--lifetime", "240", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string ready = state + "/ready.json";
    for (int i = 0; i < 400 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!std::filesystem::exists(ready)) {
      problem_ = "the mailbox double did not start";
      return;
    }
    std::string text = ReadFile(ready);
    std::smatch m;
    if (std::regex_search(text, m, std::regex("\"pop3\": (\\d+)"))) pop3Port_ = std::stoi(m[1]);
    if (std::regex_search(text, m, std::regex("\"smtp\": (\\d+)"))) smtpPort_ = std::stoi(m[1]);
    if (pop3Port_ == 0 || smtpPort_ == 0) problem_ = "the mailbox double gave no ports: " + text;
  }

  ~MailboxDouble() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  MailboxDouble(const MailboxDouble&) = delete;
  MailboxDouble& operator=(const MailboxDouble&) = delete;

  bool started() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  int pop3Port() const { return pop3Port_; }
  int smtpPort() const { return smtpPort_; }
  std::string stateFolder() const { return dir_.path() + "state/"; }

  // Every line received by a service ("pop3" or "smtp"), in order; control
  // characters in a line appear as "\xNN".
  std::vector<std::string> Commands(const std::string& service) const {
    std::vector<std::string> lines;
    std::ifstream in(stateFolder() + "commands.txt", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      size_t a = line.find('\t');
      size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
      if (b != std::string::npos && line.compare(0, a, service) == 0) lines.push_back(line.substr(b + 1));
    }
    return lines;
  }
  // The n-th message (from 1) that the messenger accepted, as un-stuffed.
  std::string Stored(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "stored/%04d.eml", n);
    return std::filesystem::exists(stateFolder() + name) ? ReadFile(stateFolder() + name) : std::string();
  }
  std::string StoredEnvelope(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "stored/%04d.json", n);
    return std::filesystem::exists(stateFolder() + name) ? ReadFile(stateFolder() + name) : std::string();
  }
  // The deletions: "user<TAB>number<TAB>date" lines.
  std::string Deleted() const {
    const std::string file = stateFolder() + "deleted.txt";
    return std::filesystem::exists(file) ? ReadFile(file) : std::string();
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int pop3Port_ = 0;
  int smtpPort_ = 0;
  std::string problem_;
};

}  // namespace velora::test
