// Headless set-up of a start folder for sending: a profile with its own
// certificates, receivers' ACI records and certificates of trust. Used by the
// command line (velora profile create, recipient add, trust add) and tests.
// Main thread; the start folder is the one StartDir() names.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velora {

class tlegacyVeloraProfile;

struct TProfileSetup {
  std::string home;      // the start folder, trailing "/"
  std::string name;      // profile file name without ".yri"
  std::string hpio;      // the organisation's HPI-O
  std::string organisation;
  std::string mailbox;   // user@domain
  std::string signP12, encP12, tlsP12;
  std::string password;  // of the three PKCS#12 files; wiped by CreateProfile
  std::string url;       // own endpoint (transport responses); may be empty
  std::string outbound;  // empty: <mailbox folder>outbound/
  std::string delivery;  // empty: <mailbox folder>delivery/
  bool allowExpired = false;  // accept certificates outside their validity period
  // Give a start folder without an ACI passphrase of its own a random one
  // first (as `velora init` does), so the new secrets are not protected by
  // the built-in passphrase.
  bool ensurePassphrase = false;
  // When set, run once everything is written (with the profile file's path);
  // a throw from it undoes the whole creation.
  std::function<void(const std::string& profileFile)> finish;
};

// A certificate refused by a rule the administrator may set aside: one
// outside its validity period (TProfileSetup::allowExpired), or one that names
// another organisation (TRecipientSetup::force). what() names the
// certificate, its file and the cause.
class TCertificateRuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks every input of the set-up without writing anything: the name,
// mailbox, HPI-O and URL; that no profile of that name exists and that the
// mailbox's ACI record, when there is one, belongs to no other profile; and
// that each PKCS#12 file exists ("file not found: F"), opens with the password
// ("wrong password for F"), holds a private key, suits its credential, has a
// subject key identifier and is in date. Throws std::runtime_error (or
// TCertificateRuleError) with the first problem found.
void CheckProfileSetup(const TProfileSetup& setup);

// CheckProfileSetup, then writes the profile file and its ACI record, copies
// the three certificates and creates the folders. With ensurePassphrase, a
// start folder whose velora.settings holds no ACI passphrase yet, and that
// has no profile or ACI record, gets a random passphrase first
// (EnsureInstallationPassphrase; only when setup.home is the start folder in
// use and no passphrase comes from the environment). Returns the profile
// file's path. On any failure nothing stays written: files are removed or
// given back their earlier content. Wipes setup.password.
std::string CreateProfile(TProfileSetup& setup);

struct TRecipientSetup {
  std::string home;
  std::string profile;   // the sending profile's name
  std::string mailbox;   // user@domain; the record is <mailbox>.aci
  std::string hpio;
  std::string signCert, encCert;  // PEM or DER files
  std::string url;       // the receiver's deliver endpoint
  std::vector<std::string> categories;
  bool force = false;  // accept certificates that name another HPI-O
};
// Writes the receiver's ACI record beside the profile's own; returns its path.
// Throws TCertificateRuleError for a certificate that names an HPI-O other
// than setup.hpio (unless force), std::runtime_error for the checks of the
// values.
std::string AddRecipient(const TRecipientSetup& setup);

// ---- Profiles and recipients of a start folder, for the command line.
// Each function takes the start folder (with or without a trailing "/"),
// reads without opening any protected block, and throws std::runtime_error
// with a readable reason.

struct TProfileEntry {
  std::string name;     // the profile name
  std::string mailbox;  // user@domain
  std::string hpio;     // ORG.HPIO of its record
  std::string url;      // its receiving endpoint
  bool gateway = false; // a gateway profile (it lives in its ACI record)
  std::string problem;  // why it cannot be read; the other fields may be empty
};
// The profile files ("*.yri") and gateway profiles of the start folder, by name.
std::vector<TProfileEntry> ListProfiles(const std::string& home);

// The names `profile set` takes, in the order `profile show` prints them.
const std::vector<std::string>& ProfileSettingNames();
// NAME=value lines of profile NAME: its file, record and mailbox, every
// setting, and a summary of each certificate (CertificateSummaryLines); never
// a password, key or protected block. Throws "no profile NAME in HOME".
std::vector<std::string> ProfileShowLines(const std::string& home, const std::string& name);
// Sets the settings (name, value) of profile NAME: names are matched ignoring
// case; every value is checked before anything is written. Throws for an
// unknown name (naming the known ones), a bad value, a gateway profile and a
// missing profile.
void SetProfileSettings(const std::string& home, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& settings);

struct TRecipientEntry {
  std::string id;       // the record's name: <mailbox>.aci without ".aci"
  std::string hpio;     // ORG.HPIO
  std::string url;      // its deliver endpoint
  std::string problem;  // why it cannot be read; hpio and url are then empty
};
// The recipients' records of the start folder ("aci/*.aci" that belong to no
// profile), by id.
std::vector<TRecipientEntry> ListRecipients(const std::string& home);
// NAME=value lines of recipient id: its file and every line of its record
// except secrets, with a summary of each certificate in place of its Base64.
// Throws "no recipient ID in HOME".
std::vector<std::string> RecipientShowLines(const std::string& home, const std::string& id);
// Deletes recipient id's record; returns its path. Throws for a missing
// recipient and for the record of a profile.
std::string RemoveRecipient(const std::string& home, const std::string& id);

// Adds every certificate of the PEM file to the start folder's store of
// trust; returns how many were new. Throws when the file holds none.
int AddTrust(const std::string& pemFile);

bool ValidProfileName(const std::string& name);
bool ValidMailboxName(const std::string& mailbox);
bool ValidEndpointUrl(const std::string& url);

}  // namespace velora
