/*
 * Turns a profile's credentials and its trusted-root count into the flags and labels the main
 * window shows, and builds the certificate detail behind the label's tooltip. loadImages judges
 * the signing, TLS and encryption credentials in turn through JudgePicture, counts how many are
 * loaded and how many are bad, and derives the tab, the HI choice and both labels from those
 * counts. The profile-manager overload only gathers the inputs for it. CertificateDetail judges
 * each loaded credential with the status's CertificateStatusOf and turns absent ones into failing
 * "missing" entries, which CertificateDetailText joins into one line per certificate.
 */
#include "app/viewstate.h"

#include <algorithm>

#include "common/common.h"
#include "identity/profile_manager.h"
#include "pki/certinfo.h"

namespace velora {
namespace {

// Judges one credential into its picture; returns whether it counts as bad.
bool JudgePicture(const TvlCredential& credential, TvlCertPictureState& picture) {
  // Resetting first means an unloaded credential leaves the defaults: grey, no tick, delete button
  // disabled, not counted as bad.
  picture = TvlCertPictureState{};
  if (!credential.isLoaded) return false;
  picture.loaded = true;
  picture.deleteEnabled = true;
  const tvlCertificateValidityStatus validity = CredentialsValid(credential);
  // Good only when the validity set holds cvalOK; badPicture looks only at the date flag, so a
  // credential can be bad, grey and crossed while still showing its normal picture.
  const bool ok = validity.contains(cvalOK);
  picture.grey = !ok;
  picture.tick = ok;
  picture.badPicture = validity.contains(cvalDateInvalid);
  return !ok;
}

}  // namespace

TvlViewState loadImages(const uvlCredentials* credentials, size_t trustCount, bool hiUsesTLS) {
  TvlViewState state;
  // The counter is capped at kTrustCounterMaximum but enabled from the raw count: 25 roots show 10
  // and enable the counter, while 0 roots disable it and grey the vault.
  state.trustCount = std::min<size_t>(trustCount, kTrustCounterMaximum);
  state.trustCounterEnabled = trustCount != 0;
  state.trustGrey = !state.trustCounterEnabled;

  int loaded = 0;
  int bad = 0;
  if (credentials) {
    const TvlCredential& signing = credentials->SigningCertificate();
    const TvlCredential& tls = credentials->TLSCertificate();
    const TvlCredential& encryption = credentials->EncryptionCertificate();
    struct Step {
      const TvlCredential& credential;
      TvlCertPictureState& picture;
      bool opensHpio;
    };
    // Signing and TLS may open the HPIO tab, encryption never does; only a ticked (valid)
    // credential opens it, so a loaded but invalid signing certificate keeps the tab hidden.
    for (const Step& step : {Step{signing, state.signing, true}, Step{tls, state.tls, true},
                             Step{encryption, state.encryption, false}}) {
      const bool isBad = JudgePicture(step.credential, step.picture);
      // Unloaded credentials count neither as loaded nor as bad.
      if (!step.picture.loaded) continue;
      ++loaded;
      if (isBad) ++bad;
      if (step.picture.tick && step.opensHpio) state.hpioTabVisible = true;
    }
    state.resetHpioSearchText = state.signing.tick;
    if (signing.isLoaded) {
      if (X509* cert = signing.Certificate()) {
        // Issuer and subject are joined so isTestCertificate sees both; checkTestServer is only
        // ever set here, never cleared.
        const std::string text = getCertIssuer(cert) + " " + getCertSubject(cert);
        state.checkTestServer = isTestCertificate(text);
      }
    }
    state.hiChoiceVisible = signing.isLoaded && tls.isLoaded;
  }
  state.hiChoiceTLS = hiUsesTLS;

  // At least one loaded credential and no bad one: with no credentials at all, or all unloaded,
  // the label is the warning with its glow.
  const bool ok = loaded > 0 && bad == 0;
  state.certLabel = ok ? kCertificatesOK : kCertificateWarning;
  state.certLabelGlow = !ok;
  state.statusLabel = state.hpioTabVisible ? kStatusHPIOOnly : kStatusNoServices;
  return state;
}

TvlViewState loadImages(TvlProfileManager& profiles) {
  uvlCredentials* credentials = profiles.getCredentials();
  const bool hiUsesTLS = credentials && profiles.getHIUsesTLS();
  return loadImages(credentials, profiles.TrustStore().Count(), hiUsesTLS);
}

double ZoomScale(int sliderValue) {
  return std::clamp(sliderValue, kZoomMinimum, kZoomMaximum) / 100.0;
}

std::vector<TvlCertificateStatus> CertificateDetail(const uvlCredentials* credentials,
                                                    const TvlStatusOptions& options) {
  std::vector<TvlCertificateStatus> detail;
  // The order signing, encryption, TLS is the order of the tooltip lines.
  for (auto [kind, name] : {std::pair{vlckSign, "signing"}, std::pair{vlckEnc, "encryption"}, std::pair{vlckTLS, "TLS"}}) {
    const TvlCredential* credential = credentials ? credentials->Credential(kind) : nullptr;
    if (credential && credential->isLoaded) {
      detail.push_back(CertificateStatusOf(name, *credential, options));
    } else {
      // A missing entry keeps present false and an empty subject, so the tooltip shows only its
      // note.
      TvlCertificateStatus missing;
      missing.kind = name;
      missing.health = TvlHealth::Failing;
      missing.note = "missing";
      detail.push_back(missing);
    }
  }
  return detail;
}

std::string CertificatePurpose(const std::string& kind) {
  if (kind == "signing") return "Signing";
  if (kind == "encryption") return "Encryption";
  return kind;
}

std::string CertificateDetailText(const std::vector<TvlCertificateStatus>& detail) {
  std::string text;
  for (const TvlCertificateStatus& c : detail) {
    if (!text.empty()) text += "\n";
    text += CertificatePurpose(c.kind) + ": ";
    // A present certificate gives "Signing: <subject> - <note>"; an absent one gives "TLS:
    // missing".
    text += c.present ? c.subject + " - " + c.note : c.note;
  }
  return text;
}

}  // namespace velora
