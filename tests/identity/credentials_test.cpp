/*
 * Tests the credential type: which purposes a credential accepts for its intended type, how a
 * key-usage text is judged, how validity flags turn into text, how an identifier is found in
 * subject names, and how SetCertificateCredentials and Burn change a credential's state.
 * Credentials are made alone or as the set of signing, encryption and TLS credentials, the
 * argument telling whether each owns a certificate object. A credential owning an object is filled
 * by LoadCertFromPFX and then refreshed by SetCertificateCredentials.
 */
#include "identity/credentials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "pki/testpki.h"
#include "support.h"

namespace velora {
namespace {

using test::SharedTestPki;

// Every purpose value, used both as the intended type and as the purpose asked for, so all 169
// pairs are checked.
constexpr tvlCertificateTypes kAllPurposes[] = {
    vlEmpty, vlPublicSign, vlPublicEnc, vlPublicAny, vlPrivateSign, vlPrivateEnc, vlPrivateAny,
    vlClientAuthentication, vlServerAuthentication, vlClientAuthSignEncrypt,
    vlServerAuthSignEncrypt, vlClientandServerAuthSignEncrypt, vlAny};

TEST(CredentialPurpose, AcceptedPurposesOfEveryIntendedType) {
  // Acceptance is not symmetric: private-any accepts the single client and server authentication
  // kinds but not the combined client-and-server kind, which accepts only itself, while vlAny
  // accepts every value including vlEmpty.
  const std::map<tvlCertificateTypes, std::vector<tvlCertificateTypes>> accepted = {
      {vlEmpty, {}},
      {vlPublicSign, {vlPublicSign}},
      {vlPublicEnc, {vlPublicEnc}},
      {vlPublicAny, {vlPublicSign, vlPublicEnc, vlPublicAny}},
      {vlPrivateSign, {vlPrivateSign}},
      {vlPrivateEnc, {vlPrivateEnc}},
      {vlPrivateAny, {vlPrivateSign, vlPrivateEnc, vlPrivateAny, vlClientAuthentication,
                      vlServerAuthentication, vlClientAuthSignEncrypt, vlServerAuthSignEncrypt}},
      {vlClientAuthentication,
       {vlClientAuthentication, vlClientAuthSignEncrypt, vlClientandServerAuthSignEncrypt}},
      {vlServerAuthentication,
       {vlServerAuthentication, vlServerAuthSignEncrypt, vlClientandServerAuthSignEncrypt}},
      {vlClientAuthSignEncrypt, {vlClientAuthSignEncrypt, vlClientandServerAuthSignEncrypt}},
      {vlServerAuthSignEncrypt, {vlServerAuthSignEncrypt, vlClientandServerAuthSignEncrypt}},
      {vlClientandServerAuthSignEncrypt, {vlClientandServerAuthSignEncrypt}},
      {vlAny, std::vector<tvlCertificateTypes>(std::begin(kAllPurposes), std::end(kAllPurposes))},
  };
  // The credential owns no certificate object; CheckPurpose looks only at IntendedCertType.
  TvlCredential credential(false);
  for (tvlCertificateTypes intended : kAllPurposes) {
    credential.IntendedCertType = intended;
    const auto& ok = accepted.at(intended);
    for (tvlCertificateTypes purpose : kAllPurposes) {
      bool expected = std::find(ok.begin(), ok.end(), purpose) != ok.end();
      EXPECT_EQ(credential.CheckPurpose(purpose), expected)
          << certificatePurposeText(intended) << " / " << certificatePurposeText(purpose);
    }
  }
}

TEST(CredentialPurpose, UsageTextAgainstTheThreeCredentials) {
  uvlCredentials set(false);
  struct Case {
    const char* usage;
    bool key;
    bool sign, enc, tls;
  } cases[] = {
      {"Digital Signature, Key Encipherment, Client Authentication", true, true, true, true},
      {"Digital Signature, Key Encipherment, Client Authentication, Server Authentication", true,
       true, true, true},
      {"Digital Signature, Key Encipherment, Server Authentication", true, true, true, false},
      {"Digital Signature, Non Repudiation", true, true, false, false},
      {"Non Repudiation", true, true, false, false},
      {"Key Encipherment, Data Encipherment", true, false, true, false},
      {"Encipher ONLY", true, false, true, false},
      {"Client Authentication", true, false, false, false},
      {"", true, false, false, false},
      {"INVALID", true, false, false, false},
      {"digital signature", true, false, false, false},  // labels match by exact case
      // Without a private key none of the three (all private purposes) accepts.
      {"Digital Signature, Non Repudiation", false, false, false, false},
      {"Key Encipherment, Data Encipherment", false, false, false, false},
      {"Digital Signature, Key Encipherment, Client Authentication", false, false, true, true},
  };
  // The usage text is matched label by label in exact case, so unknown or lowercased labels count
  // as none; whether a private key is present is judged together with the labels.
  for (const auto& c : cases) {
    EXPECT_EQ(set.SigningCertificate().CheckPurpose(c.key, c.usage), c.sign) << c.usage << " " << c.key;
    EXPECT_EQ(set.EncryptionCertificate().CheckPurpose(c.key, c.usage), c.enc) << c.usage << " " << c.key;
    EXPECT_EQ(set.TLSCertificate().CheckPurpose(c.key, c.usage), c.tls) << c.usage << " " << c.key;
  }
  TvlCredential any(false);
  any.IntendedCertType = vlAny;
  EXPECT_TRUE(any.CheckPurpose(false, ""));
  TvlCredential publicSign(false);
  publicSign.IntendedCertType = vlPublicSign;
  EXPECT_TRUE(publicSign.CheckPurpose(false, "Digital Signature"));
  // A public signing credential rejects a certificate that comes with a private key.
  EXPECT_FALSE(publicSign.CheckPurpose(true, "Digital Signature"));
}

TEST(CredentialValidity, TextTable) {
  struct Case {
    tvlCertificateValidityStatus validity;
    const char* text;
  } cases[] = {
      {{cvalOK}, "OK"},
      {{}, ""},
      {{cvalDateInvalid, cvalSelfsigned}, "Expired or not yet valid. Self signed certificate"},
      {{cvalSelfsigned}, "Self signed certificate"},
      {{cvalInvalidKey, cvalDateInvalid}, "Expired or not yet valid. Key details in dubious"},
      {{cvalOK, cvalSelfsigned}, "Self signed certificate"},
  };
  TvlCredential credential(true);
  for (const auto& c : cases) {
    credential.Validity = c.validity;
    // Date trouble comes first, ending in a full stop; OK is shown only when no other flag is set,
    // and an empty set gives empty text.
    EXPECT_EQ(credential.ValidityText(), c.text);
    // isExpired follows the date flag alone, whatever other flags are set.
    EXPECT_EQ(credential.isExpired(), c.validity.contains(cvalDateInvalid));
  }
}

TEST(CertIdentifier, FromNamesTable) {
  struct Case {
    const char* names;
    const char* id;
    THIRefType type;
  } cases[] = {
      {"CN=Sunrise Pathology 8003621234567892\r\nO=Sunrise", "8003621234567892", hirHPIO},
      {"CN=Sunrise Pathology 8003621234567893\r\nO=Sunrise", "", hirUnknown},  // check digit
      {"CN=Dr Who 80036 12\r\nC=AU", "", hirUnknown},
      {"CN=8003601234567894", "8003601234567894", hirIHI},
      {"O=x\r\ncn=a 8003621234567892", "8003621234567892", hirHPIO},  // first CN, any case
      {"CN=first\r\nCN=second 8003621234567892", "", hirUnknown},       // only the first CN
      {"CN=Clinic:1234567890\r\nO=Medicare Australia test ca", "1234567890", hiMCRATEST},
      {"CN=Clinic: 1234567890 \r\nO=Medicare Australia", "1234567890", hiMCRA},
      {"CN=Clinic:1234567890\r\nO=Other Authority", "", hirUnknown},
      {"CN=Clinic:123456789\r\nO=medicare", "", hirUnknown},    // nine digits
      {"CN=Clinic:12345x7890\r\nO=medicare", "", hirUnknown},
      {"", "", hirUnknown},
  };
  for (const auto& c : cases) {
    // Only the first CN, in any case, is searched; a 16-digit number with a failing check digit, a
    // "Clinic:" number without this organisation, or one not of exactly ten digits gives no
    // identifier, and spaces around the clinic number are trimmed.
    TCertIdentifier id = getIdentifierFromCertSubject(c.names);
    EXPECT_EQ(id.identifier, c.id) << c.names;
    EXPECT_EQ(id.IdentifierType, c.type) << c.names;
  }
}

TEST(CredentialRefresh, ReadsIdentifierValidityAndTestMark) {
  TvlCredential credential(true);
  LoadCertFromPFX(*credential.CertificateObject, SharedTestPki() + "sunrise.sign.p12", "test");
  // Reads the identifier, the validity flags and the test mark from the loaded certificate.
  SetCertificateCredentials(credential);
  EXPECT_EQ(credential.Identifier, (TCertIdentifier{"8003621234567892", hirHPIO}));
  EXPECT_EQ(credential.ValidityText(), "OK");
  EXPECT_TRUE(credential.IsTestCertificate);

  TvlCredential expired(true);
  LoadCertFromPFX(*expired.CertificateObject, SharedTestPki() + "harbour.expired.p12", "test");
  SetCertificateCredentials(expired);
  EXPECT_EQ(expired.Identifier.identifier, "8003629900000015");
  EXPECT_EQ(expired.ValidityText(), "Expired or not yet valid.");

  TvlCredential self(true);
  LoadCertFromPFX(*self.CertificateObject, SharedTestPki() + "harbour.selfsigned.p12", "test");
  SetCertificateCredentials(self);
  EXPECT_EQ(self.ValidityText(), "Self signed certificate");

  // An owning credential with nothing read holds an empty object: not usable.
  TvlCredential empty(true);
  SetCertificateCredentials(empty);
  // An owning credential with an empty object is judged not date-valid, so it is never reported
  // usable.
  EXPECT_EQ(empty.Validity, tvlCertificateValidityStatus{cvalDateInvalid});

  // Without a certificate object nothing changes.
  TvlCredential none(false);
  none.Identifier = {"keep", hiMCRA};
  SetCertificateCredentials(none);
  EXPECT_EQ(none.Identifier.identifier, "keep");
  EXPECT_TRUE(none.Validity.empty());
  // A credential with no object keeps its fields, and CredentialsValid treats it as OK.
  EXPECT_EQ(CredentialsValid(none), tvlCertificateValidityStatus{cvalOK});
}

TEST(CredentialBurn, WipesPasswordAndForgetsCertificate) {
  uvlCredentials set(true);
  TvlCredential& c = set.SigningCertificate();
  LoadCertFromPFX(*c.CertificateObject, SharedTestPki() + "sunrise.sign.p12", "test");
  std::shared_ptr<TvlCertificate> held = c.CertificateObject;  // e.g. a running exchange
  // A password too long for the string's inline storage lives on the heap, so the wipe of that
  // buffer can be checked.
  set.SetSigningCertificatePassword("a long password that lives on the heap, not inline");
  set.SetSigningCertificatePath("/somewhere/sunrise.sign.p12");
  c.isLoaded = true;
  SetCertificateCredentials(c);

  const char* buffer = c.Password.data();
  const size_t capacity = c.Password.capacity();
  // Burn zeroes the password's whole buffer in place, clears path, identifier, validity and loaded
  // state, and gives the credential a new empty object; the intended type stays.
  c.Burn();
  EXPECT_EQ(c.Password, "");
  EXPECT_EQ(c.Password.data(), buffer);  // the same buffer, now all zero bytes
  EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char ch) { return ch == '\0'; }));
  EXPECT_FALSE(c.isLoaded);
  EXPECT_EQ(c.path, "");
  EXPECT_EQ(c.Identifier, TCertIdentifier{});
  EXPECT_TRUE(c.Validity.empty());
  ASSERT_TRUE(c.CertificateObject);
  EXPECT_TRUE(c.CertificateObject->empty());
  // The old object is only released, so a holder of the shared pointer still has the certificate.
  EXPECT_FALSE(held->empty());  // whoever still holds the old object keeps it whole
  EXPECT_EQ(c.IntendedCertType, vlPrivateSign);

  EXPECT_EQ(set.Credential(vlckEnc), &set.EncryptionCertificate());
  // The set holds credentials only for the signing, encryption and TLS kinds; asking for the trust
  // kind gives null.
  EXPECT_EQ(set.Credential(vlckTrust), nullptr);
  EXPECT_EQ(set.TLSCertificate().IntendedCertType, vlClientAuthSignEncrypt);
}

}  // namespace
}  // namespace velora
