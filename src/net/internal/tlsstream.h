// The byte stream under the HTTP client and server: one connected TCP socket,
// optionally with TLS over it (OpenSSL), read and written with blocking
// semantics built on poll(). Every wait is cut into slices of at most 500 ms so
// that a stop request takes effect quickly. An operation that sees no
// progress for the stream's timeout fails with timed_out, and so does every
// operation once the stream's deadline has passed: the deadline bounds a
// whole exchange, however slowly its bytes trickle. The class satisfies
// Beast's SyncReadStream and SyncWriteStream concepts.
//
// Threads: one thread uses a stream at a time; the stop flag it watches may be
// set from any thread.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/certinfo.h"
#include "pki/ossl.h"

namespace velora {

using SSLPtr = std::unique_ptr<SSL, OsslDeleter<SSL_free>>;
using SSLSessionPtr = std::unique_ptr<SSL_SESSION, OsslDeleter<SSL_SESSION_free>>;

// Error category of TLS failures; the value is OpenSSL's packed error code and
// the message its reason text ("certificate verify failed").
const boost::system::error_category& TlsCategory();

// The TLS policy of every context of the node: TLS 1.2 or later, and none of
// the suites without encryption, without authentication, for export, or with
// single DES, RC2, RC4, IDEA or MD5 (as an OpenSSL cipher list).
extern const char* const DisallowedCIphers;
// Applies that policy to a context. Throws std::runtime_error when OpenSSL
// refuses it.
void SelectCiphers(SSL_CTX* ctx);

// A new TLS context (server or client side) under that policy. With an
// identity, it presents that certificate with its private key and chain.
// Throws std::runtime_error when the certificate and key are missing, do not
// belong together, or are refused by OpenSSL.
SSLCtxPtr NewTlsContext(bool server, const TvlCertificate* identity);

// Judge of a peer's certificate chain for one connection.
class TvlPeerVerifier {
 public:
  virtual ~TvlPeerVerifier() = default;
  // Called on the connection's thread during the handshake with the store
  // context OpenSSL has set up for the peer's chain; true accepts the peer. An
  // implementation leaves the context's error at X509_V_OK when it accepts.
  virtual bool VerifyPeer(X509_STORE_CTX* ctx) = 0;
};

// Makes a context hand peer chains to the verifier set on each connection
// (SetPeerVerifier); connections without one use OpenSSL's own check.
void UsePeerVerifiers(SSL_CTX* ctx);
// The verifier is borrowed and must outlive the handshake.
void SetPeerVerifier(SSL* ssl, TvlPeerVerifier* verifier);

// A connection's bytes as the HTTP request handling sees them: the socket in
// the listener, a memory buffer in tests and the fuzz target. Satisfies
// Beast's SyncReadStream and SyncWriteStream concepts.
class TvlByteChannel {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TvlByteChannel() = default;
  virtual std::size_t ReadSome(void* data, std::size_t size, boost::system::error_code& ec) = 0;
  virtual std::size_t WriteSome(const void* data, std::size_t size, boost::system::error_code& ec) = 0;
  // No operation waits past this point in time (timed_out); a whole request
  // must arrive before it, however slowly its bytes trickle in.
  virtual void SetDeadline(Clock::time_point deadline) { (void)deadline; }
  void ClearDeadline() { SetDeadline(Clock::time_point::max()); }
  // Address of the peer ("127.0.0.1"), empty when unknown.
  virtual std::string RemoteAddress() const { return {}; }

  // Beast stream concepts.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return ReadSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Small pieces (Beast hands over a header field by field) are gathered into
  // one write, so that they travel in one TLS record.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    char gathered[16384];
    std::size_t used = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && used < sizeof gathered; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (used == 0 && b.size() >= sizeof gathered) return WriteSome(b.data(), b.size(), ec);
      std::size_t n = std::min(b.size(), sizeof gathered - used);
      std::memcpy(gathered + used, b.data(), n);
      used += n;
    }
    if (used == 0) {
      ec = {};
      return 0;
    }
    return WriteSome(gathered, used, ec);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// One address a host name resolved to, ready for connect().
struct TvlSocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int socktype = SOCK_STREAM;
  int protocol = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // "127.0.0.1", "::1"; empty for another family.
  std::string Text() const;
};

class TvlSocketStream : public TvlByteChannel {
 public:
  // Takes ownership of a connected socket and makes it non-blocking.
  explicit TvlSocketStream(int fd);
  ~TvlSocketStream();  // closes the socket (no TLS close notification)
  TvlSocketStream(const TvlSocketStream&) = delete;
  TvlSocketStream& operator=(const TvlSocketStream&) = delete;

  // The addresses of host for a TCP connection to port, in the resolver's
  // order. The resolver runs on a thread of its own, so that a name server
  // that never answers cannot hold the caller past the deadline: on time-out
  // ec is timed_out (the lookup finishes unseen), on a stop
  // operation_aborted, for an unknown host host_not_found.
  static std::vector<TvlSocketAddress> Resolve(const std::string& host, const std::string& port,
                                               Clock::time_point deadline, const std::atomic<bool>* stop,
                                               boost::system::error_code& ec);
  // Connects to the first of the addresses that answers before the
  // deadline. On failure returns null and sets ec.
  static std::unique_ptr<TvlSocketStream> Connect(const std::vector<TvlSocketAddress>& addresses,
                                                  Clock::time_point deadline, const std::atomic<bool>* stop,
                                                  boost::system::error_code& ec);
  // Resolve and Connect, both within timeout.
  static std::unique_ptr<TvlSocketStream> Connect(const std::string& host, const std::string& port,
                                                  std::chrono::milliseconds timeout,
                                                  const std::atomic<bool>* stop,
                                                  boost::system::error_code& ec);

  // Longest wait without progress of one operation (default 15 s); the
  // deadline (SetDeadline) still ends every operation at its point in time.
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // Operations end with operation_aborted soon after *stop becomes true.
  void SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }

  // Puts TLS over the socket; the SSL is set to client or server mode by the
  // caller. Reads and writes then go through it.
  void AttachTLS(SSLPtr ssl);
  SSL* ssl() const { return ssl_.get(); }
  int fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  std::string RemoteAddress() const override;

  // Runs the TLS handshake. The last alerts sent and received stay readable.
  void Handshake(boost::system::error_code& ec);
  int AlertReceived() const { return alertReceived_; }
  int AlertSent() const { return alertSent_; }
  // Told of every warning-level alert (other than close_notify) sent or
  // received, on the thread that uses the stream.
  std::function<void(int description, bool received)> OnWarningAlert;

  // Sends a TLS close notification when TLS is up and the socket is still
  // usable, then closes the socket. Safe to call twice.
  void Close();
  // Closes the way a server should when the peer may still be sending: the TLS
  // close notification (when usable), then the write side is shut so the
  // peer sees the end, and whatever still arrives is read and dropped until
  // the peer closes, linger passes or a stop is requested. Unread data would
  // otherwise make the kernel answer with a reset that can destroy the last
  // response or TLS alert before the peer has read it.
  void CloseLingering(std::chrono::milliseconds linger);

  std::size_t ReadSome(void* data, std::size_t size, boost::system::error_code& ec) override;
  std::size_t WriteSome(const void* data, std::size_t size, boost::system::error_code& ec) override;
  void SetDeadline(Clock::time_point deadline) override { deadline_ = deadline; }

 private:
  // Now plus the timeout, but never past the deadline: a trickling peer
  // renews the timeout with each byte, never the deadline.
  Clock::time_point OperationDeadline() const;
  // Waits until the socket is ready for events; false with ec on timeout,
  // stop or socket error.
  bool Wait(short events, Clock::time_point deadline, boost::system::error_code& ec);
  // Handles a non-positive OpenSSL result: waits when OpenSSL wants I/O and
  // returns true to retry; otherwise sets ec and returns false.
  bool RetryAfter(int result, Clock::time_point deadline, boost::system::error_code& ec);
  static void InfoCallback(const SSL* ssl, int where, int ret);

  int fd_;
  SSLPtr ssl_;
  std::chrono::milliseconds timeout_{15000};
  Clock::time_point deadline_ = Clock::time_point::max();
  const std::atomic<bool>* stop_ = nullptr;
  bool broken_ = false;  // a fatal error occurred: no close notification
  int alertReceived_ = -1;
  int alertSent_ = -1;
};

}  // namespace velora
