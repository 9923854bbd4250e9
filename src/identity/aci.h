// ACI (client information) records: one organisation mailbox's identity on the
// legacy service, its SMD endpoints, its Healthcare Identifier, the service
// categories it supports and its certificates, kept as name=value lines in
// "<mailbox>.aci" files of the start folder's "aci" folder.
//
// Secret values (mailbox passwords and key, certificate passwords) never reach
// the file in the open: they travel in the protected "Private" block, AES-128
// in ECB mode with PKCS#7 padding under a key folded from the ACI passphrase.
//
// The passphrase is a setting, looked up on every use in this order:
//   1. the environment variable VELORA_ACI_PASSPHRASE, when not empty;
//   2. the line "ACIPassphrase=..." of the file "velora.settings" in the start
//      folder (name=value lines, first occurrence wins), when not empty;
//   3. the node's built-in default, the same in every installation, so records
//      written by one installation open in another.
// New start folders (`velora init`, the demo) get a random passphrase of their
// own in "velora.settings" (EnsureInstallationPassphrase); folders laid out
// before keep whatever they had, so their records still open.
//
// Threads: a record is changed (Save, Load, LoadCertificates, Descure, any
// property) by one thread at a time and not while another thread reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "identity/credentials.h"

namespace velora {

class tlegacyVeloraProfile;

enum TServiceCategorySupport { tscsSupported, tscsNOTSupported, tscsUnspecified };

// The passphrase of the protected block, from the setting described above.
std::string ACIPassphrase();
// The built-in default passphrase (31 printable ASCII characters).
std::string_view DefaultACIPassphrase();
// Gives the start folder a random passphrase of its own (the line
// "ACIPassphrase=..." in its "velora.settings", which is kept for the owner's
// eyes only, 0600) when the folder is new: no passphrase set there yet, and
// no profile ("*.yri") or ACI record ("aci/*.aci") that the passphrase in
// force may have protected. Returns true when one was written. Throws
// std::runtime_error when the settings file cannot be written.
bool EnsureInstallationPassphrase(const std::string& startDir);

// Moves the seven secret values of a record text into its "Private" block (a
// block already in the text supplies values the text does not hold in the
// open). A text without any secret value comes back unchanged. Throws
// std::runtime_error when the block cannot be made; nothing is then written.
std::string SecureACI(const std::string& text);
// Opens the "Private" block of a record text: its non-empty values are set
// under their names and the block's line removed. A block that cannot be
// opened (bad Base64, bad padding, another passphrase) leaves the text as is.
std::string DeSecureACI(const std::string& text);

class TVeloraClientInformationFile {
 public:
  // An empty record for the given file; owner (the profile, may be null) is
  // borrowed. VeloraFolder starts as the start folder.
  TVeloraClientInformationFile(tlegacyVeloraProfile* owner, std::string fileName);
  ~TVeloraClientInformationFile();  // wipes the lines, secrets included, from memory
  TVeloraClientInformationFile(const TVeloraClientInformationFile&) = delete;
  TVeloraClientInformationFile& operator=(const TVeloraClientInformationFile&) = delete;

  // The record's lines, in memory as UTF-8.
  std::vector<std::string> Lines;
  bool ReadOnly = false;  // never set by the node itself
  tlegacyVeloraProfile* owner;
  uvlCredentials Credentials{true};
  std::string VeloraFolder;  // base folder, with a trailing separator
  std::string Filename;

  // Value of the first line with that name (case-insensitive); empty if none.
  std::string Values(std::string_view name) const;
  // Replaces the first line's value or appends name=value; an empty value
  // removes the first line of that name. Does not save.
  void SetValues(std::string_view name, std::string_view value);
  // The lines joined with CR LF (no line end after the last).
  std::string Text() const;
  void SetText(std::string_view text);

  // Replaces the lines with those of Filename when it exists (a UTF-8 or
  // UTF-16 byte-order mark is honoured, else Windows-1252); otherwise keeps
  // the record as it is. Throws std::runtime_error when the file exists but
  // cannot be read.
  void Load();
  // Writes the record: certificate entries refreshed first unless
  // propertiesOnly; secrets in the protected block; the block left out unless
  // withPrivate. An empty file name means VeloraFolder + "aci/" + MailboxName
  // + ".aci". The file is replaced whole. Throws std::runtime_error on failure.
  void Save(bool propertiesOnly, const std::string& fileName, bool withPrivate);
  void SavePublic(const std::string& fileName) { Save(false, fileName, false); }
  // Set a property, then Save(true, "", true).
  void updateProperty(std::string_view name, std::string_view value);
  void updatePrivateProperty(std::string_view name, std::string_view value);

  // Reads the own certificates from the certificate folder's PKCS#12 copies
  // with the passwords of the record (opening the protected block first).
  // Returns the kinds marked loaded. Read errors are not reported: see the
  // rules per kind in the implementation.
  TvlCertKinds LoadCertificates();
  // Reads the public certificates carried in the record's ".Certificate"
  // entries. Returns the kinds read.
  TvlCertKinds LoadPublicCertificates();
  // Forgets a signing, TLS or encryption certificate: burns the credential,
  // removes its five entries and saves. The PKCS#12 file is never deleted.
  void RemoveCertificate(tvlCertKind kind, bool deleteFile);
  TServiceCategorySupport SupportsCategory(std::string_view category) const;
  // Copies the owner profile's mailbox values into the record and saves; does
  // nothing without an owner whose user ID holds "@".
  void FillfromProfile();
  // Writes the entries of every loaded credential and copies its PKCS#12 file
  // into the certificate folder under the mailbox's name (a failed copy is
  // ignored).
  void upDateCertificates();
  // Opens the protected block in memory.
  void Descure();

  // Userid@Theirdomain; the owner's user ID when Userid is empty; "default"
  // for the record of the default profile.
  std::string MailboxName();
  std::string CertificateFolder() const { return VeloraFolder + "certs/"; }
  // The organisation's identifier as a URI: from ORG.HPIO, else from the first
  // loaded credential's certificate identifier; empty when neither gives one.
  std::string fullyQualifiedOrganisation() const;
  // Last part of fullyQualifiedOrganisation + "@smd"; the mailbox name when
  // there is no organisation identifier.
  std::string Identity();
};

}  // namespace velora
