/*
 * Implements the web server endpoint: an HTTPS listener that receives SOAP deliver requests,
 * validates them, stores each message in the profile's inbox or passes it to the mailbox gateway,
 * and answers with a SOAP reply or fault. The data types and message templates are loaded once for
 * the whole process, by svrLoadDataTypes and then svrLoadInterfaces. Each TvlHTTPSServer takes
 * shared copies of them when it is built, so a later reload leaves running servers untouched. A
 * POST goes from doPostRequest to HandleRequest, then ValidateSvrSoapRequest, then the deliver
 * handler, then StoreMessage, and every answer is written through WriteThreadResponse.
 * TVLWebServer wraps the endpoint as a managed server, turns actions into listener calls and
 * passes its log lines to the callback.
 */
#include "server/smdendpoint.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client/mailbox.h"
#include "client/journal.h"
#include "common/common.h"
#include "common/constants.h"
#include "gateway/gateway.h"
#include "gateway/gatewayprofile.h"
#include "gateway/relay.h"
#include "net/certvalidation.h"
#include "server/internal/endpoint_text.h"
#include "soap/faults.h"
#include "soap/templates.h"
#include "soap/validation.h"
#include "xml/textxml.h"

namespace velora {

using endpoint_text::EnvelopeBodyXml;
using endpoint_text::kDeliverFaultAction;
using endpoint_text::kSealedMessageNs;
using endpoint_text::kSmdNs;
using endpoint_text::kTransportResponseNs;

// ---------------------------------------------------------------------------
// Server-wide dictionary and templates

namespace {

// The lock covers replacing the three globals and copying them; it does not cover using the
// objects they point to.
std::mutex gSvrMutex;  // guards the three below while they are replaced
std::shared_ptr<TvlSOAPDataTypes> gDataTypes;
std::shared_ptr<TSOAPMessageInterface> gInterfaces;
std::string gLoadError;

// One snapshot of the globals, taken under the lock, so the data types, the templates and the
// error text always belong to the same load.
struct SvrMachinery {
  std::shared_ptr<TvlSOAPDataTypes> dataTypes;
  std::shared_ptr<TSOAPMessageInterface> interfaces;
  std::string error;
};

// Copies the shared pointers, so a server or caller keeps its objects alive even if a reload
// resets the globals afterwards.
SvrMachinery CurrentMachinery() {
  std::lock_guard lock(gSvrMutex);
  return {gDataTypes, gInterfaces, gLoadError};
}

// The templates of the replies this endpoint sends.
constexpr const char* kReplyTemplates[] = {"1101", "2101", "1110"};

}  // namespace

// Both globals are cleared first, because the templates point into the data types' namespaces and
// must not outlive them. On failure the message is kept for svrLoadError and also thrown, and the
// globals stay null.
void svrLoadDataTypes() {
  std::lock_guard lock(gSvrMutex);
  gInterfaces.reset();
  gDataTypes.reset();
  const std::string file = defaultDataTypesFile();
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file);
    auto types = std::make_shared<TvlSOAPDataTypes>();
    types->LoadDataType(in);
    gDataTypes = std::move(types);
    gLoadError.clear();
  } catch (const std::exception& e) {
    gLoadError = "The data types file " + file + " could not be loaded: " + e.what();
    throw std::runtime_error(gLoadError);
  }
}

// Must run after svrLoadDataTypes: with no data types it fails with "the data types are not
// loaded" and leaves the templates null.
void svrLoadInterfaces() {
  std::lock_guard lock(gSvrMutex);
  gInterfaces.reset();
  try {
    if (!gDataTypes) throw std::runtime_error("the data types are not loaded");
    auto templates = std::make_shared<TSOAPMessageInterface>(defaultInterfaceFile());
    // The templates borrow the namespace table of the current data types; reloading the data types
    // resets these templates too.
    templates->Namespaces = &gDataTypes->Namespaces();
    templates->checkMessages();
    // A template missing here would only surface when the first reply is built, so loading fails
    // up front instead.
    for (const char* number : kReplyTemplates) {
      if (templates->MessageByID(number).empty()) {
        throw std::runtime_error("the template of message " + std::string(number) + " is missing");
      }
    }
    gInterfaces = std::move(templates);
    gLoadError.clear();
  } catch (const std::exception& e) {
    gLoadError = "The message templates of " + defaultInterfaceFile() + " could not be loaded: " + e.what();
    throw std::runtime_error(gLoadError);
  }
}

const TvlSOAPDataTypes* svrDataTypes() { return CurrentMachinery().dataTypes.get(); }
const TSOAPMessageInterface* svrInterfacesConfig() { return CurrentMachinery().interfaces.get(); }
std::string svrLoadError() { return CurrentMachinery().error; }

// Reads ServerMaxRequestMB from "velora.settings" in the start folder. A missing file or a value
// outside 1 to 1024 keeps the default limit.
TvlEndpointSettings LoadEndpointSettings(const std::string& startFolder) {
  TvlEndpointSettings settings;
  const std::string file = IncludeTrailingPathDelimiter(startFolder) + "velora.settings";
  if (!FileExists(file)) return settings;
  try {
    const int mb = DigitsValue(Trim(ValueFor(ReadAnsiLines(file), "ServerMaxRequestMB")));
    // Megabytes to bytes by shifting left 20: a value of 8 gives 8 × 1,048,576 = 8,388,608 bytes.
    if (mb >= 1 && mb <= 1024) settings.MaxRequestBody = static_cast<uint64_t>(mb) << 20;
  } catch (const std::exception&) {
    // An unreadable settings file leaves the defaults.
  }
  return settings;
}

// ---------------------------------------------------------------------------
// Replies

void WriteThreadResponse(const std::string& AResponse, TvlServerRequest& AClientThread,
                         const std::string& AContentType) {
  // The text and content type are kept on the request record as well as in the response, so later
  // steps can read what was sent.
  AClientThread.ResponseText = AResponse;
  AClientThread.ContentType = AContentType;
  AClientThread.Response.ContentType = AContentType;
  if (AClientThread.Thread != nullptr) {
    std::iostream& out = AClientThread.Thread->CurrentResponseBody();
    // Clears any error flags left by an earlier stream operation so the write is not skipped, then
    // writes from the start of the body stream.
    out.clear();
    out.seekp(0);
    out.write(AResponse.data(), static_cast<std::streamsize>(AResponse.size()));
  }
}

// Builds the 1101 reply from "tag=value" lines: RelatesTo carries the request's message id, and
// status carries "ok" or "duplicate".
std::string TvlHTTPSServer::DeliverResponse(const std::string& ARelatesTo, const std::string& AStatus) const {
  const TSOAPMessageInterface& templates = *fInterfaces;
  const std::vector<std::string> tags = {
      templates.TagTextfor(NS_WSA, "wsa", "RelatesTo") + "=" + ARelatesTo,
      templates.TagTextfor(kSmdNs, "smd", "status") + "=" + AStatus};
  return templates.ConstructMessage("1101", tags, {}, nullptr, smctFinal);
}

// Builds the 2101 transport error. The responseCode is the fault code URI followed by ACode, for
// example the URI plus "MsgConstruction/MissingNode".
std::string TvlHTTPSServer::ErrorReply(const std::string& ARelatesTo, const std::string& AText,
                                       const std::string& ACode) const {
  const TSOAPMessageInterface& templates = *fInterfaces;
  const std::vector<std::string> tags = {
      templates.TagTextfor(NS_WSA, "wsa", "RelatesTo") + "=" + ARelatesTo,
      templates.TagTextfor(kTransportResponseNs, "trsp", "responseClass") + "=Error",
      templates.TagTextfor(kTransportResponseNs, "trsp", "message") + "=" + AText,
      templates.TagTextfor(kTransportResponseNs, "trsp", "responseCode") + "=" +
          endpoint_text::FaultCodeURI() + ACode};
  return templates.ConstructMessage("2101", tags, {}, nullptr, smctFinal);
}

std::string TvlHTTPSServer::StandardErrorFault(const std::string& AAction, const std::string& ARelatesTo,
                                               TSOAP_FAULT_CODES ACode, int AStdError,
                                               const std::string& AText, const std::string& ANode) const {
  // Fills the base envelope by hand instead of using a template. Only the first Action placeholder
  // is replaced, but every RelatesTo placeholder is.
  std::string base(BASE_SMD_SOAP_ENVELOPE);
  ReplaceFirst(base, "<#wsa:Action>", TemplateValue(AAction));
  endpoint_text::ReplaceAll(base, "<#wsa:RelatesTo>", TemplateValue(ARelatesTo));
  return ReturnTextFault(base, ACode, static_cast<StandardErrorCodeType>(AStdError), AText, ANode,
                         CURRENT_SOAP_ROLE);
}

// ---------------------------------------------------------------------------
// Construction

TvlHTTPSServer::TvlHTTPSServer(int APort, const std::string& AProfileStartDir,
                               const std::string& AProfileName, tVLSMDCustomServerObject* AParent)
    : THTTPSServerListeningThread(APort), fParent(AParent), fPort(APort) {
  // An empty folder means the program's start folder; otherwise a trailing delimiter is added so
  // that the paths below can be appended directly.
  fStartDir = AProfileStartDir.empty() ? StartDir() : IncludeTrailingPathDelimiter(AProfileStartDir);
  const std::string name = AProfileName.empty() ? "SMD" : AProfileName;

  // The default profile is refused before anything is opened.
  if (SameText(name, "default") || SameText(name, "default.yri")) {
    throw std::runtime_error("The Default Profile is not permitted to run the Web server.");
  }
  // Takes one snapshot, so the check below and the two copies that follow come from the same load.
  const SvrMachinery machinery = CurrentMachinery();
  if (!machinery.interfaces) {
    throw std::runtime_error("The server's message templates are not loaded" +
                             (machinery.error.empty() ? std::string(".") : ": " + machinery.error));
  }
  fDataTypes = machinery.dataTypes;
  fInterfaces = machinery.interfaces;

  // Opens the profile as a legacy profile first. If that throws, it tries the mailbox-gateway
  // form. If that also fails, the first exception is rethrown, so the caller sees why the profile
  // itself could not be opened.
  try {
    FProfile = std::make_unique<tlegacyVeloraProfile>(fStartDir, name, true);
  } catch (const std::exception&) {
    // A mailbox-gateway profile lives in its ACI record alone.
    std::exception_ptr original = std::current_exception();
    try {
      FProfile = OpenMailboxProfile(fStartDir, name);
    } catch (const std::exception&) {
      std::rethrow_exception(original);
    }
  }
  TVeloraClientInformationFile& aci = *FProfile->ACI;
  aci.LoadCertificates();
  uvlCredentials& credentials = aci.Credentials;
  for (tvlCertKind kind : {vlckSign, vlckEnc, vlckTLS}) SetCertificateCredentials(*credentials.Credential(kind));

  auto usable = [](const TvlCredential& c) {
    return c.isLoaded && c.CertificateObject && !c.CertificateObject->empty();
  };
  // The TLS certificate is preferred; the signing certificate is used only when the TLS one is
  // missing, not loaded or empty.
  TvlCredential* chosen = &credentials.TLSCertificate();
  if (!usable(*chosen)) chosen = &credentials.SigningCertificate();
  if (!usable(*chosen)) throw std::runtime_error("No TLS or Signing certificate installed for Profile " + name);
  // The validity result is stored on the credential, so getValidity can put the reason into the
  // exception text.
  chosen->Validity = CredentialsValid(*chosen);
  if (!(chosen->Validity == tvlCertificateValidityStatus{cvalOK})) {
    throw std::runtime_error("TLS certificate in Profile " + name + " is invalid: " + chosen->getValidity());
  }
  if (FProfile->userID.empty()) throw std::runtime_error("Profile " + name + " could not be loaded");
  const std::string mailbox = aci.MailboxName();
  // The default mailbox is refused here just as the default profile name is refused above.
  if (SameText(mailbox, "default") || SameText(mailbox, "default@velora")) {
    throw std::runtime_error("Profile \"" + name + "\" is not permitted to run the Web server.");
  }
  // A gateway profile gets a long-lived client here. AbortGatewayClients aborts it together with
  // the per-request clients.
  if (FProfile->isSMDGateWay()) {
    fGateWayClient = std::make_unique<vlVeloraClient>();
    fGateWayClient->setProfile(FProfile.get());
  }

  setTLSCertificate(*chosen->CertificateObject);
  // The trust store is read from certs/vlCertTrust.pem under the start folder. It is kept in
  // fTrust for the server's lifetime, because both the listener and request validation use it.
  const std::string trustFile = fStartDir + "certs/vlCertTrust.pem";
  try {
    fTrust = LoadTrustStore(trustFile);
  } catch (const std::exception& e) {
    throw std::runtime_error("The trusted root store " + trustFile + " cannot be read: " + e.what());
  }
  setTrustedCerts(fTrust.get());
  setUseCompression(true);
  setUseChunkedTransfer(true);
  setSSLMode(true);
  // Test mode follows the signing certificate, even when the TLS certificate was chosen above.
  setTestMode(credentials.SigningCertificate().IsTestCertificate);
  const std::string web = fStartDir + "webserver/";
  // The webserver/ folder is created when missing; construction fails if it cannot be created.
  if (!DirectoryExists(web) && !ForceDirectories(web)) {
    throw std::runtime_error("The folder " + web + " cannot be created");
  }
  setBasePath(web);
  // The request body limit is read from the settings file at construction time, so changing the
  // file later has no effect on this server.
  Limits().MaxRequestBody = LoadEndpointSettings(fStartDir).MaxRequestBody;
  setOnPostRequest([this](const THTTPRequestParams& params, std::istream& body,
                          THTTPResponseParams& response, THTTPSServerThread& session) {
    doPostRequest(params, body, response, session);
  });

  // The organisation identifiers a request may be addressed to.
  auto addOwn = [this](const std::string& id) {
    if (id.empty()) return;
    for (const std::string& known : fOwnIdentifiers) {
      if (known == id) return;
    }
    fOwnIdentifiers.push_back(id);
  };
  // The organisation's identifier is taken from ORG.HPIO, from the fully qualified organisation,
  // and from each loaded certificate.
  addOwn(IdentityFromURI(Trim(aci.Values("ORG.HPIO"))).identifier);
  addOwn(IdentityFromURI(aci.fullyQualifiedOrganisation()).identifier);
  for (tvlCertKind kind : {vlckSign, vlckEnc, vlckTLS}) {
    const TvlCredential& c = *credentials.Credential(kind);
    if (c.isLoaded) addOwn(c.Identifier.identifier);
  }
  LogEvent(vlsleHTTPSCreate, "Server Created", nullptr);
}

// Gateway calls are aborted before Stop, so no connection thread stays blocked on the mailbox
// service while the listener waits for connections to end.
TvlHTTPSServer::~TvlHTTPSServer() {
  // Connections end before the profile they read goes away; none of them
  // waits on the mailbox service meanwhile.
  AbortGatewayClients();
  Stop();
}

// The stopping flag is set under the same mutex that StoreGatewayMessage uses to register its
// clients. A request therefore either registers before this point and is aborted, or sees the flag
// and never starts its call.
void TvlHTTPSServer::AbortGatewayClients() {
  std::lock_guard<std::mutex> hold(fGatewayClientsMutex);
  fGatewayStopping = true;
  for (vlVeloraClient* client : fGatewayClients) client->Abort();
  if (fGateWayClient) fGateWayClient->Abort();
}

std::string TvlHTTPSServer::InboxFolder() const { return MailboxFolder(*FProfile) + "inbox/unprocessed/"; }

// Exact, case-sensitive match against the identifiers collected in the constructor; an empty
// identifier never matches.
bool TvlHTTPSServer::IsOwnOrganisation(const std::string& AIdentifier) const {
  if (AIdentifier.empty()) return false;
  for (const std::string& own : fOwnIdentifiers) {
    if (own == AIdentifier) return true;
  }
  return false;
}

// Maps endpoint event numbers to log levels: lifecycle events are notices, bind, certificate and
// relay failures are errors, rejected requests are warnings, and any other number is info.
tvlLogLevel ServerEventLevel(int AEventType) {
  switch (AEventType) {
    case vlsleHTTPSCreate:
    case vlsleHTTPSStop:
    case vlsleHTTPSStart:
    case vlsleHTTPSPause:
    case vlsleHTTPSResume:
    case vlsleHTTPSDestroyed:
      return vllNotice;
    case vlslePortBind:
    case vlsleNoTLSCert:
    case vlsleError3:
    case vlsleError4:
    case vlsleError5:
    case vlsleSMDRelayError:
      return vllError;
    case vlsleNonSecure:
    case vlsleInvalidCert:
    case vlsleInvalidNonSoap:
    case vlsleInvalidSOAP:
    case vlsleInvalidRequest:
    case vlsleinfoerror7:
    case vlsleinfoerror8:
    case vlsleinfoerror9:
    case vlsleinfoerror10:
      return vllWarning;
    default:
      return vllInfo;
  }
}

void TvlHTTPSServer::LogEvent(tvlHTTPSLogEventTypes AEventType, const std::string& ALogMessage,
                              const TvlServerRequest* AClientThread) const {
  // Nothing is logged when there is no wrapper or the wrapper has no log callback.
  if (fParent == nullptr || !fParent->OnLogEvent()) return;
  std::string message;
  // Request lines are prefixed with "thread id,remote address,"; lines with no connection use
  // "0,localhost,", so every line has the same three fields.
  if (AClientThread != nullptr && AClientThread->Thread != nullptr) {
    message = std::to_string(static_cast<long>(gettid())) + "," + AClientThread->Params.RemoteAddress + "," +
              ALogMessage;
  } else {
    message = "0,localhost," + ALogMessage;
  }
  fParent->OnLogEvent()(fParent->Name(), AEventType, message);
}

// ---------------------------------------------------------------------------
// Requests

XmlParseOptions RequestParseOptions() {
  XmlParseOptions options;
  options.bytesPerNode = 32;
  return options;
}

// Works out the Body XML once and caches it. The parsed document is preferred when there is one,
// and it is then freed because the cached text replaces it. Without a document, the Body is cut
// from the raw text.
const std::string& RequestBodyXml(TvlServerRequest& ARequest) {
  if (!ARequest.BodyXml) {
    ARequest.BodyXml = ARequest.Document ? EnvelopeBodyXml(ARequest.Document.get()) : EnvelopeBodyXml(ARequest.Body);
    ARequest.Document.reset();
  }
  return *ARequest.BodyXml;
}

void TvlHTTPSServer::doPostRequest(const THTTPRequestParams& ARequestParams, std::istream& /*ARequestBody*/,
                                   THTTPResponseParams& AResponseParams, THTTPSServerThread& ASessionThread) {
  // Keeps fInFlight raised for exactly as long as this request is being handled, and lowers it
  // even when handling throws. Drain waits on the server's in-flight request count.
  struct InFlight {
    std::atomic<int>& count;
    explicit InFlight(std::atomic<int>& c) : count(c) { ++count; }
    ~InFlight() { --count; }
  } inFlight(fInFlight);
  // The body as received, taken rather than copied.
  TvlServerRequest request{
      ARequestParams, std::move(ASessionThread.RequestBody()), AResponseParams, &ASessionThread, {}, {}, {}, {}};
  HandleRequest(request);
}

void TvlHTTPSServer::HandleRequest(TvlServerRequest& AClientThread) {
  // Starts at 200; the status becomes 404 only when neither handler claims the request.
  AClientThread.Response.StatusCode = 200;
  try {
    bool handled = HandleSOAPRequests(AClientThread);
    if (!handled) handled = HandleNonSOAPRequests(AClientThread);
    if (!handled) AClientThread.Response.StatusCode = 404;
  } catch (const std::exception& e) {
    // Every POST is answered with a SOAP document, an internal failure too.
    LogEvent(vlsleInvalidRequest, "Request failed: " + std::string(e.what()), &AClientThread);
    // Failures answer with 200 and a Receiver fault saying the service is temporarily unavailable,
    // not with an HTTP error status.
    AClientThread.Response.StatusCode = 200;
    WriteThreadResponse(ReturnTextFault(sfcReceiver, serviceTemporaryUnavailable,
                                        "Internal Processing Error - please try invocation again later.",
                                        "/smd"),
                        AClientThread, "application/soap+xml");
  }
}

// Only the deliver numbers 0101 and 0110 are dispatched. The function returns false in every case,
// so HandleRequest always goes on to HandleNonSOAPRequests.
bool TvlHTTPSServer::HandleSOAPRequests(TvlServerRequest& AClientThread) {
  const std::string number = ValidateSvrSoapRequest(AClientThread);
  if (number == "0101") {
    HandleDeliverRequest(AClientThread);
  } else if (number == "0110") {
    HandleTransportDeliverRequest(AClientThread);
  }
  // Any other number (and "ERROR", whose fault is written) gets no further body.
  return false;
}

bool TvlHTTPSServer::HandleNonSOAPRequests(TvlServerRequest& AClientThread) {
  return ValidateNonSoapRequest(AClientThread);
}

// Always claims the request, so HandleRequest keeps status 200 rather than setting 404.
bool TvlHTTPSServer::ValidateNonSoapRequest(TvlServerRequest&) { return true; }

std::string TvlHTTPSServer::ValidateSvrSoapRequest(TvlServerRequest& AClientThread) {
  LogEvent(vlsleSOAPRequest, "Validating SOAP Request.", &AClientThread);
  const std::string& path = AClientThread.Params.Path;
  // A path containing "/WSS" requires a signed request.
  const bool signatureRequired = ContainsText(path, "/WSS");
  std::string responseMessage;
  // The one parse of the request: validated here, its Body read by the handlers.
  AClientThread.Document = TryParseXml(AClientThread.Body, nullptr, RequestParseOptions());
  // A new parse invalidates any cached Body text, so RequestBodyXml rebuilds it from this
  // document.
  AClientThread.BodyXml.reset();
  const std::string result = ValidateSoapDocument(AClientThread.Document.get(), path, responseMessage,
                                                  signatureRequired, true, fInterfaces.get(), fTrust.get());
  // A result starting with '<' is a fault document, and it is sent as the reply. Otherwise
  // responseMessage holds the message number, such as "0101", that the caller dispatches on.
  if (!result.empty() && result[0] == '<') {
    WriteThreadResponse(result, AClientThread, "application/soap+xml");
    LogEvent(vlsleInvalidSOAP, "SOAP ERROR: " + responseMessage, &AClientThread);
    return "ERROR";
  }
  return responseMessage;
}

bool TvlHTTPSServer::HandleDeliverRequest(TvlServerRequest& AClientThread) {
  const std::string& text = AClientThread.Body;
  // The message id is read from the whole request text, so every reply below can carry it as
  // RelatesTo.
  const std::string messageId = endpoint_text::RequestMessageID(text);
  auto reply = [&](const std::string& body) {
    WriteThreadResponse(body, AClientThread, "application/soap+xml");
    return true;
  };

  // Read from the envelope's Body only: headers and comments are not signed.
  const std::string& body = RequestBodyXml(AClientThread);
  // The checks run in order, and the first failure decides the reply: deliver node, metadata node,
  // invocation id form, then an https serviceEndpoint.
  if (TextParseNode("deliver", kSmdNs, body).empty()) {
    return reply(ErrorReply(messageId, "No \"deliver\" node detected in message request",
                            "MsgConstruction/MissingNode"));
  }
  const std::string metadata = TextParseNode("metadata", kSealedMessageNs, body);
  if (metadata.empty()) {
    return reply(ErrorReply(messageId, "No \"metadata\" node detected in message request",
                            "MsgConstruction/MissingNode"));
  }
  // The metadata values become name=value lines; StoreMessage reads them and writes RESULT back
  // into them.
  std::vector<std::string> tags = SplitLines(TextParseValues(metadata, kTvoNoDescription));
  const std::string invocationId = Trim(ValueFor(tags, "invocationId"));
  // Only "urn:uuid:" and a UUID may name the inbox file.
  if (!StartsText(invocationId, "urn:uuid:") || !IsStrictUUID(invocationId)) {
    return reply(ErrorReply(messageId, "\"invocationId\" value does not conform to RFC-4122",
                            "MsgConstruction/ValueNonCompliant"));
  }
  if (!ContainsText(ValueFor(tags, "serviceEndpoint"), "https")) {
    return reply(StandardErrorFault(kDeliverFaultAction, messageId, sfcSender, badlyFormedMsg,
                                    "routeRecord missing Response Endpoint", "serviceEndpoint"));
  }
  LogEvent(vlsleProcessing, "Storing Message  " + invocationId, &AClientThread);
  // A duplicate is answered like a success but with status "duplicate". Only the two recipient
  // cases and vlmsoError become transport errors.
  switch (StoreMessage(tags, text, &AClientThread)) {
    case vlmsoOK:
      return reply(DeliverResponse(messageId, "ok"));
    case vlmsoDuplicate:
      return reply(DeliverResponse(messageId, "duplicate"));
    case vlmsoUknownrecipient:
      return reply(ErrorReply(messageId, "Identifier in \"receiverOrganisation\" is not known at this Endpoint",
                              "MsgData/MsgIdentifier"));
    case vlmsoLegcayRecipient:
      return reply(ErrorReply(messageId,
                              "Identifier in \"receiverOrganisation\" does not support SMD transactions",
                              "MsgData/MsgIdentifier"));
    case vlmsoError:
      break;
  }
  // For vlmsoError, the text that StoreMessage put into RESULT becomes the error message.
  return reply(ErrorReply(messageId, ValueFor(tags, "RESULT"), "SvrProcessing/Save"));
}

tvlStorageOutcome TvlHTTPSServer::StoreGatewayMessage(std::vector<std::string>& AMetaData,
                                                      const std::string& AMessage) {
  const std::string recipient = IdentityFromURI(Trim(ValueFor(AMetaData, "receiverOrganisation"))).identifier;
  const std::string sender = IdentityFromURI(Trim(ValueFor(AMetaData, "senderOrganisation"))).identifier;
  const std::string invocationId = ValueFor(AMetaData, "invocationId");
  const size_t uuid = FindNoCase(invocationId, "urn:uuid:");
  // The message number is the text after "urn:uuid:" (9 characters): "urn:uuid:AB-12" gives
  // "AB-12". Without the prefix it is empty.
  const std::string messageNumber = uuid == std::string::npos ? std::string() : Trim(invocationId.substr(uuid + 9));

  // A client of its own for this request, aborted if the server stops meanwhile.
  vlVeloraClient client;
  client.setProfile(FProfile.get());
  {
    std::lock_guard<std::mutex> hold(fGatewayClientsMutex);
    if (fGatewayStopping) {
      SetValue(AMetaData, "RESULT", "ERROR: the server is stopping");
      return vlmsoError;
    }
    fGatewayClients.insert(&client);
  }
  TvlGatewayStoreResult result = GatewayStoreMessage(client, AMessage, recipient, sender, messageNumber);
  {
    std::lock_guard<std::mutex> hold(fGatewayClientsMutex);
    fGatewayClients.erase(&client);
  }
  // The gateway's result text replaces RESULT only when it is not empty.
  if (!result.Result.empty()) SetValue(AMetaData, "RESULT", result.Result);
  switch (result.Outcome) {
    case vlgsOK:
      return vlmsoOK;
    case vlgsDuplicate:
      return vlmsoDuplicate;
    case vlgsUnknownRecipient:
      return vlmsoUknownrecipient;
    case vlgsLegacyRecipient:
      return vlmsoLegcayRecipient;
    case vlgsError:
      break;
  }
  return vlmsoError;
}

tvlStorageOutcome TvlHTTPSServer::StoreMessage(std::vector<std::string>& AMetaData, const std::string& AMessage,
                                               TvlServerRequest* AClientThread) {
  // A gateway profile hands storage to the mailbox gateway and skips the checks below.
  if (isGateWay()) return StoreGatewayMessage(AMetaData, AMessage);

  const std::string recipient = IdentityFromURI(Trim(ValueFor(AMetaData, "receiverOrganisation"))).identifier;
  // A local store accepts only its own organisation's identifiers; any other recipient is reported
  // as unknown.
  if (!IsOwnOrganisation(recipient)) return vlmsoUknownrecipient;
  const std::string invocationId = Trim(ValueFor(AMetaData, "invocationId"));
  if (!StartsText(invocationId, "urn:uuid:") || !IsStrictUUID(invocationId)) {
    SetValue(AMetaData, "RESULT", "ERROR: the invocation id is not a UUID");
    return vlmsoError;
  }
  // Drops the 9-character "urn:uuid:" prefix checked above, so the inbox file is named after the
  // bare UUID.
  const std::string messageNumber = invocationId.substr(9);

  // The journal is checked before writing. A message already recorded there is a duplicate, and a
  // lock or a missing folder fails the store.
  switch (CheckSMDMessageID(JournalFolder(*FProfile), messageNumber)) {
    case kJournalFound:
      return vlmsoDuplicate;
    case kJournalLocked:
      SetValue(AMetaData, "RESULT", "ERROR: temporary error - record lock prevented data update");
      return vlmsoError;
    case kJournalNoFolder:
      SetValue(AMetaData, "RESULT", "ERROR: unabled to write logging data");
      return vlmsoError;
    default:
      break;
  }
  try {
    const std::string path = InboxFolder() + messageNumber + ".xml";
    // A file that already exists in the inbox also counts as a duplicate, so a message that is
    // waiting is never overwritten.
    if (CreateQueueFile(path, endpoint_text::CrLfLines(AMessage)) == TQueueCreate::Exists) {
      LogEvent(vlsleProcessing, "Message " + messageNumber + " is already waiting in the inbox", AClientThread);
      return vlmsoDuplicate;
    }
  } catch (const std::exception& e) {
    SetValue(AMetaData, "RESULT", "ERROR: " + std::string(e.what()));
    return vlmsoError;
  }
  SetValue(AMetaData, "RESULT", "ok");
  return vlmsoOK;
}

// ---------------------------------------------------------------------------
// TVLWebServer

TVLWebServer::TVLWebServer(const std::vector<std::string>& Parameters) : tVLSMDCustomServerObject(Parameters) {
  // A port outside 0 to 65535 falls back to 21443: "70000" becomes 21443.
  const std::string portText = Trim(ValueFor(Parameters, "Port"));
  int port = DigitsValue(portText);
  if (port < 0 || port > 65535) port = 21443;
  std::string profileName = ValueFor(Parameters, "ProfileName");
  if (profileName.empty()) profileName = "SMD";
  std::string folder = ValueFor(Parameters, "ProfileFolder");
  if (folder.empty()) folder = StartDir();

  // The status stays Nil until the endpoint has been built, and becomes Idle only once
  // construction has succeeded.
  ServerType = vlHTTPSServer;
  ServerStatus = vlssNil;
  fServer = std::make_unique<TvlHTTPSServer>(port, folder, profileName, this);
  ServerStatus = vlssIdle;
  fServer->setLoggingFolder(StartDir() + "vlSMDLogs/");
  if (const std::string bind = Trim(ValueFor(Parameters, "BindAddress")); !bind.empty()) {
    fServer->setBindAddress(bind);
  }
  // The listener's own lines (connections, certificate decisions, refusals)
  // and request lines reach the server's log callback.
  fServer->setOnLog([this](const std::string& line) {
    const bool certificate = ContainsText(line, "certificate");
    Log(certificate ? vlsleCertInfo : vlsleClientConnection, "0,listener," + line);
  });
  // POST requests are logged as SOAP requests, and any other method as a non-SOAP request.
  fServer->setOnRequest([this](const THTTPRequestParams& request) {
    Log(request.Method == "POST" ? vlsleSOAPRequest : vlsleNONSoapRequest,
        "0," + request.RemoteAddress + "," + request.Method + " " + request.Target);
  });
}

// Resetting here ends the listener while this object is still whole, so the endpoint's closing log
// lines still reach fParent's callback.
TVLWebServer::~TVLWebServer() {
  // The endpoint (listener, connections, profile) ends before the base
  // class reports the server wrapped up.
  fServer.reset();
}

void TVLWebServer::setAction(tvlServerActions Value) {
  // The base class call comes first. The switch then maps Start, Enable and Resume to "run", Stop
  // and Disable to "stop for good", and Pause to "stop accepting work".
  tVLSMDCustomServerObject::setAction(Value);
  switch (Value) {
    case vlsaStart:
    case vlsaEnable:
    case vlsaResume:
      // Stopping is final: after Stop or Disable, starting again throws, and the user must add a
      // new server.
      if (fStopped) {
        throw std::runtime_error("Server " + fName + " was stopped and cannot be started again; add a new server");
      }
      fServer->setPaused(false);
      // The listener starts only on the first run. Later Start or Resume calls only clear the
      // paused state.
      if (!fStarted) {
        if (!fServer->Start()) {
          // LastError is set before the throw so the monitor's information column can show why the
          // server is not listening.
          LastError = "Server " + fName + " cannot listen on port " + std::to_string(fServer->ConfiguredPort());
          throw std::runtime_error(LastError);
        }
        fStarted = true;
      }
      ServerStatus = vlssActive;
      break;
    case vlsaStop:
    case vlsaDisable:
      fServer->AbortGatewayClients();
      fServer->Stop();
      fServer->setPaused(false);
      fStopped = true;
      ServerStatus = vlssIdle;
      break;
    case vlsaPause:
      fServer->setPaused(true);
      // Pausing sets the status to Idle, not to vlssPaused.
      ServerStatus = vlssIdle;
      break;
    case vlsaRestart:
      break;
  }
}

// Pauses the server, waits until no request is in flight, then waits for open connections to
// close. It polls every 20 ms and never goes past the timeout. Connections get at most one second:
// with a 5 s timeout and requests finished after 2 s, it returns by about 3 s at the latest.
void TVLWebServer::Drain(std::chrono::milliseconds timeout) {
  // A server that never started, or that has already stopped, has nothing to drain.
  if (!fStarted || fStopped) return;
  fServer->setPaused(true);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto waitFor = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  waitFor([this] { return fServer->RequestsInFlight() == 0; });
  // Responses are written just after their handler returns; kept-alive
  // connections that stay idle are not waited for long.
  const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (fServer->ConnectionCount() > 0 && std::chrono::steady_clock::now() < std::min(grace, deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string TVLWebServer::GetCurrentParameters() const {
  // Starts from the base lines followed by the web defaults, then overwrites Port and ProfileName
  // with the server's current values.
  std::vector<std::string> lines = SplitLines(tVLSMDCustomServerObject::GetCurrentParameters() + "\r\n" +
                                              VLWebServerDefaultParameters);
  // After start, the port reported is the one the listener actually bound; before start, it is the
  // configured port.
  SetValue(lines, "Port", std::to_string(fStarted ? fServer->Port() : fServer->ConfiguredPort()));
  SetValue(lines, "ProfileName", fServer->Profile().ProfileName());
  const std::string profileFile = fServer->Profile().FilePath;
  // The folder is the profile path up to and including the last '/'. A path with no '/' gives an
  // empty folder, because npos + 1 wraps to 0, and ProfileFolder is then not set.
  const std::string profileFolder = profileFile.substr(0, profileFile.find_last_of('/') + 1);
  if (!profileFolder.empty() && profileFolder != StartDir()) SetValue(lines, "ProfileFolder", profileFolder);
  std::string text;
  // Joins the lines with CR LF and leaves no line end after the last one.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

}  // namespace velora
