/*
 * Provides a blocking byte stream over a non-blocking TCP socket, with OpenSSL TLS optionally on
 * top, and sets up TLS contexts and per-connection peer verification. Resolve runs getaddrinfo on
 * a detached thread, and Connect tries each address it returns. Handshake, reads and writes retry
 * the OpenSSL or socket call; when it would block, they poll in short slices until ready, stopped
 * or past the deadline. OpenSSL ex-data slots link each SSL back to its stream for alert tracking
 * and to its verifier for the certificate check.
 */
#include "net/internal/tlsstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velora {
namespace {

namespace asio_error = boost::asio::error;
using boost::system::error_code;

// Turns a packed OpenSSL error code back into text: the bare reason string when OpenSSL has one,
// otherwise the full formatted error line in a 256-byte buffer.
class TlsErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "velora.tls"; }
  std::string message(int value) const override {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(value));
    if (reason != nullptr) return reason;
    char buffer[256];
    ERR_error_string_n(static_cast<unsigned long>(value), buffer, sizeof buffer);
    return buffer;
  }
};

// Each slot is allocated once, on first call, through static initialisation. The two functions get
// separate slots, so the stream pointer and the verifier pointer never overwrite each other.
int StreamIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int VerifierIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Replaces OpenSSL's chain check for contexts set up by UsePeerVerifiers. It finds the SSL through
// the store context's ex-data, then the verifier stored on that SSL, and falls back to
// X509_verify_cert when either is absent.
int DispatchVerify(X509_STORE_CTX* ctx, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* verifier = ssl != nullptr
                       ? static_cast<TvlPeerVerifier*>(SSL_get_ex_data(ssl, VerifierIndex()))
                       : nullptr;
  if (verifier == nullptr) return X509_verify_cert(ctx);
  return verifier->VerifyPeer(ctx) ? 1 : 0;
}

// Writing to a socket whose peer has gone must give an error, not end the
// program: OpenSSL writes with write(2), so SIGPIPE is ignored once.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// O_NONBLOCK makes socket calls return EAGAIN instead of blocking, which lets Wait bound every
// wait with poll; TCP_NODELAY sends small writes at once.
void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

error_code LastSystemError() { return error_code(errno, boost::system::system_category()); }

}  // namespace

const boost::system::error_category& TlsCategory() {
  static const TlsErrorCategory category;
  return category;
}

const char* const DisallowedCIphers =
    "DEFAULT:!aNULL:!eNULL:!EXPORT:!LOW:!DES:!RC2:!RC4:!IDEA:!MD5";

// Sets the minimum version to TLS 1.2 and installs the DisallowedCIphers list; if OpenSSL refuses
// either, the function throws with OpenSSL's error text.
void SelectCiphers(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, DisallowedCIphers) != 1) {
    throw std::runtime_error("TLS policy refused: " + OpenSSLErrorText());
  }
}

SSLCtxPtr NewTlsContext(bool server, const TvlCertificate* identity) {
  SSLCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) throw std::runtime_error("TLS context could not be created: " + OpenSSLErrorText());
  SelectCiphers(ctx.get());
  if (server) SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (identity != nullptr) {
    if (identity->empty() || !identity->hasPrivateKey()) {
      throw std::runtime_error("The TLS certificate or its private key is missing");
    }
    if (SSL_CTX_use_certificate(ctx.get(), identity->cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), identity->key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      throw std::runtime_error("The TLS certificate cannot be used: " + OpenSSLErrorText());
    }
    // add1 takes its own reference to each intermediate certificate, so the identity keeps
    // ownership of its chain.
    for (const X509Ptr& c : identity->chain) {
      if (SSL_CTX_add1_chain_cert(ctx.get(), c.get()) != 1) {
        throw std::runtime_error("The TLS certificate chain cannot be used: " + OpenSSLErrorText());
      }
    }
  }
  return ctx;
}

void UsePeerVerifiers(SSL_CTX* ctx) {
  SSL_CTX_set_cert_verify_callback(ctx, DispatchVerify, nullptr);
}

void SetPeerVerifier(SSL* ssl, TvlPeerVerifier* verifier) {
  SSL_set_ex_data(ssl, VerifierIndex(), verifier);
}

TvlSocketStream::TvlSocketStream(int fd) : fd_(fd) {
  IgnoreSigpipe();
  if (fd_ >= 0) SetNonBlocking(fd_);
}

TvlSocketStream::~TvlSocketStream() {
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

std::string TvlSocketAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  } else if (storage.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::vector<TvlSocketAddress> TvlSocketStream::Resolve(const std::string& host, const std::string& port,
                                                       Clock::time_point deadline, const std::atomic<bool>* stop,
                                                       error_code& ec) {
  // The lookup's state is shared with its thread, which may outlive the
  // caller when the name server is slow.
  struct Lookup {
    std::mutex mutex;  // guards the fields below
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    std::vector<TvlSocketAddress> found;
  };
  // A shared_ptr keeps the state alive until both this call and the detached thread are done with
  // it; after a timeout, the thread still writes into it after this call has returned.
  auto lookup = std::make_shared<Lookup>();
  try {
    // host and port are captured by value because the thread may keep running after the caller's
    // strings are gone.
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
      std::vector<TvlSocketAddress> found;
      for (addrinfo* a = rc == 0 ? list : nullptr; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        TvlSocketAddress address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        address.socktype = a->ai_socktype;
        address.protocol = a->ai_protocol;
        found.push_back(address);
      }
      if (list != nullptr) ::freeaddrinfo(list);
      std::lock_guard lock(lookup->mutex);
      lookup->rc = rc;
      lookup->found = std::move(found);
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    ec = asio_error::no_memory;
    return {};
  }
  std::unique_lock lock(lookup->mutex);
  while (!lookup->finished) {
    if (stop != nullptr && stop->load()) {
      ec = asio_error::operation_aborted;
      return {};
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      ec = asio_error::timed_out;
      return {};
    }
    // Waking at least every 100 ms lets a stop request end the wait promptly, since the lookup
    // thread signals only when it finishes.
    lookup->done.wait_for(lock, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
  if (lookup->rc != 0) {
    // EAI_NONAME means the name does not exist; every other resolver failure is reported as
    // possibly temporary.
    ec = lookup->rc == EAI_NONAME ? asio_error::host_not_found : asio_error::host_not_found_try_again;
    return {};
  }
  if (lookup->found.empty()) {
    ec = asio_error::host_not_found;
    return {};
  }
  ec = {};
  return std::move(lookup->found);
}

std::unique_ptr<TvlSocketStream> TvlSocketStream::Connect(const std::vector<TvlSocketAddress>& addresses,
                                                          Clock::time_point deadline,
                                                          const std::atomic<bool>* stop, error_code& ec) {
  // With an empty list, the call returns null with host_not_found; otherwise ec ends as the error
  // of the last address tried.
  ec = asio_error::host_not_found;
  for (const TvlSocketAddress& a : addresses) {
    int fd = ::socket(a.storage.ss_family, a.socktype | SOCK_CLOEXEC, a.protocol);
    if (fd < 0) {
      ec = LastSystemError();
      continue;
    }
    // The socket is wrapped before connecting, so every path that moves on or returns null closes
    // the descriptor through the destructor.
    auto stream = std::make_unique<TvlSocketStream>(fd);
    stream->SetStopFlag(stop);
    // The socket is already non-blocking, so connect usually returns EINPROGRESS, and completion
    // is awaited by polling for writability.
    if (::connect(fd, a.get(), a.length) == 0) {
      ec = {};
      return stream;
    }
    if (errno != EINPROGRESS) {
      ec = LastSystemError();
      continue;
    }
    if (!stream->Wait(POLLOUT, deadline, ec)) {
      // A timeout or stop ends the whole attempt, because all addresses share one deadline; a poll
      // error moves on to the next address.
      if (ec == asio_error::timed_out || ec == asio_error::operation_aborted) return nullptr;
      continue;
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0) {
      ec = {};
      return stream;
    }
    ec = error_code(error, boost::system::system_category());
  }
  return nullptr;
}

std::unique_ptr<TvlSocketStream> TvlSocketStream::Connect(const std::string& host,
                                                          const std::string& port,
                                                          std::chrono::milliseconds timeout,
                                                          const std::atomic<bool>* stop,
                                                          error_code& ec) {
  const auto deadline = Clock::now() + timeout;
  std::vector<TvlSocketAddress> addresses = Resolve(host, port, deadline, stop, ec);
  if (ec) return nullptr;
  return Connect(addresses, deadline, stop, ec);
}

void TvlSocketStream::AttachTLS(SSLPtr ssl) {
  ssl_ = std::move(ssl);
  SSL_set_fd(ssl_.get(), fd_);
  // Stores this stream in the SSL's slot so that InfoCallback can find it.
  SSL_set_ex_data(ssl_.get(), StreamIndex(), this);
  SSL_set_info_callback(ssl_.get(), InfoCallback);
}

void TvlSocketStream::InfoCallback(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_ALERT) == 0) return;
  auto* self = static_cast<TvlSocketStream*>(SSL_get_ex_data(ssl, StreamIndex()));
  // OpenSSL packs the alert with the level in the high byte and the description in the low byte;
  // for example, 0x0230 is level 2 (fatal) with description 48.
  int description = ret & 0xff;
  if (self == nullptr || description == SSL_AD_CLOSE_NOTIFY) return;
  if ((ret >> 8) == SSL3_AL_WARNING) {
    if (self->OnWarningAlert) self->OnWarningAlert(description, (where & SSL_CB_READ) != 0);
    return;
  }
  if (where & SSL_CB_READ) {
    self->alertReceived_ = description;
  } else {
    self->alertSent_ = description;
  }
}

std::string TvlSocketStream::RemoteAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  }
  return text;
}

bool TvlSocketStream::Wait(short events, Clock::time_point deadline, error_code& ec) {
  for (;;) {
    if (stop_ != nullptr && stop_->load()) {
      ec = asio_error::operation_aborted;
      return false;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      ec = asio_error::timed_out;
      return false;
    }
    // Polling in slices of at most 500 ms lets the loop recheck the stop flag; the remaining time
    // is recomputed on each turn.
    auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(500));
    pollfd p{fd_, events, 0};
    // Rounding up keeps a remainder such as 0.3 ms from becoming a zero timeout, which would make
    // poll return at once and spin.
    int rc = ::poll(&p, 1,
                    static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (rc > 0) return true;  // ready, or an error the next I/O call reports
    if (rc < 0 && errno != EINTR) {
      ec = LastSystemError();
      return false;
    }
  }
}

bool TvlSocketStream::RetryAfter(int result, Clock::time_point deadline, error_code& ec) {
  // SSL_get_error classifies the failure from the thread's error queue and errno, which is why
  // callers clear both before each OpenSSL call.
  int error = SSL_get_error(ssl_.get(), result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return Wait(POLLIN, deadline, ec);
    case SSL_ERROR_WANT_WRITE:
      return Wait(POLLOUT, deadline, ec);
    case SSL_ERROR_ZERO_RETURN:
      ec = asio_error::eof;
      return false;
    case SSL_ERROR_SYSCALL:
      // With errno still 0, no system error was recorded, so the failure is reported as eof.
      // broken_ then stops Close from attempting a TLS shutdown.
      ec = errno != 0 ? LastSystemError() : error_code(asio_error::eof);
      ERR_clear_error();
      broken_ = true;
      return false;
    default: {
      unsigned long code = ERR_peek_error();
      // An unexpected-EOF reason is also reported as plain eof. Any other code becomes a
      // TlsCategory error, or a generic internal SSL error when the queue is empty.
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = asio_error::eof;
      } else {
        ec = error_code(
            static_cast<int>(code != 0 ? code : ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR)),
            TlsCategory());
      }
      ERR_clear_error();
      broken_ = true;
      return false;
    }
  }
}

// For example, with a 15 s timeout and a deadline 5 s away, the operation may wait 5 s; with the
// deadline unset (max), it gets the full 15 s.
TvlSocketStream::Clock::time_point TvlSocketStream::OperationDeadline() const {
  return std::min(Clock::now() + timeout_, deadline_);
}

void TvlSocketStream::Handshake(error_code& ec) {
  ec = {};
  if (!ssl_) return;
  // Computed once, so the whole handshake, across all its round trips, must finish within one
  // timeout.
  const auto deadline = OperationDeadline();
  for (;;) {
    ERR_clear_error();
    // Clearing the error queue and errno first keeps stale values from an earlier call from being
    // read by RetryAfter.
    errno = 0;
    int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) return;
    if (!RetryAfter(rc, deadline, ec)) return;
  }
}

std::size_t TvlSocketStream::ReadSome(void* data, std::size_t size, error_code& ec) {
  ec = {};
  if (fd_ < 0) {
    ec = asio_error::bad_descriptor;
    return 0;
  }
  // The limit applies to this call only: a later call gets a fresh timeout, still capped by
  // deadline_.
  const auto deadline = OperationDeadline();
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      errno = 0;
      std::size_t read = 0;
      int rc = SSL_read_ex(ssl_.get(), data, size, &read);
      if (rc == 1) return read;
      if (!RetryAfter(rc, deadline, ec)) return 0;
    } else {
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio_error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = LastSystemError();
        return 0;
      }
      if (!Wait(POLLIN, deadline, ec)) return 0;
    }
  }
}

std::size_t TvlSocketStream::WriteSome(const void* data, std::size_t size, error_code& ec) {
  ec = {};
  if (fd_ < 0) {
    ec = asio_error::bad_descriptor;
    return 0;
  }
  const auto deadline = OperationDeadline();
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      errno = 0;
      std::size_t written = 0;
      int rc = SSL_write_ex(ssl_.get(), data, size, &written);
      if (rc == 1) return written;
      if (!RetryAfter(rc, deadline, ec)) return 0;
    } else {
      // MSG_NOSIGNAL makes a send to a closed peer return EPIPE instead of raising SIGPIPE.
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = LastSystemError();
        return 0;
      }
      if (!Wait(POLLOUT, deadline, ec)) return 0;
    }
  }
}

void TvlSocketStream::Close() {
  if (fd_ < 0) return;
  // No TLS shutdown is attempted after a fatal error or before the handshake has completed.
  if (ssl_ && !broken_ && SSL_is_init_finished(ssl_.get())) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // sends close_notify; the peer's is not awaited
    ERR_clear_error();
  }
  ::close(fd_);
  // Marking the descriptor as closed makes a second Close, and the destructor, do nothing.
  fd_ = -1;
}

void TvlSocketStream::CloseLingering(std::chrono::milliseconds linger) {
  if (fd_ < 0) return;
  if (ssl_ && !broken_ && SSL_is_init_finished(ssl_.get())) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = Clock::now() + linger;
  char drop[16384];
  // Draining stops when the peer closes (recv returns 0), on a hard receive or poll error, once
  // linger has elapsed, or when stop is set.
  while (!(stop_ != nullptr && stop_->load())) {
    auto now = Clock::now();
    if (now >= deadline) break;
    auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1,
                    static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    ssize_t n = ::recv(fd_, drop, sizeof drop, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace velora
