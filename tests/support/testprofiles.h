// Profiles and recipient records of the shared test PKI's organisations
// ("harbour", "sunrise"), for tests that link the client module.
#pragma once

#include <stdexcept>
#include <string>

#include "client/setup.h"
#include "pki/testpki.h"
#include "support.h"

namespace velora::test {

inline constexpr const char* kTestHL7Category =
    "http://ns.electronichealth.net.au/smd/sc/HL7v2.3.1~AS4700.2-2006~ORU_R01";

// The test organisation whose certificates are named `name`.
inline TestOrganisation TestOrganisationNamed(const std::string& name) {
  for (const TestOrganisation& org : DefaultTestOrganisations()) {
    if (org.mailbox == name) return org;
  }
  throw std::invalid_argument("no test organisation " + name);
}

// The profile `name` of the start folder for the test organisation of that
// name: its HPI-O, its three PKCS#12 files (password "test"), mailbox
// desk@<name>.example and `url` as its own endpoint.
inline TProfileSetup TestProfileSetup(const std::string& home, const std::string& name, const std::string& url) {
  const TestOrganisation org = TestOrganisationNamed(name);
  const std::string pki = SharedTestPki();
  TProfileSetup setup;
  setup.home = home;
  setup.name = name;
  setup.hpio = org.hpio;
  setup.organisation = org.name;
  setup.mailbox = "desk@" + name + ".example";
  setup.signP12 = pki + name + ".sign.p12";
  setup.encP12 = pki + name + ".enc.p12";
  setup.tlsP12 = pki + name + ".tls.p12";
  setup.password = "test";
  setup.url = url;
  return setup;
}

// The record of the test organisation `name` as a recipient of the profile:
// mailbox lab@<name>.example, its public certificates, its endpoint `url`,
// HL7 results.
inline TRecipientSetup TestRecipientSetup(const std::string& home, const std::string& profile, const std::string& name,
                                          const std::string& url) {
  const std::string pki = SharedTestPki();
  TRecipientSetup r;
  r.home = home;
  r.profile = profile;
  r.mailbox = "lab@" + name + ".example";
  r.hpio = TestOrganisationNamed(name).hpio;
  r.signCert = pki + name + ".sign.pem";
  r.encCert = pki + name + ".enc.pem";
  r.url = url;
  r.categories = {kTestHL7Category};
  return r;
}

}  // namespace velora::test
