// Credentials: a certificate read from a password-protected PKCS#12 file (or,
// for other organisations, a public certificate) together with its file, its
// password, the purpose it is meant for and its judged state; and the set of
// signing, encryption and TLS credentials that every ACI record carries.
//
// Threads: credentials are created and changed on the main thread; client and
// server threads read them during an exchange. A credential must not be burnt
// or reloaded while an exchange that uses it runs. A thread that wants to be
// safe against that may copy the CertificateObject pointer (shared) first.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/common.h"
#include "common/constants.h"
#include "pki/certinfo.h"
#include "pki/truststore.h"

namespace velora {

enum tvlCertKind { vlckSign, vlckTLS, vlckEnc, vlckTrust, vlckUnknown };
using TvlCertKinds = TEnumSet<tvlCertKind>;

class TvlCredential {
 public:
  // An owning credential starts with a new empty certificate object; one that
  // does not own starts with none (the caller assigns CertificateObject).
  explicit TvlCredential(bool ownsCertificate);
  ~TvlCredential();  // Burn
  TvlCredential(const TvlCredential&) = delete;
  TvlCredential& operator=(const TvlCredential&) = delete;

  std::string path;      // the PKCS#12 file the certificate was read from
  std::string Password;  // its password; set with SetPassword, wiped by Burn
  std::shared_ptr<TvlCertificate> CertificateObject;
  bool ownsCertificate;
  bool isLoaded = false;  // a certificate has been read and accepted
  tvlCertificateValidityStatus Validity;  // empty until refreshed
  std::string CommonName;                 // reserved
  tvlCertificateTypes CertType = vlEmpty;  // reserved
  tvlCertificateTypes IntendedCertType = vlEmpty;
  void* ControlReference = nullptr;  // borrowed: the front end's view of this credential
  TCertIdentifier Identifier;        // organisation identifier read from the certificate
  tvlCertKind Kind = vlckSign;       // reserved
  bool IsTestCertificate = false;

  // Whether IntendedCertType accepts a certificate of this purpose.
  bool CheckPurpose(tvlCertificateTypes purpose) const;
  // Whether a certificate with this usage text (getCertUsage) and, as given,
  // a private key suits this credential.
  bool CheckPurpose(bool hasPrivateKey, std::string_view usage) const;
  bool isExpired() const { return Validity.contains(cvalDateInvalid); }
  // Replaces the password, wiping the bytes of the old one first.
  void SetPassword(std::string_view password);
  // Forgets the certificate (an owned object is replaced by a new empty one),
  // the path, identifier and validity, and wipes the password's bytes.
  void Burn();
  // "OK" for {cvalOK}; otherwise " Expired or not yet valid.", " Self signed
  // certificate" and " Key details in dubious" as they apply, trimmed.
  std::string getValidity() const;
  std::string ValidityText() const { return getValidity(); }

  // The certificate (null when there is no object or it is empty).
  X509* Certificate() const { return CertificateObject ? CertificateObject->cert.get() : nullptr; }
  EVP_PKEY* PrivateKey() const { return CertificateObject ? CertificateObject->key.get() : nullptr; }
};

// The signing, encryption and TLS credentials of one organisation. Their
// intended purposes are vlPrivateSign, vlPrivateEnc and vlClientAuthSignEncrypt.
class uvlCredentials {
 public:
  explicit uvlCredentials(bool ownsCertificates);
  uvlCredentials(const uvlCredentials&) = delete;
  uvlCredentials& operator=(const uvlCredentials&) = delete;

  TvlCredential& SigningCertificate() const { return *signing_; }
  TvlCredential& EncryptionCertificate() const { return *encryption_; }
  TvlCredential& TLSCertificate() const { return *tls_; }
  // The credential of vlckSign, vlckEnc or vlckTLS; null for other kinds.
  TvlCredential* Credential(tvlCertKind kind) const;
  bool ownsCertificates() const { return owns_; }

  // Pass-throughs to the credentials' fields.
  const std::string& SigningCertificatePath() const { return signing_->path; }
  void SetSigningCertificatePath(const std::string& v) { signing_->path = v; }
  const std::string& EncryptionCertificatePath() const { return encryption_->path; }
  void SetEncryptionCertificatePath(const std::string& v) { encryption_->path = v; }
  const std::string& TLSCertificatePath() const { return tls_->path; }
  void SetTLSCertificatePath(const std::string& v) { tls_->path = v; }
  const std::string& SigningCertificatePassword() const { return signing_->Password; }
  void SetSigningCertificatePassword(std::string_view v) { signing_->SetPassword(v); }
  const std::string& EncryptionCertificatePassword() const { return encryption_->Password; }
  void SetEncryptionCertificatePassword(std::string_view v) { encryption_->SetPassword(v); }
  const std::string& TLSCertificatePassword() const { return tls_->Password; }
  void SetTLSCertificatePassword(std::string_view v) { tls_->SetPassword(v); }
  const std::shared_ptr<TvlCertificate>& SigningCertificateObject() const { return signing_->CertificateObject; }
  void SetSigningCertificateObject(std::shared_ptr<TvlCertificate> v) { signing_->CertificateObject = std::move(v); }
  const std::shared_ptr<TvlCertificate>& EncryptionCertificateObject() const { return encryption_->CertificateObject; }
  void SetEncryptionCertificateObject(std::shared_ptr<TvlCertificate> v) { encryption_->CertificateObject = std::move(v); }
  const std::shared_ptr<TvlCertificate>& TLSCertificateObject() const { return tls_->CertificateObject; }
  void SetTLSCertificateObject(std::shared_ptr<TvlCertificate> v) { tls_->CertificateObject = std::move(v); }
  void* SigningComponentReference() const { return signing_->ControlReference; }
  void SetSigningComponentReference(void* v) { signing_->ControlReference = v; }
  void* EncryptionComponentReference() const { return encryption_->ControlReference; }
  void SetEncryptionComponentReference(void* v) { encryption_->ControlReference = v; }
  void* TLSComponentReference() const { return tls_->ControlReference; }
  void SetTLSComponentReference(void* v) { tls_->ControlReference = v; }

  // Borrowed store of trusted roots, set by the send cycle; may be null.
  TvlTrustStore* TrustCertPointer = nullptr;

 private:
  bool owns_;
  std::unique_ptr<TvlCredential> signing_;
  std::unique_ptr<TvlCredential> encryption_;
  std::unique_ptr<TvlCredential> tls_;
};

// Validity of the credential's certificate (the isCertValid rule): {cvalOK}
// when the credential has no certificate object. `basic` has no effect.
tvlCertificateValidityStatus CredentialsValid(const TvlCredential& credential, bool basic = true);

// Credential refresh: reads Identifier, Validity and IsTestCertificate from the
// credential's certificate. A credential without a certificate object is left
// unchanged.
void SetCertificateCredentials(TvlCredential& credential);

// Organisation identifier from name=value lines (subject first): a valid
// 16-digit Healthcare Identifier inside the first CN, or a ten-digit Medicare
// registration number after ":" in a CN of names that mention "medicare";
// otherwise an empty identifier of type hirUnknown.
TCertIdentifier getIdentifierFromCertSubject(std::string_view names);

}  // namespace velora
