// The secure SOAP client thread against a real listener on 127.0.0.1: set-up
// errors, the server-certificate checks, unreachable peers, the XML
// declaration rule of the exchange log, callbacks on the main thread, the
// deadline of a whole exchange against a trickling peer, the refusal of
// peer-supplied URLs that lead to private addresses, and session resumption.
#include "net/soapclient.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <functional>
#include <sstream>
#include <thread>

#include "common/mainthread.h"
#include "net_fixture.h"
#include "slowpeer.h"

namespace velora {
namespace {

using namespace nettest;

const std::string kRequest =
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"/>";

TEST(SoapClient, SetUpErrorsRaiseBeforeTheThreadStarts) {
  X509StorePtr trust = TestCerts().NewTrust();
  TvlTrustStore roots;
  uvlCredentials credentials(true);
  struct Case {
    const char* name;
    bool trust;
    const char* url;
    bool credentials;
    const char* error;
  } cases[] = {
      {"no trust anywhere", false, "https://127.0.0.1:1/", true,
       "Trust Certificates have not been linked"},
      {"no URL", true, "", true, "Destination URL not specified"},
      {"no credentials", true, "https://127.0.0.1:1/", false, "No Credentials Specified"},
  };
  for (const auto& k : cases) {
    TvlSecureSoapClient client;
    if (k.trust) client.setTrustX509Store(trust.get());
    client.setURL(k.url);
    if (k.credentials) client.setCredentials(&credentials);
    bool finished = false;
    client.setOnMessageDone(
        [&](std::iostream&, const std::string&, bool&, TvlSecureSoapClient&) { finished = true; });
    try {
      client.PostMessage(kRequest);
      ADD_FAILURE() << k.name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), k.error) << k.name;
    }
    client.WaitFor();  // nothing to wait for: no thread
    EXPECT_FALSE(finished);
  }
  // The credentials' trust store is used when none is given.
  credentials.TrustCertPointer = &roots;
  TvlSecureSoapClient client;
  client.setCredentials(&credentials);
  try {
    client.PostMessage(kRequest);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Destination URL not specified");  // trust was found
  }
}

TEST(SoapClient, ServerCertificatesThatFailTheChecksAreRefused) {
  const auto& pki = TestCerts();
  struct Case {
    const char* name;
    const TvlCertificate* serverCert;
    const char* host;
    bool clientKnowsCrl;
    const char* reason;
  } cases[] = {
      {"untrusted CA", &pki.rogueServer, "127.0.0.1", false, "Ca is not known "},
      {"expired", &pki.expiredServer, "127.0.0.1", false, "expired "},
      {"other host", &pki.wrongHostServer, "127.0.0.1", false, "Host Identity mismatch "},
      {"revoked", &pki.revokedServer, "localhost", true, "revoked "},
      {"client certificate as server", &pki.clientOnlyServer, "127.0.0.1", false,
       "No key usage specified not a TLS server certificate "},
  };
  for (const auto& k : cases) {
    ListenerHarness h(*k.serverCert);
    std::atomic<int> posts{0};
    h.listener->setOnPostRequest([&](const THTTPRequestParams&, std::istream&, THTTPResponseParams&,
                                     THTTPSServerThread&) { ++posts; });
    h.Start();
    X509StorePtr trust = pki.NewTrust(k.clientKnowsCrl);
    std::string url = "https://" + std::string(k.host) + ":" + std::to_string(h.Port()) + "/smd";
    auto r = Post(url, kRequest, &pki.client, trust.get());
    EXPECT_TRUE(r->log.Has(std::string("Server Certificate rejected: ") + k.reason)) << k.name;
    ASSERT_TRUE(r->completed) << k.name;
    EXPECT_TRUE(r->outcome.starts_with("fatal error: ") && r->outcome.ends_with(" on Client side."))
        << k.name << ": " << r->outcome;
    EXPECT_TRUE(r->log.Has("Connection error ")) << k.name;
    EXPECT_EQ(posts.load(), 0) << k.name;
  }
  // The same checks pass for the proper certificate reached by name.
  ListenerHarness h;
  h.Start();
  auto r = Post("https://localhost:" + std::to_string(h.Port()) + "/", kRequest, &pki.client,
                h.trust.get());
  EXPECT_EQ(r->outcome, "RECEIVED: Without protocol layer errors.");
  EXPECT_FALSE(r->log.Has("Server Certificate"));
}

TEST(SoapClient, UnreachablePeerLogsConnectionErrorWithoutCompletion) {
  const auto& pki = TestCerts();
  test::TempDir out;
  X509StorePtr trust = pki.NewTrust();
  auto r = Post("https://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/smd", kRequest, &pki.client,
                trust.get(),
                [&](TvlSecureSoapClient& c) { c.setLogFileName(out.file("exchange.xml")); });
  EXPECT_FALSE(r->completed);
  EXPECT_TRUE(r->log.Has("Connection error "))
      << (r->log.Lines().empty() ? "" : r->log.Lines().back());
  // The log file is closed off with the failure.
  std::string file = test::ReadFile(out.file("exchange.xml"));
  EXPECT_NE(file.find("<httpsoutcome>Connection error "), std::string::npos) << file;
  EXPECT_TRUE(file.ends_with("</httpsoutcome></marlohi:LOGENTRY>"));
}

TEST(SoapClient, OnlyALeadingXmlDeclarationIsDroppedFromTheResponse) {
  const auto& pki = TestCerts();
  const std::string later = "<env:Envelope>" + std::string(60, ' ') + "<?pi x?><a/></env:Envelope>";
  struct Case {
    std::string body;
    std::string logged;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope/>", "<env:Envelope/>"},
      {"<?xml version=\"1.0\"?>" + later, later},
      {later, later},
      {"<a/>", "<a/>"},
      {"", ""},
  };
  std::mutex mutex;
  std::string reply;
  ListenerHarness h;
  h.listener->setOnPostRequest(
      [&](const THTTPRequestParams&, std::istream&, THTTPResponseParams&, THTTPSServerThread& s) {
        std::lock_guard lock(mutex);
        s.CurrentResponseBody() << reply;
      });
  h.Start();
  for (const auto& k : cases) {
    {
      std::lock_guard lock(mutex);
      reply = k.body;
    }
    auto r = Post(h.Url(), kRequest, &pki.client, h.trust.get());
    ASSERT_TRUE(r->completed) << k.body;
    ASSERT_GE(r->start, 0) << k.body;
    EXPECT_EQ(r->size, static_cast<int64_t>(k.logged.size())) << k.body;
    EXPECT_EQ(r->exchange.substr(static_cast<size_t>(r->start), static_cast<size_t>(r->size)),
              k.logged);
    EXPECT_EQ(
        r->exchange.substr(static_cast<size_t>(r->start + r->size)),
        "<httpsoutcome>RECEIVED: Without protocol layer errors.</httpsoutcome></marlohi:LOGENTRY>");
  }
}

// A new connection to a server resumes the session of an earlier exchange
// with it, but only one made with the same client certificate, the same
// trust and the same revocation checking: a session resumed skips the checks
// of the server's certificate.
TEST(SoapClient, ALaterExchangeResumesASessionMadeUnderTheSameChecksOnly) {
  const auto& pki = TestCerts();
  ListenerHarness h;
  h.Start();
  X509StorePtr wider(X509_STORE_new());
  ASSERT_TRUE(wider);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(h.trust.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_STORE_add_cert(wider.get(), cert);
  }
  ASSERT_EQ(X509_STORE_add_cert(wider.get(), pki.rogueServer.cert.get()), 1);
  const auto noCrl = [](TvlSecureSoapClient& c) { c.setenableCRL(false); };

  auto first = Post(h.Url(), kRequest, &pki.client, h.trust.get());
  ASSERT_TRUE(first->completed);
  EXPECT_FALSE(first->resumed);
  auto again = Post(h.Url(), kRequest, &pki.client, h.trust.get());
  ASSERT_TRUE(again->completed);
  EXPECT_TRUE(again->resumed);
  EXPECT_EQ(again->outcome, "RECEIVED: Without protocol layer errors.");

  struct Case {
    const char* name;
    const TvlCertificate* client;
    X509_STORE* trust;
    std::function<void(TvlSecureSoapClient&)> configure;
  } cases[] = {
      {"other trust", &pki.client, wider.get(), {}},
      {"no revocation checks", &pki.client, h.trust.get(), noCrl},
      {"no client certificate", nullptr, h.trust.get(), {}},
  };
  for (const Case& k : cases) {
    auto r = Post(h.Url(), kRequest, k.client, k.trust, k.configure);
    ASSERT_TRUE(r->completed) << k.name;
    EXPECT_FALSE(r->resumed) << k.name;
  }
}

// A self-freeing client whose callbacks are synchronised to the main thread.
TEST(SoapClient, CallbacksRunOnTheMainThreadAndTheThreadFreesItself) {
  const auto& pki = TestCerts();
  ListenerHarness h;
  h.Start();
  // Like the program's own, the loop outlives the self-freeing thread, which
  // may still be returning from its last Post when the test ends.
  static EventLoop& loop = *new EventLoop();
  uvlCredentials credentials(true);
  credentials.SetTLSCertificateObject(std::make_shared<TvlCertificate>(pki.client.Share()));
  const auto mainId = std::this_thread::get_id();
  bool completed = false, allOnMain = true;
  int logs = 0;
  std::string outcome;

  auto* client = new TvlSecureSoapClient();
  client->setFreeOnTerminate(true);
  client->setMainThread(&loop);
  client->setCredentials(&credentials);
  client->setTrustX509Store(h.trust.get());
  client->setURL(h.Url());
  client->setOnLogEvent([&](const std::string&, TvlSecureSoapClient&) {
    ++logs;
    allOnMain = allOnMain && std::this_thread::get_id() == mainId;
  });
  client->setOnMessageDone([&](std::iostream& stream, const std::string& message, bool& handled,
                               TvlSecureSoapClient& thread) {
    allOnMain = allOnMain && std::this_thread::get_id() == mainId;
    std::ostringstream copy;
    copy << stream.rdbuf();
    EXPECT_TRUE(copy.str().starts_with("<marlohi:LOGENTRY"));
    outcome = message;
    handled = completed = true;
    thread.setFinishedWithThread(true);
  });
  client->PostMessage(kRequest);
  ASSERT_TRUE(loop.RunUntil([&] { return completed; }, 20s));
  EXPECT_EQ(outcome, "RECEIVED: Without protocol layer errors.");
  EXPECT_GE(logs, 2);  // test-certificate note, secure connection
  EXPECT_TRUE(allOnMain);
}

// A peer that answers one byte at a time never makes an exchange outlast its
// deadline, while each byte arrives well within the socket timeout.
TEST(SoapClient, TheDeadlineBoundsTheWholeExchangeHoweverSlowlyThePeerAnswers) {
  const auto& pki = TestCerts();
  X509StorePtr trust = pki.NewTrust();
  const std::string reply = test::SlowTlsPeer::HttpReply("<env:Envelope/>");  // about 100 bytes
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;       // between the peer's bytes
    std::chrono::milliseconds deadline;  // of the whole exchange
    bool completes;
  } cases[] = {
      {"trickling peer", 300ms, 1500ms, false},  // would take 30 s
      {"trickling peer, tighter deadline", 200ms, 800ms, false},
      {"prompt peer", 0ms, 1500ms, true},
  };
  for (const auto& k : cases) {
    test::SlowTlsPeer peer(pki.server, reply, k.gap);
    const auto started = std::chrono::steady_clock::now();
    auto r = Post(peer.Url(), kRequest, &pki.client, trust.get(), [&](TvlSecureSoapClient& c) {
      c.setSocketTimeout(5s);  // every single byte comes sooner than this
      c.setExchangeTimeout(k.deadline);
    });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(peer.Requests(), 1) << k.name;
    EXPECT_EQ(r->completed, k.completes) << k.name << ": " << r->outcome;
    if (k.completes) {
      EXPECT_EQ(r->outcome, "RECEIVED: Without protocol layer errors.") << k.name;
    } else {
      const std::string text = "Connection error the exchange with 127.0.0.1:" + std::to_string(peer.Port()) +
                               " did not finish within " + std::to_string(k.deadline.count()) + " ms";
      EXPECT_TRUE(r->log.Has(text)) << k.name << ": "
                                    << (r->log.Lines().empty() ? "" : r->log.Lines().back());
      EXPECT_GE(took, k.deadline) << k.name;
    }
    EXPECT_LT(took, k.deadline + 3s) << k.name;  // a stop is seen within 500 ms
  }
}

TEST(SoapClient, ExchangeSettings) {
  test::ScopedHome home;
  struct Case {
    const char* settings;  // velora.settings; nullptr: no file
    std::chrono::milliseconds deadline;
    bool allowPrivate;
  } cases[] = {
      {nullptr, 60s, false},
      {"ExchangeTimeout=2\r\nAllowPrivateEndpoints=1\r\n", 2s, true},
      {"ExchangeTimeout=0.5\r\nAllowPrivateEndpoints=TRUE\r\n", 500ms, true},
      {"ExchangeTimeout=0\r\nAllowPrivateEndpoints=on\r\n", 60s, true},
      {"ExchangeTimeout=-3\r\nAllowPrivateEndpoints=0\r\n", 60s, false},
      {"ExchangeTimeout=soon\r\nAllowPrivateEndpoints=maybe\r\n", 60s, false},
      {"ExchangeTimeout=99999\r\n", 60s, false},
  };
  for (const auto& k : cases) {
    if (k.settings == nullptr) {
      std::remove((home.path() + "velora.settings").c_str());
    } else {
      test::WriteFile(home.path() + "velora.settings", k.settings);
    }
    const std::string name = k.settings == nullptr ? "no file" : k.settings;
    EXPECT_EQ(ExchangeTimeoutSetting(), k.deadline) << name;
    EXPECT_EQ(TvlSecureSoapClient().ExchangeTimeout(), k.deadline) << name;
    EXPECT_EQ(AllowPrivateEndpointsSetting(), k.allowPrivate) << name;
  }
  EXPECT_EQ(PeerOfUrl("https://Peer.Example/smd"), "peer.example:443");
  EXPECT_EQ(PeerOfUrl("https://peer.example:21443/a?b"), "peer.example:21443");
  EXPECT_EQ(PeerOfUrl("https://[FE80::1]:8443/"), "[fe80::1]:8443");
}

// Which peer-supplied URLs an exchange refuses: every address the host
// resolves to is judged, so numeric tricks and names are caught as well as
// plain literals. Only loopback and literal addresses are used: nothing here
// leaves the machine.
TEST(SoapClient, PeerSuppliedUrlsToPrivateAddressesAreRefusedUnlessAllowed) {
  struct Case {
    const char* url;
    bool refused;  // with AllowPrivateEndpoints off
  } cases[] = {
      {"https://127.0.0.1/smd", true},
      {"https://127.10.20.30:8443/smd", true},
      {"https://[::1]:443/", true},
      {"https://localhost/smd", true},          // a name that resolves to loopback
      {"https://LOCALHOST:21443/smd", true},
      {"https://2130706433/", true},            // 127.0.0.1 as one number
      {"https://127.1/", true},                 // the short form
      {"https://0x7f.0.0.1/", true},            // in hexadecimal
      {"https://[::ffff:127.0.0.1]/", true},    // IPv4 inside IPv6
      {"https://[::ffff:10.0.0.1]/", true},
      {"https://[64:ff9b::a9fe:a9fe]/", true},  // 169.254.169.254 through NAT64
      {"https://0.0.0.0/", true},
      {"https://[::]/", true},
      {"https://10.1.2.3/", true},
      {"https://172.16.0.1/", true},
      {"https://172.31.255.254/", true},
      {"https://192.168.1.10/", true},
      {"https://169.254.169.254/latest/meta-data/", true},
      {"https://100.64.0.1/", true},
      {"https://[fe80::1]/", true},
      {"https://[febf:ffff::1]/", true},
      {"https://[fc00::1]/", true},
      {"https://[fd12:3456::1]/", true},
      {"https://8.8.8.8/", false},
      {"https://172.15.255.255/", false},  // just outside 172.16/12
      {"https://172.32.0.1/", false},
      {"https://192.169.0.1/", false},
      {"https://11.0.0.1/", false},
      {"https://[2001:4860:4860::8888]/", false},
      {"https://[64:ff9b::808:808]/", false},  // 8.8.8.8 through NAT64
  };
  for (const auto& k : cases) {
    const std::string refusal = PeerUrlRefusal(k.url, false);
    EXPECT_EQ(!refusal.empty(), k.refused) << k.url << ": " << refusal;
    if (k.refused) {
      EXPECT_NE(refusal.find(k.url), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("AllowPrivateEndpoints"), std::string::npos) << refusal;
    }
    EXPECT_EQ(PeerUrlRefusal(k.url, true), "") << k.url;  // the setting on: all go
  }
  // The URL is named as one line whatever it holds.
  const std::string refusal = PeerUrlRefusal("https://127.0.0.1/\x1b[2J\r\nfake line", false);
  EXPECT_NE(refusal.find("https://127.0.0.1/\\x1B[2J\\x0D\\x0Afake line"), std::string::npos) << refusal;
  EXPECT_EQ(refusal.find_first_of("\x1b\r\n"), std::string::npos) << refusal;
  EXPECT_NE(PeerUrlRefusal("ftp://127.0.0.1/", true), "");
}

// End to end: a peer-supplied URL on loopback is refused before any
// connection, completing with the refusal; the setting, or a URL the
// administrator configured, lets the same exchange through.
TEST(SoapClient, ARefusedDestinationCompletesWithoutConnecting) {
  const auto& pki = TestCerts();
  test::ScopedHome home;
  test::SlowTlsPeer peer(pki.server, test::SlowTlsPeer::HttpReply("<env:Envelope/>"), 0ms);
  X509StorePtr trust = pki.NewTrust();
  struct Case {
    const char* name;
    bool peerSupplied;
    const char* settings;
    bool refused;
  } cases[] = {
      {"peer-supplied, setting off", true, "", true},
      {"peer-supplied, setting on", true, "AllowPrivateEndpoints=1\r\n", false},
      {"configured by the administrator", false, "", false},
  };
  int requests = 0;
  for (const auto& k : cases) {
    test::WriteFile(home.path() + "velora.settings", k.settings);
    auto r = Post(peer.Url(), kRequest, &pki.client, trust.get(),
                  [&](TvlSecureSoapClient& c) { c.setPeerSuppliedURL(k.peerSupplied); });
    ASSERT_TRUE(r->completed) << k.name;
    requests += k.refused ? 0 : 1;
    EXPECT_EQ(peer.Requests(), requests) << k.name;
    if (k.refused) {
      EXPECT_TRUE(r->outcome.starts_with("Destination refused: the peer-supplied URL " + peer.Url() +
                                         " leads only to loopback, link-local or private addresses (127.0.0.1)"))
          << r->outcome;
      EXPECT_TRUE(r->log.Has("Connection error the peer-supplied URL " + peer.Url())) << k.name;
      EXPECT_EQ(peer.Accepted(), requests) << k.name << ": no connection was made";
    } else {
      EXPECT_EQ(r->outcome, "RECEIVED: Without protocol layer errors.") << k.name;
    }
  }
}

}  // namespace
}  // namespace velora
