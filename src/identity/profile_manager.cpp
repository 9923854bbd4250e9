/*
 * Keeps the profiles found in the start folder and tracks the selected one. It also runs the flows
 * that load, check and remove that profile's certificates and that manage the trusted-root store.
 * The user interface is reached only through optional functions in fCallbacks; each is checked
 * before use, and the flows run without it. Selecting a profile loads its certificates, drops any
 * pending certificate file and reports the organisation HPI-O. getCredentials selects the listed
 * default profile when nothing is selected. A certificate file that fails to load stays pending in
 * fCertificatepointerPath, so the next LoadCertificateFlow for the same kind only asks for the
 * password.
 */
#include "identity/profile_manager.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace velora {

namespace {

namespace fs = std::filesystem;

// The CN value of the issuer, whose entries are listed one per line.
std::string IssuerCN(const X509* cert) { return ValueFor(SplitLines(getCertIssuerAsList(cert)), "CN"); }

const char* KindName(tvlCertKind kind) {
  switch (kind) {
    case vlckSign:
      return "signing certificate";
    case vlckTLS:
      return "TLS certificate";
    case vlckEnc:
      return "encryption certificate";
    // Any other kind gives empty text.
    default:
      return "";
  }
}

}  // namespace

std::vector<std::string> CertificateDetailLines(const X509* cert) {
  return {"Subject: " + getCertSubject(cert),
          "Issued By: " + getCertIssuer(cert),
          "Serial Number: " + getCertSerialNumber(cert),
          "Subject Key ID: " + getCertSubjectKeyID(cert),
          "Usage: " + getCertUsage(cert),
          "Alternate Subject: " + getCertAlternateSubject(cert)};
}

TCertIdentifier CertificateIdentifier(const X509* cert) {
  // The subject entries with the issuer CN appended form the input for the identifier lookup.
  return getIdentifierFromCertSubject(getCertSubjectAsList(cert) + IssuerCN(cert));
}

std::string IdentifierTypeName(THIRefType type) {
  // The enum position indexes VL_REFTYPE_TEXT; a position past its end gives UNKNOWN.
  auto i = static_cast<size_t>(type);
  return i < VL_REFTYPE_TEXT.size() ? VL_REFTYPE_TEXT[i].name : std::string("UNKNOWN");
}

TvlProfileManager::TvlProfileManager(std::string startFolder, TvlProfileCallbacks callbacks)
    : fStartFolder(IncludeTrailingPathDelimiter(std::move(startFolder))), fCallbacks(std::move(callbacks)) {}

void TvlProfileManager::log(const std::string& message) const {
  if (fCallbacks.logEvent) fCallbacks.logEvent(message);
}

void TvlProfileManager::error(const std::string& message) const {
  if (fCallbacks.showError) fCallbacks.showError(message);
}

void TvlProfileManager::changed() const {
  if (fCallbacks.onCertificatesChanged) fCallbacks.onCertificatesChanged();
}

void TvlProfileManager::showHPIO(const std::string& hpio) const {
  // Text shorter than 16 characters is not reported; a 16-digit HPI-O is passed on as its last 10
  // digits.
  if (fCallbacks.onOrganisationHPIO && hpio.size() >= 16) fCallbacks.onOrganisationHPIO(hpio.substr(6, 10));
}

// ---------------------------------------------------------------------------
// Profiles

void TvlProfileManager::LocateProfiles() {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form makes a missing or unreadable folder give no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(fStartFolder, ec)) {
    const std::string name = entry.path().filename().string();
    // Non-regular entries and names starting with a dot are skipped.
    if (!entry.is_regular_file(ec) || name.empty() || name[0] == '.') continue;
    if (!SameText(entry.path().extension().string(), ".yri")) continue;
    names.push_back(name);
  }
  // Profiles are added in name order; names already listed keep their place and are not reloaded.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    bool listed = std::any_of(fProfiles.begin(), fProfiles.end(),
                              [&](const auto& p) { return p.first == name; });
    if (listed) continue;
    try {
      // Profiles found here are always opened writable, so loading one may create the aci/ folder
      // and ACI files.
      fProfiles.emplace_back(name, std::make_unique<tlegacyVeloraProfile>(fStartFolder, name, false));
    } catch (const std::exception& e) {
      // One damaged profile file must not keep the others from working.
      log("The profile " + name + " could not be loaded: " + e.what());
    }
  }
}

void TvlProfileManager::AddDefaultProfile() {
  // SelectProfileByName both looks up and selects, so an already listed default profile is
  // selected and nothing is added.
  if (SelectProfileByName("default") != nullptr) return;
  fProfiles.emplace_back("default.yri", std::make_unique<tlegacyVeloraProfile>(fStartFolder, "default", false));
  SelectProfileByName("default");
}

tlegacyVeloraProfile* TvlProfileManager::SelectProfileByIndex(int index) {
  // An out-of-range index returns null and leaves the selection unchanged.
  if (index < 0 || index >= static_cast<int>(fProfiles.size())) return nullptr;
  tlegacyVeloraProfile* profile = fProfiles[static_cast<size_t>(index)].second.get();
  if (profile == nullptr) return nullptr;
  std::string hpio = profile->ACI->Values("ORG.HPIO");
  // Unlike showHPIO, this reports even short values: six characters or fewer give empty text,
  // otherwise up to 10 characters from position 6.
  if (fCallbacks.onOrganisationHPIO) fCallbacks.onOrganisationHPIO(hpio.size() > 6 ? hpio.substr(6, 10) : "");
  // Certificates are loaded before the profile becomes current, and the previous profile's pending
  // certificate file is dropped.
  profile->ACI->LoadCertificates();
  fCurrentProfile = profile;
  ClearCertpathsandPasswords();
  changed();
  return profile;
}

tlegacyVeloraProfile* TvlProfileManager::SelectProfileByName(const std::string& name) {
  // .yri is added unless the name already has it in any case; the match against listed names is
  // exact.
  std::string listName = SameText(fs::path(name).extension().string(), ".yri") ? name : name + ".yri";
  for (size_t i = 0; i < fProfiles.size(); ++i) {
    if (fProfiles[i].first == listName) return SelectProfileByIndex(static_cast<int>(i));
  }
  return nullptr;
}

std::string TvlProfileManager::getProfileNamebyProfile(const tlegacyVeloraProfile* profile) const {
  std::string name;
  for (const auto& [n, p] : fProfiles) {
    // A null profile always gives empty text.
    if (p.get() == profile && profile != nullptr) name = n;
  }
  return name;
}

std::vector<std::string> TvlProfileManager::ProfileNames() const {
  std::vector<std::string> names;
  for (const auto& p : fProfiles) names.push_back(p.first);
  return names;
}

std::vector<std::string> TvlProfileManager::WelcomeLines() {
  std::vector<std::string> lines;
  // Only a list holding nothing but the default profile counts as having no profiles configured.
  if (fProfiles.size() == 1 && SameText(fProfiles[0].first, "default.yri")) {
    lines.push_back("You have NO profiles configured so VELORA is running on the \"DEFAULT\" profile");
    lines.emplace_back();
    // getCredentials may select the default profile as a side effect.
    uvlCredentials* credentials = getCredentials();
    if (credentials != nullptr && credentials->SigningCertificate().isLoaded) {
      lines.push_back("You have access to the HPIO lookup service.");
    } else {
      lines.push_back("Please use the CONFIGURATION tab to set up at least the Signing certificate");
      lines.push_back("A signing certificate will give you access to the HPIO lookup service");
    }
  } else {
    std::string text = "You have the following Profiles: ";
    for (const auto& p : fProfiles) text += p.first + " ";
    lines.push_back(text);
    lines.emplace_back();
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Credentials

uvlCredentials* TvlProfileManager::getCredentials() {
  // With nothing selected, the default profile is selected if it is listed; otherwise null is
  // returned.
  if (fCurrentProfile == nullptr) SelectProfileByName("default");
  return fCurrentProfile != nullptr ? &fCurrentProfile->ACI->Credentials : nullptr;
}

bool TvlProfileManager::getHIUsesTLS() {
  if (fCurrentProfile == nullptr) return false;
  // Any value other than exactly TLS, empty included, means the signing certificate is used.
  return fCurrentProfile->ACI->Values("HICertificateIs") == "TLS";
}

void TvlProfileManager::setHIUsesTLS(bool useTLS) {
  if (fCurrentProfile == nullptr) return;
  fCurrentProfile->ACI->updateProperty("HICertificateIs", useTLS ? "TLS" : "Sign");
}

void TvlProfileManager::SetCertCredentials() {
  uvlCredentials* credentials = getCredentials();
  if (credentials == nullptr) return;
  SetCertificateCredentials(credentials->SigningCertificate());
  SetCertificateCredentials(credentials->TLSCertificate());
  SetCertificateCredentials(credentials->EncryptionCertificate());
  SetHPIO();
}

void TvlProfileManager::SetHPIO() {
  uvlCredentials* credentials = getCredentials();
  if (credentials == nullptr) return;
  // Order of preference among the credentials: TLS, then signing, then encryption.
  const TvlCredential* order[] = {&credentials->TLSCertificate(), &credentials->SigningCertificate(),
                                  &credentials->EncryptionCertificate()};
  const TvlCredential* chosen = nullptr;
  // An HPI-O identifier on any credential wins over a hiMCRA one, and within each type the first
  // credential in the order is taken. If signing holds an HPI-O and TLS a hiMCRA identifier,
  // signing is chosen.
  for (THIRefType wanted : {hirHPIO, hiMCRA}) {
    for (const TvlCredential* c : order) {
      if (chosen == nullptr && c->Identifier.IdentifierType == wanted) chosen = c;
    }
  }
  // Without a match, fInitiatingHPIO keeps its earlier value; it is shown only when it has 16
  // characters.
  if (chosen != nullptr) fInitiatingHPIO = chosen->Identifier.identifier;
  if (fInitiatingHPIO.size() == 16) showHPIO(fInitiatingHPIO);
}

// ---------------------------------------------------------------------------
// Loading a certificate

TvlCertificate TvlProfileManager::loadCertificate(const std::string& file, const std::string& password) {
  TvlCertificate cert;
  try {
    // A read error becomes an empty certificate, as does a certificate without a private key, so
    // callers test the result alone.
    LoadCertFromPFX(cert, file, password);
  } catch (const std::exception&) {
    cert.Clear();
  }
  if (!cert.hasPrivateKey()) cert.Clear();
  return cert;
}

void TvlProfileManager::ClearCertpathsandPasswords() {
  fCertificatepointerPath.clear();
  fPendingKind = vlckUnknown;
}

bool TvlProfileManager::LoadCertificateFlow(tvlCertKind kind) {
  uvlCredentials* credentials = getCredentials();
  TvlCredential* credential = credentials != nullptr ? credentials->Credential(kind) : nullptr;
  if (credential == nullptr) return false;
  // A pending file that was picked for another kind is dropped before asking.
  if (fPendingKind != kind) ClearCertpathsandPasswords();
  // The user chooses a file only when none is pending, with the chooser preset to the credential's
  // current path if that file exists.
  if (fCertificatepointerPath.empty()) {
    std::string preset = FileExists(credential->path) ? credential->path : std::string();
    std::string file = fCallbacks.chooseFile
                           ? fCallbacks.chooseFile("Private Certificate Stores|*.p12;*.pfx", preset)
                           : std::string();
    if (file.empty()) return false;
    fCertificatepointerPath = file;
    fPendingKind = kind;
  }
  std::optional<std::string> password;
  if (fCallbacks.askPassword) password = fCallbacks.askPassword(kind, fCertificatepointerPath);
  // A missing password callback or a cancelled prompt ends the flow and leaves the file pending.
  if (!password) return false;
  LoadResult result = LoadCertificateFile(kind, fCertificatepointerPath, *password);
  // The local copy of the password is zeroed once it has been used.
  std::fill(password->begin(), password->end(), '\0');
  return result.loaded;
}

TvlProfileManager::LoadResult TvlProfileManager::LoadCertificateFile(tvlCertKind kind, const std::string& file,
                                                                     const std::string& password) {
  LoadResult result;
  uvlCredentials* credentials = getCredentials();
  TvlCredential* credential = credentials != nullptr ? credentials->Credential(kind) : nullptr;
  if (credential == nullptr) return result;
  auto fail = [&](const std::string& text) {
    result.error = text;
    error(text);
    return result;
  };

  // isLoaded is cleared first, so a failure at any step leaves the credential unloaded.
  credential->isLoaded = false;
  TvlCertificate cert = loadCertificate(file, password);
  if (cert.empty()) {
    // Wrong password, no private key or unreadable: the file stays pending for another try.
    fCertificatepointerPath = file;
    fPendingKind = kind;
    return fail(VLMessageText(40));
  }
  // The certificate and its password are stored before the usage and key ID checks below.
  credential->SetPassword(password);
  credential->path = file;
  credential->CertificateObject = std::make_shared<TvlCertificate>(std::move(cert));
  credential->isLoaded = true;
  // The pending file is cleared here, so a failure in the checks below does not offer a retry with
  // the same file.
  ClearCertpathsandPasswords();

  const X509* x509 = credential->Certificate();
  const std::string usage = getCertUsage(x509);
  if (usage == "INVALID") {
    credential->isLoaded = false;
    return fail(VLMessageText(40));
  }
  // A usage that fails the credential's purpose check unloads the credential; the report shows its
  // intended type next to the actual usage.
  if (!credential->CheckPurpose(credential->CertificateObject->hasPrivateKey(), usage)) {
    credential->path.clear();
    credential->SetPassword("");
    credential->isLoaded = false;
    return fail(VLMessageText(41) + ". \n" + VLMessageText(39) + ": \n  " +
                certificatePurposeText(credential->IntendedCertType) + "\n\n" + VLMessageText(42) + ":\n " +
                usage);
  }
  const std::string ski = getCertSubjectKeyID(x509);
  // A subject key ID is required; an empty value or INVALID is refused.
  if (ski.empty() || ski == "INVALID") {
    credential->path.clear();
    credential->SetPassword("");
    credential->isLoaded = false;
    return fail(VLMessageText(46) + ":\n" + VLMessageText(45));
  }

  credential->isLoaded = true;
  // After the checks pass, the credentials are applied, the details go to the view, the ACI record
  // is saved, and the change is logged and announced.
  SetCertificateCredentials(*credential);
  TvlCertDetails details = updateCertDetails(x509);
  if (fCallbacks.onCertDetails) fCallbacks.onCertDetails(kind, details);
  updateIdentity();
  log("The " + std::string(KindName(kind)) + " of profile " + getProfileName() + " is now " +
      getCertSubject(x509) + " (" + credential->ValidityText() + ")");
  changed();
  result.loaded = true;
  return result;
}

TvlCertDetails TvlProfileManager::updateCertDetails(const X509* cert) {
  TvlCertDetails details;
  details.lines = CertificateDetailLines(cert);
  const std::vector<std::string> issuer = SplitLines(getCertIssuerAsList(cert));
  const std::string issuerCN = ValueFor(issuer, "CN");
  TCertIdentifier id = CertificateIdentifier(cert);
  // An identifier in the certificate becomes the title. An HPI-O is also written to ORG.HPIO, but
  // only while that value is empty, so an HPI-O already set is kept.
  if (!id.identifier.empty()) {
    details.title = id.identifier;
    if (id.IdentifierType == hirHPIO && fCurrentProfile != nullptr &&
        fCurrentProfile->ACI->Values("ORG.HPIO").empty()) {
      fCurrentProfile->ACI->updateProperty("ORG.HPIO", id.identifier);
      showHPIO(id.identifier);
    }
  } else {
    details.title = issuerCN;
  }
  // One text: the issuer organisation, then labelled lines for issuer CN, serial number and
  // subject key ID, then the usage.
  details.calloutText = ValueFor(issuer, "O") + "\n" + VLMessageText(48) + ":" + issuerCN + "\n" +
                        VLMessageText(49) + ":" + getCertSerialNumber(cert) + "\n" + VLMessageText(50) + ":" +
                        getCertSubjectKeyID(cert) + "\n" + getCertUsage(cert);
  return details;
}

void TvlProfileManager::updateIdentity() {
  if (fCurrentProfile != nullptr) fCurrentProfile->ACI->Save(false, "", true);
}

void TvlProfileManager::DeleteCertificate(tvlCertKind kind) {
  // Only the three certificate kinds can be removed; any other kind returns without effect.
  if (kind != vlckSign && kind != vlckTLS && kind != vlckEnc) return;
  if (fCurrentProfile == nullptr) return;
  const std::string question = "Are you certain you want to delete the " + std::string(KindName(kind)) +
                               "?\nThis process will NOT delete the certificate file itself.";
  // Without a confirm callback, the certificate is removed without asking.
  if (fCallbacks.confirm && !fCallbacks.confirm(question)) return;
  fCurrentProfile->ACI->RemoveCertificate(kind, false);
  log("The " + std::string(KindName(kind)) + " of profile " + getProfileName() + " was removed");
  changed();
}

// ---------------------------------------------------------------------------
// Trusted roots

void TvlProfileManager::OpenTrustStore() {
  // The store file lives in certs/ under the start folder, which is created on first use.
  const std::string folder = fStartFolder + "certs/";
  if (!DirectoryExists(folder)) ForceDirectories(folder);
  fTrustedCerts.Open(folder + "vlCertTrust.pem");
  if (fCallbacks.onTrustedRootsChanged) fCallbacks.onTrustedRootsChanged(fTrustedCerts.Count());
}

bool TvlProfileManager::AddTrustedRootFlow() {
  std::string file =
      fCallbacks.chooseFile ? fCallbacks.chooseFile("Certificate Files|*.crt;*.cer", "") : std::string();
  if (file.empty()) return false;
  return AddTrustedRoot(file);
}

bool TvlProfileManager::AddTrustedRoot(const std::string& file) {
  // The store is opened on demand while it has no file name.
  if (fTrustedCerts.FileName().empty()) OpenTrustStore();
  TvlCertificate cert;
  std::string reason;
  // A file without a readable certificate throws instead of returning false.
  if (!ReadCertificateBytes(ReadFileBytes(file), "", cert, &reason)) {
    throw std::runtime_error("The file " + file + " holds no certificate: " + reason);
  }
  // A duplicate is refused with an information message and false.
  if (fTrustedCerts.Contains(cert.cert.get())) {
    if (fCallbacks.showInformation) {
      fCallbacks.showInformation("This certificate already exists in the store.  Not added.");
    }
    return false;
  }
  // The subject is read before the certificate is moved into the store.
  const std::string subject = getCertSubject(cert.cert.get());
  fTrustedCerts.Add(std::move(cert.cert));
  // The store is saved at once, so each added root is written to the file.
  fTrustedCerts.Save();
  log("Trusted root added: " + subject);
  if (fCallbacks.onTrustedRootsChanged) fCallbacks.onTrustedRootsChanged(fTrustedCerts.Count());
  changed();
  return true;
}

std::optional<TvlCertDetails> TvlProfileManager::BrowseTrustedRoot(double counterValue) {
  const size_t count = fTrustedCerts.Count();
  if (count == 0) return std::nullopt;
  // The counter runs from 1 to the number of roots.
  double v = std::trunc(counterValue);
  // Values at or below 1, and NaN, give index 0; values above the count give the last root. With
  // five roots, 3.7 truncates to 3 and gives index 2.
  size_t index = !(v > 1) ? 0 : static_cast<size_t>(std::min(v, static_cast<double>(count))) - 1;
  X509Ptr root = fTrustedCerts.Certificate(index);
  TvlCertDetails details = updateCertDetails(root.get());
  if (fCallbacks.onCertDetails) fCallbacks.onCertDetails(vlckTrust, details);
  return details;
}

}  // namespace velora
