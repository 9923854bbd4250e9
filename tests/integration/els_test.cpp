// Finding recipients at the Endpoint Location Service over real TLS on
// loopback: the ELS double (tools/elsdouble) checks our client certificate,
// the WS-Addressing headers and every request Body against the published
// schemas; the scriptable SMD peer receives and opens what is delivered.
#include <gtest/gtest.h>

#include <fstream>

#include "../../tools/elsdouble/elsdouble_process.h"
#include "../client/sending_fixture.h"
#include "client/els.h"
#include "client/sending.h"
#include "identity/certreport.h"
#include "pki/testpki.h"

namespace velora {
namespace {

using test::ElsDoubleProcess;

// The receiver's HPI-O from the sending fixture, the one every lookup asks the ELS for; kHarbour,
// the sender's, serves as a foreign target and as the organisation that publishes.
const std::string kSunrise = test::kReceiverHpio;
const std::string kHarbour = test::kSenderHpio;

// Sets name=value in the velora.settings of the start folder (other lines kept).
void SetSetting(const std::string& home, const std::string& name, const std::string& value) {
  const std::string settings = home + "velora.settings";
  std::string text;
  // Every empty line and every line that begins with name= is dropped and the new pair appended,
  // so repeated calls leave one entry: "A=1\r\nB=2" with B set to 3 gives "A=1\r\nB=3\r\n". The =
  // in the prefix keeps a longer name such as ExchangeTimeoutX from being removed.
  for (const std::string& line : SplitLines(FileExists(settings) ? ReadFileBytes(settings) : std::string())) {
    if (!line.empty() && !StartsText(line, name + "=")) text += line + "\r\n";
  }
  test::WriteFile(settings, text + name + "=" + value + "\r\n");
}

// The note file in the discovered record's folder, named .els-wait- plus the HPI-O; the
// unreachable-ELS test expects it after lookups that got no usable answer.
std::string WaitNote(const std::string& record, const std::string& hpio) {
  return std::filesystem::path(record).parent_path().string() + "/.els-wait-" + hpio;
}

// A JSON string literal.
std::string Json(const std::string& text) {
  // Only a quote or a backslash gets a backslash; LF becomes \n and CR is dropped, so a PEM with
  // CRLF lines such as "A\r\nB" is written as "A\nB". Other control characters are copied as they
  // are.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') continue;
    out += c;
  }
  return out + "\"";
}

// The store entry of a deliver interaction of HPI-O hpio.
std::string StoreEntry(const std::string& hpio, const std::string& endpoint, const std::string& pem,
                       const std::string& category = test::kHL7Category) {
  // Target and provider are both ElsTarget(hpio), and the single certRef carries the
  // key-encipherment use and the PEM type with pem as its value. That value is the certificate
  // text, or a URL the double serves in the fetch test.
  return "{\"target\": " + Json(ElsTarget(hpio)) + ", \"serviceCategory\": " + Json(category) +
         ", \"serviceInterface\": " + Json(kElsDeliverInterface) + ", \"serviceEndpoint\": " + Json(endpoint) +
         ", \"serviceProvider\": " + Json(ElsTarget(hpio)) + ", \"certRef\": [{\"use\": " + Json(kElsKeyEncipherUse) +
         ", \"type\": " + Json(kElsPemCertType) + ", \"value\": " + Json(pem) + "}]}";
}

// Only the fault is set here; StartEls fills in the PKI folder, store and record file, overwriting
// whatever the caller gave for them.
ElsDoubleProcess::Options WithFault(const std::string& fault) {
  ElsDoubleProcess::Options options;
  options.fault = fault;
  return options;
}

// Only certOverride is set, to a PEM file; the refusal cases pass files whose HPI-O, validity or
// issuer is wrong and expect the lookup refused for that reason.
ElsDoubleProcess::Options WithCertificate(const std::string& pemFile) {
  ElsDoubleProcess::Options options;
  options.certOverride = pemFile;
  return options;
}

// The search resumes one byte after each hit, so overlapping hits count: Count("aaa", "aa") is 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ElsResolution : public test::SendingNode {
 protected:
  void SetUp() override {
    test::SendingNode::SetUp();
    SetSetting(home.path(), "AllowPrivateEndpoints", "on");
    store = home.path() + "els.json";
    recordFile = home.path() + "els.requests";
    sunrisePem = ReadFileBytes(pki + "sunrise.enc.pem");
  }

  // Entries are joined with ",\n" into one JSON array, so an empty list writes "[]". Tests rewrite
  // the store while the double runs and expect the next lookup to see the new entries.
  void WriteStore(const std::vector<std::string>& entries) {
    std::string json = "[";
    for (size_t i = 0; i < entries.size(); ++i) json += (i ? ",\n" : "") + entries[i];
    test::WriteFile(store, json + "]");
  }

  // Starts the double; false (and the test skipped or failed) when it does not run.
  bool StartEls(ElsDoubleProcess::Options options = {}) {
    options.pkiDir = pki;
    options.store = store;
    options.recordFile = recordFile;
    // A fresh process object replaces any earlier one, so els is set even after a failed start and
    // the skip macro can read its Error and SkipReason.
    els = std::make_unique<ElsDoubleProcess>();
    const bool started = els->Start(options, home.path() + "els.stderr");
    // A start that fails with a skip reason adds no failure, leaving the macro to skip the test.
    if (!started && els->SkipReason().empty()) ADD_FAILURE() << els->Error();
    if (started) {
      // The ELS URL goes into the profile's ACI only after a successful start, since it is read
      // from the running double.
      Profile().ACI->updateProperty(kElsServiceURLProperty, els->Url());
      profile.reset();  // reopened with the URL
    }
    return started;
  }

  // Empty when the double has recorded nothing, which is what the hand-added-record test compares
  // against.
  std::string Requests() { return FileExists(recordFile) ? ReadFileBytes(recordFile) : std::string(); }

  // Every request the double received passed its schema and WS-Addressing checks.
  void ExpectAllRequestsValid() {
    for (const std::string& line : SplitLines(Requests())) {
      // Empty lines and GET requests, such as the certificate fetches from /files/, are skipped;
      // every other recorded request must say both schema valid and wsa ok.
      if (line.empty() || line.find("\"operation\": \"GET\"") != std::string::npos) continue;
      EXPECT_NE(line.find("\"schema\": \"valid\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"wsa\": \"ok\""), std::string::npos) << line;
    }
  }

  // One run of the sending steps; returns the log.
  std::string RunSender() {
    EventLoop loop;
    std::string log;
    // Log lines from the sender are gathered into one text, returned so each expectation can print
    // it.
    TvlSender sender(Profile(), &trust, *templates, loop, [&log](const std::string& line) { log += line + "\n"; });
    sender.socketTimeout = std::chrono::milliseconds(4000);
    // One pass of the sending steps; the loop then runs until the sender is idle, giving up after
    // 30 s with a failure, and the log is returned either way.
    sender.RunOnce();
    EXPECT_TRUE(loop.RunUntil([&] { return sender.Idle(); }, std::chrono::seconds(30))) << log;
    return log;
  }

  std::string DiscoveredValue(const std::string& name) {
    // The discovered record for Sunrise is read from disk on each call, so values written by the
    // sender or by SetDiscoveredValue are seen; a cleared flag reads as "", as the refresh test
    // expects.
    TVeloraClientInformationFile aci(nullptr, DiscoveredRecordFile(Profile(), kSunrise));
    aci.Load();
    return aci.Values(name);
  }

  void SetDiscoveredValue(const std::string& name, const std::string& value) {
    const std::string file = DiscoveredRecordFile(Profile(), kSunrise);
    TVeloraClientInformationFile aci(nullptr, file);
    // VeloraFolder is set before Load and the record saved back to the same file; the tests use
    // this to age ELS.LookupTime so the next send looks the organisation up again.
    aci.VeloraFolder = home.path();
    aci.Load();
    aci.SetValues(name, value);
    aci.Save(true, file, false);
  }

  std::string store;
  std::string recordFile;
  std::string sunrisePem;
  std::unique_ptr<ElsDoubleProcess> els;
};

// StartEls always creates els, so the macro can read it: an error means a failure was already
// added and the test returns; otherwise the test is skipped. Inside a loop the return leaves the
// whole test.
#define START_ELS_OR_SKIP(...)                                                         \
  if (!StartEls(__VA_ARGS__)) {                                                        \
    if (!els->Error().empty()) return;                                                 \
    GTEST_SKIP() << "ELS double cannot run here: " << els->SkipReason();               \
  }

TEST_F(ElsResolution, LookupWritesADiscoveredRecordAndTheDocumentIsDelivered) {
  test::SmdPeer peer(pki, home.path() + "peer/", "ok");
  // Each peer test is skipped when the SMD peer reports something missing.
  if (!peer.missing().empty()) GTEST_SKIP() << "missing " << peer.missing();
  WriteStore({StoreEntry(kSunrise, peer.url(), sunrisePem)});
  START_ELS_OR_SKIP();
  const std::string document = test::HL7Result();
  const std::string path = Drop(kSunrise + "_result.hl7", document);

  const std::string log = RunSender();

  EXPECT_FALSE(FileExists(path)) << log;
  EXPECT_EQ(peer.Recorded(1, "document"), document) << log;
  EXPECT_NE(peer.Recorded(1, "check").find("payload=ok"), std::string::npos);
  EXPECT_EQ(DiscoveredValue("ELS.Discovered"), "1");
  EXPECT_EQ(DiscoveredValue("URL"), peer.url());
  EXPECT_EQ(DiscoveredValue("ORG.HPIO"), kSunrise);
  EXPECT_EQ(DiscoveredValue("ServiceCategory1"), test::kHL7Category);
  // The lookup time has the 20-character form of the aged value used elsewhere,
  // "2020-01-01T00:00:00Z".
  EXPECT_EQ(DiscoveredValue("ELS.LookupTime").size(), 20u);
  // One lookup is one listInteractions request, and it carries Sunrise's ELS target.
  EXPECT_EQ(Count(Requests(), "listInteractions"), 1u);
  EXPECT_NE(Requests().find("\"target\": \"" + ElsTarget(kSunrise) + "\""), std::string::npos);
  ExpectAllRequestsValid();

  // A second document within the cache age goes without a lookup.
  Drop(kSunrise + "_second.hl7", document);
  RunSender();
  EXPECT_EQ(Count(Requests(), "listInteractions"), 1u);
  EXPECT_FALSE(peer.Recorded(2, "document").empty());
}

TEST_F(ElsResolution, AHandAddedRecordWinsOverTheEls) {
  test::SmdPeer peer(pki, home.path() + "peer/", "ok");
  if (!peer.missing().empty()) GTEST_SKIP() << "missing " << peer.missing();
  // The ELS would point to port 9 on loopback, so only the hand-added record can reach the peer.
  WriteStore({StoreEntry(kSunrise, "https://127.0.0.1:9/elsewhere", sunrisePem)});
  START_ELS_OR_SKIP();
  AddReceiver(peer.url());  // lab@sunrise.example, ORG.HPIO of Sunrise
  const std::string path = Drop(kSunrise + "_result.hl7", test::HL7Result());

  const std::string log = RunSender();

  EXPECT_FALSE(FileExists(path)) << log;
  EXPECT_FALSE(peer.Recorded(1, "document").empty()) << log;
  EXPECT_EQ(Requests(), "");  // the ELS was not asked
  EXPECT_FALSE(FileExists(DiscoveredRecordFile(Profile(), kSunrise)));
  // Asking on purpose leaves the hand-made record alone as well.
  const TElsResolved discovered = DiscoverRecipient(kSunrise, {test::kHL7Category}, Profile(), trust);
  EXPECT_EQ(discovered.state, TElsResolution::Found);
  EXPECT_NE(discovered.record.find("lab@sunrise.example.aci"), std::string::npos);
  EXPECT_FALSE(FileExists(DiscoveredRecordFile(Profile(), kSunrise)));
}

TEST_F(ElsResolution, RefreshedAfterTheCacheAgeAndAfterAnEndpointFailure) {
  test::SmdPeer peer(pki, home.path() + "peer/", "ok");
  if (!peer.missing().empty()) GTEST_SKIP() << "missing " << peer.missing();
  // First the ELS points to an endpoint where nothing listens.
  WriteStore({StoreEntry(kSunrise, "https://127.0.0.1:9/smd", sunrisePem)});
  START_ELS_OR_SKIP();
  Drop(kSunrise + "_first.hl7", test::HL7Result());
  std::string log = RunSender();
  EXPECT_EQ(Count(Requests(), "listInteractions"), 1u);
  // ELS.Refresh is 1 once the delivery to the discovered endpoint fails, so the next document
  // brings a second lookup even within the cache age.
  EXPECT_EQ(DiscoveredValue("ELS.Refresh"), "1") << log;  // the delivery failed
  EXPECT_EQ(Records().size(), 1u);                        // and the message waits for its next attempt

  // The organisation moved: the next document looks it up once more.
  WriteStore({StoreEntry(kSunrise, peer.url(), sunrisePem)});
  const std::string second = Drop(kSunrise + "_second.hl7", test::HL7Result());
  log = RunSender();
  // The refreshed lookup is the second request; it replaces the URL with the peer's and clears
  // ELS.Refresh.
  EXPECT_EQ(Count(Requests(), "listInteractions"), 2u) << log;
  EXPECT_EQ(DiscoveredValue("URL"), peer.url());
  EXPECT_EQ(DiscoveredValue("ELS.Refresh"), "");
  EXPECT_FALSE(FileExists(second)) << log;
  EXPECT_FALSE(peer.Recorded(1, "document").empty()) << log;

  // A record older than ELSCacheHours is looked up again.
  SetDiscoveredValue("ELS.LookupTime", "2020-01-01T00:00:00Z");
  Drop(kSunrise + "_third.hl7", test::HL7Result());
  log = RunSender();
  EXPECT_EQ(Count(Requests(), "listInteractions"), 3u) << log;
  // The new lookup rewrites the lookup time, so the aged value is gone.
  EXPECT_NE(DiscoveredValue("ELS.LookupTime"), "2020-01-01T00:00:00Z");
  ExpectAllRequestsValid();
}

TEST_F(ElsResolution, AnUnknownTargetMakesTheDocumentUndeliverable) {
  // The store knows only Harbour, so the lookup for Sunrise ends in the unknown-target error and
  // the document moves to the undeliverable subfolder of the outbound folder.
  WriteStore({StoreEntry(kHarbour, "https://127.0.0.1:9/smd", ReadFileBytes(pki + "harbour.enc.pem"))});
  START_ELS_OR_SKIP();
  const std::string path = Drop(kSunrise + "_result.hl7", test::HL7Result());
  const std::string log = RunSender();
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(FileExists(OutboundFolder(Profile()) + "undeliverable/" + kSunrise + "_result.hl7")) << log;
  EXPECT_NE(log.find(kElsUnknownTarget), std::string::npos) << log;
  EXPECT_NE(Requests().find("lookupError"), std::string::npos);
}

TEST_F(ElsResolution, AnUnreachableElsUsesTheCachedRecordElseTheDocumentWaits) {
  test::SmdPeer peer(pki, home.path() + "peer/", "ok");
  if (!peer.missing().empty()) GTEST_SKIP() << "missing " << peer.missing();
  WriteStore({StoreEntry(kSunrise, peer.url(), sunrisePem)});
  // With the dropped fault the double records the request but the lookup ends in a wait, since no
  // record exists yet.
  START_ELS_OR_SKIP(WithFault("dropped"));

  // Without a record: the document waits in the outbound folder.
  const std::string first = Drop(kSunrise + "_result.hl7", test::HL7Result());
  std::string log = RunSender();
  EXPECT_TRUE(FileExists(first)) << log;
  EXPECT_NE(log.find("waits for its recipient"), std::string::npos) << log;
  EXPECT_EQ(Count(Requests(), "listInteractions"), 1u);
  // ... and the ELS is not asked again before the retry interval.
  log = RunSender();
  EXPECT_TRUE(FileExists(first));
  EXPECT_EQ(Count(Requests(), "listInteractions"), 1u) << log;

  // With an old discovered record: it is used.
  els.reset();
  EXPECT_TRUE(FileExists(WaitNote(DiscoveredRecordFile(Profile(), kSunrise), kSunrise)));
  START_ELS_OR_SKIP();
  // A working double first writes a discovered record; it is then aged past the cache hours and
  // the double restarted with a standard error fault, so the send uses the stale record and logs
  // the ELS error.
  TElsResolved discovered = DiscoverRecipient(kSunrise, {test::kHL7Category}, Profile(), trust);
  ASSERT_EQ(discovered.state, TElsResolution::Found) << discovered.reason;
  SetDiscoveredValue("ELS.LookupTime", "2020-01-01T00:00:00Z");
  els.reset();
  START_ELS_OR_SKIP(WithFault("standard-error"));
  log = RunSender();
  EXPECT_FALSE(FileExists(first)) << log;
  EXPECT_NE(log.find("serviceTemporaryUnavailable"), std::string::npos) << log;
  EXPECT_FALSE(peer.Recorded(1, "document").empty()) << log;
}

TEST_F(ElsResolution, ASlowElsIsGivenUpAtTheExchangeDeadline) {
  // The exchange deadline of 2 s is far below the double's 30 s delay, so the lookup ends as a
  // wait with no record written.
  SetSetting(home.path(), "ExchangeTimeout", "2");
  WriteStore({StoreEntry(kSunrise, "https://127.0.0.1:9/smd", sunrisePem)});
  ElsDoubleProcess::Options options = WithFault("slow");
  options.slowSeconds = 30;
  START_ELS_OR_SKIP(options);
  const TElsResolved r = DiscoverRecipient(kSunrise, {test::kHL7Category}, Profile(), trust);
  EXPECT_EQ(r.state, TElsResolution::Wait);
  EXPECT_NE(r.reason.find("did not finish within"), std::string::npos) << r.reason;
  EXPECT_FALSE(FileExists(DiscoveredRecordFile(Profile(), kSunrise)));
}

TEST_F(ElsResolution, EachBadInteractionIsRefusedWithItsReason) {
  // Certificates made for the cases: Sunrise's HPI-O, expired; and one from
  // a CA nobody trusts.
  CertParams expired;
  expired.commonName = "Sunrise Pathology " + kSunrise;
  expired.keyUsage = {"keyEncipherment", "dataEncipherment"};
  expired.validFromDays = -30;
  expired.validToDays = -1;
  const KeyAndCert expiredCert = MakeCertificate(expired, &test::TestPkiCA());
  WriteCertificatePEM(home.path() + "expired.pem", expiredCert.cert.get());
  CertParams rogueCa;
  rogueCa.commonName = "Rogue CA";
  rogueCa.ca = true;
  rogueCa.keyUsage = {"keyCertSign", "cRLSign"};
  // Self-signed, as no issuer is given; untrusted copies the expired parameters but is valid from
  // a day ago for 30 days and is signed by this CA.
  const KeyAndCert rogue = MakeCertificate(rogueCa, nullptr);
  CertParams untrusted = expired;
  untrusted.validFromDays = -1;
  untrusted.validToDays = 30;
  const KeyAndCert untrustedCert = MakeCertificate(untrusted, &rogue);
  WriteCertificatePEM(home.path() + "untrusted.pem", untrustedCert.cert.get());

  struct Case {
    const char* name;
    ElsDoubleProcess::Options options;
    bool allowPrivate;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"foreign HPI-O", WithCertificate(pki + "harbour.enc.pem"), true, "belongs to HPI-O " + kHarbour},
      {"expired", WithCertificate(home.path() + "expired.pem"), true, "expired or not yet valid"},
      {"untrusted", WithCertificate(home.path() + "untrusted.pem"), true, "does not chain to a certificate of trust"},
      {"http endpoint", WithFault("http-endpoint"), true, "is not an https:// address"},
      {"private address", WithFault("none"), false, "loopback, link-local or private"},
  };
  WriteStore({StoreEntry(kSunrise, "https://127.0.0.1:9/smd", sunrisePem)});
  // Each case sets the setting before starting its own double and stops it at the end, and none
  // may leave a discovered record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSetting(home.path(), "AllowPrivateEndpoints", c.allowPrivate ? "on" : "off");
    START_ELS_OR_SKIP(c.options);
    const TElsResolved r = DiscoverRecipient(kSunrise, {test::kHL7Category}, Profile(), trust);
    EXPECT_EQ(r.state, TElsResolution::Undeliverable);
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    EXPECT_FALSE(FileExists(DiscoveredRecordFile(Profile(), kSunrise)));
    els.reset();
  }
  ExpectAllRequestsValid();
}

TEST_F(ElsResolution, ACertificateGivenByItsUrlIsFetchedOverTls) {
  ElsDoubleProcess::Options options;
  options.files = pki;  // the double serves the test PKI's certificates
  WriteStore({});
  START_ELS_OR_SKIP(options);
  struct Case {
    std::string file;
    bool usable;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"sunrise.enc.pem", true, ""},
      {"missing.pem", false, "could not be fetched: HTTP status 404"},
      {"harbour.enc.pem", false, "belongs to HPI-O " + kHarbour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case stores a URL to the certificate instead of its text; a missing file gives HTTP 404
    // and Harbour's certificate fails the HPI-O check.
    WriteStore({StoreEntry(kSunrise, "https://127.0.0.1:9/smd", els->Url("/files/" + c.file))});
    const TElsResolved r = DiscoverRecipient(kSunrise, {test::kHL7Category}, Profile(), trust);
    EXPECT_EQ(r.state, c.usable ? TElsResolution::Found : TElsResolution::Undeliverable) << r.reason;
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
  }
  // The record carries the certificate fetched.
  TVeloraClientInformationFile aci(nullptr, DiscoveredRecordFile(Profile(), kSunrise));
  aci.Load();
  aci.LoadPublicCertificates();
  ASSERT_NE(aci.Credentials.EncryptionCertificate().Certificate(), nullptr);
  EXPECT_EQ(CertificateHPIO(aci.Credentials.EncryptionCertificate().Certificate()), kSunrise);
  ExpectAllRequestsValid();
}

TEST_F(ElsResolution, PublishAndUnpublishRoundTrip) {
  // Harbour is known to the ELS by another interaction.
  WriteStore({StoreEntry(kHarbour, "https://harbour.example/other", ReadFileBytes(pki + "harbour.enc.pem"),
                         kElsTransportResponseCategory)});
  START_ELS_OR_SKIP();
  TvlElsClient client(els->Url(), &Profile().ACI->Credentials, &trust);
  TElsInteraction own;
  own.target = ElsTarget(kHarbour);
  own.serviceCategory = test::kHL7Category;
  own.serviceInterface = kElsDeliverInterface;
  own.serviceEndpoint = "https://harbour.example/smd";
  own.serviceProvider = ElsTarget(kHarbour);
  own.certRefs.push_back({kElsKeyEncipherUse, kElsPemCertType, ReadFileBytes(pki + "harbour.enc.pem")});

  struct Step {
    const char* what;
    std::function<TElsReply()> call;
    std::string returnCode;
    // -1 means the step checks no validity; the validate steps expect an empty return code.
    int isValid;  // -1: not asked
  };
  // The order matters: each step finds the store as the one before left it, so the second add
  // meets a duplicate and the second remove finds nothing.
  const std::vector<Step> steps = {
      {"add", [&] { return client.AddInteraction(own); }, "ok", -1},
      {"validate", [&] { return client.ValidateInteraction(own); }, "", 1},
      {"add again", [&] { return client.AddInteraction(own); }, "duplicate", -1},
      {"remove", [&] { return client.RemoveInteraction(own); }, "ok", -1},
      {"validate removed", [&] { return client.ValidateInteraction(own); }, "", 0},
      {"remove again", [&] { return client.RemoveInteraction(own); }, "notFound", -1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const TElsReply reply = step.call();
    // Each step, duplicate and notFound included, must be an Ok reply; only the return code
    // carries the outcome.
    ASSERT_EQ(reply.status, TElsStatus::Ok) << reply.text;
    EXPECT_EQ(reply.returnCode, step.returnCode);
    if (step.isValid >= 0) {
      EXPECT_EQ(reply.isValid, step.isValid == 1);
    }
    if (std::string(step.what) == "add") {
      // After the add, the double's store file holds the new endpoint.
      EXPECT_NE(ReadFileBytes(store).find("https://harbour.example/smd"), std::string::npos);
    }
  }
  // Another organisation's interaction is not ours to publish.
  TElsInteraction foreign = own;
  foreign.target = ElsTarget(kSunrise);
  // A target of another HPI-O than the one whose credentials the client holds is refused with a
  // notAuthorised fault.
  const TElsReply refused = client.AddInteraction(foreign);
  EXPECT_EQ(refused.status, TElsStatus::Fault);
  EXPECT_EQ(refused.code, "notAuthorised");
  // Every call is recorded once: six steps plus the refused add give seven operations.
  EXPECT_EQ(Count(Requests(), "\"operation\""), steps.size() + 1);
  ExpectAllRequestsValid();
}

}  // namespace
}  // namespace velora
