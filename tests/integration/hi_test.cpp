// HPI-O look-ups over real TLS against the HI Service double, which checks
// our client certificate, verifies the request's signature with its own XML
// security tool and validates the request against the published schemas:
// every scripted reply, a refused tampered request, an endpoint that is
// closed or silent, and the revocation rule.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <algorithm>
#include <iterator>
#include <optional>

#include "../../tools/hidouble/hidouble_process.h"
#include "app/controller.h"
#include "app/installdata.h"
#include "client/hilookup.h"
#include "client/hiresponse.h"
#include "common/constants.h"
#include "identity/teststart.h"
#include "net/soapclient.h"
#include "support.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

const std::string kSunrise = "8003621234567892";
const std::string kHarbour = "8003629900000015";

// A start folder with the Sunrise organisation, its node started as the
// window starts it, and a look-up wired to it.
class HILookupOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDefaultData(home_.path());
    MakeTestStartFolder(home_.path(), DefaultTestOrganisations()[0], test::SharedTestPki());
    controller_ = std::make_unique<TfrmVLClient>(loop_, TvlFrontEnd{});
    controller_->FormCreate();
    ASSERT_NE(controller_->Profiles().SelectProfileByName("sunrise"), nullptr);
    ASSERT_NE(controller_->InterfacesConfig(), nullptr);
    response_ = std::make_unique<tmarloAHIDResponse>(controller_->hilogger());
    THILookupCallbacks callbacks;
    callbacks.onDone = [this](const THILookupResult& result) { done_ = result; };
    callbacks.onLog = [this](const std::string& line) { log_ += line + "\n"; };
    lookup_ = std::make_unique<TvlHILookup>(loop_, *controller_->InterfacesConfig(), *response_, callbacks);
    TvlProfileManager& profiles = controller_->Profiles();
    profiles.SetCertCredentials();
    lookup_->setCredentials(controller_->getCredentials());
    lookup_->setTrustStore(&profiles.TrustStore());
    lookup_->setInitiatingHPIO(profiles.InitiatingHPIO());
  }

  void TearDown() override {
    lookup_.reset();
    response_.reset();
    if (controller_) controller_->FormCloseQuery();
    controller_.reset();
  }

  // Starts a double; false with the reason when it cannot run here.
  bool StartDouble(test::HiDoubleProcess& process, const std::string& scenario,
                   const std::string& hpios = "", double silentSeconds = 0) {
    test::HiDoubleProcess::Options options;
    options.pkiDir = test::SharedTestPki();
    options.scenario = scenario;
    options.hpios = hpios;
    options.recordFile = home_.path() + "double-" + scenario + ".jsonl";
    options.silentSeconds = silentSeconds;
    const bool started = process.Start(options, home_.path() + "double-" + scenario + ".err");
    EXPECT_TRUE(started || !process.SkipReason().empty()) << process.Error();
    return started;
  }

  // One look-up, run to its completion.
  THILookupResult Lookup(const std::string& url, const std::string& number, bool read,
                         std::chrono::milliseconds timeout = 5000ms, const std::string& link = "Direct") {
    done_.reset();
    lookup_->setEndpoint(url);
    lookup_->setSocketTimeout(timeout);
    lookup_->BeginSearch();
    EXPECT_TRUE(lookup_->HPIOSearch(number, link, read));
    EXPECT_TRUE(loop_.RunUntil([this] { return done_.has_value(); }, timeout * 4 + 10s)) << log_;
    return done_.value_or(THILookupResult{});
  }

  // The last log line written (the log writer flushed on demand).
  std::string LastLogLine() {
    controller_->hilogger()->LogEvent("*");
    const std::vector<std::string> lines = SplitLines(test::ReadFile(controller_->hilogger()->CurrentFilename()));
    return lines.empty() ? "" : lines.back();
  }

  test::ScopedHome home_;
  EventLoop loop_;
  std::unique_ptr<TfrmVLClient> controller_;
  std::unique_ptr<tmarloAHIDResponse> response_;
  std::unique_ptr<TvlHILookup> lookup_;
  std::optional<THILookupResult> done_;
  std::string log_;
};

#define START_DOUBLE_OR_SKIP(process, ...)                                           \
  if (!StartDouble(process, __VA_ARGS__)) {                                          \
    if (!process.Error().empty()) return;                                            \
    GTEST_SKIP() << "HI Service double cannot run here: " << process.SkipReason(); \
  }

TEST_F(HILookupOverTls, ASearchFindsTheScriptedOrganisationsLogsThemAndKeepsTheExchange) {
  test::HiDoubleProcess service;
  START_DOUBLE_OR_SKIP(service, "found", kSunrise + "," + kHarbour);
  const THILookupResult result = Lookup(service.Url(), kSunrise, false, 5000ms, "Children");

  EXPECT_EQ(result.outcome, hirSuccess) << result.message << "\n" << log_;
  EXPECT_EQ(result.outcomeText, "OK: Results were received from HI service");
  EXPECT_EQ(result.hpios, kSunrise + "\r\n" + kHarbour + "\r\n");
  EXPECT_FALSE(result.rows.empty());
  EXPECT_FALSE(result.transportFailed);
  EXPECT_EQ(lookup_->Pending(), 0);
  // Test certificates: the service's chain is not checked for revocation.
  EXPECT_FALSE(lookup_->RevocationChecking());

  const std::vector<std::string> columns = SplitString(LastLogLine(), '\t');
  ASSERT_EQ(columns.size(), 10u);
  EXPECT_EQ(columns[1], "searchHIProviderDirectoryForOrganisation");
  EXPECT_EQ(columns[4], kSunrise);  // the requesting organisation, from its certificates
  EXPECT_EQ(columns[9], kSunrise + "," + kHarbour + ",");

  // The raw exchange is kept whole; the reply names our request.
  ASSERT_FALSE(result.exchangeFile.empty());
  EXPECT_EQ(result.exchangeFile.rfind(HIResponsesFolder(), 0), 0u);
  const std::string exchange = test::ReadFile(result.exchangeFile);
  EXPECT_NE(exchange.find(lookup_->LastRequest()), std::string::npos);
  const std::string messageId = lop(lookup_->LastRequest(), "<wsa:MessageID>", "</wsa:MessageID>");
  ASSERT_FALSE(messageId.empty());
  EXPECT_NE(exchange.find("<wsa:RelatesTo>" + messageId + "</wsa:RelatesTo>"), std::string::npos);

  // The double verified the signature and the schema, and saw our link type.
  const std::vector<std::string> records = test::HiDoubleRecords(home_.path() + "double-found.jsonl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"signature\": \"valid\""), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\"schema\": \"valid\""), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\"linkSearchType\": \"Children\""), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\"operation\": \"search\""), std::string::npos) << records[0];
}

TEST_F(HILookupOverTls, AReadSendsMessage0011AndReportsTheOrganisationRead) {
  test::HiDoubleProcess service;
  START_DOUBLE_OR_SKIP(service, "found");
  const THILookupResult result = Lookup(service.Url(), kHarbour, true);
  EXPECT_EQ(result.outcome, hirSuccess) << result.message;
  EXPECT_EQ(result.hpios, kHarbour + "\r\n");
  EXPECT_NE(lookup_->LastRequest().find("readProviderOrganisationRequest</wsa:Action>"), std::string::npos);
  ASSERT_FALSE(result.rows.empty());
  EXPECT_EQ(result.rows[0].Category, "readProviderOrganisationResult");
  EXPECT_NE(log_.find("Requesting provider details for " + kHarbour), std::string::npos);
  const std::vector<std::string> records = test::HiDoubleRecords(home_.path() + "double-found.jsonl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"operation\": \"read\""), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\"signature\": \"valid\""), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\"schema\": \"valid\""), std::string::npos) << records[0];
  EXPECT_EQ(SplitString(LastLogLine(), '\t')[1], "readProviderOrganisation");
}

TEST_F(HILookupOverTls, EachScriptedRefusalHasItsOutcome) {
  struct Case {
    const char* scenario;
    THIResponseType outcome;
    std::string lastColumn;
  } cases[] = {
      {"none", hiNotFound, "NOT FOUND"},
      {"fault", hirFault, ""},
      {"unauthorized", hiUnauthorisedCert, getOutcomeText(hiUnauthorisedCert)},
      {"forbidden", hiForbidden, getOutcomeText(hiForbidden)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    test::HiDoubleProcess service;
    START_DOUBLE_OR_SKIP(service, c.scenario);
    const THILookupResult result = Lookup(service.Url(), kSunrise, false);
    EXPECT_EQ(result.outcome, c.outcome) << result.message;
    EXPECT_EQ(result.outcomeText, getOutcomeText(c.outcome));
    EXPECT_FALSE(result.transportFailed);
    const std::vector<std::string> columns = SplitString(LastLogLine(), '\t');
    ASSERT_EQ(columns.size(), 10u);
    if (c.outcome == hirFault) {
      // One message line per fault field.
      EXPECT_TRUE(result.showMessage);
      const std::vector<std::string> lines = SplitLines(result.message);
      EXPECT_EQ(lines.front(), "Value:env:Receiver");
      EXPECT_NE(std::find(lines.begin(), lines.end(), "code:WSE0162"), lines.end()) << result.message;
      EXPECT_EQ(columns[9].rfind("FAULTValue:env:Receiver;", 0), 0u) << columns[9];
    } else {
      EXPECT_EQ(columns[9], c.lastColumn);
    }
  }
}

TEST_F(HILookupOverTls, RequestsChangedAfterSigningOrOutsideTheSchemaAreRefusedOursAreNot) {
  test::HiDoubleProcess service;
  START_DOUBLE_OR_SKIP(service, "found");
  ASSERT_EQ(Lookup(service.Url(), kSunrise, false).outcome, hirSuccess);
  const std::string signedRequest = lookup_->LastRequest();
  std::string tampered = signedRequest;
  const size_t user = tampered.find("<qid:id>" + CURRENT_USER_ID + "</qid:id>");
  ASSERT_NE(user, std::string::npos);
  tampered.replace(user, 8 + CURRENT_USER_ID.size(), "<qid:id>mallory");

  // A request signed properly whose Body breaks the schema (link search
  // type longer than twelve characters).
  const std::string so = std::string(kHISearchOrganisationNamespace);
  const TSOAPMessageInterface& templates = *controller_->InterfacesConfig();
  const std::string invalidBody = templates.ConstructMessage(
      "0000",
      {"URL=" + service.Url(), templates.TagTextfor(so, "pwmi", "hpioNumber") + "=" + kSunrise,
       templates.TagTextfor(so, "pwmi", "linkSearchType") + "=EverythingAndMore"},
      {"signature " + std::string(kHICommonCoreNamespace), "timestamp " + std::string(kHICommonCoreNamespace),
       "user " + std::string(kHICommonCoreNamespace), "Body " + std::string(kSoap12Namespace)},
      controller_->getCredentials()->SigningCertificateObject().get(), smctFinal);

  struct Case {
    std::string request;
    THIResponseType outcome;
    const char* reason;
  } cases[] = {
      {tampered, hirFault, "could not be verified"},
      {signedRequest, hirSuccess, ""},
      {invalidBody, hirFault, "does not validate against the schema"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> exchange;
    TvlSecureSoapClient client;
    client.setCredentials(controller_->getCredentials());
    client.setCertificateKind(vlckSign);
    client.setTrustCertificateStore(&controller_->Profiles().TrustStore());
    client.setURL(service.Url());
    client.setMainThread(&loop_);
    client.setOnMessageDone([&exchange](std::iostream& stream, const std::string&, bool& handled,
                                        TvlSecureSoapClient& thread) {
      exchange = std::string(std::istreambuf_iterator<char>(stream), {});
      handled = true;
      thread.setFinishedWithThread(true);
    });
    client.PostMessage(c.request);
    ASSERT_TRUE(loop_.RunUntil([&exchange] { return exchange.has_value(); }, 20s));
    tmarloAHIDResponse reader;
    reader.setTestMode(true);
    reader.setSoapExchange(*exchange);
    EXPECT_EQ(reader.Outcome(), c.outcome) << reader.ErrorMessage();
    EXPECT_NE(reader.ErrorMessage().find(c.reason), std::string::npos) << reader.ErrorMessage();
  }
  const std::vector<std::string> records = test::HiDoubleRecords(home_.path() + "double-found.jsonl");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_NE(records[1].find("\"signature\": \"invalid"), std::string::npos) << records[1];
  EXPECT_NE(records[1].find("\"user\": \"mallory\""), std::string::npos) << records[1];
  EXPECT_NE(records[3].find("\"signature\": \"valid\""), std::string::npos) << records[3];
  EXPECT_NE(records[3].find("\"schema\": \"invalid"), std::string::npos) << records[3];
}

TEST_F(HILookupOverTls, AClosedPortCompletesWithNoSoapResponse) {
  const auto started = std::chrono::steady_clock::now();
  const THILookupResult result =
      Lookup("https://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/hi", kSunrise, false, 2000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(result.outcome, hiNonSoapResponse);
  EXPECT_TRUE(result.transportFailed);
  EXPECT_EQ(result.transportOutcome.rfind("Connection error ", 0), 0u) << result.transportOutcome;
  EXPECT_EQ(lookup_->Pending(), 0);
  EXPECT_EQ(SplitString(LastLogLine(), '\t').size(), 7u);  // six columns, each followed by a TAB
}

TEST_F(HILookupOverTls, ASilentServiceCompletesAfterTheTimeOut) {
  test::HiDoubleProcess service;
  START_DOUBLE_OR_SKIP(service, "silent", "", 30);
  const auto started = std::chrono::steady_clock::now();
  const THILookupResult result = Lookup(service.Url(), kSunrise, false, 1000ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(result.outcome, hiNonSoapResponse);
  EXPECT_TRUE(result.transportFailed) << result.transportOutcome;
}

TEST_F(HILookupOverTls, RevocationIsCheckedForCertificatesThatAreNotTestCertificates) {
  // A signing certificate from a CA whose names carry no test marker.
  CertParams caParams;
  caParams.commonName = "Velora Root CA";
  caParams.organisation = "Velora PKI";
  caParams.ca = true;
  caParams.keyUsage = {"keyCertSign", "cRLSign"};
  const KeyAndCert ca = MakeCertificate(caParams, nullptr);
  CertParams signParams;
  signParams.commonName = "Sunrise Pathology " + kSunrise;
  signParams.organisation = "Sunrise Pathology";
  signParams.keyUsage = {"digitalSignature", "nonRepudiation"};
  KeyAndCert sign = MakeCertificate(signParams, &ca);
  auto certificate = std::make_shared<TvlCertificate>();
  certificate->cert = std::move(sign.cert);
  certificate->key = std::move(sign.key);
  uvlCredentials production(true);
  production.SetSigningCertificateObject(certificate);
  production.SigningCertificate().isLoaded = true;
  lookup_->setCredentials(&production);

  const THILookupResult result =
      Lookup("https://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/hi", kSunrise, false, 2000ms);
  EXPECT_TRUE(result.transportFailed);
  EXPECT_TRUE(lookup_->RevocationChecking());
}

}  // namespace
}  // namespace velora
