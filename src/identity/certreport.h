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
// "Validity: ", "Test certificate: ", "Private key: " and "Suits: " (the
// purposes among private signing, private encryption, TLS, public signing and
// public encryption that accept it, joined by "; ", or "none").
std::vector<std::string> CertificateReport(const TvlCertificate& certificate);

}  // namespace velora
