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
#include <unordered_map>
#include <vector>

#include "pki/ossl.h"
#include "xml/xmldoc.h"

namespace velora {


// A result list: name=value lines, held as names and values and made into
// text only where it is shown. Names compare without letter case. Setting a
// name replaces the value of its line in place (and drops any later line of
// that name); setting an empty value removes every line of that name.
// Appending adds a line even when the name is there already (readers take the
// first). Text() ends every line with CR LF and escapes the control
// characters of names and values (see ResultLineText), so no value adds or
// splits a line. Set, Get and Has take constant time on average.
class TvlResultList {
 public:
  TvlResultList() = default;
  // The lines of a text already split at its line breaks: the name before the
  // first "=", the value after it. A line without "=" or without a value is
  // kept as it stands and names nothing.
  explicit TvlResultList(const std::vector<std::string>& lines);
  void Set(std::string_view name, std::string_view value);
  void Append(std::string_view name, std::string_view value);
  // Appends every line of other, in order.
  void Append(const TvlResultList& other);
  // Value of the first line of that name, empty if none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::string Text() const;

 private:
  struct Line {
    std::string name;
    std::string value;
    bool bare = false;     // a line without "=" read from a text
    bool removed = false;  // taken out by Set; skipped by every reader
  };
  std::vector<Line> lines_;
  // Lower-case name: the positions of its lines in lines_, first line first.
  std::unordered_map<std::string, std::vector<size_t>> index_;
};

// One name=value line as a result list shows it: every control character of
// name and value (below 0x20, and DEL) escaped, CR as "\r", LF as "\n", TAB as
// "\t", any other as "\x" and two upper-case hex digits; no line break. The
// one exception: a "SignerCertificate" value that is one certificate in PEM
// (BEGIN line, Base64 lines, END line) keeps its lines, joined by CR LF, as
// DetachCertificate reads them; nothing but Base64 text can stand on them.
std::string ResultLineText(std::string_view name, std::string_view value);
inline constexpr std::string_view kCertificateLineName = "SignerCertificate";

// Sets name=value in a caller's details list with the result-list rules; the
// value is stored as ResultLineText stores it, so it never splits the list's text.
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
// reported under "SignatureReference[i].isValid" (no such line when its
// signature's value failed: its digest is not checked then). A document over kSignatureLimits is
// not valid, its "ERROR" naming the limit. When the verdict is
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

// One Reference of a signature as the verifier found it: what it names (its
// URI and Id attribute, the element it resolved to, null when unresolved,
// which never verifies, and that element's name and namespace, or the
// document element's when unresolved), its DigestValue text (trimmed), its
// digest method ("SHA1", "SHA 256"... or empty for another) and first
// transform's algorithm, whether its digest was checked (never when its
// signature's value failed) and matched, what its transforms leave of the
// element, and (when asked for) the octets the digest was computed over.
// The texts are the document's own and may hold any character.
struct TvlSignatureReference {
  std::string uri;
  std::string id;
  std::string nodeName;
  std::string nodeNamespace;
  std::string digestValue;
  std::string digestMethod;
  std::string transformAlgorithm;
  xmlNode* target = nullptr;
  xmlNode* signature = nullptr;  // the ds:Signature the reference belongs to
  bool checked = false;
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

// The verdict on every signature of a document. Callers read the typed
// fields; lines (and text, the same rendered) are the result list that
// VerifySignature shows, for display.
struct TvlVerification {
  bool isSigned = false;         // the document holds a ds:Signature
  bool signatureValid = false;   // every SignatureValue verified
  bool referencesValid = false;  // every reference verified (and every signature has one)
  bool valid = false;            // "isValid": all of it, within kSignatureLimits
  std::string error;             // why not valid ("ERROR"); empty when valid
  X509Ptr signer;                // the last signature's signer; null unless valid
  std::vector<TvlSignatureCheck> signatures;  // in document order; none when over the limits
  TvlResultList lines;
  std::string text;

  // The first signature that verified and covers node; null when none does.
  const TvlSignatureCheck* CoveringSignature(const xmlNode* node) const;
};

// What one document may ask of the verifier. A document with more signatures,
// or a signature with more references, is refused before anything is put into
// canonical form; canonical octets past the budget (all SignedInfo and
// references of the document together: a canonical form may be longer than
// its text, a namespace declared once being written on every element that
// uses it) stop the check. The tree library's canonicalizer, which the
// verifier needs for forms its own writer does not take, searches its
// namespace lists from end to end for each element: it runs only while its
// estimated work stays within its own budget. Each refusal makes the verdict
// invalid with an "ERROR" that names it.
struct TvlSignatureLimits {
  size_t signatures = 4;
  size_t referencesPerSignature = 16;
  uint64_t canonicalPerDocumentByte = 4;
  uint64_t canonicalFloor = uint64_t{1} << 20;
  uint64_t libraryWorkPerDocumentByte = 64;
  uint64_t libraryWorkFloor = uint64_t{1} << 24;
};
inline constexpr TvlSignatureLimits kSignatureLimits{};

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
// SignatureValue first, then each of its references; "isValid" is "true"
// only when no "ERROR" was set. The "SignatureReference[i]." lines number the
// references of all signatures in document order. Each verified reference
// whose target is keepCanonicalOf (when not null) keeps the octets its digest
// covered. documentBytes: the length of the text the document was parsed
// from, which sets the budgets of kSignatureLimits; 0 has it estimated from
// the tree.
TvlVerification VerifySignatures(xmlDoc* doc, const xmlNode* keepCanonicalOf, uint64_t documentBytes = 0);

// VerifySignature over a parsed document: VerifySignatures after checking that
// the document element is a SOAP envelope (std::runtime_error otherwise).
TvlVerification VerifySignatureDocument(xmlDoc* doc, uint64_t documentBytes = 0);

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
