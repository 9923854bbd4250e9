// Sealed message payloads: a document signed by the sending organisation
// (sp:signedPayload) and then encrypted for the receiving organisation
// (ep:encryptedPayload), and the opening of such a payload into the clinical
// document and the name=value lines the receiver reports on.
//
// Every function builds its own documents per call and may run on any thread
// at the same time. Certificates, keys and trust stores are borrowed.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "identity/credentials.h"
#include "pki/ossl.h"
#include "security/security.h"

namespace velora {

inline constexpr std::string_view NS_SIGNED_PAYLOAD =
    "http://ns.electronichealth.net.au/xsp/xsd/SignedPayload/2010";
inline constexpr std::string_view NS_ENCRYPTED_PAYLOAD =
    "http://ns.electronichealth.net.au/xsp/xsd/EncryptedPayload/2010";
inline constexpr std::string_view NS_PAYLOAD_MESSAGE = "http://ns.electronichealth.net.au/smd/xsd/Message/2010";

// A payload that could not be sealed: the signing certificate could not sign
// it, the document could not be read as XML, or it could not be encrypted for
// the recipient. what() gives the reason.
class TvlSealingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seals the whole stream (read from position 0): an XML document is carried
// from its top element on (its declaration dropped), anything else as Base64
// in xsd:message/xsd:data; signed with the signing certificate and key, then
// encrypted for the recipient's encryption certificate. Returns the
// ep:encryptedPayload text. Throws TvlSealingError when signing or encryption
// fails, so a failure never stands in for a payload.
std::string getEncryptedPayloadMessage(std::istream& data, X509* signingCertificate,
                                       EVP_PKEY* signingKey, X509* recipientCertificate);
// The same with the sender's signing credential and the receiver's encryption
// credential.
std::string getEncryptedPayloadMessage(std::istream& data, const uvlCredentials& sender,
                                       const uvlCredentials& receiver);

// How the content of an accepted payload was found: an XML document
// ("PayLoad=XML"), XML in xsd:data ("XML:Message") or Base64 in xsd:data
// ("smd:Message"); kNone when nothing was delivered.
enum class TvlPayloadKind { kNone, kXml, kXmlMessage, kSmdMessage };

// The signer of a payload as its certificate names it: the certificate texts
// (subject, issuer, serial number, Subject Key Identifier, alternative
// subject), the type and type namespace of its identifier (the row of
// VL_REFTYPE_TEXT; empty outside the table) and the identifier itself (empty
// when the certificate yields none).
struct TvlPayloadSigner {
  std::string subject;
  std::string issuer;
  std::string serialNumber;
  std::string ski;
  std::string altSubject;
  std::string certType;
  std::string certTypeNs;
  std::string identifier;
};

// The verdict on a sealed payload, as values. lines are the payload result
// lines (see getDecryptedPayload) for showing; callers decide on the fields,
// never on the lines.
struct TvlPayloadVerdict {
  TvlPayloadKind kind = TvlPayloadKind::kNone;  // kNone unless content was written
  std::string error;          // "ERROR": "True" or an error text; empty when accepted
  std::string responseClass;  // "Error", or "Warning" when a step raised; empty when accepted
  std::string decryptError;   // "DECRYPTERROR": why decryption failed
  std::string signError;      // "SIGNERROR": why the signature or signer was not accepted
  // The signer judged, when its signature value verified and it passed the
  // signer checks (also when the signature or its coverage then failed).
  bool hasSigner = false;
  TvlPayloadSigner signer;
  // The DigestValue of the first reference that has one (white space
  // removed), once the verification lines are reported; empty before.
  std::string digestValue;
  TvlResultList lines;

  bool Accepted() const { return kind != TvlPayloadKind::kNone; }
  std::string Text() const { return lines.Text(); }
};

// Opens the sealed payload of a received message (a SOAP envelope holding an
// ep:encryptedPayload) with the own encryption certificate and key, verifies
// the signature and the signer, and writes the content to out. The payload
// result lines: the decryption details, the verification lines, the
// "SIGNER." lines and "PayLoad=XML", "PayLoad=XML:Message" or
// "PayLoad=smd:Message"; failures carry "ERROR", "RESPONSECLASS" ("Error", or
// "Warning" when a step raised) and "DECRYPTERROR" or "SIGNERROR". Every
// failure from the key unwrap to the plaintext check gives one reply (see
// kDecryptionFailed). The signer must be in date, not self-signed, allowed to
// sign and chain to a certificate of trust (a null store trusts nothing);
// every signature must hold, and the content delivered is what a verified
// reference to sp:signedPayloadData covered (see OpenSignedPayload).
// Nothing is written to out unless the payload is accepted. Throws
// std::runtime_error only when writing to out fails.
TvlPayloadVerdict OpenSealedPayload(std::string_view message, X509* encryptionCertificate,
                                    EVP_PKEY* encryptionKey, X509_STORE* trust, std::ostream& out);
// The same with the own credentials: their encryption credential and the
// trust store they point at (TrustCertPointer).
TvlPayloadVerdict OpenSealedPayload(std::string_view message, const uvlCredentials& own, std::ostream& out);

// OpenSealedPayload's result lines as text (every line ending in CR LF, no
// value splitting a line).
std::string getDecryptedPayload(std::string_view message, X509* encryptionCertificate,
                                EVP_PKEY* encryptionKey, X509_STORE* trust, std::ostream& out);
std::string getDecryptedPayload(std::string_view message, const uvlCredentials& own,
                                std::ostream& out);

// Opens the decrypted plaintext of a sealed payload: it must be one
// sp:signedPayload element (parsed with the safe parser's limits), else the
// reply is the one every decryption failure gets. Verifies every signature,
// judges the signer of the signature that covers sp:signedPayloadData (in
// date, signing key usage, chaining to trust through the other KeyInfo
// certificates) and writes what that reference's digest covered to out:
// Base64 xsd:data decoded from its text nodes, other xsd:data content or the
// whole sp:signedPayloadData content in exclusive canonical form without
// comments and processing instructions. details: the decryption details,
// which begin the result lines (see OpenSealedPayload). Throws
// std::runtime_error only when writing to out fails.
TvlPayloadVerdict OpenSignedPayload(std::string_view plaintext, std::vector<std::string> details,
                                    X509_STORE* trust, std::ostream& out);

// The dFormat text with every "<#wsa:MessageID>" replaced by one new unique
// identifier, converted to XML (no declaration). Conversion errors propagate
// as DFormatError.
std::string getBaseSMDXMLDocument(std::string_view dformat);

// The PEM block that starts at the value of the first line named `name` (the
// value, then each following line up to and including the first that begins
// with "-----"), each line followed by CR LF; empty when there is no such
// line. When certificate is given, the block is read into it, and a block
// that is not a certificate gives an empty result.
std::string DetachCertificate(std::string_view name, const std::vector<std::string>& list,
                              X509Ptr* certificate);

}  // namespace velora
