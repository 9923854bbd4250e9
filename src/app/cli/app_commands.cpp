// Start folder commands: init, demo.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "app/cli/cli.h"
#include "app/controller.h"
#include "app/demojourney.h"
#include "app/installdata.h"
#include "common/common.h"
#include "common/mainthread.h"
#include "soap/payload.h"
#include "identity/aci.h"
#include "identity/teststart.h"
#include "pki/testpki.h"

namespace velora::cli {
namespace {

// Points VELORA_HOME at dir (created when missing) for the rest of the run.
void UseHome(const std::string& dir) {
  // The folder is created first so that everything written later under VELORA_HOME has a place to
  // go. setenv with 1 replaces any VELORA_HOME already in the environment.
  std::filesystem::create_directories(dir);
  // lexically_normal drops "." and ".." segments, so "./a/../h" becomes an absolute path ending in
  // "/h". The exported value stays right even if the working directory changes later.
  std::string absolute = std::filesystem::absolute(dir).lexically_normal().string();
  ::setenv("VELORA_HOME", absolute.c_str(), 1);
}

// "force" is the only switch; --home takes a value. Positional arguments are rejected.
int Init(const std::vector<std::string>& argv) {
  Args args(argv, {"force"});
  if (!args.error().empty()) return UsageError("init", args.error());
  if (!args.positional().empty()) return UsageError("init", "unexpected argument " + args.positional()[0]);
  // --home is exported before StartDir is read, so the folder given is the one that gets written
  // to.
  if (auto home = args.get("home")) UseHome(*home);
  std::string start = StartDir();
  std::vector<std::string> written = InstallDefaultData(start, args.has("force"));
  // The passphrase entry is added to the list only when EnsureInstallationPassphrase reports that
  // it wrote one, so the printed count covers it too.
  if (EnsureInstallationPassphrase(start)) written.emplace_back("velora.settings (a new ACI passphrase)");
  // The three folders are created even when no data file was written, for example on a second run
  // without --force.
  ForceDirectories(defaultCertsFolder());
  ForceDirectories(defaultLogFolder());
  ForceDirectories(defaultInterfacesFolder());
  std::cout << "Start folder " << start << ": " << written.size() << " file(s) written\n";
  for (const auto& f : written) std::cout << "  " << f << "\n";
  return kExitOk;
}

// A static registration, so the command is in Registry() before the command line is dispatched.
CommandRegistration init({"init", "lay out a start folder with the default installation data",
                          "usage: velora init [--home DIR] [--force]\n\n"
                          "Writes the default installation data (interfaces file, templates,\n"
                          "data types, service categories, web page) into the start folder\n"
                          "(DIR, else $VELORA_HOME, else the program's folder) and creates its\n"
                          "folders. Existing files are kept unless --force is given. A new start\n"
                          "folder (no profiles or ACI records yet) gets a random passphrase of its\n"
                          "own for the protected block of its ACI records, in velora.settings\n"
                          "(readable by its owner only).\n",
                          Init});

// A pathology result of the kind the clinical software drops into the outbound folder.
constexpr const char* kSampleResult =
    "MSH|^~\\&|SUNRISE|Sunrise Pathology^8003621234567892^HPIO|HARBOUR|Harbour Medical "
    "Practice^8003629900000015^HPIO|20121225103015||ORU^R01|MSG00001|P|2.3.1\r"
    "PID|1||123456^^^SUNRISE||CITIZEN^JANE||19700101|F\r"
    "OBR|1||LAB-1|FBC^Full blood count|||20121225080000\r"
    "OBX|1|NM|HB^Haemoglobin||135|g/L|115-165||||F\r";

// Seals the sample result from the first organisation for the second and opens
// it again with the second's certificates, as sender and receiver will.
// Returns false when the content delivered differs from the document.
bool SealAndOpenSample(TfrmVLClient& controller, std::ostream& out) {
  // With fewer than two profiles the sample is skipped and counted as a success. The two profiles
  // are then chosen by the fixed names "sunrise" and "harbour", whatever names the list holds.
  auto names = controller.ProfileNames();
  if (names.size() < 2) return true;
  TvlProfileManager& profiles = controller.Profiles();
  profiles.SelectProfileByName("sunrise");
  uvlCredentials* sender = profiles.getCredentials();
  profiles.SelectProfileByName("harbour");
  uvlCredentials* receiver = profiles.getCredentials();
  // A profile without credentials also skips the sample and returns true rather than a failure.
  if (sender == nullptr || receiver == nullptr) return true;
  // The receiver's credentials are pointed at the profile manager's trust store before the payload
  // is opened.
  receiver->TrustCertPointer = &profiles.TrustStore();

  std::istringstream document(kSampleResult);
  std::string sealed = getEncryptedPayloadMessage(document, *sender, *receiver);
  out << "Sealed an HL7 result from sunrise for harbour: " << sealed.size()
      << " bytes of signed, then encrypted payload\n";
  // getDecryptedPayload takes a whole message, so the sealed payload is wrapped as the body of a
  // SOAP 1.2 envelope.
  std::string message = "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>" +
                        sealed + "</env:Body></env:Envelope>";
  std::ostringstream opened;
  std::string result = getDecryptedPayload(message, *receiver, opened);
  out << "Opened it with harbour's encryption certificate:\n";
  // Only the report lines with these four prefixes are echoed; the rest of result is dropped.
  for (const auto& line : SplitLines(result)) {
    if (StartsText(line, "PayLoad=") || StartsText(line, "SIGNER.IDENTIFIER") ||
        StartsText(line, "ERROR") || StartsText(line, "isSigned")) {
      out << "  " << line << "\n";
    }
  }
  // Byte-for-byte comparison, including the "\r" segment ends of the HL7 text.
  bool same = opened.str() == kSampleResult;
  out << (same ? "The delivered content matches the document byte for byte\n"
               : "The delivered content DIFFERS from the document\n");
  return same;
}

int Demo(const std::vector<std::string>& argv) {
  Args args(argv, {"keep"});
  if (!args.error().empty()) return UsageError("demo", args.error());
  // mkdtemp replaces the six X's inside pattern's own buffer. So on success pattern names the
  // folder it created, which is readable by its owner only.
  std::string pattern = DefaultTempFolder() + "velora-demo-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Failure("demo", "cannot create a temporary folder");
  // The trailing "/" lets later paths be joined by plain concatenation, as in home + "testpki".
  std::string home = pattern + "/";
  UseHome(home);
  std::cout << "Demo start folder: " << home << "\n";
  InstallDefaultData(home);
  EnsureInstallationPassphrase(home);
  std::cout << "Making a test PKI in " << home << "testpki/\n";
  // The test PKI has to exist before MakeTestStartFolder, which is given its path for each
  // organisation.
  MakeTestPKI(home + "testpki", DefaultTestOrganisations());
  for (const auto& org : DefaultTestOrganisations()) {
    std::string user = MakeTestStartFolder(home, org, home + "testpki");
    std::cout << "Organisation " << org.name << " (HPI-O " << org.hpio << "): profile " << org.mailbox
              << ".yri, mailbox " << user << "\n";
  }

  EventLoop loop;
  TvlFrontEnd frontEnd;
  frontEnd.onLogLine = [](const std::string& line) { std::cout << line << "\n"; };
  frontEnd.onStatus = [](const TvlStatusTexts& s) { std::cout << "[status] " << s.statusLine << "\n"; };
  int rc = kExitOk;
  {
    TfrmVLClient controller(loop, frontEnd);
    controller.FormCreate();
    for (const auto& name : controller.ProfileNames()) {
      // Each profile is selected in turn, so the last one listed stays selected.
      controller.Profiles().SelectProfileByName(name);
      uvlCredentials* credentials = controller.getCredentials();
      if (credentials == nullptr) continue;
      std::cout << "Profile " << name << ": signing certificate "
                << (credentials->SigningCertificate().isLoaded ? "loaded" : "NOT loaded")
                << ", encryption certificate "
                << (credentials->EncryptionCertificate().isLoaded ? "loaded" : "NOT loaded")
                << ", TLS certificate " << (credentials->TLSCertificate().isLoaded ? "loaded" : "NOT loaded")
                << "\n";
    }
    if (!SealAndOpenSample(controller, std::cout)) rc = kExitFailure;
    // The demo journey runs only when the seal-and-open check succeeded.
    if (rc == kExitOk && RunDemoJourney(home, home + "testpki", loop, std::cout) != 0) rc = kExitFailure;
    controller.FormCloseQuery();
  }
  if (!args.has("keep")) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing, and it leaves rc unchanged.
    std::filesystem::remove_all(home, ec);
  } else {
    std::cout << "Kept " << home << "\n";
  }
  return rc;
}

CommandRegistration demo({"demo",
                          "start the node in a fresh temporary start folder with two test organisations",
                          "usage: velora demo [--keep]\n\n"
                          "Lays out a fresh temporary start folder, starts the node and prints\n"
                          "each step and the event log. --keep leaves the folder in place.\n",
                          Demo});

}  // namespace
}  // namespace velora::cli
