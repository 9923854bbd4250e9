// Runs the HI Service double (hidouble.py) as a child process for a test:
// starts it on a free loopback port, waits for it to listen, and stops it
// when the object goes. Header-only; used by the client, integration and
// command-line tests.
#pragma once

#include <string>
#include <vector>

#include "../scriptdouble.h"

namespace velora::test {

class HiDoubleProcess {
 public:
  struct Options {
    std::string pkiDir;        // test PKI folder: ca.pem and harbour.tls.pem/.key.pem
    std::string scenario = "found";
    std::string hpios;         // comma-separated HPI-Os a found search reports
    std::string recordFile;    // one JSON line per request
    double silentSeconds = 0;  // for "silent": how long to stay silent
  };

  HiDoubleProcess() = default;
  HiDoubleProcess(const HiDoubleProcess&) = delete;
  HiDoubleProcess& operator=(const HiDoubleProcess&) = delete;

  // The double's script, found beside the source tree.
  static std::string Script() { return std::string(VELORA_SOURCE_DIR) + "/tools/hidouble/hidouble.py"; }

  // Starts the double; false with SkipReason() when it cannot run here
  // (python3, xmlsec1, xmllint or the HI schemas missing) or Error() when it
  // failed otherwise.
  bool Start(const Options& options, const std::string& errorFile) {
    const std::string python = ScriptDoubleProcess::Python();
    std::vector<std::string> args = {python, Script(),
                                     "--cert", options.pkiDir + "harbour.tls.pem",
                                     "--key", options.pkiDir + "harbour.tls.key.pem",
                                     "--ca", options.pkiDir + "ca.pem",
                                     "--scenario", options.scenario};
    if (!options.hpios.empty()) args.insert(args.end(), {"--hpios", options.hpios});
    if (!options.recordFile.empty()) args.insert(args.end(), {"--record", options.recordFile});
    if (options.silentSeconds > 0) {
      args.insert(args.end(), {"--silent-seconds", std::to_string(options.silentSeconds)});
    }
    return process_.Launch(std::move(args), errorFile, "HI Service double");
  }

  int Port() const { return process_.Port(); }
  std::string Url(const std::string& path = "/hi") const {
    return "https://127.0.0.1:" + std::to_string(Port()) + path;
  }
  const std::string& SkipReason() const { return process_.SkipReason(); }
  const std::string& Error() const { return process_.Error(); }
  void Stop() { process_.Stop(); }

 private:
  ScriptDoubleProcess process_;
};

// The lines of a record file the double wrote.
inline std::vector<std::string> HiDoubleRecords(const std::string& recordFile) { return DoubleRecordLines(recordFile); }

}  // namespace velora::test
