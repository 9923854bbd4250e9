// Ready start folders for test organisations, made from a test PKI folder
// (MakeTestPKI): used by the demo, the command line and the tests; never for
// production.
#pragma once

#include <string>

#include "pki/testpki.h"

namespace velora {

struct TestStartFolderOptions {
  std::string url;                 // the organisation's SMD delivery endpoint ("URL")
  std::string senderTransportURL;  // its transport-response endpoint
  std::string password = "test";   // of the PKCS#12 files in the PKI folder
};

// Lays out, in home (created if missing):
//   <mailbox>.yri                              the profile: user ID <mailbox>@velora.test,
//                                              host localhost, delivery and outbound
//                                              folders under home/<mailbox>/
//   aci/<mailbox>@velora.test.aci             its ACI record: URL, SenderTransportURL,
//                                              ORG.HPIO, ServerOrg and the three
//                                              certificates with their passwords
//                                              (inside the protected block)
//   certs/<mailbox>@velora.test.sign.p12, .tls.p12, .p12   the PKCS#12 copies
//   certs/vlCertTrust.pem                     the test CA as a trusted root
// Returns the profile's user ID. Throws std::runtime_error when a file cannot
// be read or written.
std::string MakeTestStartFolder(const std::string& home, const TestOrganisation& org,
                                const std::string& pkiDir, const TestStartFolderOptions& options = {});

}  // namespace velora
