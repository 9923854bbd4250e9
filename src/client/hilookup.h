// HPI-O look-ups at the HI Service, without a window: builds the signed
// search ("0000") or read ("0011") request from the message templates, posts
// it on a secure SOAP client thread, and when the exchange completes hands
// it to a tmarloAHIDResponse (classification and the HI lookup log), keeps
// the raw exchange, and reports what a window or the command line shows.
//
// Threads: every operation runs on the main thread, and so do the callbacks
// (the client thread's completion is synchronised to it). The templates,
// response reader, credentials and trust store are borrowed and must outlive
// the look-ups in flight; destroying the TvlHILookup stops those and waits
// for their threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/hiresponse.h"
#include "common/mainthread.h"
#include "identity/credentials.h"
#include "pki/truststore.h"
#include "soap/templates.h"

namespace velora {

class TvlSecureSoapClient;

// One row of the result grid.
struct THIResultRow {
  std::string Category;     // the parent element of the field
  std::string Description;  // the field's caption
  std::string Value;
};

// The grid rows of HPIOSummary lines: category = the second-to-last "."-part
// of the line's name, description and value = the two TAB-separated parts
// of its value. Lines without "=" are skipped.
std::vector<THIResultRow> FillHIresult(const std::string& values);
inline constexpr const char* kHIResultHeadings[] = {"Category", "Description", "Value"};

// The link search types a search or read may ask for.
inline constexpr const char* kHILinkSearchTypes[] = {"Direct", "Children", "Parents", "All"};
bool IsHILinkSearchType(const std::string& text);

// ACI properties of a profile that keep its HI Service endpoints.
inline constexpr const char* kHIServiceURLProperty = "HIServiceURL";
inline constexpr const char* kHITestServiceURLProperty = "HITestServiceURL";

// What one completed look-up shows.
struct THILookupResult {
  THIResponseType outcome = hiUnknown;
  std::string outcomeText;
  // The message box: the error message, or "Ready to search for HPIO
  // numbers..." when there is none.
  std::string message;
  bool showMessage = false;      // fault, not a SOAP reply, unknown
  std::vector<THIResultRow> rows;  // filled on success
  std::string hpios;             // HPIOsReported
  std::string logEntry;          // the log line as lines
  std::string exchangeFile;      // the raw exchange kept; empty when it could not be written
  // The client thread's outcome ("RECEIVED: ...", "fatal error: ...",
  // "Connection error ..."); transportFailed when no HTTP reply arrived.
  std::string transportOutcome;
  bool transportFailed = false;
};

struct THILookupCallbacks {
  std::function<void(const std::string& message)> onLog;          // event log (the front end adds the time)
  std::function<void(const std::string& text)> onOutcomeText;     // the outcome box
  std::function<void(const std::string& message)> onError;        // an error dialog
  std::function<void(bool searching)> onSearching;                // UpdateSearchControls
  std::function<void(const THILookupResult& result)> onDone;      // a look-up completed
};

class TvlHILookup {
 public:
  TvlHILookup(MainThread& mainThread, const TSOAPMessageInterface& templates,
              tmarloAHIDResponse& response, THILookupCallbacks callbacks = {});
  // Stops the look-ups still in flight (their completions are dropped).
  ~TvlHILookup();
  TvlHILookup(const TvlHILookup&) = delete;
  TvlHILookup& operator=(const TvlHILookup&) = delete;

  // --- set-up (borrowed pointers)
  void setCredentials(uvlCredentials* v) { fCredentials = v; }
  void setTrustStore(TvlTrustStore* v) { fTrustStore = v; }
  // The HI Service endpoint the next look-up posts to (also its wsa:To).
  void setEndpoint(const std::string& url) { fEndpoint = url; }
  const std::string& Endpoint() const { return fEndpoint; }
  // Authenticate with the TLS certificate instead of the signing one
  // (the ACI's "HICertificateIs" = "TLS").
  void setUseTLSCertificate(bool v) { fUseTLS = v; }
  // The requesting organisation's HPI-O, logged with every exchange.
  void setInitiatingHPIO(const std::string& v) { fInitiatingHPIO = v; }
  // Written into the log's source column ("Desktop Client" by default).
  void setRequestSource(const std::string& v) { fRequestSource = v; }
  // Longest wait without progress on the connection (default 15 s): a silent
  // or unreachable service completes with a "no SOAP response" outcome after it.
  void setSocketTimeout(std::chrono::milliseconds v) { fSocketTimeout = v; }

  // Clears the outcome box, shows the searching state and makes sure the
  // raw-exchange folder exists; throws std::runtime_error "Unable to create
  // Logging Folder" when it cannot be made.
  void BeginSearch();
  // Builds, signs and posts one look-up: a read (message "0011") when
  // readOnly, else a search ("0000"). Returns false when it stopped before
  // sending (no signing certificate, signing failed: reported through
  // onError). Throws std::invalid_argument for a number that is not a valid
  // HPI-O or an unknown link search type, and the client thread's set-up
  // errors ("Destination URL not specified", "Trust Certificates have not
  // been linked", ...); the searching state is reset first.
  bool HPIOSearch(const std::string& number, const std::string& searchType, bool readOnly);
  // Leaves the searching state; look-ups in flight still complete.
  void StopSearch();

  // Look-ups posted and not yet completed.
  int Pending() const { return fPending; }
  // The signed request of the last look-up posted.
  const std::string& LastRequest() const { return fLastRequest; }
  // Whether the last look-up checks the service's certificates for
  // revocation (off only when the certificate presented is a test one).
  bool RevocationChecking() const { return fRevocationChecking; }

 private:
  void HIMessageDone(std::iostream& stream, const std::string& outcome, bool& handled,
                     TvlSecureSoapClient& thread);
  void UpdateSearchControls(bool searching);
  void Log(const std::string& message);
  void ReapFinished();

  MainThread& fMainThread;
  const TSOAPMessageInterface& fTemplates;
  tmarloAHIDResponse& fResponse;
  THILookupCallbacks fCallbacks;
  uvlCredentials* fCredentials = nullptr;
  TvlTrustStore* fTrustStore = nullptr;
  std::string fEndpoint;
  bool fUseTLS = false;
  std::string fInitiatingHPIO;
  std::string fRequestSource = "Desktop Client";
  std::chrono::milliseconds fSocketTimeout{15000};
  std::vector<std::unique_ptr<TvlSecureSoapClient>> fClients;
  int fPending = 0;
  std::string fLastRequest;
  bool fRevocationChecking = true;
};

}  // namespace velora
