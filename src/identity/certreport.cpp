/*
 * Turns certificates into text for reports and records: validity dates, the reason a certificate
 * is out of date, its HPI-O, summary lines and the full cert-info report. Most functions build a
 * temporary non-owning TvlCredential that shares the X509 and let SetCertificateCredentials fill
 * in its identifier, validity and test flag, so the text matches what the credential code judges.
 * DateText turns any unreadable date into "unknown". ReadCertificateFile is the only function that
 * reads a file, and it wipes the raw bytes after parsing.
 */
#include "identity/certreport.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <ctime>
#include <stdexcept>

#include "identity/credentials.h"
#include "identity/profile_manager.h"

namespace velora {
namespace {

constexpr const char* kUnknownDate = "unknown";

// Goes through struct tm so every date comes out as UTC in one fixed form. A null time, a failed
// conversion, or strftime reporting no room all give "unknown"; the 23-character text fits the
// 32-byte buffer.
std::string DateText(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return kUnknownDate;
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return kUnknownDate;
  return text;
}

// Gives the credential (one that does not own a certificate) a reference to
// the certificate and refreshes its identifier and validity from it.
void RefreshFrom(const X509* cert, TvlCredential& credential) {
  auto certificate = std::make_shared<TvlCertificate>();
  certificate->cert = ShareCertificate(const_cast<X509*>(cert));  // a new reference; never changed
  credential.CertificateObject = std::move(certificate);
  SetCertificateCredentials(credential);
}

}  // namespace

TCertValidityDates CertificateValidityDates(const X509* cert) {
  if (cert == nullptr) return {kUnknownDate, kUnknownDate};
  return {DateText(X509_get0_notBefore(cert)), DateText(X509_get0_notAfter(cert))};
}

std::string CertificateDateProblem(const X509* cert) {
  const ASN1_TIME* from = cert != nullptr ? X509_get0_notBefore(cert) : nullptr;
  const ASN1_TIME* to = cert != nullptr ? X509_get0_notAfter(cert) : nullptr;
  if (from == nullptr || to == nullptr) return "has no readable validity period";
  const int afterStart = X509_cmp_current_time(from);  // -1: the start is past
  const int beforeEnd = X509_cmp_current_time(to);     // 1: the end is to come
  // X509_cmp_current_time gives 0 when it cannot compare the time, and that is reported like a
  // missing date.
  if (afterStart == 0 || beforeEnd == 0) return "has no readable validity period";
  const TCertValidityDates dates = CertificateValidityDates(cert);
  // For example, beforeEnd -1 (the end is past) gives "expired on " plus the not-after text, and
  // afterStart 1 (the start is still ahead) gives "is not valid before " plus the not-before text.
  if (beforeEnd < 0) return "expired on " + dates.notAfter;
  if (afterStart > 0) return "is not valid before " + dates.notBefore;
  return {};
}

std::string CertificateHPIO(const X509* cert) {
  if (cert == nullptr) return {};
  TvlCredential credential(false);
  RefreshFrom(cert, credential);
  // Only an identifier of the HPI-O type counts, so a Medicare number or another HI type gives an
  // empty text.
  return credential.Identifier.IdentifierType == hirHPIO ? credential.Identifier.identifier : std::string();
}

std::vector<std::string> CertificateSummaryLines(const std::string& prefix, const X509* cert) {
  if (cert == nullptr) return {};
  TvlCredential credential(false);
  RefreshFrom(cert, credential);
  const TCertIdentifier& id = credential.Identifier;
  const TCertValidityDates dates = CertificateValidityDates(cert);
  return {prefix + ".Subject=" + getCertSubject(cert),
          prefix + ".Issuer=" + getCertIssuer(cert),
          prefix + ".SerialNum=" + getCertSerialNumber(cert),
          prefix + ".Identifier=" +
              (id.identifier.empty() ? std::string("none")
                                     : id.identifier + " (" + IdentifierTypeName(id.IdentifierType) + ")"),
          prefix + ".NotBefore=" + dates.notBefore,
          prefix + ".NotAfter=" + dates.notAfter,
          prefix + ".Validity=" + credential.ValidityText()};
}

TvlCertificate ReadCertificateFile(const std::string& path, const std::string& password) {
  std::string bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::exception&) {
    throw std::runtime_error("cannot read " + path);
  }
  TvlCertificate certificate;
  std::string reason;
  bool ok = ReadCertificateBytes(bytes, password, certificate, &reason);
  // The raw bytes are wiped before the result is checked, so they are cleared on failure too.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!ok) throw std::runtime_error(path + ": " + reason);
  return certificate;
}

std::vector<std::string> CertificateReport(const TvlCertificate& certificate) {
  const X509* cert = certificate.cert.get();
  std::vector<std::string> lines = CertificateDetailLines(cert);

  TvlCredential credential(false);
  // Share gives a second reference to the same certificate, so the judgement covers exactly what
  // the report describes.
  credential.CertificateObject = std::make_shared<TvlCertificate>(certificate.Share());
  SetCertificateCredentials(credential);
  const TCertIdentifier& id = credential.Identifier;
  lines.push_back("Identifier: " + (id.identifier.empty()
                                        ? std::string("none")
                                        : id.identifier + " (" + IdentifierTypeName(id.IdentifierType) + ")"));
  lines.push_back("Validity: " + credential.ValidityText());
  const TCertValidityDates dates = CertificateValidityDates(cert);
  lines.push_back("Not before: " + dates.notBefore);
  lines.push_back("Not after: " + dates.notAfter);
  lines.push_back(std::string("Test certificate: ") + (credential.IsTestCertificate ? "yes" : "no"));
  lines.push_back(std::string("Private key: ") + (certificate.hasPrivateKey() ? "yes" : "no"));

  const std::string usage = getCertUsage(cert);
  std::string suits;
  // Each purpose is tried by setting IntendedCertType and asking the usage-based CheckPurpose. A
  // certificate with a private key never lists public signing or encryption, because those checks
  // then ask only for private kinds.
  for (tvlCertificateTypes purpose :
       {vlPrivateSign, vlPrivateEnc, vlClientAuthSignEncrypt, vlPublicSign, vlPublicEnc}) {
    credential.IntendedCertType = purpose;
    if (!credential.CheckPurpose(certificate.hasPrivateKey(), usage)) continue;
    if (!suits.empty()) suits += "; ";
    suits += certificatePurposeText(purpose);
  }
  lines.push_back("Suits: " + (suits.empty() ? std::string("none") : suits));
  return lines;
}

}  // namespace velora
