#include "net/soapclient.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/common.h"
#include "common/constants.h"
#include "net/certvalidation.h"
#include "net/internal/tlsstream.h"
#include "net/internal/url.h"

namespace velora {
namespace {

namespace http = boost::beast::http;

// Sessions of earlier exchanges, so that a new connection to the same server
// resumes one instead of a full handshake. A session is looked up by the
// server's address, the name it must bear, the client certificate presented
// and the trust it was judged by (a session resumed skips the judging), is
// resumed at most kSessionReuseSeconds after it was made, and once (a server
// gives one ticket per handshake). A few are kept per server for exchanges
// running side by side.
constexpr long kSessionReuseSeconds = 300;
constexpr size_t kMaxSessionServers = 256;
constexpr size_t kMaxSessionsPerServer = 16;

using SessionPtr = std::unique_ptr<SSL_SESSION, OsslDeleter<SSL_SESSION_free>>;

std::mutex& SessionMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::deque<SessionPtr>>& Sessions() {
  static std::map<std::string, std::deque<SessionPtr>> sessions;
  return sessions;
}

void DigestCertificate(EVP_MD_CTX* md, X509* cert) {
  unsigned char der[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (cert != nullptr && X509_digest(cert, EVP_sha256(), der, &n) == 1) EVP_DigestUpdate(md, der, n);
  EVP_DigestUpdate(md, "|", 1);
}

// Empty when the key cannot be made (the exchange then neither resumes nor
// keeps its session).
std::string SessionKey(const TvlParsedUrl& url, X509* client, X509_STORE* trust, bool crl) {
  std::unique_ptr<EVP_MD_CTX, OsslDeleter<EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return {};
  const std::string server = url.host + "\n" + url.port + "\n" + (crl ? "crl" : "") + "\n";
  EVP_DigestUpdate(md.get(), server.data(), server.size());
  DigestCertificate(md.get(), client);
  if (trust != nullptr) {
    X509_STORE_lock(trust);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(trust);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (cert != nullptr) DigestCertificate(md.get(), cert);
    }
    X509_STORE_unlock(trust);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &n) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), n);
}

// The newest young session kept for key, taken out of the cache.
SessionPtr TakeSession(const std::string& key) {
  if (key.empty()) return nullptr;
  std::lock_guard lock(SessionMutex());
  auto& sessions = Sessions();
  const auto it = sessions.find(key);
  if (it == sessions.end()) return nullptr;
  SessionPtr taken;
  while (!taken && !it->second.empty()) {
    SessionPtr session = std::move(it->second.back());
    it->second.pop_back();
    const long age = static_cast<long>(std::time(nullptr)) - static_cast<long>(SSL_SESSION_get_time(session.get()));
    if (age >= 0 && age < kSessionReuseSeconds && SSL_SESSION_is_resumable(session.get()) == 1) {
      taken = std::move(session);
    }
  }
  if (it->second.empty()) sessions.erase(it);
  return taken;
}

void KeepSession(const std::string& key, SSL* ssl) {
  if (key.empty() || ssl == nullptr) return;
  SessionPtr session(SSL_get1_session(ssl));
  if (!session || SSL_SESSION_is_resumable(session.get()) != 1) return;
  std::lock_guard lock(SessionMutex());
  auto& sessions = Sessions();
  if (sessions.size() >= kMaxSessionServers && sessions.find(key) == sessions.end()) sessions.erase(sessions.begin());
  std::deque<SessionPtr>& kept = sessions[key];
  if (kept.size() >= kMaxSessionsPerServer) kept.pop_front();
  kept.push_back(std::move(session));
}
using boost::system::error_code;

constexpr std::string_view kRequestMarker = "<!-- END OF REQUEST, RESPONSE TO FOLLOW-->";
// Bytes of the response gathered before the XML declaration check: enough to
// hold a declaration ending at index 60.
constexpr std::size_t kFirstChunkBytes = 64;

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultExchangeTimeout{60000};
constexpr double kMaxExchangeSeconds = 3600;

// Thrown once a failed step has been reported in full.
struct ExchangeFailed {};

// A peer-supplied URL whose addresses may not be connected to.
struct DestinationRefusedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool IsHttpError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// Text fit for a log line: control characters and bytes outside ASCII as
// "\xNN", so that a URL from a peer can neither split nor colour a line.
std::string Escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string SettingText(const std::string& name) {
  const std::string settings = StartDir() + "velora.settings";
  if (!FileExists(settings)) return {};
  try {
    return Trim(ValueFor(ReadAnsiLines(settings), name));
  } catch (const std::exception&) {
    return {};  // an unreadable settings file leaves the defaults in force
  }
}

std::string SecondsText(std::chrono::milliseconds span) {
  const auto ms = span.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Where an exchange may connect: the host's addresses, only the public ones
// when onlyPublic. refusal is set (and addresses empty) when the host has no
// address left; ec when it could not be resolved by the deadline.
struct Destination {
  std::vector<TvlSocketAddress> addresses;
  std::string refusal;
  error_code ec;
};

Destination ResolveDestination(const TvlParsedUrl& url, const std::string& text, bool onlyPublic,
                               Clock::time_point deadline, const std::atomic<bool>* stop) {
  Destination d;
  std::vector<TvlSocketAddress> all = TvlSocketStream::Resolve(url.host, url.port, deadline, stop, d.ec);
  if (d.ec || !onlyPublic) {
    d.addresses = std::move(all);
    return d;
  }
  std::string refused;
  for (TvlSocketAddress& a : all) {
    if (!IsPrivateAddress(a.get())) {
      d.addresses.push_back(a);
    } else if (refused.find(a.Text()) == std::string::npos) {
      refused += (refused.empty() ? "" : ", ") + a.Text();
    }
  }
  if (d.addresses.empty()) {
    d.refusal = "the peer-supplied URL " + Escaped(text) +
                " leads only to loopback, link-local or private addresses (" + refused +
                "); refused, as AllowPrivateEndpoints is off";
  }
  return d;
}

}  // namespace

std::chrono::milliseconds ExchangeTimeoutSetting() {
  const std::string text = SettingText("ExchangeTimeout");
  if (text.empty()) return kDefaultExchangeTimeout;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || !(seconds > 0) || seconds > kMaxExchangeSeconds) {
    return kDefaultExchangeTimeout;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

bool AllowPrivateEndpointsSetting() {
  const std::string value = LowerCase(SettingText("AllowPrivateEndpoints"));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::string PeerOfUrl(const std::string& url) {
  std::optional<TvlParsedUrl> u = ParseUrl(url);
  if (!u) return url;
  return LowerCase(u->ipv6 ? "[" + u->host + "]:" + u->port : u->host + ":" + u->port);
}

std::string PeerUrlRefusal(const std::string& url, bool allowPrivate, std::chrono::milliseconds timeout) {
  std::optional<TvlParsedUrl> u = ParseUrl(url);
  if (!u || u->scheme != "https") return "the URL " + Escaped(url) + " is not a usable https URL";
  return ResolveDestination(*u, url, !allowPrivate, Clock::now() + timeout, nullptr).refusal;
}

class TvlSecureSoapClient::ServerVerifier : public TvlPeerVerifier {
 public:
  explicit ServerVerifier(TvlSecureSoapClient& owner) : owner_(owner) {}
  bool VerifyPeer(X509_STORE_CTX* ctx) override { return owner_.VerifyServer(ctx); }

 private:
  TvlSecureSoapClient& owner_;
};

TvlSecureSoapClient::TvlSecureSoapClient() : fExchangeTimeout(ExchangeTimeoutSetting()) {}

TvlSecureSoapClient::~TvlSecureSoapClient() {
  if (fThread.joinable()) {
    if (fThread.get_id() == std::this_thread::get_id()) {
      fThread.detach();
    } else {
      Terminate();
      fThread.join();
    }
  }
  if (!fEndLogWritten && fMessageData != nullptr) WriteEnd(fOutcome);
  releaseDataFile();
}

void TvlSecureSoapClient::setTrustX509Store(X509_STORE* store) {
  if (store != nullptr) X509_STORE_up_ref(store);
  fTrustX509.reset(store);
}

void TvlSecureSoapClient::setFinishedWithThread(bool v) {
  {
    std::lock_guard lock(fWaitMutex);
    fThreadFinished.store(v);
  }
  fWake.notify_all();
}

void TvlSecureSoapClient::Terminate() {
  {
    std::lock_guard lock(fWaitMutex);
    fTerminated.store(true);
  }
  fWake.notify_all();
}

void TvlSecureSoapClient::WaitFor() {
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

void TvlSecureSoapClient::releaseDataFile() {
  fMessageData = nullptr;
  fOwnedStream.reset();
  fOwnsStream = false;
}

void TvlSecureSoapClient::PostMessage(const std::string& request) {
  // 1. Trust store.
  if (!fTrustX509) {
    TvlTrustStore* trust = fTrustCertStore;
    if (trust == nullptr && fCredentials != nullptr) trust = fCredentials->TrustCertPointer;
    if (trust == nullptr) throw std::runtime_error("Trust Certificates have not been linked");
    fTrustX509 = trust->NewX509Store();
  }
  // 2. Destination and credentials.
  if (fURL.empty()) throw std::runtime_error("Destination URL not specified");
  if (fCertificateKind != vlckUnknown && fCredentials == nullptr) {
    throw std::runtime_error("No Credentials Specified");
  }
  // The certificate presented to the server, refreshed here on the caller's
  // thread, which owns the credentials.
  if (TvlCredential* credential =
          fCredentials ? fCredentials->Credential(fCertificateKind) : nullptr) {
    SetCertificateCredentials(*credential);
    if (credential->CertificateObject && !credential->CertificateObject->empty()) {
      fClientCertificate = credential->CertificateObject;
      fIsTestClient = isTestCertificate(LowerCase(getCertIssuer(fClientCertificate->cert.get())));
    }
  }

  // 3.-4. The opening part of the exchange log entry.
  std::string text = "<marlohi:LOGENTRY xmlns:marlohi=\"" + std::string(maker::kLogNamespace) +
                     "\">" + request + std::string(kRequestMarker);
  fEndLogWritten = false;
  if (fMessageData == nullptr && !fLogFileName.empty()) {
    auto file = std::make_unique<std::fstream>(
        fLogFileName, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
    if (file->is_open()) {
      fOwnedStream = std::move(file);
      fMessageData = fOwnedStream.get();
    }
  }
  if (fMessageData != nullptr) {
    fMessageData->seekp(0, std::ios::end);
    fMessageData->write(text.data(), static_cast<std::streamsize>(text.size()));
  } else {
    fOwnedStream = std::make_unique<std::stringstream>(
        text, std::ios::in | std::ios::out | std::ios::binary | std::ios::ate);
    fMessageData = fOwnedStream.get();
    fOwnsStream = true;
  }

  fAllowPrivate = fPeerSuppliedURL && AllowPrivateEndpointsSetting();

  // 5. Start. The thread waits until fThread is assigned, so that a
  // self-freeing thread can detach it.
  fRequestText = request;
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  fThread = std::thread([this, opened] {
    opened.wait();
    try {
      Execute();
    } catch (...) {
      // Nothing may leave the thread.
    }
    if (fFreeOnTerminate) delete this;
  });
  gate->set_value();
}

void TvlSecureSoapClient::Execute() {
  fErrorMsg = "Without protocol layer errors.";
  fFatalError = false;
  fxmlHeaderRemoved = false;
  if (fIsTestClient) Log("Note: Test certificates in use...");
  try {
    RunExchange();
  } catch (const ExchangeFailed&) {
    // logged and completed already
  } catch (const DestinationRefusedError& e) {
    // Always completed: the owner gives the exchange up rather than retry it.
    std::string message = "Connection error " + std::string(e.what());
    Log(message);
    fDestinationRefused = true;
    if (!fEndLogWritten) Finish("Destination refused: " + std::string(e.what()));
    setFinishedWithThread(true);
  } catch (const std::exception& e) {
    std::string message = "Connection error " + std::string(e.what());
    Log(message);
    if (fCompleteOnConnectionError && !fEndLogWritten) {
      Finish(message);
    } else if (!fEndLogWritten) {
      WriteEnd(message);
    }
    setFinishedWithThread(true);
  }
  {
    std::unique_lock lock(fWaitMutex);
    while (!fTerminated.load() && !fThreadFinished.load()) {
      fWake.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  if (!fEndLogWritten && fMessageData != nullptr) WriteEnd(fOutcome);
  releaseDataFile();
}

void TvlSecureSoapClient::RunExchange() {
  std::optional<TvlParsedUrl> url = ParseUrl(fURL);
  if (!url || url->scheme != "https")
    throw std::runtime_error("Unsupported or malformed URL " + fURL);

  SSLCtxPtr ctx = NewTlsContext(false, fClientCertificate.get());
  SSL_CTX_set1_cert_store(ctx.get(), fTrustX509.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  UsePeerVerifiers(ctx.get());

  // The whole exchange ends by its deadline; resolving and connecting also
  // within the socket timeout.
  const auto started = Clock::now();
  const auto deadline = started + fExchangeTimeout;
  const auto connectBy = std::min(deadline, started + fSocketTimeout);
  const std::string peer = Escaped(PeerOfUrl(fURL));
  auto reason = [&](const error_code& error) {
    if (error == boost::asio::error::timed_out && Clock::now() >= deadline) {
      return "the exchange with " + peer + " did not finish within " + SecondsText(fExchangeTimeout);
    }
    return error.message();
  };

  Destination destination =
      ResolveDestination(*url, fURL, fPeerSuppliedURL && !fAllowPrivate, connectBy, &fTerminated);
  if (!destination.refusal.empty()) throw DestinationRefusedError(destination.refusal);
  if (destination.ec) throw std::runtime_error(reason(destination.ec));
  error_code ec;
  std::unique_ptr<TvlSocketStream> stream =
      TvlSocketStream::Connect(destination.addresses, connectBy, &fTerminated, ec);
  if (!stream) throw std::runtime_error(reason(ec));
  stream->SetTimeout(fSocketTimeout);
  stream->SetDeadline(deadline);

  SSLPtr ssl(SSL_new(ctx.get()));
  if (!ssl) throw std::runtime_error("TLS connection could not be created");
  SSL_set_connect_state(ssl.get());
  // The server must be the host the URL names.
  if (IsIpAddress(url->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), url->host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), url->host.c_str());
    SSL_set1_host(ssl.get(), url->host.c_str());
  }
  ServerVerifier verifier(*this);
  SetPeerVerifier(ssl.get(), &verifier);
  const std::string sessionKey = SessionKey(*url, fClientCertificate ? fClientCertificate->cert.get() : nullptr,
                                            fTrustX509.get(), fEnableCRL);
  if (SessionPtr earlier = TakeSession(sessionKey)) SSL_set_session(ssl.get(), earlier.get());
  stream->AttachTLS(std::move(ssl));

  stream->OnWarningAlert = [this](int description, bool received) {
    ProtocolError(description, false, received);
  };

  // One place that turns a failed step into the exchange's outcome. A TLS or
  // HTTP failure completes the exchange with its protocol error; the
  // connection error is logged first, so that nothing is reported to the
  // owner after the completion.
  auto fail = [&](const error_code& error) {
    bool tls = error.category() == TlsCategory();
    if (!tls && !IsHttpError(error)) throw std::runtime_error(reason(error));
    Log("Connection error " + error.message());
    if (tls) {
      bool remote = stream->AlertReceived() >= 0;
      int code = remote ? stream->AlertReceived()
                 : stream->AlertSent() >= 0
                     ? stream->AlertSent()
                     : ERR_GET_REASON(static_cast<unsigned long>(error.value()));
      ProtocolError(code, true, remote);
    } else {
      ProtocolError(1000 + error.value(), true, false);
    }
    throw ExchangeFailed{};
  };

  stream->Handshake(ec);
  if (ec) fail(ec);
  fSessionResumed = SSL_session_reused(stream->ssl()) == 1;
  Log("Secure connection established");

  http::request<http::string_body> req{http::verb::post, url->target, 11};
  req.set(http::field::host, url->HostHeader());
  req.set(http::field::user_agent, CURRENT_PRODUCT_NAME);
  req.set(http::field::content_type, "application/soap+xml");
  if (!fPreferKeepAlive) req.keep_alive(false);
  req.body() = fRequestText;
  req.prepare_payload();
  http::write(*stream, req, ec);
  if (ec && ec.category() != TlsCategory()) {
    // A server that refused us after the handshake may have said why in an
    // alert that is still waiting to be read.
    error_code alert;
    char byte;
    stream->ReadSome(&byte, 1, alert);
    if (alert.category() == TlsCategory()) ec = alert;
  }
  if (ec) fail(ec);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(fMaxResponseSize);
  http::read_header(*stream, buffer, parser, ec);
  if (ec) fail(ec);
  fResponseStatus = parser.get().result_int();
  if (fResponseStatus < 200 || fResponseStatus > 299) {
    Log("HTTP status " + std::to_string(fResponseStatus) + " " +
        std::string(parser.get().reason()));
  }
  std::vector<char> block(16384);
  while (!parser.is_done()) {
    parser.get().body().data = block.data();
    parser.get().body().size = block.size();
    http::read(*stream, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) fail(ec);
    OnData(block.data(), block.size() - parser.get().body().size);
  }
  // By now the server's session tickets have arrived with its response.
  KeepSession(sessionKey, stream->ssl());
  stream->Close();
  fconnectionClosed = true;
  OnDocumentEnd();
}

std::string TvlSecureSoapClient::PreparedRequestHeaders() const {
  std::optional<TvlParsedUrl> url = ParseUrl(fURL);
  if (!url) return {};
  std::string text = "POST " + url->target + " HTTP/1.1\r\nHost: " + url->HostHeader() +
                     "\r\nUser-Agent: " + CURRENT_PRODUCT_NAME +
                     "\r\nContent-Type: application/soap+xml\r\n";
  if (!fPreferKeepAlive) text += "Connection: close\r\n";
  return text;
}

int64_t TvlSecureSoapClient::StreamLength() {
  fMessageData->clear();
  fMessageData->seekp(0, std::ios::end);
  return static_cast<int64_t>(fMessageData->tellp());
}

void TvlSecureSoapClient::OnData(const char* data, std::size_t size) {
  if (size == 0) return;
  if (fxmlHeaderRemoved) {
    fMessageData->seekp(0, std::ios::end);
    fMessageData->write(data, static_cast<std::streamsize>(size));
    return;
  }
  fFirstChunk.append(data, size);
  if (fFirstChunk.size() >= kFirstChunkBytes) HandleFirstChunk();
}

void TvlSecureSoapClient::HandleFirstChunk() {
  fStartofData = StreamLength();
  std::string_view chunk = fFirstChunk;
  // "?>" with the "?" at index 19 to 59: the end of a leading XML declaration.
  for (std::size_t i = 19; i <= 59 && i + 1 < chunk.size(); ++i) {
    if (chunk[i] == '?' && chunk[i + 1] == '>') {
      chunk.remove_prefix(i + 2);
      break;
    }
  }
  fMessageData->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  fxmlHeaderRemoved = true;
  fFirstChunk.clear();
}

void TvlSecureSoapClient::OnDocumentEnd() {
  if (!fxmlHeaderRemoved) {
    if (!fFirstChunk.empty()) {
      HandleFirstChunk();
    } else {
      fStartofData = StreamLength();  // an empty response
    }
  }
  fSizeofDocument = StreamLength() - fStartofData;
  Finish("RECEIVED: " + fErrorMsg);
}

void TvlSecureSoapClient::ProtocolError(int code, bool fatal, bool remote) {
  fErrorMsg = std::string(fatal ? "" : "NON ") + "fatal error: " + std::to_string(code) + " on " +
              (remote ? "Server" : "Client") + " side.";
  Log(fErrorMsg);
  if (fatal) {
    Finish(fErrorMsg);
    fFatalError = true;
    setFinishedWithThread(true);
  }
}

void TvlSecureSoapClient::WriteEnd(const std::string& outcome) {
  if (fMessageData == nullptr) return;
  std::string text = "<httpsoutcome>" + outcome + "</httpsoutcome></marlohi:LOGENTRY>";
  fMessageData->clear();
  fMessageData->seekp(0, std::ios::end);
  fMessageData->write(text.data(), static_cast<std::streamsize>(text.size()));
  fMessageData->flush();
  fMessageData->clear();  // errors are ignored
  fEndLogWritten = true;
}

void TvlSecureSoapClient::Finish(const std::string& outcome) {
  fOutcome = outcome;
  WriteEnd(outcome);
  fMessageData->clear();
  fMessageData->seekg(0);
  if (!fMessageDoneEvent) return;
  RunCallback(
      [this] {
        bool handled = false;
        fMessageData->clear();
        fMessageData->seekg(0);
        fMessageDoneEvent(*fMessageData, fOutcome, handled, *this);
      },
      fDoSynchronised);
}

void TvlSecureSoapClient::Log(const std::string& text) {
  fLogMessage = text;
  if (fLogThread != nullptr) {
    try {
      fLogThread->LogEvent(text);
    } catch (...) {
    }
  }
  if (!fOnLogEvent) return;
  RunCallback([this, text] { fOnLogEvent(text, *this); }, fDoSynchronisedLogs);
}

void TvlSecureSoapClient::RunCallback(const std::function<void()>& fn, bool synchronised) {
  auto guarded = [&fn] {
    try {
      fn();
    } catch (...) {
      // A handler's exception stays on its side.
    }
  };
  if (!synchronised || fMainThread == nullptr || fMainThread->IsMainThread()) {
    guarded();
    return;
  }
  // Posted to the main thread; the worker waits until it has run, or gives up
  // when told to stop (the call is then cancelled if it has not started).
  struct Call {
    std::mutex mutex;  // held while the call runs
    std::condition_variable done;
    bool finished = false;
    bool cancelled = false;
  };
  auto call = std::make_shared<Call>();
  fMainThread->Post([call, &guarded] {
    std::unique_lock lock(call->mutex);
    if (call->cancelled) return;
    guarded();
    call->finished = true;
    call->done.notify_all();
  });
  std::unique_lock lock(call->mutex);
  while (!call->finished) {
    // Once the owner is finished with the thread (or stops it), nobody may be
    // left to run the main thread's queue: give up rather than hang.
    if (fTerminated.load() || fThreadFinished.load()) {
      call->cancelled = true;
      return;
    }
    call->done.wait_for(lock, std::chrono::milliseconds(50));
  }
}

bool TvlSecureSoapClient::VerifyServer(X509_STORE_CTX* ctx) {
  TvlRevocationOptions options;
  options.checkRevocation = fEnableCRL;
  TvlCertValidation v = ValidatePeerChain(ctx, options);
  TvlCertDecision d = DecideServerCertificate(v);
  // The server's own certificate must be meant for a TLS server: one whose
  // extended key usage names client authentication only is refused.
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (d.accept && leaf != nullptr && X509_check_purpose(leaf, X509_PURPOSE_SSL_SERVER, 0) != 1) {
    d.accept = false;
    d.reasonText += "not a TLS server certificate ";
  }
  if (!d.accept) {
    Log("Server Certificate rejected: " + d.reasonText);
    if (X509_STORE_CTX_get_error(ctx) == X509_V_OK)
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
    return false;
  }
  if (!d.reasonText.empty()) Log("Server Certificate accepted: " + d.reasonText);
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return true;
}

}  // namespace velora
