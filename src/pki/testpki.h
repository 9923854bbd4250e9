// A test PKI made on the spot: a CA, and signing, encryption and TLS
// certificates for test organisations, as PKCS#12 and PEM files. Used by
// `velora make-test-pki`, the demo and the tests; never for production.
#pragma once

#include <string>
#include <vector>

#include "pki/ossl.h"

namespace velora {

struct KeyAndCert {
  EVPPKeyPtr key;
  X509Ptr cert;
};

// What a made certificate carries. Key usage names: digitalSignature,
// nonRepudiation, keyEncipherment, dataEncipherment, keyAgreement,
// keyCertSign, cRLSign, encipherOnly. Extended usage names: clientAuth,
// serverAuth. Alternative names: "DNS:host", "IP:1.2.3.4", "URI:...".
struct CertParams {
  std::string commonName;
  std::string organisation;
  std::string orgUnit;
  std::string locality;
  std::string state;
  std::string country = "AU";
  std::string email;
  std::vector<std::string> keyUsage;
  std::vector<std::string> extKeyUsage;
  std::vector<std::string> subjectAltNames;
  bool ca = false;
  bool subjectKeyIdentifier = true;
  long validFromDays = -1;  // relative to now
  long validToDays = 730;   // relative to now
  long serial = 0;          // 0: random
  int bits = 2048;
  // When set, the certificate is made for this key (a new reference is taken)
  // instead of a newly generated one: cheap variants of one identity.
  EVP_PKEY* key = nullptr;
};

// Makes a certificate signed by issuer (self-signed when issuer is null).
// Throws std::runtime_error with OpenSSL's reason on failure.
KeyAndCert MakeCertificate(const CertParams& want, const KeyAndCert* issuer);

// File writers; each throws std::runtime_error when the file cannot be written.
void WriteCertificatePEM(const std::string& path, X509* cert);
void WritePrivateKeyPEM(const std::string& path, EVP_PKEY* key);
// PKCS#12 with the key, the certificate and the CA chain (AES-256, SHA-256 MAC).
void WritePKCS12(const std::string& path, const KeyAndCert& kc, const std::vector<X509*>& chain,
                 const std::string& password, const std::string& friendlyName);

struct TestOrganisation {
  std::string name;     // organisation name, e.g. "Sunrise Pathology"
  std::string hpio;     // 16-digit HPI-O placed in the certificates' CN
  std::string mailbox;  // file stem, e.g. "sunrise"
};

struct TestPkiOptions {
  std::string password = "test";
  std::vector<std::string> tlsNames = {"DNS:localhost", "IP:127.0.0.1"};
  std::string caName = "Velora Test CA";
  // Also write the expired and self-signed variants of each signing certificate.
  bool variants = true;
};

// Writes into dir (created if missing):
//   ca.pem, ca.key.pem                         the test CA
//   <mailbox>.sign.p12  <mailbox>.sign.pem     signing: digitalSignature, nonRepudiation
//   <mailbox>.enc.p12   <mailbox>.enc.pem      encryption: keyEncipherment, dataEncipherment
//   <mailbox>.tls.p12   <mailbox>.tls.pem      TLS: digitalSignature, keyEncipherment,
//                                              clientAuth, serverAuth, tlsNames
//   <mailbox>.*.key.pem                        the private keys in PEM (for tools)
//   <mailbox>.expired.p12  <mailbox>.expired.pem      signing, validity ended yesterday
//   <mailbox>.selfsigned.p12 <mailbox>.selfsigned.pem signing, self-signed
// Every CN is "<name> <hpio>"; each PKCS#12 carries the CA in its chain. The
// issuer (O=Velora Testing PKI) marks every certificate as a test certificate.
void MakeTestPKI(const std::string& dir, const std::vector<TestOrganisation>& orgs,
                 const TestPkiOptions& options = {});

// The two organisations of the demo and the tests.
std::vector<TestOrganisation> DefaultTestOrganisations();

// An organisation from "NAME:HPIO" (as given on the command line): the
// mailbox is the first word of the name in lower-case letters and digits.
// Throws std::invalid_argument when there is no ":", the name gives no
// mailbox, or the HPI-O is not 16 digits (its check digit is not judged here).
TestOrganisation TestOrganisationFromText(const std::string& text);

}  // namespace velora
