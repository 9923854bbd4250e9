// A sending node for tests: a fresh start folder with the installation data,
// the profile "harbour" (Harbour Medical Practice, test PKI certificates), the
// receiver "lab@sunrise.example" (Sunrise Pathology) and the test CA as the
// certificate of trust; plus a runner for the scriptable SMD peer.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/mailbox.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "client/setup.h"
#include "common/common.h"
#include "common/constants.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "pki/truststore.h"
#include "soap/templates.h"
#include "support.h"
#include "testprofiles.h"
#include "xml/datatypes.h"

namespace velora::test {

// Default category list for AddReceiver, so a receiver added without categories accepts the
// documents HL7Result builds.
inline constexpr const char* kHL7Category = kTestHL7Category;
// Sixteen digits; the tests use it as a document-name prefix and an .aci name prefix.
inline constexpr const char* kReceiverHpio = "8003621234567892";
inline constexpr const char* kSenderHpio = "8003629900000015";

// An HL7 v2.3.1 ORU result (CR segment ends), MSH-6 as given.
inline std::string HL7Result(const std::string& receivingFacility = "SUNRISE",
                             const std::string& version = "2.3.1") {
  // receivingFacility becomes MSH-6 (right after the MSH-5 value SUNRISE) and version becomes
  // MSH-12; every segment ends with a bare CR and no LF.
  return "MSH|^~\\&|HARBOUR|HARBOUR MEDICAL|SUNRISE|" + receivingFacility +
         "|20260301120000||ORU^R01|MSG0001|P|" + version + "|||||AUS\r"
         "PID|1||123456^^^HARBOUR^MR||CITIZEN^JOHN||19700101|M\r"
         "OBR|1||LAB1|FBC^Full blood count|||20260301\r"
         "OBX|1|NM|HB^Haemoglobin||140|g/L|130-180||||F\r";
}

// Sets both the access and the modification time (the two timespec entries) to now minus
// secondsAgo, so 60 makes a file look a minute old; the file must already exist.
inline void SetMtime(const std::string& path, time_t secondsAgo) {
  const time_t t = ::time(nullptr) - secondsAgo;
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Each test gets its own start folder; SetUp builds the profile and trust, and Profile() opens the
// profile lazily on first use.
class SendingNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed data is copied first because every later step reads files from it, starting
    // with service.categories.txt.
    std::filesystem::copy(std::string(VELORA_SOURCE_DIR) + "/data", home.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    LoadServiceCategories(home.path() + "service.categories.txt");
    pki = SharedTestPki();
    // The profile's own endpoint points at port 9, where nothing listens.
    TProfileSetup setup = TestProfileSetup(home.path(), "harbour", "https://127.0.0.1:9/trd");
    CreateProfile(setup);
    AddTrust(pki + "ca.pem");
    templates = LoadInstalledTemplates(dictionary);
    // Opened only after AddTrust, so the store reads the trust file with the test CA already in
    // it.
    trust.Open(defaultTrustFile());
  }

  // Clock lambdas in tests capture locals or this; clearing the clock here keeps it from being
  // called after the test's objects are gone.
  void TearDown() override { SetClientClock(nullptr); }

  // Writes the receiver's record (mailbox lab@sunrise.example unless given).
  std::string AddReceiver(const std::string& url, std::vector<std::string> categories = {kHL7Category},
                          const std::string& mailbox = "lab@sunrise.example", const std::string& encPem = "") {
    // An empty encPem keeps the setup's default encryption certificate; the result of AddRecipient
    // is passed back unchanged.
    TRecipientSetup r = TestRecipientSetup(home.path(), "harbour", "sunrise", url);
    r.mailbox = mailbox;
    if (!encPem.empty()) r.encCert = encPem;
    r.categories = std::move(categories);
    return AddRecipient(r);
  }

  // The sending profile, opened as `velora send` opens it.
  tlegacyVeloraProfile& Profile() {
    // Created once per test; the profile keeps a pointer to the member trust, and because profile
    // is declared after trust it is destroyed first, so the pointer never dangles.
    if (!profile) {
      profile = std::make_unique<tlegacyVeloraProfile>(home.path(), "harbour", false);
      profile->ACI->LoadCertificates();
      profile->ACI->Credentials.TrustCertPointer = &trust;
    }
    return *profile;
  }

  // Drops a document into the outbound folder, modified secondsAgo.
  std::string Drop(const std::string& name, const std::string& content, time_t secondsAgo = 60) {
    // Goes through Profile(), so a drop before any other call opens the profile.
    const std::string path = OutboundFolder(Profile()) + name;
    WriteFile(path, content);
    SetMtime(path, secondsAgo);
    return path;
  }

  // Lists only *.xml files in the profile's outbox queue, one per queued message.
  std::vector<std::string> Records() { return ListQueueFiles(OutboxQueueFolder(Profile()), "*.xml"); }

  ScopedHome home;
  std::string pki;
  TvlSOAPDataTypes dictionary;
  std::unique_ptr<TSOAPMessageInterface> templates;
  TvlTrustStore trust;
  std::unique_ptr<tlegacyVeloraProfile> profile;
};

// The scriptable SMD peer (tools/smdpeer/smdpeer.py) as the receiver's
// endpoint, with the receiver's TLS certificate, requiring client
// certificates of the test CA. Skips the test when python3, xmllint or
// xmlsec1 is missing.
class SmdPeer {
 public:
  // When a tool or the schemas are missing, the constructor returns early with missing_ set, pid_
  // at -1 and port_ at 0; callers check missing() to skip.
  SmdPeer(const std::string& pki, const std::string& recordDir, const std::string& script,
          const std::string& expectTo = "") {
    for (const char* tool : {"python3", "xmllint", "xmlsec1", "openssl"}) {
      if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
        missing_ = tool;
        return;
      }
    }
    // The schemas are looked up beside the source folder, in its parent.
    const std::string schemas = std::string(VELORA_SOURCE_DIR) + "/../shared/schemas/smd";
    if (!DirectoryExists(schemas)) {
      missing_ = "the published SMD schemas (" + schemas + ")";
      return;
    }
    record_ = IncludeTrailingPathDelimiter(recordDir);
    int out[2];
    // A failed pipe also returns early, but with missing_ empty and port_ still 0.
    if (::pipe(out) != 0) return;
    std::vector<std::string> args = {"python3",
                                     std::string(VELORA_SOURCE_DIR) + "/tools/smdpeer/smdpeer.py",
                                     "--cert", pki + "sunrise.tls.pem",
                                     "--key", pki + "sunrise.tls.key.pem",
                                     "--ca", pki + "ca.pem",
                                     "--record", recordDir,
                                     "--script", script,
                                     "--schemas", schemas,
                                     "--open-key", pki + "sunrise.enc.key.pem",
                                     "--trust", pki + "ca.pem",
                                     "--max-seconds", "90"};
    if (!expectTo.empty()) {
      args.push_back("--expect-to");
      args.push_back(expectTo);
    }
    // In the child, stdout is replaced by the pipe's write end so the peer's first line reaches
    // the parent; _exit(127) runs only if execvp fails.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Only the first line is read; fgets blocks until the peer prints it or closes stdout, and any
    // text not starting with "PORT <n>" leaves port_ at 0.
    FILE* in = ::fdopen(out[0], "r");
    char line[128] = {0};
    if (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
      if (std::sscanf(line, "PORT %d", &port_) != 1) port_ = 0;
    }
    if (in != nullptr) std::fclose(in);
  }
  // Only a parent that forked successfully signals and reaps the child; waitpid keeps the peer
  // from lingering as a zombie.
  ~SmdPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Copies would both signal and wait on the same pid.
  SmdPeer(const SmdPeer&) = delete;
  SmdPeer& operator=(const SmdPeer&) = delete;

  const std::string& missing() const { return missing_; }
  int port() const { return port_; }
  // Built from port_, so a peer that never reported a port yields a URL with port 0.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/smd"; }
  // request-<n>.<ext> of the record folder; empty when absent.
  std::string Recorded(int n, const std::string& ext) const {
    // Requests are numbered by the peer as request-<n>; a missing file gives an empty string, not
    // an error.
    const std::string path = record_ + "request-" + std::to_string(n) + "." + ext;
    return FileExists(path) ? ReadFile(path) : std::string();
  }

 private:
  std::string missing_;
  std::string record_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace velora::test
