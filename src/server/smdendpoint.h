// The organisation's SMD receiving endpoint: an HTTPS listener for one
// profile on one port that accepts deliver requests from other
// organisations, validates them, stores each sealed message once in the
// profile's inbox for the receiving cycle, and answers with a deliver
// response ("ok", "duplicate"), a deliver-error reply or a SOAP fault. It also
// accepts transport responses about messages this organisation sent, records
// them on the sent copies and in the tracking records, and requeues a message
// whose response reports an error. TVLWebServer wraps it as a managed server.
//
// Identifiers from peers name files only after a strict check: the
// invocation id must be "urn:uuid:" (either letter case) followed by a UUID.
// Inbox files are written under a hidden name and renamed into place without
// replacing, so a second post of one id is answered "duplicate" and the
// receiving cycle never reads half a file.
//
// Every reply relates to the request's wsa:MessageID exactly as received.
//
// Threads: requests are handled on the listener's connection threads,
// several at once. The server-wide dictionary and templates (svrLoadDataTypes,
// svrLoadInterfaces) are loaded before any server is created and only read
// afterwards. Construction, start and stop run on one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "identity/profile.h"
#include "net/httpsserver.h"
#include "server/servers.h"
#include "soap/responsereaders.h"
#include "soap/templates.h"
#include "xml/datatypes.h"
#include "xml/xmldoc.h"

namespace velora {

class vlVeloraClient;

// The endpoint's log event numbering (the first six are tvlBaseLogEventTypes).
enum tvlHTTPSLogEventTypes {
  vlsleHTTPSCreate, vlsleHTTPSStop, vlsleHTTPSStart, vlsleHTTPSPause, vlsleHTTPSResume,
  vlsleHTTPSDestroyed, vlslePortBind, vlsleNoTLSCert, vlsleError3, vlsleError4, vlsleError5,
  vlsleNonSecure, vlsleInvalidCert, vlsleInvalidNonSoap, vlsleInvalidSOAP, vlsleInvalidRequest,
  vlsleSMDRelayError, vlsleinfoerror7, vlsleinfoerror8, vlsleinfoerror9, vlsleinfoerror10,
  vlsleClientConnection, vlsleClientDisconnect, vlsleSOAPRequest, vlsleNONSoapRequest,
  vlsleCertInfo, vlsleProcessing
};

// The level of a log line of an event type (a number of the numbering above):
// start, stop and the like notice; a port that cannot be bound, a missing TLS
// certificate, a relay error error; refused connections and requests warning;
// the rest info.
tvlLogLevel ServerEventLevel(int AEventType);

enum tvlStorageOutcome { vlmsoOK, vlmsoDuplicate, vlmsoUknownrecipient, vlmsoLegcayRecipient, vlmsoError };
enum tvlNotifyOutComes { vlnsoOK, vlnsoUnknownSenders, vlnsoError, vlnsoUnknown };

// Server-wide message machinery, one copy for all servers: the data-type
// dictionary and the template store on the interfaces file of the start
// folder. Load both at program start, before servers are created (they are
// replaced, not locked). Each throws std::runtime_error with the reason when
// its file cannot be read; the previous copy is then dropped.
void svrLoadDataTypes();
void svrLoadInterfaces();
// Null when not loaded.
const TvlSOAPDataTypes* svrDataTypes();
const TSOAPMessageInterface* svrInterfacesConfig();
// Why the last load failed (empty after a successful load).
std::string svrLoadError();

// Settings of an endpoint.
struct TvlEndpointSettings {
  // Largest deliver request accepted (larger ones get HTTP 413).
  uint64_t MaxRequestBody = 64ull << 20;
};
// The settings from "velora.settings" in the start folder: the line
// "ServerMaxRequestMB=<n>" (megabytes, 1 to 1024) sets MaxRequestBody.
TvlEndpointSettings LoadEndpointSettings(const std::string& startFolder);

// One POST being answered: what the handlers below call "the connection".
struct TvlServerRequest {
  const THTTPRequestParams& Params;
  std::string Body;  // the whole request body
  THTTPResponseParams& Response;
  THTTPSServerThread* Thread;  // null outside a connection (tests)
  std::string ResponseText;    // what WriteThreadResponse wrote
  std::string ContentType;
  // The request's one parse (ValidateSvrSoapRequest), kept until
  // RequestBodyXml has taken the Body from it.
  XmlDocPtr Document;
  std::optional<std::string> BodyXml;  // RequestBodyXml's text once made
};

// How the endpoint parses a request: the safe parser's limits, with one node
// per 32 bytes of the request beyond the first 10,000 nodes (a request
// carries its message as Base64 text, few nodes in many bytes; a node of the
// tree takes 128 bytes, an attribute with its value 240), so that the tree of
// a request stays within a small multiple of its size.
XmlParseOptions RequestParseOptions();

// The SOAP Body of the request as XML text (endpoint_text::EnvelopeBodyXml),
// made once: from the request's parse when there is one (then freed), else
// by parsing the request's text. Only this element is covered by the
// request's signature, so what the endpoint acts on is read from here.
const std::string& RequestBodyXml(TvlServerRequest& ARequest);

// Puts the reply into the connection's response body (rewound first) and sets
// the content type.
void WriteThreadResponse(const std::string& AResponse, TvlServerRequest& AClientThread,
                         const std::string& AContentType);

class TvlHTTPSServer : public THTTPSServerListeningThread {
 public:
  // Opens the profile read-only with its certificates and prepares the
  // listener (suspended: nothing is bound until Start). An empty start folder
  // is the node's start folder; an empty profile name is "SMD". Throws
  // std::runtime_error when the profile may not or cannot run a server:
  //   "No TLS or Signing certificate installed for Profile <name>"
  //   "TLS certificate in Profile <name> is invalid: <validity>"
  //   "The Default Profile is not permitted to run the Web server."
  //   "Profile <name> could not be loaded"
  //   "Profile \"<name>\" is not permitted to run the Web server."
  //   and when the server-wide templates are not loaded. A mailbox-gateway
  //   profile (one that lives in its ACI record alone) is found by its
  //   profile name too; its server hands deliveries to the mailbox service.
  TvlHTTPSServer(int APort, const std::string& AProfileStartDir, const std::string& AProfileName,
                 tVLSMDCustomServerObject* AParent = nullptr);
  ~TvlHTTPSServer() override;

  int ConfiguredPort() const { return fPort; }
  tlegacyVeloraProfile& Profile() { return *FProfile; }
  const tlegacyVeloraProfile& Profile() const { return *FProfile; }
  bool isGateWay() const { return FProfile && FProfile->isSMDGateWay(); }
  // The server's own mailbox gateway client (gateway profiles only, else
  // null), for recipient lookups; use it under GateWayLock().
  vlVeloraClient* GateWayClient() const { return fGateWayClient.get(); }
  std::mutex& GateWayLock() { return fGateWayLock; }
  // Ends at once every wait on the mailbox service, now and later, so that a
  // stalled service cannot hold the server's stop. Any thread.
  void AbortGatewayClients();
  const std::string& StartFolder() const { return fStartDir; }
  // The profile's inbox for received messages (created on first store).
  std::string InboxFolder() const;
  tVLSMDCustomServerObject* Parent() const { return fParent; }
  // POST requests being handled right now.
  int RequestsInFlight() const { return fInFlight.load(); }
  void setParent(tVLSMDCustomServerObject* v) { fParent = v; }
  // Alert for a person (title, message), from connection threads; when unset
  // the alert only reaches the log.
  std::function<void(const std::string&, const std::string&)> OnEscalate;

  // --- request handling (connection threads)
  void doPostRequest(const THTTPRequestParams& ARequestParams, std::istream& ARequestBody,
                     THTTPResponseParams& AResponseParams, THTTPSServerThread& ASessionThread);
  // Answers one request whose body has been read.
  void HandleRequest(TvlServerRequest& AClientThread);
  bool HandleSOAPRequests(TvlServerRequest& AClientThread);
  bool HandleNonSOAPRequests(TvlServerRequest& AClientThread);
  // The request's message number, or "ERROR" (the fault is then the reply).
  std::string ValidateSvrSoapRequest(TvlServerRequest& AClientThread);
  bool ValidateNonSoapRequest(TvlServerRequest& AClientThread);
  bool HandleDeliverRequest(TvlServerRequest& AClientThread);
  bool HandleTransportDeliverRequest(TvlServerRequest& AClientThread);
  // Stores a deliver request under its invocation id. AMetaData are the
  // name=value lines of the request's metadata; "RESULT" is set there.
  tvlStorageOutcome StoreMessage(std::vector<std::string>& AMetaData, const std::string& AMessage,
                                 TvlServerRequest* AClientThread);
  // Processes every transport response of the request; on vlnsoUnknownSenders
  // and vlnsoError AResponseMessage is replaced by the explanation.
  tvlNotifyOutComes NotifyMessages(std::vector<std::string>& AResponseMessage,
                                   TvlServerRequest* AClientThread);
  // Local profiles: the profile's user id when the identifier (the text up to
  // the first CR, reduced with IdentityFromURI) is one of the profile's own
  // organisation identifiers; otherwise empty. Gateway profiles: every line's
  // identifier asked at the mailbox service, "identifier=mailbox" lines
  // (empty when none is known); throws what the service's client throws.
  std::string CheckRecipient(const std::string& ARecipientID);
  // Requeues that one sent message for sending again.
  void ResendFailedMessage(const std::string& AMessageID, TvlServerRequest* AClientThread);
  // Hands "<thread id>,<remote address>,<text>" ("0,localhost,<text>" without
  // a connection) to the parent's log callback.
  void LogEvent(tvlHTTPSLogEventTypes AEventType, const std::string& ALogMessage,
                const TvlServerRequest* AClientThread) const;

  // Whether the identifier is one of the profile's own organisation
  // identifiers (the ACI's HPI-O, its organisation URI's identifier, its
  // certificates' identifiers); an empty one never is.
  bool IsOwnOrganisation(const std::string& AIdentifier) const;

 protected:
  // Seams for a mailbox-gateway profile: storing a deliver request in, and
  // relaying a transport response to, the older mailbox service.
  virtual tvlStorageOutcome StoreGatewayMessage(std::vector<std::string>& AMetaData,
                                                const std::string& AMessage);

 private:
  // The local rules for one transport response record.
  // The gateway rules for one record: false when the loop must stop
  // (AResponseMessage then holds the explanation).
  bool NotifyGateway(vlVeloraClient& AClient, const TSMDTransportDeliveryRequest& ARecord,
                     const std::string& ALookup, const std::string& AMessageNumber,
                     const std::string& ARequestText, std::vector<std::string>& AResponseMessage,
                     std::vector<std::string>& AUnknownSenders, TvlServerRequest* AClientThread);
  void NotifyLocal(const TSMDTransportDeliveryRequest& ARecord, bool AFinal,
                   const std::string& AMessageNumber, const std::string& ARequestText,
                   TvlServerRequest* AClientThread);
  std::string ErrorReply(const std::string& ARelatesTo, const std::string& AText,
                         const std::string& ACode) const;
  std::string DeliverResponse(const std::string& ARelatesTo, const std::string& AStatus) const;
  std::string StandardErrorFault(const std::string& AAction, const std::string& ARelatesTo,
                                 TSOAP_FAULT_CODES ACode, int AStdError, const std::string& AText,
                                 const std::string& ANode) const;

  tVLSMDCustomServerObject* fParent = nullptr;
  int fPort;
  std::string fStartDir;
  std::unique_ptr<tlegacyVeloraProfile> FProfile;
  std::vector<std::string> fOwnIdentifiers;
  X509StorePtr fTrust;  // for signed requests
  std::atomic<int> fInFlight{0};
  // Mailbox gateway: the server's own client and its lock; the clients of the
  // requests in progress (aborted when the server stops).
  std::unique_ptr<vlVeloraClient> fGateWayClient;
  std::mutex fGateWayLock;
  std::mutex fGatewayClientsMutex;  // guards the two below
  std::set<vlVeloraClient*> fGatewayClients;
  bool fGatewayStopping = false;
  // The server-wide machinery as it was when the server was made.
  std::shared_ptr<const TvlSOAPDataTypes> fDataTypes;
  std::shared_ptr<const TSOAPMessageInterface> fInterfaces;
};

// The web server as a managed server. Parameters: "Name", "Port" (21443 when
// missing or not a number), "ProfileName" ("SMD" when empty), "ProfileFolder"
// (the start folder when empty), and optionally "BindAddress" (all
// interfaces when empty).
class TVLWebServer : public tVLSMDCustomServerObject {
 public:
  explicit TVLWebServer(const std::vector<std::string>& Parameters);
  ~TVLWebServer() override;

  TvlHTTPSServer& Server() { return *fServer; }
  std::string DefaultParameters() const override { return VLWebServerDefaultParameters; }
  // Start, Enable, Resume: not paused, listener started (first time only).
  // Stop, Disable: listener stopped for good. Pause: accepts no new
  // connection, the port stays bound. Restart: nothing. Throws
  // std::runtime_error when the port cannot be bound, and when a stopped
  // server is asked to run again ("Server <name> was stopped and cannot be
  // started again; add a new server").
  void setAction(tvlServerActions Value) override;
  // Before a stop: accepts no new connection, then waits (at most timeout)
  // until no request is being handled and the connections have closed.
  void Drain(std::chrono::milliseconds timeout);

 protected:
  std::string GetCurrentParameters() const override;

 private:
  std::unique_ptr<TvlHTTPSServer> fServer;
  bool fStarted = false;
  bool fStopped = false;
};

}  // namespace velora
