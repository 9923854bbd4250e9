// The node's general HTTPS server: one listening thread per port accepts TCP
// connections and starts one connection thread per accepted socket. Each
// connection runs the server side of TLS with client-certificate
// authentication, reads HTTP/1.1 requests, writes every request body and
// every POST response body to a log file, hands POST requests with the body
// received to the owner's callback, serves GET requests from a base folder, compresses responses, and
// reports what happens as log lines. The SMD receiving endpoint and the
// managed servers build on it.
//
// Threads:
// - Set the properties before Start (Paused may change at any time).
// - OnLog and OnRequest run on the main thread when a MainThread is set
//   (queued with Post: the connection never waits for the main thread, so
//   stopping a listener from the main thread cannot deadlock; they may run
//   after Stop has returned, with copies of what they report). Without a
//   MainThread they run on the listening or connection thread that reports and
//   must be safe to call from several threads at once.
// - OnPostRequest runs on the connection thread, possibly on several
//   connections at once.
// - The connection list is guarded by a reader/writer lock; the TLS context,
//   its session cache and the trusted certificates are shared by all
//   connections of a listener.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/mainthread.h"
#include "net/certvalidation.h"
#include "pki/certinfo.h"

namespace velora {

class THTTPSServerThread;
class TvlByteChannel;
class TvlSocketStream;

// A request whose headers have arrived.
struct THTTPRequestParams {
  std::string Method;                   // "POST", "GET", ...
  std::string Target;                   // the request target as sent (may be an absolute URL)
  std::string Path;                     // URLExtractPath of the target; "/" becomes "/index.html"
  std::string Version;                  // "HTTP/1.1"
  std::vector<TtextValuePair> Headers;  // in arrival order
  int64_t ContentLength = -1;           // declared length; -1 when none
  bool KeepAlive = false;
  std::string RemoteAddress;
  // Value of the first header of that name (ASCII case-insensitive); empty when none.
  std::string Header(std::string_view name) const;
};

// The response a handler fills in. The body goes to the connection's
// CurrentResponseBody stream.
struct THTTPResponseParams {
  int StatusCode = 200;
  std::string ContentType;              // sent when not empty
  std::vector<TtextValuePair> Headers;  // further headers
};

using TLogEvent = std::function<void(const std::string& Line)>;
using TLogRequest = std::function<void(const THTTPRequestParams& Request)>;
// A POST request with its whole body as received (a stream over
// ASessionThread.RequestBody(), positioned at 0; the request log file is only
// a log). The handler fills the response record and writes the response body
// to ASessionThread.CurrentResponseBody(). An exception from the handler is
// answered with status 500 and logged.
using TPostRequest =
    std::function<void(const THTTPRequestParams& ARequestParams, std::istream& ARequestBody,
                       THTTPResponseParams& AResponseParams, THTTPSServerThread& ASessionThread)>;

enum TvlAuthenticationLevel { valRequestCertificate, valRequireCertificate };

// Limits on what a peer controls.
struct THTTPSServerLimits {
  uint64_t MaxRequestBody = 256ull << 20;   // larger bodies are answered 413
  std::size_t MaxRequestHeader = 64 << 10;  // larger headers are answered 431
  // Longest wait for the next bytes of a handshake or request, and between
  // requests on a kept-alive connection.
  std::chrono::milliseconds IdleTimeout{60000};
  // Whole-phase deadlines, not renewed by each byte that arrives: the TLS
  // handshake; a request's headers (counted from when the connection starts
  // waiting for the request); a request's body.
  std::chrono::milliseconds HandshakeTimeout{10000};
  std::chrono::milliseconds RequestHeaderTimeout{30000};
  std::chrono::milliseconds RequestBodyTimeout{300000};
  // Live connections. When all are taken and another client is waiting, the
  // oldest connection not yet authenticated (in its handshake, or without an
  // accepted client certificate) is shed for it; only when there is none does
  // the newcomer wait in the backlog until a connection ends.
  std::size_t MaxConnections = 256;
  // Live connections from one address. Beyond it the oldest unauthenticated
  // one from that address is shed, else the newcomer is refused (closed).
  std::size_t MaxConnectionsPerAddress = 32;
  // Request and response log files older than this, and the oldest ones
  // beyond the total size, are removed (at start and every ten minutes).
  // Settings "RequestLogDays" and "RequestLogMaxMB" of velora.settings.
  std::chrono::hours RequestLogMaxAge{24 * 30};
  uint64_t RequestLogMaxBytes = 1024ull << 20;
};

class THTTPSServerListeningThread {
 public:
  // Created suspended: nothing is bound until Start. Port 0 takes any free
  // port (see Port()).
  explicit THTTPSServerListeningThread(int ListenPort);
  // Stop.
  virtual ~THTTPSServerListeningThread();
  THTTPSServerListeningThread(const THTTPSServerListeningThread&) = delete;
  THTTPSServerListeningThread& operator=(const THTTPSServerListeningThread&) = delete;

  // Binds and listens, then starts the accept loop. When the port cannot be
  // bound or listened on, logs "Execute: Failed to bind socket to the port"
  // and returns false. The first Start of the process has buffers from 1 MiB
  // on mapped on their own (glibc's mmap threshold), so that the memory of
  // large requests goes back to the system once they are handled. Throws std::runtime_error when SSLMode is on and the TLS
  // certificate is missing or unusable. Called once.
  bool Start();
  // Ends the accept loop, tells every connection to stop, waits until they
  // have ended, and closes the listening socket. Idempotent. Not from a
  // connection thread or one of this listener's callbacks.
  void Stop();
  bool Running() const { return fRunning.load(); }

  int Port() const { return fPort; }  // the bound port once started
  std::size_t ConnectionCount() const;
  uint64_t ConnectionsAccepted() const { return fAccepted.load(); }

  // --- properties
  // Tolerate a client certificate whose revocation list was not verified.
  bool TestMode() const { return fTestMode; }
  void setTestMode(bool v) { fTestMode = v; }
  // Folder GET requests are served from.
  const std::string& BasePath() const { return FBasePath; }
  void setBasePath(const std::string& v) { FBasePath = v; }
  bool SSLMode() const { return FSSLMode; }
  void setSSLMode(bool v) { FSSLMode = v; }
  bool UseChunkedTransfer() const { return FUseChunkedTransfer; }
  void setUseChunkedTransfer(bool v) { FUseChunkedTransfer = v; }
  bool UseCompression() const { return FUseCompression; }
  void setUseCompression(bool v) { FUseCompression = v; }
  void setOnLog(TLogEvent v) { FOnLog = std::move(v); }
  void setOnRequest(TLogRequest v) { FOnRequest = std::move(v); }
  void setOnPostRequest(TPostRequest v) { fPostRequest = std::move(v); }
  // Trusted CA certificates (and revocation lists) for client certificates;
  // the listener takes its own reference.
  void setTrustedCerts(X509_STORE* store);
  // The server certificate with its private key and chain (copied by reference).
  void setTLSCertificate(const TvlCertificate& certificate) {
    fTLSCertificate = certificate.Share();
  }
  const TvlCertificate& TLSCertificate() const { return fTLSCertificate; }
  // Accept no new connections; the port stays bound and new clients wait in
  // the backlog. Any thread, any time.
  bool Paused() const { return fPaused.load(); }
  void setPaused(bool v) { fPaused.store(v); }
  // Ask TLS clients for a certificate (default true).
  bool ClientAuthentication() const { return fclientAuthentication; }
  void setClientAuthentication(bool v) { fclientAuthentication = v; }
  TvlAuthenticationLevel AuthenticationLevel() const { return fClientAuthenticationLevel; }
  void setAuthenticationLevel(TvlAuthenticationLevel v) { fClientAuthenticationLevel = v; }
  // Root of the request/response log files (default: the node's log folder).
  const std::string& LoggingFolder() const { return fLoggingFolder; }
  void setLoggingFolder(const std::string& v) { fLoggingFolder = v; }
  THTTPSServerLimits& Limits() { return fLimits; }
  TvlRevocationOptions& Revocation() { return fRevocation; }
  // Address to listen on ("127.0.0.1"); empty for every interface.
  void setBindAddress(const std::string& address);
  // Main thread for OnLog and OnRequest (borrowed; may be null).
  void setMainThread(MainThread* v) { fMainThread = v; }

  // Hands one line to OnLog (see the threads note above). Any thread.
  void Log(const std::string& Msg);

  // The request handling of one connection without a socket: serves the HTTP
  // requests that arrive on channel as a connection whose TLS handshake is
  // done (certificateAccepted: its client certificate was accepted), on the
  // calling thread, until the connection should close. Uses the properties
  // and limits above; Start is not needed. Returns the close reason code of
  // "DISCONNECT: Connection closed: %d". For tests and the fuzz target.
  int ServeChannel(TvlByteChannel& channel, bool certificateAccepted);

  // Removes the request and response log files beyond the age and size
  // limits. Any thread.
  void PruneRequestLogs();

 private:
  friend class THTTPSServerThread;
  struct TlsContext;

  void Execute();
  void ReapFinished();
  // Makes room for a new connection from address: true when it may be
  // accepted (a connection may have been shed for it); refuseNow: it must be
  // refused rather than left waiting.
  bool AdmitConnection(const std::string& address, bool& refuseNow);
  void RequestLog(const THTTPRequestParams& request);
  std::string RequestLogFolder() const;

  const int fRequestedPort;
  int fPort = 0;
  bool fTestMode = false;
  mutable std::shared_mutex FSharedResource;  // guards FSessions
  std::vector<std::unique_ptr<THTTPSServerThread>> FSessions;
  int FServerSocket = -1;
  std::string FBasePath;
  bool FSSLMode = true;
  bool FUseChunkedTransfer = false;
  bool FUseCompression = false;
  TLogEvent FOnLog;
  TLogRequest FOnRequest;
  X509StorePtr FTrustedCerts;
  std::unique_ptr<TlsContext> fTls;  // the TLS context with the shared session cache
  TPostRequest fPostRequest;
  TvlCertificate fTLSCertificate;
  std::atomic<bool> fPaused{false};
  bool fclientAuthentication = true;
  TvlAuthenticationLevel fClientAuthenticationLevel = valRequestCertificate;
  std::string fLoggingFolder;
  THTTPSServerLimits fLimits;
  TvlRevocationOptions fRevocation;
  MainThread* fMainThread = nullptr;
  std::string fBindAddress;

  std::thread fThread;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fRunning{false};
  std::atomic<uint64_t> fAccepted{0};
  std::chrono::steady_clock::time_point fLastPrune{};
};

// One accepted connection, run on its own thread and owned by its listener.
// Handlers reach it through OnPostRequest.
class THTTPSServerThread {
 public:
  THTTPSServerThread(THTTPSServerListeningThread& Parent, std::unique_ptr<TvlSocketStream> Socket);
  ~THTTPSServerThread();  // stops and joins the thread
  THTTPSServerThread(const THTTPSServerThread&) = delete;
  THTTPSServerThread& operator=(const THTTPSServerThread&) = delete;

  // The response body of the POST being served; a handler writes it.
  std::iostream& CurrentResponseBody() { return *fCurrentResponseBody; }
  // The body of the POST being served, as received. A handler may take it
  // (std::move) once it no longer reads the stream it was given; it is freed
  // when the handler returns.
  std::string& RequestBody() { return fRequestBody; }
  // The request being served and its response record.
  const THTTPRequestParams& RequestParams() const { return FCurrentRequest; }
  THTTPResponseParams& ResponseParams() { return FCurrentResponse; }
  // The client's accepted certificate (null when none was accepted).
  X509* ClientCertificate() const { return fClientCertificate.get(); }
  // Path stem of this connection's log files: the requests folder followed by
  // a 36-character identifier; "-REQ.xml" and "-RESP.xml" are appended.
  const std::string& LogFileStem() const { return fLogFile; }
  void Log(const std::string& Msg) { FParent.Log(Msg); }

 private:
  friend class THTTPSServerListeningThread;
  class Verifier;
  class LogFile;

  void Start();
  void Terminate() { fTerminated.store(true); }
  bool Terminated() const { return fTerminated.load(); }
  bool Finished() const { return fFinished.load(); }
  // The handshake is done and the client certificate accepted.
  bool Authenticated() const { return fAuthenticated.load(); }
  void Execute();
  // Serves requests arriving on io until the connection should close; the
  // close reason code.
  int ServeRequests(TvlByteChannel& io);
  // Answers the current request; false when the response could not be sent.
  bool ProcessRequest(TvlByteChannel& io, bool& keepAlive);
  bool OnCertificate(X509_STORE_CTX* ctx);
  // The buffer request bodies are read into and responses are sent from.
  char* Block();

  THTTPSServerListeningThread& FParent;
  std::unique_ptr<TvlSocketStream> FSocket;
  std::unique_ptr<Verifier> fVerifier;
  bool fCertificateAccepted = false;
  bool fLinger = false;  // close by draining what the client still sends
  THTTPRequestParams FCurrentRequest;
  THTTPResponseParams FCurrentResponse;
  // The connection's request and response log files, kept open from its
  // first request on; the current response body is the response log's stream.
  std::unique_ptr<LogFile> fRequestLog;
  std::unique_ptr<LogFile> fResponseLog;
  std::iostream* fCurrentResponseBody = nullptr;
  std::string fRequestBody;  // of the current request
  std::unique_ptr<char[]> fBlock;
  bool FUseChunkedTransfer = false;
  bool FUseCompression = false;
  X509Ptr fClientCertificate;
  std::string fLogFile;
  std::string fRemoteAddress;
  std::chrono::steady_clock::time_point fStarted = std::chrono::steady_clock::now();
  std::thread fThread;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
  std::atomic<bool> fAuthenticated{false};
};

// A target that is not empty and begins with "/" unchanged; otherwise the
// path of the absolute URL ("/" when it has none).
std::string URLExtractPath(const std::string& url);
// Removes one trailing "/" or "\" unless the text is empty or exactly "/".
std::string URLRemoveSlash(const std::string& url);
std::string BoolToStr(bool value);

}  // namespace velora
