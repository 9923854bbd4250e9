// Certificate inspection helpers: the texts the node compares, logs, stores
// and shows for an X.509 certificate (names, alternative names, serial number,
// Subject Key Identifier, usage, validity, Base64), the loading of a
// certificate with its private key from PKCS#12, PEM or DER files, and the
// byte/text forms (Base64, hex) shared with the security layer.
//
// All functions are free and keep no state: they may be called from any thread
// at the same time, each on its own certificate objects. A certificate passed
// by pointer is borrowed (never freed, never kept); null is allowed where noted.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "pki/ossl.h"

namespace velora {

// ---------------------------------------------------------------------------
// Small sets over enumerations (one bit per member, as in a Pascal set).

template <typename E>
class TEnumSet {
 public:
  constexpr TEnumSet() = default;
  constexpr TEnumSet(std::initializer_list<E> members) {
    for (E m : members) include(m);
  }
  constexpr bool contains(E m) const { return (bits_ >> static_cast<unsigned>(m)) & 1u; }
  constexpr void include(E m) { bits_ |= 1u << static_cast<unsigned>(m); }
  constexpr void exclude(E m) { bits_ &= ~(1u << static_cast<unsigned>(m)); }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr void clear() { bits_ = 0; }
  constexpr uint32_t bits() const { return bits_; }
  constexpr bool operator==(const TEnumSet&) const = default;

 private:
  uint32_t bits_ = 0;
};

// Validity of a certificate. A certificate is usable exactly when its status
// is {cvalOK}; bits() gives 1, 2, 4 and 8 for the members in this order.
enum tvlCertificateValidity { cvalOK, cvalDateInvalid, cvalSelfsigned, cvalInvalidKey };
using tvlCertificateValidityStatus = TEnumSet<tvlCertificateValidity>;

// ---------------------------------------------------------------------------
// The certificate object: an X.509 certificate with, when it came from a
// PKCS#12 file, its private key and the CA certificates that travelled with it.
// An object may be empty (no certificate yet). Not thread-safe to change; the
// handles are reference counted, so Share() makes a cheap independent copy.

struct TvlCertificate {
  X509Ptr cert;
  EVPPKeyPtr key;
  std::vector<X509Ptr> chain;

  bool empty() const { return cert == nullptr; }
  bool hasPrivateKey() const { return key != nullptr; }
  void Clear();
  // A new object holding new references to the same certificate, key and chain.
  TvlCertificate Share() const;
};

// ---------------------------------------------------------------------------
// Loading

// Reads a PKCS#12 file with its password into certificate (certificate,
// private key and chain), replacing what it held. A file that cannot be opened
// or read throws std::runtime_error; content that is not PKCS#12 or a wrong
// password leaves the certificate empty and reports nothing: callers judge the
// outcome from the object (empty(), hasPrivateKey()).
void LoadCertFromPFX(TvlCertificate& certificate, const std::string& file,
                     const std::string& password);

// Parses PKCS#12 bytes. On failure returns false, leaves certificate empty and
// sets error (when given) to a readable reason.
bool ReadPKCS12(std::string_view bytes, const std::string& password, TvlCertificate& certificate,
                std::string* error = nullptr);

// Reads a certificate from PKCS#12, PEM (certificate, optionally followed by
// its private key) or DER bytes, whichever they hold. PKCS#12 needs the
// password; an encrypted PEM key is read with it too. Returns false with a
// readable reason in error when nothing could be read.
bool ReadCertificateBytes(std::string_view bytes, const std::string& password,
                          TvlCertificate& certificate, std::string* error = nullptr);

// Certificate from its DER bytes or from the Base64 of them (blanks and line
// breaks allowed); null when the bytes are not a certificate.
X509Ptr CertificateFromDER(std::string_view der);
// The certificate read from a Base64 text may be shared with earlier and
// later calls on the same text: read it, never change it.
X509Ptr CertificateFromBase64(std::string_view base64);
// Every certificate of a PEM text, in file order (no certificates: empty).
std::vector<X509Ptr> CertificatesFromPEM(std::string_view pem);
// DER encoding of a certificate; empty for null.
std::string CertificateToDER(const X509* cert);

// ---------------------------------------------------------------------------
// Texts of a certificate

// {cvalOK} when the certificate is current, not self-signed and its private key
// (when given) belongs to it; otherwise the faults found. An empty certificate
// (null) gives {cvalDateInvalid}: it has no validity period.
tvlCertificateValidityStatus isCertValid(const X509* cert, const EVP_PKEY* key = nullptr);
tvlCertificateValidityStatus isCertValid(const TvlCertificate& certificate);

// Base64 of the DER encoding, on one line; empty for null.
std::string getPublicCertificate(const X509* cert);

// Names as one line, "CN=.. O=.. OU=.. L=.. E=.. S=.. C=.."; empty for null.
std::string getCertIssuer(const X509* cert);
std::string getCertSubject(const X509* cert);
// The same as CR LF separated name=value lines (X400toList of the one line).
std::string getCertIssuerAsList(const X509* cert);
std::string getCertSubjectAsList(const X509* cert);
// Subject Alternative Names as one line ("DNS Name=host IP Address=1.2.3.4");
// empty for null or when the extension is absent.
std::string getCertAlternateSubject(const X509* cert);
// Hex forms ("00 a1") of the serial number's content bytes and of the Subject
// Key Identifier (empty without the extension); "INVALID" when the value
// cannot be read; empty for null.
std::string getCertSerialNumber(const X509* cert);
std::string getCertSubjectKeyID(const X509* cert);
// Usage words joined by ", " in the fixed order: "Digital Signature", "Key
// Encipherment", "Data Encipherment", "Non Repudiation", "Key Agreement", "Key
// Cert Signature", "CRL Signature", "Encipher ONLY", "Decipher ONLY", "Client
// Authentication", "Server Authentication". Empty when the certificate has no
// usage flags (or is null); "INVALID" when its usage extensions are malformed.
std::string getCertUsage(const X509* cert);

// One-line form of a distinguished name: for each non-empty field in the order
// CommonName, Organization, OrganizationUnit, Locality, EMailAddress,
// StateOrProvince, Country, " CN=", " O=", " OU=", " L=", " E=", " S=", " C="
// and the value; the leading blank removed. The first entry of a field counts.
std::string getNameDetails(const X509_NAME* name);
// One-line form of alternative names: " RFC822 Name=", " DNS Name=",
// " Directory name=", " EDI Party name=", " URI=", " IP Address=",
// " Registered ID=", " Other Name=", " Permanent Identifier=" per name, trimmed.
std::string getExtendedNameDetails(const GENERAL_NAMES* names);
// Splits a one-line name at the last blank before each "=" into CR LF
// separated lines: "CN=Dr A B O=Org" gives "CN=Dr A B\r\nO=Org".
std::string X400toList(std::string_view text);

// ---------------------------------------------------------------------------
// Byte and text forms

// Two lower-case hex digits per byte, single blanks between: "0a ff 01".
std::string RawByteToHexString(std::string_view bytes);
// Hex form of Base64 text; LF, CR, TAB and blanks are ignored. Text that is
// not Base64 gives an empty result.
std::string Base64toHEXString(std::string_view text);
// Base64 (RFC 4648, padded, no line breaks) of the whole stream, read from
// position 0 in chunks of 12000 bytes. Throws std::runtime_error("Base64
// Encoding failed") when the encoder rejects a chunk.
std::string StreamtoB64(std::istream& stream);
// StreamtoB64 appended to out (room for it reserved first).
void AppendStreamB64(std::istream& stream, std::string& out);

// Base64 of bytes (RFC 4648, padded, no line breaks).
std::string Base64Encode(std::string_view bytes);
// Decodes Base64, skipping blanks, TABs, CR and LF. False (and out empty) when
// the text holds other characters or is cut short.
bool Base64Decode(std::string_view text, std::string& out);

// Base64Decode of a text given in pieces: Feed each piece in order, then
// Finish. The result equals Base64Decode of the pieces joined; out (appended
// to) is left empty when Finish says the text was not Base64.
class Base64Decoder {
 public:
  explicit Base64Decoder(std::string& out) : out_(out) {}
  void Feed(std::string_view text);
  bool Finish();

 private:
  std::string& out_;
  unsigned value_ = 0;
  int bits_ = 0;
  uint64_t count_ = 0;  // significant characters seen
  int padding_ = 0;     // "=" seen
  bool failed_ = false;
};

}  // namespace velora
