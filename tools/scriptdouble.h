// Runs a test double written in Python as a child process: starts it with
// its arguments, waits for its "LISTENING <port>" line, and stops it when
// the object goes. Header-only; the doubles' own launchers build their
// arguments and use this.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velora::test {

class ScriptDoubleProcess {
 public:
  ScriptDoubleProcess() = default;
  ~ScriptDoubleProcess() { Stop(); }
  ScriptDoubleProcess(const ScriptDoubleProcess&) = delete;
  ScriptDoubleProcess& operator=(const ScriptDoubleProcess&) = delete;

  // The system interpreter when there is one: version-manager shims on the
  // search path can take seconds to start.
  static std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

  // Runs args (the interpreter first) with its errors in errorFile. False
  // with SkipReason() when the double cannot run here (it exits 3, or the
  // interpreter is missing), or with Error() when it failed otherwise; name
  // says which double in that error.
  bool Launch(std::vector<std::string> args, const std::string& errorFile, const std::string& name) {
    // Everything the child needs is made before the fork: only
    // async-signal-safe calls run between fork and exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Fail("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) return Fail("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      if (err >= 0) ::dup2(err, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (err >= 0) ::close(err);
    ::close(out[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[256];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("LISTENING ", 0) == 0) {
      port_ = std::stoi(line.substr(10));
      return true;
    }
    int status = 0;
    Stop(&status);
    std::ifstream errors(errorFile);
    std::stringstream text;
    text << errors.rdbuf();
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127)) {
      skip_ = WEXITSTATUS(status) == 127 ? "python3 not found" : text.str();
      return false;
    }
    return Fail("the " + name + " did not start: " + text.str());
  }

  int Port() const { return port_; }
  const std::string& SkipReason() const { return skip_; }
  const std::string& Error() const { return error_; }

  void Stop(int* status = nullptr) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int s = 0;
    ::waitpid(pid_, &s, 0);
    if (status != nullptr) *status = s;
    pid_ = -1;
  }

 private:
  bool Fail(const std::string& message) {
    error_ = message;
    return false;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string skip_;
  std::string error_;
};

// The lines of a record file a double wrote, one request a line.
inline std::vector<std::string> DoubleRecordLines(const std::string& recordFile) {
  std::vector<std::string> lines;
  std::ifstream in(recordFile);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace velora::test
