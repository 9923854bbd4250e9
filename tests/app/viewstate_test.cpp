// The certificate pictures' view state: the table of credential sets (none,
// signing only, an expired encryption certificate, all three, a test
// certificate) against what the window shows, the HI certificate choice kept
// across a refresh of a real profile, and the zoom scale.
#include <gtest/gtest.h>

#include <memory>

#include "app/viewstate.h"
#include "identity/profile_manager.h"
#include "pki/testpki.h"
#include "support.h"

namespace velora {
namespace {

// A credential holding a certificate of the shared test PKI, as if loaded.
void Load(TvlCredential& credential, const std::string& p12) {
  auto cert = std::make_shared<TvlCertificate>();
  LoadCertFromPFX(*cert, test::SharedTestPki() + p12, "test");
  credential.CertificateObject = std::move(cert);
  credential.isLoaded = true;
}

struct Case {
  const char* name;
  const char* signing;     // p12 or nullptr
  const char* tls;
  const char* encryption;
  size_t trust;
  bool hiUsesTLS;
  // expected
  bool signTick, tlsTick, encTick;
  bool encBad;
  bool hpioTab, hiChoice, hiTLS;
  const char* certLabel;
  const char* status;
};

TEST(ViewState, LoadImagesTable) {
  const Case cases[] = {
      {"no certificates", nullptr, nullptr, nullptr, 0, false,
       false, false, false, false, false, false, false, kCertificateWarning, kStatusNoServices},
      {"signing only", "sunrise.sign.p12", nullptr, nullptr, 1, false,
       true, false, false, false, true, false, false, kCertificatesOK, kStatusHPIOOnly},
      {"expired encryption", "sunrise.sign.p12", nullptr, "harbour.expired.p12", 2, false,
       true, false, false, true, true, false, false, kCertificateWarning, kStatusHPIOOnly},
      {"expired signing only", "harbour.expired.p12", nullptr, nullptr, 0, false,
       false, false, false, false, false, false, false, kCertificateWarning, kStatusNoServices},
      {"all three, TLS chosen", "sunrise.sign.p12", "sunrise.tls.p12", "sunrise.enc.p12", 3, true,
       true, true, true, false, true, true, true, kCertificatesOK, kStatusHPIOOnly},
      {"TLS only", nullptr, "sunrise.tls.p12", nullptr, 0, false,
       false, true, false, false, true, false, false, kCertificatesOK, kStatusHPIOOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uvlCredentials credentials(true);
    if (c.signing) Load(credentials.SigningCertificate(), c.signing);
    if (c.tls) Load(credentials.TLSCertificate(), c.tls);
    if (c.encryption) Load(credentials.EncryptionCertificate(), c.encryption);
    const TvlViewState s = loadImages(&credentials, c.trust, c.hiUsesTLS);
    EXPECT_EQ(s.signing.tick, c.signTick);
    EXPECT_EQ(s.tls.tick, c.tlsTick);
    EXPECT_EQ(s.encryption.tick, c.encTick);
    EXPECT_EQ(s.encryption.badPicture, c.encBad);
    // A picture is coloured exactly when its credential is good; its delete
    // button works exactly when it is loaded.
    EXPECT_EQ(s.signing.grey, !c.signTick);
    EXPECT_EQ(s.encryption.grey, !c.encTick);
    EXPECT_EQ(s.signing.deleteEnabled, c.signing != nullptr);
    EXPECT_EQ(s.tls.deleteEnabled, c.tls != nullptr);
    EXPECT_EQ(s.encryption.deleteEnabled, c.encryption != nullptr);
    EXPECT_EQ(s.hpioTabVisible, c.hpioTab);
    EXPECT_EQ(s.resetHpioSearchText, c.signTick);
    EXPECT_EQ(s.hiChoiceVisible, c.hiChoice);
    EXPECT_EQ(s.hiChoiceTLS, c.hiTLS);
    EXPECT_EQ(s.certLabel, c.certLabel);
    EXPECT_EQ(s.certLabelGlow, std::string(c.certLabel) == kCertificateWarning);
    EXPECT_EQ(s.statusLabel, c.status);
    EXPECT_EQ(s.trustCount, c.trust);
    EXPECT_EQ(s.trustCounterEnabled, c.trust != 0);
    EXPECT_EQ(s.trustGrey, c.trust == 0);
    EXPECT_FALSE(s.deliveryOptionsVisible);
  }
  // No profile at all: crosses everywhere, nothing visible.
  const TvlViewState none = loadImages(nullptr, 12, true);
  EXPECT_FALSE(none.signing.tick || none.tls.tick || none.encryption.tick);
  EXPECT_EQ(none.trustCount, 10u);  // the counter box stops at 10
  EXPECT_EQ(none.statusLabel, kStatusNoServices);
}

TEST(ViewState, TestSigningCertificateChecksTheTestServerBox) {
  // The shared test PKI's issuer marks its certificates as test ones.
  uvlCredentials credentials(true);
  Load(credentials.SigningCertificate(), "sunrise.sign.p12");
  EXPECT_TRUE(loadImages(&credentials, 0, false).checkTestServer);
  uvlCredentials tlsOnly(true);
  Load(tlsOnly.TLSCertificate(), "sunrise.tls.p12");
  EXPECT_FALSE(loadImages(&tlsOnly, 0, false).checkTestServer);  // only the signing one counts
  EXPECT_FALSE(loadImages(nullptr, 0, false).checkTestServer);
}

TEST(ViewState, HIChoiceTLSIsKeptAcrossARefresh) {
  test::ScopedHome home;
  TvlProfileManager profiles(home.path());
  profiles.AddDefaultProfile();
  ASSERT_NE(profiles.SelectProfileByName("default"), nullptr);
  profiles.OpenTrustStore();
  profiles.setHIUsesTLS(true);
  EXPECT_TRUE(loadImages(profiles).hiChoiceTLS);
  EXPECT_TRUE(loadImages(profiles).hiChoiceTLS);
  EXPECT_TRUE(profiles.getHIUsesTLS());
  profiles.setHIUsesTLS(false);
  EXPECT_FALSE(loadImages(profiles).hiChoiceTLS);
}

// The list behind the certificate label: each own certificate with the
// days it has left, judged as the status judges it; missing ones say so.
TEST(ViewState, CertificateDetailJudgesEachOwnCertificate) {
  uvlCredentials credentials(true);
  Load(credentials.SigningCertificate(), "sunrise.sign.p12");
  Load(credentials.EncryptionCertificate(), "harbour.expired.p12");
  TvlStatusOptions options;
  const std::vector<TvlCertificateStatus> detail = CertificateDetail(&credentials, options);
  ASSERT_EQ(detail.size(), 3u);
  EXPECT_EQ(CertificatePurpose(detail[0].kind), "Signing");
  EXPECT_GT(detail[0].daysLeft, 300);
  EXPECT_EQ(detail[0].health, TvlHealth::Healthy);
  EXPECT_EQ(CertificatePurpose(detail[1].kind), "Encryption");
  EXPECT_EQ(detail[1].health, TvlHealth::Failing);
  EXPECT_NE(detail[1].note.find("expired"), std::string::npos);
  EXPECT_EQ(CertificatePurpose(detail[2].kind), "TLS");
  EXPECT_FALSE(detail[2].present);
  EXPECT_EQ(detail[2].note, "missing");
  const std::string text = CertificateDetailText(detail);
  EXPECT_EQ(text.find("Signing: " + detail[0].subject + " - valid for "), 0u) << text;
  EXPECT_NE(text.find("\nTLS: missing"), std::string::npos) << text;
  for (const TvlCertificateStatus& c : CertificateDetail(nullptr, options)) EXPECT_EQ(c.note, "missing") << c.kind;
}

TEST(ViewState, ZoomScale) {
  EXPECT_DOUBLE_EQ(ZoomScale(kZoomDefault), 1.0);
  EXPECT_DOUBLE_EQ(ZoomScale(150), 1.5);
  EXPECT_DOUBLE_EQ(ZoomScale(10), 0.5);
  EXPECT_DOUBLE_EQ(ZoomScale(500), 2.0);
}

}  // namespace
}  // namespace velora
