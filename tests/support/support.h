// Shared test fixtures: fresh temporary folders and start folders, a test
// PKI made once per test program, and running the built program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pki/certinfo.h"
#include "pki/testpki.h"

namespace velora::test {

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder's path with a trailing "/".
  const std::string& path() const { return path_; }
  // path() + name
  std::string file(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

// A fresh start folder: sets VELORA_HOME for its lifetime, restores it after.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Folder holding `MakeTestPKI` output for the default test organisations
// (password "test"), made once per build tree and shared by every test
// program. Tests must not change the files in it.
const std::string& SharedTestPki();

// A PKCS#12 file of the shared test PKI (e.g. "sunrise.sign.p12"), read once
// per test program.
const TvlCertificate& TestPkiCertificate(const std::string& p12);
// The shared test PKI's CA with its key, to issue further certificates.
const KeyAndCert& TestPkiCA();

// Signers issued by the shared test PKI's CA for "Sunrise Pathology
// 8003621234567892" (1024-bit keys), for the checks that judge a signer by
// its key usage and its chain.
struct TestSigners {
  KeyAndCert encipherOnly;    // keyEncipherment only: may not sign
  KeyAndCert intermediate;    // a CA below the test CA (keyCertSign, cRLSign)
  KeyAndCert issuedBelow;     // digitalSignature, issued by `intermediate`
  KeyAndCert nonRepudiation;  // nonRepudiation only
};
TestSigners MakeTestSigners();

// Adds "AllowPrivateEndpoints=1" to home's velora.settings (made when
// missing, other lines kept): for start folders whose nodes answer each other
// on loopback, where transport responses are otherwise refused.
void AllowPrivateEndpoints(const std::string& home);

// Writes bytes to a file, creating its folder; fails the test on error.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// What a command printed and how it ended.
struct RunResult {
  int exitCode = -1;  // -1 when it did not exit normally (or did not start)
  std::string output;
};

// Runs a command line through the shell and captures what it writes to
// stdout (redirect stderr in the line to have it too).
RunResult RunCommand(const std::string& commandLine);

// The built `velora` program of this build tree.
std::string VeloraBinary();
// Runs the built program with the arguments (shell text); stdout and stderr
// are captured together.
RunResult Velora(const std::string& arguments);
// Starts the built program with the arguments in a child process, its stdout
// and stderr written to outputFile; the child's process id (-1 when fork
// failed). The caller waits for it.
pid_t StartVelora(const std::vector<std::string>& arguments, const std::string& outputFile);

// A port on loopback that nothing listens on (free when asked, so a test can
// also give it to a server of its own).
int FreeLoopbackPort();
// Sends the request to 127.0.0.1:port, closes the sending side and returns
// all the server answers (read with a 5-second timeout); "connect failed"
// when nothing listens.
std::string LoopbackExchange(int port, const std::string& request);

}  // namespace velora::test
