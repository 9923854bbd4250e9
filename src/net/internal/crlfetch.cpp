/*
 * Downloads a certificate revocation list over plain HTTP and decodes it. The URL is parsed, and a
 * socket stream is opened within the timeout. One GET that asks the server to close the connection
 * is sent, and the response is read through a Beast parser with a size cap. A 200 body is decoded
 * as PEM or DER, and any failure gives null.
 */
#include "net/internal/crlfetch.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/constants.h"
#include "net/internal/tlsstream.h"
#include "net/internal/url.h"

namespace velora {

X509CRLPtr FetchCrl(const std::string& url, std::chrono::milliseconds timeout) {
  namespace http = boost::beast::http;
  std::optional<TvlParsedUrl> u = ParseUrl(url);
  // Only the http scheme is accepted, so https and unparsable URLs return null at once.
  if (!u || u->scheme != "http") return nullptr;
  boost::system::error_code ec;
  const auto deadline = TvlSocketStream::Clock::now() + timeout;
  std::unique_ptr<TvlSocketStream> stream =
      TvlSocketStream::Connect(u->host, u->port, timeout, nullptr, ec);
  if (!stream) return nullptr;
  stream->SetTimeout(timeout);
  stream->SetDeadline(deadline);  // the whole fetch, however slowly it trickles
  http::request<http::empty_body> req{http::verb::get, u->target, 11};
  req.set(http::field::host, u->HostHeader());
  req.set(http::field::user_agent, CURRENT_PRODUCT_NAME);
  req.keep_alive(false);
  http::write(*stream, req, ec);
  if (ec) return nullptr;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 16u << 20 is 16,777,216 bytes; a longer body makes the read fail, so the result is null.
  parser.body_limit(16u << 20);
  http::read(*stream, buffer, parser, ec);
  stream->Close();
  if (ec || parser.get().result() != http::status::ok) return nullptr;
  const std::string& body = parser.get().body();
  X509CRLPtr crl;
  if (body.rfind("-----BEGIN", 0) == 0) {
    BIOPtr bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
    crl.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
  } else {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(body.data());
    crl.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(body.size())));
  }
  // Clears decode errors from OpenSSL's error queue so later OpenSSL calls on this thread do not
  // see them.
  ERR_clear_error();
  return crl;
}

}  // namespace velora
