// The HTTPS listener over real TLS on 127.0.0.1 with certificates of the test
// PKI: client-certificate decisions and their log lines, POST to the owner,
// GET from the base folder, per-connection log files, keep-alive,
// compression, limits, pause and shutdown, and the cipher policy.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>

#include "common/constants.h"
#include "common/logger.h"
#include "net_fixture.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using namespace nettest;

// SOAP 1.2 envelope sent as the POST body; the first test expects it byte for byte in the owner's
// copy, in the per-connection -REQ.xml file and inside the client's exchange log entry.
const std::string kRequest =
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>"
    "<deliver>payload</deliver></env:Body></env:Envelope>";
// The owner handler writes this after an XML declaration; the client's exchange log entry and its
// response window (start, size) must hold exactly this text, without that declaration.
const std::string kReply =
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">"
    "<env:Body><ok/></env:Body></env:Envelope>";

// Files of the per-connection request logs, by suffix.
std::vector<std::string> RequestLogs(const ListenerHarness& h, const std::string& suffix) {
  // When no request has been logged yet the folder may not exist, so the list comes back empty
  // instead of directory_iterator throwing.
  std::vector<std::string> files;
  fs::path folder = h.dir.file("logs/VELORA_SMD_RECEIVER/requests");
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // The length check rules out a file named only the suffix. With "-REQ.xml", a 44-character
    // name of identifier plus suffix matches, but a file renamed to "...-REQ.xml.1" does not,
    // which the reopen test relies on.
    if (name.size() > suffix.size() && name.ends_with(suffix))
      files.push_back(entry.path().string());
  }
  return files;
}

// Content-Length is derived from the body, e.g. "second" gives "Content-Length: 6". extraHeaders
// goes in before that line, so each of its headers must end in CRLF.
std::string PostRequest(const std::string& body, const std::string& extraHeaders = "") {
  return "POST /smd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n" +
         extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Listener, PostReachesTheOwnerWithTheClientCertificateAndIsLoggedPerConnection) {
  const auto& pki = TestCerts();
  ListenerHarness h;
  std::mutex seenMutex;
  std::string seenBody, seenPath, seenCn;
  // The handler runs on the server's connection thread, so it stores what it saw under seenMutex,
  // and the test reads it back under the same lock after the client is done.
  h.listener->setOnPostRequest([&](const THTTPRequestParams& req, std::istream& body,
                                   THTTPResponseParams& resp, THTTPSServerThread& session) {
    std::ostringstream copy;
    // Copies the whole request body as the stream delivers it, so it can be compared with
    // kRequest.
    copy << body.rdbuf();
    {
      std::lock_guard lock(seenMutex);
      seenBody = copy.str();
      seenPath = req.Path;
      // Records the common name of the certificate the session accepted, to be compared with the
      // client's own certificate.
      seenCn = CertCommonName(session.ClientCertificate());
    }
    resp.ContentType = "application/soap+xml";
    session.CurrentResponseBody() << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" << kReply;
  });
  h.Start();
  test::TempDir out;
  // The setup lambda points the client's exchange log at a temporary file, so the file's content
  // can be compared with r->exchange.
  auto r = Post(h.Url("/smd/deliver"), kRequest, &pki.client, h.trust.get(),
                [&](TvlSecureSoapClient& c) { c.setLogFileName(out.file("exchange.xml")); });

  // On failure, the number of client log lines is printed as a hint.
  ASSERT_TRUE(r->completed) << r->log.Lines().size();
  EXPECT_EQ(r->outcome, "RECEIVED: Without protocol layer errors.");
  EXPECT_EQ(r->status, 200);
  // The expected entry wraps the request, a separator comment, the reply and the outcome in one
  // LOGENTRY element of the log namespace. It holds kReply without the declaration the handler
  // wrote before it.
  const std::string entry = "<marlohi:LOGENTRY xmlns:marlohi=\"" +
                            std::string(maker::kLogNamespace) + "\">" + kRequest +
                            "<!-- END OF REQUEST, RESPONSE TO FOLLOW-->" + kReply +
                            "<httpsoutcome>RECEIVED: Without protocol layer errors.</httpsoutcome>"
                            "</marlohi:LOGENTRY>";
  EXPECT_EQ(r->exchange, entry);
  // start and size locate the reply text inside the exchange string.
  EXPECT_EQ(r->exchange.substr(static_cast<size_t>(r->start), static_cast<size_t>(r->size)),
            kReply);
  EXPECT_EQ(test::ReadFile(out.file("exchange.xml")), entry);
  EXPECT_TRUE(r->log.Has("Note: Test certificates in use..."));
  EXPECT_TRUE(r->log.Has("Secure connection established"));
  {
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seenBody, kRequest);
    EXPECT_EQ(seenPath, "/smd/deliver");
    EXPECT_EQ(seenCn, CertCommonName(pki.client.cert.get()));
  }

  // The server's lines for this connection are checked only after its disconnect line appears, so
  // the connection's logging has finished.
  ASSERT_TRUE(h.log.WaitFor("DISCONNECT: Connection closed: "));
  EXPECT_TRUE(h.log.Has("CONNECT: Client accepted: 127.0.0.1"));
  EXPECT_TRUE(h.log.Has("Connect: Connection opened"));
  EXPECT_TRUE(h.log.Has("CERTINFO: Certificate " + CertCommonName(pki.client.cert.get())));
  // The client's chain carries one certificate beyond its own, the CA whose name is checked next.
  EXPECT_TRUE(h.log.Has("CERTINFO: 1 additional certificates in the chain."));
  EXPECT_TRUE(h.log.Has(CertCommonName(pki.ca.cert.get())));
  EXPECT_FALSE(h.log.Has("CERTFAIL"));

  // One connection with one POST leaves exactly one request file and one response file.
  auto req = RequestLogs(h, "-REQ.xml");
  auto resp = RequestLogs(h, "-RESP.xml");
  ASSERT_EQ(req.size(), 1u);
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(test::ReadFile(req[0]), kRequest);
  // 36 characters of identifier plus 8 of "-REQ.xml" make 44.
  EXPECT_EQ(fs::path(req[0]).filename().string().size(), 36u + 8u);  // identifier + "-REQ.xml"
  EXPECT_EQ(test::ReadFile(resp[0]), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + kReply);
}

TEST(Listener, GetServesOnlyTheBaseFolderAndOtherMethodsGet400) {
  const auto& pki = TestCerts();
  ListenerHarness h;
  // Files under web/ are what GET serves; secret.txt lies one level above, outside that folder.
  test::WriteFile(h.dir.file("web/sub/page.txt"), "page");
  test::WriteFile(h.dir.file("secret.txt"), "secret");
  // Symbolic links inside the folder work; those leading out of it do not.
  fs::create_symlink(h.dir.file("secret.txt"), h.dir.file("web/out.txt"));
  fs::create_symlink(h.dir.path(), h.dir.file("web/up"));
  fs::create_symlink(h.dir.file("web/sub/page.txt"), h.dir.file("web/in.txt"));
  h.Start();
  RawClient c(h.Port(), &pki.client, h.trust.get());
  ASSERT_EQ(c.handshakeError(), "");
  // In these cases an absolute-form target is served by its path alone, with its host and query
  // ignored. Plain and percent-encoded dot segments that climb out, links leading out, directories
  // and missing files all get 404. PUT and HEAD get 400.
  struct Case {
    const char* requestLine;
    int status;
    const char* body;
  } cases[] = {
      {"GET / HTTP/1.1", 200, "<html>velora</html>"},
      {"GET /sub/page.txt HTTP/1.1", 200, "page"},
      {"GET https://elsewhere.example:1/sub/page.txt?x=1 HTTP/1.1", 200, "page"},
      {"GET /sub/../sub/page.txt HTTP/1.1", 200, "page"},
      {"GET /missing.html HTTP/1.1", 404, ""},
      {"GET /sub/ HTTP/1.1", 404, ""},
      {"GET /../secret.txt HTTP/1.1", 404, ""},
      {"GET /sub/%2e%2e/%2E%2E/secret.txt HTTP/1.1", 404, ""},
      {"GET /out.txt HTTP/1.1", 404, ""},
      {"GET /up/secret.txt HTTP/1.1", 404, ""},
      {"GET /in.txt HTTP/1.1", 200, "page"},
      {"PUT /sub/page.txt HTTP/1.1", 400, ""},
      {"HEAD /sub/page.txt HTTP/1.1", 400, ""},
  };
  for (const auto& k : cases) {
    // Every request carries Content-Length: 0, so the framing stays exact on the one connection
    // all cases share.
    auto res =
        c.Request(std::string(k.requestLine) + "\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_FALSE(res.failed) << k.requestLine;
    EXPECT_EQ(res.status, k.status) << k.requestLine;
    EXPECT_EQ(res.body, k.body) << k.requestLine;
    if (k.status != 200) {
      // Error answers state a zero length, so the kept-alive connection stays in step for the next
      // case.
      EXPECT_EQ(res.headers["content-length"], "0") << k.requestLine;
    }
  }
  EXPECT_EQ(h.listener->ConnectionsAccepted(), 1u);  // all on one kept-alive connection
}

TEST(Listener, WithoutAnAcceptedClientCertificateEveryRequestGets403AndTheConnectionCloses) {
  const auto& pki = TestCerts();
  struct Case {
    const char* name;
    bool askForCertificate;
    const TvlCertificate* clientCert;
  } cases[] = {
      {"no certificate presented", true, nullptr},
      {"certificate not asked for", false, &pki.client},
  };
  for (const auto& k : cases) {
    ListenerHarness h;
    // With false the server does not ask for a certificate, so the client's certificate is never
    // sent.
    h.listener->setClientAuthentication(k.askForCertificate);
    h.Start();
    RawClient c(h.Port(), k.clientCert, h.trust.get());
    // The handshake succeeds in both cases; the refusal comes at the HTTP layer.
    ASSERT_EQ(c.handshakeError(), "") << k.name;  // a certificate is only requested
    auto res = c.Request("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(res.status, 403) << k.name;
    EXPECT_EQ(res.headers["content-length"], "0") << k.name;
    // After the 403 the server closes the connection.
    EXPECT_TRUE(c.PeerClosed()) << k.name;
    // A refused request leaves no request log.
    EXPECT_TRUE(RequestLogs(h, "-REQ.xml").empty()) << k.name;
  }
}

TEST(Listener, ClientCertificatesFromUntrustedRevokedOrUncheckableSourcesAreRefused) {
  const auto& pki = TestCerts();
  // failure holds the text expected after "CERTFAIL: Client certificate rejected -". The
  // certificate whose revocation list cannot be obtained is refused outside test mode and accepted
  // in it.
  struct Case {
    const char* name;
    const TvlCertificate* clientCert;
    bool withCrl;
    bool testMode;
    const char* failure;  // null: accepted
  } cases[] = {
      {"untrusted CA", &pki.rogueClient, false, true, "Ca is not known "},
      {"revoked", &pki.revokedClient, true, true, "revoked "},
      {"revocation list unobtainable", &pki.unverifiableClient, false, false, "CRL NOT Verified "},
      {"same, test mode", &pki.unverifiableClient, false, true, nullptr},
  };
  for (const auto& k : cases) {
    ListenerHarness h;
    // Each case builds its own trust store, with the revocation list loaded only where withCrl is
    // set. The listener and the client share that store.
    h.trust = pki.NewTrust(k.withCrl);
    h.listener->setTrustedCerts(h.trust.get());
    h.listener->setTestMode(k.testMode);
    std::atomic<int> posts{0};
    h.listener->setOnPostRequest(
        [&](const THTTPRequestParams&, std::istream&, THTTPResponseParams&, THTTPSServerThread& s) {
          ++posts;
          s.CurrentResponseBody() << kReply;
        });
    h.Start();
    auto r = Post(h.Url(), kRequest, k.clientCert, h.trust.get());
    // Waiting for the disconnect line ensures the server has logged its decision before the log is
    // searched.
    ASSERT_TRUE(h.log.WaitFor("DISCONNECT: ")) << k.name;
    ASSERT_TRUE(r->completed) << k.name;
    if (k.failure == nullptr) {
      EXPECT_EQ(r->outcome, "RECEIVED: Without protocol layer errors.") << k.name;
      EXPECT_EQ(posts.load(), 1) << k.name;
      EXPECT_FALSE(h.log.Has("CERTFAIL")) << k.name;
      // An accepted certificate skips the refusal checks below.
      continue;
    }
    EXPECT_TRUE(h.log.Has(std::string("CERTFAIL: Client certificate rejected -") + k.failure))
        << k.name;
    EXPECT_TRUE(h.log.Has("SSLERROR: SSL error: ")) << k.name;
    EXPECT_EQ(posts.load(), 0) << k.name;
    // The refusal reaches the client as a fatal alert from the server.
    EXPECT_TRUE(r->outcome.starts_with("fatal error: ") && r->outcome.ends_with(" on Server side."))
        << k.name << ": " << r->outcome;
    // A size of -1 means no reply was found in the exchange.
    EXPECT_EQ(r->size, -1) << k.name;
    EXPECT_TRUE(r->log.Has("Connection error ")) << k.name;
  }
}

TEST(Listener, CompressesWithACodingTheClientAccepts) {
  const auto& pki = TestCerts();
  std::string page;
  // Repetitive rows are added until the page reaches 300000 bytes, so compression shrinks it well
  // below a quarter.
  for (int i = 0; page.size() < 300000; ++i) page += "<row n=\"" + std::to_string(i) + "\"/>\n";
  // The coding follows the client's Accept-Encoding: with q-values, deflate at 0.8 wins over gzip
  // at 0.4. An unsupported coding (br) or a missing header sends the page as is, even though
  // compression is on.
  struct Case {
    bool chunked;
    const char* acceptEncoding;
    const char* coding;  // "": sent as is
  } cases[] = {
      {false, "gzip, deflate", "gzip"},
      {false, "deflate", "deflate"},
      {false, "gzip;q=0.4, deflate;q=0.8", "deflate"},
      {false, "br", ""},
      {false, nullptr, ""},
      {true, "gzip", "gzip"},
      {true, nullptr, ""},
  };
  for (const auto& k : cases) {
    ListenerHarness h;
    test::WriteFile(h.dir.file("web/big.xml"), page);
    h.listener->setUseCompression(true);
    h.listener->setUseChunkedTransfer(k.chunked);
    h.Start();
    RawClient c(h.Port(), &pki.client, h.trust.get());
    std::string accept =
        k.acceptEncoding ? std::string("Accept-Encoding: ") + k.acceptEncoding + "\r\n" : "";
    auto res = c.Request("GET /big.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n" + accept + "\r\n");
    std::string label =
        std::string(k.acceptEncoding ? k.acceptEncoding : "none") + (k.chunked ? " chunked" : "");
    ASSERT_EQ(res.status, 200) << label;
    EXPECT_EQ(res.headers["content-encoding"], k.coding) << label;
    // The transfer-encoding header is present exactly when chunked transfer is set.
    EXPECT_EQ(res.headers.count("transfer-encoding") == 1, k.chunked) << label;
    // A non-empty coding string means the body must be compressed.
    if (*k.coding != 0) {
      // The body must be under a quarter of the page's size, and inflating it must give back the
      // page byte for byte.
      EXPECT_LT(res.body.size(), page.size() / 4) << label;
      EXPECT_EQ(Inflate(res.body), page) << label;
    } else {
      EXPECT_EQ(res.body, page) << label;
    }
  }
}

TEST(Listener, AResumedSessionKeepsItsAcceptedCertificate) {
  const auto& pki = TestCerts();
  ListenerHarness h;
  h.Start();
  // The session outlives the first client's scope, so it is still there after that connection
  // closes.
  std::unique_ptr<SSL_SESSION, OsslDeleter<SSL_SESSION_free>> session;
  {
    RawClient first(h.Port(), &pki.client, h.trust.get());
    EXPECT_EQ(first.Request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);  // tickets read too
    session.reset(first.NewSession());
  }
  // Passing the saved session asks the server to resume it instead of running a full handshake.
  RawClient again(h.Port(), &pki.client, h.trust.get(), session.get());
  ASSERT_EQ(again.handshakeError(), "");
  EXPECT_TRUE(again.Resumed());
  EXPECT_EQ(again.Request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  // Across both connections only one CERTINFO line appears, so the resumed connection relied on
  // the certificate accepted earlier.
  EXPECT_EQ(h.log.Count("CERTINFO: Certificate "), 1);  // checked once, at the full handshake
}

TEST(Listener, TwoPostsOnOneKeptAliveConnectionLeaveTheSecondInTheLogFiles) {
  const auto& pki = TestCerts();
  ListenerHarness h;
  h.listener->setOnPostRequest([](const THTTPRequestParams&, std::istream& body,
                                  THTTPResponseParams& resp, THTTPSServerThread& s) {
    std::ostringstream copy;
    copy << body.rdbuf();
    resp.ContentType = "application/soap+xml";
    s.CurrentResponseBody() << "reply to " << copy.str();
  });
  h.Start();
  RawClient c(h.Port(), &pki.client, h.trust.get());
  // The first body is longer than the second. If the files were not cut to the new length, the
  // tail of the first request would remain after the second.
  auto first = c.Request(PostRequest("first request, the longer one"));
  auto second = c.Request(PostRequest("second"));
  EXPECT_EQ(first.body, "reply to first request, the longer one");
  EXPECT_EQ(second.body, "reply to second");
  EXPECT_EQ(second.headers["content-type"], "application/soap+xml");
  EXPECT_EQ(h.listener->ConnectionsAccepted(), 1u);
  auto req = RequestLogs(h, "-REQ.xml");
  auto resp = RequestLogs(h, "-RESP.xml");
  ASSERT_EQ(req.size(), 1u);
  ASSERT_EQ(resp.size(), 1u);
  // The files hold only the second exchange, with nothing left of the first.
  EXPECT_EQ(test::ReadFile(req[0]), "second");
  EXPECT_EQ(test::ReadFile(resp[0]), "reply to second");
}

// After SIGHUP (RequestLogReopen) a connection opens its request logs again by
// name: files moved aside keep the earlier request, new ones the next.
TEST(Listener, RequestLogsMovedAsideAreFollowedByNewOnesAfterAReopen) {
  const auto& pki = TestCerts();
  ListenerHarness h;
  h.listener->setOnPostRequest([](const THTTPRequestParams&, std::istream& body,
                                  THTTPResponseParams&, THTTPSServerThread& s) {
    std::string copy(std::istreambuf_iterator<char>(body), {});
    s.CurrentResponseBody() << "reply to " << copy;
  });
  h.Start();
  RawClient c(h.Port(), &pki.client, h.trust.get());
  ASSERT_EQ(c.Request(PostRequest("first")).status, 200);
  const auto req = RequestLogs(h, "-REQ.xml");
  const auto resp = RequestLogs(h, "-RESP.xml");
  ASSERT_EQ(req.size(), 1u);
  ASSERT_EQ(resp.size(), 1u);
  // The files are renamed while the connection is still open. After RequestLogReopen, the next
  // request on that connection must go to new files under the original names.
  std::filesystem::rename(req[0], req[0] + ".1");
  std::filesystem::rename(resp[0], resp[0] + ".1");
  RequestLogReopen();
  ASSERT_EQ(c.Request(PostRequest("second")).status, 200);
  // Both requests travel on one connection, so the reopen took effect inside a live connection.
  EXPECT_EQ(h.listener->ConnectionsAccepted(), 1u);
  EXPECT_EQ(test::ReadFile(req[0] + ".1"), "first");
  EXPECT_EQ(test::ReadFile(resp[0] + ".1"), "reply to first");
  EXPECT_EQ(test::ReadFile(req[0]), "second");
  EXPECT_EQ(test::ReadFile(resp[0]), "reply to second");
}

// The log files stay open for the connection and are rewritten in place: each
// request's files hold exactly that request and its response, whether the
// content grows or shrinks, spans several buffers or is empty, and whether the
// handler rewinds its response.
TEST(Listener, EachRequestOnAKeptAliveConnectionRewritesTheLogFilesExactly) {
  const auto& pki = TestCerts();
  ListenerHarness h;
  h.listener->setOnPostRequest([](const THTTPRequestParams&, std::istream& body,
                                  THTTPResponseParams&, THTTPSServerThread& s) {
    std::string copy(std::istreambuf_iterator<char>(body), {});
    std::iostream& out = s.CurrentResponseBody();
    // The shortest reply, "reply 0:", has 8 characters, so after the rewind it fully overwrites
    // the 5-character draft. The expected file is then the reply alone.
    out << "draft";  // shorter than any reply
    out.seekp(0);
    out << "reply " << copy.size() << ":" << std::string(copy.rbegin(), copy.rend());
  });
  h.Start();
  // Builds text that cycles through 23 characters from first, e.g. text(5, 'A') is "ABCDE".
  auto text = [](std::size_t size, char first) {
    std::string t(size, ' ');
    for (std::size_t i = 0; i < size; ++i) t[i] = static_cast<char>(first + static_cast<char>(i % 23));
    return t;
  };
  // The sizes alternate between growing and shrinking, and include an empty body. 16384 and 16385
  // lie on either side of a power of two.
  const std::string bodies[] = {text(40000, 'a'), text(5, 'A'), text(20000, 'b'), "",
                                text(16384, 'c'), text(16385, 'd'), text(700, 'e')};
  RawClient c(h.Port(), &pki.client, h.trust.get());
  for (const std::string& body : bodies) {
    // The reply gives the length and then the reversed body, e.g. "ABCDE" gives "reply 5:EDCBA".
    const std::string reply = "reply " + std::to_string(body.size()) + ":" +
                              std::string(body.rbegin(), body.rend());
    auto res = c.Request(PostRequest(body));
    ASSERT_EQ(res.status, 200) << body.size();
    EXPECT_EQ(res.body, reply) << body.size();
    auto req = RequestLogs(h, "-REQ.xml");
    auto resp = RequestLogs(h, "-RESP.xml");
    ASSERT_EQ(req.size(), 1u);
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(test::ReadFile(req[0]), body) << body.size();
    EXPECT_EQ(test::ReadFile(resp[0]), reply) << body.size();
  }
  EXPECT_EQ(h.listener->ConnectionsAccepted(), 1u);
}

TEST(Listener, BodiesOverTheLimitAre413AndBigBodiesStreamThrough) {
  const auto& pki = TestCerts();
  ListenerHarness h;
  // 4u << 20 is 4194304 bytes.
  h.listener->Limits().MaxRequestBody = 4u << 20;
  std::atomic<int> posts{0};
  std::atomic<uint64_t> lastSize{0};
  h.listener->setOnPostRequest([&](const THTTPRequestParams&, std::istream& body,
                                   THTTPResponseParams&, THTTPSServerThread& s) {
    ++posts;
    char buffer[65536];
    uint64_t n = 0;
    // The gcount test also counts the last, partial read. The loop stops when a read yields no
    // bytes.
    while (body.read(buffer, sizeof buffer) || body.gcount() > 0)
      n += static_cast<uint64_t>(body.gcount());
    lastSize = n;
    s.CurrentResponseBody() << n;
  });
  h.Start();
  {
    RawClient c(h.Port(), &pki.client, h.trust.get());
    // A body of exactly 4194304 bytes is accepted, and the handler reports it whole.
    auto ok = c.Request(PostRequest(std::string(4u << 20, 'x')));  // exactly the limit
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, std::to_string(4u << 20));
  }
  {
    RawClient c(h.Port(), &pki.client, h.trust.get());
    // Only headers are sent, with a Content-Length one byte over the limit.
    c.Send("POST /smd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string((4u << 20) + 1) + "\r\n\r\n");
    auto res = c.Read();  // answered before the body is sent
    EXPECT_EQ(res.status, 413);
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    RawClient c(h.Port(), &pki.client, h.trust.get());
    std::string chunk(1u << 20, 'y');
    std::ostringstream chunked;
    chunked << "POST /smd HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    c.Send(chunked.str());
    // Each chunk has the hex size 100000, i.e. 1048576 bytes. Five of them total 5 MiB, over the 4
    // MiB limit, so chunked bodies are held to the limit as well.
    for (int i = 0; i < 5; ++i) c.Send("100000\r\n" + chunk + "\r\n");
    c.Send("0\r\n\r\n");
    EXPECT_EQ(c.Read().status, 413);
  }
  // Only the first POST, the one within the limit, reached the handler.
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(lastSize.load(), 4u << 20);
}

// The request log is only a log: a POST is handled from the body received
// whether or not its log file could be written, and a log that could not be
// written whole is reported.
TEST(Listener, PostsAreHandledFromTheBodyReceivedWhenTheirLogCannotBeWritten) {
  const auto& pki = TestCerts();
  // The body is 1 MiB plus "the end", far past the 64 KB file size limit of the second case.
  std::string body(1u << 20, 'z');
  body += "the end";
  struct Case {
    const char* what;
    bool noFolder;     // the log folder cannot be made
    bool shortFiles;   // files of this process stop growing at 64 KB
  };
  const Case cases[] = {{"the log folder cannot be made", true, false},
                        {"the log file stops growing", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListenerHarness h;
    // /dev/null is not a directory, so no folder can be made below it.
    if (c.noFolder) h.listener->setLoggingFolder("/dev/null/logs/");
    std::atomic<uint64_t> streamed{0}, held{0};
    std::atomic<bool> whole{false};
    h.listener->setOnPostRequest([&](const THTTPRequestParams&, std::istream& in, THTTPResponseParams&,
                                     THTTPSServerThread& s) {
      std::ostringstream copy;
      copy << in.rdbuf();
      // The streamed copy and the body held by RequestBody are both checked against the full body,
      // not the truncated log.
      streamed = copy.str().size();
      held = s.RequestBody().size();
      whole = copy.str() == body && s.RequestBody() == body;
      s.CurrentResponseBody() << copy.str().size();
    });
    h.Start();
    // The current file size limit is saved so it can be restored after the exchange.
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    void (*previousSignal)(int) = SIG_DFL;
    if (c.shortFiles) {
      // The limit applies to the whole process, so it also covers the server thread's writes. With
      // SIGXFSZ ignored, writing past the limit fails with an error instead of ending the test
      // process.
      previousSignal = std::signal(SIGXFSZ, SIG_IGN);
      rlimit small = previous;
      // 64u << 10 is 65536 bytes.
      small.rlim_cur = 64u << 10;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    RawClient client(h.Port(), &pki.client, h.trust.get());
    const auto reply = client.Request(PostRequest(body));
    // The limit and the signal handling are restored right after the exchange, before any
    // expectation can end the case early.
    if (c.shortFiles) {
      ::setrlimit(RLIMIT_FSIZE, &previous);
      std::signal(SIGXFSZ, previousSignal);
    }
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::to_string(body.size()));
    EXPECT_EQ(streamed.load(), body.size());
    EXPECT_EQ(held.load(), body.size());
    EXPECT_TRUE(whole.load());
    // WaitFor is used because the report may be logged after the reply has reached the client.
    EXPECT_TRUE(h.log.WaitFor("REQUESTLOG: The request body could not be written whole to "));
  }
}

TEST(Listener, PausedKeepsThePortAndResumingAcceptsTheClientsThatWaited) {
  const auto& pki = TestCerts();
  ListenerHarness h;
  // The listener is paused before Start, so it binds the port but does not accept connections.
  h.listener->setPaused(true);
  h.listener->setOnPostRequest([](const THTTPRequestParams&, std::istream&, THTTPResponseParams&,
                                  THTTPSServerThread& s) { s.CurrentResponseBody() << kReply; });
  h.Start();

  // The port stays bound: a second listener cannot have it.
  LogLines secondLog;
  // A second listener on the same port is used to show that the port is still bound.
  THTTPSServerListeningThread second(h.Port());
  second.setBindAddress("127.0.0.1");
  second.setTLSCertificate(pki.server);
  second.setOnLog([&](const std::string& line) { secondLog.Add(line); });
  // Start returns false because the paused listener holds the port.
  EXPECT_FALSE(second.Start());
  EXPECT_TRUE(secondLog.Has("Execute: Failed to bind socket to the port"));

  // The POST runs on another thread, because it blocks for as long as the listener stays paused.
  auto waiting = std::async(std::launch::async,
                            [&] { return Post(h.Url(), kRequest, &pki.client, h.trust.get()); });
  // Getting no result within 300 ms, with no connection accepted, shows that the pause holds
  // waiting clients off.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(h.listener->ConnectionsAccepted(), 0u);
  h.listener->setPaused(false);
  // get blocks until the waiting client has been served after the resume.
  auto r = waiting.get();
  EXPECT_TRUE(r->completed);
  EXPECT_EQ(r->outcome, "RECEIVED: Without protocol layer errors.");
  EXPECT_EQ(h.listener->ConnectionsAccepted(), 1u);
}

TEST(Listener, ExtraConnectionsWaitAndIdleOnesAreClosed) {
  const auto& pki = TestCerts();
  ListenerHarness h;
  // There is room for just one connection, and a connection idle for 1.5 s is closed.
  h.listener->Limits().MaxConnections = 1;
  h.listener->Limits().IdleTimeout = 1500ms;
  h.Start();
  auto first = std::make_unique<RawClient>(h.Port(), &pki.client, h.trust.get());
  ASSERT_EQ(first->handshakeError(), "");
  // Served once, so surely authenticated: such a connection keeps its slot
  // (only unauthenticated ones are shed for a newcomer).
  ASSERT_EQ(first->Request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  // The second client runs on another thread, because it must wait while the only slot is taken.
  auto second = std::async(std::launch::async, [&] {
    RawClient c(h.Port(), &pki.client, h.trust.get());
    return c.handshakeError().empty() ? c.Request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").status : -1;
  });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(h.listener->ConnectionsAccepted(), 1u);
  // The first one says nothing and is closed for it; then the second is served.
  EXPECT_TRUE(first->PeerClosed());
  EXPECT_TRUE(h.log.WaitFor("DISCONNECT: Connection closed: 3"));
  // The second client is served once the first one's slot has been freed.
  EXPECT_EQ(second.get(), 200);
  EXPECT_EQ(h.listener->ConnectionsAccepted(), 2u);
}

TEST(Listener, StopEndsKeptAliveConnections) {
  const auto& pki = TestCerts();
  ListenerHarness h;
  h.Start();
  RawClient a(h.Port(), &pki.client, h.trust.get());
  RawClient b(h.Port(), &pki.client, h.trust.get());
  EXPECT_EQ(a.Request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  EXPECT_EQ(b.Request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  // Both connections stay open after their responses.
  EXPECT_EQ(h.listener->ConnectionCount(), 2u);
  h.listener->Stop();
  EXPECT_FALSE(h.listener->Running());
  // Once Stop returns, no connections remain.
  EXPECT_EQ(h.listener->ConnectionCount(), 0u);
  EXPECT_TRUE(a.PeerClosed());
  // Both connections are logged as closed with the same code.
  EXPECT_EQ(h.log.Count("DISCONNECT: Connection closed: 2"), 2);
}

// openssl s_client offering only suites of the disallowed kinds cannot
// complete a handshake; the same client with its defaults can.
TEST(Listener, WeakCipherSuitesCannotBeNegotiated) {
  // The test is skipped where no openssl command is installed.
  if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  ListenerHarness h;
  h.Start();
  auto handshake = [&](const std::string& options) {
    // timeout bounds each attempt at 20 seconds. With stdin from /dev/null, s_client ends after
    // the handshake, and an exit status of 0 counts as success.
    std::string command =
        "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(h.Port()) + " " +
        options + " < /dev/null > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  // TLS 1.2 with the client's default suites succeeds, so the failures below come from the suites
  // offered.
  EXPECT_TRUE(handshake("-tls1_2"));
  for (const char* suites :
       {"NULL-SHA256:NULL-SHA:NULL-MD5:ECDHE-RSA-NULL-SHA", "RC4-SHA:RC4-MD5:ECDHE-RSA-RC4-SHA",
        "EXP-RC4-MD5:EXP-DES-CBC-SHA:EXP-RC2-CBC-MD5",
        "ADH-AES128-SHA:ADH-AES256-GCM-SHA384:AECDH-AES128-SHA:ADH-CAMELLIA128-SHA:ADH-SEED-SHA",
        "DES-CBC-SHA:EDH-RSA-DES-CBC-SHA", "IDEA-CBC-SHA:RC2-CBC-MD5"}) {
    // @SECLEVEL=0 lets the client offer these suites at all; the server must still refuse every
    // list.
    EXPECT_FALSE(handshake(std::string("-tls1_2 -cipher '") + suites + ":@SECLEVEL=0'")) << suites;
  }
}

}  // namespace
}  // namespace velora
