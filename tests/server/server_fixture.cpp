/*
 * Implements the endpoint test helpers. ServerHome copies the installation data into a scoped
 * home, adds a test start folder for each default organisation and loads the server-wide data
 * types and interfaces. DeliverRequest and TransportRequest build SOAP requests by string
 * concatenation, so fields such as extraHeaders and payload can carry raw XML that is inserted
 * verbatim. PostTls opens one mutual-TLS connection per call through the anonymous Connect helper,
 * sends a single HTTP/1.1 POST with Connection: close, and reads until the stream ends before
 * splitting status, headers and body. XPathText and SchemaProblem parse replies with libxml2 and
 * share one prefix table, and SchemaProblem hands the extracted payload to xmllint.
 */
#include "server_fixture.h"

#include <arpa/inet.h>
#include <libxml/xpathInternals.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "../gateway/mailbox_double.h"
#include "common/common.h"
#include "gateway/gatewayprofile.h"
#include "identity/aci.h"
#include "identity/teststart.h"
#include "server/smdendpoint.h"
#include "xml/xmldoc.h"
#include "xml/xmlutils.h"

namespace velora::servertest {

namespace fs = std::filesystem;

// The data folder is copied first so that each organisation's start folder lands beside the
// installation data. The two svrLoad calls run last, once the home is complete.
ServerHome::ServerHome() {
  fs::copy(fs::path(VELORA_SOURCE_DIR) / "data", home_.path(), fs::copy_options::recursive);
  for (const TestOrganisation& org : DefaultTestOrganisations()) {
    MakeTestStartFolder(home_.path(), org, test::SharedTestPki());
  }
  svrLoadDataTypes();
  svrLoadInterfaces();
}

std::string ServerHome::Mailbox(const std::string& mailbox) const { return path() + mailbox + "@velora.test/"; }

// Draws 32 random hex digits and inserts a hyphen before digits 8, 12, 16 and 20, giving the
// 8-4-4-4-12 layout of 36 characters. The version and variant digits are random as well, so the
// result only has the shape of a UUID. The generator is thread_local, seeded once per thread from
// random_device, so threads never share its state.
std::string DeliverParams::NewUuid() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static const char* const kHex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    id += kHex[random() % 16];
  }
  return id;
}

// Setting withMessageId to false drops the wsa:MessageID header entirely. Setting withMetadata to
// false leaves smd:message holding only a newline and the payload. The sender appears as
// senderOrganisation, as the interaction target and as serviceProvider, so the route record
// directs transport responses to params.endpoint.
std::string DeliverRequest(const DeliverParams& params) {
  const std::string smd = "http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010";
  std::string headers = "<wsa:Action>" + smd + "/SealedMessageDelivery/deliverRequest</wsa:Action>";
  if (params.withMessageId) headers += "<wsa:MessageID>" + params.messageId + "</wsa:MessageID>";
  // extraHeaders is appended after wsa:To exactly as given, so a test can add well-formed or
  // malformed header blocks.
  headers += "<wsa:To>https://127.0.0.1/smd</wsa:To>" + params.extraHeaders;
  std::string metadata;
  if (params.withMetadata) {
    metadata =
        "<smsg:metadata><smsg:creationTime>2026-12-14T09:00:00.000Z</smsg:creationTime>"
        "<smsg:expiryTime>2026-12-22T09:00:00.000Z</smsg:expiryTime>"
        "<smsg:invocationId>" + params.invocationId + "</smsg:invocationId>"
        "<smsg:receiverOrganisation>" + params.receiver + "</smsg:receiverOrganisation>"
        "<smsg:senderOrganisation>" + params.sender + "</smsg:senderOrganisation>"
        "<smsg:serviceCategory>http://ns.electronichealth.net.au/smd/sc/pathology-report/2010</smsg:serviceCategory>"
        "<smsg:serviceInterface>http://ns.electronichealth.net.au/smd/intf/SealedMessageDelivery/TLS/2010</smsg:serviceInterface>"
        "<smsg:routeRecord><smsg:sendIntermediateResponses>false</smsg:sendIntermediateResponses>"
        "<smsg:interaction><els:target>" + params.sender + "</els:target>"
        "<els:serviceCategory>http://ns.electronichealth.net.au/smd/sc/pathology-report/2010</els:serviceCategory>"
        "<els:serviceInterface>http://ns.electronichealth.net.au/smd/intf/TransportResponseDelivery/TLS/2010</els:serviceInterface>"
        "<els:serviceEndpoint>" + params.endpoint + "</els:serviceEndpoint>"
        "<els:serviceProvider>" + params.sender + "</els:serviceProvider></smsg:interaction></smsg:routeRecord>"
        "</smsg:metadata>";
  }
  // env and wsa are declared on the envelope, while smd, smsg, els and ep are declared on
  // smd:deliver. Metadata and payload such as the default ep:encryptedPayload therefore resolve
  // their prefixes inside the body. The envelope namespace comes from params, so a test can send
  // another SOAP version.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<env:Envelope xmlns:env=\"" + params.envelopeNs + "\" xmlns:wsa=\"http://www.w3.org/2005/08/addressing\">\n"
         "<env:Header>" + headers + "</env:Header>\n"
         "<env:Body><smd:deliver xmlns:smd=\"" + smd + "\" "
         "xmlns:smsg=\"http://ns.electronichealth.net.au/smd/xsd/SealedMessage/2010\" "
         "xmlns:els=\"http://ns.electronichealth.net.au/els/xsd/DataTypes/2010\" "
         "xmlns:ep=\"http://ns.electronichealth.net.au/xsp/xsd/EncryptedPayload/2010\">\n"
         "<smd:message>" + metadata + "\n" + params.payload + "</smd:message></smd:deliver></env:Body>\n"
         "</env:Envelope>\n";
}

// Emits one trd:response per record, in order; an empty vector yields an empty trd:deliver. Each
// response gets a fresh responseId, and both sourceOrganisation and receiverOrganisation take
// r.receiver. The responseCode is fixed to ok, and only responseClass varies per record.
std::string TransportRequest(const std::vector<TransportRecord>& records, const std::string& messageId) {
  const std::string trd = "http://ns.electronichealth.net.au/smd/svc/TransportResponseDelivery/2010";
  std::string body;
  for (const TransportRecord& r : records) {
    body += "<trd:response><trsp:metadata>"
            "<trsp:transportResponseTime>" + r.time + "</trsp:transportResponseTime>"
            "<trsp:responseId>urn:uuid:" + DeliverParams::NewUuid() + "</trsp:responseId>"
            "<trsp:sourceOrganisation>" + r.receiver + "</trsp:sourceOrganisation>"
            "<trsp:invocationId>" + r.invocationId + "</trsp:invocationId>"
            "<trsp:receiverOrganisation>" + r.receiver + "</trsp:receiverOrganisation>"
            "<trsp:senderOrganisation>" + r.sender + "</trsp:senderOrganisation>"
            "</trsp:metadata><trsp:deliveryResponse>"
            "<trsp:responseClass>" + r.responseClass + "</trsp:responseClass>"
            "<trsp:responseCode>http://ns.electronichealth.net.au/smd/response/ok</trsp:responseCode>"
            "<trsp:message>" + r.message + "</trsp:message>"
            "<trsp:digestValue>" + r.digest + "</trsp:digestValue>"
            "</trsp:deliveryResponse><trsp:final>" + std::string(r.final ? "true" : "false") +
            "</trsp:final></trd:response>";
  }
  // Unlike DeliverRequest, the envelope namespace here is always the SOAP 1.2 one.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\">\n<env:Header>"
         "<wsa:Action>" + trd + "/TransportResponseDelivery/deliverRequest</wsa:Action>"
         "<wsa:MessageID>" + messageId + "</wsa:MessageID>"
         "<wsa:To>https://127.0.0.1/trd</wsa:To></env:Header>\n"
         "<env:Body><trd:deliver xmlns:trd=\"" + trd + "\" "
         "xmlns:trsp=\"http://ns.electronichealth.net.au/smd/xsd/TransportResponse/2010\">" + body +
         "</trd:deliver></env:Body>\n</env:Envelope>\n";
}

// ---------------------------------------------------------------------------
// TLS client

namespace {

// Owns the TLS context, the session and the socket. Each member starts empty, so when Connect
// fails partway the destructor frees only what was made. The session is freed before the context
// it was created from.
struct Connection {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  std::string error;
  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

// The client presents its own certificate and key, trusts only the test CA added to the context's
// store, and with SSL_VERIFY_PEER fails the handshake when the server certificate does not chain
// to that CA.
bool Connect(Connection& c, int port, const TvlCertificate& client, std::chrono::milliseconds timeout) {
  c.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_use_certificate(c.ctx, client.cert.get());
  SSL_CTX_use_PrivateKey(c.ctx, client.key.get());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(c.ctx), test::TestPkiCA().cert.get());
  SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, nullptr);
  c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The timeout bounds every blocking read and write, including those inside SSL_connect. A
  // listener that accepts but never answers therefore fails the handshake instead of hanging. For
  // example, 1500ms gives tv_sec 1 and tv_usec 500000.
  timeval tv{};
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    c.error = "connect failed";
    return false;
  }
  c.ssl = SSL_new(c.ctx);
  SSL_set_fd(c.ssl, c.fd);
  // The error text carries the first queued OpenSSL error code as a number. The queue is then
  // cleared so it cannot surface in a later call on this thread.
  if (SSL_connect(c.ssl) != 1) {
    c.error = "handshake failed: " + std::to_string(ERR_get_error());
    ERR_clear_error();
    return false;
  }
  return true;
}

// Each chunk is a hex size line, CRLF, the data, then CRLF. For example, "5\r\nhello\r\n0\r\n\r\n"
// appends "hello", moves at to 1+2+5+2 = 10, and stops at the zero-size chunk. Parsing also stops
// when no CRLF remains, and trailers are ignored.
std::string Dechunk(const std::string& body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    const size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) break;
    const size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return out;
}

}  // namespace

// Any failure leaves status at 0 and sets error, so tests can print error next to body.
// Connection: close makes the server end the stream after its reply, which is what ends the read
// loop.
Reply PostTls(int port, const std::string& path, const std::string& body, const TvlCertificate& client,
              std::chrono::milliseconds timeout) {
  Reply reply;
  Connection c;
  if (!Connect(c, port, client, timeout)) {
    reply.error = c.error;
    return reply;
  }
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    // Writes in slices of at most 1 MiB so the length fits SSL_write's int. Partial writes just
    // advance sent.
    const int n = SSL_write(c.ssl, request.data() + sent, static_cast<int>(std::min<size_t>(request.size() - sent, 1 << 20)));
    if (n <= 0) {
      reply.error = "write failed";
      return reply;
    }
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buffer[16384];
  // A close, a timeout or an error all end the loop, and whatever arrived before that is parsed.
  for (;;) {
    const int n = SSL_read(c.ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  const size_t headerEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headerEnd == std::string::npos) {
    reply.error = "no HTTP response";
    return reply;
  }
  // atoi reads the digits after the 9-character "HTTP/1.1 " prefix, so "HTTP/1.1 500 Internal"
  // gives 500.
  reply.status = std::atoi(raw.c_str() + 9);
  // Headers are lowercased for case-insensitive matching.
  const std::string headers = LowerCase(raw.substr(0, headerEnd));
  reply.body = raw.substr(headerEnd + 4);
  if (headers.find("transfer-encoding: chunked") != std::string::npos) reply.body = Dechunk(reply.body);
  const size_t ct = headers.find("content-type: ");
  // The offset found in the lowercased copy is reused on raw, so the value keeps its original
  // case. 14 is the length of "content-type: ".
  if (ct != std::string::npos) reply.contentType = raw.substr(ct + 14, raw.find("\r\n", ct) - ct - 14);
  return reply;
}

// Returns true only when both the TCP connect and the TLS handshake succeed. No request is sent,
// and the destructor closes the connection at once.
bool HandshakeCompletes(int port, const TvlCertificate& client, std::chrono::milliseconds timeout) {
  Connection c;
  return Connect(c, port, client, timeout);
}

// ---------------------------------------------------------------------------
// Replies

namespace {

// The same table registers XPath prefixes and selects schemas in SchemaProblem. A prefix added
// here becomes usable in test expressions.
const std::map<std::string, std::string>& Namespaces() {
  static const std::map<std::string, std::string> ns = {
      {"env", "http://www.w3.org/2003/05/soap-envelope"},
      {"wsa", "http://www.w3.org/2005/08/addressing"},
      {"smd", "http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010"},
      {"trd", "http://ns.electronichealth.net.au/smd/svc/TransportResponseDelivery/2010"},
      {"trsp", "http://ns.electronichealth.net.au/smd/xsd/TransportResponse/2010"},
      {"nse", "http://ns.electronichealth.net.au/wsp/xsd/StandardError/2010"}};
  return ns;
}

// Skips text and comment nodes. A null node gives null, so calls can be chained without checks.
xmlNode* FirstElement(xmlNode* node) {
  for (xmlNode* child = node != nullptr ? node->children : nullptr; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) return child;
  }
  return nullptr;
}

}  // namespace

std::string XPathText(const std::string& xml, const std::string& path) {
  XmlDocPtr doc = TryParseXml(xml);
  if (!doc) return "<not xml>";
  XmlXPathContextPtr ctx(xmlXPathNewContext(doc.get()));
  for (const auto& [prefix, uri] : Namespaces()) xmlXPathRegisterNs(ctx.get(), XmlChars(prefix), XmlChars(uri));
  XmlXPathObjectPtr result(xmlXPathEvalExpression(XmlChars(path), ctx.get()));
  if (!result || result->nodesetval == nullptr || result->nodesetval->nodeNr == 0) return "<none>";
  if (result->nodesetval->nodeNr > 1) return "<many>";
  return NodeText(result->nodesetval->nodeTab[0]);
}

// When skipped is set, the empty return means nothing was checked, so callers must look at skipped
// before treating empty as valid.
std::string SchemaProblem(const std::string& reply, bool& skipped) {
  static const std::string schemas = std::string(VELORA_SOURCE_DIR) + "/../shared/schemas/smd/";
  skipped = !DirectoryExists(schemas) || std::system("xmllint --version >/dev/null 2>&1") != 0;
  if (skipped) return {};
  XmlDocPtr doc = TryParseXml(reply);
  if (!doc) return "the reply is not XML";
  xmlNode* body = nullptr;
  // Body is matched by local name only, so either SOAP envelope version qualifies. The last
  // matching child wins.
  for (xmlNode* n = FirstElement(xmlDocGetRootElement(doc.get())); n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && XmlString(n->name) == "Body") body = n;
  }
  xmlNode* payload = FirstElement(body);
  if (payload == nullptr) return "the reply has no Body content";
  if (XmlString(payload->name) == "Fault") {
    xmlNode* detail = nullptr;
    for (xmlNode* n = FirstElement(payload); n != nullptr; n = n->next) {
      if (n->type == XML_ELEMENT_NODE && XmlString(n->name) == "Detail") detail = n;
    }
    payload = FirstElement(detail);
    if (payload == nullptr) return {};  // a plain SOAP fault carries nothing of the SMD schemas
  }
  // A payload without a namespace gives an empty ns and falls through to the "no schema" message.
  const std::string ns = payload->ns != nullptr ? XmlString(payload->ns->href) : "";
  std::string schema;
  if (ns == Namespaces().at("smd")) schema = "svc/smd-SealedMessageDelivery-2010.xsd";
  if (ns == Namespaces().at("trd")) schema = "svc/smd-TransportResponseDelivery-2010.xsd";
  if (ns == Namespaces().at("nse")) schema = "xsd/wsp-StandardError-2010.xsd";
  if (schema.empty()) return "no schema for namespace " + ns;

  // The payload is copied into a fresh document as its root, and namespaces are reconciled. This
  // redeclares prefixes that were only declared on ancestors such as the envelope, so the dumped
  // file stands alone for xmllint.
  XmlDocPtr part(xmlNewDoc(BAD_CAST "1.0"));
  xmlNode* copy = xmlDocCopyNode(payload, part.get(), 1);
  xmlDocSetRootElement(part.get(), copy);
  xmlReconciliateNs(part.get(), copy);
  xmlChar* text = nullptr;
  int size = 0;
  xmlDocDumpMemory(part.get(), &text, &size);
  test::TempDir dir;
  test::WriteFile(dir.file("part.xml"), std::string(reinterpret_cast<char*>(text), static_cast<size_t>(size)));
  xmlFree(text);
  // Both of xmllint's output streams go to out.txt, which becomes the returned reason when the
  // exit status is non-zero. --nonet keeps schema imports local.
  const std::string command = "xmllint --noout --nonet --schema " + schemas + schema + " " + dir.file("part.xml") +
                              " >" + dir.file("out.txt") + " 2>&1";
  if (std::system(command.c_str()) == 0) return {};
  return test::ReadFile(dir.file("out.txt"));
}

// Polls every 10ms. At the deadline cond is evaluated once more, so a condition that becomes true
// at the last moment still counts. cond may run many times and from the test thread only.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The error_code overload turns a missing or unreadable folder into an empty list instead of an
// exception. Only regular files at the top level are listed, and they are sorted so comparisons
// are deterministic.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Writes profile "gw" pointing at the mailbox double's POP3 and SMTP ports on 127.0.0.1. It then
// copies every harbour line whose name contains "Certificate." into it and saves. Each information
// file is Loaded and then passed through Descure before its lines are read or set. gw's
// VeloraFolder is set before Load.
void MakeGatewayProfile(const std::string& home, const test::MailboxDouble& mailboxes) {
  std::string key = "gatewaykey";
  TvlGatewayAccount account{"127.0.0.1", mailboxes.pop3Port(), mailboxes.smtpPort(), "gateway.test", "gateway"};
  const std::string file = WriteGatewayProfile(home, "gw", account, key);
  TVeloraClientInformationFile harbour(nullptr, home + "aci/harbour@velora.test.aci");
  harbour.Load();
  harbour.Descure();
  TVeloraClientInformationFile gw(nullptr, file);
  gw.VeloraFolder = home;
  gw.Load();
  gw.Descure();
  for (const std::string& line : harbour.Lines) {
    const std::string name = NameOf(line);
    if (name.find("Certificate.") != std::string::npos) gw.SetValues(name, ValueOf(line));
  }
  gw.Save(true, file, true);
  for (const char* suffix : {".sign.p12", ".tls.p12", ".p12"}) {
    std::filesystem::copy_file(home + "certs/harbour@velora.test" + suffix, home + "certs/SMD@gateway.test" + suffix,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace velora::servertest
