// Texts and small text helpers of the receiving endpoint.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>

namespace velora::endpoint_text {

inline const std::string kSmdNs = "http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010";
inline const std::string kSealedMessageNs = "http://ns.electronichealth.net.au/smd/xsd/SealedMessage/2010";
inline const std::string kTransportResponseNs = "http://ns.electronichealth.net.au/smd/xsd/TransportResponse/2010";
inline const std::string kTrdNs = "http://ns.electronichealth.net.au/smd/svc/TransportResponseDelivery/2010";
inline const std::string kDeliverFaultAction = kSmdNs + "/SealedMessageDelivery/deliver/Fault/standardError";
inline const std::string kTransportFaultAction =
    kTrdNs + "/TransportResponseDelivery/deliver/Fault/standardError";

// The node's fault-code URI: response codes of deliver-error replies are
// this URI followed by the code ("MsgConstruction/MissingNode").
std::string FaultCodeURI();

// Every `tag` of the text replaced by the value (TemplateValue and
// ReplaceFirst of soap/templates.h make the value and replace one).
void ReplaceAll(std::string& text, std::string_view tag, std::string_view value);

// The text of the request's first WS-Addressing MessageID element as
// received (trimmed, the five predefined entities decoded); empty when none.
std::string RequestMessageID(std::string_view request);
// The SOAP 1.2 Body of a request envelope as XML text: the `Body` element that
// is a direct child of the document element `Envelope` (both in the SOAP 1.2
// envelope namespace), with the namespaces it uses declared on it and its
// comments and processing instructions left out. Empty when the request is
// not well-formed XML or has no such Body. Only this element is covered by the
// request's signature, so what the endpoint acts on is read from here.
std::string EnvelopeBodyXml(std::string_view request);
// The same from the request already parsed, which it changes: the Body's
// comments and instructions are removed and the namespaces it takes from the
// envelope are declared on it (as a copy of it in a document of its own would
// have them). Empty when doc is null.
std::string EnvelopeBodyXml(xmlDoc* doc);
// The text with every line ended by CR LF (LF, CR and CR LF read as line ends).
std::string CrLfLines(std::string_view text);
// The text with CR, LF and double quotes removed (for header lines).
std::string HeaderValue(std::string_view text);

}  // namespace velora::endpoint_text
