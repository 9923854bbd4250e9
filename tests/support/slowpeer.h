// A misbehaving HTTPS peer for tests of time limits: a TLS server on
// 127.0.0.1 that reads each request whole (headers and a Content-Length
// body), then writes its reply at once or one byte every `gap` (a trickling
// peer that never lets an exchange end by itself). Real OpenSSL on a real
// socket. It stops, closing every connection, when it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pki/certinfo.h"
#include "pki/ossl.h"

namespace velora::test {

class SlowTlsPeer {
 public:
  // identity: the server's certificate with its key (e.g. the shared test
  // PKI's "sunrise.tls.p12", valid for 127.0.0.1). reply: the whole HTTP
  // response. gap: 0 answers at once.
  SlowTlsPeer(const TvlCertificate& identity, std::string reply, std::chrono::milliseconds gap);
  ~SlowTlsPeer();
  SlowTlsPeer(const SlowTlsPeer&) = delete;
  SlowTlsPeer& operator=(const SlowTlsPeer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path = "/smd") const;
  // Connections accepted and requests read whole so far; connections open now.
  int Accepted() const { return accepted_.load(); }
  int Requests() const { return requests_.load(); }
  int Open() const { return open_.load(); }

  // An HTTP/1.1 200 response carrying body as application/soap+xml.
  static std::string HttpReply(const std::string& body);

 private:
  void Accept();
  void Serve(int fd);

  SSLCtxPtr ctx_;
  std::string reply_;
  std::chrono::milliseconds gap_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> open_{0};
  std::mutex mutex_;  // guards fds_ and threads_
  std::vector<int> fds_;  // every accepted socket, closed by the destructor
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace velora::test
