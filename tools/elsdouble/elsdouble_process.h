// Runs the Endpoint Location Service double (elsdouble.py) as a child process:
// starts it on a free loopback port, waits for it to listen, and stops it
// when the object goes. Header-only; used by the client and command-line
// tests and by the demo.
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

class ElsDoubleProcess {
 public:
  struct Options {
    std::string pkiDir;        // test PKI folder: ca.pem and harbour.tls.pem/.key.pem
    std::string store;         // the JSON file of interactions
    std::string fault = "none";
    std::string certOverride;  // PEM file replacing every certRef value listed
    std::string recordFile;    // one JSON line per request
    double slowSeconds = 0;    // for "slow": how long before the reply
    std::string files;         // folder served at GET /files/<name>
    std::string python;        // the interpreter; empty: /usr/bin/python3 or python3
  };

  ElsDoubleProcess() = default;
  ~ElsDoubleProcess() { Stop(); }
  ElsDoubleProcess(const ElsDoubleProcess&) = delete;
  ElsDoubleProcess& operator=(const ElsDoubleProcess&) = delete;

  // The double's script, found beside the source tree.
  static std::string Script() { return std::string(VELORA_SOURCE_DIR) + "/tools/elsdouble/elsdouble.py"; }

  // Starts the double; false with SkipReason() when it cannot run here
  // (python3, xmllint or the ELS schemas missing) or Error() when it
  // failed otherwise.
  bool Start(const Options& options, const std::string& errorFile) {
    // The system interpreter when there is one: version-manager shims on the
    // search path can take seconds to start.
    const std::string python = !options.python.empty()                    ? options.python
                               : ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3"
                                                                         : "python3";
    std::vector<std::string> args = {python, Script(),
                                     "--cert", options.pkiDir + "harbour.tls.pem",
                                     "--key", options.pkiDir + "harbour.tls.key.pem",
                                     "--ca", options.pkiDir + "ca.pem",
                                     "--store", options.store,
                                     "--fault", options.fault};
    if (!options.certOverride.empty()) args.insert(args.end(), {"--cert-override", options.certOverride});
    if (!options.recordFile.empty()) args.insert(args.end(), {"--record", options.recordFile});
    if (!options.files.empty()) args.insert(args.end(), {"--files", options.files});
    if (options.slowSeconds > 0) {
      args.insert(args.end(), {"--slow-seconds", std::to_string(options.slowSeconds)});
    }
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
    return Fail("the ELS double did not start: " + text.str());
  }

  int Port() const { return port_; }
  std::string Url(const std::string& path = "/els") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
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

// The lines of a record file the double wrote.
inline std::vector<std::string> ElsDoubleRecords(const std::string& recordFile) {
  std::vector<std::string> lines;
  std::ifstream in(recordFile);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace velora::test
