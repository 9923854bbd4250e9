/*
 * Builds a test start folder in two steps: a draft profile held only in memory is filled with the
 * organisation's user ID, host and five message folders, and is updated inside its own block, so
 * it is destroyed before a second profile object is opened under the mailbox name. That second
 * profile's ACI record then gets the HPI-O, organisation name, both endpoints and the three
 * PKCS#12 credentials from the PKI folder, and is saved. Last, the test CA is added to
 * certs/vlCertTrust.pem.
 */
#include "identity/teststart.h"

#include <stdexcept>

#include "identity/profile.h"
#include "pki/truststore.h"

namespace velora {

std::string MakeTestStartFolder(const std::string& home, const TestOrganisation& org,
                                const std::string& pkiDir, const TestStartFolderOptions& options) {
  const std::string folder = IncludeTrailingPathDelimiter(home);
  const std::string pki = IncludeTrailingPathDelimiter(pkiDir);
  // Only a failure to create home throws; the per-mailbox folders below ignore ForceDirectories'
  // result.
  if (!ForceDirectories(folder)) throw std::runtime_error("cannot create folder " + home);
  const std::string userID = org.mailbox + "@velora.test";

  {
    // The profile file, written from a profile that exists only in memory.
    tlegacyVeloraProfile draft(folder, "default", true);
    draft.readOnly = false;
    draft.FilePath = folder + org.mailbox + ".yri";
    draft.Host = "localhost";
    draft.userID = userID;
    draft.OrganisationName = org.name;
    draft.Description = org.name + " (test organisation)";
    draft.Key = "TESTKEY";
    draft.Folders.healthmessage = folder + org.mailbox + "/delivered/";
    draft.Folders.outbound = folder + org.mailbox + "/outbound/";
    draft.Folders.other = folder + org.mailbox + "/other/";
    draft.Folders.tracking = folder + org.mailbox + "/tracking/";
    draft.Folders.hl7ack = folder + org.mailbox + "/hl7ack/";
    for (const std::string* f : {&draft.Folders.healthmessage, &draft.Folders.outbound, &draft.Folders.other,
                                 &draft.Folders.tracking, &draft.Folders.hl7ack}) {
      ForceDirectories(*f);
    }
    // Called after every field above is set.
    draft.Update();
  }

  tlegacyVeloraProfile profile(folder, org.mailbox, false);
  TVeloraClientInformationFile& aci = *profile.ACI;
  aci.SetValues("ORG.HPIO", org.hpio);
  aci.SetValues("ServerOrg", org.name);
  aci.SetValues("URL", options.url);
  aci.SetValues("SenderTransportURL", options.senderTransportURL);
  const std::pair<tvlCertKind, const char*> kinds[] = {
      {vlckSign, ".sign.p12"}, {vlckTLS, ".tls.p12"}, {vlckEnc, ".enc.p12"}};
  for (const auto& [kind, suffix] : kinds) {
    // Credential(kind) is taken to return an object for each of the sign, TLS and encryption
    // kinds.
    TvlCredential& c = *aci.Credentials.Credential(kind);
    const std::string file = pki + org.mailbox + suffix;
    LoadCertFromPFX(*c.CertificateObject, file, options.password);
    // A missing file or a wrong password both show up as a certificate without its private key.
    // The throw happens before aci.Save is reached.
    if (!c.CertificateObject->hasPrivateKey()) {
      throw std::runtime_error("cannot read " + file + " with the given password");
    }
    c.path = file;
    c.SetPassword(options.password);
    c.isLoaded = true;
  }
  aci.Save(false, "", true);  // copies the PKCS#12 files into certs/

  TvlTrustStore trust;
  trust.Open(folder + "certs/vlCertTrust.pem");
  // Only the first certificate in ca.pem is trusted; any others in the file are ignored.
  auto ca = CertificatesFromPEM(ReadFileBytes(pki + "ca.pem"));
  if (ca.empty()) throw std::runtime_error("no CA certificate in " + pki + "ca.pem");
  // When Add returns false, Save is skipped and the store file is left as it was.
  if (trust.Add(std::move(ca.front()))) trust.Save();
  return userID;
}

}  // namespace velora
