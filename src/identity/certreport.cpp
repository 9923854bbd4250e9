#include "identity/certreport.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "identity/credentials.h"
#include "identity/profile_manager.h"

namespace velora {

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
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!ok) throw std::runtime_error(path + ": " + reason);
  return certificate;
}

std::vector<std::string> CertificateReport(const TvlCertificate& certificate) {
  const X509* cert = certificate.cert.get();
  std::vector<std::string> lines = CertificateDetailLines(cert);

  TvlCredential credential(false);
  credential.CertificateObject = std::make_shared<TvlCertificate>(certificate.Share());
  SetCertificateCredentials(credential);
  const TCertIdentifier& id = credential.Identifier;
  lines.push_back("Identifier: " + (id.identifier.empty()
                                        ? std::string("none")
                                        : id.identifier + " (" + IdentifierTypeName(id.IdentifierType) + ")"));
  lines.push_back("Validity: " + credential.ValidityText());
  lines.push_back(std::string("Test certificate: ") + (credential.IsTestCertificate ? "yes" : "no"));
  lines.push_back(std::string("Private key: ") + (certificate.hasPrivateKey() ? "yes" : "no"));

  const std::string usage = getCertUsage(cert);
  std::string suits;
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
