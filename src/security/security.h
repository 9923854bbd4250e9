// XML signature and XML encryption of the node: signing chosen elements of a
// document with the organisation's signing certificate, checking every
// signature of a received SOAP envelope, encrypting one element for a
// recipient's encryption certificate and decrypting a sealed payload with the
// organisation's own encryption certificate.
//
// Signature profile: one detached ds:Signature per call, exclusive c14n of the
// SignedInfo, RSA-SHA1, one Reference per signed element (URI "#" + a new "id"
// attribute, one exclusive-c14n transform, SHA-1), KeyInfo with only the
// signing certificate. Encryption profile: AES-256-CBC data (new key and IV per
// call), RSA PKCS#1 v1.5 key transport, the EncryptedKey identified by the
// recipient's Subject Key Identifier only.
//
// Results are name=value lists (see TvlResultList). The functions keep no
// state and may be called from any thread at the same time; each call builds
// and frees its own documents and contexts. Certificates and keys are borrowed.
#pragma once

#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pki/ossl.h"
#include "xml/xmldoc.h"

namespace velora {


// A result list: name=value lines. Setting a name again replaces its value in
// place; setting an empty value removes the line. Text() ends every line with
// CR LF.
class TvlResultList {
 public:
  TvlResultList() = default;
  explicit TvlResultList(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  void Set(std::string_view name, std::string_view value);
  // Value of the first line of that name (letter case ignored), empty if none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::string Text() const;
  const std::vector<std::string>& Lines() const { return lines_; }
  std::vector<std::string>& Lines() { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Sets name=value in a caller's details list with the result-list rules.
void SetResult(std::vector<std::string>& list, std::string_view name, std::string_view value);

// Receives a text in pieces, in order; a piece is valid only during the call.
using TextSink = std::function<void(std::string_view)>;
// Writes a text to the sink in pieces; every call writes the same text.
using TextProducer = std::function<void(const TextSink&)>;

// Signs elements of the document. references: first line "name namespace" of
// the element that receives the Signature as its last child, every further line
// an element to sign (a prefix before ":" in the name is ignored). Returns the
// signed document (UTF-8, no XML declaration, LF line breaks) or a result list
// beginning "isSigned=false" or "ERROR=". Throws std::out_of_range when
// references is empty.
std::string SignXML(std::string_view document, X509* certificate, EVP_PKEY* privateKey,
                     const std::vector<std::string>& references);
// SignXML that hands back the signed document instead of its text; null with
// SignXML's result list in failure.
XmlDocPtr SignXMLDocument(std::string_view document, X509* certificate, EVP_PKEY* privateKey,
                          const std::vector<std::string>& references, std::string& failure);

// SignXMLDocument of the document with the text that produce writes in place
// of mark (a text the document holds once, in an element to sign): the
// digests cover the produced text, which never becomes a node; the document
// returned still holds mark. The produced text must be one that canonical
// form does not escape (Base64). Signed as the library signs: the same
// template, RSA-SHA1 over the exclusive canonical SignedInfo.
XmlDocPtr SignXMLDocumentWithText(std::string_view document, std::string_view mark, const TextProducer& produce,
                                  X509* certificate, EVP_PKEY* privateKey,
                                  const std::vector<std::string>& references, std::string& failure);

// Checks every ds:Signature of a SOAP 1.1 or 1.2 envelope and returns the
// result list ("isSigned", "SignatureValid", "ReferencesValid", the
// "SignatureReference[i]." lines, "isValid", "SignerCertificate." lines,
// "ERROR"). The verdict "isValid" is "true" only when every signature's
// SignatureValue and every one of its references verified; each reference is
// reported under "SignatureReference[i].isValid". When the verdict is
// valid and signerCertificate is not null, it receives a copy of the signer's
// certificate. Throws std::runtime_error when the document is not XML or not a
// SOAP envelope. Neither the signer's validity nor its trust is judged here.
std::string VerifySignature(std::string_view envelope, X509Ptr* signerCertificate);

// Depth-first, pre-order search from node (inclusive) for an element with that
// local name (case-sensitive) and, when ns is not empty, that namespace URI.
xmlNode* vlfindElementbyNodeNameNS(xmlNode* node, std::string_view name, std::string_view ns);

// Depth-first search from node (inclusive) for an element with an unprefixed
// attribute named "Id" in any letter case whose value equals id ignoring case.
xmlNode* vlfindElementById(xmlNode* node, std::string_view id);

// Encrypts the element named by references[2] for the certificate, places the
// xenc:EncryptedKey as last child of references[0] and the xenc:EncryptedData
// as last child of references[1]. Returns the document text (no declaration),
// or a result list beginning "isEncrypted=false" or "ERROR=".
std::string EncryptXML(std::string_view document, X509* certificate,
                       const std::vector<std::string>& references);
// EncryptXML of a document whose element to encrypt (references[2]) is a
// stand-in for element, an element of another document: the same text as
// EncryptXML of the document with element's serialised text in the stand-in's
// place, made without that text or a parse of it. element's text goes
// straight through the cipher into the cipher value; plainSize, when given,
// receives its length in bytes.
std::string EncryptXMLElement(std::string_view document, xmlNode* element, X509* certificate,
                              const std::vector<std::string>& references, uint64_t* plainSize = nullptr);

// EncryptXMLElement of element with the text that produce writes in place of
// mark, which element's serialised text holds exactly once: the long text
// (textBytes long, no character in it escaped) goes from produce straight
// through the cipher.
std::string EncryptXMLElementWithText(std::string_view document, xmlNode* element, std::string_view mark,
                                      size_t textBytes, const TextProducer& produce, X509* certificate,
                                      const std::vector<std::string>& references, uint64_t* plainSize = nullptr);

// Decrypts the xenc:EncryptedData of the document's ep:encryptedPayload with
// the own certificate and private key, after checking that the first
// EncryptedKey names this certificate's Subject Key Identifier and uses
// AES with RSA PKCS#1 v1.5 key transport. Returns the whole document with the
// plaintext in place of the EncryptedData (and that EncryptedKey removed), or
// an empty text with the reason as "ERROR" in details. Adds "EncryptKey",
// "EncryptionMethod", "KeyEncryptionType", "KeyTransportMethod" or
// "KeyWrapMethod" to details; never clears it. Without a certificate returns
// "isDecrypted=false" CR LF "ERROR=Encryption certificate is not assigned".
std::string DecryptXML(std::string_view document, X509* certificate, EVP_PKEY* privateKey,
                       std::vector<std::string>& details);

// ---------------------------------------------------------------------------
// Document-level forms for the sealed-payload opener, which keeps one DOM from
// decryption to delivery so that the content delivered is the very element the
// signature covers.

// One Reference of a signature: its URI, the element it resolved to (null
// when unresolved, which never verifies), whether its digest matched, what
// its transforms leave of the element, and (when asked for) the octets the
// digest was computed over.
struct TvlSignatureReference {
  std::string uri;
  xmlNode* target = nullptr;
  xmlNode* signature = nullptr;  // the ds:Signature the reference belongs to
  bool valid = false;
  // Only canonicalization and enveloped-signature transforms.
  bool canonicalOnly = false;
  bool enveloped = false;
  // The octets, taken over from the digest's buffer (not copied).
  XmlCharPtr canonical;
  size_t canonicalSize = 0;
  std::string_view Canonical() const {
    return {reinterpret_cast<const char*>(canonical.get()), canonical ? canonicalSize : 0};
  }
};

// True when the reference verified and its digest covers the whole of node:
// node is its target or inside it, the transforms only canonicalize, and no
// enveloped signature inside node was left out.
bool ReferenceCovers(const TvlSignatureReference& reference, const xmlNode* node);

// One ds:Signature: whether its SignatureValue verified, the KeyInfo
// certificate whose key verified it (null when none did), the other KeyInfo
// certificates (untrusted intermediates for the signer's chain) and its
// references.
struct TvlSignatureCheck {
  xmlNode* node = nullptr;
  bool valueValid = false;
  X509Ptr signer;
  std::vector<X509Ptr> otherCertificates;
  std::vector<TvlSignatureReference> references;

  // The SignatureValue and every reference verified (and there is one).
  bool Verified() const;
  // Verified, and one of its references covers node (ReferenceCovers).
  bool Covers(const xmlNode* node) const;
};

struct TvlVerification {
  std::string text;  // the result list, as VerifySignature returns it
  X509Ptr signer;    // the last signature's signer; null unless "isValid" is "true"
  std::vector<TvlSignatureCheck> signatures;  // in document order

  // The first signature that verified and covers node; null when none does.
  const TvlSignatureCheck* CoveringSignature(const xmlNode* node) const;
};

// True when the signature's signer chains to a certificate of trust (any
// trusted certificate may anchor the chain), taking the signature's other
// KeyInfo certificates as untrusted intermediates, and the chain is in date.
// A null store trusts nothing.
bool SignerChainsToTrust(const TvlSignatureCheck& signature, X509_STORE* trust);

// True when the certificate may sign: it has no key usage extension, or its
// key usage allows digital signatures or non-repudiation.
bool HasSigningKeyUsage(X509* certificate);

// Checks every ds:Signature of a parsed document, whatever its document
// element (IDs are registered on it). Every signature must verify: its
// SignatureValue and each of its references; "isValid" is "true" only when
// no "ERROR" was set. The "SignatureReference[i]." lines number the
// references of all signatures in document order. Each verified reference
// whose target is keepCanonicalOf (when not null) keeps the octets its digest
// covered.
TvlVerification VerifySignatures(xmlDoc* doc, const xmlNode* keepCanonicalOf);

// VerifySignature over a parsed document: VerifySignatures after checking that
// the document element is a SOAP envelope (std::runtime_error otherwise).
TvlVerification VerifySignatureDocument(xmlDoc* doc);

// The reply to every failure of decryption from the key unwrap on (a wrapped
// key that is not a conforming RSA block or not of the data algorithm's
// length, cipher text that does not decrypt or whose padding is wrong,
// plaintext that is not one element): one text, so that the reply tells a
// sender nothing about the plaintext.
inline constexpr const char* kDecryptionFailed = "Decryption failed. Bad key or data is corrupted.";

// The decrypted plaintext (the bytes of the encrypted element) of the
// document's ep:encryptedPayload, after the checks of DecryptXML; false with
// "ERROR" in details on failure (no certificate: false, details untouched).
// The wrapped key is taken with implicit rejection: a block that is not
// conforming or holds a key of another length than the data algorithm's
// yields a random key, and decryption carries on with it.
bool DecryptXMLPlaintext(std::string_view document, X509* certificate, EVP_PKEY* privateKey,
                         std::vector<std::string>& details, std::string& plaintext);

// Plaintext parsed as one XML element with the safe parser's limits (size,
// depth, no document type); null when it is not well-formed or holds anything
// beside the one element (a comment or instruction included).
XmlDocPtr ParseDecryptedElement(std::string_view plaintext);

// DecryptXML that hands back the decrypted document instead of its text; null
// with "ERROR" in details on failure (the missing-certificate case included).
XmlDocPtr DecryptXMLDocument(std::string_view document, X509* certificate,
                                  EVP_PKEY* privateKey, std::vector<std::string>& details);

}  // namespace velora
