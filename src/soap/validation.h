// SOAP request validation: whether a SOAP request that arrived at the node's
// own endpoint may be processed. Checks the envelope, the SOAP version,
// WS-Addressing (Action, MessageID, To), the headers marked mustUnderstand,
// the configuration of the requested action in the interfaces file and, where
// required, the envelope's XML signature and its signer. The first failure is
// answered with the SOAP fault to send back.
//
// Thread safety: every function may be called from any thread at the same
// time. Each call parses its own document (or reads the one it is given). The shared interfaces object is
// created once (guarded) and only read afterwards.
#pragma once

#include <libxml/tree.h>
#include <openssl/x509.h>

#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

class TSOAPMessageInterface;

// The program-wide interfaces object: the interfaces file (defaultInterfaceFile)
// read on the first call and kept for the life of the program (later edits
// take effect after a restart). Only its INI access is used here: sections
// named by a WS-Addressing Action URI with the keys "supported" (integer,
// non-zero = accepted at this node), "messagenumber" (the request's message
// number) and "fault[1]" (the Action URI of fault replies to that action).
// Null when the file exists but could not be read; the next call tries again.
// Safe when first called from several threads at once: the object is created
// once, and only read afterwards.
const TSOAPMessageInterface* vlInterfaces();

// One line per element under Node (inclusive, document order) that carries an
// attribute with the local name "mustUnderstand" in the SOAP 1.2 envelope
// namespace (both compared ignoring case) whose value is "true" or "1"
// ("false" and "0" ask for nothing): local name, a blank, namespace URI, "=",
// the element's text, CR LF.
// Throws std::runtime_error when such an element has child elements (its text
// cannot be read as a value).
std::string getMustUnderstand(xmlNode* Node);

// The first line ("local-name namespace=value") whose header is not in
// UNDERSTOOOD_MESSAGES with the value "*" or that same value (ignoring case);
// empty when every line is accepted.
std::string CheckMustUnderstand(const std::vector<std::string>& AmustUnderstandList);

// Validates a SOAP request (the whole body). WS-Addressing Action, MessageID
// and To are read only as direct children of env:Header; a second one of
// any of them is refused.
//   aURL                the node URI put into faults (env:Node)
//   AResponseMsg        out: on success the message number configured for the
//                       action (empty unless AIsRequest and an interfaces
//                       object is present); on failure the failure text
//   ASignatureRequired  check the To header, the envelope signatures (every
//                       one must verify, and one must cover the envelope's
//                       Body itself and any signed Action, MessageID or To
//                       read) and the signer of the covering signature
//                       (Subject Key Identifier, usage, validity, and a chain
//                       to a certificate of trust through the other KeyInfo
//                       certificates)
//   AIsRequest          check the action's "supported" and "messagenumber"
//   interfaces          the interfaces object; null skips the configuration checks
//   trust               the certificates of trust for the signer; null trusts nothing
// Returns empty on success without a signature check; the signature details
// (name=value lines, CR LF, with "SignerCertificate" = the signer's
// certificate in PEM) on success with one; the SOAP fault document on
// failure. A fault begins with "<", signature details never do. Throws only
// when the fault itself cannot be built.
std::string ValidateSoapRequest(std::string_view ARequest, std::string_view aURL,
                                std::string& AResponseMsg, bool ASignatureRequired,
                                bool AIsRequest, const TSOAPMessageInterface* interfaces,
                                X509_STORE* trust);

// The same on the request already parsed (TryParseXml with the limits the
// caller chose), so that a request is parsed once: null when the parser
// refused the text, which is answered as faulty XML. The document is only
// read.
std::string ValidateSoapDocument(xmlDoc* ADocument, std::string_view aURL, std::string& AResponseMsg,
                                 bool ASignatureRequired, bool AIsRequest,
                                 const TSOAPMessageInterface* interfaces, X509_STORE* trust);

// The same with the shared interfaces object (vlInterfaces) and, when a
// signature is required, the node's trusted-root store (defaultTrustFile; a
// missing or unreadable store trusts nothing).
std::string ValidateSoapRequest(std::string_view ARequest, std::string_view aURL,
                                std::string& AResponseMsg, bool ASignatureRequired,
                                bool AIsRequest);
// The same reading the stream from its start; the stream is left at position 0.
std::string ValidateSoapRequest(std::istream& AStream, std::string_view aURL,
                                std::string& AResponseMsg, bool ASignatureRequired,
                                bool AIsRequest);

}  // namespace velora
