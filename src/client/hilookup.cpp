// HPI-O look-ups: request construction, the client thread and its completion.
#include "client/hilookup.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "common/constants.h"
#include "identity/hinumbers.h"
#include "net/soapclient.h"
#include "pki/certinfo.h"

namespace velora {
namespace {

// Whether a certificate is a test certificate (issuer and subject texts).
bool IsTestCertificateObject(const TvlCertificate* certificate) {
  // A null or empty certificate counts as not a test one, so the revocation choice that uses this
  // stays on. The issuer and subject are joined with a space and judged together by
  // isTestCertificate.
  if (certificate == nullptr || certificate->empty()) return false;
  return isTestCertificate(getCertIssuer(certificate->cert.get()) + " " +
                           getCertSubject(certificate->cert.get()));
}

// Returns the credential's certificate only when one is attached and not empty, and null
// otherwise, so callers test one pointer instead of three conditions.
const TvlCertificate* CertificateOf(const TvlCredential* credential) {
  if (credential == nullptr || !credential->CertificateObject || credential->CertificateObject->empty()) {
    return nullptr;
  }
  return credential->CertificateObject.get();
}

}  // namespace

// Each line is split into name and value (NameOf/ValueOf). For example,
// "Result.Address.Street=Street name\tMain St" gives Category "Address", Description "Street name"
// and Value "Main St".
std::vector<THIResultRow> FillHIresult(const std::string& values) {
  std::vector<THIResultRow> rows;
  for (const std::string& line : SplitLines(values)) {
    if (line.find('=') == std::string::npos) continue;
    const std::vector<std::string> parts = SplitString(NameOf(line), '.');
    THIResultRow row;
    // A name with no "." leaves Category empty.
    if (parts.size() >= 2) row.Category = parts[parts.size() - 2];
    const std::string value = ValueOf(line);
    const size_t tab = value.find('\t');
    // With no TAB, substr(0, npos) puts the whole value in Description and Value stays empty.
    row.Description = value.substr(0, tab);
    if (tab != std::string::npos) row.Value = value.substr(tab + 1);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The match is exact and case-sensitive: "direct" is rejected.
bool IsHILinkSearchType(const std::string& text) {
  return std::any_of(std::begin(kHILinkSearchTypes), std::end(kHILinkSearchTypes),
                     [&text](const char* type) { return text == type; });
}

TvlHILookup::TvlHILookup(MainThread& mainThread, const TSOAPMessageInterface& templates,
                         tmarloAHIDResponse& response, THILookupCallbacks callbacks)
    : fMainThread(mainThread), fTemplates(templates), fResponse(response), fCallbacks(std::move(callbacks)) {}

TvlHILookup::~TvlHILookup() {
  // Each client stops its exchange and joins its thread; a completion not yet
  // run is cancelled.
  fClients.clear();
}

void TvlHILookup::Log(const std::string& message) {
  if (fCallbacks.onLog) fCallbacks.onLog(message);
}

void TvlHILookup::UpdateSearchControls(bool searching) {
  if (fCallbacks.onSearching) fCallbacks.onSearching(searching);
}

// A client is removed once HIMessageDone has marked it finished. Destroying it here stops its
// exchange and joins its thread. Running this before each post keeps fClients from growing with
// every look-up.
void TvlHILookup::ReapFinished() {
  std::erase_if(fClients, [](const std::unique_ptr<TvlSecureSoapClient>& client) {
    return client->FinishedWithThread();
  });
}

void TvlHILookup::BeginSearch() {
  UpdateSearchControls(true);
  if (fCallbacks.onOutcomeText) fCallbacks.onOutcomeText("");
  // The folder is only created when it is missing. The searching state is cleared before throwing
  // so the controls are not left busy.
  if (!DirectoryExists(HIResponsesFolder()) && !ForceDirectories(HIResponsesFolder())) {
    UpdateSearchControls(false);
    throw std::runtime_error("Unable to create Logging Folder");
  }
}

void TvlHILookup::StopSearch() { UpdateSearchControls(false); }

bool TvlHILookup::HPIOSearch(const std::string& number, const std::string& searchType, bool readOnly) {
  // The whole body is wrapped so that any throw clears the searching state before it is rethrown.
  // This covers validation, templating and the client set-up or post.
  try {
    // The number and the search type go into the request: only valid ones.
    if (number.size() != 16 || !validateHPIO(number)) {
      throw std::invalid_argument(number + " is not a valid HPI-O");
    }
    if (!IsHILinkSearchType(searchType)) {
      throw std::invalid_argument("Unknown link search type " + searchType +
                                  " (Direct, Children, Parents or All)");
    }
    // Finished clients are dropped before a new one is added.
    ReapFinished();

    // 1. Tags.
    const std::string P = fTemplates.TagTextfor(kHISearchOrganisationNamespace, "pwmi", "");
    const std::vector<std::string> tags = {"URL=" + fEndpoint, P + "hpioNumber=" + number,
                                           P + "linkSearchType=" + searchType};
    // 2. What is asked.
    Log(readOnly ? "Requesting provider details for " + number : "Searching for provider " + number);
    const std::string messageNo = readOnly ? "0011" : "0000";
    // 3. Signed: the timestamp, the user and the Body, the signature in the
    // header's signature block.
    const std::vector<std::string> references = {
        "signature " + std::string(kHICommonCoreNamespace), "timestamp " + std::string(kHICommonCoreNamespace),
        "user " + std::string(kHICommonCoreNamespace), "Body " + std::string(kSoap12Namespace)};
    if (fCallbacks.onOutcomeText) fCallbacks.onOutcomeText("Starting search...");

    // 4. The signing certificate.
    const TvlCertificate* signing =
        fCredentials != nullptr && fCredentials->SigningCertificate().isLoaded
            ? CertificateOf(&fCredentials->SigningCertificate())
            : nullptr;
    // This covers no credentials, a signing credential not loaded, no certificate, or a
    // certificate without a private key. All of them report one composed error and return false
    // without throwing or posting.
    if (signing == nullptr || !signing->hasPrivateKey()) {
      if (fCallbacks.onError) {
        fCallbacks.onError(VLMessageText(18) + " " + VLMessageText(7) + " " + VLMessageText(6));
      }
      UpdateSearchControls(false);
      return false;
    }

    // 5. The signed request.
    const std::string message = fTemplates.ConstructMessage(messageNo, tags, references, signing, smctFinal);
    // Signing failure is detected from the template's text: output containing "isSigned=false" or
    // starting with "ERROR=". That text is appended to the error.
    if (message.find("isSigned=false") != std::string::npos || StartsText(message, "ERROR=")) {
      if (fCallbacks.onError) fCallbacks.onError(VLMessageText(21) + " " + message);
      UpdateSearchControls(false);
      return false;
    }

    // 6. Test environment.
    const TvlCertificate* tls = CertificateOf(&fCredentials->TLSCertificate());
    // Only the test-environment notice uses this choice: the TLS certificate when it has a private
    // key, else the signing one. It does not depend on fUseTLS.
    const TvlCertificate* shown = tls != nullptr && tls->hasPrivateKey() ? tls : signing;
    if (IsTestCertificateObject(shown) && fCallbacks.onOutcomeText) {
      fCallbacks.onOutcomeText("Starting Test Environment search...(test certificate detected)");
    }

    // 7. The client thread. Revocation is checked unless the certificate
    // presented is a test certificate.
    const tvlCertKind kind = fUseTLS ? vlckTLS : vlckSign;
    auto client = std::make_unique<TvlSecureSoapClient>();
    client->setCertificateKind(kind);
    client->setCredentials(fCredentials);
    // The callback captures this. It is kept valid because the clients are owned by fClients, and
    // clearing fClients in the destructor cancels completions that have not yet run.
    client->setOnMessageDone([this](std::iostream& stream, const std::string& outcome, bool& handled,
                                    TvlSecureSoapClient& thread) {
      HIMessageDone(stream, outcome, handled, thread);
    });
    client->setURL(fEndpoint);
    // Revocation is decided from the certificate of the kind actually presented (TLS or signing,
    // per fUseTLS). A missing credential gives null, which counts as not a test certificate, so
    // checking stays on.
    fRevocationChecking = !IsTestCertificateObject(CertificateOf(fCredentials->Credential(kind)));
    client->setenableCRL(fRevocationChecking);
    if (fTrustStore != nullptr) client->setTrustCertificateStore(fTrustStore);
    client->setMainThread(&fMainThread);
    client->setPreferKeepAlive(false);
    // Connection errors also complete, so an unreachable service still reaches HIMessageDone,
    // which clears the searching state and decrements fPending.
    client->setCompleteOnConnectionError(true);
    client->setSocketTimeout(fSocketTimeout);
    client->setExchangeTimeout(fSocketTimeout);  // the HI Service keeps its own time-out, for the whole exchange
    for (const std::string& line : SplitLines(client->PreparedRequestHeaders())) Log(line);
    client->PostMessage(message);
    // These are updated only after PostMessage returns. If it throws, the local client is
    // destroyed, fLastRequest and fPending are unchanged, and the catch clears the searching
    // state.
    fLastRequest = message;
    ++fPending;
    fClients.push_back(std::move(client));
    return true;
  } catch (...) {
    UpdateSearchControls(false);
    throw;
  }
}

void TvlHILookup::HIMessageDone(std::iostream& stream, const std::string& outcome, bool& handled,
                                TvlSecureSoapClient& thread) {
  // Marks the completion as taken by this handler.
  handled = true;
  // The guard keeps the count from going below zero.
  if (fPending > 0) --fPending;
  THILookupResult result;
  try {
    UpdateSearchControls(false);
    // Both values are set before setSoapExchange because CheckOutcome writes them into the log
    // line.
    fResponse.setRequestSource(fRequestSource);
    fResponse.setInitiatingHPIO(fInitiatingHPIO);
    const std::string exchange((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    try {
      // Errors here, such as a missing logger, are logged and not propagated. The outcome is
      // already set by then, so the result below is still filled.
      fResponse.setSoapExchange(exchange);  // classifies and logs
    } catch (const std::exception& e) {
      Log(e.what());
    }
    // Each exchange gets its own identifier-named file in the responses folder.
    const std::string file = HIResponsesFolder() + getUniqueIdentifier() + ".xml";
    try {
      // A write failure is only logged and leaves exchangeFile empty.
      WriteFileAtomic(file, exchange);
      result.exchangeFile = file;
    } catch (const std::exception& e) {
      Log(e.what());
    }
    result.outcome = fResponse.Outcome();
    result.outcomeText = fResponse.OutComeText();
    result.message =
        fResponse.ErrorMessage().empty() ? "Ready to search for HPIO numbers..." : fResponse.ErrorMessage();
    result.hpios = fResponse.HPIOsReported();
    result.logEntry = fResponse.LogEntry();
    if (result.outcome == hirSuccess) result.rows = FillHIresult(fResponse.HPIOSummary());
    result.showMessage = result.outcome == hirFault || result.outcome == hiNonSoapResponse ||
                         result.outcome == hiUnknown;
    result.transportOutcome = outcome;
    // Any outcome not starting with "RECEIVED:" means no HTTP reply arrived.
    result.transportFailed = !StartsText(outcome, "RECEIVED:");
    if (fCallbacks.onOutcomeText) fCallbacks.onOutcomeText(result.outcomeText);
    if (fCallbacks.onDone) fCallbacks.onDone(result);
  } catch (...) {
    // The finished flag is set on both paths, so ReapFinished removes the client even when a
    // callback throws.
    thread.setFinishedWithThread(true);
    throw;
  }
  thread.setFinishedWithThread(true);
}

}  // namespace velora
