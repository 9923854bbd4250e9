// cert-info: what the node reads from a certificate file.
#include <cstdlib>
#include <iostream>

#include "app/cli/cli.h"
#include "identity/certreport.h"

namespace velora::cli {
namespace {

int CertInfo(const std::vector<std::string>& argv) {
  Args args(argv, {});
  if (!args.error().empty()) return UsageError("cert-info", args.error());
  // The single positional argument is the certificate file.
  if (args.positional().size() != 1) return UsageError("cert-info", "expected one FILE");
  try {
    // VELORA_CERT_PASSWORD was this command's own variable before the shared
    // password sources existed; it is still honoured last.
    std::string password;
    // ReadPassword (--password or --password-file) comes first and VELORA_CERT_PASSWORD second.
    // When neither is set, an empty password is passed.
    if (auto p = ReadPassword(args)) {
      password = *p;
    } else if (const char* env = std::getenv("VELORA_CERT_PASSWORD")) {
      password = env;
    }
    TvlCertificate certificate = ReadCertificateFile(args.positional()[0], password);
    // Each line of the certificate report is printed as it comes.
    for (const auto& line : CertificateReport(certificate)) std::cout << line << "\n";
  } catch (const std::exception& e) {
    // An unreadable file or a wrong password throws, and the command exits 1 rather than as a
    // usage error.
    return Failure("cert-info", e.what());
  }
  return kExitOk;
}

CommandRegistration certInfo(
    {"cert-info", "the texts the node reads from a certificate file",
     std::string("usage: velora cert-info FILE [--password P | --password-file FILE]\n\n")+
     "Reads a PKCS#12, PEM or DER certificate file and prints its subject, issuer,\n"
     "serial number, subject key identifier, usage and alternate subject, then the\n"
     "organisation identifier and its type, the validity with its dates (not before,\n"
     "not after), and the credential purposes it suits. P is the PKCS#12 password.\n" +
         kPasswordHelp + "VELORA_CERT_PASSWORD is read when none of these is set.\n"
     "Exit 0 read, 1 unreadable file or wrong password, 2 usage error.\n",
     CertInfo});

}  // namespace
}  // namespace velora::cli
