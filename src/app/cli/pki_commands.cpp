// make-test-pki: a test CA and certificates for the test organisations.
#include <iostream>
#include <optional>
#include <string>

#include "app/cli/cli.h"
#include "pki/testpki.h"

namespace velora::cli {
namespace {

int MakeTestPki(const std::vector<std::string>& argv) {
  Args args(argv, {});
  if (!args.error().empty()) return UsageError("make-test-pki", args.error());
  if (args.positional().size() != 1) return UsageError("make-test-pki", "expected one DIR");
  TestPkiOptions options;
  const std::optional<std::string> password = ReadPassword(args);
  const bool given = password.has_value();
  options.password = password.value_or(options.password);
  MakeTestPKI(args.positional()[0], DefaultTestOrganisations(), options);
  // A password given by the caller is theirs: never echoed. The built-in
  // test password is shown so that the files can be opened.
  std::cout << "Test PKI written to " << args.positional()[0]
            << (given ? std::string(" (password as given)") : " (password \"" + options.password + "\")") << "\n";
  for (const auto& org : DefaultTestOrganisations()) {
    std::cout << "  " << org.mailbox << ": " << org.name << ", HPI-O " << org.hpio << "\n";
  }
  return kExitOk;
}

CommandRegistration makeTestPki(
    {"make-test-pki", "a test CA and signing, encryption and TLS certificates",
     std::string("usage: velora make-test-pki DIR [--password P | --password-file FILE]\n\n") +
     "Writes a test CA (ca.pem) and, for each test organisation, signing, encryption\n"
     "and TLS certificates as PKCS#12 (<mailbox>.sign.p12, .enc.p12, .tls.p12) and PEM.\n"
     "The PKCS#12 password is P (default \"test\").\n" + kPasswordHelp,
     MakeTestPki});

}  // namespace
}  // namespace velora::cli
