/*
 * Implements credentials, each a certificate object with its path, password, intended purpose and
 * judged state, and the set of signing, encryption and TLS credentials of one organisation. A
 * credential is filled by assigning its certificate object and calling SetCertificateCredentials,
 * which reads the organisation identifier from the certificate's names, judges validity with
 * isCertValid and flags test certificates. CheckPurpose matches a certificate to the credential
 * from its usage text and whether it has a private key. Passwords are wiped with OPENSSL_cleanse
 * when replaced and in Burn, which the destructor runs.
 */
#include "identity/credentials.h"

#include <openssl/crypto.h>

#include <cctype>

#include "identity/hinumbers.h"

namespace velora {

namespace {

// Wipes every byte the string's buffer holds (up to its capacity), then empties it.
void WipeString(std::string& s) {
  // Growing to capacity first lets the cleanse reach bytes past the current length that earlier,
  // longer contents left in the buffer.
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

bool AllDigits(std::string_view s) {
  // An empty text does not count as all digits, so an empty half of a Medicare candidate fails.
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TvlCredential

TvlCredential::TvlCredential(bool owns) : ownsCertificate(owns) {
  if (ownsCertificate) CertificateObject = std::make_shared<TvlCertificate>();
}

TvlCredential::~TvlCredential() { Burn(); }

// The five specific types accept only themselves. An authentication type also accepts the
// sign-and-encrypt types that include it. vlPrivateAny accepts the private kinds and the one-sided
// authentication kinds but not vlClientandServerAuthSignEncrypt. For example,
// vlClientAuthentication accepts vlClientAuthSignEncrypt, but not the other way round.
bool TvlCredential::CheckPurpose(tvlCertificateTypes purpose) const {
  switch (IntendedCertType) {
    case vlEmpty:
      return false;
    case vlPublicSign:
    case vlPublicEnc:
    case vlPrivateSign:
    case vlPrivateEnc:
    case vlClientandServerAuthSignEncrypt:
      return purpose == IntendedCertType;
    case vlPublicAny:
      return purpose == vlPublicSign || purpose == vlPublicEnc || purpose == vlPublicAny;
    case vlPrivateAny:
      return purpose == vlPrivateSign || purpose == vlPrivateEnc || purpose == vlPrivateAny ||
             purpose == vlClientAuthentication || purpose == vlServerAuthentication ||
             purpose == vlClientAuthSignEncrypt || purpose == vlServerAuthSignEncrypt;
    case vlClientAuthentication:
      return purpose == vlClientAuthentication || purpose == vlClientAuthSignEncrypt ||
             purpose == vlClientandServerAuthSignEncrypt;
    case vlServerAuthentication:
      return purpose == vlServerAuthentication || purpose == vlServerAuthSignEncrypt ||
             purpose == vlClientandServerAuthSignEncrypt;
    case vlClientAuthSignEncrypt:
      return purpose == vlClientAuthSignEncrypt || purpose == vlClientandServerAuthSignEncrypt;
    case vlServerAuthSignEncrypt:
      return purpose == vlServerAuthSignEncrypt || purpose == vlClientandServerAuthSignEncrypt;
    case vlAny:
      return true;
  }
  return false;
}

bool TvlCredential::CheckPurpose(bool hasPrivateKey, std::string_view usage) const {
  if (usage.empty() && IntendedCertType == vlAny) return true;
  auto has = [&](std::string_view label) { return usage.find(label) != std::string_view::npos; };
  const bool sign = has("Digital Signature") || has("Non Repudiation");
  const bool encrypt = has("Key Encipherment") || has("Data Encipherment") || has("Encipher ONLY");
  const bool client = has("Client Authentication");
  const bool server = has("Server Authentication");

  // Only an intended vlPrivateAny, vlPublicAny or vlAny accepts these broad kinds, so such a
  // credential takes any certificate whose key presence fits, whatever its usage.
  if (CheckPurpose(hasPrivateKey ? vlPrivateAny : vlPublicAny)) return true;
  // A certificate that both signs and encrypts is matched by the authentication it names. For
  // example, Digital Signature, Key Encipherment and Client Authentication without Server
  // Authentication make the TLS credential (vlClientAuthSignEncrypt) match at the client-only
  // test.
  if (sign && encrypt) {
    if (client && server && CheckPurpose(vlClientandServerAuthSignEncrypt)) return true;
    if (client && !server && CheckPurpose(vlClientAuthSignEncrypt)) return true;
    if (server && !client && CheckPurpose(vlServerAuthSignEncrypt)) return true;
    if (CheckPurpose(hasPrivateKey ? vlPrivateSign : vlPublicSign) || CheckPurpose(vlPrivateEnc)) {
      return true;
    }
  }
  // Signing is tried first and encryption only if signing did not match. A private encryption
  // credential given a keyed certificate whose usage names only Key Encipherment passes at the
  // encryption test.
  bool answer = false;
  if (sign) answer = CheckPurpose(hasPrivateKey ? vlPrivateSign : vlPublicSign);
  if (!answer && encrypt) answer = CheckPurpose(hasPrivateKey ? vlPrivateEnc : vlPublicEnc);
  return answer;
}

void TvlCredential::SetPassword(std::string_view password) {
  // Wiping before the copy means a reused buffer never keeps the old bytes.
  WipeString(Password);
  Password.assign(password);
}

void TvlCredential::Burn() {
  // Replacing the shared object instead of clearing it leaves any exchange that copied the pointer
  // with its certificate. A non-owning credential keeps its object.
  if (ownsCertificate) CertificateObject = std::make_shared<TvlCertificate>();
  isLoaded = false;
  CommonName.clear();
  path.clear();
  Identifier.identifier.clear();
  Validity.clear();
  Identifier.IdentifierType = hirUnknown;
  WipeString(Password);
}

std::string TvlCredential::getValidity() const {
  // An unrefreshed, empty Validity matches neither {cvalOK} nor any flag, so it gives an empty
  // text. {cvalDateInvalid, cvalSelfsigned} gives "Expired or not yet valid. Self signed
  // certificate" once Trim drops the leading space.
  if (Validity == tvlCertificateValidityStatus{cvalOK}) return "OK";
  std::string text;
  if (Validity.contains(cvalDateInvalid)) text += " Expired or not yet valid.";
  if (Validity.contains(cvalSelfsigned)) text += " Self signed certificate";
  if (Validity.contains(cvalInvalidKey)) text += " Key details in dubious";
  return Trim(text);
}

// ---------------------------------------------------------------------------
// uvlCredentials

uvlCredentials::uvlCredentials(bool ownsCertificates)
    : owns_(ownsCertificates),
      signing_(std::make_unique<TvlCredential>(ownsCertificates)),
      encryption_(std::make_unique<TvlCredential>(ownsCertificates)),
      tls_(std::make_unique<TvlCredential>(ownsCertificates)) {
  signing_->IntendedCertType = vlPrivateSign;
  encryption_->IntendedCertType = vlPrivateEnc;
  tls_->IntendedCertType = vlClientAuthSignEncrypt;
}

TvlCredential* uvlCredentials::Credential(tvlCertKind kind) const {
  switch (kind) {
    case vlckSign:
      return signing_.get();
    case vlckEnc:
      return encryption_.get();
    case vlckTLS:
      return tls_.get();
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Free functions

tvlCertificateValidityStatus CredentialsValid(const TvlCredential& credential, bool /*basic*/) {
  if (!credential.CertificateObject) return {cvalOK};
  return isCertValid(*credential.CertificateObject);
}

void SetCertificateCredentials(TvlCredential& credential) {
  if (!credential.CertificateObject) return;
  const X509* cert = credential.Certificate();
  // Subject lines come first, so the search for the first CN meets a subject CN before an issuer
  // CN.
  std::string names = getCertSubjectAsList(cert) + getCertIssuerAsList(cert) +
                      getCertAlternateSubject(cert);
  credential.Identifier = getIdentifierFromCertSubject(names);
  credential.Validity = CredentialsValid(credential, true);
  credential.IsTestCertificate = isTestCertificate(getCertSubject(cert) + " " + getCertIssuer(cert));
}

TCertIdentifier getIdentifierFromCertSubject(std::string_view names) {
  TCertIdentifier result;
  std::string cn;
  // Only the first CN line is searched.
  for (const std::string& line : SplitLines(names)) {
    if (SameText(NameOf(line), "CN")) {
      cn = ValueOf(line);
      break;
    }
  }
  // Only the first occurrence of the prefix is tried. A candidate cut short by the end of the CN
  // fails the size test and falls through to the Medicare rule.
  if (size_t at = cn.find("80036"); at != std::string::npos) {
    std::string candidate = cn.substr(at, 16);
    if (candidate.size() == 16 && validateHIReferenceNo(candidate, hirUnknown)) {
      result.identifier = candidate;
      // The sixth digit, 0 to 9, is cast straight to THIRefType. Returning here lets a valid HI
      // win over a Medicare number.
      result.IdentifierType = static_cast<THIRefType>(candidate[5] - '0');
      return result;
    }
  }
  // The "medicare" mention may appear anywhere in names, not only in the CN.
  if (cn.find(':') != std::string::npos && ContainsText(names, "medicare")) {
    std::string candidate = Trim(rightofchars(cn, ":"));
    if (candidate.size() == 10 && AllDigits(candidate.substr(0, 5)) && AllDigits(candidate.substr(5))) {
      result.identifier = candidate;
      std::string padded = " ";
      padded.append(names);
      // The leading space lets " test " match at the very start of names; the search is
      // case-sensitive.
      result.IdentifierType = padded.find(" test ") != std::string::npos ? hiMCRATEST : hiMCRA;
    }
  }
  return result;
}

}  // namespace velora
