// Two organisations of this node, each with its own start folder and web
// server on loopback: sunrise's sending steps deliver a result to harbour's
// endpoint, which stores it once and answers "ok" (settling sunrise's outbox
// record). A transport response then reaches sunrise's endpoint, which stamps
// it on the sent copy: one posted by hand, and one made by harbour's
// receiving steps after they opened the stored message.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "client/mailbox.h"
#include "client/receiving.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "client/setup.h"
#include "common/common.h"
#include "common/constants.h"
#include "common/mainthread.h"
#include "identity/profile.h"
#include "net/soapclient.h"
#include "pki/truststore.h"
#include "server/servers.h"
#include "server/smdendpoint.h"
#include "support.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two HPIO numbers are joined to kHpioUri to form the organisation identifiers in the
// transport response. Both recipient registrations list kHL7Category as their only service
// category.
const std::string kSunriseHpio = "8003621234567892";
const std::string kHarbourHpio = "8003629900000015";
const std::string kHpioUri = "http://ns.electronichealth.net.au/id/hi/hpio/1.0/";
const std::string kHL7Category = "http://ns.electronichealth.net.au/smd/sc/HL7v2.3.1~AS4700.2-2006~ORU_R01";

// Copies the source tree's data folder into a start folder, recursively and overwriting. Both
// homes need this before a profile is created in them.
void InstallData(const std::string& home) {
  fs::copy(std::string(VELORA_SOURCE_DIR) + "/data", home,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Builds a profile from the shared test PKI, whose files are named after the profile (for example
// sunrise.sign.p12), all with the password "test". It then installs the test CA as the profile's
// trust file, so each side accepts the other's certificates. Sunrise's transport URL is
// overwritten once its server's port is known.
void MakeProfile(const std::string& home, const std::string& name, const std::string& hpio,
                 const std::string& organisation, const std::string& mailbox) {
  const std::string pki = test::SharedTestPki();
  TProfileSetup setup;
  setup.home = home;
  setup.name = name;
  setup.hpio = hpio;
  setup.organisation = organisation;
  setup.mailbox = mailbox;
  setup.signP12 = pki + name + ".sign.p12";
  setup.encP12 = pki + name + ".enc.p12";
  setup.tlsP12 = pki + name + ".tls.p12";
  setup.password = "test";
  setup.url = "https://127.0.0.1:9/trd";
  CreateProfile(setup);
  test::WriteFile(home + "certs/vlCertTrust.pem", test::ReadFile(pki + "ca.pem"));
}

// Port=0 lets the system choose a free port, which the test reads back through Server().Port().
// BindAddress keeps the server on loopback.
std::unique_ptr<TVLWebServer> WebServer(const std::string& home, const std::string& profile) {
  return std::make_unique<TVLWebServer>(std::vector<std::string>{
      "Port=0", "ProfileName=" + profile, "ProfileFolder=" + home, "BindAddress=127.0.0.1"});
}

// Posts a request with harbour's TLS certificate; the reply body.
std::string PostAsHarbour(const std::string& url, const std::string& request) {
  // The client presents harbour's TLS certificate and trusts only the test CA, so sunrise's server
  // certificate must chain to that CA. The reply is copied under the mutex in the completion
  // callback and returned after WaitFor.
  uvlCredentials credentials(true);
  credentials.SetTLSCertificateObject(
      std::make_shared<TvlCertificate>(test::TestPkiCertificate("harbour.tls.p12").Share()));
  X509StorePtr trust(X509_STORE_new());
  X509_STORE_add_cert(trust.get(), test::TestPkiCA().cert.get());
  std::mutex mutex;
  std::string reply;
  TvlSecureSoapClient client;
  client.setCredentials(&credentials);
  client.setCertificateKind(vlckTLS);
  client.setTrustX509Store(trust.get());
  client.setURL(url);
  client.setOnMessageDone([&](std::iostream& stream, const std::string&, bool& handled, TvlSecureSoapClient& thread) {
    std::lock_guard lock(mutex);
    reply.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    handled = true;
    thread.setFinishedWithThread(true);
  });
  client.PostMessage(request);
  client.WaitFor();
  std::lock_guard lock(mutex);
  return reply;
}

TEST(ServerRoundTrip, OurSenderDeliversToOurEndpointAndTheTransportResponseIsRecorded) {
  test::ScopedHome sunriseHome;  // the sender's start folder (VELORA_HOME)
  test::TempDir harbourHome;     // the receiver's, named by the server's ProfileFolder
  InstallData(sunriseHome.path());
  InstallData(harbourHome.path());
  test::AllowPrivateEndpoints(sunriseHome.path());  // harbour answers sunrise on loopback
  // Loads the categories from sunrise's copied data so the HL7 category used for the recipient is
  // known.
  LoadServiceCategories(sunriseHome.path() + "service.categories.txt");
  MakeProfile(harbourHome.path(), "harbour", kHarbourHpio, "Harbour Medical Practice", "desk@harbour.example");
  MakeProfile(sunriseHome.path(), "sunrise", kSunriseHpio, "Sunrise Pathology", "lab@sunrise.example");
  svrLoadDataTypes();
  svrLoadInterfaces();

  // One log is shared by both servers' log callback and the sender. The mutex guards it because
  // the manager's callback and the test thread both append to it.
  std::mutex logMutex;
  std::vector<std::string> log;
  TVLSMDServerManager manager;
  manager.OnLogEvent = [&](const std::string& name, int, const std::string& message) {
    std::lock_guard lock(logMutex);
    log.push_back(name + ": " + message);
  };
  // References are taken before ownership moves into the manager. The manager keeps the servers
  // alive while the test reaches them through these references.
  auto harbourServer = WebServer(harbourHome.path(), "harbour");
  TVLWebServer& harbour = *harbourServer;
  manager.AddServer(std::move(harbourServer));
  auto sunriseServer = WebServer(sunriseHome.path(), "sunrise");
  TVLWebServer& sunrise = *sunriseServer;
  manager.AddServer(std::move(sunriseServer));

  // Sunrise's transport-response URL is built from its real port and saved to its profile. The
  // scope ends this profile handle before the profile is opened again below.
  const std::string sunriseTrd = "https://127.0.0.1:" + std::to_string(sunrise.Server().Port()) + "/trd";
  {
    tlegacyVeloraProfile writable(sunriseHome.path(), "sunrise", false);
    writable.SetSenderTransportURL(sunriseTrd);
  }
  const std::string pki = test::SharedTestPki();
  TRecipientSetup receiver;
  receiver.home = sunriseHome.path();
  receiver.profile = "sunrise";
  receiver.mailbox = "desk@harbour.example";
  receiver.hpio = kHarbourHpio;
  receiver.signCert = pki + "harbour.sign.pem";
  receiver.encCert = pki + "harbour.enc.pem";
  receiver.url = "https://127.0.0.1:" + std::to_string(harbour.Server().Port()) + "/smd";
  receiver.categories = {kHL7Category};
  AddRecipient(receiver);

  // Sunrise's trust comes from the default trust file, which lies in sunrise's start folder. The
  // profile's credentials point at this store, so the store must outlive every send.
  TvlTrustStore trust;
  trust.Open(defaultTrustFile());
  tlegacyVeloraProfile profile(sunriseHome.path(), "sunrise", false);
  profile.ACI->LoadCertificates();
  profile.ACI->Credentials.TrustCertPointer = &trust;
  // An HL7 v2 ORU result whose segments end in carriage returns.
  const std::string result =
      "MSH|^~\\&|SUNRISE|SUNRISE PATHOLOGY|HARBOUR|HARBOUR|20261214090000||ORU^R01|MSG0001|P|2.3.1|||||AUS\r"
      "PID|1||123456^^^SUNRISE^MR||CITIZEN^JOHN||19700101|M\r"
      "OBR|1||LAB1|FBC^Full blood count|||20261214\r"
      "OBX|1|NM|HB^Haemoglobin||140|g/L|130-180||||F\r";
  test::WriteFile(OutboundFolder(profile) + "desk@harbour.example_result.hl7", result);

  EventLoop loop;
  {
    TvlSender sender(profile, &trust, *svrInterfacesConfig(), loop, [&](const std::string& line) {
      std::lock_guard lock(logMutex);
      log.push_back("sender: " + line);
    });
    // With settleSeconds at zero, the file just written is sent at once instead of waiting to
    // settle.
    sender.settleSeconds = 0;
    sender.RunOnce();
    ASSERT_TRUE(loop.RunUntil([&] { return sender.Idle(); }, 60s));
  }
  auto dump = [&] {
    std::lock_guard lock(logMutex);
    std::string all;
    for (const std::string& line : log) all += line + "\n";
    return all;
  };

  // Stored once at harbour; settled at sunrise; a sent copy kept.
  const std::vector<std::string> inbox = ListQueueFiles(harbour.Server().InboxFolder(), "*.xml");
  // Exactly one stored message at harbour. An empty outbox at sunrise shows harbour's "ok" settled
  // the record.
  ASSERT_EQ(inbox.size(), 1u) << dump();
  EXPECT_TRUE(ListQueueFiles(OutboxQueueFolder(profile), "*.xml").empty()) << dump();
  const std::vector<TSentMessageInfo> sent = ListSentMessages(profile, false);
  ASSERT_EQ(sent.size(), 1u) << dump();
  // The id is trimmed, its urn:uuid prefix stripped, and the prefix added back. For example,
  // "urn:uuid:ab" becomes "ab" and then "urn:uuid:ab", whether or not the stored id carried the
  // prefix. Harbour names the stored file after the bare id.
  const std::string bareId = StripUrnUuid(Trim(sent[0].invocationId));
  const std::string invocationId = "urn:uuid:" + bareId;
  EXPECT_EQ(fs::path(inbox[0]).stem().string(), bareId);

  // Harbour answers with a transport response to sunrise's endpoint.
  const std::string trd = "http://ns.electronichealth.net.au/smd/svc/TransportResponseDelivery/2010";
  // A fresh lowercase message id. Sunrise's reply must echo it in wsa:RelatesTo.
  const std::string messageId = "urn:uuid:" + LowerCase(getUniqueIdentifier());
  // The response names sunrise's invocation id, harbour as source and receiver, and sunrise as
  // sender. Its transportResponseTime is the value later expected as the sent copy's
  // deliveredTime.
  const std::string request =
      "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:wsa=\"" + std::string(NS_WSA) +
      "\"><env:Header><wsa:Action>" + trd + "/TransportResponseDelivery/deliverRequest</wsa:Action><wsa:MessageID>" +
      messageId + "</wsa:MessageID><wsa:To>https://127.0.0.1/trd</wsa:To></env:Header><env:Body><trd:deliver xmlns:trd=\"" +
      trd + "\" xmlns:trsp=\"http://ns.electronichealth.net.au/smd/xsd/TransportResponse/2010\"><trd:response>"
      "<trsp:metadata><trsp:transportResponseTime>2026-12-14T09:01:00.000Z</trsp:transportResponseTime>"
      "<trsp:responseId>urn:uuid:" + LowerCase(getUniqueIdentifier()) + "</trsp:responseId>"
      "<trsp:sourceOrganisation>" + kHpioUri + kHarbourHpio + "</trsp:sourceOrganisation>"
      "<trsp:invocationId>" + invocationId + "</trsp:invocationId>"
      "<trsp:receiverOrganisation>" + kHpioUri + kHarbourHpio + "</trsp:receiverOrganisation>"
      "<trsp:senderOrganisation>" + kHpioUri + kSunriseHpio + "</trsp:senderOrganisation></trsp:metadata>"
      "<trsp:deliveryResponse><trsp:responseClass>Success</trsp:responseClass>"
      "<trsp:responseCode>http://ns.electronichealth.net.au/smd/response/ok</trsp:responseCode>"
      "<trsp:message>Message received and decrypted successfully</trsp:message><trsp:digestValue>ZGln</trsp:digestValue>"
      "</trsp:deliveryResponse><trsp:final>true</trsp:final></trd:response></trd:deliver></env:Body></env:Envelope>";
  // Posted to sunrise's /trd endpoint with harbour's TLS certificate, as harbour itself would.
  const std::string reply =
      PostAsHarbour("https://127.0.0.1:" + std::to_string(sunrise.Server().Port()) + "/trd", request);
  EXPECT_NE(reply.find(">ok</trd:status>"), std::string::npos) << reply << dump();
  EXPECT_NE(reply.find(messageId + "</wsa:RelatesTo>"), std::string::npos) << reply;
  const std::vector<TSentMessageInfo> after = ListSentMessages(profile, true);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].deliveredTime, "2026-12-14T09:01:00.000Z") << dump();
  EXPECT_EQ(after[0].deliveredClass, "Success");

  // Harbour's receiving steps open the stored message and answer on their
  // own; the response reaches sunrise's endpoint and is stamped on top.
  TRecipientSetup sender;
  // Registers sunrise in harbour's profile with sunrise's own /trd URL, so harbour's receiving
  // steps send their transport response to sunrise's endpoint.
  sender.home = harbourHome.path();
  sender.profile = "harbour";
  sender.mailbox = "lab@sunrise.example";
  sender.hpio = kSunriseHpio;
  sender.signCert = pki + "sunrise.sign.pem";
  sender.encCert = pki + "sunrise.enc.pem";
  sender.url = sunriseTrd;
  sender.categories = {kHL7Category};
  AddRecipient(sender);
  // Harbour's trust is opened from its own folder, because the default trust file belongs to
  // sunrise's start folder.
  TvlTrustStore harbourTrust;
  harbourTrust.Open(harbourHome.path() + "certs/vlCertTrust.pem");
  tlegacyVeloraProfile harbourProfile(harbourHome.path(), "harbour", false);
  harbourProfile.ACI->LoadCertificates();
  harbourProfile.ACI->Credentials.TrustCertPointer = &harbourTrust;
  // Clients adopted by the receiving steps are kept here so they outlive the call that made them.
  // onDone records that the answer arrived.
  std::vector<std::unique_ptr<TvlSecureSoapClient>> clients;
  bool answered = false;
  TReceiveHooks hooks;
  hooks.mainThread = &loop;
  hooks.adopt = [&](std::unique_ptr<TvlSecureSoapClient> client) { clients.push_back(std::move(client)); };
  hooks.onDone = [&](std::iostream&, const std::string&, bool& handled, TvlSecureSoapClient& client) {
    handled = true;
    answered = true;
    client.setFinishedWithThread(true);
  };
  // Opening the stored message may send the response during the call. If it has not answered by
  // then, each queued transport response is sent explicitly.
  const std::string opened = DecryptMessage(inbox[0], harbourProfile, &harbourTrust, *svrInterfacesConfig(), hooks);
  if (!answered) {
    for (const std::string& queued : ListQueueFiles(TransportResponseQueueFolder(harbourProfile), "*.xml")) {
      SendTransportResponse(queued, harbourProfile, &harbourTrust, hooks);
    }
  }
  // Waits on the shared loop for the answer, then for each adopted client, so no client is still
  // running when the test ends.
  EXPECT_TRUE(loop.RunUntil([&] { return answered; }, 60s)) << opened << dump();
  for (auto& client : clients) client->WaitFor();
  // The newest stamp sits on the second line of the sent copy. Two "x-delivered-class: Success"
  // lines are expected in total: one from the hand-posted response and one from harbour's.
  const std::vector<std::string> stamped = SplitLines(test::ReadFile(SentMessageFile(profile, bareId)));
  ASSERT_GE(stamped.size(), 2u);
  EXPECT_EQ(stamped[1], "x-delivered-class: Success") << opened << dump();
  EXPECT_EQ(std::count(stamped.begin(), stamped.end(), "x-delivered-class: Success"), 2) << opened << dump();
}

}  // namespace
}  // namespace velora
