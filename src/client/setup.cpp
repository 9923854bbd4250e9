#include "client/setup.h"

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <stdexcept>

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
  static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
  unsigned char bytes[10];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the mailbox key");
  std::string key;
  for (unsigned char b : bytes) key += kChars[b % (sizeof kChars - 1)];
  return key;
}

void Wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

bool ValidProfileName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return !SameText(name, "default");
}

bool ValidMailboxName(const std::string& mailbox) {
  const size_t at = mailbox.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= mailbox.size()) return false;
  if (mailbox.find('@', at + 1) != std::string::npos) return false;
  try {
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

std::string CreateProfile(TProfileSetup& s) {
  struct WipeOnExit {
    std::string& p;
    ~WipeOnExit() { Wipe(p); }
  } wipe{s.password};
  if (!ValidProfileName(s.name)) {
    throw std::runtime_error("profile name must be letters, digits, '.', '-' or '_' (not \"default\"): " + s.name);
  }
  if (!validateHPIO(s.hpio)) throw std::runtime_error(s.hpio + " is not a valid HPI-O");
  if (!ValidMailboxName(s.mailbox)) throw std::runtime_error("mailbox must be user@domain: " + s.mailbox);
  if (!s.url.empty() && !ValidEndpointUrl(s.url)) throw std::runtime_error("endpoint must be an https:// address");
  const std::string home = IncludeTrailingPathDelimiter(s.home);
  const std::string file = home + s.name + ".yri";
  if (FileExists(file)) throw std::runtime_error("profile " + s.name + " exists already");

  const std::string mailboxFolder = MailboxFolder(home, s.mailbox);
  {
    // A fresh profile file, written through a read-only profile that touches nothing else.
    tlegacyVeloraProfile draft(home, "default", true);
    draft.userID = s.mailbox;
    draft.OrganisationName = s.organisation;
    draft.Description = s.organisation;
    draft.Key = RandomKey();
    draft.Host = "localhost";
    draft.Folders.outbound = IncludeTrailingPathDelimiter(s.outbound.empty() ? mailboxFolder + "outbound" : s.outbound);
    draft.Folders.healthmessage =
        IncludeTrailingPathDelimiter(s.delivery.empty() ? mailboxFolder + "delivery" : s.delivery);
    draft.Folders.tracking = mailboxFolder + "tracking/";
    draft.FilePath = file;
    draft.readOnly = false;
    draft.Update();
  }
  TvlProfileManager manager(home);
  manager.LocateProfiles();
  tlegacyVeloraProfile* profile = manager.SelectProfileByName(s.name);
  if (profile == nullptr) throw std::runtime_error("the new profile could not be opened");
  std::string errors;
  for (auto [kind, path, what] : {std::tuple{vlckSign, &s.signP12, "signing"}, std::tuple{vlckEnc, &s.encP12, "encryption"},
                                  std::tuple{vlckTLS, &s.tlsP12, "TLS"}}) {
    const auto result = manager.LoadCertificateFile(kind, *path, s.password);
    if (!result.loaded) errors += std::string(" ") + what + " certificate " + *path + ": " + Trim(result.error) + ";";
  }
  profile->ACI->updateProperty("ORG.HPIO", s.hpio);
  if (!s.url.empty()) {
    profile->SetSenderTransportURL(s.url);
    profile->SetReceiverEndpointURL(s.url);
  }
  for (const std::string* folder : {&profile->Folders.outbound, &profile->Folders.healthmessage,
                                    &profile->Folders.tracking}) {
    ForcePrivateDirectories(*folder);  // they hold clinical content
  }
  if (!errors.empty()) {
    throw std::runtime_error("profile " + s.name + " was written, but not every certificate could be loaded:" + errors);
  }
  return file;
}

std::string AddRecipient(const TRecipientSetup& s) {
  if (!ValidMailboxName(s.mailbox)) throw std::runtime_error("mailbox must be user@domain: " + s.mailbox);
  if (!validateHPIO(s.hpio)) throw std::runtime_error(s.hpio + " is not a valid HPI-O");
  if (!ValidEndpointUrl(s.url)) throw std::runtime_error("endpoint must be an https:// address");
  for (const std::string& c : s.categories) {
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
  const std::string file = own.parent_path().string() + "/" + s.mailbox + ".aci";
  if (SameText(fs::path(file).filename().string(), own.filename().string())) {
    throw std::runtime_error("the recipient cannot be the profile's own mailbox");
  }
  TVeloraClientInformationFile aci(nullptr, file);
  aci.VeloraFolder = home;
  const size_t at = s.mailbox.find('@');
  aci.SetValues("Userid", s.mailbox.substr(0, at));
  aci.SetValues("Theirdomain", s.mailbox.substr(at + 1));
  aci.SetValues("ORG.HPIO", s.hpio);
  aci.SetValues("URL", s.url);
  for (auto [kind, path] : {std::pair{vlckSign, &s.signCert}, std::pair{vlckEnc, &s.encCert}}) {
    TvlCertificate cert = ReadCertificateFile(*path, "");
    TvlCredential& credential = *aci.Credentials.Credential(kind);
    credential.CertificateObject = std::make_shared<TvlCertificate>();
    credential.CertificateObject->cert = std::move(cert.cert);
    credential.isLoaded = true;
  }
  int n = 1;
  for (const std::string& c : s.categories) aci.SetValues("ServiceCategory" + std::to_string(n++), c);
  aci.Save(false, file, false);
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
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++found;
    if (store.Add(X509Ptr(cert))) ++added;
  }
  BIO_free(bio);
  if (found == 0) throw std::runtime_error(pemFile + " holds no PEM certificate");
  store.Save();
  return added;
}

}  // namespace velora
