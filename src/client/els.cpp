// The Endpoint Location Service: requests, replies, certificate references
// and the discovered ACI records.
#include "client/els.h"

#include <libxml/tree.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "client/mailbox.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "client/setup.h"
#include "common/common.h"
#include "identity/aci.h"
#include "identity/certreport.h"
#include "identity/hinumbers.h"
#include "identity/profile.h"
#include "net/soapclient.h"
#include "pki/certinfo.h"
#include "pki/truststore.h"
#include "xml/xmldoc.h"

namespace fs = std::filesystem;

namespace velora {
namespace {

// Namespaces of the SOAP 1.2 envelope, the addressing header and the ELS lookup, publish,
// data-type, certificate-reference and error schemas; replies are matched by these URIs, never by
// prefix.
constexpr const char* kSoap12 = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kWsa = "http://www.w3.org/2005/08/addressing";
constexpr const char* kLookup = "http://ns.electronichealth.net.au/els/svc/Lookup/2010";
constexpr const char* kPublish = "http://ns.electronichealth.net.au/els/svc/Publish/2010";
constexpr const char* kDataTypes = "http://ns.electronichealth.net.au/els/xsd/DataTypes/2010";
constexpr const char* kQcr = "http://ns.electronichealth.net.au/qcr/xsd/QualifiedCertRef/2010";
constexpr const char* kStandardError = "http://ns.electronichealth.net.au/wsp/xsd/StandardError/2010";
// ELS replies are small: a few interactions with their certificates.
constexpr uint64_t kMaxElsReply = 4u << 20;
// Cap on characters of peer-supplied text copied into reasons and logs.
constexpr size_t kMaxPeerText = 300;

// The service namespace of an operation.
const char* ServiceOf(const std::string& operation) {
  // Only listInteractions and validateInteraction belong to the lookup service; every other
  // operation name, unknown ones included, is sent to the publish service.
  return operation == "listInteractions" || operation == "validateInteraction" ? kLookup : kPublish;
}

std::string ActionOf(const std::string& operation) {
  const std::string ns = ServiceOf(operation);
  // For "addInteraction" this yields the publish namespace + "/Publish/addInteractionRequest",
  // used as the wsa:Action header.
  return ns + (ns == kLookup ? "/Lookup/" : "/Publish/") + operation + "Request";
}

std::string XmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Escapes the characters that matter in element content and in the double-quoted attributes
      // this file writes; apostrophes pass through because no single-quoted attribute is built.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Peer text for a reason or a log: control characters escaped, cut short.
std::string PeerText(const std::string& text) {
  // The cut happens before escaping, so the result can grow past 303 characters when the kept part
  // holds control characters.
  return EscapeLogText(text.size() > kMaxPeerText ? text.substr(0, kMaxPeerText) + "..." : text);
}

bool Is(const xmlNode* node, const char* ns, const char* name) {
  // A null node or a non-element never matches, which lets callers pass results of Child straight
  // in.
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         XmlString(node->ns->href) == ns && XmlString(node->name) == name;
}

// The element children of node.
std::vector<xmlNode*> Elements(const xmlNode* node) {
  std::vector<xmlNode*> out;
  // A null node yields an empty list, so lookups on a missing parent simply find nothing.
  for (xmlNode* c = node != nullptr ? node->children : nullptr; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  }
  return out;
}

xmlNode* Child(const xmlNode* node, const char* ns, const char* name) {
  // Only the first matching child is returned; later duplicates are ignored.
  for (xmlNode* c : Elements(node)) {
    if (Is(c, ns, name)) return c;
  }
  return nullptr;
}

std::string Text(const xmlNode* node) {
  if (node == nullptr) return {};
  // The concatenated text of the node and all its descendants, trimmed; a null node gives an empty
  // string.
  XmlCharPtr text(xmlNodeGetContent(node));
  return Trim(XmlString(text.get()));
}

// An interaction of the schema's shape: the five URIs in order, then certRefs.
bool ReadInteraction(const xmlNode* node, TElsInteraction& out, std::string& problem) {
  // The check is positional: children 0 to 4 must be the five fields in schema order, and every
  // further element child is read as a certRef.
  const std::vector<xmlNode*> children = Elements(node);
  static const char* const kFields[] = {"target", "serviceCategory", "serviceInterface", "serviceEndpoint",
                                        "serviceProvider"};
  std::string* values[] = {&out.target, &out.serviceCategory, &out.serviceInterface, &out.serviceEndpoint,
                           &out.serviceProvider};
  // Fewer than five element children fail before any field is read.
  if (children.size() < 5) {
    problem = "an interaction without its five fields";
    return false;
  }
  for (size_t i = 0; i < 5; ++i) {
    if (!Is(children[i], kDataTypes, kFields[i])) {
      problem = std::string("an interaction whose field ") + std::to_string(i + 1) + " is not " + kFields[i];
      return false;
    }
    *values[i] = Text(children[i]);
  }
  for (size_t i = 5; i < children.size(); ++i) {
    const xmlNode* ref = children[i];
    const xmlNode* use = Child(ref, kDataTypes, "useQualifier");
    const xmlNode* qualified = Child(ref, kQcr, "qualifiedCertRef");
    // When qualifiedCertRef is absent, qualified is null and Child returns null, so the check
    // below catches it through type and value.
    const xmlNode* type = Child(qualified, kQcr, "type");
    const xmlNode* value = Child(qualified, kQcr, "value");
    // Any trailing element that is not a certRef fails the whole interaction, not just that
    // reference.
    if (!Is(ref, kDataTypes, "certRef") || use == nullptr || type == nullptr || value == nullptr) {
      problem = "an interaction with a malformed certRef";
      return false;
    }
    // Appended as the use qualifier, type and value texts, in that order.
    out.certRefs.push_back({Text(use), Text(type), Text(value)});
  }
  return true;
}

// The fault's detail: lookupError / publishError code, or standardError code
// and message.
void ReadFault(const xmlNode* fault, TElsReply& reply) {
  // Code/Value and Reason/Text are the defaults; a recognised detail element below replaces them,
  // and only the first recognised one is used.
  const xmlNode* code = Child(Child(fault, kSoap12, "Code"), kSoap12, "Value");
  const xmlNode* reason = Child(Child(fault, kSoap12, "Reason"), kSoap12, "Text");
  reply.status = TElsStatus::Fault;
  reply.code = PeerText(Text(code));
  reply.text = PeerText(Text(reason));
  for (const xmlNode* detail : Elements(Child(fault, kSoap12, "Detail"))) {
    if (Is(detail, kLookup, "lookupError") || Is(detail, kPublish, "publishError")) {
      // errorCode is looked up in the detail element's own namespace, so lookupError and
      // publishError share this branch.
      const std::string errorCode = Text(Child(detail, detail->ns != nullptr ? XmlString(detail->ns->href).c_str()
                                                                             : "", "errorCode"));
      reply.code = PeerText(errorCode);
      // unknownTargetId becomes UnknownTarget with fixed text, which LookUp turns into
      // Undeliverable instead of Wait.
      if (errorCode == "unknownTargetId") {
        reply.status = TElsStatus::UnknownTarget;
        reply.text = kElsUnknownTarget;
      }
      return;
    }
    if (Is(detail, kStandardError, "standardError")) {
      reply.code = PeerText(Text(Child(detail, kStandardError, "errorCode")));
      reply.text = PeerText(Text(Child(detail, kStandardError, "message")));
      return;
    }
  }
}

// "YYYY-MM-DDTHH:MM:SS..." (UTC) as seconds since 1970; -1 when malformed.
int64_t UtcSeconds(const std::string& text) {
  std::tm t{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // All six fields must parse; fractional seconds and the zone suffix are ignored and the text is
  // taken as UTC through timegm. Field ranges are not checked, so timegm normalises, for example
  // month 13 into January of the next year.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6) {
    return -1;
  }
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(::timegm(&t));
}

std::string NowUtcText() {
  // Cut to whole seconds with a "Z" appended, the form stored in records and read back by
  // UtcSeconds.
  const std::string text = UTCTimestamp(ClientNow());  // 2012-12-05T04:03:09.120Z
  return text.substr(0, 19) + "Z";
}

}  // namespace

// The ELS target is the fixed prefix followed by the HPI-O digits.
std::string ElsTarget(const std::string& hpio) { return std::string(kElsTargetHpioPrefix) + hpio; }

bool IsHpioText(const std::string& text) {
  // Exactly 16 ASCII digits are required before validateHPIO judges the number; spaces or other
  // characters fail at once.
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         validateHPIO(text);
}

// ---------------------------------------------------------------------------
// Requests and replies

std::string ElsListInteractionsBody(const std::string& target, const std::vector<std::string>& categories,
                                    const std::vector<std::string>& interfaces) {
  // The target is written first, then one element per category and per interface in the given
  // order; empty lists add none.
  std::string body = std::string("<lk:listInteractions xmlns:lk=\"") + kLookup + "\" xmlns:sdt=\"" + kDataTypes +
                     "\"><lk:interactionRequest><sdt:target>" + XmlText(target) + "</sdt:target>";
  for (const std::string& c : categories) body += "<sdt:serviceCategory>" + XmlText(c) + "</sdt:serviceCategory>";
  for (const std::string& i : interfaces) body += "<sdt:serviceInterface>" + XmlText(i) + "</sdt:serviceInterface>";
  return body + "</lk:interactionRequest></lk:listInteractions>";
}

std::string ElsInteractionBody(const std::string& operation, const TElsInteraction& i) {
  // Same layout ReadInteraction expects: the five fields in order, then each certRef; the
  // wrapper's namespace comes from ServiceOf.
  std::string body = "<svc:" + operation + " xmlns:svc=\"" + ServiceOf(operation) + "\" xmlns:sdt=\"" + kDataTypes +
                     "\" xmlns:qcr=\"" + kQcr + "\"><svc:interaction>";
  body += "<sdt:target>" + XmlText(i.target) + "</sdt:target>";
  body += "<sdt:serviceCategory>" + XmlText(i.serviceCategory) + "</sdt:serviceCategory>";
  body += "<sdt:serviceInterface>" + XmlText(i.serviceInterface) + "</sdt:serviceInterface>";
  body += "<sdt:serviceEndpoint>" + XmlText(i.serviceEndpoint) + "</sdt:serviceEndpoint>";
  body += "<sdt:serviceProvider>" + XmlText(i.serviceProvider) + "</sdt:serviceProvider>";
  for (const TElsCertRef& r : i.certRefs) {
    body += "<sdt:certRef><sdt:useQualifier>" + XmlText(r.useQualifier) +
            "</sdt:useQualifier><qcr:qualifiedCertRef><qcr:type>" + XmlText(r.type) + "</qcr:type><qcr:value>" +
            XmlText(r.value) + "</qcr:value></qcr:qualifiedCertRef></sdt:certRef>";
  }
  return body + "</svc:interaction></svc:" + operation + ">";
}

TElsReply ReadElsReply(const std::string& operation, const std::string& body) {
  TElsReply reply;
  std::string error;
  XmlParseOptions limits;
  limits.maxBytes = kMaxElsReply;
  // The parse is bounded by kMaxElsReply; a reply that does not parse returns with only the reason
  // text filled in.
  XmlDocPtr doc = TryParseXml(body, &error, limits);
  if (!doc) {
    reply.text = "the ELS reply is not XML: " + PeerText(error);
    return reply;
  }
  const xmlNode* envelope = xmlDocGetRootElement(doc.get());
  const xmlNode* soapBody = Is(envelope, kSoap12, "Envelope") ? Child(envelope, kSoap12, "Body") : nullptr;
  const std::vector<xmlNode*> content = Elements(soapBody);
  // The Body must hold exactly one element child: zero or several are refused alike.
  if (soapBody == nullptr || content.size() != 1) {
    reply.text = "the ELS reply is not a SOAP 1.2 envelope with one Body element";
    return reply;
  }
  const xmlNode* answer = content[0];
  // A Fault is handled before the operation's response name is checked.
  if (Is(answer, kSoap12, "Fault")) {
    ReadFault(answer, reply);
    return reply;
  }
  const char* ns = ServiceOf(operation);
  const std::string wanted = operation + "Response";
  // The answer must be <operation>Response in that operation's service namespace.
  if (!Is(answer, ns, wanted.c_str())) {
    reply.text = "the ELS reply holds " + PeerText(XmlString(answer->name)) + ", not " + wanted;
    return reply;
  }
  std::string problem;
  if (operation == "listInteractions") {
    for (const xmlNode* item : Elements(answer)) {
      TElsInteraction interaction;
      // One bad item discards every interaction already read; an empty problem means the element
      // was not an interaction at all.
      if (!Is(item, ns, "interaction") || !ReadInteraction(item, interaction, problem)) {
        reply.text = "the ELS reply holds " + (problem.empty() ? "an element other than interaction" : problem);
        reply.interactions.clear();
        return reply;
      }
      reply.interactions.push_back(std::move(interaction));
    }
  } else if (operation == "validateInteraction") {
    const std::vector<xmlNode*> items = Elements(answer);
    // Exactly one isValid child is required; the "?" default fails the check below. The four
    // accepted spellings are the XML Schema boolean forms.
    const std::string value = items.size() == 1 && Is(items[0], ns, "isValid") ? Text(items[0]) : "?";
    if (value != "true" && value != "false" && value != "1" && value != "0") {
      reply.text = "the ELS reply holds no isValid";
      return reply;
    }
    reply.isValid = value == "true" || value == "1";
  } else {
    const std::vector<xmlNode*> items = Elements(answer);
    // Publish operations need returnCode ok, duplicate or notFound; all three yield status Ok, so
    // callers must read returnCode to tell them apart.
    const std::string value = items.size() == 1 && Is(items[0], ns, "returnCode") ? Text(items[0]) : "";
    if (value != "ok" && value != "duplicate" && value != "notFound") {
      reply.text = "the ELS reply holds no returnCode of ok, duplicate or notFound";
      return reply;
    }
    reply.returnCode = value;
  }
  // Ok is reached only after the branch for the operation accepted the body.
  reply.status = TElsStatus::Ok;
  return reply;
}

TvlElsClient::TvlElsClient(std::string url, uvlCredentials* credentials, TvlTrustStore* trust)
    : url_(std::move(url)), credentials_(credentials), trust_(trust), timeout_(ExchangeTimeoutSetting()) {}

TElsReply TvlElsClient::ListInteractions(const std::string& target, const std::vector<std::string>& categories,
                                         const std::vector<std::string>& interfaces) {
  return Exchange("listInteractions", ElsListInteractionsBody(target, categories, interfaces));
}

TElsReply TvlElsClient::ValidateInteraction(const TElsInteraction& interaction) {
  return Exchange("validateInteraction", ElsInteractionBody("validateInteraction", interaction));
}

TElsReply TvlElsClient::AddInteraction(const TElsInteraction& interaction) {
  return Exchange("addInteraction", ElsInteractionBody("addInteraction", interaction));
}

TElsReply TvlElsClient::RemoveInteraction(const TElsInteraction& interaction) {
  return Exchange("removeInteraction", ElsInteractionBody("removeInteraction", interaction));
}

TElsReply TvlElsClient::Exchange(const std::string& operation, const std::string& body) {
  // The generated identifier is lowercased for the urn:uuid MessageID.
  std::string messageId = getUniqueIdentifier();
  std::transform(messageId.begin(), messageId.end(), messageId.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The header carries Action, MessageID and To; body is spliced in unescaped because the body
  // builders already escape their values.
  const std::string request = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"") +
                              kSoap12 + "\" xmlns:wsa=\"" + kWsa + "\"><env:Header><wsa:Action>" +
                              XmlText(ActionOf(operation)) + "</wsa:Action><wsa:MessageID>urn:uuid:" + messageId +
                              "</wsa:MessageID><wsa:To>" + XmlText(url_) + "</wsa:To></env:Header><env:Body>" + body +
                              "</env:Body></env:Envelope>";
  TElsReply failed;
  // Every early failure carries the request text for the caller's log.
  failed.request = request;
  if (url_.rfind("https://", 0) != 0) {
    failed.text = "the ELS URL must be an https:// address: " + PeerText(url_);
    return failed;
  }
  // The ELS is reached with the profile's TLS certificate, so both the certificate and its private
  // key must be present.
  if (credentials_ == nullptr || credentials_->TLSCertificate().Certificate() == nullptr ||
      credentials_->TLSCertificate().PrivateKey() == nullptr) {
    failed.text = "the profile has no TLS certificate to present to the ELS";
    return failed;
  }

  // The exchange runs on the client's thread; its completion is waited for
  // here (the deadline bounds it).
  struct Done {
    // Shared between the client's callback thread and this waiting thread; every field is read and
    // written under this mutex.
    std::mutex mutex;  // guards the fields below
    std::condition_variable changed;
    bool done = false;
    std::string reply;
    std::string outcome;
    bool fatal = false;
    bool received = false;
  } done;
  TvlSecureSoapClient client;
  client.setCertificateKind(vlckTLS);
  client.setCredentials(credentials_);
  if (trust_ != nullptr) client.setTrustCertificateStore(trust_);
  client.setURL(url_);
  client.setMainThread(nullptr);
  client.setSynchroniseEvents(false);
  client.setSynchronisedLogs(false);
  client.setPreferKeepAlive(false);
  client.setCompleteOnConnectionError(true);
  client.setMaxResponseSize(kMaxElsReply);
  client.setExchangeTimeout(timeout_);
  // The socket timeout is the exchange timeout capped at 15 seconds: 60 s gives 15 s, 10 s gives
  // 10 s.
  client.setSocketTimeout(std::min<std::chrono::milliseconds>(timeout_, std::chrono::seconds(15)));
  // Revocation lists are not checked when the profile's TLS certificate is a test certificate.
  client.setenableCRL(!credentials_->TLSCertificate().IsTestCertificate);
  client.setOnMessageDone([&done](std::iostream& stream, const std::string& outcome, bool& handled,
                                  TvlSecureSoapClient& thread) {
    handled = true;
    std::lock_guard<std::mutex> lock(done.mutex);
    done.outcome = outcome;
    done.fatal = thread.FatalError();
    // The reply is copied only when a response start was found and no fatal error occurred:
    // SizeofDocument bytes from StartOfResponse, a negative size read as 0, and shortened to what
    // the stream actually gave.
    if (thread.StartOfResponse() >= 0 && !thread.FatalError()) {
      stream.clear();
      stream.seekg(thread.StartOfResponse());
      std::string reply(static_cast<size_t>(std::max<int64_t>(thread.SizeofDocument(), 0)), '\0');
      stream.read(reply.data(), static_cast<std::streamsize>(reply.size()));
      reply.resize(static_cast<size_t>(std::max<std::streamsize>(stream.gcount(), 0)));
      done.reply = std::move(reply);
      done.received = true;
    }
    // done is set and waiters notified on every path, failure included, so the wait below ends
    // early whenever the exchange finishes.
    done.done = true;
    done.changed.notify_all();
    thread.setFinishedWithThread(true);
  });
  try {
    client.PostMessage(request);
  } catch (const std::exception& e) {
    failed.text = std::string("the ELS request could not be posted: ") + e.what();
    return failed;
  }
  {
    std::unique_lock<std::mutex> lock(done.mutex);
    // Waits at most the exchange timeout plus 5 seconds; the predicate covers spurious wake-ups,
    // and on timeout the code continues with whatever done holds.
    done.changed.wait_for(lock, timeout_ + std::chrono::seconds(5), [&done] { return done.done; });
  }
  // The callback captures done by reference, so the client is stopped and waited for before done
  // is read and before both leave scope.
  client.Terminate();
  client.WaitFor();
  std::lock_guard<std::mutex> lock(done.mutex);
  // Without a received reply, the client's outcome text becomes the code and, when present, the
  // reason.
  if (!done.received) {
    failed.code = PeerText(done.outcome);
    failed.text = "no reply from the ELS at " + PeerText(url_) + ": " +
                  (done.outcome.empty() ? std::string("the exchange did not complete") : PeerText(done.outcome));
    return failed;
  }
  TElsReply reply = ReadElsReply(operation, done.reply);
  reply.request = request;
  // A body that ReadElsReply could not read and that gave no code is tagged with the HTTP status
  // of the response.
  if (reply.status == TElsStatus::NoReply && reply.code.empty()) reply.code = "HTTP " + std::to_string(client.ResponseStatus());
  return reply;
}

// ---------------------------------------------------------------------------
// Certificate references

TElsCertRefForms ElsCertRefForms() {
  TElsCertRefForms forms;
  // Optional file in the start folder: "use=" and "type=" lines add accepted forms, blank lines
  // and "#" lines are skipped, anything else is ignored.
  const std::string file = StartDir() + "els.certref.txt";
  if (FileExists(file)) {
    try {
      for (const std::string& raw : SplitLines(ReadFileBytes(file))) {
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        if (StartsText(line, "use=")) forms.uses.push_back(Trim(line.substr(4)));
        if (StartsText(line, "type=")) forms.types.push_back(Trim(line.substr(5)));
      }
    } catch (const std::exception&) {
      // A failure while reading drops any forms already collected, so the defaults below apply.
      forms = {};
    }
  }
  // Each list falls back to its default on its own: a file with only "type=" lines still accepts
  // the default use.
  if (forms.uses.empty()) forms.uses.push_back(kElsKeyEncipherUse);
  if (forms.types.empty()) forms.types.push_back(kElsPemCertType);
  return forms;
}

namespace {

// The certificate of a certRef value: PEM text, or an https:// URL of one.
X509Ptr CertificateOfRef(const std::string& value, uvlCredentials* credentials, TvlTrustStore& trust,
                         std::string& problem) {
  // A PEM marker anywhere makes the value PEM; of several certificates only the first is used.
  if (value.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    std::vector<X509Ptr> certs = CertificatesFromPEM(value);
    if (certs.empty()) problem = "its certRef holds no readable PEM certificate";
    return certs.empty() ? nullptr : std::move(certs.front());
  }
  if (StartsText(value, "https://")) {
    std::string body;
    // The fetch presents the profile's TLS certificate when there is one and accepts at most 1
    // MiB.
    problem = FetchOverTls(value, credentials != nullptr ? credentials->TLSCertificate().CertificateObject.get() : nullptr,
                           trust, AllowPrivateEndpointsSetting(), ExchangeTimeoutSetting(), 1u << 20, body);
    if (!problem.empty()) {
      problem = "its certificate could not be fetched: " + problem;
      return nullptr;
    }
    std::vector<X509Ptr> certs = CertificatesFromPEM(body);
    if (certs.empty()) problem = "its certificate URL " + PeerText(value) + " gave no PEM certificate";
    return certs.empty() ? nullptr : std::move(certs.front());
  }
  problem = "its certRef is neither a PEM certificate nor an https:// URL";
  return nullptr;
}

}  // namespace

TElsUsability CheckElsInteraction(const TElsInteraction& interaction, const std::string& hpio, TvlTrustStore& trust,
                                  uvlCredentials* credentials) {
  TElsUsability result;
  // Each check returns at its first failure; refuse clears any encryption certificate and moves
  // the result out.
  auto refuse = [&result](const std::string& reason) {
    result.usable = false;
    result.reason = reason;
    result.encryption.reset();
    return std::move(result);
  };
  // Cheap text checks come first, before the endpoint is judged and before any certificate is
  // fetched.
  if (interaction.target != ElsTarget(hpio)) return refuse("it is for another target " + PeerText(interaction.target));
  if (interaction.serviceInterface != kElsDeliverInterface) {
    return refuse("its interface " + PeerText(interaction.serviceInterface) + " is not SMD deliver over TLS");
  }
  const std::string& endpoint = interaction.serviceEndpoint;
  if (!ValidEndpointUrl(endpoint)) return refuse("its endpoint " + PeerText(endpoint) + " is not an https:// address");
  // A non-empty refusal from PeerUrlRefusal rejects the endpoint; private addresses pass only when
  // the setting allows them.
  if (const std::string refusal = PeerUrlRefusal(endpoint, AllowPrivateEndpointsSetting()); !refusal.empty()) {
    return refuse("its endpoint is refused: " + refusal);
  }
  const TElsCertRefForms forms = ElsCertRefForms();
  const TElsCertRef* ref = nullptr;
  // The first certRef whose use and type are both accepted is chosen; if its certificate then
  // fails, later certRefs are not tried.
  for (const TElsCertRef& r : interaction.certRefs) {
    if (std::find(forms.uses.begin(), forms.uses.end(), r.useQualifier) != forms.uses.end() &&
        std::find(forms.types.begin(), forms.types.end(), r.type) != forms.types.end()) {
      ref = &r;
      break;
    }
  }
  if (ref == nullptr) return refuse("it names no encryption certificate of an accepted form (els.certref.txt)");
  std::string problem;
  X509Ptr cert = CertificateOfRef(ref->value, credentials, trust, problem);
  if (!cert) return refuse(problem);
  const tvlCertificateValidityStatus validity = isCertValid(cert.get());
  // Certificate checks in order: dates, not self-signed, chains to the trust store, allows key
  // encipherment, and names the requested HPI-O.
  if (validity.contains(cvalDateInvalid)) return refuse("its encryption certificate is expired or not yet valid");
  if (validity.contains(cvalSelfsigned)) return refuse("its encryption certificate is self-signed");
  X509StorePtr store = trust.NewX509Store();
  if (!ChainsToTrust(cert.get(), store.get())) {
    return refuse("its encryption certificate does not chain to a certificate of trust");
  }
  if (getCertUsage(cert.get()).find("Key Encipherment") == std::string::npos) {
    return refuse("its encryption certificate does not allow key encipherment");
  }
  const std::string named = CertificateHPIO(cert.get());
  if (named != hpio) {
    // The HPI-O named in the certificate must equal the requested one exactly; a certificate
    // naming none is refused as "(none)".
    return refuse("its encryption certificate belongs to HPI-O " + (named.empty() ? std::string("(none)") : named) +
                  ", not " + hpio);
  }
  result.usable = true;
  result.encryption = std::move(cert);
  return result;
}

// ---------------------------------------------------------------------------
// Discovered records

namespace {

std::string AciFolderOf(const tlegacyVeloraProfile& profile) {
  // The folder of the profile's own ACI file, with a trailing delimiter, holds every record this
  // file reads and writes.
  return IncludeTrailingPathDelimiter(fs::path(profile.ACI->Filename).parent_path().string());
}

bool IsDiscovered(const TVeloraClientInformationFile& aci) { return aci.Values("ELS.Discovered") == "1"; }

struct TRecordsOf {
  std::string hand;        // the first hand-made record naming the HPI-O
  std::string discovered;  // its discovered record, when it names the HPI-O
};

TRecordsOf RecordsOf(const tlegacyVeloraProfile& profile, const std::string& hpio) {
  TRecordsOf found;
  // The profile's own record is skipped by file name, compared through SameText.
  const std::string own = fs::path(profile.ACI->Filename).filename().string();
  const std::string discovered = DiscoveredRecordFile(profile, hpio);
  for (const std::string& path : ListQueueFiles(AciFolderOf(profile), "*.aci")) {
    if (SameText(fs::path(path).filename().string(), own)) continue;
    TVeloraClientInformationFile aci(nullptr, path);
    aci.ReadOnly = true;
    try {
      aci.Load();
    } catch (const std::exception&) {
      continue;
    }
    // Profiles' own records (with their protected blocks) are not recipients' records.
    if (aci.Values("ORG.HPIO") != hpio || !aci.Values("ProfileName").empty()) continue;
    // A discovered record counts only when it is the expected "<hpio>@els.aci" file; among
    // hand-made records, the first in listing order wins.
    if (IsDiscovered(aci)) {
      if (path == discovered) found.discovered = path;
    } else if (found.hand.empty()) {
      found.hand = path;
    }
  }
  return found;
}

double CacheHours() {
  // A value outside 0 to 87840 hours is ignored and the 24-hour default used.
  const double hours = VeloraNumberSetting("ELSCacheHours", 24);
  return hours >= 0 && hours <= 87840 ? hours : 24;
}

// Whether a discovered record may be used without asking the ELS again.
bool Fresh(const std::string& record) {
  TVeloraClientInformationFile aci(nullptr, record);
  aci.ReadOnly = true;
  try {
    aci.Load();
  } catch (const std::exception&) {
    return false;
  }
  // The refresh flag set by NoteElsEndpointFailure forces a new lookup regardless of age.
  if (aci.Values("ELS.Refresh") == "1") return false;
  const int64_t at = UtcSeconds(aci.Values("ELS.LookupTime"));
  const int64_t now = UtcSeconds(NowUtcText());
  // An unreadable lookup time, or one in the future, counts as stale; with 24 hours, a record
  // looked up 23 h 59 min ago is fresh and one exactly 24 h old is not.
  return at >= 0 && now >= at && static_cast<double>(now - at) < CacheHours() * 3600;
}

// The lookups of an HPI-O that found the ELS unreachable: a hidden note in
// the ACI folder, "<attempts> <next lookup UTC>", so that the document waits
// on the retry schedule instead of asking at every run.
std::string WaitNoteFile(const tlegacyVeloraProfile& profile, const std::string& hpio) {
  return AciFolderOf(profile) + ".els-wait-" + hpio;
}

bool LookupDue(const tlegacyVeloraProfile& profile, const std::string& hpio) {
  const std::string note = WaitNoteFile(profile, hpio);
  // Without a note a lookup is always due.
  if (!FileExists(note)) return true;
  std::istringstream in(ReadFileBytes(note));
  int attempts = 0;
  std::string next;
  in >> attempts >> next;
  const int64_t at = UtcSeconds(next);
  // An unreadable time in the note also makes the lookup due.
  return at < 0 || UtcSeconds(NowUtcText()) >= at;
}

void NoteUnreachable(const tlegacyVeloraProfile& profile, const std::string& hpio) {
  const std::string note = WaitNoteFile(profile, hpio);
  int attempts = 0;
  if (FileExists(note)) {
    std::istringstream in(ReadFileBytes(note));
    in >> attempts;
  }
  // The attempt count indexes the retry schedule, clamped to kMaxDeliverAttempts - 1 and to at
  // least one minute: with no note, attempts is 0, the wait is RetryIntervalMinutes(0), and the
  // note becomes "1 <time>".
  const int minutes = std::max(RetryIntervalMinutes(std::min(attempts, kMaxDeliverAttempts - 1)), 1);
  const std::time_t next = static_cast<std::time_t>(UtcSeconds(NowUtcText()) + minutes * 60);
  char text[32];
  std::tm t{};
  ::gmtime_r(&next, &t);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
  // A note that cannot be written is ignored; the next run then asks the ELS again.
  try {
    WriteFileAtomic(note, std::to_string(attempts + 1) + " " + text + "\n");
  } catch (const std::exception&) {
  }
}

void ClearWaitNote(const tlegacyVeloraProfile& profile, const std::string& hpio) {
  ::unlink(WaitNoteFile(profile, hpio).c_str());
}

// Writes the discovered record of the chosen interaction.
std::string WriteDiscovered(const tlegacyVeloraProfile& profile, const std::string& hpio,
                            const TElsInteraction& interaction, X509Ptr encryption, const std::string& elsUrl) {
  const std::string file = DiscoveredRecordFile(profile, hpio);
  TVeloraClientInformationFile aci(nullptr, file);
  aci.VeloraFolder = profile.ACI->VeloraFolder;
  aci.SetValues("Userid", hpio);
  aci.SetValues("Theirdomain", "els");
  aci.SetValues("ORG.HPIO", hpio);
  aci.SetValues("URL", interaction.serviceEndpoint);
  aci.SetValues("ServiceCategory1", interaction.serviceCategory);
  // These properties mark the record as discovered and give Fresh and NoteElsEndpointFailure its
  // lookup time and its ELS.
  aci.SetValues("ELS.Discovered", "1");
  aci.SetValues("ELS.LookupTime", NowUtcText());
  aci.SetValues("ELS.ServiceURL", elsUrl);
  aci.SetValues("ELS.Provider", PeerText(interaction.serviceProvider));  // peer text: one line
  // The certificate CheckElsInteraction accepted becomes the record's encryption credential.
  TvlCredential& credential = aci.Credentials.EncryptionCertificate();
  credential.CertificateObject = std::make_shared<TvlCertificate>();
  credential.CertificateObject->cert = std::move(encryption);
  credential.isLoaded = true;
  aci.Save(false, file, false);
  return file;
}

// One lookup and its outcome; writes the discovered record when usable.
TElsResolved LookUp(const std::string& hpio, const std::vector<std::string>& categories,
                    tlegacyVeloraProfile& profile, TvlTrustStore& trust, const std::string& elsUrl) {
  TElsResolved out;
  TvlElsClient client(elsUrl, &profile.ACI->Credentials, &trust);
  const TElsReply reply = client.ListInteractions(ElsTarget(hpio), categories, {kElsDeliverInterface});
  // An unknown target is final: the document is undeliverable rather than retried.
  if (reply.status == TElsStatus::UnknownTarget) {
    out.state = TElsResolution::Undeliverable;
    out.reason = std::string(kElsUnknownTarget) + " (HPI-O " + hpio + ", " + reply.code + ")";
    return out;
  }
  // Any other failed exchange means Wait; the caller records it on the retry schedule.
  if (reply.status != TElsStatus::Ok) {
    out.state = TElsResolution::Wait;
    out.reason = "the ELS could not be asked about HPI-O " + hpio + ": " + reply.text +
                 (reply.status == TElsStatus::Fault && !reply.code.empty() ? " (" + reply.code + ")" : "");
    return out;
  }
  // Judging an interaction may resolve a host and fetch a certificate: only
  // the first few are judged.
  std::string reasons;
  size_t judged = 0;
  // Categories form the outer loop, so the document's category order sets the preference, not the
  // order of the ELS listing.
  for (const std::string& category : categories) {
    for (size_t n = 0; n < reply.interactions.size(); ++n) {
      const TElsInteraction& interaction = reply.interactions[n];
      if (interaction.serviceCategory != category) continue;
      // The count runs across all categories: once the limit is passed, each further match breaks
      // out at once, so no more interactions are judged.
      if (++judged > kMaxElsInteractionsJudged) break;
      TElsUsability usability = CheckElsInteraction(interaction, hpio, trust, &profile.ACI->Credentials);
      if (!usability.usable) {
        out.log.push_back("ELS interaction " + std::to_string(n + 1) + " of HPI-O " + hpio + " (" +
                          PeerText(interaction.serviceEndpoint) + ") refused: " + usability.reason);
        reasons += (reasons.empty() ? "" : "; ") + usability.reason;
        continue;
      }
      try {
        // The first usable interaction is written and returned; later ones are not judged.
        out.record = WriteDiscovered(profile, hpio, interaction, std::move(usability.encryption), elsUrl);
      } catch (const std::exception& e) {
        // A record that cannot be written means Wait, not Undeliverable.
        out.state = TElsResolution::Wait;
        out.reason = std::string("the discovered record could not be written: ") + e.what();
        return out;
      }
      out.state = TElsResolution::Found;
      out.log.push_back("HPI-O " + hpio + " found at the ELS: " + PeerText(interaction.serviceEndpoint) + " for " +
                        PeerText(category) + ", record " + out.record);
      return out;
    }
  }
  // Reached when every matching interaction was refused, the limit ended the search, or none
  // matched a category; refusal reasons are joined with "; ".
  out.state = TElsResolution::Undeliverable;
  out.reason = reasons.empty() ? "the ELS lists no SMD deliver interaction of HPI-O " + hpio +
                                     " for the document's service categories"
                               : "no usable ELS interaction for HPI-O " + hpio + ": " + reasons;
  return out;
}

}  // namespace

std::string DiscoveredRecordFile(const tlegacyVeloraProfile& profile, const std::string& hpio) {
  // The discovered record's name is the HPI-O followed by "@els.aci" in the profile's ACI folder.
  return AciFolderOf(profile) + hpio + "@els.aci";
}

TElsResolved ResolveRecipientByHPIO(const std::string& hpio, const std::vector<std::string>& categories,
                                    tlegacyVeloraProfile& profile, TvlTrustStore& trust) {
  TElsResolved out;
  // Text that is not an HPI-O, or a profile without an ACI, returns the default result untouched.
  if (!IsHpioText(hpio) || !profile.ACI) return out;
  const TRecordsOf records = RecordsOf(profile, hpio);
  // A hand-made record always wins and the ELS is not asked.
  if (!records.hand.empty()) {
    out.state = TElsResolution::Found;
    out.record = records.hand;
    return out;
  }
  const std::string elsUrl = Trim(profile.ACI->Values(kElsServiceURLProperty));
  // With no ELS URL, or a fresh discovered record, no lookup is made: the discovered record is
  // used if there is one, else the default result is returned.
  if (elsUrl.empty() || (!records.discovered.empty() && Fresh(records.discovered))) {
    if (records.discovered.empty()) return out;
    out.state = TElsResolution::Found;
    out.record = records.discovered;
    return out;
  }
  // When the ELS cannot be asked now, a stale discovered record still serves; without one the
  // document waits.
  auto useCacheOrWait = [&](const std::string& why) {
    if (!records.discovered.empty()) {
      out.state = TElsResolution::Found;
      out.record = records.discovered;
      out.log.push_back(why + "; the discovered record " + records.discovered + " is used");
    } else {
      out.state = TElsResolution::Wait;
      out.reason = why;
    }
    return out;
  };
  // While the wait note's next time lies ahead, no lookup is made.
  if (!LookupDue(profile, hpio)) return useCacheOrWait("the ELS was unreachable for HPI-O " + hpio + "; asking again later");
  TElsResolved looked = LookUp(hpio, categories, profile, trust, elsUrl);
  out.log = looked.log;
  // Only Wait is noted as unreachable; Found and Undeliverable both mean the ELS answered, so the
  // wait note is cleared.
  if (looked.state == TElsResolution::Wait) {
    NoteUnreachable(profile, hpio);
    return useCacheOrWait(looked.reason);
  }
  ClearWaitNote(profile, hpio);
  looked.log = out.log;
  return looked;
}

TElsResolved DiscoverRecipient(const std::string& hpio, const std::vector<std::string>& categories,
                               tlegacyVeloraProfile& profile, TvlTrustStore& trust) {
  TElsResolved out;
  // Unlike ResolveRecipientByHPIO, neither freshness nor the wait note is consulted: without a
  // hand-made record the ELS is always asked.
  const TRecordsOf records = RecordsOf(profile, hpio);
  const std::string elsUrl = Trim(profile.ACI->Values(kElsServiceURLProperty));
  if (!records.hand.empty()) {
    out.state = TElsResolution::Found;
    out.record = records.hand;
    out.log.push_back("HPI-O " + hpio + " has a record added by hand, which is used: " + records.hand);
    return out;
  }
  if (elsUrl.empty()) {
    out.state = TElsResolution::Wait;
    out.reason = "the profile has no ELS URL (profile set NAME ELSServiceURL=URL)";
    return out;
  }
  out = LookUp(hpio, categories, profile, trust, elsUrl);
  // Any answer other than Wait clears the wait note; a Wait leaves it unchanged.
  if (out.state != TElsResolution::Wait) ClearWaitNote(profile, hpio);
  return out;
}

std::vector<std::string> NoteElsEndpointFailure(const tlegacyVeloraProfile& profile, const std::string& url) {
  std::vector<std::string> marked;
  if (!profile.ACI || url.empty()) return marked;
  // Only discovered "*@els.aci" records whose URL equals url exactly and that are not yet marked
  // get the refresh flag; records that fail to load or save are skipped, and the marked paths are
  // returned.
  for (const std::string& path : ListQueueFiles(AciFolderOf(profile), "*@els.aci")) {
    TVeloraClientInformationFile aci(nullptr, path);
    aci.VeloraFolder = profile.ACI->VeloraFolder;
    try {
      aci.Load();
      if (!IsDiscovered(aci) || aci.Values("URL") != url || aci.Values("ELS.Refresh") == "1") continue;
      aci.SetValues("ELS.Refresh", "1");
      aci.Save(true, path, false);
      marked.push_back(path);
    } catch (const std::exception&) {
    }
  }
  return marked;
}

}  // namespace velora
