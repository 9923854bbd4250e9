/*
 * Builds a test certificate hierarchy with OpenSSL. MakeCertificate fills and signs one v3
 * certificate. The writers serialise keys and certificates into a memory BIO and then store the
 * bytes atomically. MakeTestPKI calls them in order: a self-signed CA first, then CA-issued
 * certificates for each organisation. Every OpenSSL failure becomes a std::runtime_error carrying
 * the queued error text.
 */
#include "pki/testpki.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "common/common.h"

namespace velora {

namespace {

// Every failure comes through here, so the message pairs the local step with OpenSSL's innermost
// reason; reading that reason also empties the queue.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + OpenSSLErrorText());
}

EVPPKeyPtr GenerateRsaKey(int bits) {
  EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    Fail("cannot generate an RSA key");
  }
  return EVPPKeyPtr(raw);
}

void AddName(X509_NAME* name, const char* field, const std::string& value) {
  // Empty fields add no entry at all. Length -1 lets OpenSSL measure the value, loc -1 appends and
  // set 0 starts a new RDN, so entries keep call order.
  if (value.empty()) return;
  if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0)) {
    Fail(std::string("cannot set name field ") + field);
  }
}

void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) Fail("cannot add extension " + value);
}

// A comma is added only once out has grown past the prefix: prefix "critical," with
// {"keyCertSign","cRLSign"} gives "critical,keyCertSign,cRLSign".
std::string Join(const std::vector<std::string>& items, const std::string& prefix = "") {
  std::string out = prefix;
  for (const auto& i : items) {
    if (out.size() > prefix.size()) out += ",";
    out += i;
  }
  return out;
}

BIOPtr MemoryBio() {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) Fail("out of memory");
  return bio;
}

// Writes what a memory BIO holds to path; files with private keys are created
// for the owner's eyes only before their bytes are written.
void WriteBio(const std::string& path, BIO* bio, bool secret) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // A negative length from BIO_get_mem_data is treated as no bytes, so the view never gets a
  // wrapped size.
  std::string_view bytes(data, size > 0 ? static_cast<size_t>(size) : 0);
  try {
    if (secret) {
      WriteSecretFileAtomic(path, bytes);
    } else {
      WriteFileAtomic(path, bytes);
    }
  } catch (const std::exception&) {
    Fail("cannot write " + path);
  }
}

}  // namespace

KeyAndCert MakeCertificate(const CertParams& want, const KeyAndCert* issuer) {
  KeyAndCert out;
  // With want.key set, the key gets a new reference rather than a copy, so the caller's pointer
  // outlives out. Otherwise want.bits sizes a fresh RSA key.
  out.key = want.key != nullptr ? ShareKey(want.key) : GenerateRsaKey(want.bits);
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  if (cert == nullptr) Fail("cannot create a certificate");
  // Version value 2 encodes an X.509 v3 certificate, which the extensions below need.
  X509_set_version(cert, 2);

  BIGNUMPtr bn(BN_new());
  if (want.serial > 0) {
    BN_set_word(bn.get(), static_cast<BN_ULONG>(want.serial));
  } else {
    // A 63-bit random number with its top bit forced is always eight bytes and positive in DER, so
    // random serials never need a leading sign byte.
    BN_rand(bn.get(), 63, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
  }
  ASN1IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  X509_set_serialNumber(cert, serial.get());

  // Offsets are in seconds from now. With the defaults -1 and 730, notBefore is 86400 seconds ago
  // and notAfter is 63072000 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), want.validFromDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert), want.validToDays * 86400L);
  // The public key must be set before the subject key identifier extension, whose "hash" value is
  // computed from it.
  X509_set_pubkey(cert, out.key.get());

  X509_NAME* name = X509_get_subject_name(cert);
  AddName(name, "C", want.country);
  AddName(name, "ST", want.state);
  AddName(name, "L", want.locality);
  AddName(name, "O", want.organisation);
  AddName(name, "OU", want.orgUnit);
  AddName(name, "CN", want.commonName);
  AddName(name, "emailAddress", want.email);

  // Without an issuer, the certificate's own subject becomes its issuer name and its own key signs
  // it.
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert;
  EVP_PKEY* issuerKey = issuer != nullptr ? issuer->key.get() : out.key.get();
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuerCert, cert, nullptr, nullptr, 0);
  AddExtension(cert, &ctx, NID_basic_constraints, want.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (want.subjectKeyIdentifier) AddExtension(cert, &ctx, NID_subject_key_identifier, "hash");
  // keyid:always fails when the issuer has no subject key identifier, so this extension is added
  // only when the issuer carries one; self-signed certificates never get it.
  if (issuer != nullptr && X509_get_ext_by_NID(issuer->cert.get(), NID_subject_key_identifier, -1) >= 0) {
    AddExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
  }
  if (!want.keyUsage.empty()) AddExtension(cert, &ctx, NID_key_usage, Join(want.keyUsage, "critical,"));
  if (!want.extKeyUsage.empty()) AddExtension(cert, &ctx, NID_ext_key_usage, Join(want.extKeyUsage));
  if (!want.subjectAltNames.empty()) AddExtension(cert, &ctx, NID_subject_alt_name, Join(want.subjectAltNames));

  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) Fail("cannot sign the certificate");
  return out;
}

void WriteCertificatePEM(const std::string& path, X509* cert) {
  BIOPtr bio = MemoryBio();
  if (!PEM_write_bio_X509(bio.get(), cert)) Fail("cannot write " + path);
  WriteBio(path, bio.get(), false);
}

void WritePrivateKeyPEM(const std::string& path, EVP_PKEY* key) {
  BIOPtr bio = MemoryBio();
  // The null cipher and password write the key unencrypted, which is why WriteBio is told it is
  // secret.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    Fail("cannot write " + path);
  }
  WriteBio(path, bio.get(), true);
}

void WritePKCS12(const std::string& path, const KeyAndCert& kc, const std::vector<X509*>& chain,
                 const std::string& password, const std::string& friendlyName) {
  // The stack frees every member when it is destroyed, so each chain certificate gets an extra
  // reference that keeps the caller's pointers valid.
  X509StackPtr ca(sk_X509_new_null());
  for (X509* c : chain) {
    X509_up_ref(c);
    sk_X509_push(ca.get(), c);
  }
  PKCS12Ptr p12(PKCS12_create(password.c_str(), friendlyName.c_str(), kc.key.get(), kc.cert.get(),
                              ca.get(), NID_aes_256_cbc, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, 1, 0));
  if (!p12) Fail("cannot build " + path);
  BIOPtr bio = MemoryBio();
  if (!i2d_PKCS12_bio(bio.get(), p12.get())) Fail("cannot write " + path);
  WriteBio(path, bio.get(), true);
}

std::vector<TestOrganisation> DefaultTestOrganisations() {
  return {{"Sunrise Pathology", "8003621234567892", "sunrise"},
          {"Harbour Medical Practice", "8003629900000015", "harbour"}};
}

TestOrganisation TestOrganisationFromText(const std::string& text) {
  // Splitting at the last colon lets the name itself contain colons, while the HPI-O after it
  // cannot.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("expected NAME:HPIO, got \"" + text + "\"");
  TestOrganisation org;
  org.name = Trim(text.substr(0, colon));
  org.hpio = Trim(text.substr(colon + 1));
  // Keeps letters and digits in lower case and stops at the first space after something was kept:
  // "Bay-View Care:..." yields "bayview".
  for (char c : org.name) {
    if (c == ' ' && !org.mailbox.empty()) break;
    if (std::isalnum(static_cast<unsigned char>(c))) {
      org.mailbox.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  bool digits = org.hpio.size() == 16 &&
                std::all_of(org.hpio.begin(), org.hpio.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The mailbox is checked before the HPI-O, so text failing both reports the name.
  if (org.mailbox.empty()) throw std::invalid_argument("no usable name in \"" + text + "\"");
  if (!digits) throw std::invalid_argument("the HPI-O in \"" + text + "\" is not 16 digits");
  return org;
}

void MakeTestPKI(const std::string& dir, const std::vector<TestOrganisation>& orgs,
                 const TestPkiOptions& options) {
  std::string base = IncludeTrailingPathDelimiter(dir);
  if (!ForceDirectories(base)) throw std::runtime_error("cannot create folder " + dir);

  CertParams caParams;
  caParams.commonName = options.caName;
  caParams.organisation = "Velora Testing PKI";
  caParams.ca = true;
  caParams.keyUsage = {"keyCertSign", "cRLSign"};
  caParams.validToDays = 3650;
  KeyAndCert ca = MakeCertificate(caParams, nullptr);
  // The CA's files are written before any issued certificate. ca must stay alive, because every
  // MakeCertificate below signs with its key.
  WriteCertificatePEM(base + "ca.pem", ca.cert.get());
  WritePrivateKeyPEM(base + "ca.key.pem", ca.key.get());

  struct Kind {
    const char* suffix;
    std::vector<std::string> usage;
    std::vector<std::string> ext;
    bool names;
  };
  const Kind kinds[] = {
      {"sign", {"digitalSignature", "nonRepudiation"}, {}, false},
      {"enc", {"keyEncipherment", "dataEncipherment"}, {}, false},
      {"tls", {"digitalSignature", "keyEncipherment"}, {"clientAuth", "serverAuth"}, true},
  };
  for (const auto& org : orgs) {
    for (const auto& kind : kinds) {
      CertParams want;
      want.commonName = org.name + " " + org.hpio;
      want.organisation = org.name;
      want.orgUnit = kind.suffix;
      want.keyUsage = kind.usage;
      want.extKeyUsage = kind.ext;
      if (kind.names) want.subjectAltNames = options.tlsNames;
      KeyAndCert kc = MakeCertificate(want, &ca);
      std::string stem = base + org.mailbox + "." + kind.suffix;
      WritePKCS12(stem + ".p12", kc, {ca.cert.get()}, options.password, want.commonName);
      WriteCertificatePEM(stem + ".pem", kc.cert.get());
      WritePrivateKeyPEM(stem + ".key.pem", kc.key.get());
      // Variants come only from the signing kind and reuse its key, so they differ from it in
      // validity or issuer but not in key.
      if (options.variants && std::string(kind.suffix) == "sign") {
        CertParams expired = want;
        expired.key = kc.key.get();
        // The period runs from sixty days ago to one day ago, so it has already ended when
        // written.
        expired.validFromDays = -60;
        expired.validToDays = -1;
        KeyAndCert old = MakeCertificate(expired, &ca);
        WritePKCS12(base + org.mailbox + ".expired.p12", old, {ca.cert.get()}, options.password,
                    want.commonName);
        WriteCertificatePEM(base + org.mailbox + ".expired.pem", old.cert.get());
        CertParams self = want;
        self.key = kc.key.get();
        self.organisation = org.name + " (self-signed testing)";
        // A null issuer makes this certificate self-signed by the shared key, so its PKCS#12 gets
        // an empty chain.
        KeyAndCert own = MakeCertificate(self, nullptr);
        WritePKCS12(base + org.mailbox + ".selfsigned.p12", own, {}, options.password, want.commonName);
        WriteCertificatePEM(base + org.mailbox + ".selfsigned.pem", own.cert.get());
      }
    }
  }
}

}  // namespace velora
