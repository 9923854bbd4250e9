// Readers and formatters for SMD traffic: transport responses and ELS
// interactions out of flattened SOAP text, the e-mail form of a received
// message for the legacy mailbox side, and the per-user mailbox folders.
//
// The readers take the name=value lines of TextParseValues (xml/textxml.h)
// with all options (paths with indices, no descriptions). All functions are
// pure and may be called from any thread at once; none of them raises.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velora {

// The delivery response inside a transport response.
struct TSMDTransportDeliverRequestResponse {
  std::string responseClass;
  std::string responseCode;
  std::string messagetext;
  std::string digestValue;
};

// One transport response of a transport-deliver request.
struct TSMDTransportDeliveryRequest {
  std::string transportResponseTime;
  std::string invocationId;
  std::string responseId;
  std::string sourceOrganisation;
  std::string serviceCategory;
  std::string receiverOrganisation;
  std::string senderOrganisation;
  TSMDTransportDeliverRequestResponse deliveryResponse;
  bool finalResponse = false;  // not carried by the lines read here
};
using TSMDTransportDeliveryRequests = std::vector<TSMDTransportDeliveryRequest>;

struct TELSQualifiedCertRef {
  std::string tType;
  std::string Value;
};
struct TELSCertRefType {
  std::string useQualifier;
  TELSQualifiedCertRef QualifiedCertRef;
};
// One interaction of an Endpoint Location Service record.
struct TELSInteraction {
  std::string target;
  std::string serviceCategory;
  std::string serviceInterface;
  std::string serviceEndpoint;
  std::string serviceProvider;
  TELSCertRefType certRef;
};
using TELSInteractions = std::vector<TELSInteraction>;

// Lines whose name contains "response" (any case) fill records; the index in
// "response[n]" picks the record (a new index starts a record; the array grows
// to n + 1, bounded by the number of lines, and the last record is filled).
// A name fills the first field whose key it contains, ignoring case, in the
// order transportResponseTime, invocationId, responseId, sourceOrganisation,
// serviceCategory, receiverOrganisation, senderOrganisation,
// deliveryResponse[0].responseClass / responseCode / message / digestValue.
// An empty input gives one empty record.
TSMDTransportDeliveryRequests IterateDeliveryResponses(const std::vector<std::string>& AText);
TSMDTransportDeliveryRequests IterateDeliveryResponses(std::string_view AText);

// The same for lines containing "interaction", indexed by "interaction[n]",
// keys target, serviceCategory, serviceInterface, serviceEndpoint,
// serviceProvider, certRef[0].useQualifier, certRef[0].QualifiedCertRef[0].Type,
// certRef[0].QualifiedCertRef[0].Value.
TELSInteractions IterateELSInteracations(const std::vector<std::string>& AText);
TELSInteractions IterateELSInteracations(std::string_view AText);

// A received SOAP message as an e-mail text (CR LF line ends): content headers,
// From, message-id, Subject "SMD Send (\"id\")", Date (now, Internet form), To,
// x-smd-sender, an empty line, then the message wrapped to lines of at most 256
// characters by breaks after tag ends (a ">" outside quoted attribute values).
// The id, sender, To and From values come from peers: their control characters
// (CR, LF, ...) are dropped so that each stays one header line.
std::string ConvertSMDtoEML(std::string_view Amessage, std::string_view AInvocationID,
                            std::string_view ASenderOrg, std::string_view ATo,
                            std::string_view AFrom);

// Start folder + lower-case user id + "/sent/" + the first four characters of
// the message id (after any "urn:uuid:") + "/". Both names come from peers, so
// each becomes one safe folder name: separators and control characters turn
// into "_", and a name of dots only becomes "_".
std::string ClientSentFolder(std::string_view AtUserID, std::string_view AMessageID);
// Start folder + lower-case user id + "/outbox/" (the message id takes no part).
std::string ClientOutbound(std::string_view AtuserID, std::string_view AmessageID);

}  // namespace velora
