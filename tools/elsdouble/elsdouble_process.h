// Runs the Endpoint Location Service double (elsdouble.py) as a child process:
// starts it on a free loopback port, waits for it to listen, and stops it
// when the object goes. Header-only; used by the client and command-line
// tests and by the demo.
#pragma once

#include <string>
#include <vector>

#include "../scriptdouble.h"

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
  ElsDoubleProcess(const ElsDoubleProcess&) = delete;
  ElsDoubleProcess& operator=(const ElsDoubleProcess&) = delete;

  // The double's script, found beside the source tree.
  static std::string Script() { return std::string(VELORA_SOURCE_DIR) + "/tools/elsdouble/elsdouble.py"; }

  // Starts the double; false with SkipReason() when it cannot run here
  // (python3, xmllint or the ELS schemas missing) or Error() when it
  // failed otherwise.
  bool Start(const Options& options, const std::string& errorFile) {
    const std::string python = !options.python.empty() ? options.python : ScriptDoubleProcess::Python();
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
    return process_.Launch(std::move(args), errorFile, "ELS double");
  }

  int Port() const { return process_.Port(); }
  std::string Url(const std::string& path = "/els") const {
    return "https://127.0.0.1:" + std::to_string(Port()) + path;
  }
  const std::string& SkipReason() const { return process_.SkipReason(); }
  const std::string& Error() const { return process_.Error(); }
  void Stop() { process_.Stop(); }

 private:
  ScriptDoubleProcess process_;
};

// The lines of a record file the double wrote.
inline std::vector<std::string> ElsDoubleRecords(const std::string& recordFile) { return DoubleRecordLines(recordFile); }

}  // namespace velora::test
