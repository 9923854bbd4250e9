/*
 * Creates and edits the profiles and recipient records of a start folder, checking everything
 * before writing anything. CreateProfile first runs CheckProfileSetup, which validates names,
 * addresses and the three own PKCS#12 files. It then records every file and folder it may touch in
 * a TCreationUndo, so any throw restores the earlier state. Settings are described by one table,
 * Settings(), that drives showing, validating and storing each value, either in the profile file
 * or in its ACI record. A gateway profile is found by its ACI record alone and is only shown,
 * never set. Listing, showing and removing recipients work on ACI records that carry no
 * ProfileName.
 */
#include "client/setup.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "client/mailbox.h"
#include "common/common.h"
#include "identity/aci.h"
#include "identity/certreport.h"
#include "identity/hinumbers.h"
#include "identity/profile.h"
#include "identity/profile_manager.h"
#include "pki/truststore.h"

namespace fs = std::filesystem;

namespace velora {

namespace {

std::string RandomKey() {
  // The alphabet has 56 characters and leaves out I, O, l, o, 0 and 1.
  static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
  unsigned char bytes[10];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the mailbox key");
  std::string key;
  // Each of the ten random bytes picks one character by remainder, giving a ten-character key.
  for (unsigned char b : bytes) key += kChars[b % (sizeof kChars - 1)];
  return key;
}

void Wipe(std::string& s) {
  // Bytes are zeroed before clear, because clear keeps the buffer and would leave the secret in
  // it.
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

bool HoldsControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Whether the password opens the PKCS#12 bytes' integrity check (true for a
// file without one: nothing then tells a wrong password from damage).
bool PasswordOpens(std::string_view bytes, const std::string& password) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  PKCS12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  bool opens = false;
  if (p12) {
    // The empty password is tried both as "" and as an absent password (null, length 0), because
    // PKCS#12 tells the two apart.
    opens = PKCS12_mac_present(p12.get()) != 1 || PKCS12_verify_mac(p12.get(), password.c_str(), -1) == 1 ||
            (password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1);
  }
  // Failed checks leave entries in OpenSSL's per-thread error queue; clearing them keeps later
  // OpenSSL calls on this thread from seeing stale errors.
  ERR_clear_error();
  return opens;
}

struct TOwnCertificate {
  tvlCertKind kind;
  const char* what;  // "signing", "encryption", "TLS"
  const std::string* path;
};

// Reads one of the organisation's own PKCS#12 files and checks it suits its
// credential; throws the problem in words an administrator can act on.
void CheckOwnCertificate(const TOwnCertificate& c, const std::string& password, bool allowExpired) {
  const std::string& path = *c.path;
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) throw std::runtime_error("file not found: " + path);
  std::string bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read " + path + ": " + e.what());
  }
  TvlCertificate certificate;
  std::string reason;
  const bool read = ReadPKCS12(bytes, password, certificate, &reason);
  // Whether the password opens the file is worked out before the bytes are cleansed, because the
  // error chosen below depends on it.
  const bool opens = read || PasswordOpens(bytes, password);
  // The raw PKCS#12 bytes are cleansed before any throw that follows, so no path out of here
  // leaves them in memory.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!read) {
    // Order matters: a non-PKCS#12 file is named as such, a failed integrity check as a wrong
    // password, and any other read failure with its own reason.
    if (reason == "not a PKCS#12 file") throw std::runtime_error(path + " is not a PKCS#12 file");
    if (!opens) throw std::runtime_error("wrong password for " + path);
    throw std::runtime_error(path + ": " + reason);
  }
  if (!certificate.hasPrivateKey()) {
    throw std::runtime_error(path + " holds no private key (the " + c.what + " certificate needs its key)");
  }
  const X509* cert = certificate.cert.get();
  uvlCredentials purposes(false);
  const TvlCredential& credential = *purposes.Credential(c.kind);
  const std::string usage = getCertUsage(cert);
  if (usage == "INVALID" || !credential.CheckPurpose(true, usage)) {
    throw std::runtime_error(path + " does not suit the " + c.what + " certificate, which must be for " +
                             certificatePurposeText(credential.IntendedCertType) + " (its usage: " +
                             (usage.empty() ? std::string("none stated") : usage) + ")");
  }
  const std::string ski = getCertSubjectKeyID(cert);
  if (ski.empty() || ski == "INVALID") throw std::runtime_error(path + " has no subject key identifier");
  // The date check comes last and throws a different exception type from the other checks;
  // allowExpired skips it alone, never the key, usage or key-identifier checks.
  if (!allowExpired) {
    const std::string problem = CertificateDateProblem(cert);
    if (!problem.empty()) {
      throw TCertificateRuleError(std::string("the ") + c.what + " certificate " + path + " " + problem);
    }
  }
}

// The files a creation writes, with what each held before, so that a
// failure gives every one back its earlier state; and the folders it made.
class TCreationUndo {
 public:
  // Without Done, every recorded file and folder is given back. Kept copies are cleansed in every
  // case, since they can hold certificates and records.
  ~TCreationUndo() {
    if (!done_) Undo();
    for (auto& [path, before] : files_) {
      if (before) OPENSSL_cleanse(before->data(), before->size());
    }
  }
  // Remembers the file's present content (or that it is absent).
  void KeepFile(const std::string& path) {
    std::optional<std::string> before;
    // Content is read at the moment of the call, so KeepFile must run before the file is first
    // written for the undo to restore it.
    if (FileExists(path)) before = ReadFileBytes(path);
    files_.emplace_back(path, std::move(before));
  }
  // Remembers that the folder (and its missing parents up to a present one)
  // is to be removed again when it was not there.
  void KeepFolder(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::path(path).lexically_normal();
    // A path with a trailing delimiter has no file name after normalising; taking the parent gives
    // the folder itself.
    if (!p.has_filename()) p = p.parent_path();
    std::vector<fs::path> missing;
    // Example: keeping "/h/box/outbound/" when only "/h" exists records "/h/box/outbound" and then
    // "/h/box", deepest first.
    while (!p.empty() && p != p.root_path() && !fs::exists(p, ec)) {
      missing.push_back(p);
      p = p.parent_path();
    }
    folders_.insert(folders_.begin(), missing.begin(), missing.end());  // deepest first
  }
  void Done() { done_ = true; }

 private:
  void Undo() {
    for (auto& [path, before] : files_) {
      std::error_code ec;
      try {
        if (before) {
          // A file that existed is written back whole; a file that did not exist is removed.
          WriteSecretFileAtomic(path, *before);
        } else {
          fs::remove(path, ec);
        }
      } catch (const std::exception&) {
        // Giving the rest back matters more.
      }
    }
    // Longest path first, so children are removed before their parents; a parent that still holds
    // anything fails to remove and stays.
    std::sort(folders_.begin(), folders_.end(),
              [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
    for (const fs::path& folder : folders_) {
      std::error_code ec;
      fs::remove(folder, ec);  // only when empty
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> files_;
  std::vector<fs::path> folders_;
  bool done_ = false;
};

bool SameFolder(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  // Symbolic links and "..", where they exist, are resolved before comparing; when either path
  // cannot be resolved, the plain texts with a trailing delimiter are compared instead.
  const fs::path pa = fs::weakly_canonical(a, ec1);
  const fs::path pb = fs::weakly_canonical(b, ec2);
  if (ec1 || ec2) return IncludeTrailingPathDelimiter(a) == IncludeTrailingPathDelimiter(b);
  return IncludeTrailingPathDelimiter(pa.string()) == IncludeTrailingPathDelimiter(pb.string());
}

}  // namespace

bool ValidProfileName(const std::string& name) {
  // Accepts 1 to 64 letters, digits, '.', '-' or '_' with no leading dot, and refuses "default"
  // through SameText.
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return !SameText(name, "default");
}

bool ValidMailboxName(const std::string& mailbox) {
  const size_t at = mailbox.find('@');
  // Exactly one '@', not first and not last: "a@b" passes, while "@b", "a@" and "a@b@c" fail.
  if (at == std::string::npos || at == 0 || at + 1 >= mailbox.size()) return false;
  if (mailbox.find('@', at + 1) != std::string::npos) return false;
  try {
    // MailboxFolder applies its own checks; any throw from it refuses the name.
    MailboxFolder("/", mailbox);
  } catch (const std::exception&) {
    return false;
  }
  return std::none_of(mailbox.begin(), mailbox.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '<' || c == '>' || c == '*' ||
           c == '?' || c == '[' || c == '_';
  });
}

bool ValidEndpointUrl(const std::string& url) {
  if (url.rfind("https://", 0) != 0 || url.size() <= 8) return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '<' || c == '>' || c == 0x7f;
  });
}

void CheckProfileSetup(const TProfileSetup& s) {
  if (!ValidProfileName(s.name)) {
    throw std::runtime_error("profile name must be letters, digits, '.', '-' or '_' (not \"default\"): " + s.name);
  }
  if (!validateHPIO(s.hpio)) throw std::runtime_error(s.hpio + " is not a valid HPI-O");
  if (!ValidMailboxName(s.mailbox)) throw std::runtime_error("mailbox must be user@domain: " + s.mailbox);
  if (!s.url.empty() && !ValidEndpointUrl(s.url)) throw std::runtime_error("endpoint must be an https:// address");
  const std::string home = IncludeTrailingPathDelimiter(s.home);
  // A profile file of the same name means the name is taken, whatever the mailbox.
  if (FileExists(home + s.name + ".yri")) throw std::runtime_error("profile " + s.name + " exists already");
  const std::string record = home + "aci/" + s.mailbox + ".aci";
  // An existing record with no ProfileName belongs to a recipient; one with another ProfileName
  // belongs to another profile. Only a record naming this same profile passes.
  if (FileExists(record)) {
    // A record left by this profile's own earlier creation is taken over.
    const std::string owner = ValueFor(ReadAnsiLines(record), "ProfileName");
    if (owner.empty()) {
      throw std::runtime_error("mailbox " + s.mailbox + " is a recipient's record (" + record +
                               "); a profile cannot share it");
    }
    if (!SameText(owner, s.name)) {
      throw std::runtime_error("mailbox " + s.mailbox + " belongs to profile " + owner + " already");
    }
  }
  // All three certificates are checked against the same password before anything is written, so a
  // bad file fails with nothing changed.
  for (const TOwnCertificate& c : {TOwnCertificate{vlckSign, "signing", &s.signP12},
                                   TOwnCertificate{vlckEnc, "encryption", &s.encP12},
                                   TOwnCertificate{vlckTLS, "TLS", &s.tlsP12}}) {
    CheckOwnCertificate(c, s.password, s.allowExpired);
  }
}

std::string CreateProfile(TProfileSetup& s) {
  // Declared first among the locals, so the password is wiped on every exit, throws included,
  // after the undo has run.
  struct WipeOnExit {
    std::string& p;
    ~WipeOnExit() { Wipe(p); }
  } wipe{s.password};
  CheckProfileSetup(s);
  const std::string home = IncludeTrailingPathDelimiter(s.home);
  const std::string file = home + s.name + ".yri";
  const std::string mailboxFolder = MailboxFolder(home, s.mailbox);
  const std::string outbound =
      IncludeTrailingPathDelimiter(s.outbound.empty() ? mailboxFolder + "outbound" : s.outbound);
  const std::string delivery =
      IncludeTrailingPathDelimiter(s.delivery.empty() ? mailboxFolder + "delivery" : s.delivery);
  const std::string tracking = mailboxFolder + "tracking/";

  // Every file and folder is recorded before the first write: the settings file, profile file, own
  // record, the three certificate copies and the folders.
  TCreationUndo undo;
  const std::string settings = home + "velora.settings";
  undo.KeepFile(settings);
  undo.KeepFile(file);
  undo.KeepFile(home + "aci/" + s.mailbox + ".aci");
  for (const char* suffix : {".sign.p12", ".p12", ".tls.p12"}) undo.KeepFile(home + "certs/" + s.mailbox + suffix);
  for (const std::string& folder : {home + "aci/", home + "certs/", outbound, delivery, tracking}) {
    undo.KeepFolder(folder);
  }

  // The new secrets are protected by a passphrase of this start folder's own
  // when it has none yet (and the passphrase in force is the one read from
  // its settings, so that the records are written under it).
  const char* fromEnvironment = std::getenv("VELORA_ACI_PASSPHRASE");
  // A passphrase is ensured only when asked for, when the environment gives none, and when home is
  // the start folder the process runs from.
  if (s.ensurePassphrase && (fromEnvironment == nullptr || *fromEnvironment == '\0') &&
      SameFolder(home, StartDir())) {
    EnsureInstallationPassphrase(home);
  }
  {
    // A fresh profile file, written through a read-only profile that touches nothing else.
    tlegacyVeloraProfile draft(home, "default", true);
    draft.userID = s.mailbox;
    draft.OrganisationName = s.organisation;
    draft.Description = s.organisation;
    draft.Key = RandomKey();
    draft.Host = "localhost";
    draft.Folders.outbound = outbound;
    draft.Folders.healthmessage = delivery;
    draft.Folders.tracking = tracking;
    draft.FilePath = file;
    draft.readOnly = false;
    draft.Update();
  }
  TvlProfileManager manager(home);
  manager.LocateProfiles();
  // The new profile is found by a fresh scan of the folder; not finding it throws, and the undo
  // then removes what was written.
  tlegacyVeloraProfile* profile = manager.SelectProfileByName(s.name);
  if (profile == nullptr) throw std::runtime_error("the new profile " + s.name + " could not be opened");
  for (auto [kind, path, what] : {std::tuple{vlckSign, &s.signP12, "signing"}, std::tuple{vlckEnc, &s.encP12, "encryption"},
                                  std::tuple{vlckTLS, &s.tlsP12, "TLS"}}) {
    // Certificates load in signing, encryption, TLS order; the first that fails throws, and the
    // undo gives back what the earlier loads wrote.
    const auto result = manager.LoadCertificateFile(kind, *path, s.password);
    if (!result.loaded) {
      throw std::runtime_error("the " + std::string(what) + " certificate " + *path + " could not be loaded: " +
                               Trim(result.error));
    }
  }
  profile->ACI->updateProperty("ORG.HPIO", s.hpio);
  if (!s.url.empty()) {
    // One given address serves both as the sender transport and as the receiver endpoint.
    profile->SetSenderTransportURL(s.url);
    profile->SetReceiverEndpointURL(s.url);
  }
  for (const std::string& folder : {outbound, delivery, tracking}) {
    // They hold clinical content.
    if (!ForcePrivateDirectories(folder)) throw std::runtime_error("cannot create the folder " + folder);
  }
  // The callback runs before Done, so a throw from it also undoes the whole creation.
  if (s.finish) s.finish(file);
  undo.Done();
  return file;
}

std::string AddRecipient(const TRecipientSetup& s) {
  if (!ValidMailboxName(s.mailbox)) throw std::runtime_error("mailbox must be user@domain: " + s.mailbox);
  if (!validateHPIO(s.hpio)) throw std::runtime_error(s.hpio + " is not a valid HPI-O");
  if (!ValidEndpointUrl(s.url)) throw std::runtime_error("endpoint must be an https:// address");
  for (const std::string& c : s.categories) {
    // A category with an empty value, whitespace, CR, LF or a quote is refused before any file is
    // read.
    if (c.empty() || c.find_first_of(" \t\r\n\"") != std::string::npos) {
      throw std::runtime_error("a service category must be a URI: " + c);
    }
  }
  const std::string home = IncludeTrailingPathDelimiter(s.home);
  if (!ValidProfileName(s.profile) || !FileExists(home + s.profile + ".yri")) {
    throw std::runtime_error("no profile " + s.profile + " in " + home);
  }
  tlegacyVeloraProfile profile(home, s.profile, true);
  const fs::path own(profile.ACI->Filename);
  // The recipient record goes in the same folder as the profile's own record.
  const std::string file = own.parent_path().string() + "/" + s.mailbox + ".aci";
  // File names are compared through SameText, so a recipient whose record name matches the
  // profile's own is refused.
  if (SameText(fs::path(file).filename().string(), own.filename().string())) {
    throw std::runtime_error("the recipient cannot be the profile's own mailbox");
  }
  TVeloraClientInformationFile aci(nullptr, file);
  aci.VeloraFolder = home;
  const size_t at = s.mailbox.find('@');
  // Safe to split here because ValidMailboxName has already made sure of exactly one '@' with text
  // on both sides.
  aci.SetValues("Userid", s.mailbox.substr(0, at));
  aci.SetValues("Theirdomain", s.mailbox.substr(at + 1));
  aci.SetValues("ORG.HPIO", s.hpio);
  aci.SetValues("URL", s.url);
  for (auto [kind, path, what] : {std::tuple{vlckSign, &s.signCert, "signing"}, std::tuple{vlckEnc, &s.encCert, "encryption"}}) {
    TvlCertificate cert = ReadCertificateFile(*path, "");
    const std::string named = CertificateHPIO(cert.cert.get());
    // A certificate that names no HPI-O is accepted; one naming a different HPI-O is refused
    // unless force is set.
    if (!s.force && !named.empty() && named != s.hpio) {
      throw TCertificateRuleError(std::string("the ") + what + " certificate " + *path + " belongs to HPI-O " +
                                  named + ", not " + s.hpio);
    }
    TvlCredential& credential = *aci.Credentials.Credential(kind);
    credential.CertificateObject = std::make_shared<TvlCertificate>();
    // Only the certificate is moved into the record's credential; ReadCertificateFile is called
    // with an empty password.
    credential.CertificateObject->cert = std::move(cert.cert);
    credential.isLoaded = true;
  }
  int n = 1;
  // Categories are numbered from 1 in the given order: ServiceCategory1, ServiceCategory2 and so
  // on.
  for (const std::string& c : s.categories) aci.SetValues("ServiceCategory" + std::to_string(n++), c);
  aci.Save(false, file, false);
  return file;
}

// ---------------------------------------------------------------------------
// Profiles and recipients of a start folder

namespace {

constexpr size_t kLongestSetting = 1024;

// The certificate kinds of a record, with the prefix of their entries and
// the name of the PKCS#12 copy of an own certificate.
struct TKindEntry {
  tvlCertKind kind;
  const char* prefix;
  const char* copySuffix;
};
// Order is signing, encryption, TLS. The suffixes match the certificate copy names that
// CreateProfile records for undo.
constexpr TKindEntry kKindEntries[] = {{vlckSign, "SigningCertificate", ".sign.p12"},
                                       {vlckEnc, "EncryptionCertificate", ".p12"},
                                       {vlckTLS, "TLSCertificate", ".tls.p12"}};

// Names of values that are never shown: the protected block and what it keeps.
bool IsSecretName(std::string_view name) {
  for (const char* secret : {"Private", "emailpassword", "zippassword", "currentkey", "delivery", "Key"}) {
    if (SameText(name, secret)) return true;
  }
  const std::string lower = LowerCase(name);
  // Any name of more than nine characters ending in ".password", in any case, is hidden:
  // "smtp.password" is, while ".password" alone is not caught by this rule.
  return lower.size() > 9 && lower.compare(lower.size() - 9, 9, ".password") == 0;
}

enum class TSettingKind { Text, Port, Bool, Folder, OptionalFolder, Url, Hpio, CertificateChoice };

// One value `profile set` changes: in the profile file (through Update) or
// in the profile's ACI record (aciName).
struct TSetting {
  const char* name;
  TSettingKind kind;
  const char* aciName;  // null: a field of the profile file
  std::string tlegacyVeloraProfile::*text;
  int tlegacyVeloraProfile::*number;
  bool tlegacyVeloraProfile::*flag;
  std::string TveloraFolders::*folder;
};

const std::vector<TSetting>& Settings() {
  using P = tlegacyVeloraProfile;
  using F = TveloraFolders;
  // Each row sets exactly one of aciName, text, number, flag or folder; SettingValue and
  // SetProfileSettings pick the field by that one entry. ReceiverEndpointURL is stored in the
  // record as "URL".
  static const std::vector<TSetting> settings = {
      {"OrganisationName", TSettingKind::Text, nullptr, &P::OrganisationName, nullptr, nullptr, nullptr},
      {"Description", TSettingKind::Text, nullptr, &P::Description, nullptr, nullptr, nullptr},
      {"ORG.HPIO", TSettingKind::Hpio, "ORG.HPIO", nullptr, nullptr, nullptr, nullptr},
      {"ReceiverEndpointURL", TSettingKind::Url, "URL", nullptr, nullptr, nullptr, nullptr},
      {"SenderTransportURL", TSettingKind::Url, "SenderTransportURL", nullptr, nullptr, nullptr, nullptr},
      {"HIServiceURL", TSettingKind::Url, "HIServiceURL", nullptr, nullptr, nullptr, nullptr},
      {"HITestServiceURL", TSettingKind::Url, "HITestServiceURL", nullptr, nullptr, nullptr, nullptr},
      {"ELSServiceURL", TSettingKind::Url, "ELSServiceURL", nullptr, nullptr, nullptr, nullptr},
      {"HICertificateIs", TSettingKind::CertificateChoice, "HICertificateIs", nullptr, nullptr, nullptr, nullptr},
      {"Folders.outbound", TSettingKind::Folder, nullptr, nullptr, nullptr, nullptr, &F::outbound},
      {"Folders.healthmessage", TSettingKind::Folder, nullptr, nullptr, nullptr, nullptr, &F::healthmessage},
      {"Folders.tracking", TSettingKind::Folder, nullptr, nullptr, nullptr, nullptr, &F::tracking},
      {"Folders.hl7ack", TSettingKind::OptionalFolder, nullptr, nullptr, nullptr, nullptr, &F::hl7ack},
      {"Folders.other", TSettingKind::OptionalFolder, nullptr, nullptr, nullptr, nullptr, &F::other},
      {"GenerateTracking", TSettingKind::Bool, nullptr, nullptr, nullptr, &P::GenerateTracking, nullptr},
      {"StoreOriginal", TSettingKind::Bool, nullptr, nullptr, nullptr, &P::StoreOriginal, nullptr},
      {"Host", TSettingKind::Text, nullptr, &P::Host, nullptr, nullptr, nullptr},
      {"ClientPort", TSettingKind::Port, nullptr, nullptr, &P::ClientPort, nullptr, nullptr},
      {"MessengerPort", TSettingKind::Port, nullptr, nullptr, &P::MessengerPort, nullptr, nullptr},
  };
  return settings;
}

const TSetting* FindSetting(std::string_view name) {
  for (const TSetting& setting : Settings()) {
    if (SameText(setting.name, name)) return &setting;
  }
  return nullptr;
}

std::string SettingValue(const TSetting& setting, tlegacyVeloraProfile& profile) {
  if (setting.aciName != nullptr) return profile.ACI->Values(setting.aciName);
  if (setting.text != nullptr) return profile.*setting.text;
  if (setting.number != nullptr) return std::to_string(profile.*setting.number);
  if (setting.flag != nullptr) return profile.*setting.flag ? "true" : "false";
  // Reached only for folder rows, since every other row sets an earlier field.
  return profile.Folders.*setting.folder;
}

// The value as it is stored, or a throw saying what the setting takes.
std::string CheckedSettingValue(const TSetting& setting, const std::string& given) {
  const std::string value = Trim(given);
  const std::string name = setting.name;
  // Trimming comes first, so surrounding spaces neither count toward the limit nor get stored.
  if (value.size() > kLongestSetting || HoldsControl(value)) {
    throw std::runtime_error(name + " takes one line of at most " + std::to_string(kLongestSetting) + " characters");
  }
  switch (setting.kind) {
    case TSettingKind::Text:
      return value;
    case TSettingKind::Port: {
      const int port = DigitsValue(value);
      if (port < 1 || port > 65535) throw std::runtime_error(name + " takes a port number from 1 to 65535: " + value);
      // The value is stored as the parsed number, so any input that parses to the same port is
      // saved in one form.
      return std::to_string(port);
    }
    case TSettingKind::Bool:
      for (const char* yes : {"true", "yes", "1", "on"}) {
        // Each accepted spelling is normalised to "true" or "false"; SetProfileSettings compares
        // against exactly "true".
        if (SameText(value, yes)) return "true";
      }
      for (const char* no : {"false", "no", "0", "off"}) {
        if (SameText(value, no)) return "false";
      }
      throw std::runtime_error(name + " takes true or false: " + value);
    case TSettingKind::Folder:
    case TSettingKind::OptionalFolder:
      if (value.empty() && setting.kind == TSettingKind::OptionalFolder) return value;
      if (value.empty() || value[0] != '/') throw std::runtime_error(name + " takes an absolute folder path: " + value);
      // Example: "/a/b/../c" is stored as "/a/c/". Relative paths are refused; only optional
      // folders accept empty.
      return IncludeTrailingPathDelimiter(fs::path(value).lexically_normal().string());
    case TSettingKind::Url:
      // Empty is accepted for every URL setting, so storing it removes the address.
      if (!value.empty() && !ValidEndpointUrl(value)) {
        throw std::runtime_error(name + " takes an https:// address (or nothing, to remove it): " + value);
      }
      return value;
    case TSettingKind::Hpio:
      if (!validateHPIO(value)) throw std::runtime_error(name + " takes a valid HPI-O: " + value);
      return value;
    case TSettingKind::CertificateChoice:
      if (SameText(value, "TLS")) return "TLS";
      if (SameText(value, "Sign")) return "Sign";
      throw std::runtime_error(name + " takes TLS or Sign: " + value);
  }
  return value;
}

std::string KnownSettingNames() {
  std::string names;
  for (const TSetting& setting : Settings()) names += (names.empty() ? "" : ", ") + std::string(setting.name);
  return names;
}

std::vector<fs::path> FilesWithExtension(const std::string& folder, const char* extension) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code kind;
    // The extension is compared with its dot and through SameText. A missing folder gives an empty
    // list rather than an error.
    if (entry.is_regular_file(kind) && SameText(entry.path().extension().string(), extension)) {
      files.push_back(entry.path());
    }
  }
  // Sorted paths make listings and gateway lookups stable, so when two records match, the first by
  // path is taken.
  std::sort(files.begin(), files.end());
  return files;
}

// The gateway profile NAME: its ACI record, marked as the gateway, with
// ProfileName NAME; null when there is none.
std::unique_ptr<tlegacyVeloraProfile> OpenGatewayProfile(const std::string& home, const std::string& name) {
  for (const fs::path& path : FilesWithExtension(home + "aci/", ".aci")) {
    std::vector<std::string> lines;
    try {
      lines = ReadAnsiLines(path.string());
    } catch (const std::exception&) {
      continue;
    }
    // A gateway record is one whose ProfileName matches, whose clienttype is "10", and whose
    // Userid is "SMD"; unreadable records are skipped.
    if (!SameText(ValueFor(lines, "ProfileName"), name) || !SameText(ValueFor(lines, "clienttype"), "10") ||
        !SameText(ValueFor(lines, "Userid"), "SMD")) {
      continue;
    }
    // The profile is opened with the record's own folder as home and the record's stem as name,
    // then filled from the record.
    auto profile = std::make_unique<tlegacyVeloraProfile>(home + "aci/", path.stem().string(), true);
    profile->fillFromACI();
    return profile;
  }
  return nullptr;
}

// Profile NAME of the start folder, read-only: its profile file, else its
// gateway record; throws "no profile NAME in HOME".
std::unique_ptr<tlegacyVeloraProfile> OpenNamedProfile(const std::string& home, const std::string& name,
                                                       bool* gateway) {
  *gateway = false;
  // A profile file takes precedence over a gateway record of the same name.
  if (ValidProfileName(name) && FileExists(home + name + ".yri")) {
    return std::make_unique<tlegacyVeloraProfile>(home, name, true);
  }
  // Names holding '/' or control characters never reach the record scan.
  if (!name.empty() && name.find('/') == std::string::npos && !HoldsControl(name)) {
    if (auto profile = OpenGatewayProfile(home, name)) {
      *gateway = true;
      return profile;
    }
  }
  throw std::runtime_error("no profile " + name + " in " + home);
}

// The record file of recipient id; throws when it is not a recipient's.
std::string RecipientRecord(const std::string& home, const std::string& given) {
  std::string id = given;
  if (id.size() > 4 && SameText(id.substr(id.size() - 4), ".aci")) id.resize(id.size() - 4);
  const std::string file = home + "aci/" + id + ".aci";
  std::error_code ec;
  // Empty names, hidden names, path separators and control characters are refused before the
  // record is opened, so no path outside the aci folder is formed.
  if (id.empty() || id[0] == '.' || id.find('/') != std::string::npos || HoldsControl(id) ||
      !fs::is_regular_file(file, ec)) {
    throw std::runtime_error("no recipient " + given + " in " + home);
  }
  const std::string owner = ValueFor(ReadAnsiLines(file), "ProfileName");
  if (!owner.empty()) {
    throw std::runtime_error(id + " is the record of profile " + owner + ", not a recipient");
  }
  return file;
}

}  // namespace

std::vector<TProfileEntry> ListProfiles(const std::string& folder) {
  const std::string home = IncludeTrailingPathDelimiter(folder);
  std::vector<TProfileEntry> entries;
  for (const fs::path& path : FilesWithExtension(home, ".yri")) {
    TProfileEntry entry;
    entry.name = path.stem().string();
    // A profile that fails to open is still listed, with its error in problem, rather than
    // dropped.
    try {
      tlegacyVeloraProfile profile(home, entry.name, true);
      entry.mailbox = profile.userID;
      entry.hpio = profile.ACI->Values("ORG.HPIO");
      entry.url = profile.ReceiverEndpointURL();
    } catch (const std::exception& e) {
      entry.problem = e.what();
    }
    entries.push_back(std::move(entry));
  }
  for (const fs::path& path : FilesWithExtension(home + "aci/", ".aci")) {
    std::vector<std::string> lines;
    try {
      lines = ReadAnsiLines(path.string());
    } catch (const std::exception&) {
      continue;
    }
    const std::string name = ValueFor(lines, "ProfileName");
    // A gateway record is listed only when no profile file of that name exists, so a name never
    // appears twice.
    if (name.empty() || FileExists(home + name + ".yri") || !SameText(ValueFor(lines, "clienttype"), "10") ||
        !SameText(ValueFor(lines, "Userid"), "SMD")) {
      continue;
    }
    TProfileEntry entry;
    entry.name = name;
    entry.mailbox = "SMD@" + ValueFor(lines, "Theirdomain");
    entry.hpio = ValueFor(lines, "ORG.HPIO");
    entry.url = ValueFor(lines, "URL");
    entry.gateway = true;
    entries.push_back(std::move(entry));
  }
  // Sorted by name in byte order, so profiles and gateways interleave by name.
  std::sort(entries.begin(), entries.end(),
            [](const TProfileEntry& a, const TProfileEntry& b) { return a.name < b.name; });
  return entries;
}

const std::vector<std::string>& ProfileSettingNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const TSetting& setting : Settings()) all.emplace_back(setting.name);
    return all;
  }();
  return names;
}

std::vector<std::string> ProfileShowLines(const std::string& folder, const std::string& name) {
  const std::string home = IncludeTrailingPathDelimiter(folder);
  bool gateway = false;
  std::unique_ptr<tlegacyVeloraProfile> profile = OpenNamedProfile(home, name, &gateway);
  // Five fixed lines come first, then one line per setting in table order, then for each
  // certificate kind its copy's path and either its summary or "=none".
  std::vector<std::string> lines = {"profile=" + name, "file=" + profile->FilePath, "record=" + profile->ACI->Filename,
                                    "mailbox=" + profile->userID, std::string("gateway=") + (gateway ? "yes" : "no")};
  for (const TSetting& setting : Settings()) lines.push_back(std::string(setting.name) + "=" + SettingValue(setting, *profile));
  profile->ACI->LoadPublicCertificates();
  for (const TKindEntry& k : kKindEntries) {
    const std::string copy = profile->ACI->CertificateFolder() + profile->ACI->MailboxName() + k.copySuffix;
    lines.push_back(std::string(k.prefix) + ".File=" + copy + (FileExists(copy) ? "" : " (missing)"));
    const TvlCredential& credential = *profile->ACI->Credentials.Credential(k.kind);
    if (!credential.isLoaded) {
      lines.push_back(std::string(k.prefix) + "=none");
      continue;
    }
    for (std::string& line : CertificateSummaryLines(k.prefix, credential.Certificate())) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

void SetProfileSettings(const std::string& folder, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& given) {
  const std::string home = IncludeTrailingPathDelimiter(folder);
  {
    bool gateway = false;
    // Opened only to tell a gateway from a profile file; it is dropped at the end of the block.
    OpenNamedProfile(home, name, &gateway);
    if (gateway) {
      throw std::runtime_error(name + " is a gateway profile: its record is written by profile create --gateway");
    }
  }
  std::vector<std::pair<const TSetting*, std::string>> changes;
  // Every pair is looked up and checked before anything is written, so an unknown name or bad
  // value changes nothing. A repeated name is applied in order, so its last value wins.
  for (const auto& [key, value] : given) {
    const TSetting* setting = FindSetting(Trim(key));
    if (setting == nullptr) {
      throw std::runtime_error("unknown profile setting " + key + " (known: " + KnownSettingNames() + ")");
    }
    changes.emplace_back(setting, CheckedSettingValue(*setting, value));
  }
  for (const auto& [setting, value] : changes) {
    if ((setting->kind == TSettingKind::Folder || setting->kind == TSettingKind::OptionalFolder) && !value.empty() &&
        !ForceDirectories(value)) {
      throw std::runtime_error("cannot create the folder " + value + " for " + setting->name);
    }
  }
  // Opened again, writable this time, so the changes go through the profile's own Update and the
  // record's Save.
  tlegacyVeloraProfile profile(home, name, false);
  bool fileChanged = false;
  bool recordChanged = false;
  for (const auto& [setting, value] : changes) {
    if (setting->aciName != nullptr) {
      profile.ACI->SetValues(setting->aciName, value);
      recordChanged = true;
      continue;
    }
    if (setting->text != nullptr) profile.*setting->text = value;
    // Safe because CheckedSettingValue has already turned the value into plain digits.
    if (setting->number != nullptr) profile.*setting->number = DigitsValue(value);
    if (setting->flag != nullptr) profile.*setting->flag = value == "true";
    if (setting->folder != nullptr) profile.Folders.*setting->folder = value;
    fileChanged = true;
  }
  // The record keeps its protected block as it is: nothing here opens it.
  if (recordChanged) profile.ACI->Save(true, "", true);
  if (fileChanged) profile.Update();
}

std::vector<TRecipientEntry> ListRecipients(const std::string& folder) {
  const std::string home = IncludeTrailingPathDelimiter(folder);
  std::vector<TRecipientEntry> entries;
  for (const fs::path& path : FilesWithExtension(home + "aci/", ".aci")) {
    TRecipientEntry entry;
    entry.id = path.stem().string();
    try {
      const std::vector<std::string> lines = ReadAnsiLines(path.string());
      // Skips profile records; unlike ListProfiles, a record that cannot be read is still listed,
      // with its error in problem.
      if (!ValueFor(lines, "ProfileName").empty()) continue;
      entry.hpio = ValueFor(lines, "ORG.HPIO");
      entry.url = ValueFor(lines, "URL");
    } catch (const std::exception& e) {
      entry.problem = e.what();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> RecipientShowLines(const std::string& folder, const std::string& id) {
  const std::string home = IncludeTrailingPathDelimiter(folder);
  const std::string file = RecipientRecord(home, id);
  TVeloraClientInformationFile record(nullptr, file);
  record.VeloraFolder = home;
  record.Load();
  std::vector<std::string> lines = {"recipient=" + fs::path(file).stem().string(), "file=" + file};
  for (const std::string& line : record.Lines) {
    const std::string name = NameOf(line);
    if (IsSecretName(name)) continue;
    // Raw certificate entries are left out; their readable summaries are added below instead.
    if (name.size() > 12 && SameText(name.substr(name.size() - 12), ".Certificate")) continue;
    lines.push_back(line);
  }
  record.LoadPublicCertificates();
  for (const TKindEntry& k : kKindEntries) {
    const TvlCredential& credential = *record.Credentials.Credential(k.kind);
    if (!credential.isLoaded) continue;
    for (std::string& line : CertificateSummaryLines(k.prefix, credential.Certificate())) {
      // A summary line is added only when no line of that name is already there, so values written
      // in the record take precedence.
      if (IndexOfName(lines, NameOf(line)) < 0) lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::string RemoveRecipient(const std::string& folder, const std::string& id) {
  const std::string home = IncludeTrailingPathDelimiter(folder);
  const std::string file = RecipientRecord(home, id);
  std::error_code ec;
  // fs::remove returning false means nothing was removed, and that case also throws.
  if (!fs::remove(file, ec) || ec) throw std::runtime_error("cannot remove " + file + ": " + ec.message());
  return file;
}

int AddTrust(const std::string& pemFile) {
  ForceDirectories(defaultCertsFolder());
  TvlTrustStore store;
  store.Open(defaultTrustFile());
  BIO* bio = BIO_new_file(pemFile.c_str(), "r");
  if (bio == nullptr) throw std::runtime_error("cannot read " + pemFile);
  int found = 0;
  int added = 0;
  // Reads every PEM certificate until one fails to read. found counts what was read; added counts
  // what store.Add accepted.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++found;
    if (store.Add(X509Ptr(cert))) ++added;
  }
  BIO_free(bio);
  // A file with no certificate throws before Save, so the trust file is left as it was.
  if (found == 0) throw std::runtime_error(pemFile + " holds no PEM certificate");
  store.Save();
  return added;
}

}  // namespace velora
