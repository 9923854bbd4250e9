#include "identity/certreport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support.h"

namespace velora {
namespace {

using test::SharedTestPki;
using test::TempDir;

TEST(CertReport, CertificateMadeByTheOpenSSLCommandLine) {
  TempDir dir;
  std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 5 -set_serial 0x0102 -keyout " +
                        dir.file("k.pem") + " -out " + dir.file("c.pem") +
                        " -subj '/C=AU/O=Medicare Australia/CN=Clinic:1234567890' -addext "
                        "'keyUsage=digitalSignature,nonRepudiation' -addext 'subjectAltName=DNS:a.example' "
                        ">/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> lines = CertificateReport(ReadCertificateFile(dir.file("c.pem"), ""));
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Subject: CN=Clinic:1234567890 O=Medicare Australia C=AU");
  EXPECT_EQ(lines[1], "Issued By: CN=Clinic:1234567890 O=Medicare Australia C=AU");
  EXPECT_EQ(lines[2], "Serial Number: 01 02");
  EXPECT_EQ(lines[3].substr(0, 16), "Subject Key ID: ");
  EXPECT_EQ(lines[3].size(), 16u + 59u);
  EXPECT_EQ(lines[4], "Usage: Digital Signature, Non Repudiation");
  EXPECT_EQ(lines[5], "Alternate Subject: DNS Name=a.example");
  EXPECT_EQ(lines[6], "Identifier: 1234567890 (RA)");
  EXPECT_EQ(lines[7], "Validity: Self signed certificate");
  EXPECT_EQ(lines[8], "Test certificate: no");
  EXPECT_EQ(lines[9], "Private key: no");
  EXPECT_EQ(lines[10], "Suits: Public Signing");
}

TEST(CertReport, PurposesOfTheTestCertificates) {
  struct Case {
    const char* file;
    const char* suits;
  } cases[] = {
      {"sunrise.sign.p12", "Suits: Private Signing"},
      {"sunrise.enc.p12", "Suits: Private Encryption"},
      {"sunrise.tls.p12",
       "Suits: Private Signing; Private Encryption; Client Signing, Encryption and Authentication"},
      {"sunrise.sign.pem", "Suits: Public Signing"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = CertificateReport(ReadCertificateFile(SharedTestPki() + c.file, "test"));
    EXPECT_EQ(lines.back(), c.suits) << c.file;
    EXPECT_EQ(lines[6], "Identifier: 8003621234567892 (HPIO)") << c.file;
    EXPECT_EQ(lines[8], "Test certificate: yes") << c.file;
  }
}

TEST(CertReport, UnreadableFilesGiveClearErrors) {
  struct Case {
    std::string file;
    const char* password;
    std::string message;
  } cases[] = {
      {SharedTestPki() + "sunrise.sign.p12", "bad",
       SharedTestPki() + "sunrise.sign.p12: wrong password or damaged PKCS#12 file"},
      {SharedTestPki() + "missing.p12", "", "cannot read " + SharedTestPki() + "missing.p12"},
      {SharedTestPki() + "ca.key.pem", "", SharedTestPki() + "ca.key.pem: the PEM file holds no certificate"},
  };
  for (const auto& c : cases) {
    try {
      ReadCertificateFile(c.file, c.password);
      ADD_FAILURE() << c.file;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace velora
