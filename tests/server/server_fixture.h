// Fixtures of the endpoint tests: a start folder with the installation data
// and the two test organisations (sunrise sends, harbour receives), deliver
// and transport-response requests built as text, a plain TLS client that
// posts one request per connection, and schema checks of replies with
// xmllint against the published schemas.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/certvalidation.h"
#include "pki/certinfo.h"
#include "support.h"

namespace velora::test {
class MailboxDouble;
}

namespace velora::servertest {

using namespace std::chrono_literals;

inline const std::string kSunriseHpio = "8003621234567892";
inline const std::string kHarbourHpio = "8003629900000015";
inline const std::string kHpioUri = "http://ns.electronichealth.net.au/id/hi/hpio/1.0/";

// A start folder (VELORA_HOME while it lives) with the installation data,
// the profiles sunrise and harbour, and the server-wide templates loaded.
class ServerHome {
 public:
  ServerHome();
  const std::string& path() const { return home_.path(); }
  // The receiving profile's mailbox folder ("<home>harbour@velora.test/").
  std::string Mailbox(const std::string& mailbox = "harbour") const;

 private:
  test::ScopedHome home_;
};

// Parts of a deliver request; the defaults make a good one for harbour.
struct DeliverParams {
  std::string messageId = "urn:uuid:" + NewUuid();
  std::string invocationId = "urn:uuid:" + NewUuid();
  std::string receiver = kHpioUri + kHarbourHpio;
  std::string sender = kHpioUri + kSunriseHpio;
  std::string endpoint = "https://sunrise.example/trd";
  std::string envelopeNs = "http://www.w3.org/2003/05/soap-envelope";
  std::string extraHeaders;  // raw XML put into env:Header
  bool withMessageId = true;
  bool withMetadata = true;
  std::string payload = "<ep:encryptedPayload><ep:keys/></ep:encryptedPayload>";
  static std::string NewUuid();
};
std::string DeliverRequest(const DeliverParams& params);

// One transport response inside a transport-deliver request.
struct TransportRecord {
  std::string invocationId;  // with "urn:uuid:"
  std::string responseClass = "Success";
  std::string sender = kHpioUri + kHarbourHpio;    // senderOrganisation (the original sender: us)
  std::string receiver = kHpioUri + kSunriseHpio;  // receiverOrganisation (who answers)
  std::string digest = "ZGlnZXN0";
  std::string time = "2026-12-14T09:00:00.000Z";
  std::string message = "delivered";
  bool final = true;
};
std::string TransportRequest(const std::vector<TransportRecord>& records,
                             const std::string& messageId = "urn:uuid:" + DeliverParams::NewUuid());

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
  std::string error;  // why nothing came back
};
// Posts body to https://127.0.0.1:port/path over mutual TLS with the client
// certificate, checking the server against the test CA. One request per
// connection, bounded by timeout.
Reply PostTls(int port, const std::string& path, const std::string& body, const TvlCertificate& client,
              std::chrono::milliseconds timeout = 20s);
// Whether a TLS handshake completes within timeout.
bool HandshakeCompletes(int port, const TvlCertificate& client, std::chrono::milliseconds timeout);

// A parsed reply with XPath (prefixes env, wsa, smd, trd, trsp, nse).
std::string XPathText(const std::string& xml, const std::string& path);
// The reply's payload (Body child, or for a fault its Detail child) checked
// with xmllint against its schema: empty when valid (or a plain fault
// without Detail, which carries nothing of the SMD schemas), else the reason. Sets
// skipped when the schemas or xmllint are missing.
std::string SchemaProblem(const std::string& reply, bool& skipped);

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s);

// Files of a folder (names), sorted; hidden names included.
std::vector<std::string> FilesIn(const std::string& folder);

// Turns the start folder (a ServerHome) into one with the gateway profile
// "gw" (key "gatewaykey") on the mailbox double, carrying harbour's
// certificates for its endpoint.
void MakeGatewayProfile(const std::string& home, const test::MailboxDouble& mailboxes);

}  // namespace velora::servertest
