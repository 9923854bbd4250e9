// Throughput of the HTTPS listener on loopback: TLS handshakes per second with
// a client certificate (new sessions and sessions resumed from the listener's
// shared cache, TLS 1.2 and 1.3), POSTs per second on one kept-alive
// connection, and whole exchanges per second through the client thread.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <poll.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <sstream>

#include "common/common.h"
#include "net/certvalidation.h"
#include "net/httpsserver.h"
#include "net/internal/tlsstream.h"
#include "net/soapclient.h"
#include "pki/certinfo.h"
#include "pki/testpki.h"

namespace velora {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A test PKI in a temporary folder and a listener on 127.0.0.1 answering every
// POST with a small SOAP reply; made once, removed at exit.
struct Setup {
  std::string dir;
  TvlCertificate server, client;
  X509StorePtr trust;
  std::unique_ptr<THTTPSServerListeningThread> listener;

  Setup() {
    std::string pattern = DefaultTempFolder() + "velora-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern + "/";
    TestPkiOptions options;
    options.variants = false;
    MakeTestPKI(dir + "pki", DefaultTestOrganisations(), options);
    LoadCertFromPFX(server, dir + "pki/sunrise.tls.p12", "test");
    LoadCertFromPFX(client, dir + "pki/harbour.tls.p12", "test");
    trust = LoadTrustStore(dir + "pki/ca.pem");
    listener = std::make_unique<THTTPSServerListeningThread>(0);
    listener->setBindAddress("127.0.0.1");
    listener->setBasePath(dir);
    listener->setLoggingFolder(dir + "logs");
    listener->setTLSCertificate(server);
    listener->setTrustedCerts(trust.get());
    listener->setOnPostRequest([](const THTTPRequestParams&, std::istream&,
                                  THTTPResponseParams& resp, THTTPSServerThread& session) {
      resp.ContentType = "application/soap+xml";
      session.CurrentResponseBody()
          << "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body><ok/>"
             "</env:Body></env:Envelope>";
    });
    if (!listener->Start()) throw std::runtime_error("listener did not start");
  }
  ~Setup() {
    listener.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

const std::string kSoap = [] {
  std::string body =
      "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>";
  while (body.size() < 4000) body += "<item>clinical document text</item>";
  return body + "</env:Body></env:Envelope>";
}();

SSLCtxPtr ClientContext(int version) {
  Setup& s = Shared();
  SSLCtxPtr ctx = NewTlsContext(false, &s.client);
  SSL_CTX_set1_cert_store(ctx.get(), s.trust.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT);
  return ctx;
}

// Connects and runs the handshake, offering session when given.
std::unique_ptr<TvlSocketStream> Connect(SSL_CTX* ctx, SSL_SESSION* session,
                                         benchmark::State& state) {
  boost::system::error_code ec;
  auto stream = TvlSocketStream::Connect("127.0.0.1", std::to_string(Shared().listener->Port()), 5s,
                                         nullptr, ec);
  if (!stream) {
    state.SkipWithError(("connect: " + ec.message()).c_str());
    return nullptr;
  }
  SSLPtr ssl(SSL_new(ctx));
  SSL_set_connect_state(ssl.get());
  if (session != nullptr) SSL_set_session(ssl.get(), session);
  stream->AttachTLS(std::move(ssl));
  stream->Handshake(ec);
  if (ec) {
    state.SkipWithError(("handshake: " + ec.message()).c_str());
    return nullptr;
  }
  return stream;
}

// One POST on an open connection; false when it failed.
bool PostOnce(TvlSocketStream& stream, boost::beast::flat_buffer& buffer) {
  http::request<http::string_body> req{http::verb::post, "/smd", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/soap+xml");
  req.body() = kSoap;
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(stream, req, ec);
  if (ec) return false;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  return !ec && res.result() == http::status::ok;
}

void BM_HandshakeNewSession(benchmark::State& state) {
  SSLCtxPtr ctx = ClientContext(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto stream = Connect(ctx.get(), nullptr, state);
    if (!stream) break;
    stream->Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeNewSession)->Arg(TLS1_2_VERSION)->Arg(TLS1_3_VERSION)->UseRealTime();

// Sessions the client learns of (TLS 1.2: at the handshake; TLS 1.3: tickets
// the server sends after it). TLS 1.3 tickets are used once, as clients should.
SSLSessionPtr latestSession;
bool freshSession = false;

int RememberSession(SSL*, SSL_SESSION* session) {
  latestSession.reset(session);
  freshSession = true;
  return 1;  // the reference is ours
}

// Reads what arrives after the handshake until a new session has come.
bool AwaitTicket(TvlSocketStream& stream) {
  for (int i = 0; i < 50 && !freshSession; ++i) {
    pollfd p{stream.fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    char byte;
    SSL_read(stream.ssl(), &byte, 1);
    ERR_clear_error();
  }
  return freshSession;
}

void BM_HandshakeResumedSession(benchmark::State& state) {
  const int version = static_cast<int>(state.range(0));
  SSLCtxPtr ctx = ClientContext(version);
  SSL_CTX_sess_set_new_cb(ctx.get(), RememberSession);
  freshSession = false;
  {
    auto stream = Connect(ctx.get(), nullptr, state);
    if (!stream) return;
    if (version == TLS1_3_VERSION && !AwaitTicket(*stream)) {
      state.SkipWithError("no session ticket");
      return;
    }
    stream->Close();
  }
  int64_t resumed = 0;
  for (auto _ : state) {
    SSLSessionPtr offer(latestSession.get());
    SSL_SESSION_up_ref(offer.get());
    freshSession = false;
    auto stream = Connect(ctx.get(), offer.get(), state);
    if (!stream) break;
    resumed += SSL_session_reused(stream->ssl()) ? 1 : 0;
    if (version == TLS1_3_VERSION && !AwaitTicket(*stream)) {
      state.SkipWithError("no session ticket");
      break;
    }
    stream->Close();
  }
  latestSession.reset();
  state.SetItemsProcessed(state.iterations());
  state.counters["resumed"] =
      benchmark::Counter(static_cast<double>(resumed) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HandshakeResumedSession)->Arg(TLS1_2_VERSION)->Arg(TLS1_3_VERSION)->UseRealTime();

void BM_PostKeptAlive(benchmark::State& state) {
  SSLCtxPtr ctx = ClientContext(TLS1_3_VERSION);
  auto stream = Connect(ctx.get(), nullptr, state);
  if (!stream) return;
  boost::beast::flat_buffer buffer;
  for (auto _ : state) {
    if (!PostOnce(*stream, buffer)) {
      state.SkipWithError("POST failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSoap.size()));
}
BENCHMARK(BM_PostKeptAlive)->UseRealTime();

// A whole exchange as the node makes it: a client thread, a new connection
// with a full handshake and server checks, the exchange log in memory.
void BM_ExchangeThroughClientThread(benchmark::State& state) {
  Setup& s = Shared();
  uvlCredentials credentials(true);
  credentials.SetTLSCertificateObject(std::make_shared<TvlCertificate>(s.client.Share()));
  const std::string url = "https://127.0.0.1:" + std::to_string(s.listener->Port()) + "/smd";
  for (auto _ : state) {
    TvlSecureSoapClient client;
    client.setCredentials(&credentials);
    client.setTrustX509Store(s.trust.get());
    client.setURL(url);
    bool ok = false;
    client.setOnMessageDone([&ok](std::iostream&, const std::string& outcome, bool& handled,
                                  TvlSecureSoapClient& thread) {
      ok = StartsText(outcome, "RECEIVED:");
      handled = true;
      thread.setFinishedWithThread(true);
    });
    client.PostMessage(kSoap);
    client.WaitFor();
    if (!ok) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExchangeThroughClientThread)->UseRealTime();

}  // namespace
}  // namespace velora
