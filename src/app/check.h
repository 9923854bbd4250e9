// The configuration test of a start folder before a node starts on it: what
// `velora check` prints and what `velora run` insists on. It reads only; it
// changes no file.
//
// Looked at, one problem per finding:
//   settings       velora.settings: every line a name=value line, names the
//                  node knows (others are warnings: they have no effect), a
//                  value of the right kind and range for each
//   servers file   velora.servers: name=value lines, endpoint names and ports
//                  unique, ports whole numbers 1 to 65535, BindAddress an IP
//                  address, ProfileName a profile of the folder
//   profiles       every "*.yri": readable, with its signing, encryption and
//                  TLS certificates loaded with their private keys, in date
//                  (a warning within CertificateWarningDays), of a key usage
//                  that suits their purpose, and naming the HPI-O of the
//                  profile's record; its endpoint addresses https URLs
//   trust          certs/vlCertTrust.pem readable and not empty
//   recipients     the other ACI records of aci/: an encryption certificate
//                  that reads and is in date, its HPI-O the record's, the
//                  delivery URL an https URL (warnings: a bad recipient stops
//                  only the documents for it)
//   permissions    the start folder and its private folders (certs, aci, the
//                  mailbox, outbound and delivery folders, logs) not writable
//                  by every user (an error) nor readable by every user (a
//                  warning); files with secrets (settings, profiles, own ACI
//                  records, PKCS#12 copies) not readable by every user (an
//                  error)
//
// The profiles are opened read-only from the start folder named by
// VELORA_HOME, whose settings hold the passphrase of their records: point it
// at the folder first. Main thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace velora {

// The verdict; its number is the exit code of `velora check`.
enum class TvlCheckLevel { Ok = 0, Warning = 1, Error = 2 };

struct TvlCheckProblem {
  TvlCheckLevel level = TvlCheckLevel::Warning;
  std::string text;  // one line, without the "error: " or "warning: " in front
};

struct TvlCheckReport {
  std::string home;  // with a trailing "/"
  std::vector<TvlCheckProblem> problems;  // in the order found
  int errors = 0;
  int warnings = 0;
  TvlCheckLevel level = TvlCheckLevel::Ok;  // the worst problem
};

// Tests the start folder home (see above) at now (seconds since the epoch;
// 0: the system clock). A folder that is not a start folder gives the one
// error "not a start folder: DIR". Never throws for what it finds.
TvlCheckReport CheckConfiguration(const std::string& home, std::int64_t now = 0);

// "error: <text>" or "warning: <text>".
std::string CheckLine(const TvlCheckProblem& problem);
// One line per problem, then the count ("... is OK" when there is none).
std::string CheckText(const TvlCheckReport& report);
// The same as one JSON object.
std::string CheckJson(const TvlCheckReport& report);

// What `velora run` does first: writes every problem line to out and, when
// there are errors, a closing line saying that nothing starts; false then.
bool ConfigurationAllowsStart(const std::string& home, std::ostream& out);

}  // namespace velora
