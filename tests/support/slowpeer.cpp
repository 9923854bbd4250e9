/*
 * Runs a loopback TLS server for time-limit tests. The constructor binds an ephemeral port and
 * starts an acceptor thread, which polls the listener and gives each accepted socket its own
 * thread running Serve. Serve completes the handshake, reads until the header block and its
 * Content-Length body are in, then sends the fixed reply at once or byte by byte. Sockets and
 * threads are recorded under the mutex so the destructor can stop the acceptor, wake and join
 * every connection thread, then close the sockets.
 */
#include "slowpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace velora::test {
namespace {

using SSLPtr = std::unique_ptr<SSL, OsslDeleter<SSL_free>>;

// The value of Content-Length in the header block; 0 when absent.
size_t ContentLength(const std::string& headers) {
  std::string lower;
  for (char c : headers) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading CRLF in the pattern means only a header line matches, never the request line; the
  // caller passes the block through the CRLF that ends its last header so the last header can
  // match too.
  const size_t at = lower.find("\r\ncontent-length:");
  // 17 is the length of "\r\ncontent-length:", so strtoul starts just after the colon and skips
  // the space: "Content-Length: 12" gives 12.
  return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

std::string SlowTlsPeer::HttpReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

SlowTlsPeer::SlowTlsPeer(const TvlCertificate& identity, std::string reply, std::chrono::milliseconds gap)
    : ctx_(SSL_CTX_new(TLS_server_method())), reply_(std::move(reply)), gap_(gap) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test program
  if (!ctx_ || SSL_CTX_use_certificate(ctx_.get(), identity.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_.get(), identity.key.get()) != 1) {
    throw std::runtime_error("the slow peer's certificate cannot be used");
  }
  // Chain certificates let the client build the path to the test CA; add1 takes a reference of its
  // own, so identity keeps its certificates.
  for (const X509Ptr& c : identity.chain) SSL_CTX_add1_chain_cert(ctx_.get(), c.get());
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel for a free one, which getsockname reads back into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("the slow peer cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

SlowTlsPeer::~SlowTlsPeer() {
  // The acceptor is joined first, so no thread or socket is added while the lists are walked
  // below.
  stop_ = true;
  acceptor_.join();
  std::lock_guard lock(mutex_);
  // Wakes every connection thread blocked in a read or a write.
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  for (std::thread& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listener_);
}

std::string SlowTlsPeer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void SlowTlsPeer::Accept() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms timeout makes the loop look at stop_ at least that often, which bounds how long
    // the destructor waits for the join.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    ++accepted_;
    ++open_;
    // open_ drops only after Serve returns, so Open counts connections still being served.
    threads_.emplace_back([this, fd] {
      Serve(fd);
      --open_;
    });
  }
}

void SlowTlsPeer::Serve(int fd) {
  SSLPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return;
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  std::string request;
  char block[4096];
  size_t end = std::string::npos;
  while (!stop_) {
    end = request.find("\r\n\r\n");
    // Stops reading once headers and body are all in: with "\r\n\r\n" at 100 and Content-Length
    // 20, it needs 124 bytes.
    if (end != std::string::npos && request.size() >= end + 4 + ContentLength(request.substr(0, end + 2))) break;
    const int n = SSL_read(ssl.get(), block, sizeof block);
    if (n <= 0) {
      ERR_clear_error();
      return;
    }
    request.append(block, static_cast<size_t>(n));
  }
  // A peer stopped while reading counts no request and sends no reply.
  if (stop_) return;
  ++requests_;
  if (gap_.count() == 0) {
    SSL_write(ssl.get(), reply_.data(), static_cast<int>(reply_.size()));
  } else {
    for (char byte : reply_) {
      if (SSL_write(ssl.get(), &byte, 1) != 1) break;
      const auto next = std::chrono::steady_clock::now() + gap_;
      // Sleeping in 20 ms steps notices stop_ within about 20 ms instead of after a whole gap.
      while (!stop_ && std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (stop_) break;
    }
  }
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace velora::test
