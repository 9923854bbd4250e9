// What an SMD endpoint running for a gateway profile does with the mailbox
// service: hand a received deliver request to the recipient's mailbox, look
// organisations up, and relay, delete or keep what a transport response
// reports. The endpoint supplies the request's values and maps the outcomes
// onto its replies; these functions do the talking to the service.
//
// Threads: each function runs on the calling (connection) thread. The client
// passed to GatewayStoreMessage and GatewayNotifyRecord belongs to that call
// alone; GatewayCheckRecipient takes the server's shared client and the lock
// that guards it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "gateway/gateway.h"
#include "soap/responsereaders.h"

namespace velora {

// What became of a deliver request handed to the mailbox service.
enum tvlGatewayStoreOutcome {
  vlgsOK,                // sent to the recipient's mailbox
  vlgsUnknownRecipient,  // the "cert" reply did not begin "550 "
  vlgsLegacyRecipient,   // the recipient's client version is below 8
  vlgsDuplicate,         // the service reported the SMD message ID as a duplicate
  vlgsError              // Result holds "ERROR: " and the reason
};

struct TvlGatewayStoreResult {
  tvlGatewayStoreOutcome Outcome = vlgsError;
  std::string Result;   // "ok", or "ERROR: ..." (one line) for vlgsError
  std::string Mailbox;  // the recipient's mailbox when one was named
};

// Looks the recipient organisation up with "cert" (a reply beginning "550 "
// means known, its client version between "(" and ")", its mailbox between
// ") " and ":"); for a known recipient with client version 8 or later, wraps
// the request as a mail message (sender identifier in x-smd-sender, the
// message number as its id) and sends it from the profile's user id to that
// mailbox. A duplicate report of the service, in the transcript or in the
// failure's text, gives vlgsDuplicate. Never throws: failures (login, time-out,
// refused values) give vlgsError. client must be bound to the gateway profile.
TvlGatewayStoreResult GatewayStoreMessage(vlVeloraClient& client, std::string_view requestText,
                                          const std::string& recipientId, const std::string& senderId,
                                          const std::string& messageNumber);

// Looks organisations up with "cert" through the shared client, under lock:
// every line of ARecipientID (lines end at CR LF; each reduced to its
// identifier with IdentityFromURI) is asked. For each identifier the result
// has the line "identifier=mailbox" when its reply begins "250 ", else
// "identifier="; lines end with CR LF. Empty when no reply began "250 ".
// Throws what the client throws (login failure, time-out, refused values).
std::string GatewayCheckRecipient(vlVeloraClient& shared, std::mutex& lock, std::string_view ARecipientID);

// What the endpoint does next with a transport response record.
enum tvlGatewayNoticeOutcome {
  vlgnHandled,  // go on with the next record
  vlgnError,    // stop: Text replaces the request text, the outcome is an error
  vlgnRejected  // stop: as vlgnError, and the record's senderOrganisation is unrecognised
};

struct TvlGatewayNoticeResult {
  tvlGatewayNoticeOutcome Outcome = vlgnHandled;
  std::string Text;         // the explanation for vlgnError and vlgnRejected
  std::string LogText;      // an event for the server log; empty: none
  bool RelayError = false;  // log LogText as a relay error (else as processing)
};

// The values of one transport response record that the gateway rules use.
struct TvlGatewayNotice {
  const TSMDTransportDeliveryRequest* Record = nullptr;
  std::string RequestText;       // the whole transport-deliver request
  std::string SenderMailbox;     // from the lookup of the sender identifier
  std::string RecipientMailbox;  // from the lookup of the recipient identifier
  std::string RecipientId;       // the receiverOrganisation's identifier
  std::string MessageNumber;     // the invocation id after "uuid:"
  bool IsError = false;          // responseClass "Error"
  std::string StoreFile;         // the gateway store file for this message number
};

// The gateway rules for one record, with client bound to the gateway profile:
//  1. a recipient mailbox in the profile's domain: its message is deleted
//     from that mailbox (acting as it), "number 1905-07-06" for an error
//     record, the number alone otherwise;
//  2. a sender mailbox in the profile's domain: the request is relayed to it
//     as a mail message from "velora@<domain>", and that ends the record;
//  3. otherwise a recipient outside the domain is rejected;
//  4. otherwise the request text is kept in StoreFile.
// A deletion the service did not confirm (empty transcript) counts as failed.
// Never throws.
TvlGatewayNoticeResult GatewayNotifyRecord(vlVeloraClient& client, const TvlGatewayNotice& notice);

}  // namespace velora
