// The receiving endpoint over real TLS on loopback: good deliveries stored
// once and answered "ok" then "duplicate", a table of malformed and hostile
// requests with their replies, signed requests on "/WSS" paths, concurrent
// deliveries, and the server's refusals at construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/common.h"
#include "security/security.h"
#include "server/servers.h"
#include "server/smdendpoint.h"
#include "server_fixture.h"

namespace velora::servertest {
namespace {

namespace fs = std::filesystem;

// Client certificate that Post presents on every TLS connection, returned by reference from the
// test PKI.
const TvlCertificate& SunriseTls() { return test::TestPkiCertificate("sunrise.tls.p12"); }

// A running web server for harbour on 127.0.0.1 with a recorded log.
class Endpoint : public ::testing::Test {
 protected:
  // The log hook is installed before the server is added, so anything the manager reports while
  // the server starts is recorded as well.
  void SetUp() override {
    // Each event becomes one "name|type|message" line, which Logged later searches by substring.
    manager.OnLogEvent = [this](const std::string& name, int type, const std::string& message) {
      std::lock_guard lock(logMutex);
      log.push_back(name + "|" + std::to_string(type) + "|" + message);
    };
    // Port=0 leaves the port to the system, so concurrent test runs do not collide; the port
    // actually bound is read back below.
    auto server = std::make_unique<TVLWebServer>(std::vector<std::string>{
        "Port=0", "ProfileName=harbour", "ProfileFolder=" + home.path(), "BindAddress=127.0.0.1"});
    // Non-owning pointer taken before ownership moves into the manager; it stays valid while the
    // manager holds the server.
    web = server.get();
    manager.AddServer(std::move(server));
    // Read from the running server after AddServer, since the settings only said 0.
    port = web->Server().Port();
  }
  // Folder where accepted deliveries are written, one file per invocation id.
  std::string Inbox() const { return home.Mailbox() + "inbox/unprocessed/"; }
  // Defaults to the plain /smd path; the table tests pass other paths such as "/smd/wss".
  Reply Post(const std::string& body, const std::string& path = "/smd") {
    return PostTls(port, path, body, SunriseTls());
  }
  // Takes the lock because server threads may still append while a test reads; true if any
  // recorded line contains the text anywhere.
  bool Logged(const std::string& text) {
    std::lock_guard lock(logMutex);
    for (const std::string& line : log) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // When the schemas or xmllint are absent the reply passes unchecked with a note on stderr, so
  // machines without them do not fail.
  void ExpectSchemaValid(const std::string& reply) {
    bool skipped = false;
    const std::string problem = SchemaProblem(reply, skipped);
    if (skipped) {
      std::cerr << "schemas or xmllint missing: reply not validated\n";
      return;
    }
    EXPECT_EQ(problem, "") << reply;
  }

  // Declared first, so it is destroyed last and the profile folder still exists while the
  // manager's servers shut down.
  ServerHome home;
  std::mutex logMutex;  // the log outlives the manager, whose servers log as they end
  std::vector<std::string> log;
  TVLSMDServerManager manager;
  // Borrowed from the manager, which owns and destroys the server.
  TVLWebServer* web = nullptr;
  int port = 0;
};

TEST_F(Endpoint, StoresADeliveryOnceAndAnswersOkThenDuplicate) {
  DeliverParams params;
  // Upper-casing makes the id differ from a lower-case form, so the file-name check below shows
  // the server keeps the peer's letter case.
  params.invocationId = "urn:uuid:" + UpperCase(DeliverParams::NewUuid());
  const std::string request = DeliverRequest(params);
  const Reply first = Post(request);
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.status, 200);
  // rfind at position 0 is a prefix test, so a trailing parameter such as a charset is still
  // accepted.
  EXPECT_EQ(first.contentType.rfind("application/soap+xml", 0), 0u) << first.contentType;
  EXPECT_EQ(XPathText(first.body, "/env:Envelope/env:Body/smd:deliverResponse/smd:status"), "ok") << first.body;
  // RelatesTo must echo the request's own MessageID.
  EXPECT_EQ(XPathText(first.body, "/env:Envelope/env:Header/wsa:RelatesTo"), params.messageId);
  ExpectSchemaValid(first.body);

  // The envelope as received, every line ended by CR LF, under the
  // invocation UUID in the peer's letter case.
  const std::string file = Inbox() + params.invocationId.substr(9) + ".xml";
  // substr(9) drops the nine characters of "urn:uuid:", leaving the bare UUID as the file name.
  ASSERT_TRUE(FileExists(file)) << file;
  std::string expected;
  // Every line gains CR LF, the last line included, so a request of three lines yields three CR LF
  // pairs.
  for (const std::string& line : SplitLines(request)) expected += line + "\r\n";
  EXPECT_EQ(test::ReadFile(file), expected);
  EXPECT_EQ(FilesIn(Inbox()).size(), 1u);

  // The copy keeps the invocation id and gets a fresh MessageID: duplicates are recognised by
  // invocation id, while RelatesTo follows the new MessageID.
  DeliverParams again = params;
  again.messageId = "urn:uuid:" + DeliverParams::NewUuid();
  const Reply second = Post(DeliverRequest(again));
  EXPECT_EQ(XPathText(second.body, "/env:Envelope/env:Body/smd:deliverResponse/smd:status"), "duplicate");
  EXPECT_EQ(XPathText(second.body, "/env:Envelope/env:Header/wsa:RelatesTo"), again.messageId);
  // The duplicate leaves the stored file exactly as the first delivery wrote it.
  EXPECT_EQ(test::ReadFile(file), expected);
  // The two spaces match the log text as the server writes it.
  EXPECT_TRUE(Logged("Storing Message  " + params.invocationId));
  EXPECT_TRUE(Logged("POST /smd"));
}

TEST_F(Endpoint, AnswersMalformedAndHostileRequestsWithTheirReplies) {
  // One malformed request with the fault it must produce; an empty subcode, text or relatesTo
  // skips that check.
  struct Row {
    std::string name;
    std::string request;
    std::string path;
    std::string code;     // env:Code/env:Value
    std::string subcode;  // env:SubCode/env:Value, or the deliver-error response code's end
    std::string text;     // nse:message or the deliver-error message
    std::string relatesTo;
  };
  // Starts from default, valid parameters and applies one change, so each row differs from a good
  // request in a single field.
  auto params = [](const std::function<void(DeliverParams&)>& change) {
    DeliverParams s;
    change(s);
    return s;
  };
  // Path components in the id; if used as a file name they would escape the inbox, which the
  // checks after the loop look for.
  const DeliverParams traversal = params([](DeliverParams& s) { s.invocationId = "urn:uuid:../../x"; });
  const DeliverParams noUrn = params([](DeliverParams& s) { s.invocationId = DeliverParams::NewUuid(); });
  const DeliverParams unknown = params([](DeliverParams& s) { s.receiver = kHpioUri + "8003620000000000"; });
  const DeliverParams empty = params([](DeliverParams& s) { s.receiver = ""; });
  // The first ten characters of our own identifier, to show a prefix is not taken as a match.
  const DeliverParams partial = params([](DeliverParams& s) { s.receiver = kHpioUri + kHarbourHpio.substr(0, 10); });
  const DeliverParams http = params([](DeliverParams& s) { s.endpoint = "http://sunrise.example/trd"; });
  const DeliverParams noMetadata = params([](DeliverParams& s) { s.withMetadata = false; });
  const DeliverParams noMessageId = params([](DeliverParams& s) { s.withMessageId = false; });
  // The SOAP 1.1 envelope namespace, which the endpoint answers with a Sender fault.
  const DeliverParams soap11 = params([](DeliverParams& s) { s.envelopeNs = "http://schemas.xmlsoap.org/soap/envelope/"; });
  // An unknown header marked mustUnderstand must yield an env:MustUnderstand fault rather than a
  // delivery.
  const DeliverParams mustUnderstand = params([](DeliverParams& s) {
    s.extraHeaders = "<x:Secret xmlns:x=\"urn:x\" env:mustUnderstand=\"true\">1</x:Secret>";
  });
  const DeliverParams good;
  const std::string fault = "/smd/message/fault/";
  // Rows without a MessageID, or whose XML or envelope cannot be read, expect no RelatesTo.
  const std::vector<Row> rows = {
      {"not XML", "this is not XML", "/smd", "env:Sender", "", "", ""},
      {"SOAP 1.1", DeliverRequest(soap11), "/smd", "env:Sender", "", "", ""},
      {"no MessageID", DeliverRequest(noMessageId), "/smd", "env:Sender", "nse:badWsaMessageId", "", ""},
      {"no metadata", DeliverRequest(noMetadata), "/smd", "env:Sender", fault + "MsgConstruction/MissingNode",
       "No \"metadata\" node detected in message request", noMetadata.messageId},
      {"traversing invocation id", DeliverRequest(traversal), "/smd", "env:Sender",
       fault + "MsgConstruction/ValueNonCompliant", "\"invocationId\" value does not conform to RFC-4122",
       traversal.messageId},
      {"invocation id without urn:uuid", DeliverRequest(noUrn), "/smd", "env:Sender",
       fault + "MsgConstruction/ValueNonCompliant", "\"invocationId\" value does not conform to RFC-4122",
       noUrn.messageId},
      {"unknown receiver", DeliverRequest(unknown), "/smd", "env:Sender", fault + "MsgData/MsgIdentifier",
       "Identifier in \"receiverOrganisation\" is not known at this Endpoint", unknown.messageId},
      {"empty receiver", DeliverRequest(empty), "/smd", "env:Sender", fault + "MsgData/MsgIdentifier",
       "Identifier in \"receiverOrganisation\" is not known at this Endpoint", empty.messageId},
      {"part of our identifier", DeliverRequest(partial), "/smd", "env:Sender", fault + "MsgData/MsgIdentifier",
       "Identifier in \"receiverOrganisation\" is not known at this Endpoint", partial.messageId},
      {"http route endpoint", DeliverRequest(http), "/smd", "env:Sender", "nse:badlyFormedMsg",
       "routeRecord missing Response Endpoint", http.messageId},
      {"unsigned request on a /WSS path", DeliverRequest(good), "/smd/wss", "env:Sender", "", "", ""},
      {"must-understand header", DeliverRequest(mustUnderstand), "/smd", "env:MustUnderstand", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = Post(row.request, row.path);
    ASSERT_EQ(reply.error, "");
    // Faults are still answered with HTTP 200; the fault lives in the SOAP body.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(XPathText(reply.body, "/env:Envelope/env:Body/env:Fault/env:Code/env:Value"), row.code)
        << reply.body;
    // Subcodes beginning "nse:" are SOAP SubCode values; any other subcode is matched against the
    // end of the deliver-error response code.
    if (StartsText(row.subcode, "nse:")) {
      EXPECT_EQ(XPathText(reply.body, "//env:Fault/env:Code/env:SubCode/env:Value"), row.subcode);
    } else if (!row.subcode.empty()) {
      // For example, a response code ending in "/smd/message/fault/MsgData/MsgIdentifier" matches
      // that row's subcode.
      const std::string code = XPathText(reply.body, "//smd:deliverError/smd:deliveryResponse/trsp:responseCode");
      // Strictly longer, so the expected path must be preceded by something and not be the whole
      // code.
      EXPECT_TRUE(code.size() > row.subcode.size() &&
                  code.compare(code.size() - row.subcode.size(), row.subcode.size(), row.subcode) == 0)
          << code;
      EXPECT_EQ(XPathText(reply.body, "//smd:deliverError/smd:deliveryResponse/trsp:responseClass"), "Error");
    }
    if (!row.text.empty()) {
      // The message may appear either as a SOAP fault detail or inside the deliver-error response.
      EXPECT_TRUE(XPathText(reply.body, "//nse:message") == row.text ||
                  XPathText(reply.body, "//trsp:message") == row.text)
          << reply.body;
    }
    if (!row.relatesTo.empty()) {
      EXPECT_EQ(XPathText(reply.body, "/env:Envelope/env:Header/wsa:RelatesTo"), row.relatesTo);
    }
    ExpectSchemaValid(reply.body);
  }
  // Nothing was stored, and nothing appeared beside the inbox.
  EXPECT_TRUE(FilesIn(Inbox()).empty());
  // "../../x" taken from the inbox folder would land in one of these places.
  EXPECT_FALSE(fs::exists(home.Mailbox() + "inbox/x.xml"));
  EXPECT_FALSE(fs::exists(home.Mailbox() + "x.xml"));
  EXPECT_FALSE(fs::exists(home.path() + "x.xml"));
}

// Deliver requests whose parse would cost far more than their size are
// refused as faulty XML, before their tree is built, and the endpoint goes
// on serving.
TEST_F(Endpoint, RefusesRequestsThatCostFarMoreThanTheirSize) {
  // Each attribute adds its own parse cost while the whole text stays modest in size.
  auto attributes = [] {  // one element with 40,000 attributes (some 425 KB)
    std::string text = "<ep:encryptedPayload";
    for (int i = 0; i < 40000; ++i) text += " a" + std::to_string(i) + "=\"v\"";
    return text + "/>";
  };
  auto emptyElements = [] {  // 8 MB of empty elements
    std::string text = "<ep:encryptedPayload>";
    // 8u << 20 is 8,388,608 bytes; reserving once avoids repeated growth while some two million
    // four-byte "<a/>" elements are appended.
    text.reserve(8u << 20);
    while (text.size() < (8u << 20)) text += "<a/>";
    return text + "</ep:encryptedPayload>";
  };
  // 250 levels × 300 prefixes gives 75,000 declarations, each also used by an attribute.
  auto namespaces = [] {  // nested 250 deep, each declaring and using 300 prefixes
    std::string open, close;
    for (int d = 0; d < 250; ++d) {
      const std::string level = "p" + std::to_string(d) + "_";
      open += "<" + level + "0:e";
      for (int i = 0; i < 300; ++i) open += " xmlns:" + level + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
      for (int i = 0; i < 300; ++i) open += " " + level + std::to_string(i) + ":a=\"\"";
      open += ">";
      // Closing tags are prepended so that they close in reverse order of opening.
      close = "</" + level + "0:e>" + close;
    }
    return open + close;
  };
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"40,000 attributes on one element", attributes()},
      {"8 MB of empty elements", emptyElements()},
      {"250 nested elements each declaring and using 300 prefixes", namespaces()},
  };
  for (const auto& [name, payload] : rows) {
    SCOPED_TRACE(name);
    DeliverParams params;
    params.payload = payload;
    // Steady clock, so the measurement is unaffected by wall-clock changes.
    const auto started = std::chrono::steady_clock::now();
    const Reply reply = Post(DeliverRequest(params));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(XPathText(reply.body, "/env:Envelope/env:Body/env:Fault/env:Code/env:Value"), "env:Sender");
    // Only the first 2000 characters are printed on failure, to keep the output readable.
    EXPECT_NE(reply.body.find("No SOAP Envelope node detected or Faulty XML Construction"), std::string::npos)
        << reply.body.substr(0, 2000);
    EXPECT_LT(seconds, 10.0);  // a hang, not a speed figure: see bench_bombs
  }
  // After all three refusals nothing was stored, and a normal delivery is still answered "ok".
  EXPECT_TRUE(FilesIn(Inbox()).empty());
  const DeliverParams good;
  const Reply reply = Post(DeliverRequest(good));
  EXPECT_EQ(XPathText(reply.body, "/env:Envelope/env:Body/smd:deliverResponse/smd:status"), "ok") << reply.body;
}

// Only the envelope's Body is signed: a deliver element ahead of it (in a
// header block or a comment) never decides receiver or invocation id.
TEST_F(Endpoint, ReadsTheDeliveryFromTheBodyOnly) {
  // A complete deliver element with an unknown receiver and its own invocation id, to be smuggled
  // ahead of the Body.
  DeliverParams forgedParams;
  forgedParams.invocationId = "urn:uuid:" + DeliverParams::NewUuid();
  forgedParams.receiver = kHpioUri + "8003620000000000";
  const std::string forgedRequest = DeliverRequest(forgedParams);
  // The cut runs from the opening tag to the end of the closing tag, which is why the closing
  // tag's length is added.
  const size_t from = forgedRequest.find("<smd:deliver");
  const size_t to = forgedRequest.find("</smd:deliver>") + std::string("</smd:deliver>").size();
  const std::string forged = forgedRequest.substr(from, to - from);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"header block", "<x:Relay xmlns:x=\"urn:x\">" + forged + "</x:Relay>"},
      {"comment", "<!-- " + forged + " -->"},
  };
  // With the forged element in either place, the real Body's delivery is stored and the forged id
  // never is.
  for (const auto& [name, header] : rows) {
    SCOPED_TRACE(name);
    DeliverParams params;
    params.extraHeaders = header;
    const Reply reply = Post(DeliverRequest(params));
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(XPathText(reply.body, "/env:Envelope/env:Body/smd:deliverResponse/smd:status"), "ok") << reply.body;
    EXPECT_TRUE(FileExists(Inbox() + params.invocationId.substr(9) + ".xml"));
    EXPECT_FALSE(FileExists(Inbox() + forgedParams.invocationId.substr(9) + ".xml"));
  }
  // Exactly one file per row: nothing from the forged element was stored.
  EXPECT_EQ(FilesIn(Inbox()).size(), rows.size());
}

// The same kind of request as the unsigned "/smd/wss" table row, which gave a fault; once signed
// it is stored.
TEST_F(Endpoint, StoresASignedRequestOnAWssPath) {
  const std::string wsse = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
  DeliverParams params;
  // An empty Security header, which SignXML is given as one of the parts to sign.
  params.extraHeaders = "<wsse:Security xmlns:wsse=\"" + wsse + "\"/>";
  const TvlCertificate& signer = test::TestPkiCertificate("sunrise.sign.p12");
  // Each signed part is named as a local name followed by its namespace: the Security header, the
  // SOAP 1.2 Body and the WS-Addressing To.
  const std::string signedRequest =
      SignXML(DeliverRequest(params), signer.cert.get(), signer.key.get(),
              {"Security " + wsse, "Body http://www.w3.org/2003/05/soap-envelope",
               "To http://www.w3.org/2005/08/addressing"});
  // The signed output must begin with markup, with nothing ahead of the document.
  ASSERT_EQ(signedRequest.rfind("<", 0), 0u) << signedRequest;
  // Upper-case path: it is taken as a /WSS path like the lower-case one in the table.
  const Reply reply = Post(signedRequest, "/SMD/WSS");
  EXPECT_EQ(XPathText(reply.body, "/env:Envelope/env:Body/smd:deliverResponse/smd:status"), "ok") << reply.body;
  EXPECT_TRUE(FileExists(Inbox() + params.invocationId.substr(9) + ".xml"));
}

TEST_F(Endpoint, ConcurrentDeliveriesAreStoredWholeAndOnce) {
  constexpr int kDistinct = 20;
  std::vector<DeliverParams> requests(kDistinct);
  // A payload of some size, so that writes take a while.
  for (DeliverParams& s : requests) s.payload = "<ep:encryptedPayload>" + std::string(200000, 'A') + "</ep:encryptedPayload>";
  // Sized up front so each thread writes only its own slot and the vector is never resized while
  // the threads run.
  std::vector<Reply> replies(kDistinct + 2);
  DeliverParams same;
  std::vector<std::thread> threads;
  for (int i = 0; i < kDistinct; ++i) {
    // i is captured by value so each thread keeps its own index.
    threads.emplace_back([&, i] { replies[static_cast<size_t>(i)] = Post(DeliverRequest(requests[static_cast<size_t>(i)])); });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Both copies share one invocation id with different MessageIDs, so the two threads race to
      // store the same delivery.
      DeliverParams copy = same;
      copy.messageId = "urn:uuid:" + DeliverParams::NewUuid();
      replies[static_cast<size_t>(kDistinct + i)] = Post(DeliverRequest(copy));
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kDistinct; ++i) {
    const Reply& r = replies[static_cast<size_t>(i)];
    EXPECT_EQ(XPathText(r.body, "/env:Envelope/env:Body/smd:deliverResponse/smd:status"), "ok") << r.error << r.body;
    const std::string file = Inbox() + requests[static_cast<size_t>(i)].invocationId.substr(9) + ".xml";
    const std::string request = DeliverRequest(requests[static_cast<size_t>(i)]);
    // Storing turns each LF into CR LF, so a whole file is the request size plus its LF count; a
    // file cut short fails this.
    EXPECT_EQ(test::ReadFile(file).size(), request.size() + static_cast<size_t>(std::count(request.begin(), request.end(), '\n')));
  }
  std::multiset<std::string> statuses;
  for (int i = 0; i < 2; ++i) {
    statuses.insert(XPathText(replies[static_cast<size_t>(kDistinct + i)].body,
                              "/env:Envelope/env:Body/smd:deliverResponse/smd:status"));
  }
  // A multiset ignores which thread won: exactly one "ok" and one "duplicate".
  EXPECT_EQ(statuses, (std::multiset<std::string>{"duplicate", "ok"}));
  // 20 distinct deliveries plus the one shared delivery make 21 files.
  EXPECT_EQ(FilesIn(Inbox()).size(), static_cast<size_t>(kDistinct + 1));  // no hidden leftovers either
}

// ---------------------------------------------------------------------------
// Construction

TEST(EndpointConstruction, RefusesProfilesThatMayNotRunAServer) {
  ServerHome home;
  // A profile whose TLS and signing certificates are gone.
  fs::remove(home.path() + "certs/harbour@velora.test.tls.p12");
  fs::remove(home.path() + "certs/harbour@velora.test.sign.p12");
  // Both spellings are refused as the default profile, whose check comes before the certificate
  // check.
  struct Row {
    std::string profile, message;
  } rows[] = {
      {"default", "The Default Profile is not permitted to run the Web server."},
      {"DEFAULT.yri", "The Default Profile is not permitted to run the Web server."},
      {"harbour", "No TLS or Signing certificate installed for Profile harbour"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.profile);
    // Construction must throw; returning normally is recorded as a failure.
    try {
      TvlHTTPSServer server(0, home.path(), row.profile);
      ADD_FAILURE() << "created";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
  TVLSMDServerManager manager;
  // The refusal surfaces from AddServer, and the count stays zero, so the manager keeps no server.
  EXPECT_THROW(manager.AddServer(std::make_unique<TVLWebServer>(std::vector<std::string>{
                   "ProfileName=default", "ProfileFolder=" + home.path()})),
               std::runtime_error);
  EXPECT_EQ(manager.Count(), 0);
}

TEST(EndpointConstruction, RefusesToRunWithoutItsTemplates) {
  ServerHome home;
  // One template file is removed, so loading the interfaces fails.
  fs::remove(home.path() + "vlInterfaces/SealedMessageDelivery-deliver-deliverOutMsg.txt");
  EXPECT_THROW(svrLoadInterfaces(), std::runtime_error);
  try {
    TvlHTTPSServer server(0, home.path(), "harbour");
    ADD_FAILURE() << "created";
  } catch (const std::exception& e) {
    // The refusal names the missing templates and also carries 1101.
    EXPECT_NE(std::string(e.what()).find("message templates are not loaded"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("1101"), std::string::npos) << e.what();
  }
}

TEST(EndpointConstruction, ReadsTheRequestLimitFromTheSettings) {
  test::TempDir dir;
  // With no settings file, the limit is 64 MiB, that is 67,108,864 bytes.
  EXPECT_EQ(LoadEndpointSettings(dir.path()).MaxRequestBody, 64ull << 20);
  test::WriteFile(dir.file("velora.settings"), "ServerMaxRequestMB=2\r\n");
  // 2 MB becomes 2ull << 20, that is 2,097,152 bytes.
  EXPECT_EQ(LoadEndpointSettings(dir.path()).MaxRequestBody, 2ull << 20);
  test::WriteFile(dir.file("velora.settings"), "ServerMaxRequestMB=lots\r\n");
  // A value that is not a number falls back to the 64 MiB default instead of failing.
  EXPECT_EQ(LoadEndpointSettings(dir.path()).MaxRequestBody, 64ull << 20);
}

}  // namespace
}  // namespace velora::servertest
