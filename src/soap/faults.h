// SOAP 1.2 fault replies of the node: the faults of the SOAP request validator
// and the standard-error faults of the receiving endpoint. A fault carries a
// SOAP fault code, optionally an e-health standard error (subcode and detail),
// a reason text, the faulting node and the node's role.
//
// Every function keeps no state and builds its own document per call: all may
// be called from any thread at the same time.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/common.h"
#include "common/constants.h"

namespace velora {

// The e-health standard errors, in the order of DEFAULT_EHEALTH_STDERRORS.
// sectNone means: no standard error.
enum StandardErrorCodeType {
  servicePermanentUnavailable, serviceTemporaryUnavailable, certificateSkiMissing,
  certificateKeyUsage, certificateUnidentified, invalidCredentials, notAuthenticated,
  notAuthorised, badParam, badlyFormedMsg, badTimestamp, badSignature, badEncryption,
  badSigEncOrder, badCertificateTransmitted, badWsaAction, badWsaMessageId, badWsaTo,
  badAlgorithmDataEncryption, badAlgorithmKeyEncryption, badAlgorithmC14N, badAlgorithmDigest,
  badAlgorithmSignature, sectNone
};
// The last real standard error.
inline constexpr int MAX_FAULT_CODES = 22;

// The content of a standard-error fault detail (element "standardError" of the
// StandardError namespace): the code and a free text.
struct StandardErrorType {
  StandardErrorCodeType errorCode = sectNone;
  std::string message_;
};

// A standard error raised as an exception; what() is the message.
class standardError : public std::runtime_error {
 public:
  standardError(StandardErrorCodeType code, const std::string& message)
      : std::runtime_error(message), errorCode(code) {}
  StandardErrorCodeType errorCode;
};

// The SOAP envelope that faults and error replies are built on, in dFormat
// (see xml/dformat.h): env:Envelope declaring env and wsa; env:Header with
// wsa:Action "<#wsa:Action>", wsa:To anonymous, wsa:From, wsa:ReplyTo,
// wsa:FaultTo, wsa:MessageID "urn:uuid:<#wsa:MessageID>", wsa:RelatesTo
// "<#wsa:RelatesTo>" (RelationshipType reply) and wsa:ReferenceParameters;
// then env:Body. Callers fill "<#wsa:Action>" and "<#wsa:RelatesTo>" by text
// replacement; unfilled tags give empty elements.
extern const std::string_view BASE_SMD_SOAP_ENVELOPE;

// Name (as sent on the wire) and description of a standard error, from
// DEFAULT_EHEALTH_STDERRORS; both empty outside the table (sectNone included).
// notAuthorised is sent as "notAuthorized", the table's spelling.
TtextValuePair getSMDSoapErrorCode(StandardErrorCodeType StdErrorCode);

// Builds a fault on BaseMessage (a dFormat envelope; "<#wsa:MessageID>" gets a
// new identifier on every call) and returns it as XML text without an XML
// declaration:
//   env:Fault in env:Body with env:Code/env:Value "env:" + the fault code's
//   name (and env:SubCode/env:Value "nse:" + the standard error's name),
//   env:Reason/env:Text (xml:lang "en": ErrorMessage, or the standard error's
//   description), env:Node (when Node is not empty), env:Role (next or
//   ultimateReceiver; none for srtNone), and for a standard error
//   env:Detail/nse:standardError with nse:errorCode and nse:message
//   (ErrorMessage, or "No additional specific detail." when empty).
// sfcVersionMismatch adds env:Upgrade/env:SupportedEnvelope naming the SOAP
// 1.2 Envelope (an empty ErrorMessage becomes "SOAP Version not supported by
// Node."). sfcMustUnderstand reads ErrorMessage as not-understood header
// blocks, one per line, each "qualified-name namespace-URI", and adds one
// env:NotUnderstood per non-empty line (a name without prefix gets "nu" + the
// line number, an empty namespace "http://unknown.namespace.uri/"); the reason
// then reads "One or more mandatory SOAP header blocks not understood by Node.".
// Throws DFormatError or XmlParseError when BaseMessage cannot be turned into
// an XML document, std::runtime_error when its document element is not a SOAP
// 1.2 Envelope.
std::string ReturnTextFault(std::string_view BaseMessage, TSOAP_FAULT_CODES Errorcode,
                            StandardErrorCodeType ErrorType, std::string_view ErrorMessage,
                            std::string_view Node, TSOAP_ROLES Role = CURRENT_SOAP_ROLE);
// The same on BASE_SMD_SOAP_ENVELOPE with every placeholder unfilled.
std::string ReturnTextFault(TSOAP_FAULT_CODES Errorcode, StandardErrorCodeType ErrorType,
                            std::string_view ErrorMessage, std::string_view Node,
                            TSOAP_ROLES Role = CURRENT_SOAP_ROLE);

}  // namespace velora
