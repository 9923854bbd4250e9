// The secure SOAP client thread against a real listener on 127.0.0.1: set-up
// errors, the server-certificate checks, unreachable peers, the XML
// declaration rule of the exchange log, and callbacks on the main thread.
#include "net/soapclient.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "common/mainthread.h"
#include "net_fixture.h"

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

}  // namespace
}  // namespace velora
