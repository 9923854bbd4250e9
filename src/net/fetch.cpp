// Fetching a small file over TLS from a peer-supplied URL.
#include <openssl/err.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/common.h"
#include "common/constants.h"
#include "net/certvalidation.h"
#include "net/internal/tlsstream.h"
#include "net/internal/url.h"
#include "net/soapclient.h"
#include "pki/truststore.h"

namespace velora {
namespace {

// The server's chain, judged as a deliver exchange judges it.
class FetchVerifier : public TvlPeerVerifier {
 public:
  // Judges the server's chain with the default revocation options, so revocation lists are checked
  // and may be fetched.
  bool VerifyPeer(X509_STORE_CTX* ctx) override {
    TvlCertValidation v = ValidatePeerChain(ctx, TvlRevocationOptions{});
    TvlCertDecision d = DecideServerCertificate(v);
    if (!d.accept) {
      reason = "server certificate rejected: " + d.reasonText;
      // Stores the reason for the caller. When the decision rejects a chain that OpenSSL found no
      // fault in, a rejection error is set so the handshake fails with an error.
      if (X509_STORE_CTX_get_error(ctx) == X509_V_OK) X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
      return false;
    }
    // Clears the error on accept, so a fault the decision tolerates, such as an unverified
    // revocation list, does not fail the handshake.
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return true;
  }
  std::string reason;
};

}  // namespace

// Returns an empty string on success, with the reply in body; otherwise returns the error text and
// leaves body empty.
std::string FetchOverTls(const std::string& url, const TvlCertificate* identity, TvlTrustStore& trust,
                         bool allowPrivate, std::chrono::milliseconds timeout, size_t maxBytes, std::string& body) {
  namespace http = boost::beast::http;
  body.clear();
  std::optional<TvlParsedUrl> u = ParseUrl(url);
  if (!u || u->scheme != "https") return "not an https:// URL: " + EscapeLogText(url);
  // A non-empty refusal from PeerUrlRefusal ends the fetch before any connection is made.
  if (std::string refusal = PeerUrlRefusal(url, allowPrivate, timeout); !refusal.empty()) return refusal;
  try {
    // An identity that is null or empty makes the client present no certificate.
    SSLCtxPtr ctx = NewTlsContext(false, identity != nullptr && !identity->empty() ? identity : nullptr);
    X509StorePtr store = trust.NewX509Store();
    // The set1 call takes its own reference, so the context keeps the store after store goes out
    // of scope.
    SSL_CTX_set1_cert_store(ctx.get(), store.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    UsePeerVerifiers(ctx.get());
    boost::system::error_code ec;
    // The deadline is taken before connecting, so connecting, the handshake and the exchange share
    // one time budget, while SetTimeout limits each single operation.
    const auto deadline = TvlSocketStream::Clock::now() + timeout;
    std::unique_ptr<TvlSocketStream> stream = TvlSocketStream::Connect(u->host, u->port, timeout, nullptr, ec);
    if (!stream) return "no connection to " + EscapeLogText(u->host) + ": " + ec.message();
    stream->SetTimeout(timeout);
    stream->SetDeadline(deadline);
    SSLPtr ssl(SSL_new(ctx.get()));
    if (!ssl) return "TLS connection could not be created";
    SSL_set_connect_state(ssl.get());
    // An IP literal is verified as an address and is not sent as SNI, which carries only host
    // names.
    if (IsIpAddress(u->host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), u->host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl.get(), u->host.c_str());
      // Sets the host name that the chain's identity check compares against.
      SSL_set1_host(ssl.get(), u->host.c_str());
    }
    FetchVerifier verifier;
    SetPeerVerifier(ssl.get(), &verifier);
    stream->AttachTLS(std::move(ssl));
    stream->Handshake(ec);
    // Empties OpenSSL's per-thread error queue, so errors left by the handshake do not show up in
    // later OpenSSL calls on this thread.
    ERR_clear_error();
    // The verifier's reason is more specific than the socket error, so it is preferred when
    // present.
    if (ec) return verifier.reason.empty() ? "TLS handshake failed: " + ec.message() : verifier.reason;
    http::request<http::empty_body> req{http::verb::get, u->target, 11};
    req.set(http::field::host, u->HostHeader());
    req.set(http::field::user_agent, CURRENT_PRODUCT_NAME);
    req.keep_alive(false);
    http::write(*stream, req, ec);
    if (ec) return "the request could not be sent: " + ec.message();
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A body longer than maxBytes makes the read fail with an error, which is reported as an
    // incomplete reply.
    parser.body_limit(maxBytes);
    http::read(*stream, buffer, parser, ec);
    stream->Close();
    if (ec) return "no complete reply: " + ec.message();
    // Any status other than 200, including other 2xx statuses, counts as a failure.
    if (parser.get().result() != http::status::ok) {
      return "HTTP status " + std::to_string(parser.get().result_int());
    }
    body = parser.get().body();
    return {};
  } catch (const std::exception& e) {
    // An exception thrown during the exchange is returned as its message, with body left empty.
    return e.what();
  }
}

}  // namespace velora
