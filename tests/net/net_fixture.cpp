/*
 * Builds the transport-test fixtures. TestCerts makes one process-wide Pki on its first call: it
 * loads the shared test PKI files, issues the variant certificates in memory and signs a
 * revocation list naming two of them. ListenerHarness and Post route log lines into LogLines,
 * which the network threads write and the test thread polls through WaitUntil under one mutex.
 * RawClient drives TLS and HTTP by hand over a socket stream, for requests the client thread does
 * not make.
 */
#include "net_fixture.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/internal/tlsstream.h"

namespace velora::nettest {
namespace {

namespace http = boost::beast::http;

// Throws when the file yields no certificate or no private key, so a broken test PKI stops the
// first TestCerts call instead of surfacing later as handshake failures.
TvlCertificate LoadP12(const std::string& file) {
  TvlCertificate c;
  LoadCertFromPFX(c, file, "test");
  if (c.empty() || !c.hasPrivateKey()) throw std::runtime_error("cannot read " + file);
  return c;
}

// The issuer's certificate goes into the chain so the peer receives the path up to the CA along
// with the leaf.
TvlCertificate Issue(const CertParams& want, const KeyAndCert& issuer) {
  KeyAndCert kc = MakeCertificate(want, &issuer);
  TvlCertificate c;
  c.cert = std::move(kc.cert);
  c.key = std::move(kc.key);
  c.chain.push_back(ShareCertificate(issuer.cert.get()));
  return c;
}

// Both clientAuth and serverAuth are set so one spec serves the server and client variants; the
// key is passed in so each variant reuses an existing key pair.
CertParams TlsSpec(const std::string& cn, EVP_PKEY* key, std::vector<std::string> names) {
  CertParams want;
  want.commonName = cn;
  want.organisation = "Transport Tests";
  want.keyUsage = {"digitalSignature", "keyEncipherment"};
  want.extKeyUsage = {"clientAuth", "serverAuth"};
  want.subjectAltNames = std::move(names);
  want.key = key;
  return want;
}

}  // namespace

// Past the deadline cond() is checked once more, so a condition that became true during the last
// 10 ms sleep still counts; a 10 s timeout means roughly a thousand polls.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

const Pki& TestCerts() {
  // The static is initialised once even with concurrent callers, and the Pki is never deleted, so
  // the returned reference stays valid during static destruction.
  static const Pki* pki = [] {
    auto* p = new Pki();  // lives until the program ends
    const std::string dir = test::SharedTestPki();
    BIOPtr keyFile(BIO_new_file((dir + "ca.key.pem").c_str(), "r"));
    p->ca.key.reset(PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    p->ca.cert = std::move(CertificatesFromPEM(test::ReadFile(dir + "ca.pem")).front());
    p->server = LoadP12(dir + "sunrise.tls.p12");
    p->client = LoadP12(dir + "harbour.tls.p12");
    EVP_PKEY* serverKey = p->server.key.get();
    EVP_PKEY* clientKey = p->client.key.get();
    const std::vector<std::string> local = {"DNS:localhost", "IP:127.0.0.1"};

    CertParams rogueParams;
    rogueParams.commonName = "Rogue CA";
    rogueParams.organisation = "Nobody Trusts Us";
    rogueParams.ca = true;
    rogueParams.keyUsage = {"keyCertSign", "cRLSign"};
    // The rogue CA is self-signed; only the certificates it issues are kept, and its own key is
    // dropped when the lambda ends.
    KeyAndCert rogue = MakeCertificate(rogueParams, nullptr);
    p->rogueServer = Issue(TlsSpec("Rogue Server", serverKey, local), rogue);
    p->rogueClient = Issue(TlsSpec("Rogue Client", clientKey, local), rogue);

    CertParams expired = TlsSpec("Expired Server", serverKey, local);
    // Valid from 30 days ago until yesterday, so the certificate is already expired when it is
    // made.
    expired.validFromDays = -30;
    expired.validToDays = -1;
    p->expiredServer = Issue(expired, p->ca);
    p->wrongHostServer = Issue(TlsSpec("Elsewhere", serverKey, {"DNS:elsewhere.example"}), p->ca);
    p->revokedServer = Issue(TlsSpec("Revoked Server", serverKey, local), p->ca);
    // Uses the server key so it can stand as the listener's certificate, but its extended key
    // usage is narrowed to clientAuth.
    CertParams clientOnly = TlsSpec("Client Only", serverKey, local);
    clientOnly.extKeyUsage = {"clientAuth"};
    p->clientOnlyServer = Issue(clientOnly, p->ca);
    p->revokedClient = Issue(TlsSpec("Revoked Client", clientKey, local), p->ca);

    // Names a list at a loopback port where nothing listens.
    p->unverifiableClient = Issue(TlsSpec("Unverifiable Client", clientKey, local), p->ca);
    X509Ptr& cert = p->unverifiableClient.cert;
    X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, NID_crl_distribution_points,
                                       "URI:http://127.0.0.1:9/velora-test.crl"));
    X509_add_ext(cert.get(), ext.get(), -1);
    // Adding the extension after issuance invalidates the signature, so the certificate is signed
    // again with the CA key.
    X509_sign(cert.get(), p->ca.key.get(), EVP_sha256());

    p->crl.reset(X509_CRL_new());
    X509_CRL* crl = p->crl.get();
    // The version field is zero-based, so 1 makes a v2 revocation list.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(p->ca.cert.get()));
    // lastUpdate is one minute in the past, so a check against the current time does not find it
    // in the future; nextUpdate is one day ahead.
    std::unique_ptr<ASN1_TIME, OsslDeleter<ASN1_TIME_free>> last(
        ASN1_TIME_adj(nullptr, std::time(nullptr), 0, -60));
    std::unique_ptr<ASN1_TIME, OsslDeleter<ASN1_TIME_free>> next(
        ASN1_TIME_adj(nullptr, std::time(nullptr), 1, 0));
    X509_CRL_set1_lastUpdate(crl, last.get());
    X509_CRL_set1_nextUpdate(crl, next.get());
    // Entries match by serial number; X509_CRL_add0_revoked takes ownership of each entry.
    for (const TvlCertificate* revoked : {&p->revokedServer, &p->revokedClient}) {
      X509_REVOKED* entry = X509_REVOKED_new();
      X509_REVOKED_set_serialNumber(
          entry, const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(revoked->cert.get())));
      X509_REVOKED_set_revocationDate(entry, last.get());
      X509_CRL_add0_revoked(crl, entry);
    }
    X509_CRL_sort(crl);
    // Signing comes last because any later change to the list would break its signature.
    X509_CRL_sign(crl, p->ca.key.get(), EVP_sha256());
    return p;
  }();
  return *pki;
}

X509StorePtr Pki::NewTrust(bool withCrl) const {
  // Each call builds a fresh store from ca.pem on disk, so tests that change a store do not affect
  // one another.
  X509StorePtr store = LoadTrustStore(test::SharedTestPki() + "ca.pem");
  if (withCrl) X509_STORE_add_crl(store.get(), crl.get());
  return store;
}

void LogLines::Add(const std::string& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
}

std::vector<std::string> LogLines::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogLines::Has(const std::string& text) const { return Count(text) > 0; }

// Counts lines that contain text, not occurrences: a line holding it twice counts once.
int LogLines::Count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Returns false if no line contains text within the timeout.
bool LogLines::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Has(text); }, timeout);
}

ListenerHarness::ListenerHarness(const TvlCertificate& serverCert)
    : trust(TestCerts().NewTrust()), listener(std::make_unique<THTTPSServerListeningThread>(0)) {
  test::WriteFile(dir.file("web/index.html"), "<html>velora</html>");
  listener->setBindAddress("127.0.0.1");
  listener->setBasePath(dir.file("web/"));
  listener->setLoggingFolder(dir.file("logs"));
  listener->setTLSCertificate(serverCert);
  listener->setTrustedCerts(trust.get());
  // A test that calls setOnLog again replaces this handler and must add lines to log itself, as
  // the log-escape test does.
  listener->setOnLog([this](const std::string& line) { log.Add(line); });
}

// A failed start records a fatal failure, but it returns only from Start, not from the calling
// test.
void ListenerHarness::Start() { ASSERT_TRUE(listener->Start()); }

std::string ListenerHarness::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(listener->Port()) + path;
}

std::unique_ptr<PostResult> Post(const std::string& url, const std::string& request,
                                 const TvlCertificate* clientCert, X509_STORE* trust,
                                 const std::function<void(TvlSecureSoapClient&)>& configure) {
  // The client and credentials live on this stack frame. WaitFor below blocks until the client
  // thread ends, so both outlive the thread. The callbacks' raw pointer r stays valid because
  // result is held until Post returns.
  auto result = std::make_unique<PostResult>();
  uvlCredentials credentials(true);
  TvlSecureSoapClient client;
  if (clientCert != nullptr) {
    credentials.SetTLSCertificateObject(std::make_shared<TvlCertificate>(clientCert->Share()));
    client.setCredentials(&credentials);
  } else {
    client.setCertificateKind(vlckUnknown);
  }
  client.setURL(url);
  client.setTrustX509Store(trust);
  client.setSocketTimeout(5s);
  PostResult* r = result.get();
  client.setOnLogEvent([r](const std::string& line, TvlSecureSoapClient&) { r->log.Add(line); });
  client.setOnMessageDone([r](std::iostream& stream, const std::string& outcome, bool& handled,
                              TvlSecureSoapClient& thread) {
    // The stream is copied so the exchange text is still readable after the callback returns.
    std::ostringstream copy;
    copy << stream.rdbuf();
    r->exchange = copy.str();
    r->outcome = outcome;
    r->completed = true;
    r->start = thread.StartOfResponse();
    r->size = thread.SizeofDocument();
    r->status = thread.ResponseStatus();
    r->resumed = thread.SessionResumed();
    handled = true;
    thread.setFinishedWithThread(true);
  });
  if (configure) configure(client);
  client.PostMessage(request);
  client.WaitFor();
  return result;
}

std::string Inflate(const std::string& body) {
  z_stream z{};
  // A window of 15 + 32 asks zlib to detect a zlib or gzip header automatically.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return {};  // zlib or gzip, detected
  std::string out;
  char buffer[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  int rc = Z_OK;
  // The loop ends on anything other than Z_OK. Only Z_STREAM_END keeps the output, so truncated
  // input (Z_BUF_ERROR) or corrupt input returns empty. An empty body also returns empty.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

struct RawClient::State {
  SSLCtxPtr ctx;
  std::unique_ptr<TvlSocketStream> stream;
  // Kept across Read calls, so bytes read past the end of one response are there for the next.
  boost::beast::flat_buffer buffer;
};

RawClient::RawClient(int port, const TvlCertificate* clientCert, X509_STORE* trust,
                     SSL_SESSION* resume)
    : state_(std::make_unique<State>()) {
  state_->ctx = NewTlsContext(false, clientCert);
  // The context takes its own reference to the store; the caller keeps ownership of trust.
  SSL_CTX_set1_cert_store(state_->ctx.get(), trust);
  SSL_CTX_set_verify(state_->ctx.get(), SSL_VERIFY_PEER, nullptr);
  boost::system::error_code ec;
  state_->stream = TvlSocketStream::Connect("127.0.0.1", std::to_string(port), 5s, nullptr, ec);
  if (!state_->stream) {
    handshakeError_ = ec.message();
    return;
  }
  state_->stream->SetTimeout(5s);
  SSLPtr ssl(SSL_new(state_->ctx.get()));
  SSL_set_connect_state(ssl.get());
  // Offering the earlier session before the handshake lets the server resume it; Resumed() reports
  // whether it did.
  if (resume != nullptr) SSL_set_session(ssl.get(), resume);
  state_->stream->AttachTLS(std::move(ssl));
  state_->stream->Handshake(ec);
  if (ec) handshakeError_ = ec.message();
}

// The caller owns the returned reference and must free it with SSL_SESSION_free.
SSL_SESSION* RawClient::NewSession() const { return SSL_get1_session(state_->stream->ssl()); }

bool RawClient::Resumed() const { return SSL_session_reused(state_->stream->ssl()) == 1; }

RawClient::~RawClient() {
  if (state_->stream) state_->stream->Close();  // a clean close keeps the session resumable
}

void RawClient::Send(const std::string& raw) {
  boost::system::error_code ec;
  boost::asio::write(*state_->stream, boost::asio::buffer(raw), ec);
}

RawClient::Response RawClient::Read() {
  Response r;
  http::response_parser<http::string_body> parser;
  // 64 << 20 allows bodies of up to 64 MiB (67,108,864 bytes).
  parser.body_limit(64 << 20);
  boost::system::error_code ec;
  http::read(*state_->stream, state_->buffer, parser, ec);
  if (ec) {
    r.failed = true;
    return r;
  }
  auto& res = parser.get();
  r.status = res.result_int();
  for (const auto& field : res)
    r.headers[LowerCase(std::string(field.name_string()))] = std::string(field.value());
  r.body = res.body();
  return r;
}

bool RawClient::PeerClosed() {
  char byte;
  boost::system::error_code ec;
  // A byte that does arrive is consumed and yields false, and so does a timeout; only end of
  // stream or a reset counts as closed.
  state_->stream->ReadSome(&byte, 1, ec);
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

}  // namespace velora::nettest
