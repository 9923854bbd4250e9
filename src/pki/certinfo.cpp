/*
 * Reads X.509 certificates, with their private keys and chains, from PKCS#12, PEM or DER bytes
 * into TvlCertificate objects, and turns certificates into the texts shown and stored: names,
 * alternative names, serial number, key identifier, usage and validity. It also holds the Base64
 * and hex conversions. ReadCertificateBytes tries PEM, then DER, then ReadPKCS12, which parses
 * once and, on failure, retries after the legacy ciphers are made available. The state shared
 * between calls is the loaded providers with their once flag, and a mutex-guarded cache of
 * certificates keyed by their Base64 text. After each failure the code expects, it clears the
 * OpenSSL error queue so that later error checks see no stale entries.
 */
#include "pki/certinfo.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/common.h"

namespace velora {

namespace {

// The content octets of a DER TLV (tag and length removed); empty when the
// encoding cannot be read.
std::string DerContent(const unsigned char* der, long size) {
  const unsigned char* p = der;
  long length = 0;
  int tag = 0, cls = 0;
  // ASN1_get_object sets bit 0x80 of its result on a malformed header, and the check after it
  // keeps the content inside the buffer: for 02 02 00 a1 the content is the two bytes 00 a1.
  int rc = ASN1_get_object(&p, &length, &tag, &cls, size);
  if ((rc & 0x80) != 0 || length < 0 || p + length > der + size) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
}

std::string AsnText(const ASN1_STRING* value) {
  if (value == nullptr) return {};
  unsigned char* utf8 = nullptr;
  // The library allocates the UTF-8 copy whatever the string's ASN.1 type is, and it must be freed
  // here; a negative length means the conversion failed.
  int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Raw content bytes without any character conversion, for values such as addresses and key
// identifiers that are not text.
std::string AsnBytes(const ASN1_STRING* value) {
  if (value == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
}

std::string NameField(const X509_NAME* name, int nid) {
  // Searching from -1 finds the first entry of the field, so a name with two OU entries shows only
  // the first.
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  return AsnText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

std::string NameRFC2253(const X509_NAME* name) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  // RFC 2253 order, but without escaping bytes above 0x7F, so UTF-8 characters print as they are.
  // The memory BIO's data has no terminating NUL, so its length is used.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string IpText(const ASN1_OCTET_STRING* ip) {
  std::string bytes = AsnBytes(ip);
  char text[INET6_ADDRSTRLEN] = {};
  // Four bytes are an IPv4 address and sixteen an IPv6 address; any other length falls through to
  // hex, such as "0a 00 00 01 ff 00 00 00" for eight bytes.
  if (bytes.size() == 4 && inet_ntop(AF_INET, bytes.data(), text, sizeof text) != nullptr) return text;
  if (bytes.size() == 16 && inet_ntop(AF_INET6, bytes.data(), text, sizeof text) != nullptr) return text;
  return RawByteToHexString(bytes);
}

std::string TypeDer(const ASN1_TYPE* value) {
  if (value == nullptr) return {};
  unsigned char* der = nullptr;
  // The whole DER of the value, tag and length included, in a buffer the library allocates.
  int n = i2d_ASN1_TYPE(const_cast<ASN1_TYPE*>(value), &der);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The identifierValue of a permanent identifier (SEQUENCE { UTF8String
// OPTIONAL, OBJECT IDENTIFIER OPTIONAL }); the whole value when it has none.
std::string PermanentIdentifierBytes(const ASN1_TYPE* value) {
  std::string der = TypeDer(value);
  std::string seq = DerContent(reinterpret_cast<const unsigned char*>(der.data()),
                               static_cast<long>(der.size()));
  // The value's DER is a SEQUENCE whose content begins with the UTF8String tag when an
  // identifierValue is present; DerContent then reads only that first element. For 30 05 0c 03 61
  // 62 63 the result is 61 62 63. Without the string, for example with only the OID, the whole DER
  // is returned.
  if (!seq.empty() && static_cast<unsigned char>(seq[0]) == V_ASN1_UTF8STRING) {
    return DerContent(reinterpret_cast<const unsigned char*>(seq.data()), static_cast<long>(seq.size()));
  }
  return der;
}

// Decodes one extension; false when it is present but cannot be decoded
// (or occurs more than once).
template <typename T>
bool DecodeExtension(const X509* cert, int nid, T*& out) {
  int crit = -1;
  // X509_get_ext_d2i sets crit to -1 when the extension is absent and to -2 when it occurs more
  // than once. A null result with any other crit therefore means present but undecodable. An
  // absent extension returns true with out null, and the caller owns and frees any decoded value.
  out = static_cast<T*>(X509_get_ext_d2i(cert, nid, &crit, nullptr));
  if (out == nullptr && crit != -1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// ASN1_TIME_check returns 1 only for a well-formed UTCTime or GeneralizedTime, so
// X509_cmp_current_time is never asked about a damaged time.
bool TimeIsReadable(const ASN1_TIME* t) { return t != nullptr && ASN1_TIME_check(t) == 1; }

// Some PKCS#12 files in use are protected with ciphers that OpenSSL 3 keeps
// in its legacy provider; make it available once, next to the default one.
bool LoadLegacyProviders() {
  using ProviderPtr = std::unique_ptr<OSSL_PROVIDER, OsslDeleter<OSSL_PROVIDER_unload>>;
  // Loading any provider explicitly stops OpenSSL from loading the default one on its own, so both
  // are loaded. The function-local static is built only once, and the language makes that
  // initialisation thread-safe.
  struct Providers {
    ProviderPtr legacy{OSSL_PROVIDER_load(nullptr, "legacy")};
    ProviderPtr deflt{OSSL_PROVIDER_load(nullptr, "default")};
  };
  static Providers providers;  // unloaded at exit
  // A provider that fails to load leaves errors in the queue; they are dropped, and the result
  // reports the failure instead.
  ERR_clear_error();
  return providers.legacy && providers.deflt;
}

bool ParsePKCS12(std::string_view bytes, const std::string& password, TvlCertificate& out,
                 std::string* error) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // d2i_PKCS12 advances p; only a null result counts as failure here, so trailing bytes after the
  // structure are accepted.
  PKCS12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  if (!p12) {
    if (error != nullptr) *error = "not a PKCS#12 file";
    ERR_clear_error();
    return false;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  // PKCS12_parse allocates the key, the certificate and the CA stack; each is handed to a smart
  // pointer just below, so nothing leaks on any path.
  if (PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &ca) != 1) {
    if (error != nullptr) *error = "wrong password or damaged PKCS#12 file";
    ERR_clear_error();
    return false;
  }
  out.key.reset(key);
  out.cert.reset(cert);
  X509StackPtr chain(ca);
  if (chain) {
    // Shifting from the front keeps the file's order in chain; each certificate becomes owned by
    // its own X509Ptr, and the emptied stack is freed by X509StackPtr.
    while (sk_X509_num(chain.get()) > 0) {
      X509Ptr c(sk_X509_shift(chain.get()));
      // A file holding certificates only: its first certificate is the one.
      if (!out.cert) {
        out.cert = std::move(c);
      } else {
        out.chain.push_back(std::move(c));
      }
    }
  }
  // A file with a key but no certificate at all is rejected, and Clear drops the key too, so the
  // caller sees an empty object.
  if (!out.cert) {
    out.Clear();
    if (error != nullptr) *error = "the PKCS#12 file holds no certificate";
    return false;
  }
  return true;
}

// 12000 is a multiple of 3 (4000 groups), so each full chunk encodes to 16000 characters without
// padding, and the pieces join into one valid Base64 text.
constexpr size_t kB64Chunk = 12000;

}  // namespace

// ---------------------------------------------------------------------------
// TvlCertificate

void TvlCertificate::Clear() {
  cert.reset();
  key.reset();
  chain.clear();
}

TvlCertificate TvlCertificate::Share() const {
  TvlCertificate copy;
  copy.cert = ShareCertificate(cert.get());
  copy.key = ShareKey(key.get());
  // The copy keeps the chain in the same order as the original.
  for (const auto& c : chain) copy.chain.push_back(ShareCertificate(c.get()));
  return copy;
}

// ---------------------------------------------------------------------------
// Loading

bool ReadPKCS12(std::string_view bytes, const std::string& password, TvlCertificate& certificate,
                std::string* error) {
  // Clearing before each attempt means a failed parse never leaves part of its result behind. On a
  // failed retry, error holds the second attempt's reason.
  certificate.Clear();
  if (ParsePKCS12(bytes, password, certificate, error)) return true;
  certificate.Clear();
  // Retry once with the legacy ciphers available (older PKCS#12 files).
  static std::once_flag once;
  bool retry = false;
  // Only the call that runs the once block can retry. Later calls already find the providers
  // loaded, so their first attempt has the legacy ciphers, and retry stays false for them.
  std::call_once(once, [&] { retry = LoadLegacyProviders(); });
  if (retry && ParsePKCS12(bytes, password, certificate, error)) return true;
  certificate.Clear();
  return false;
}

void LoadCertFromPFX(TvlCertificate& certificate, const std::string& file,
                     const std::string& password) {
  std::string bytes = ReadFileBytes(file);  // throws when the file cannot be read
  // The result is not checked here; callers judge it from the object. The file bytes are then
  // wiped so the key material does not stay in freed memory.
  ReadPKCS12(bytes, password, certificate);
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool ReadCertificateBytes(std::string_view bytes, const std::string& password,
                          TvlCertificate& certificate, std::string* error) {
  certificate.Clear();
  // PEM is recognised by its marker anywhere in the bytes; only then DER, and last PKCS#12, are
  // tried.
  if (bytes.find("-----BEGIN") != std::string_view::npos) {
    std::vector<X509Ptr> certs = CertificatesFromPEM(bytes);
    if (certs.empty()) {
      if (error != nullptr) *error = "the PEM file holds no certificate";
      return false;
    }
    certificate.cert = std::move(certs.front());
    for (size_t i = 1; i < certs.size(); ++i) certificate.chain.push_back(std::move(certs[i]));
    // This matches the end of "PRIVATE KEY", "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY"
    // markers. With no callback, the password is used as the passphrase. A key that cannot be read
    // leaves key null, and the call still returns true.
    if (bytes.find("PRIVATE KEY-----") != std::string_view::npos) {
      BIOPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
      certificate.key.reset(PEM_read_bio_PrivateKey(
          bio.get(), nullptr, nullptr, const_cast<char*>(password.c_str())));
      ERR_clear_error();
    }
    return true;
  }
  if (X509Ptr der = CertificateFromDER(bytes)) {
    certificate.cert = std::move(der);
    return true;
  }
  std::string reason;
  if (ReadPKCS12(bytes, password, certificate, &reason)) return true;
  if (error != nullptr) {
    *error = reason == "not a PKCS#12 file"
                 ? "not a certificate file (PKCS#12, PEM or DER expected)"
                 : reason;
  }
  return false;
}

X509Ptr CertificateFromDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances p past the bytes it consumed, which the next check compares with the end of
  // the input.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes mean this was something else that happened to start well.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

X509Ptr CertificateFromBase64(std::string_view base64) {
  // Reading a certificate decodes its public key, which costs more than a
  // signature check; the certificates of recent texts (a peer signs every
  // message with the same one) are kept and shared. Only texts of a usual
  // certificate's size are kept: a peer chooses what it sends.
  constexpr size_t kRemembered = 64;
  constexpr size_t kLongestRemembered = 16 * 1024;
  static std::mutex mutex;
  // std::less<> lets find take the string_view without building a string. The key is the exact
  // text, so the same certificate wrapped differently is kept twice.
  static std::map<std::string, X509Ptr, std::less<>> remembered;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = remembered.find(base64); it != remembered.end()) return ShareCertificate(it->second.get());
  }
  std::string der;
  // Decoding happens outside the lock, so parallel callers do not wait on each other. Two threads
  // may decode the same text; emplace then keeps the first entry and the second copy is only
  // returned.
  if (!Base64Decode(base64, der) || der.empty()) return nullptr;
  X509Ptr cert = CertificateFromDER(der);
  if (!cert) return nullptr;
  if (base64.size() > kLongestRemembered) return cert;
  std::lock_guard<std::mutex> lock(mutex);
  // At 64 entries the whole map is emptied rather than one entry dropped; a stable set of peers
  // refills it quickly.
  if (remembered.size() >= kRemembered) remembered.clear();
  remembered.emplace(std::string(base64), ShareCertificate(cert.get()));
  return cert;
}

std::vector<X509Ptr> CertificatesFromPEM(std::string_view pem) {
  std::vector<X509Ptr> out;
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(c);
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

std::string CertificateToDER(const X509* cert) {
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// ---------------------------------------------------------------------------
// Texts of a certificate

tvlCertificateValidityStatus isCertValid(const X509* cert, const EVP_PKEY* key) {
  tvlCertificateValidityStatus status;
  // Null returns before the key check, so the result is exactly {cvalDateInvalid}.
  if (cert == nullptr) return {cvalDateInvalid};
  if (key != nullptr && X509_check_private_key(cert, key) != 1) {
    status = {cvalInvalidKey};
  }
  // A key mismatch or a certificate without a usable public key leaves errors in the queue; they
  // are dropped here.
  ERR_clear_error();
  const ASN1_TIME* from = X509_get0_notBefore(cert);
  const ASN1_TIME* to = X509_get0_notAfter(cert);
  // X509_cmp_current_time: -1 when the time lies before now, 1 after, 0 unreadable.
  if (!TimeIsReadable(from) || !TimeIsReadable(to) || X509_cmp_current_time(from) >= 0 ||
      X509_cmp_current_time(to) <= 0) {
    status.include(cvalDateInvalid);
  }
  // With 0, the issuer and subject are compared without verifying the signature. An expired
  // self-signed certificate gives {cvalDateInvalid, cvalSelfsigned}, whose bits() is 2 | 4 = 6.
  if (X509_self_signed(const_cast<X509*>(cert), 0) == 1) {
    status.include(cvalSelfsigned);
    ERR_clear_error();
    return status;
  }
  ERR_clear_error();
  return status.empty() ? tvlCertificateValidityStatus{cvalOK} : status;
}

tvlCertificateValidityStatus isCertValid(const TvlCertificate& certificate) {
  return isCertValid(certificate.cert.get(), certificate.key.get());
}

std::string getPublicCertificate(const X509* cert) {
  if (cert == nullptr) return {};
  // Base64Encode writes no line breaks, so the text is one line.
  return Base64Encode(CertificateToDER(cert));
}

std::string getCertIssuer(const X509* cert) {
  return cert == nullptr ? std::string() : getNameDetails(X509_get_issuer_name(cert));
}

std::string getCertSubject(const X509* cert) {
  return cert == nullptr ? std::string() : getNameDetails(X509_get_subject_name(cert));
}

std::string getCertIssuerAsList(const X509* cert) { return X400toList(getCertIssuer(cert)); }

std::string getCertSubjectAsList(const X509* cert) { return X400toList(getCertSubject(cert)); }

std::string getCertAlternateSubject(const X509* cert) {
  if (cert == nullptr) return {};
  GENERAL_NAMES* names = nullptr;
  // A missing extension and an undecodable one both give an empty text here.
  if (!DecodeExtension(cert, NID_subject_alt_name, names) || names == nullptr) return {};
  std::string text = getExtendedNameDetails(names);
  GENERAL_NAMES_free(names);
  return text;
}

std::string getCertSerialNumber(const X509* cert) {
  if (cert == nullptr) return {};
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  unsigned char* der = nullptr;
  int n = serial != nullptr ? i2d_ASN1_INTEGER(serial, &der) : 0;
  if (n <= 0) {
    ERR_clear_error();
    return "INVALID";
  }
  // The content octets as encoded, so a leading 00 sign byte stays.
  std::string content = DerContent(der, n);
  OPENSSL_free(der);
  return content.empty() ? std::string("INVALID") : RawByteToHexString(content);
}

std::string getCertSubjectKeyID(const X509* cert) {
  if (cert == nullptr) return {};
  ASN1_OCTET_STRING* ski = nullptr;
  // Without the extension, ski stays null, and AsnBytes then gives an empty hex text.
  if (!DecodeExtension(cert, NID_subject_key_identifier, ski)) return "INVALID";
  std::string text = RawByteToHexString(AsnBytes(ski));
  ASN1_OCTET_STRING_free(ski);
  return text;
}

std::string getCertUsage(const X509* cert) {
  if (cert == nullptr) return {};
  ASN1_BIT_STRING* usage = nullptr;
  EXTENDED_KEY_USAGE* extended = nullptr;
  if (!DecodeExtension(cert, NID_key_usage, usage)) return "INVALID";
  if (!DecodeExtension(cert, NID_ext_key_usage, extended)) {
    ASN1_BIT_STRING_free(usage);
    return "INVALID";
  }
  // The array order is the output order, not the bit order: Non Repudiation (bit 1) follows Data
  // Encipherment (bit 3). A bit beyond the string's length reads as 0.
  static constexpr std::array<std::pair<int, const char*>, 9> kUsageWords{{
      {0, "Digital Signature"},
      {2, "Key Encipherment"},
      {3, "Data Encipherment"},
      {1, "Non Repudiation"},
      {4, "Key Agreement"},
      {5, "Key Cert Signature"},
      {6, "CRL Signature"},
      {7, "Encipher ONLY"},
      {8, "Decipher ONLY"},
  }};
  std::string text;
  if (usage != nullptr) {
    for (const auto& [bit, word] : kUsageWords) {
      if (ASN1_BIT_STRING_get_bit(usage, bit)) text.append(word).append(", ");
    }
  }
  if (extended != nullptr) {
    bool client = false, server = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(extended); ++i) {
      // Of the extended usages, only client and server authentication are reported, each at most
      // once; other purposes are ignored.
      int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(extended, i));
      client = client || nid == NID_client_auth;
      server = server || nid == NID_server_auth;
    }
    if (client) text += "Client Authentication, ";
    if (server) text += "Server Authentication, ";
  }
  ASN1_BIT_STRING_free(usage);
  sk_ASN1_OBJECT_pop_free(extended, ASN1_OBJECT_free);
  // The trailing ", " is removed: bits 0 and 2 with clientAuth give "Digital Signature, Key
  // Encipherment, Client Authentication".
  if (!text.empty()) text.resize(text.size() - 2);
  return text;
}

std::string getNameDetails(const X509_NAME* name) {
  if (name == nullptr) return {};
  static constexpr std::array<std::pair<int, const char*>, 7> kFields{{
      {NID_commonName, " CN="},
      {NID_organizationName, " O="},
      {NID_organizationalUnitName, " OU="},
      {NID_localityName, " L="},
      {NID_pkcs9_emailAddress, " E="},
      {NID_stateOrProvinceName, " S="},
      {NID_countryName, " C="},
  }};
  std::string text;
  for (const auto& [nid, label] : kFields) {
    std::string value = NameField(name, nid);
    if (!value.empty()) text.append(label).append(value);
  }
  // The first label's blank is dropped: CN "Dr A" and C "NZ" give "CN=Dr A C=NZ".
  if (!text.empty()) text.erase(0, 1);
  return text;
}

std::string getExtendedNameDetails(const GENERAL_NAMES* names) {
  if (names == nullptr) return {};
  std::string text;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    switch (name->type) {
      case GEN_EMAIL:
        text += " RFC822 Name=" + AsnText(name->d.rfc822Name);
        break;
      case GEN_DNS:
        text += " DNS Name=" + AsnText(name->d.dNSName);
        break;
      case GEN_DIRNAME:
        text += " Directory name=" + NameRFC2253(name->d.directoryName);
        break;
      case GEN_EDIPARTY:
        text += " EDI Party name=" +
                AsnText(name->d.ediPartyName != nullptr ? name->d.ediPartyName->partyName : nullptr);
        break;
      case GEN_URI:
        text += " URI=" + AsnText(name->d.uniformResourceIdentifier);
        break;
      case GEN_IPADD:
        text += " IP Address=" + IpText(name->d.iPAddress);
        break;
      case GEN_RID: {
        const ASN1_OBJECT* oid = name->d.registeredID;
        // The OID's content bytes are shown in hex, not in dotted form.
        std::string bytes(reinterpret_cast<const char*>(OBJ_get0_data(oid)), OBJ_length(oid));
        text += " Registered ID=" + RawByteToHexString(bytes);
        break;
      }
      case GEN_OTHERNAME: {
        const OTHERNAME* other = name->d.otherName;
        if (other != nullptr && OBJ_obj2nid(other->type_id) == NID_id_on_permanentIdentifier) {
          text += " Permanent Identifier=" + RawByteToHexString(PermanentIdentifierBytes(other->value));
        } else {
          text += " Other Name=" +
                  RawByteToHexString(TypeDer(other != nullptr ? other->value : nullptr));
        }
        break;
      }
      default:
        break;  // X.400 addresses and unknown kinds are not shown
    }
  }
  // Every label starts with a blank, so trimming removes the one before the first name.
  return Trim(text);
}

std::string X400toList(std::string_view text) {
  if (text.empty()) return {};
  // Positions count from 1 over the text with one blank put in front.
  std::string s = " ";
  s.append(text);
  size_t split = 1;
  size_t partStart = 2;
  std::string out;
  for (size_t pos = 1; pos <= s.size(); ++pos) {
    char c = s[pos - 1];
    if (c == ' ') {
      // split always holds the position of the last blank seen, which is where the current part
      // ends once the next "=" appears.
      split = pos;
    } else if (c == '=') {
      // split is still 1 while no blank has appeared inside the text, so the first "=" begins the
      // first part with no line before it. For "CN=Dr A B O=Org", the "=" after O has split at the
      // blank before O, so positions 2 to 10 ("CN=Dr A B") become one line.
      if (split != 1) {
        if (split > partStart) out += Trim(std::string_view(s).substr(partStart - 1, split - partStart));
        out += "\r\n";
      }
      partStart = split + 1;
    }
  }
  // The last part runs from its start, so a last value with blanks stays whole.
  if (partStart <= s.size()) out += Trim(std::string_view(s).substr(partStart - 1));
  return out;
}

// ---------------------------------------------------------------------------
// Byte and text forms

std::string RawByteToHexString(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Two digits and one blank per byte; the last byte has no blank, so the reserve is one character
  // more than needed.
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0F]);
  }
  return out;
}

std::string Base64toHEXString(std::string_view text) {
  std::string bytes;
  if (!Base64Decode(text, bytes)) return {};
  return RawByteToHexString(bytes);
}

void AppendStreamB64(std::istream& stream, std::string& out) {
  // Clearing the flags lets the seeks work after an earlier read reached the end. The size taken
  // from the end reserves the exact Base64 length: 12001 bytes reserve 16004 characters.
  stream.clear();
  stream.seekg(0, std::ios::end);
  const std::streamoff size = stream.tellg();
  stream.clear();
  stream.seekg(0);
  if (size > 0) out.reserve(out.size() + static_cast<size_t>((size + 2) / 3 * 4));
  std::array<char, kB64Chunk> chunk{};
  for (;;) {
    stream.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto n = static_cast<size_t>(stream.gcount());
    if (n > 0) {
      const size_t at = out.size();
      // EVP_EncodeBlock also writes a terminating NUL, hence the extra character, which the resize
      // to m drops again.
      out.resize(at + (n + 2) / 3 * 4 + 1);
      int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                              reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(n));
      if (m < 0) {
        out.resize(at);
        throw std::runtime_error("Base64 Encoding failed");
      }
      out.resize(at + static_cast<size_t>(m));
    }
    // A short read means the stream has ended; a stream of exactly 24000 bytes needs a third read,
    // which returns 0 bytes and ends the loop.
    if (n < kB64Chunk) break;
  }
  // The final read left eof and fail set, and they are cleared so the caller can go on using the
  // stream.
  stream.clear();
}

std::string StreamtoB64(std::istream& stream) {
  std::string out;
  AppendStreamB64(stream, out);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // The library's encoder writes straight into the sized text, in pieces of
  // a multiple of 3 bytes so that the pieces join to one Base64 text.
  constexpr size_t kPiece = 3 * 1024 * 1024;
  // Seven bytes need (7+2)/3*4 = 12 characters plus the NUL the encoder writes. Empty input skips
  // the loop, and resize(0) gives an empty text.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                   reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                   static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

namespace {

// What each byte is to the Base64 decoder: its value (0-63), or one of these.
constexpr unsigned char kB64Blank = 64;
constexpr unsigned char kB64Pad = 65;
constexpr unsigned char kB64Bad = 66;

// The table is built at compile time: every byte outside the alphabet is bad, "=" is padding, and
// space, TAB, CR and LF are blanks.
struct Base64Table {
  unsigned char value[256];
  constexpr Base64Table() : value() {
    for (auto& v : value) v = kB64Bad;
    for (int i = 0; i < 26; ++i) {
      value['A' + i] = static_cast<unsigned char>(i);
      value['a' + i] = static_cast<unsigned char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<unsigned char>(52 + i);
    value[static_cast<unsigned char>('+')] = 62;
    value[static_cast<unsigned char>('/')] = 63;
    value[static_cast<unsigned char>('=')] = kB64Pad;
    for (char c : {' ', '\t', '\r', '\n'}) value[static_cast<unsigned char>(c)] = kB64Blank;
  }
};
constexpr Base64Table kB64;

}  // namespace

void Base64Decoder::Feed(std::string_view text) {
  if (failed_ || text.empty()) return;
  const size_t start = out_.size();
  // This bounds the bytes this piece can complete, including bits left pending by the previous
  // piece.
  out_.resize(start + text.size() / 4 * 3 + 3);
  auto* dst = reinterpret_cast<unsigned char*>(out_.data()) + start;
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    // Whole groups of four characters while nothing is pending.
    if (bits_ == 0 && padding_ == 0) {
      while (i + 4 <= n) {
        const unsigned a = kB64.value[src[i]], b = kB64.value[src[i + 1]], c = kB64.value[src[i + 2]],
                       d = kB64.value[src[i + 3]];
        // Values from 0 to 63 fit in six bits, so an OR of 64 or more means one of the four was
        // not a data character.
        if ((a | b | c | d) >= 64) break;
        const unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
        dst[0] = static_cast<unsigned char>(v >> 16);
        dst[1] = static_cast<unsigned char>(v >> 8);
        dst[2] = static_cast<unsigned char>(v);
        dst += 3;
        i += 4;
        count_ += 4;
      }
      if (i >= n) break;
    }
    const unsigned d = kB64.value[src[i++]];
    if (d == kB64Blank) continue;
    if (d == kB64Pad) {
      if (++padding_ > 2) {
        failed_ = true;
        break;
      }
      continue;
    }
    // A data character after any "=" fails, even in a later piece, because padding_ persists
    // between calls.
    if (d == kB64Bad || padding_ > 0) {  // an unknown character, or data after the padding
      failed_ = true;
      break;
    }
    ++count_;
    // Only the low bits_ bits of value_ matter; higher bits may wrap in the unsigned value without
    // harm. For "TWE=", T and W complete 0x4d, E completes 0x61 with two bits left over, and "="
    // counts as padding.
    value_ = (value_ << 6) | d;
    bits_ += 6;
    // After four data characters bits_ is back to 0, so the fast path resumes at the next group.
    if (bits_ >= 8) {
      bits_ -= 8;
      *dst++ = static_cast<unsigned char>((value_ >> bits_) & 0xFF);
    }
  }
  out_.resize(static_cast<size_t>(dst - reinterpret_cast<unsigned char*>(out_.data())));
}

bool Base64Decoder::Finish() {
  // A group of one character cannot be, and padding must complete the group.
  const bool ok = !failed_ && padding_ <= 2 && count_ % 4 != 1 && (padding_ == 0 || (count_ + padding_) % 4 == 0);
  // Clearing drops everything in out, including what it held before the first Feed.
  if (!ok) out_.clear();
  return ok;
}

bool Base64Decode(std::string_view text, std::string& out) {
  // Out is emptied first, so on failure it is empty rather than holding earlier content.
  out.clear();
  Base64Decoder decoder(out);
  decoder.Feed(text);
  return decoder.Finish();
}

}  // namespace velora
