// Transport responses about messages this organisation sent: each response
// is matched to its sent copy, stamped on it and tracked; an error response
// requeues that one document.
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "client/journal.h"
#include "client/mailbox.h"
#include "client/sentstore.h"
#include "common/common.h"
#include "common/constants.h"
#include "common/nodemetrics.h"
#include "gateway/gateway.h"
#include "gateway/relay.h"
#include "payload/tracking.h"
#include "server/internal/endpoint_text.h"
#include "server/smdendpoint.h"
#include "soap/envelopevalues.h"
#include "soap/faults.h"
#include "soap/responsereaders.h"
#include "xml/textxml.h"
#include "xml/xmldoc.h"

namespace velora {

using endpoint_text::HeaderValue;
using endpoint_text::kTransportFaultAction;
using endpoint_text::kTransportResponseNs;
using endpoint_text::kTrdNs;

namespace {

// The largest request text kept in a fallback notification file.
constexpr size_t kMaxNotificationFile = 1u << 20;

// The "final" flag of each response, by its index: the flattened lines name
// it "...response[n].final" (or "...response.final" for a single one). A
// response that does not say is taken as final.
std::map<int, bool> FinalFlags(const std::vector<std::string>& lines) {
  // Indexes come from the text between brackets placed right after "response"; a name without such
  // brackets counts as index 0. For "x.response[2].final=false", at points at "response", the '['
  // sits at at+8, the index is 2 and flags[2] becomes false.
  std::map<int, bool> flags;
  for (const std::string& line : lines) {
    const std::string name = NameOf(line);
    const size_t at = FindNoCase(name, "response");
    // The name must contain "response" somewhere and end in ".final", in any case; every other
    // line is skipped.
    if (at == std::string::npos || name.size() < 6 || !SameText(name.substr(name.size() - 6), ".final")) continue;
    int index = 0;
    const size_t open = name.find('[', at);
    // Only a bracket right after the eight letters of "response" gives an index, so
    // "response.x[3].final" stays at index 0.
    if (open != std::string::npos && open == at + 8) {
      const size_t close = name.find(']', open);
      if (close != std::string::npos) index = DigitsValue(name.substr(open + 1, close - open - 1));
    }
    // A negative value from DigitsValue leaves the line out.
    if (index < 0) continue;
    const std::string value = LowerCase(Trim(ValueOf(line)));
    // Only "false" or "0", trimmed and in any case, make a response non-final; any other value,
    // the empty one included, counts as final. A later line with the same index overwrites an
    // earlier one.
    flags[index] = !(value == "false" || value == "0");
  }
  return flags;
}

// The organisation between the double quotes of the sent copy's "To:" line.
std::string SentCopyReceiver(const std::string& copy) {
  // Header lines run up to the first empty line, so a To: line after it is never read.
  for (const std::string& line : SplitLines(copy)) {
    if (line.empty()) break;  // end of the header lines
    if (StartsText(line, "To:")) {
      // The first and the last double quote of the line bound the name, so `To: "Org A" <a@b>`
      // gives Org A; with one quote or none the result is empty.
      const size_t open = line.find('"');
      const size_t close = line.rfind('"');
      if (open == std::string::npos || close <= open) return {};
      return line.substr(open + 1, close - open - 1);
    }
  }
  return {};
}

// Both sides are trimmed, and an empty side never matches. Otherwise the texts match when they are
// equal, or when IdentityFromURI gives the same non-empty identifier for both.
bool SameOrganisation(const std::string& a, const std::string& b) {
  if (Trim(a).empty() || Trim(b).empty()) return false;
  if (Trim(a) == Trim(b)) return true;
  const std::string ida = IdentityFromURI(Trim(a)).identifier;
  return !ida.empty() && ida == IdentityFromURI(Trim(b)).identifier;
}

}  // namespace

// Every path writes a reply to the client through the reply lambda and returns true; the checks
// here only choose which SOAP reply is written.
bool TvlHTTPSServer::HandleTransportDeliverRequest(TvlServerRequest& AClientThread) {
  const std::string& text = AClientThread.Body;
  auto reply = [&](const std::string& body) {
    WriteThreadResponse(body, AClientThread, "application/soap+xml");
    return true;
  };
  std::string messageId;
  {
    // The request's own parse when the endpoint kept it, else one now.
    XmlDocPtr parsed;
    // doc stays null when the endpoint kept no parse and the text does not parse; messageId then
    // stays empty and the MessageID check is skipped.
    xmlDoc* doc = AClientThread.Document.get();
    if (doc == nullptr) {
      parsed = TryParseXml(text);
      doc = parsed.get();
    }
    if (doc) {
      // The MessageID from the Header, whole: what the replies relate to is
      // the identifier the sender wrote (CDATA, comments and character
      // references read as the parser reads them), or nothing.
      messageId = EnvelopeMessageID(doc).value_or(std::string());
      // When UrnUuidValue yields nothing for the MessageID, including the empty one used when the
      // Header has none, a sender fault is returned before any record is read.
      if (UrnUuidValue(messageId).empty()) {
        return reply(StandardErrorFault(kTransportFaultAction, "", sfcSender, badWsaMessageId,
                                        "Web Service Addressing MessageID does not conform to RFC-4122", "MessageID"));
      }
    }
    // Read from the envelope's Body only: headers and comments are not signed.
    if (DescendantElements(SoapEnvelopePart(doc, "Body"), "response", kTrdNs).empty()) {
      // The fault carries the MessageID that was read, so the sender can relate it to its request.
      return reply(StandardErrorFault(kTransportFaultAction, messageId, sfcSender, badlyFormedMsg,
                                      "No _response_ node detected in Delivery request", "/smd"));
    }
  }
  // NotifyMessages takes these lines by reference and replaces them with its error text or with
  // the unknown organisations, which the cases below read.
  std::vector<std::string> lines = SplitLines(text);
  switch (NotifyMessages(lines, &AClientThread)) {
    case vlnsoOK: {
      // The success reply relates to the request through wsa:RelatesTo, which carries the
      // MessageID checked above.
      const std::vector<std::string> tags = {fInterfaces->TagTextfor(NS_WSA, "wsa", "RelatesTo") + "=" + messageId};
      return reply(fInterfaces->ConstructMessage("1110", tags, {}, nullptr, smctFinal));
    }
    // Here lines hold the trimmed sender organisations that CheckRecipient did not know, joined
    // with spaces into one fault text.
    case vlnsoUnknownSenders: {
      std::string list;
      for (const std::string& line : lines) list += line + " ";
      return reply(StandardErrorFault(kTransportFaultAction, messageId, sfcSender, servicePermanentUnavailable,
                                      "Unknown Server organisation/s " + Trim(list), "senderOrganisation"));
    }
    // The error text that NotifyMessages left in lines is logged, and the client then gets the
    // same temporary-unavailable receiver fault as for an unknown outcome.
    case vlnsoError:
      LogEvent(vlsleProcessing, [&] {
        std::string all;
        for (const std::string& line : lines) all += line + " ";
        return Trim(all);
      }(), &AClientThread);
      [[fallthrough]];
    case vlnsoUnknown:
      break;
  }
  return reply(StandardErrorFault(kTransportFaultAction, messageId, sfcReceiver, serviceTemporaryUnavailable,
                                  "Internal Processing Error - please try invocation again later.", "/smd"));
}

// AResponseMessage arrives as the request's lines and leaves holding the outcome's text: one error
// line for vlnsoError, the unknown senders for vlnsoUnknownSenders, and the lines unchanged for
// vlnsoOK.
tvlNotifyOutComes TvlHTTPSServer::NotifyMessages(std::vector<std::string>& AResponseMessage,
                                                 TvlServerRequest* AClientThread) {
  std::string requestText;
  // The lines are joined with CR LF for a second parse; the same text also goes into gateway
  // notices and fallback files.
  for (const std::string& line : AResponseMessage) requestText += line + "\r\n";

  // The records come from the envelope's Body alone (only it is signed), each
  // value whole on its line. An invocation id counts only when an invocationId
  // element of the Body holds it as its whole value (and not, say, as the
  // text before a child element).
  std::vector<std::string> flat;
  // Holds the UUID of each invocationId element whose whole text is a UUID; a record is processed
  // only when its own id is in this set.
  std::set<std::string> wholeIds;
  {
    const XmlDocPtr doc = TryParseXml(requestText);
    const xmlNode* body = SoapEnvelopePart(doc.get(), "Body");
    // ValueScanXml and TextParseValues flatten the Body into name=value lines, which feed both the
    // records and the final flags.
    flat = SplitLines(TextParseValues(ValueScanXml(body), kTvoAll));
    for (const xmlNode* element : DescendantElements(body, "invocationId", kTransportResponseNs)) {
      const std::optional<std::string> value = ElementTextValue(element);
      if (value && !UrnUuidValue(*value).empty()) wholeIds.insert(UrnUuidValue(*value));
    }
  }
  // Record positions match the indexes that FinalFlags reads, which the loop looks up with i.
  const TSMDTransportDeliveryRequests records = IterateDeliveryResponses(flat);
  const std::map<int, bool> finals = FinalFlags(flat);

  // A gateway profile talks to the mailbox service with a client of this
  // request's own, aborted when the server stops meanwhile.
  std::unique_ptr<vlVeloraClient> gateway;
  // Declared after gateway, so it is destroyed first: on every return path the client leaves
  // fGatewayClients under the lock before the unique_ptr frees it.
  struct Registration {
    TvlHTTPSServer& server;
    vlVeloraClient* client = nullptr;
    ~Registration() {
      if (client == nullptr) return;
      std::lock_guard hold(server.fGatewayClientsMutex);
      server.fGatewayClients.erase(client);
    }
  } registration{*this};
  if (isGateWay()) {
    gateway = std::make_unique<vlVeloraClient>();
    gateway->setProfile(FProfile.get());
    std::lock_guard hold(fGatewayClientsMutex);
    // The stop flag is read under the same lock as the insertion, so a client is added only while
    // the flag is clear.
    if (fGatewayStopping) {
      AResponseMessage = {"NOTIFYMESSAGES: the server is stopping"};
      return vlnsoError;
    }
    fGatewayClients.insert(gateway.get());
    registration.client = gateway.get();
  }

  std::vector<std::string> unknownSenders;
  // Records are handled in order, and an error returns at once; records handled before it stay
  // stamped or forwarded.
  for (size_t i = 0; i < records.size(); ++i) {
    const TSMDTransportDeliveryRequest& record = records[i];
    const std::string sender = IdentityFromURI(Trim(record.senderOrganisation)).identifier;
    const std::string recipient = IdentityFromURI(Trim(record.receiverOrganisation)).identifier;
    std::string lookup;
    try {
      // CheckRecipient receives the sender and recipient identifiers as two CR LF separated lines;
      // an empty answer means the sender is unknown.
      lookup = CheckRecipient(sender + "\r\n" + recipient);
    } catch (const std::exception& e) {
      AResponseMessage = {"NOTIFYMESSAGES: Request User Details ERROR - " + std::string(e.what())};
      return vlnsoError;
    }
    // An unknown sender does not stop the loop; the list is reported after the other records have
    // been handled.
    if (lookup.empty()) {
      unknownSenders.push_back(Trim(record.senderOrganisation));
      continue;
    }
    const std::string invocationUuid = UrnUuidValue(record.invocationId);
    // The record's id must also be the whole text of an invocationId element of the Body, which
    // wholeIds records.
    if (invocationUuid.empty() || wholeIds.count(invocationUuid) == 0) {
      LogEvent(vlsleProcessing,
               "Transport response skipped: invocation id \"" + HeaderValue(Trim(record.invocationId)) +
                   "\" is not a UUID",
               AClientThread);
      continue;
    }
    // This node names its sent messages, and tracks them, by the canonical
    // form of the identifier, whatever case the peer answers in; the mailbox
    // service gets the identifier as the peer wrote it.
    const std::string messageNumber = gateway ? invocationUuid : NormaliseSMDMessageID(invocationUuid);
    LogEvent(vlsleProcessing,
             "Processing delivery message " + messageNumber + " [" + HeaderValue(record.deliveryResponse.responseClass) + "]",
             AClientThread);
    // In a gateway profile the record goes to the mailbox service and no local sent copy is
    // touched.
    if (gateway) {
      if (!NotifyGateway(*gateway, record, lookup, messageNumber, requestText, AResponseMessage, unknownSenders,
                         AClientThread)) {
        return vlnsoError;
      }
      continue;
    }
    // A record with no final flag counts as final.
    const auto final = finals.find(static_cast<int>(i));
    try {
      NotifyLocal(record, final == finals.end() || final->second, messageNumber, requestText, AClientThread);
    } catch (const std::exception& e) {
      AResponseMessage = {"NOTIFYMESSAGES: Store Notification ERROR - " + messageNumber + " " + e.what()};
      return vlnsoError;
    }
  }
  // Unknown senders are reported only when no record failed, and the records with known senders
  // have already been handled by then.
  if (!unknownSenders.empty()) {
    AResponseMessage = unknownSenders;
    return vlnsoUnknownSenders;
  }
  return vlnsoOK;
}

// The checks run in order: the sent copy exists, it can be read, and its To: organisation matches
// the response's receiver. Each failure only logs and returns.
void TvlHTTPSServer::NotifyLocal(const TSMDTransportDeliveryRequest& ARecord, bool AFinal,
                                 const std::string& AMessageNumber, const std::string& ARequestText,
                                 TvlServerRequest* AClientThread) {
  // Only a live sent copy of ours, sent to the organisation that answers, is
  // touched; anything else is logged and creates nothing.
  const std::string copyFile = SentMessageFile(*FProfile, AMessageNumber);
  if (!FileExists(copyFile)) {
    LogEvent(vlsleProcessing, "Transport response for " + AMessageNumber + " ignored: no open sent message with that id",
             AClientThread);
    return;
  }
  std::string copy;
  try {
    copy = ReadFileBytes(copyFile);
  } catch (const std::exception& e) {
    LogEvent(vlsleProcessing, "Transport response for " + AMessageNumber + " ignored: " + e.what(), AClientThread);
    return;
  }
  if (!SameOrganisation(SentCopyReceiver(copy), ARecord.receiverOrganisation)) {
    LogEvent(vlsleProcessing,
             "Transport response for " + AMessageNumber + " ignored: the message was not sent to " +
                 HeaderValue(ARecord.receiverOrganisation),
             AClientThread);
    return;
  }

  // Response classes are compared exactly as written, so "error" in lower case falls through to
  // the last tracking branch below.
  const std::string& responseClass = ARecord.deliveryResponse.responseClass;
  const bool isError = responseClass == "Error";
  // Only a final Success or Information response marks the message as delivered and gets a
  // delivery time; every other case leaves x-delivered-time empty.
  const bool delivered = AFinal && (responseClass == "Success" || responseClass == "Information");
  if (isError || responseClass == "Warning") {
    // Error and Warning responses are counted as refusals, by the receiver or as not opened.
    CountNodeEvent(kMetricRefused, FProfile->ProfileName(), "reason", isError ? kRefusedByReceiver : kRefusedNotOpened);
  }
  std::string deliveredTime;
  if (delivered) {
    deliveredTime = HeaderValue(Trim(ARecord.transportResponseTime));
    // When the peer sent no transport response time, the current UTC time is used.
    if (deliveredTime.empty()) deliveredTime = UTCTimestamp(Now());
  }
  const std::string senderMailbox = FProfile->userID;
  // The recipient mailbox is the receiver's identifier with "@smd" appended.
  const std::string recipientMailbox = IdentityFromURI(Trim(ARecord.receiverOrganisation)).identifier + "@smd";
  // The response's text sits below the other lines, which keep their places.
  const std::vector<std::string> lines = {
      "x-delivered-text: " + HeaderValue(ARecord.deliveryResponse.messagetext.substr(0, 1000)),
      "x-delivered-from: <" + HeaderValue(senderMailbox) + "> \"" + HeaderValue(ARecord.sourceOrganisation) + "\"",
      "x-delivered-to: <" + HeaderValue(recipientMailbox) + ">\"" + HeaderValue(ARecord.receiverOrganisation) + "\"",
      "x-delivered-time: " + deliveredTime,
      "x-delivered-class: " + HeaderValue(responseClass),
      "x-delivered-Digest: " + HeaderValue(ARecord.deliveryResponse.digestValue)};
  // Stamped top first: the last line given ends up on top.
  try {
    StampSentMessage(*FProfile, AMessageNumber, {lines.rbegin(), lines.rend()}, false);
  } catch (const std::exception& e) {
    LogEvent(vlsleProcessing, "Sent message " + AMessageNumber + " could not be updated: " + e.what(), AClientThread);
    // When stamping fails, the request text, cut to kMaxNotificationFile bytes (1 MiB), is kept in
    // a uniquely named file under sent/notifications/ with mode 0600, and tracking still runs
    // below.
    const std::string file = MailboxFolder(*FProfile) + "sent/notifications/" + getUniqueIdentifier() + ".txt";
    WriteQueueFile(file, ARequestText.substr(0, kMaxNotificationFile), 0600);
  }

  const TTrackingProfile tracking{FProfile->userID, FProfile->Folders.tracking, FProfile->FilePath};
  try {
    // Tracking failures are only logged, so a stamped copy stays stamped and no exception reaches
    // NotifyMessages from here.
    if (isError) {
      // An error response requeues the message before its tracking is marked as failed.
      ResendFailedMessage(AMessageNumber, AClientThread);
      UpdateTracking(vltdecryptFail, tracking, AMessageNumber);
    } else if (responseClass == "Warning") {
      UpdateTracking(vltdecryptFail, tracking, AMessageNumber);
      const std::string text = "The receiver " + HeaderValue(ARecord.receiverOrganisation) +
                               " could not open message " + AMessageNumber + ": " +
                               HeaderValue(ARecord.deliveryResponse.messagetext);
      LogEvent(vlsleProcessing, "ESCALATION: " + text, AClientThread);
      // The escalation callback runs only when one is set.
      if (OnEscalate) OnEscalate("Message could not be opened", text);
    } else {
      // Any other class, Success and Information included, records the message as unprocessed with
      // the current time.
      UpdateTracking(vltUnprocessed, tracking, AMessageNumber, FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()));
    }
  } catch (const std::exception& e) {
    LogEvent(vlsleProcessing, "Tracking of " + AMessageNumber + " failed: " + e.what(), AClientThread);
  }
}

// Returns true when GatewayNotifyRecord handled the record. Otherwise AResponseMessage gets the
// result text, and a rejection also adds the sender to AUnknownSenders, although NotifyMessages
// then returns vlnsoError.
bool TvlHTTPSServer::NotifyGateway(vlVeloraClient& AClient, const TSMDTransportDeliveryRequest& ARecord,
                                   const std::string& ALookup, const std::string& AMessageNumber,
                                   const std::string& ARequestText, std::vector<std::string>& AResponseMessage,
                                   std::vector<std::string>& AUnknownSenders, TvlServerRequest* AClientThread) {
  const std::vector<std::string> lookup = SplitLines(ALookup);
  TvlGatewayNotice notice;
  // The notice keeps a pointer to ARecord, which is valid only for this call.
  notice.Record = &ARecord;
  notice.RequestText = ARequestText;
  // Both mailboxes come from the CheckRecipient answer, looked up by the sender's and the
  // recipient's identifiers.
  notice.SenderMailbox = ValueFor(lookup, IdentityFromURI(Trim(ARecord.senderOrganisation)).identifier);
  notice.RecipientId = IdentityFromURI(Trim(ARecord.receiverOrganisation)).identifier;
  notice.RecipientMailbox = ValueFor(lookup, notice.RecipientId);
  notice.MessageNumber = AMessageNumber;
  notice.IsError = ARecord.deliveryResponse.responseClass == "Error";
  notice.StoreFile = MailboxFolder(*FProfile) + "outbox/" + AMessageNumber + ".xml";
  const TvlGatewayNoticeResult result = GatewayNotifyRecord(AClient, notice);
  if (!result.LogText.empty()) {
    LogEvent(result.RelayError ? vlsleSMDRelayError : vlsleProcessing, result.LogText, AClientThread);
  }
  if (result.Outcome == vlgnHandled) return true;
  if (result.Outcome == vlgnRejected) AUnknownSenders.push_back(Trim(ARecord.senderOrganisation));
  AResponseMessage = {result.Text};
  return false;
}

std::string TvlHTTPSServer::CheckRecipient(const std::string& ARecipientID) {
  // Without a gateway client, only the text before the first CR is checked (the sender's
  // identifier when called from NotifyMessages), and the profile's userID is returned when it is
  // this organisation, else empty. Without any CR the checked text is empty.
  if (isGateWay() && fGateWayClient) return GatewayCheckRecipient(*fGateWayClient, fGateWayLock, ARecipientID);
  const size_t cr = ARecipientID.find('\r');
  const std::string first = cr == std::string::npos ? std::string() : ARecipientID.substr(0, cr);
  const std::string identifier = IdentityFromURI(Trim(first)).identifier;
  return IsOwnOrganisation(identifier) ? FProfile->userID : std::string();
}

void TvlHTTPSServer::ResendFailedMessage(const std::string& AMessageID, TvlServerRequest* AClientThread) {
  LogEvent(vlsleProcessing, "Resending Failed Message: " + AMessageID, AClientThread);
  // ResendExpiredMessages returns empty when nothing was requeued, and that case is logged.
  const std::string requeued = ResendExpiredMessages(*FProfile, AMessageID);
  if (requeued.empty()) LogEvent(vlsleProcessing, "Message " + AMessageID + " was not requeued", AClientThread);
}

}  // namespace velora
