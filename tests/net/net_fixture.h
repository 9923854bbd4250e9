// Fixtures of the transport tests: certificates made once per program from
// the shared test PKI (good, expired, wrong-host, untrusted, revoked and
// unverifiable variants), a listener on 127.0.0.1 with recorded log lines, a
// post through the client thread, and a plain HTTPS connection for requests
// the client thread does not make.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/certvalidation.h"
#include "net/httpsserver.h"
#include "net/soapclient.h"
#include "pki/certinfo.h"
#include "pki/testpki.h"
#include "support.h"

namespace velora::nettest {

using namespace std::chrono_literals;

// Polls every 10 ms until cond() holds or the timeout passes; returns cond().
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s);

struct Pki {
  KeyAndCert ca;               // the shared test CA
  TvlCertificate server;       // TLS certificate for localhost and 127.0.0.1
  TvlCertificate client;       // another organisation's TLS certificate
  TvlCertificate rogueServer;  // issued by a CA nobody trusts
  TvlCertificate rogueClient;
  TvlCertificate expiredServer;
  TvlCertificate wrongHostServer;  // issued for elsewhere.example only
  TvlCertificate clientOnlyServer;  // extended key usage clientAuth only
  TvlCertificate revokedServer;    // listed in the CA's revocation list
  TvlCertificate revokedClient;
  TvlCertificate unverifiableClient;  // names a revocation list that cannot be fetched
  std::unique_ptr<X509_CRL, OsslDeleter<X509_CRL_free>> crl;
  // The test CA as a trust store, with its revocation list when asked.
  X509StorePtr NewTrust(bool withCrl = false) const;
};
const Pki& TestCerts();

// Thread-safe record of log lines.
class LogLines {
 public:
  void Add(const std::string& line);
  std::vector<std::string> Lines() const;
  bool Has(const std::string& text) const;  // some line contains text
  int Count(const std::string& text) const;
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) const;

 private:
  mutable std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

// A listener on 127.0.0.1 (any free port) serving GET from web/ with an
// index.html, logging into logs/, trusting the test CA and presenting the
// given server certificate. Adjust listener before Start().
struct ListenerHarness {
  explicit ListenerHarness(const TvlCertificate& serverCert = TestCerts().server);
  void Start();
  std::string Url(const std::string& path = "/smd") const;
  int Port() const { return listener->Port(); }

  test::TempDir dir;
  LogLines log;
  X509StorePtr trust;
  std::unique_ptr<THTTPSServerListeningThread> listener;
};

struct PostResult {
  bool completed = false;
  std::string outcome;
  std::string exchange;  // the exchange stream as the completion saw it
  int64_t start = -1, size = -1;
  int status = 0;
  bool resumed = false;  // the connection resumed an earlier session
  LogLines log;
};
// Posts request with the client thread, callbacks on its own thread, and
// waits for the thread to end. clientCert null: no credentials (vlckUnknown).
// configure, when given, adjusts the client before PostMessage.
std::unique_ptr<PostResult> Post(const std::string& url, const std::string& request,
                                 const TvlCertificate* clientCert, X509_STORE* trust,
                                 const std::function<void(TvlSecureSoapClient&)>& configure = {});

// One HTTPS connection for hand-made requests.
class RawClient {
 public:
  // Connects to 127.0.0.1:port and runs the handshake; handshakeError() says
  // why it failed.
  // resume: a session of an earlier connection to offer.
  RawClient(int port, const TvlCertificate* clientCert, X509_STORE* trust,
            SSL_SESSION* resume = nullptr);
  ~RawClient();
  const std::string& handshakeError() const { return handshakeError_; }
  // The connection's session (for resuming), and whether it was resumed.
  SSL_SESSION* NewSession() const;  // a new reference
  bool Resumed() const;

  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;                            // after transfer decoding
    bool failed = false;                         // nothing readable came back
  };
  void Send(const std::string& raw);
  Response Read();
  Response Request(const std::string& raw) {
    Send(raw);
    return Read();
  }
  // True when the server has closed the connection (reads end of stream).
  bool PeerClosed();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string handshakeError_;
};

// Decodes a gzip or zlib ("deflate") body with zlib; empty on failure.
std::string Inflate(const std::string& body);

}  // namespace velora::nettest
