// What the main window shows of the current profile's certificates, computed
// without any user interface: the certificate pictures (good, bad, greyed),
// their tick or cross, the delete buttons, the trusted-roots picture and its
// counter, which tabs are visible, the HI certificate choice, the certificate
// label and the status label. The window only displays the result.
//
// Threads: pure functions; call them on the main thread, where credentials
// are changed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/status.h"
#include "identity/credentials.h"

namespace velora {

class TvlProfileManager;

// One of the signing, TLS and encryption pictures.
struct TvlCertPictureState {
  bool loaded = false;
  bool grey = true;            // shown monochrome
  bool badPicture = false;     // the "bad" picture of its kind (outside its dates)
  bool tick = false;           // the status image: tick, else cross
  bool deleteEnabled = false;  // the "X" button
};

struct TvlViewState {
  TvlCertPictureState signing, tls, encryption;
  // Trusted roots: the counter box (0 to 10) and the vault picture.
  size_t trustCount = 0;
  bool trustCounterEnabled = false;
  bool trustGrey = true;
  // Tabs: "Delivery Options" and the developer tabs are never shown.
  bool hpioTabVisible = false;
  bool deliveryOptionsVisible = false;
  // Reset the HPIO search text to kHPIOReadyText (a valid signing credential).
  bool resetHpioSearchText = false;
  // Check the "Test Server" box of the HPIO search tab (never unchecks it).
  bool checkTestServer = false;
  // The "Signing" / "TLS" choice: shown only when both are loaded.
  bool hiChoiceVisible = false;
  bool hiChoiceTLS = false;
  std::string certLabel;       // "Certificates OK" / "Certificate Warning"
  bool certLabelGlow = false;  // the red glow of the warning
  std::string statusLabel;     // "Status: HPIO Lookup only" / "Status: No services"
};

inline constexpr const char* kCertificatesOK = "Certificates OK";
inline constexpr const char* kCertificateWarning = "Certificate Warning";
inline constexpr const char* kStatusHPIOOnly = "Status: HPIO Lookup only";
inline constexpr const char* kStatusNoServices = "Status: No services";
inline constexpr const char* kHPIOReadyText = "Ready to search for HPIO numbers...";
inline constexpr int kTrustCounterMaximum = 10;

// The refresh of the certificate pictures (loadImages). credentials may be
// null (no profile): everything is then unloaded. hiUsesTLS is the stored
// HI certificate choice; it is only read.
TvlViewState loadImages(const uvlCredentials* credentials, size_t trustCount, bool hiUsesTLS);
// The same for the current profile of a profile manager.
TvlViewState loadImages(TvlProfileManager& profiles);

// The certificate detail behind the certificate label: the signing,
// encryption and TLS certificates of the credentials (all "missing" when
// credentials is null), judged as `velora status` judges a profile's own
// certificates, warning period included.
std::vector<TvlCertificateStatus> CertificateDetail(const uvlCredentials* credentials,
                                                    const TvlStatusOptions& options);
// The detail as lines for the label's tooltip: "Signing: <subject> - expires
// in 10 days", one per certificate.
std::string CertificateDetailText(const std::vector<TvlCertificateStatus>& detail);
// "Signing", "Encryption", "TLS" for the status's kinds.
std::string CertificatePurpose(const std::string& kind);

// The zoom of the tab area: the slider runs from 50 to 200 and starts at
// 100; the scale is value / 100 in both directions.
inline constexpr int kZoomMinimum = 50;
inline constexpr int kZoomMaximum = 200;
inline constexpr int kZoomDefault = 100;
double ZoomScale(int sliderValue);

}  // namespace velora
