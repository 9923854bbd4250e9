/*
 * Reads, protects and writes ACI records, which are texts of name=value lines, and resolves the
 * passphrase that protects them. Seven secret values are gathered into one "Private" line: they
 * are joined with a separator byte, converted to Windows-1252, encrypted with AES-128-ECB under a
 * 16-byte key folded from the passphrase, and Base64-encoded. Opening the block reverses each step
 * and puts the values back as plain lines. The passphrase comes from the environment first, then
 * from velora.settings in the start folder, then from the built-in default.
 * TVeloraClientInformationFile keeps its lines in memory with the secrets open and secures only
 * the copy it writes. It names its files after MailboxName, loads PKCS#12 copies from the
 * certificate folder, and writes each loaded certificate's details back into the record.
 */
#include "identity/aci.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "identity/internal/text.h"
#include "identity/profile.h"

namespace velora {

namespace {

namespace fs = std::filesystem;
using identity_internal::Utf16ToUtf8;

// The passphrase in force when neither the environment variable nor velora.settings supplies one;
// DefaultACIPassphrase hands it out.
constexpr std::string_view kDefaultPassphrase = "Velora SMD client record key 01";
// BlockKey folds these 31 bytes into 16. Bytes 0–15 fill key[0..15], and bytes 16–30 are XORed
// over key[0..14].
static_assert(kDefaultPassphrase.size() == 31);

// The seven protected values, in the order of the block.
constexpr std::array<std::string_view, 7> kSecretNames = {
    "emailpassword", "zippassword", "currentkey", "delivery",
    "EncryptionCertificate.Password", "SigningCertificate.Password", "TLSCertificate.Password"};

// Joins the seven values inside the plain block. A value containing this byte would split into
// extra parts, and OpenBlock would then reject the block.
constexpr char kSecretSeparator = '\x01';

// Ties a certificate kind to its entry-name prefix in the record and to the file suffix of its
// PKCS#12 copy.
struct CertEntryKind {
  tvlCertKind kind;
  const char* prefix;
  const char* suffix;  // of the PKCS#12 copy in the certificate folder
};
// upDateCertificates visits the kinds in this order.
constexpr CertEntryKind kCertKinds[] = {
    {vlckSign, "SigningCertificate", ".sign.p12"},
    {vlckTLS, "TLSCertificate", ".tls.p12"},
    {vlckEnc, "EncryptionCertificate", ".p12"},
};
// The entries each kind has under its prefix; RemoveCertificate deletes every line of each.
constexpr const char* kCertEntries[] = {".StoreType", ".Subject", ".SerialNum", ".Certificate",
                                        ".password"};

// Linear search; null for a kind not listed in kCertKinds, which RemoveCertificate checks for.
const CertEntryKind* KindEntry(tvlCertKind kind) {
  for (const auto& k : kCertKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// The bytes are overwritten before clear(), because clear() keeps the storage and would otherwise
// leave the secret in it.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Sets name=value on the first line of that name, appends it when absent, and
// removes the first line of that name for an empty value.
void SetLineValue(std::vector<std::string>& lines, std::string_view name, std::string_view value) {
  // An empty value removes only the first line of that name; any later duplicates stay.
  if (value.empty()) {
    int i = IndexOfName(lines, name);
    if (i >= 0) lines.erase(lines.begin() + i);
    return;
  }
  SetValue(lines, name, value);
}

// Removes every line of that name, unlike SetLineValue. Lines without '=' are never matched, so
// plain text lines survive.
void RemoveAllNamed(std::vector<std::string>& lines, std::string_view name) {
  std::erase_if(lines, [&](const std::string& l) {
    return l.find('=') != std::string::npos && SameText(NameOf(l), name);
  });
}

// Puts CRLF between lines but not after the last one; Save instead ends every line with CRLF.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

// Reads the passphrase afresh on every call and XORs byte i into key[i % 16]. A passphrase shorter
// than 16 bytes fills only its own positions.
std::array<unsigned char, 16> BlockKey() {
  std::array<unsigned char, 16> key{};
  std::string pass = Utf8ToWin1252(ACIPassphrase());
  for (size_t i = 0; i < pass.size(); ++i) key[i % 16] ^= static_cast<unsigned char>(pass[i]);
  OPENSSL_cleanse(pass.data(), pass.size());
  return key;
}

// AES-128-ECB with PKCS#7 padding; false when the cipher refuses (for
// decryption: bad padding, which is what another passphrase gives).
bool Crypt(bool encrypt, std::string_view in, std::string& out) {
  // The key is cleansed right after the cipher calls, whether or not they succeed.
  std::array<unsigned char, 16> key = BlockKey();
  EVPCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Leaves 32 spare bytes because encryption adds up to one 16-byte padding block; for example, 40
  // bytes in gives 48 bytes out.
  out.assign(in.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                                     encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                             reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  // On failure, partial output is wiped so no half-decrypted secret remains.
  if (!ok) {
    Wipe(out);
    return false;
  }
  // Trims the buffer to the bytes actually produced by Update plus Final.
  out.resize(static_cast<size_t>(n1 + n2));
  return true;
}

// The values of a protected block, or false when it cannot be opened.
bool OpenBlock(std::string_view base64, std::array<std::string, 7>& values) {
  std::string cipher, plain;
  // The ciphertext must be whole 16-byte blocks. For example, 40 decoded bytes are rejected before
  // any decryption is tried.
  if (!Base64Decode(base64, cipher) || cipher.empty() || cipher.size() % 16 != 0) return false;
  if (!Crypt(false, cipher, plain)) return false;
  std::string text = Win1252ToUtf8(plain);
  Wipe(plain);
  std::vector<std::string> parts = SplitString(text, kSecretSeparator);
  Wipe(text);
  // A block always holds all seven values; another passphrase passes the
  // padding check now and then, but not this one as well.
  const bool whole = parts.size() == values.size();
  // The values array is written only when the count matches, so callers keep their previous
  // contents on failure.
  for (size_t i = 0; whole && i < values.size(); ++i) values[i] = parts[i];
  for (auto& part : parts) Wipe(part);
  return whole;
}

// Builds a new block from the plain secret lines, merges in any secrets still held only in the
// existing block, then removes the plain lines.
void SecureLines(std::vector<std::string>& lines) {
  std::array<std::string, 7> values;
  bool any = false;
  for (size_t i = 0; i < kSecretNames.size(); ++i) {
    values[i] = ValueFor(lines, kSecretNames[i]);
    any = any || !values[i].empty();
  }
  if (!any) return;  // an existing block stays as it is
  // Values still inside an unopened block are kept: the open values win.
  std::string existing = ValueFor(lines, "Private");
  std::array<std::string, 7> old;
  // If the existing block cannot be opened, for example under another passphrase, the new block
  // replaces it without its values.
  if (!existing.empty() && OpenBlock(existing, old)) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i].empty()) values[i] = old[i];
      Wipe(old[i]);
    }
  }
  std::string plain;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) plain += kSecretSeparator;
    plain += values[i];
    Wipe(values[i]);
  }
  std::string ansi = Utf8ToWin1252(plain);
  Wipe(plain);
  std::string cipher;
  bool ok = Crypt(true, ansi, cipher);
  Wipe(ansi);
  // Throws rather than write a record whose secrets would be lost.
  if (!ok) throw std::runtime_error("The protected values of the ACI record could not be encrypted");
  SetLineValue(lines, "Private", Base64Encode(cipher));
  // Every plain line of each secret name goes, duplicates included, so only the block carries
  // them.
  for (std::string_view name : kSecretNames) RemoveAllNamed(lines, name);
}

// Writes each non-empty value back as a plain line, then drops the block. A block that cannot be
// opened leaves the lines untouched, block included.
void DeSecureLines(std::vector<std::string>& lines) {
  std::string block = ValueFor(lines, "private");
  if (block.empty()) return;
  std::array<std::string, 7> values;
  if (!OpenBlock(block, values)) return;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i].empty()) SetLineValue(lines, kSecretNames[i], values[i]);
    Wipe(values[i]);
  }
  SetLineValue(lines, "private", "");
}

// A record file's text: byte-order marks honoured, else Windows-1252.
std::string RecordFileText(const std::string& path) {
  // Byte-order marks are checked in this order: UTF-8 (3 bytes), UTF-16 little-endian, then
  // big-endian. With no mark, the text is taken as Windows-1252.
  std::string bytes = ReadFileBytes(path);
  std::string_view v(bytes);
  if (v.substr(0, 3) == "\xEF\xBB\xBF") return std::string(v.substr(3));
  if (v.substr(0, 2) == "\xFF\xFE") return Utf16ToUtf8(v.substr(2), false);
  if (v.substr(0, 2) == "\xFE\xFF") return Utf16ToUtf8(v.substr(2), true);
  return Win1252ToUtf8(v);
}

}  // namespace

std::string_view DefaultACIPassphrase() { return kDefaultPassphrase; }

// An empty environment variable or an empty setting falls through to the next source. The lookup
// runs on every BlockKey call, so a change takes effect at the next encryption or decryption.
std::string ACIPassphrase() {
  if (const char* env = std::getenv("VELORA_ACI_PASSPHRASE"); env != nullptr && *env != '\0') {
    return env;
  }
  const std::string settings = StartDir() + "velora.settings";
  if (FileExists(settings)) {
    try {
      std::string value = ValueFor(ReadAnsiLines(settings), "ACIPassphrase");
      if (!value.empty()) return value;
    } catch (const std::exception&) {
      // An unreadable settings file leaves the default in force.
    }
  }
  return std::string(kDefaultPassphrase);
}

// Writes a random passphrase only for a fresh installation and returns true only then. It gives up
// when the settings already name one, or when any .yri file in the start folder or .aci file in
// its aci folder exists.
bool EnsureInstallationPassphrase(const std::string& startDir) {
  const std::string base = IncludeTrailingPathDelimiter(startDir);
  const std::string settings = base + "velora.settings";
  std::vector<std::string> lines;
  if (FileExists(settings)) {
    lines = ReadAnsiLines(settings);
    if (!ValueFor(lines, "ACIPassphrase").empty()) return false;
  }
  // Records already protected under the passphrase in force must stay readable.
  std::error_code ec;
  // With an error code, a missing folder yields no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    if (entry.is_regular_file(ec) && LowerCase(entry.path().extension().string()) == ".yri") return false;
  }
  for (const auto& entry : fs::directory_iterator(base + "aci", ec)) {
    if (entry.is_regular_file(ec) && LowerCase(entry.path().extension().string()) == ".aci") return false;
  }
  // 32 random bytes encode to 44 Base64 characters ending in one '='; the loop below strips it,
  // leaving 43.
  std::array<unsigned char, 32> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    throw std::runtime_error("No random passphrase could be made for " + settings);
  }
  std::string passphrase =
      Base64Encode(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  OPENSSL_cleanse(random.data(), random.size());
  while (!passphrase.empty() && passphrase.back() == '=') passphrase.pop_back();
  // Other lines of an existing settings file are kept and written back.
  SetLineValue(lines, "ACIPassphrase", passphrase);
  std::string bytes;
  for (const auto& line : lines) bytes += Utf8ToWin1252(line) + "\r\n";
  for (auto& line : lines) Wipe(line);
  Wipe(passphrase);
  WriteSecretFileAtomic(settings, bytes);
  Wipe(bytes);
  return true;
}

// Always rejoins the text with CRLF, even when there were no secrets to protect.
std::string SecureACI(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  SecureLines(lines);
  return JoinLines(lines);
}

// Returns the text byte for byte when it has no block. A block that cannot be opened is kept, but
// the text is still rejoined.
std::string DeSecureACI(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  if (ValueFor(lines, "private").empty()) return text;
  DeSecureLines(lines);
  return JoinLines(lines);
}

// ---------------------------------------------------------------------------
// TVeloraClientInformationFile

TVeloraClientInformationFile::TVeloraClientInformationFile(tlegacyVeloraProfile* ownerProfile,
                                                           std::string fileName)
    : owner(ownerProfile), VeloraFolder(StartDir()), Filename(std::move(fileName)) {}

// The lines hold the secrets in the open, so they are cleansed before release.
TVeloraClientInformationFile::~TVeloraClientInformationFile() {
  for (auto& line : Lines) Wipe(line);
}

std::string TVeloraClientInformationFile::Values(std::string_view name) const {
  return ValueFor(Lines, name);
}

void TVeloraClientInformationFile::SetValues(std::string_view name, std::string_view value) {
  SetLineValue(Lines, name, value);
}

std::string TVeloraClientInformationFile::Text() const { return JoinLines(Lines); }

void TVeloraClientInformationFile::SetText(std::string_view text) { Lines = SplitLines(text); }

// A missing or unnamed file leaves the current lines as they are.
void TVeloraClientInformationFile::Load() {
  if (Filename.empty() || !FileExists(Filename)) return;
  Lines = SplitLines(RecordFileText(Filename));
}

// Secures a copy, so the in-memory lines keep their secrets open. With withPrivate false, the
// written file has neither the block nor the plain secret lines, since SecureLines removed them.
void TVeloraClientInformationFile::Save(bool propertiesOnly, const std::string& fileName,
                                        bool withPrivate) {
  // Puts the certificate entries and passwords into Lines first, so the block written below
  // includes them.
  if (!propertiesOnly) upDateCertificates();
  std::vector<std::string> lines = Lines;
  SecureLines(lines);
  if (!withPrivate) RemoveAllNamed(lines, "Private");
  std::string target =
      fileName.empty() ? IncludeTrailingPathDelimiter(VeloraFolder) + "aci/" + MailboxName() + ".aci"
                       : fileName;
  std::string bytes;
  for (const auto& line : lines) bytes += Utf8ToWin1252(line) + "\r\n";
  // A record with its protected block is for the owner's eyes only from the
  // moment it exists.
  if (!ValueFor(lines, "Private").empty()) {
    WriteSecretFileAtomic(target, bytes);
  } else {
    WriteFileAtomic(target, bytes);
  }
  Wipe(bytes);
}

// Saves at once with the block and without refreshing certificates; updatePrivateProperty below
// does the same.
void TVeloraClientInformationFile::updateProperty(std::string_view name, std::string_view value) {
  SetValues(name, value);
  Save(true, "", true);
}

void TVeloraClientInformationFile::updatePrivateProperty(std::string_view name, std::string_view value) {
  SetValues(name, value);
  Save(true, "", true);
}

void TVeloraClientInformationFile::Descure() { DeSecureLines(Lines); }

// Opens the block first so the password lines can be read; Lines stay open afterwards.
TvlCertKinds TVeloraClientInformationFile::LoadCertificates() {
  if (!Values("Private").empty()) Descure();
  TvlCertKinds loaded;
  const std::string stem = CertificateFolder() + MailboxName();

  // Reads the PKCS#12 copy into a fresh object (holders of the old one keep it).
  // True when a certificate was read.
  auto read = [](TvlCredential& credential, const std::string& file, const std::string& password) {
    auto object = std::make_shared<TvlCertificate>();
    try {
      LoadCertFromPFX(*object, file, password);
    } catch (const std::exception&) {
      object->Clear();
    }
    bool ok = !object->empty();
    credential.CertificateObject = std::move(object);
    return ok;
  };

  // Encryption: loaded only when its file was read.
  if (std::string password = Values("EncryptionCertificate.password"); !password.empty()) {
    TvlCredential& c = Credentials.EncryptionCertificate();
    c.isLoaded = false;
    const std::string file = stem + ".p12";
    if (FileExists(file) && read(c, file, password)) {
      c.path = file;
      c.SetPassword(password);
      c.isLoaded = true;
      loaded.include(vlckEnc);
    }
    Wipe(password);
  }
  // Signing: loaded whenever it has a password; a missing or unreadable file
  // leaves it with an empty certificate, which judges as not usable.
  if (std::string password = Values("SigningCertificate.password"); !password.empty()) {
    TvlCredential& c = Credentials.SigningCertificate();
    c.isLoaded = false;
    const std::string file = stem + ".sign.p12";
    if (FileExists(file)) {
      read(c, file, password);
    } else {
      c.CertificateObject = std::make_shared<TvlCertificate>();
    }
    c.path = file;
    c.SetPassword(password);
    c.isLoaded = true;
    loaded.include(vlckSign);
    Wipe(password);
  }
  // TLS: a read error leaves it not loaded; a missing file leaves it loaded
  // with an empty certificate.
  if (std::string password = Values("TLSCertificate.password"); !password.empty()) {
    TvlCredential& c = Credentials.TLSCertificate();
    c.isLoaded = false;
    const std::string file = stem + ".tls.p12";
    // A missing file keeps ok true, so the credential is loaded with an empty certificate.
    bool ok = true;
    if (FileExists(file)) {
      ok = read(c, file, password);
    } else {
      c.CertificateObject = std::make_shared<TvlCertificate>();
    }
    c.path = file;
    c.SetPassword(password);
    if (ok) {
      c.isLoaded = true;
      loaded.include(vlckTLS);
    }
    Wipe(password);
  }
  return loaded;
}

// Loads certificates from their Base64 ".Certificate" entries, with no passwords involved. A kind
// whose entry is missing or unparsable keeps its credential as it was.
TvlCertKinds TVeloraClientInformationFile::LoadPublicCertificates() {
  TvlCertKinds loaded;
  for (tvlCertKind kind : {vlckEnc, vlckSign, vlckTLS}) {
    const CertEntryKind* k = KindEntry(kind);
    std::string b64 = Values(std::string(k->prefix) + ".Certificate");
    if (b64.empty()) continue;
    X509Ptr cert = CertificateFromBase64(b64);
    if (!cert) continue;
    auto object = std::make_shared<TvlCertificate>();
    object->cert = std::move(cert);
    TvlCredential& c = *Credentials.Credential(kind);
    c.CertificateObject = std::move(object);
    c.isLoaded = true;
    loaded.include(kind);
  }
  return loaded;
}

void TVeloraClientInformationFile::RemoveCertificate(tvlCertKind kind, bool /*deleteFile*/) {
  const CertEntryKind* k = KindEntry(kind);
  if (k == nullptr) return;
  // Open the block first, so the removed password does not live on inside it.
  Descure();
  Credentials.Credential(kind)->Burn();
  for (const char* entry : kCertEntries) RemoveAllNamed(Lines, std::string(k->prefix) + entry);
  Save(false, "", true);
}

// Plain text search over the whole record. The category anywhere gives Supported, unless it is
// directly followed by the Supported="0" attribute.
TServiceCategorySupport TVeloraClientInformationFile::SupportsCategory(std::string_view category) const {
  std::string text = Text();
  if (!ContainsText(text, category)) return tscsUnspecified;
  if (ContainsText(text, std::string(category) + "\" Supported=\"0\"")) return tscsNOTSupported;
  return tscsSupported;
}

// The user ID is split at the first '@'; without one, nothing changes and nothing is saved.
void TVeloraClientInformationFile::FillfromProfile() {
  if (owner == nullptr) return;
  const std::string& user = owner->userID;
  size_t at = user.find('@');
  if (at == std::string::npos) return;
  SetValues("Userid", user.substr(0, at));
  SetValues("Theirdomain", user.substr(at + 1));
  SetValues("IPAddress", owner->Host);
  SetValues("port", std::to_string(owner->MessengerPort));
  SetValues("popport", std::to_string(owner->ClientPort));
  SetValues("clienttype", "0");
  SetValues("Name", owner->Description);
  SetValues("ServerOrg", owner->OrganisationName);
  upDateCertificates();
  Save(false, "", true);
}

// Only loaded credentials are written. The PKCS#12 file is copied to stem plus suffix only when
// its path is elsewhere, so the copy itself is never copied again.
void TVeloraClientInformationFile::upDateCertificates() {
  const std::string stem = CertificateFolder() + MailboxName();
  for (const auto& k : kCertKinds) {
    const TvlCredential& c = *Credentials.Credential(k.kind);
    if (!c.isLoaded) continue;
    const std::string prefix = k.prefix;
    const X509* cert = c.Certificate();
    SetValues(prefix + ".StoreType", "1");
    SetValues(prefix + ".Subject", getCertSubject(cert));
    SetValues(prefix + ".SerialNum", StripAnyOf(getCertSerialNumber(cert), " "));
    SetValues(prefix + ".Certificate", getPublicCertificate(cert));
    SetValues(prefix + ".password", c.Password);
    const std::string copy = stem + k.suffix;
    if (!c.path.empty() && c.path != copy) {
      try {
        ForceDirectories(CertificateFolder());
        copyFileXplatform(c.path, copy);
      } catch (const std::exception&) {
        // The record still names the certificate; the copy is tried again on the next save.
      }
    }
  }
}

std::string TVeloraClientInformationFile::MailboxName() {
  const std::string user = Values("Userid");
  // The default profile's record: "default" now and after its first save.
  if (SameText(Values("ProfileName"), "default") &&
      (user.empty() || (user == "default" && SameText(Values("Theirdomain"), "velora")))) {
    if (user.empty()) {
      SetValues("Userid", "default");
      SetValues("Theirdomain", "velora");
    }
    return "default";
  }
  // An empty Userid falls back to the owner's userID. With no owner, the result is "@" followed by
  // the domain.
  if (user.empty() && owner != nullptr) return owner->userID;
  return user + "@" + Values("Theirdomain");
}

// An ORG.HPIO value wins. Otherwise the first loaded credential, in the order signing, encryption,
// TLS, supplies an identifier whose type picks the namespace; other types give empty.
std::string TVeloraClientInformationFile::fullyQualifiedOrganisation() const {
  static const std::string kHpio = "http://ns.electronichealth.net.au/id/hi/hpio/1.0/";
  if (std::string hpio = Values("ORG.HPIO"); !hpio.empty()) return kHpio + hpio;
  const TvlCredential* first = nullptr;
  for (const TvlCredential* c : {&Credentials.SigningCertificate(), &Credentials.EncryptionCertificate(),
                                 &Credentials.TLSCertificate()}) {
    if (c->isLoaded) {
      first = c;
      break;
    }
  }
  if (first == nullptr) return {};
  const TCertIdentifier& id = first->Identifier;
  switch (id.IdentifierType) {
    case hirHPIO:
      return kHpio + id.identifier;
    case hiMCRA:
    case hiMCRATEST:
      return "http://ns.electronichealth.net.au/smd/id/ra/" + id.identifier;
    case hivlGeneral: {
      std::string ns(maker::kIdentityNamespace);
      // Ensures exactly one slash between the namespace and the identifier when the namespace
      // lacks a trailing one.
      if (ns.empty() || ns.back() != '/') ns += '/';
      return ns + id.identifier;
    }
    default:
      return {};
  }
}

// The identifier parsed back out of the organisation URI, followed by "@smd". When no organisation
// can be derived, the mailbox name is used instead.
std::string TVeloraClientInformationFile::Identity() {
  std::string fqo = fullyQualifiedOrganisation();
  if (fqo.empty()) return MailboxName();
  return IdentityFromURI(fqo).identifier + "@smd";
}

}  // namespace velora
