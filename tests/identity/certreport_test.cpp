/*
 * Tests the certificate report and its date, identifier and purpose helpers. They read
 * certificates made by the openssl command line, the shared test PKI files, or MakeCertificate
 * signed by the test CA. Reports are checked line by line, as the line positions are fixed. Dates
 * are built from the current clock in UTC so the expectations follow the day the test runs.
 */
#include "identity/certreport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support.h"

namespace velora {
namespace {

using test::SharedTestPki;
using test::TempDir;

// "yyyy-mm-dd" in UTC, seconds from now.
std::string UtcDate(long seconds) {
  // gmtime_r writes into the caller's struct rather than a shared buffer; 16 chars hold the
  // 10-character date and its terminator.
  const std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

TEST(CertReport, CertificateMadeByTheOpenSSLCommandLine) {
  TempDir dir;
  std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 5 -set_serial 0x0102 -keyout " +
                        dir.file("k.pem") + " -out " + dir.file("c.pem") +
                        " -subj '/C=AU/O=Medicare Australia/CN=Clinic:1234567890' -addext "
                        "'keyUsage=digitalSignature,nonRepudiation' -addext 'subjectAltName=DNS:a.example' "
                        ">/dev/null 2>&1";
  // The command makes a self-signed certificate valid for 5 days with a two-byte serial and known
  // key usages and alternate name, so each report line has a known value.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> lines = CertificateReport(ReadCertificateFile(dir.file("c.pem"), ""));
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "Subject: CN=Clinic:1234567890 O=Medicare Australia C=AU");
  EXPECT_EQ(lines[1], "Issued By: CN=Clinic:1234567890 O=Medicare Australia C=AU");
  // The serial is printed as hex bytes separated by spaces, 0x0102 giving "01 02".
  EXPECT_EQ(lines[2], "Serial Number: 01 02");
  EXPECT_EQ(lines[3].substr(0, 16), "Subject Key ID: ");
  // A 20-byte key identifier printed as spaced hex pairs is 40 digits plus 19 spaces, 59
  // characters.
  EXPECT_EQ(lines[3].size(), 16u + 59u);
  EXPECT_EQ(lines[4], "Usage: Digital Signature, Non Repudiation");
  EXPECT_EQ(lines[5], "Alternate Subject: DNS Name=a.example");
  // A "Clinic:" common name with ten digits under this organisation yields an RA identifier.
  EXPECT_EQ(lines[6], "Identifier: 1234567890 (RA)");
  EXPECT_EQ(lines[7], "Validity: Self signed certificate");
  EXPECT_EQ(lines[8].substr(0, 12), "Not before: ");
  EXPECT_EQ(lines[9], "Not after: " + UtcDate(5 * 86400) + lines[8].substr(22));  // valid for 5 days
  EXPECT_EQ(lines[10], "Test certificate: no");
  // A certificate read from PEM without its key reports no private key, so it suits only public
  // signing.
  EXPECT_EQ(lines[11], "Private key: no");
  EXPECT_EQ(lines[12], "Suits: Public Signing");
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
    // Each test PKI file is read with its password; a PEM file holding only a certificate suits
    // public signing only.
    std::vector<std::string> lines = CertificateReport(ReadCertificateFile(SharedTestPki() + c.file, "test"));
    EXPECT_EQ(lines.back(), c.suits) << c.file;
    EXPECT_EQ(lines[6], "Identifier: 8003621234567892 (HPIO)") << c.file;
    EXPECT_EQ(lines[10], "Test certificate: yes") << c.file;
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
      // Reading must throw a runtime_error whose message names the file; returning normally is a
      // failure.
      ReadCertificateFile(c.file, c.password);
      ADD_FAILURE() << c.file;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// The dates an administrator reads, and the judgements made from them.
TEST(CertReport, ValidityDatesAndOwners) {
  struct Case {
    const char* name;
    long fromDays, toDays;
    std::string commonName;
    std::string notBefore, notAfter;  // dates ("yyyy-mm-dd") expected
    std::string problem;              // how CertificateDateProblem starts
    std::string hpio;
  };
  const std::vector<Case> cases = {
      {"current", -1, 30, "Sunrise Pathology 8003621234567892", UtcDate(-86400), UtcDate(30 * 86400), "",
       "8003621234567892"},
      {"expired", -10, -1, "Sunrise Pathology 8003621234567892", UtcDate(-10 * 86400), UtcDate(-86400),
       "expired on " + UtcDate(-86400), "8003621234567892"},
      {"not yet valid", 2, 30, "Clinic:1234567890", UtcDate(2 * 86400), UtcDate(30 * 86400),
       "is not valid before " + UtcDate(2 * 86400), ""},
      {"wrong check digit", -1, 30, "Sunrise Pathology 8003621234567893", UtcDate(-86400), UtcDate(30 * 86400), "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertParams params;
    params.commonName = c.commonName;
    params.organisation = "Medicare Australia";
    params.keyUsage = {"digitalSignature"};
    params.validFromDays = c.fromDays;
    params.validToDays = c.toDays;
    // MakeCertificate takes day offsets from now, so negative values put the period in the past.
    params.bits = 1024;
    const KeyAndCert made = MakeCertificate(params, &test::TestPkiCA());
    const TCertValidityDates dates = CertificateValidityDates(made.cert.get());
    EXPECT_EQ(dates.notBefore.substr(0, 10), c.notBefore);
    EXPECT_EQ(dates.notAfter.substr(0, 10), c.notAfter);
    // The end date reads as "yyyy-mm-dd hh:nn:ss UTC", 10 + 1 + 8 + 4 = 23 characters.
    EXPECT_EQ(dates.notAfter.size(), 23u) << dates.notAfter;  // yyyy-mm-dd hh:nn:ss UTC
    const std::string problem = CertificateDateProblem(made.cert.get());
    // Only the start of the problem text is fixed, so the text may go on after the date; empty
    // means the dates are fine.
    EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem);
    EXPECT_EQ(problem.empty(), c.problem.empty()) << problem;
    // An HPIO is taken from the common name only when its check digit holds, so the "...893" case
    // and the RA name give none.
    EXPECT_EQ(CertificateHPIO(made.cert.get()), c.hpio);
  }
  // A null certificate gives fixed fallback texts and an empty summary rather than failing.
  EXPECT_EQ(CertificateValidityDates(nullptr).notAfter, "unknown");
  EXPECT_EQ(CertificateDateProblem(nullptr), "has no readable validity period");
  EXPECT_TRUE(CertificateSummaryLines("SigningCertificate", nullptr).empty());
}

}  // namespace
}  // namespace velora
