/*
 * Carries out the gateway's exchanges with the mailbox service for an SMD endpoint: storing a
 * delivered message, looking recipients up, and acting on a transport response record. Each
 * function checks the values that will go into mail headers and talks to the service through the
 * vlVeloraClient it is given. GatewayStoreMessage and GatewayNotifyRecord turn failures into
 * outcome values with one-line texts. GatewayCheckRecipient passes the client's exceptions on.
 */
#include "gateway/relay.h"

#include <cctype>
#include <stdexcept>

#include "common/common.h"
#include "gateway/internal/connection.h"
#include "identity/profile.h"

namespace velora {
namespace {

// An error text on one line, for replies and logs.
std::string OneLine(std::string_view text) {
  // CR and LF become spaces and the ends are trimmed: "bad\r\nreply " gives "bad  reply".
  std::string line(text);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return Trim(line);
}

// Values that go into mail headers of the relayed message.
void CheckHeaderValue(const char* what, std::string_view value) {
  if (HoldsControl(value)) {
    throw EvlGatewayRefused(std::string("Mailbox gateway: refused ") + what +
                            " holding a control character: " + Printable(value));
  }
}

// Exactly 36 characters: dashes at positions 8, 13, 18 and 23, and hex digits of either case
// everywhere else, which gives groups of 8-4-4-4-12.
bool IsUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::string DomainOf(std::string_view mailbox) {
  size_t at = mailbox.find('@');
  return at == std::string_view::npos ? std::string() : std::string(mailbox.substr(at + 1));
}

}  // namespace

TvlGatewayStoreResult GatewayStoreMessage(vlVeloraClient& client, std::string_view requestText,
                                          const std::string& recipientId, const std::string& senderId,
                                          const std::string& messageNumber) {
  TvlGatewayStoreResult result;
  try {
    if (client.Profile() == nullptr) throw std::runtime_error("LOGIN: Profile not assigned");
    const std::string reply = client.CertRequest({recipientId}, "");
    // Appending CR LF lets leftofchars cut the first line even when the reply has no line end, so
    // only the first reply line is parsed.
    const TvlCertReply cert = ParseCertReply(leftofchars(reply + "\r\n", "\r\n"));
    if (!cert.is550()) {
      result.Outcome = vlgsUnknownRecipient;
      return result;
    }
    if (cert.clientVersion < 8) {
      result.Outcome = vlgsLegacyRecipient;
      return result;
    }
    // The mailbox is recorded before the header checks, so a refusal below still reports it along
    // with vlgsError.
    result.Mailbox = cert.mailbox;
    CheckHeaderValue("a sender identifier", senderId);
    CheckHeaderValue("a message number", messageNumber);
    const std::string& from = client.Profile()->userID;
    const std::string mail = ConvertSMDtoEML(requestText, messageNumber, senderId, cert.mailbox, from);
    const std::string transcript = client.SendMessage(from, cert.mailbox, SplitLines(mail), "");
    // A duplicate report in the transcript of a completed send still counts as a duplicate, with
    // Result set to "ok".
    result.Outcome = HoldsDuplicateReport(transcript) ? vlgsDuplicate : vlgsOK;
    result.Result = "ok";
  } catch (const std::exception& e) {
    // A duplicate reported through a failure does not count as an error, and Result is left empty.
    if (HoldsDuplicateReport(e.what())) {
      result.Outcome = vlgsDuplicate;
    } else {
      result.Outcome = vlgsError;
      result.Result = "ERROR: " + OneLine(e.what());
    }
  }
  return result;
}

std::string GatewayCheckRecipient(vlVeloraClient& shared, std::mutex& lock, std::string_view ARecipientID) {
  std::vector<std::string> ids;
  // Blank lines and lines whose identifier comes out empty are dropped; when none are left, the
  // service is not asked at all.
  for (const auto& line : SplitLines(ARecipientID)) {
    std::string id = IdentityFromURI(Trim(line)).identifier;
    if (!id.empty()) ids.push_back(id);
  }
  if (ids.empty()) return {};
  std::string transcript;
  {
    // The lock is held only for the exchange with the shared client; the parsing below runs after
    // it is released.
    std::lock_guard<std::mutex> hold(lock);
    transcript = shared.CertRequest(ids, "");
  }
  const std::vector<std::string> replies = SplitLines(transcript);
  std::string result;
  bool found = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    result += ids[i] + "=";
    // Replies are matched to identifiers by position, so an identifier past the last reply line
    // gets "identifier=" with no mailbox.
    if (i < replies.size()) {
      TvlCertReply reply = ParseCertReply(replies[i]);
      if (reply.is250()) {
        result += reply.mailbox;
        found = true;
      }
    }
    result += "\r\n";
  }
  return found ? result : std::string();
}

TvlGatewayNoticeResult GatewayNotifyRecord(vlVeloraClient& client, const TvlGatewayNotice& n) {
  TvlGatewayNoticeResult result;
  tlegacyVeloraProfile* profile = client.Profile();
  if (profile == nullptr || n.Record == nullptr) {
    result.Outcome = vlgnError;
    result.Text = "NOTIFYMESSAGES: no gateway profile for the notification";
    return result;
  }
  const std::string domain = profile->DomainName();
  const std::string recipientDomain = DomainOf(n.RecipientMailbox);
  const std::string senderDomain = DomainOf(n.SenderMailbox);

  // Recipient domains compare exactly here, while sender domains below compare without regard to
  // letter case. A confirmed delete goes on to the sender rule.
  if (recipientDomain == domain) {
    try {
      const std::string line = n.IsError ? n.MessageNumber + " 1905-07-06" : n.MessageNumber;
      if (client.DeleteMessages({line}, n.RecipientMailbox).empty()) {
        throw std::runtime_error("the mailbox service did not confirm deleting " + Printable(line) +
                                 " from " + n.RecipientMailbox);
      }
    } catch (const std::exception& e) {
      result.Outcome = vlgnError;
      result.Text = "NOTIFYMESSAGES: Delete Successful Message ERROR - " + OneLine(e.what());
      return result;
    }
  }

  // This rule returns whatever happens, so a sender in the domain never reaches the reject or
  // store steps; a relay failure is flagged for the relay log.
  if (!n.SenderMailbox.empty() && SameText(domain, senderDomain)) {
    try {
      CheckHeaderValue("a message number", n.MessageNumber);
      CheckHeaderValue("a sender organisation", n.Record->senderOrganisation);
      const std::string systemAddress = "velora@" + domain;
      const std::string mail = ConvertSMDtoEML(n.RequestText, n.MessageNumber, n.Record->senderOrganisation,
                                               n.SenderMailbox, systemAddress);
      client.SendMessage(systemAddress, n.SenderMailbox, SplitLines(mail), "");
    } catch (const std::exception& e) {
      result.Outcome = vlgnError;
      result.Text = "NOTIFYMESSAGES: Store Notification ERROR - " + Printable(n.MessageNumber) +
                    n.RecipientId + "." + OneLine(e.what());
      result.LogText = result.Text;
      result.RelayError = true;
    }
    return result;
  }

  const std::string recipientMailbox = n.RecipientMailbox;
  // Reaching this point with the recipient inside the domain means its message was deleted above,
  // and the request text is now also kept in StoreFile.
  if (recipientDomain != domain) {
    result.Outcome = vlgnRejected;
    result.Text = "NOTIFYMESSAGES: rejected message Notification from " + recipientMailbox + " bound for " +
                  n.RecipientId + ". SOAP NODE not authorised to request relay.";
    result.LogText = result.Text;
    return result;
  }

  try {
    // The message number names the file: only a UUID may do that.
    if (!IsUuid(n.MessageNumber)) {
      throw std::runtime_error("the message number " + Printable(n.MessageNumber) + " is not a UUID");
    }
    // Only a successful store sets LogText; the failure path below sets Text alone.
    WriteFileAtomic(n.StoreFile, n.RequestText);
    result.LogText = "NOTIFYMESSAGES: stored message Notification from " + recipientMailbox + " bound for " +
                     n.RecipientId;
  } catch (const std::exception& e) {
    result.Outcome = vlgnError;
    result.Text = "NOTIFYMESSAGES: Store Notification ERROR - " + Printable(n.MessageNumber) + " " +
                  recipientMailbox + " bound for " + n.RecipientId + ". " + OneLine(e.what());
  }
  return result;
}

}  // namespace velora
