// A certificate file described in text, as `velora cert-info` prints it: the
// six detail lines, the organisation identifier, the validity, whether it is a
// test certificate and has a private key, and the credential purposes it suits.
#pragma once

#include <string>
#include <vector>

#include "pki/certinfo.h"

namespace velora {

// Reads a PKCS#12, PEM or DER certificate file. Throws std::runtime_error with
// a readable reason when the file cannot be read, holds no certificate or the
// password is wrong.
TvlCertificate ReadCertificateFile(const std::string& path, const std::string& password);

// The report lines: "Subject: ", "Issued By: ", "Serial Number: ", "Subject
// Key ID: ", "Usage: ", "Alternate Subject: ", then "Identifier: ",
// "Validity: ", "Not before: ", "Not after: ", "Test certificate: ", "Private
// key: " and "Suits: " (the purposes among private signing, private
// encryption, TLS, public signing and public encryption that accept it,
// joined by "; ", or "none").
std::vector<std::string> CertificateReport(const TvlCertificate& certificate);

// A certificate's validity period as "yyyy-mm-dd hh:nn:ss UTC" texts; a date
// that cannot be read (or a null certificate) gives "unknown".
struct TCertValidityDates {
  std::string notBefore;
  std::string notAfter;
};
TCertValidityDates CertificateValidityDates(const X509* cert);

// Why the certificate is not in date now: "expired on <not after>" or "is
// not valid before <not before>"; empty when it is in date. A null
// certificate or one whose dates cannot be read gives "has no readable
// validity period".
std::string CertificateDateProblem(const X509* cert);

// The HPI-O a certificate names (its subject's organisation identifier when
// that is of the HPI-O kind); empty when it names none.
std::string CertificateHPIO(const X509* cert);

// Name=value lines that describe a certificate without any secret, each name
// starting with prefix: "<prefix>.Subject", ".Issuer", ".SerialNum",
// ".Identifier", ".NotBefore", ".NotAfter" and ".Validity" (the credential's
// validity text). Nothing for a null certificate.
std::vector<std::string> CertificateSummaryLines(const std::string& prefix, const X509* cert);

}  // namespace velora
