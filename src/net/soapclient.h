// The secure SOAP client thread: every outgoing HTTPS exchange of the node
// (deliver requests, transport responses, HI Service look-ups) is one run of a
// TvlSecureSoapClient. It posts one SOAP 1.2 request over mutually
// authenticated TLS, streams the response into an exchange log, and hands the
// whole exchange to its owner's callback when the response is complete or the
// exchange failed with a protocol error.
//
// Exchange log entry (the exchange stream, and the log file when one is named):
//   <marlohi:LOGENTRY xmlns:marlohi="<log namespace>">
//   <request text><!-- END OF REQUEST, RESPONSE TO FOLLOW-->
//   <response body without a leading XML declaration>
//   <httpsoutcome>outcome</httpsoutcome></marlohi:LOGENTRY>
//
// Time: the whole exchange, from resolving the host to the last byte of the
// response, ends by its deadline (ExchangeTimeout, 60 s by default), however
// slowly the peer answers; each wait without progress is bounded by the
// socket timeout as well. Past the deadline the exchange fails as a
// connection that timed out.
//
// Peer-supplied URLs (setPeerSuppliedURL): the host is resolved and only its
// public addresses are connected to; one that resolves to loopback,
// link-local or private addresses only is refused unless the setting
// AllowPrivateEndpoints is on. A refusal logs "Connection error " and the
// reason naming the URL, then completes with an outcome starting
// "Destination refused: " (DestinationRefused() is then true), so that the
// owner can give the exchange up for good.
//
// Failures: a connection that cannot be made, times out or breaks logs
// "Connection error <reason>" and ends the run without a completion (unless
// CompleteOnConnectionError is set: it then completes with that text). A TLS or
// HTTP protocol failure (a refused certificate, a fatal alert, a malformed
// response) logs "Connection error <reason>", then "fatal error: <code> on
// Server|Client side." and completes with that text; nothing is reported after
// a completion. The code is the TLS alert when there was one, else OpenSSL's
// reason code, or 1000 + Beast's error number for HTTP framing errors.
//
// Threads: create and configure on the caller's (main) thread, then
// PostMessage once. The exchange runs on the object's own thread. With
// SynchroniseEvents / SynchronisedLogs (the default) and a MainThread set, the
// completion and log callbacks run on the main thread while the worker waits
// for them; otherwise they run on the worker thread. FinishedWithThread and
// Terminate may be called from any thread; everything else belongs to the
// thread that runs the callbacks once the exchange has started. The
// credentials and trust store are read on the caller's thread by PostMessage;
// the exchange uses its own references to the certificates afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/logger.h"
#include "common/mainthread.h"
#include "identity/credentials.h"
#include "pki/ossl.h"

namespace velora {

class TvlSecureSoapClient;

// The deadline of a whole exchange: "ExchangeTimeout=<seconds>" of
// velora.settings in the start folder (a positive number, at most 3600),
// else 60 seconds.
std::chrono::milliseconds ExchangeTimeoutSetting();
// Whether peer-supplied URLs may name loopback, link-local or private
// addresses: "AllowPrivateEndpoints=" of velora.settings is 1, true, yes or
// on (any case). Off by default; the demo and tests on loopback turn it on.
bool AllowPrivateEndpointsSetting();
// The peer an exchange with url goes to, "host:port" in lower case (the
// port given or the scheme's default), for sharing exchange slots among
// peers; the URL itself when it cannot be parsed.
std::string PeerOfUrl(const std::string& url);
// Why an exchange with a peer-supplied url would be refused: empty when it
// may go ahead, else the reason naming the URL (control characters and bytes
// outside ASCII escaped as \xNN). The host is resolved within timeout, as the
// exchange itself does, and every address it gives is judged; with
// allowPrivate only an unusable URL or host is refused.
std::string PeerUrlRefusal(const std::string& url, bool allowPrivate,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
// GETs a small file from a peer-supplied https:// URL (a certificate an
// Endpoint Location Service points to) under the rules of a deliver
// exchange: the URL judged by PeerUrlRefusal, the server's chain checked
// against the trust store and issued for the host, identity (may be null)
// presented as client certificate, the whole fetch within timeout, at most
// maxBytes of body. Returns empty with the body in *body, else the reason
// (peer text escaped). Any thread.
class TvlTrustStore;
std::string FetchOverTls(const std::string& url, const TvlCertificate* identity, TvlTrustStore& trust,
                         bool allowPrivate, std::chrono::milliseconds timeout, size_t maxBytes, std::string& body);

// Completion: the exchange log stream positioned at 0 (valid only during the
// call: copy what is needed), the outcome text, a handled flag, the thread.
// The handler should set AHandled and must set FinishedWithThread to let the
// thread end.
using TMessageDoneEvent =
    std::function<void(std::iostream& AStream, const std::string& AMessage, bool& AHandled,
                       TvlSecureSoapClient& SecureSoapClientThread)>;
using TClientThreadEvent =
    std::function<void(const std::string& AMessage, TvlSecureSoapClient& ClientThread)>;

class TvlSecureSoapClient {
 public:
  // Created suspended: HTTP/1.1, content type "application/soap+xml", user
  // agent CURRENT_PRODUCT_NAME, socket timeout 15000 ms, exchange deadline
  // from ExchangeTimeoutSetting(), revocation checking on, CertificateKind
  // vlckTLS, both synchronisations on.
  TvlSecureSoapClient();
  // Tells a running exchange to stop and waits for it (except when called on
  // its own thread), writes the closing part of the log entry if it is still
  // missing, and frees an exchange stream it owns.
  ~TvlSecureSoapClient();
  TvlSecureSoapClient(const TvlSecureSoapClient&) = delete;
  TvlSecureSoapClient& operator=(const TvlSecureSoapClient&) = delete;

  // Checks the set-up, starts the exchange log and starts the thread. Throws
  // std::runtime_error "Trust Certificates have not been linked" (no trust
  // store, none in the credentials either), "Destination URL not specified",
  // or "No Credentials Specified" (no credentials, unless CertificateKind is
  // vlckUnknown); the thread is then not started. Called once.
  void PostMessage(const std::string& request);
  // Frees the exchange log stream (forgets one the caller owns).
  void releaseDataFile();
  // Asks the thread to end; it does at its next check (within 50 ms while it
  // waits, within 500 ms during network I/O).
  void Terminate();
  bool Terminated() const { return fTerminated.load(); }
  // Waits until the thread has ended. Not with FreeOnTerminate, not on the
  // thread itself.
  void WaitFor();

  // --- properties (set before PostMessage)
  uvlCredentials* Credentials() const { return fCredentials; }
  void setCredentials(uvlCredentials* v) { fCredentials = v; }  // borrowed
  tvlLoggingThread* Logger() const { return fLogThread; }
  void setLogger(tvlLoggingThread* v) { fLogThread = v; }  // borrowed, optional
  const std::string& URL() const { return fURL; }
  void setURL(const std::string& v) { fURL = v; }
  // Trusted roots for the server's chain (borrowed).
  TvlTrustStore* TrustCertificateStore() const { return fTrustCertStore; }
  void setTrustCertificateStore(TvlTrustStore* v) { fTrustCertStore = v; }
  // Alternatively an OpenSSL store, which may also hold revocation lists; the
  // client takes its own reference. Used before TrustCertificateStore.
  void setTrustX509Store(X509_STORE* store);
  void setOnMessageDone(TMessageDoneEvent v) { fMessageDoneEvent = std::move(v); }
  tvlCertKind CertificateKind() const { return fCertificateKind; }
  void setCertificateKind(tvlCertKind v) { fCertificateKind = v; }
  // Check the server chain for revocation (default true).
  bool enableCRL() const { return fEnableCRL; }
  void setenableCRL(bool v) { fEnableCRL = v; }
  // Whether the last exchange's connection resumed an earlier session.
  bool SessionResumed() const { return fSessionResumed; }
  bool SynchroniseEvents() const { return fDoSynchronised; }
  void setSynchroniseEvents(bool v) { fDoSynchronised = v; }
  bool SynchronisedLogs() const { return fDoSynchronisedLogs; }
  void setSynchronisedLogs(bool v) { fDoSynchronisedLogs = v; }
  // The main thread that synchronised callbacks run on (borrowed; null: the
  // callbacks run on the worker thread).
  void setMainThread(MainThread* v) { fMainThread = v; }
  // Set by the completion handler to let the thread end. Any thread.
  bool FinishedWithThread() const { return fThreadFinished.load(); }
  void setFinishedWithThread(bool v);
  // The exchange log stream; a caller may give its own (borrowed) before
  // PostMessage.
  std::iostream* ExchangeDataFile() const { return fMessageData; }
  void setExchangeDataFile(std::iostream* v) { fMessageData = v; }
  void setOnLogEvent(TClientThreadEvent v) { fOnLogEvent = std::move(v); }
  // Offset and length of the response in the exchange stream; -1 until the
  // first data arrives / the document ends.
  int64_t StartOfResponse() const { return fStartofData; }
  int64_t SizeofDocument() const { return fSizeofDocument; }
  // File to create for the exchange log; empty: the log stays in memory.
  const std::string& LogFileName() const { return fLogFileName; }
  void setLogFileName(const std::string& v) { fLogFileName = v; }
  // The caller's file this exchange belongs to.
  const std::string& RelatestTo() const { return fRelatesTo; }
  void setRelatestTo(const std::string& v) { fRelatesTo = v; }
  const std::string& TransmittingProfileName() const { return fTransmittingProfileName; }
  void setTransmittingProfileName(const std::string& v) { fTransmittingProfileName = v; }
  // The object deletes itself when its thread ends. Only for objects made with
  // new; the caller must not touch the object after PostMessage except from
  // its callbacks.
  void setFreeOnTerminate(bool v) { fFreeOnTerminate = v; }
  // Longest wait without progress when connecting, reading or writing.
  void setSocketTimeout(std::chrono::milliseconds v) { fSocketTimeout = v; }
  // The deadline of the whole exchange, counted from its start (default
  // ExchangeTimeoutSetting(), read when the object is made).
  void setExchangeTimeout(std::chrono::milliseconds v) { fExchangeTimeout = v; }
  std::chrono::milliseconds ExchangeTimeout() const { return fExchangeTimeout; }
  // The URL came from a peer (a route record of a received message): only
  // public addresses are connected to, unless AllowPrivateEndpointsSetting()
  // (read by PostMessage) allows the others. Default false: URLs the
  // administrator configured (recipients, the HI Service) go anywhere.
  void setPeerSuppliedURL(bool v) { fPeerSuppliedURL = v; }
  // Ask the server to keep the connection open (default true); false sends
  // "Connection: close".
  void setPreferKeepAlive(bool v) { fPreferKeepAlive = v; }
  // Responses with longer bodies fail with a protocol error.
  void setMaxResponseSize(uint64_t v) { fMaxResponseSize = v; }
  // A connection that cannot be made, times out or breaks also completes the
  // exchange, with "Connection error <reason>" as outcome (default false: it
  // only logs). For owners that must hear the end of every exchange.
  void setCompleteOnConnectionError(bool v) { fCompleteOnConnectionError = v; }

  // The request line and headers the exchange sends for the current URL
  // (CR LF lines; Content-Length follows from the request). Empty for a
  // malformed URL.
  std::string PreparedRequestHeaders() const;

  // Results, readable in the callbacks and after the thread has ended.
  const std::string& ErrorMsg() const { return fErrorMsg; }
  const std::string& Outcome() const { return fOutcome; }
  const std::string& LogMessage() const { return fLogMessage; }
  bool FatalError() const { return fFatalError; }
  // HTTP status of the response; 0 until its headers have arrived.
  int ResponseStatus() const { return fResponseStatus; }
  // The peer-supplied URL was refused for its addresses; nothing was sent.
  bool DestinationRefused() const { return fDestinationRefused; }

 private:
  class ServerVerifier;

  void Execute();
  void RunExchange();
  void OnData(const char* data, std::size_t size);
  void HandleFirstChunk();
  void OnDocumentEnd();
  void ProtocolError(int code, bool fatal, bool remote);
  void Finish(const std::string& outcome);
  void WriteEnd(const std::string& outcome);
  void Log(const std::string& text);
  bool VerifyServer(X509_STORE_CTX* ctx);
  // Runs fn on the main thread and waits for it, or on this thread.
  void RunCallback(const std::function<void()>& fn, bool synchronised);
  int64_t StreamLength();

  bool fconnectionClosed = false;
  bool fxmlHeaderRemoved = false;
  uvlCredentials* fCredentials = nullptr;
  tvlLoggingThread* fLogThread = nullptr;
  std::string fURL;
  TvlTrustStore* fTrustCertStore = nullptr;
  X509StorePtr fTrustX509;  // set directly, or made from the trust store by PostMessage
  std::string fRequestText;
  std::iostream* fMessageData = nullptr;
  std::unique_ptr<std::iostream> fOwnedStream;  // the thread's own log file or memory stream
  tvlCertKind fCertificateKind = vlckTLS;
  TMessageDoneEvent fMessageDoneEvent;
  std::string fErrorMsg;
  std::string fOutcome;
  bool fOwnsStream = false;
  bool fFatalError = false;
  std::shared_ptr<TvlCertificate> fClientCertificate;  // presented to the server
  bool fIsTestClient = false;
  bool fDoSynchronised = true;
  std::atomic<bool> fThreadFinished{false};
  std::string fLogMessage;
  int64_t fStartofData = -1;
  TClientThreadEvent fOnLogEvent;
  std::string fLogFileName;
  std::string fRelatesTo;
  int64_t fSizeofDocument = -1;
  bool fDoSynchronisedLogs = true;
  bool fEndLogWritten = true;
  std::string fTransmittingProfileName;
  bool fEnableCRL = true;
  bool fSessionResumed = false;
  MainThread* fMainThread = nullptr;
  bool fFreeOnTerminate = false;
  std::chrono::milliseconds fSocketTimeout{15000};
  std::chrono::milliseconds fExchangeTimeout;
  bool fPeerSuppliedURL = false;
  bool fAllowPrivate = false;  // the setting, read by PostMessage
  bool fDestinationRefused = false;
  uint64_t fMaxResponseSize = 256ull << 20;
  bool fPreferKeepAlive = true;
  bool fCompleteOnConnectionError = false;
  int fResponseStatus = 0;
  std::string fFirstChunk;  // the response's first bytes, held until the declaration check

  std::thread fThread;
  std::atomic<bool> fTerminated{false};
  std::mutex fWaitMutex;  // guards nothing but the waits below
  std::condition_variable fWake;
};

}  // namespace velora
