// The profile and certificate operations behind the main window, without any
// user interface: the list of profiles found in the start folder and the
// current one, its credentials, the loading, checking and deleting of its
// signing, encryption and TLS certificates, the choice of certificate for HI
// Service requests, the initiating HPI-O, and the trusted-root store
// ("certs/vlCertTrust.pem").
//
// A front end supplies file choices, passwords and confirmations, and receives
// error boxes, event-log texts and what to show, through TvlProfileCallbacks.
// Every callback may be left empty (see each for what happens then).
//
// Threads: every operation runs on the main thread, and so do the callbacks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "identity/profile.h"
#include "pki/truststore.h"

namespace velora {

// The six detail lines ("Subject: ...", "Issued By: ...", "Serial Number: ...",
// "Subject Key ID: ...", "Usage: ...", "Alternate Subject: ...") of a
// certificate; empty texts for null.
std::vector<std::string> CertificateDetailLines(const X509* cert);
// The identifier read from a certificate: its subject lines followed directly
// by its issuer's CN (the form shown beside a certificate).
TCertIdentifier CertificateIdentifier(const X509* cert);
// Short name of an identifier type: "IHI", "HPII", "HPIO", "RA", "RATEST", ...
std::string IdentifierTypeName(THIRefType type);

// What is shown beside a certificate.
struct TvlCertDetails {
  std::vector<std::string> lines;  // CertificateDetailLines
  std::string title;               // the identifier found, else the issuer's CN
  std::string calloutText;         // issuer O, issued by, serial, key ID, usage (one per line)
};

struct TvlProfileCallbacks {
  // Asks for a file: the filter ("Private Certificate Stores|*.p12;*.pfx") and
  // the file to pre-select (may be empty). Returns the chosen file, or empty
  // when the user cancels. Empty callback: every choice is cancelled.
  std::function<std::string(const std::string& filter, const std::string& preset)> chooseFile;
  // Asks for the password of a PKCS#12 file; nullopt when the user closes the
  // prompt (the chosen file then stays pending). Empty callback: nullopt.
  std::function<std::optional<std::string>(tvlCertKind kind, const std::string& file)> askPassword;
  // A Yes/No question; true for Yes. Empty callback: Yes.
  std::function<bool(const std::string& question)> confirm;
  // A modal error box and an information box with one OK button.
  std::function<void(const std::string& message)> showError;
  std::function<void(const std::string& message)> showInformation;
  // One event-log text (the front end adds the time).
  std::function<void(const std::string& message)> logEvent;
  // The ten digits after "800362" of the organisation's HPI-O, for its box.
  std::function<void(const std::string& digits)> onOrganisationHPIO;
  // Details of the certificate just loaded or browsed, and of which kind
  // (vlckTrust for a trusted root).
  std::function<void(tvlCertKind kind, const TvlCertDetails& details)> onCertDetails;
  // The credentials changed (loaded, deleted, another profile): refresh pictures.
  std::function<void()> onCertificatesChanged;
  // The number of trusted roots changed.
  std::function<void(size_t count)> onTrustedRootsChanged;
};

class TvlProfileManager {
 public:
  // startFolder: where profile files lie (with or without a trailing "/").
  TvlProfileManager(std::string startFolder, TvlProfileCallbacks callbacks = {});
  TvlProfileManager(const TvlProfileManager&) = delete;
  TvlProfileManager& operator=(const TvlProfileManager&) = delete;

  void setCallbacks(TvlProfileCallbacks callbacks) { fCallbacks = std::move(callbacks); }

  // ---- Profiles
  // Adds every "*.yri" file of the start folder not yet listed (in name
  // order), under its file name. A profile file that cannot be loaded is
  // skipped with an event-log text; the others still load.
  void LocateProfiles();
  // Makes sure "default.yri", the default profile, is listed.
  void AddDefaultProfile();
  // Activates the profile at that position (loads its ACI certificates and
  // shows its HPI-O) and makes it the current profile. Null, and nothing
  // changed, for a position outside the list.
  tlegacyVeloraProfile* SelectProfileByIndex(int index);
  // The same by list name, with or without ".yri"; null when not listed.
  tlegacyVeloraProfile* SelectProfileByName(const std::string& name);
  // The list name of a profile; empty when it is not listed.
  std::string getProfileNamebyProfile(const tlegacyVeloraProfile* profile) const;
  std::string getProfileName() const { return getProfileNamebyProfile(fCurrentProfile); }
  std::vector<std::string> ProfileNames() const;
  tlegacyVeloraProfile* CurrentProfile() const { return fCurrentProfile; }

  // The welcome texts about the profiles found (after the welcome line).
  std::vector<std::string> WelcomeLines();

  // ---- Credentials of the current profile
  // The current profile's credentials, selecting "default" when there is no
  // current profile; null when there still is none.
  uvlCredentials* getCredentials();
  // Whether HI Service requests use the TLS certificate ("HICertificateIs"
  // is exactly "TLS"); setting it saves the ACI record.
  bool getHIUsesTLS();
  void setHIUsesTLS(bool useTLS);
  // Refreshes the signing, TLS and encryption credentials, then SetHPIO.
  void SetCertCredentials();
  // The initiating HPI-O for HI requests: the identifier of the first of TLS,
  // signing, encryption with an HPI-O, else with a registration number.
  void SetHPIO();
  const std::string& InitiatingHPIO() const { return fInitiatingHPIO; }

  // ---- Loading a certificate into the current profile
  // The interactive flow for one credential: asks for a file (unless one is
  // pending for that kind) and its password, then LoadCertificateFile. Returns
  // true when the certificate was loaded.
  bool LoadCertificateFlow(tvlCertKind kind);
  // Loads a PKCS#12 file into a credential after the purpose and key
  // identifier checks; failures show their error box and return the text.
  // On success the ACI record is saved and the file copied into the
  // profile's certificate folder.
  struct LoadResult {
    bool loaded = false;
    std::string error;  // the error box's text
  };
  LoadResult LoadCertificateFile(tvlCertKind kind, const std::string& file, const std::string& password);
  // A PKCS#12 file read with its password; the certificate only counts when
  // it comes with a private key (otherwise the object is empty). A file that
  // cannot be read gives an empty object.
  static TvlCertificate loadCertificate(const std::string& file, const std::string& password);
  // Abandons a pending load (the file chosen but not yet loaded).
  void ClearCertpathsandPasswords();
  const std::string& PendingFile() const { return fCertificatepointerPath; }
  // Details of a certificate; an HPI-O found in it fills an empty ORG.HPIO.
  TvlCertDetails updateCertDetails(const X509* cert);
  // Saves the current ACI record with its private data.
  void updateIdentity();
  // Removes a signing, TLS or encryption certificate from the current
  // profile after confirmation; the PKCS#12 file itself stays.
  void DeleteCertificate(tvlCertKind kind);

  // ---- Trusted roots
  // Creates the certificate folder when missing and reads the store.
  void OpenTrustStore();
  TvlTrustStore& TrustStore() { return fTrustedCerts; }
  // Asks for a certificate file ("Certificate Files|*.crt;*.cer") and adds it.
  bool AddTrustedRootFlow();
  // Adds the certificate of a PEM or DER file and saves the store; false with
  // the information "This certificate already exists in the store.  Not
  // added." when it is there already. Throws std::runtime_error when the file
  // cannot be read or holds no certificate.
  bool AddTrustedRoot(const std::string& file);
  // Details of the root for the counter value (1 = first); nullopt when the
  // store is empty.
  std::optional<TvlCertDetails> BrowseTrustedRoot(double counterValue);

 private:
  void log(const std::string& message) const;
  void error(const std::string& message) const;
  void changed() const;
  void showHPIO(const std::string& hpio) const;

  std::string fStartFolder;
  TvlProfileCallbacks fCallbacks;
  std::vector<std::pair<std::string, std::unique_ptr<tlegacyVeloraProfile>>> fProfiles;
  tlegacyVeloraProfile* fCurrentProfile = nullptr;  // borrowed from fProfiles
  std::string fCertificatepointerPath;              // file of the pending load
  tvlCertKind fPendingKind = vlckUnknown;
  std::string fInitiatingHPIO;
  TvlTrustStore fTrustedCerts;
};

}  // namespace velora
