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

// Signs elements of the document. references: first line "name namespace" of
// the element that receives the Signature as its last child, every further line
// an element to sign (a prefix before ":" in the name is ignored). Returns the
// signed document (UTF-8, no XML declaration, LF line breaks) or a result list
// beginning "isSigned=false" or "ERROR=". Throws std::out_of_range when
// references is empty.
std::string SignXML(std::string_view document, X509* certificate, EVP_PKEY* privateKey,
                     const std::vector<std::string>& references);

// Checks every ds:Signature of a SOAP 1.1 or 1.2 envelope and returns the
// result list ("isSigned", "SignatureValid", "ReferencesValid", the
// "SignatureReference[i]." lines, "isValid", "SignerCertificate." lines,
// "ERROR"). The verdict "isValid" rests on the SignatureValue; each reference's
// digest is reported under "SignatureReference[i].isValid". When the verdict is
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

// One Reference of the last signature checked: its URI, the element it
// resolved to (null when unresolved), whether its digest matched, and whether
// its transforms leave the whole element in the digest (canonicalization
// only, or removal of a signature that lies outside the element).
struct TvlSignatureReference {
  std::string uri;
  xmlNode* target = nullptr;
  bool valid = false;
  bool coversWholeElement = false;
};

struct TvlVerification {
  std::string text;  // the result list, as VerifySignature returns it
  X509Ptr signer;    // the signer's certificate; null unless "isValid" is "true"
  std::vector<TvlSignatureReference> references;
};

// VerifySignature over a parsed document (IDs are registered on it). Throws
// std::runtime_error when the document element is not a SOAP envelope.
TvlVerification VerifySignatureDocument(xmlDoc* doc);

// DecryptXML that hands back the decrypted document instead of its text; null
// with "ERROR" in details on failure (the missing-certificate case included).
XmlDocPtr DecryptXMLDocument(std::string_view document, X509* certificate,
                                  EVP_PKEY* privateKey, std::vector<std::string>& details);

}  // namespace velora
