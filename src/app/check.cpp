/*
 * Checks a start folder's configuration and collects every problem in a TvlCheckReport instead of
 * stopping at the first. CheckConfiguration runs the checks in a fixed order: settings, servers
 * file, each profile, trusted roots, recipient records, then permissions. Each check reports
 * through one TFindings, which cleans the text and keeps the error and warning counts and the
 * worst level in the report. The profile step fills the own-record paths and private folders that
 * the recipient and permission steps then read. CheckLine, CheckText and CheckJson render a
 * report, and ConfigurationAllowsStart prints one and refuses a start only on an error.
 */
#include "app/check.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "app/status.h"
#include "client/mailbox.h"
#include "client/setup.h"
#include "common/common.h"
#include "common/logger.h"
#include "gateway/gatewayprofile.h"
#include "identity/aci.h"
#include "identity/credentials.h"
#include "identity/profile.h"
#include "pki/certinfo.h"
#include "pki/truststore.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Findings

class TFindings {
 public:
  // Keeps a reference, so the report must outlive the TFindings that writes to it.
  explicit TFindings(TvlCheckReport& report) : report_(report) {}
  void Error(const std::string& text) { Add(TvlCheckLevel::Error, text); }
  void Warning(const std::string& text) { Add(TvlCheckLevel::Warning, text); }

 private:
  void Add(TvlCheckLevel level, const std::string& text) {
    std::string line;
    // Every control character and DEL becomes '?', so a value read from a file, such as one
    // holding a line break, stays on one report line.
    for (unsigned char c : text) line += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    report_.problems.push_back({level, line});
    (level == TvlCheckLevel::Error ? report_.errors : report_.warnings)++;
    // The level only ever rises, so the report keeps the worst level seen. The enum's integer
    // order must stay ok, warning, error, because CheckJson indexes its names by the same integer.
    if (static_cast<int>(level) > static_cast<int>(report_.level)) report_.level = level;
  }
  TvlCheckReport& report_;
};

// Name=value lines of a file with their line numbers; "#" and ";" lines
// are comments. Blocks are separated by empty lines.
struct TLine {
  int number = 0;
  std::string text;
};
// A run of blank lines opens only one new block, and comment lines are dropped without ending a
// block. For example, the lines "a=1", "", "", "#x", "b=2" give two blocks: [1: a=1] and [5: b=2].
// Line numbers count from 1.
std::vector<std::vector<TLine>> Blocks(const std::vector<std::string>& lines) {
  std::vector<std::vector<TLine>> blocks(1);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = Trim(lines[i]);
    if (line.empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    if (line[0] == '#' || line[0] == ';') continue;
    blocks.back().push_back({static_cast<int>(i + 1), line});
  }
  // Drops the last block if it is empty, so an empty or comments-only file gives no blocks at all.
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

// ---------------------------------------------------------------------------
// Settings

enum class TKind { Text, Whole, Number, Switch, Level };
struct TSettingRule {
  const char* name;
  TKind kind;
  // min and max are read only by the Whole and Number kinds; the other kinds leave them at 0.
  double min = 0;
  double max = 0;
};

// The settings the node reads, with the values each accepts.
const TSettingRule kSettings[] = {
    {"ACIPassphrase", TKind::Text},
    {"CertificateWarningDays", TKind::Whole, 0, 3650},
    {"QueueAgeWarningMinutes", TKind::Whole, 1, 525600},
    {"CycleStaleMinutes", TKind::Whole, 1, 525600},
    {"CurrentMessageExpiryTime", TKind::Number, 0.001, 87840},
    {"OutboundSettleSeconds", TKind::Number, 0, 86400},
    {"OutboundBatch", TKind::Whole, 1, 10000},
    {"ReceivedBatch", TKind::Whole, 1, 10000},
    {"MaxExchanges", TKind::Whole, 1, 256},
    {"MaxExchangesPerPeer", TKind::Whole, 1, 256},
    {"ExchangeTimeout", TKind::Number, 0.001, 3600},
    {"ServerMaxRequestMB", TKind::Whole, 1, 1024},
    {"RequestLogDays", TKind::Whole, 0, 36500},
    {"RequestLogMaxMB", TKind::Whole, 0, 1048576},
    {"GatewayTimeout", TKind::Whole, 1, 86400},
    {"MetricsPort", TKind::Whole, 1, 65535},
    {"MaxDocumentMB", TKind::Number, 1, 1024},
    {"ELSCacheHours", TKind::Number, 0, 87840},
    {"AllowPrivateEndpoints", TKind::Switch},
    {"SharedGroupAccess", TKind::Switch},
    {"LogLevel", TKind::Level},
};

std::string RangeText(const TSettingRule& rule) {
  std::ostringstream out;
  // Uses the stream's default number format, so the rule 0.001 to 87840 reads "0.001 to 87840".
  out << rule.min << " to " << rule.max;
  return out.str();
}

// Empty when the value suits the rule, else what is wrong with it.
std::string SettingProblem(const TSettingRule& rule, const std::string& value) {
  switch (rule.kind) {
    case TKind::Text:
      return value.empty() ? "is empty" : "";
    case TKind::Switch: {
      static const char* const kSwitches[] = {"0", "1", "-1", "true", "false", "yes", "no", "on", "off"};
      for (const char* s : kSwitches) {
        if (SameText(value, s)) return "";
      }
      return "must be on or off";
    }
    case TKind::Level:
      return LogLevelByName(value) ? "" : "must be error, warning, notice, info or debug";
    case TKind::Whole: {
      // A negative result from DigitsValue is reported as not a whole number, so the range check
      // below never sees a negative value.
      const int n = DigitsValue(value);
      if (n < 0) return "is not a whole number";
      if (n < rule.min || n > rule.max) return "must be " + RangeText(rule);
      return "";
    }
    case TKind::Number: {
      char* end = nullptr;
      // An empty value never reaches strtod. The whole text must be used up, so "12abc" stops at
      // 'a' and is refused. Texts that strtod accepts as infinity or NaN fail the isfinite test.
      const double n = value.empty() ? NAN : std::strtod(value.c_str(), &end);
      if (value.empty() || end == nullptr || *end != '\0' || !std::isfinite(n)) return "is not a number";
      if (n < rule.min || n > rule.max) return "must be " + RangeText(rule);
      return "";
    }
  }
  // Not reached for the five kinds; any other kind value is accepted as having no problem.
  return "";
}

void CheckSettings(const std::string& home, TFindings& f) {
  const std::string file = home + "velora.settings";
  // A start folder without a settings file gets no finding.
  if (!FileExists(file)) return;
  std::vector<std::string> lines;
  try {
    lines = ReadAnsiLines(file);
  } catch (const std::exception& e) {
    f.Error("velora.settings cannot be read: " + std::string(e.what()));
    return;
  }
  std::set<std::string> seen;
  for (const auto& block : Blocks(lines)) {
    for (const TLine& line : block) {
      const std::string where = "velora.settings line " + std::to_string(line.number) + ": ";
      if (line.text.find('=') == std::string::npos) {
        f.Warning(where + "not a name=value line: " + line.text);
        continue;
      }
      const std::string name = Trim(NameOf(line.text));
      const std::string value = Trim(ValueOf(line.text));
      const TSettingRule* rule = nullptr;
      for (const TSettingRule& r : kSettings) {
        // The loop has no break, but the names in kSettings differ even ignoring case, so at most
        // one rule matches.
        if (SameText(name, r.name)) rule = &r;
      }
      if (rule == nullptr) {
        f.Warning(where + "unknown setting " + name + " (it has no effect)");
        continue;
      }
      // Duplicates are found ignoring case through LowerCase. A repeated name is warned about and
      // its value is not checked.
      if (!seen.insert(LowerCase(name)).second) {
        f.Warning(where + name + " is set again; the first value counts");
        continue;
      }
      if (const std::string problem = SettingProblem(*rule, value); !problem.empty()) {
        // ACIPassphrase can only fail by being empty. It is reported as a warning that does not
        // repeat the value, while every other failing setting is an error that shows its value.
        const bool secret = SameText(name, "ACIPassphrase");
        (secret ? f.Warning(where + name + " " + problem + ": the built-in passphrase protects the records")
                : f.Error(where + name + "=" + value + ": " + problem));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Servers file

bool IsIpAddress(const std::string& text) {
  // Sixteen bytes holds an IPv6 address, the larger of the two forms inet_pton writes.
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool ProfileExists(const std::string& folder, const std::string& name) {
  if (!ValidProfileName(name)) return false;
  // A profile counts if its .yri file exists or if a mailbox profile opens. Any exception while
  // opening counts as not found.
  if (FileExists(folder + name + ".yri")) return true;
  try {
    return OpenMailboxProfile(folder, name) != nullptr;  // a gateway profile lives in its record
  } catch (const std::exception&) {
    return false;
  }
}

void CheckServers(const std::string& home, TFindings& f) {
  const std::string file = home + "velora.servers";
  if (!FileExists(file)) return;
  std::vector<std::string> lines;
  try {
    lines = ReadAnsiLines(file);
  } catch (const std::exception& e) {
    f.Error("velora.servers cannot be read: " + std::string(e.what()));
    return;
  }
  static const char* const kKeys[] = {"Name", "Port", "ProfileName", "ProfileFolder", "BindAddress", "StartStatus"};
  std::map<std::string, int> names;
  std::map<int, std::string> ports;
  int n = 0;
  for (const auto& block : Blocks(lines)) {
    // n counts blocks from 1, so an endpoint without a Name is called "#2" and so on.
    ++n;
    std::vector<std::string> values;
    for (const TLine& line : block) {
      const std::string at = "velora.servers line " + std::to_string(line.number) + ": ";
      if (line.text.find('=') == std::string::npos) {
        f.Error(at + "not a name=value line: " + line.text);
        continue;
      }
      bool known = false;
      for (const char* key : kKeys) known = known || SameText(Trim(NameOf(line.text)), key);
      // Unknown keys are only warned about and still go into values; ValueFor looks up only the
      // keys it is asked for.
      if (!known) f.Warning(at + "unknown key " + Trim(NameOf(line.text)) + " (it has no effect)");
      values.push_back(line.text);
    }
    std::string name = Trim(ValueFor(values, "Name"));
    const std::string who = "velora.servers endpoint " + (name.empty() ? "#" + std::to_string(n) : name) + ": ";
    // The post-increment is 1 only on the second endpoint with a name, so three endpoints sharing
    // a name give one error. Names are compared case-sensitively by the map.
    if (!name.empty() && names[name]++ == 1) f.Error(who + "a second endpoint has this name");

    const std::string portText = Trim(ValueFor(values, "Port"));
    const int port = DigitsValue(portText);
    if (portText.empty()) {
      f.Warning(who + "no Port; 21443 is used");
    } else if (port < 1 || port > 65535) {
      f.Error(who + "Port=" + portText + " must be a port number 1 to 65535");
    } else if (!ports.emplace(port, who).second) {
      f.Error(who + "port " + portText + " is taken by " + ports[port].substr(0, ports[port].size() - 2));
    }

    std::string folder = Trim(ValueFor(values, "ProfileFolder"));
    if (folder.empty()) {
      folder = home;
    } else if (!DirectoryExists(folder)) {
      f.Error(who + "ProfileFolder " + folder + " is not a folder");
      // A missing ProfileFolder skips the remaining checks for this endpoint, because the profile
      // lookup needs a real folder.
      continue;
    }
    folder = IncludeTrailingPathDelimiter(folder);
    const std::string profile = Trim(ValueFor(values, "ProfileName"));
    if (profile.empty()) {
      f.Error(who + "no ProfileName");
    } else if (SameText(profile, "default") || !ProfileExists(folder, profile)) {
      f.Error(who + "ProfileName " + profile + " is not a profile of " + folder);
    }
    const std::string bind = Trim(ValueFor(values, "BindAddress"));
    if (!bind.empty() && !IsIpAddress(bind)) f.Error(who + "BindAddress " + bind + " is not an IP address");
    const std::string start = Trim(ValueFor(values, "StartStatus"));
    if (!start.empty() && !SameText(start, "Active") && !SameText(start, "Disabled") && !SameText(start, "Paused") &&
        !SameText(start, "Idle")) {
      f.Warning(who + "StartStatus " + start + " is not Active, Paused, Idle or Disabled");
    }
  }
}

// ---------------------------------------------------------------------------
// Certificates and addresses

// An absolute https URL with a host and, when given, a port 1 to 65535.
bool HttpsUrl(const std::string& url) {
  if (url.size() < 9 || !SameText(url.substr(0, 8), "https://") || !ValidEndpointUrl("https://" + url.substr(8))) {
    return false;
  }
  std::string authority = url.substr(8, url.find_first_of("/?#", 8) == std::string::npos
                                            ? std::string::npos
                                            : url.find_first_of("/?#", 8) - 8);
  // Uses rfind, so only the text after the last '@' counts as host and port.
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  std::string port;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    hasPort = !rest.empty();
    if (hasPort) port = rest.substr(1);
  } else if (const size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    hasPort = true;
  }
  if (host.empty()) return false;
  if (hasPort) {
    const int p = DigitsValue(port);
    if (p < 1 || p > 65535) return false;
  }
  return true;
}

// Converts epoch seconds to a UTC date, e.g. 0 gives "1970-01-01". Sixteen bytes fit the ten
// characters and the terminating NUL.
std::string UtcDay(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The HPI-O a certificate names; empty when it names none.
std::string CertificateHpio(TvlCredential& credential) {
  // Calls SetCertificateCredentials on the credential before reading its Identifier, so the
  // caller's credential may be changed.
  SetCertificateCredentials(credential);
  return credential.Identifier.IdentifierType == hirHPIO ? credential.Identifier.identifier : std::string();
}

// A missing certificate gives one error and ends the check. Otherwise expiry, key pairing, key
// usage and HPI-O match each add their own finding.
void CheckOwnCertificate(const std::string& who, const char* kind, TvlCredential& credential,
                         const std::string& hpio, const TvlStatusOptions& options, TFindings& f) {
  const std::string what = who + ": the " + kind + " certificate";
  X509* cert = credential.Certificate();
  if (cert == nullptr) {
    f.Error(who + ": no " + kind + " certificate (its PKCS#12 copy in certs/ is missing or does not open with the "
                  "password its record keeps)");
    return;
  }
  const TvlCertificateStatus status = CertificateStatusOf(kind, credential, options);
  if (status.health == TvlHealth::Failing) {
    f.Error(what + " " + status.note + " (valid until " + UtcDay(status.notAfter) + ")");
  } else if (status.health == TvlHealth::Warning) {
    f.Warning(what + " " + status.note + " (valid until " + UtcDay(status.notAfter) + ")");
  }
  if (credential.PrivateKey() == nullptr) {
    f.Error(what + " has no private key");
  } else if (isCertValid(cert, credential.PrivateKey()).contains(cvalInvalidKey)) {
    f.Error(what + "'s private key does not belong to it");
  }
  const std::string usage = getCertUsage(cert);
  if (!credential.CheckPurpose(true, usage)) {
    f.Error(what + "'s key usage (" + (usage.empty() ? std::string("none") : usage) + ") does not suit " + kind);
  }
  const std::string named = CertificateHpio(credential);
  if (named.empty()) {
    f.Warning(what + " names no HPI-O");
  } else if (!hpio.empty() && named != hpio) {
    f.Error(what + " belongs to HPI-O " + named + ", the profile is HPI-O " + hpio);
  }
}

void CheckProfile(const std::string& home, const std::string& name, const TvlStatusOptions& options,
                  std::set<std::string>& ownRecords, std::vector<std::string>& privateFolders, TFindings& f) {
  const std::string who = "profile " + name;
  std::unique_ptr<tlegacyVeloraProfile> profile;
  try {
    profile = std::make_unique<tlegacyVeloraProfile>(home, name, true);
    if (!profile->ACI) throw std::runtime_error("no ACI record");
    // The record path is stored before LoadCertificates can throw, so CheckRecipients skips this
    // record even when loading fails.
    ownRecords.insert(fs::path(profile->ACI->Filename).lexically_normal().string());
    profile->ACI->LoadCertificates();
  } catch (const std::exception& e) {
    f.Error(who + " cannot be read: " + e.what());
    return;
  }
  const std::string hpio = Trim(profile->ACI->Values("ORG.HPIO"));
  if (hpio.empty()) f.Warning(who + ": its record names no HPI-O (ORG.HPIO)");
  uvlCredentials& credentials = profile->ACI->Credentials;
  CheckOwnCertificate(who, "signing", credentials.SigningCertificate(), hpio, options, f);
  CheckOwnCertificate(who, "encryption", credentials.EncryptionCertificate(), hpio, options, f);
  CheckOwnCertificate(who, "TLS", credentials.TLSCertificate(), hpio, options, f);

  const std::string transport = profile->SenderTransportURL();
  // A missing SenderTransportURL warns, while a missing ReceiverEndpointURL gives no finding;
  // either one, when given, must pass HttpsUrl.
  if (transport.empty()) {
    f.Warning(who + ": no SenderTransportURL (its own endpoint address): documents cannot be sent");
  } else if (!HttpsUrl(transport)) {
    f.Error(who + ": SenderTransportURL " + transport + " is not an https URL");
  }
  const std::string url = profile->ReceiverEndpointURL();
  if (!url.empty() && !HttpsUrl(url)) f.Error(who + ": URL " + url + " is not an https URL");

  try {
    // A failing folder lookup is reported and the profile check continues. The folders that are
    // found are later checked by CheckPermissions.
    privateFolders.push_back(MailboxFolder(*profile));
    privateFolders.push_back(OutboundFolder(*profile));
  } catch (const std::exception& e) {
    f.Error(who + ": " + e.what());
  }
  if (!profile->HealthMessageFolder().empty()) {
    privateFolders.push_back(IncludeTrailingPathDelimiter(profile->HealthMessageFolder()));
  }
}

void CheckTrust(const std::string& home, const TvlStatusOptions& options, TFindings& f) {
  const std::string file = home + "certs/vlCertTrust.pem";
  if (!FileExists(file)) {
    f.Error("no trusted roots: " + file + " is missing (velora trust add --home " + home + " PEM adds them)");
    return;
  }
  TvlTrustStore trust;
  try {
    trust.Open(file);
  } catch (const std::exception& e) {
    f.Error("the trusted roots cannot be read: " + std::string(e.what()));
    return;
  }
  if (trust.Count() == 0) {
    f.Error("no trusted roots in " + file + " (velora trust add --home " + home + " PEM adds them)");
    return;
  }
  // Comparing against options.now rather than the clock lets a caller pass a fixed time and get
  // the same result every run. A negative result means notAfter lies before now.
  std::time_t now = static_cast<std::time_t>(options.now);
  for (const X509Ptr& cert : trust.Certificates()) {
    if (X509_cmp_time(X509_get0_notAfter(cert.get()), &now) < 0) {
      f.Warning("the trusted root " + getCertSubject(cert.get()) + " has expired");
    }
  }
}

void CheckRecipients(const std::string& home, const std::set<std::string>& ownRecords,
                     const TvlStatusOptions& options, TFindings& f) {
  for (const std::string& file : ListQueueFiles(home + "aci/", "*.aci")) {
    // Paths are normalised on both sides, so a profile's own record matches however its path was
    // spelled.
    if (ownRecords.count(fs::path(file).lexically_normal().string()) != 0) continue;
    const std::string who = "recipient " + fs::path(file).stem().string();
    TVeloraClientInformationFile aci(nullptr, file);
    aci.VeloraFolder = home;
    try {
      aci.Load();
    } catch (const std::exception& e) {
      f.Warning(who + ": its record cannot be read: " + e.what());
      continue;
    }
    // Records carrying a ProfileName are skipped only after loading, since the field is read from
    // the loaded record.
    if (!aci.Values("ProfileName").empty()) continue;  // a profile's own record (a gateway profile's too)
    aci.LoadPublicCertificates();
    TvlCredential& encryption = aci.Credentials.EncryptionCertificate();
    // Every recipient problem is a warning, never an error, so recipient records alone cannot
    // block ConfigurationAllowsStart.
    if (!encryption.isLoaded || encryption.Certificate() == nullptr) {
      f.Warning(who + ": no readable encryption certificate: documents for it are refused");
    } else {
      const TvlCertificateStatus status = CertificateStatusOf("encryption", encryption, options);
      if (status.health == TvlHealth::Failing) {
        f.Warning(who + ": the encryption certificate " + status.note + ": documents for it are refused");
      }
      const std::string hpio = Trim(aci.Values("ORG.HPIO"));
      const std::string named = CertificateHpio(encryption);
      // The HPI-O mismatch is only reported when the record and the certificate both name one.
      if (!hpio.empty() && !named.empty() && named != hpio) {
        f.Warning(who + ": the encryption certificate belongs to HPI-O " + named + ", the record is HPI-O " + hpio);
      }
    }
    const std::string url = Trim(aci.Values("URL"));
    if (url.empty()) {
      f.Warning(who + ": no delivery URL: documents for it are refused");
    } else if (!HttpsUrl(url)) {
      f.Warning(who + ": URL " + url + " is not an https URL");
    }
  }
}

// ---------------------------------------------------------------------------
// Permissions

void CheckMode(const std::string& path, bool secret, TFindings& f) {
  struct stat st {};
  // A path that stat cannot read is skipped without a finding.
  if (::stat(path.c_str(), &st) != 0) return;
  const std::string name = path;
  // World-writable is an error for any file. World-readable is an error only for files marked
  // secret, else a warning.
  if ((st.st_mode & S_IWOTH) != 0) {
    f.Error(name + " is writable by every user (chmod o-rwx " + name + ")");
  } else if ((st.st_mode & S_IROTH) != 0) {
    if (secret) {
      f.Error(name + " holds secrets and is readable by every user (chmod o-rwx " + name + ")");
    } else {
      f.Warning(name + " is readable by every user (chmod o-rwx " + name + ")");
    }
  }
}

void CheckPermissions(const std::string& home, const std::vector<std::string>& profiles,
                      const std::set<std::string>& ownRecords, std::vector<std::string> folders, TFindings& f) {
  // The start folder's fixed folders come first, then the profiles' private folders. seen compares
  // normalised paths, so a folder shared by several profiles is checked once.
  folders.insert(folders.begin(), {home, home + "certs/", home + "aci/", home + "vlSMDLogs/"});
  std::set<std::string> seen;
  for (const std::string& folder : folders) {
    const std::string key = fs::path(folder).lexically_normal().string();
    if (seen.insert(key).second) CheckMode(folder, false, f);
  }
  // The settings hold a secret when they hold the passphrase of the records.
  bool passphrase = false;
  // A read failure is ignored here because CheckSettings has already reported it. passphrase then
  // stays false, so the settings file is checked as non-secret.
  try {
    passphrase = FileExists(home + "velora.settings") &&
                 !Trim(ValueFor(ReadAnsiLines(home + "velora.settings"), "ACIPassphrase")).empty();
  } catch (const std::exception&) {
    // Unreadable settings are reported with the settings.
  }
  CheckMode(home + "velora.settings", passphrase, f);
  for (const std::string& name : profiles) CheckMode(home + name + ".yri", true, f);
  for (const std::string& record : ownRecords) CheckMode(record, true, f);
  for (const std::string& p12 : ListQueueFiles(home + "certs/", "*.p12")) CheckMode(p12, true, f);
}

}  // namespace

TvlCheckReport CheckConfiguration(const std::string& homeIn, std::int64_t now) {
  TvlCheckReport report;
  report.home = IncludeTrailingPathDelimiter(homeIn);
  TFindings f(report);
  // An empty home is refused outright; otherwise the folder, with its trailing delimiter added,
  // must pass IsStartFolder.
  if (homeIn.empty() || !IsStartFolder(report.home)) {
    f.Error("not a start folder: " + report.home);
    return report;
  }
  const std::string& home = report.home;
  TvlStatusOptions options = StatusOptionsFromSettings(home);
  // A now of 0 means the current time.
  options.now = now != 0 ? now : static_cast<std::int64_t>(std::time(nullptr));

  CheckSettings(home, f);
  CheckServers(home, f);
  const std::vector<std::string> profiles = StartFolderProfiles(home);
  if (profiles.empty()) f.Warning("no profile in " + home + " (velora profile create makes one)");
  std::set<std::string> ownRecords;
  std::vector<std::string> privateFolders;
  // Profiles must be checked before recipients and permissions, because they fill ownRecords and
  // privateFolders for those steps.
  for (const std::string& name : profiles) CheckProfile(home, name, options, ownRecords, privateFolders, f);
  CheckTrust(home, options, f);
  CheckRecipients(home, ownRecords, options, f);
  CheckPermissions(home, profiles, ownRecords, privateFolders, f);
  return report;
}

std::string CheckLine(const TvlCheckProblem& problem) {
  return (problem.level == TvlCheckLevel::Error ? "error: " : "warning: ") + problem.text;
}

std::string CheckText(const TvlCheckReport& report) {
  std::string out;
  for (const TvlCheckProblem& p : report.problems) out += CheckLine(p) + "\n";
  // With no problems the whole text is the single "is OK" line.
  if (report.problems.empty()) return out + "The configuration of " + report.home + " is OK\n";
  // The counts pick singular or plural separately, e.g. "1 error, 2 warnings".
  return out + "The configuration of " + report.home + ": " + std::to_string(report.errors) +
         (report.errors == 1 ? " error, " : " errors, ") + std::to_string(report.warnings) +
         (report.warnings == 1 ? " warning\n" : " warnings\n");
}

std::string CheckJson(const TvlCheckReport& report) {
  // Indexed by the level's integer value, so this order must match the TvlCheckLevel enum.
  static const char* const kLevels[] = {"ok", "warning", "error"};
  std::string out = "{\"home\":" + JsonQuote(report.home) + ",\"status\":\"" +
                    kLevels[static_cast<int>(report.level)] + "\",\"errors\":" + std::to_string(report.errors) +
                    ",\"warnings\":" + std::to_string(report.warnings) + ",\"problems\":[";
  for (size_t i = 0; i < report.problems.size(); ++i) {
    const TvlCheckProblem& p = report.problems[i];
    out += std::string(i ? "," : "") + "{\"level\":\"" + kLevels[static_cast<int>(p.level)] +
           "\",\"text\":" + JsonQuote(p.text) + "}";
  }
  return out + "]}\n";
}

bool ConfigurationAllowsStart(const std::string& home, std::ostream& out) {
  const TvlCheckReport report = CheckConfiguration(home);
  for (const TvlCheckProblem& p : report.problems) out << CheckLine(p) << "\n";
  // Warnings are printed but still allow a start; only a report whose level reached Error returns
  // false.
  if (report.level != TvlCheckLevel::Error) return true;
  out << "velora run: the configuration of " << report.home << " has " << report.errors
      << (report.errors == 1 ? " error" : " errors") << "; nothing started (velora check --home " << report.home
      << " shows them)\n";
  // Flushes so the refusal is fully written before the caller acts on false.
  out.flush();
  return false;
}

}  // namespace velora
