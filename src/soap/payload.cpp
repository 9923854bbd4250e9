// Sealed message payloads: getEncryptedPayloadMessage, getDecryptedPayload,
// DetachCertificate.
#include "soap/payload.h"

#include <libxml/c14n.h>
#include <libxml/xmlIO.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "common/common.h"
#include "common/constants.h"
#include "pki/truststore.h"
#include "pki/certinfo.h"
#include "security/security.h"
#include "xml/dformat.h"
#include "xml/textxml.h"
#include "xml/xmldoc.h"
#include "xml/xmlutils.h"

namespace velora {
namespace {

struct OutputBufferCloser {
  void operator()(xmlOutputBuffer* buffer) const noexcept { xmlOutputBufferClose(buffer); }
};
using XmlOutputBufferOwner = std::unique_ptr<xmlOutputBuffer, OutputBufferCloser>;

const std::string kSp(NS_SIGNED_PAYLOAD);
const std::string kEp(NS_ENCRYPTED_PAYLOAD);
const std::string kMsg(NS_PAYLOAD_MESSAGE);

// The payload as the content of sp:signedPayloadData: an XML document from its
// top element on, or anything as Base64 in xsd:message/xsd:data.
std::string XmlPayloadText(std::istream& data) {
  const int64_t first = LocateFirstElement(data);
  const std::string head = "<sp:signedPayload xmlns:sp=\"" + kSp + "\"><sp:signatures/><sp:signedPayloadData>";
  const std::string tail = "</sp:signedPayloadData></sp:signedPayload>";
  data.clear();
  data.seekg(0, std::ios::end);
  const std::streamoff size = data.tellg();
  data.clear();
  data.seekg(first > 0 ? first : 0);
  std::string text;
  if (size > 0) text.reserve(head.size() + static_cast<size_t>(size) + tail.size());
  text = head;
  std::array<char, 64 * 1024> chunk{};
  while (data.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || data.gcount() > 0) {
    text.append(chunk.data(), static_cast<size_t>(data.gcount()));
  }
  data.clear();
  data.seekg(0);
  text += tail;
  return text;
}

const std::string kBase64Head = "<sp:signedPayload xmlns:xsd=\"" + kMsg + "\" xmlns:sp=\"" + kSp +
                                "\"><sp:signatures/><sp:signedPayloadData><xsd:message><xsd:data>";
const std::string kBase64Tail = "</xsd:data></xsd:message></sp:signedPayloadData></sp:signedPayload>";

std::string Base64PayloadText(std::istream& data) {
  std::string text = kBase64Head;
  AppendStreamB64(data, text);
  text += kBase64Tail;
  return text;
}

// Stands for the Base64 of a binary payload in its signed payload until the
// digest and the cipher take it; not Base64 and no identifier, so the
// document holds it once.
constexpr std::string_view kDataMark = "-payload-data-to-come-";

std::string ReadWhole(std::istream& data) {
  data.clear();
  data.seekg(0, std::ios::end);
  const std::streamoff size = data.tellg();
  data.clear();
  data.seekg(0);
  std::string bytes;
  if (size > 0) bytes.reserve(static_cast<size_t>(size));
  std::array<char, 64 * 1024> chunk{};
  while (data.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || data.gcount() > 0) {
    bytes.append(chunk.data(), static_cast<size_t>(data.gcount()));
  }
  data.clear();
  data.seekg(0);
  return bytes;
}

// The Base64 of bytes in pieces, the same text however often it is asked
// for. A small payload's text is made once and kept; a large one's is made
// again each time rather than held beside the sealed text.
TextProducer Base64Of(const std::string& bytes) {
  constexpr size_t kKeptUpTo = 1024 * 1024;
  if (bytes.size() <= kKeptUpTo) {
    auto text = std::make_shared<std::string>(Base64Encode(bytes));
    return [text](const TextSink& sink) { sink(*text); };
  }
  return [&bytes](const TextSink& sink) {
    constexpr size_t kInput = 48 * 1024;  // a multiple of 3: the pieces join to one Base64 text
    for (size_t at = 0; at < bytes.size(); at += kInput) {
      sink(Base64Encode(std::string_view(bytes).substr(at, kInput)));
    }
  };
}

// Elements nested in element, itself included.
int ElementDepth(xmlNode* element) {
  int deepest = 0;
  for (xmlNode* n = element; n != nullptr; n = NextInSubtree(n, element)) {
    if (n->type != XML_ELEMENT_NODE) continue;
    int depth = 0;
    for (const xmlNode* up = n; up != nullptr && up != element->parent; up = up->parent) ++depth;
    deepest = std::max(deepest, depth);
  }
  return deepest;
}

const std::string kSealed = "<ep:encryptedPayload xmlns:ep=\"" + kEp + "\"><ep:keys/><ep:encryptedPayloadData>";
const std::string kSealedEnd = "</ep:encryptedPayloadData></ep:encryptedPayload>";
// The element that stands for the signed payload until it is encrypted.
const std::string kSignedStandIn = "<sp:signedPayload xmlns:sp=\"" + kSp + "\"/>";

std::vector<std::string> EncryptionReferences() {
  return {"keys " + kEp, "encryptedPayloadData " + kEp, "signedPayload " + kSp};
}

// The signed document as text inside the encrypted payload's envelope, read
// again and encrypted: for documents the envelope's parse refuses (too large
// or too deep), so that they meet the same refusal.
std::string EncryptAsText(xmlDoc* signedDoc, X509* recipientCertificate) {
  xmlChar* text = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(signedDoc, &text, &size, "UTF-8");
  XmlCharPtr owner(text);
  const std::string signedText =
      text == nullptr ? std::string() : RemoveXMLDefNode(std::string_view(reinterpret_cast<const char*>(text), size));
  return EncryptXML(kSealed + signedText + kSealedEnd, recipientCertificate, EncryptionReferences());
}

bool IsDescendantOrSelf(const xmlNode* node, const xmlNode* ancestor) {
  for (; node != nullptr; node = node->parent) {
    if (node == ancestor) return true;
  }
  return false;
}

void WriteOut(std::ostream& out, std::string_view bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) throw std::runtime_error("The payload content could not be written");
}

// A verdict that begins with the decryption details.
TvlPayloadVerdict VerdictAfter(const std::vector<std::string>& details) {
  TvlPayloadVerdict verdict;
  verdict.lines = TvlResultList(details);
  return verdict;
}

// A payload refused for its signature or signer, after its signer was judged:
// "isSigned=False", "RESPONSECLASS=Error", "SIGNERROR" with the reason and,
// unless the verifier's lines follow with their own, "ERROR=True".
void RefuseSignature(TvlPayloadVerdict& verdict, const std::string& reason, bool errorFollows) {
  verdict.kind = TvlPayloadKind::kNone;
  verdict.error = "True";
  verdict.responseClass = "Error";
  verdict.signError = reason;
  verdict.lines.Append("isSigned", "False");
  verdict.lines.Append("RESPONSECLASS", "Error");
  verdict.lines.Append("SIGNERROR", reason);
  if (!errorFollows) verdict.lines.Append("ERROR", "True");
}

// A payload refused for its content after the signature held.
void RefuseContent(TvlPayloadVerdict& verdict, const std::string& reason) {
  verdict.error = "True";
  verdict.responseClass = "Error";
  verdict.decryptError = reason;
  verdict.lines.Append("ERROR", "True");
  verdict.lines.Append("RESPONSECLASS", "Error");
  verdict.lines.Append("DECRYPTERROR", reason);
}

// The reply to a payload that does not decrypt: details with "DECRYPTERROR"
// (the error they carry), "RESPONSECLASS" and "ERROR=True".
TvlPayloadVerdict DecryptionRefusal(std::vector<std::string> details) {
  const std::string reason = ValueFor(details, "ERROR");
  SetResult(details, "DECRYPTERROR", reason);
  SetResult(details, "RESPONSECLASS", "Error");
  SetResult(details, "ERROR", "True");
  TvlPayloadVerdict verdict = VerdictAfter(details);
  verdict.error = "True";
  verdict.responseClass = "Error";
  verdict.decryptError = reason;
  return verdict;
}

// The one reply to a payload that does not decrypt into a signed payload.
TvlPayloadVerdict DecryptionFailure(std::vector<std::string> details) {
  SetResult(details, "ERROR", kDecryptionFailed);
  return DecryptionRefusal(std::move(details));
}

// The signer's lines after the verification lines, and the same as values.
TvlResultList SignerLines(const TvlVerification& verification, X509* signer, TvlPayloadSigner& out) {
  const TCertIdentifier identifier = getIdentifierFromCertSubject(
      getCertSubjectAsList(signer) + getCertIssuerAsList(signer) + getCertAlternateSubject(signer));
  out = {};
  out.subject = getCertSubject(signer);
  out.issuer = getCertIssuer(signer);
  out.serialNumber = getCertSerialNumber(signer);
  out.ski = getCertSubjectKeyID(signer);
  out.altSubject = getCertAlternateSubject(signer);
  const auto type = static_cast<size_t>(identifier.IdentifierType);
  if (type < VL_REFTYPE_TEXT.size()) {
    out.certType = VL_REFTYPE_TEXT[type].name;
    out.certTypeNs = VL_REFTYPE_TEXT[type].uri;
  }
  out.identifier = identifier.identifier;
  TvlResultList lines = verification.lines;
  lines.Set("SIGNER.SUBJECT", out.subject);
  lines.Set("SIGNER.ISSUER", out.issuer);
  lines.Set("SIGNER.SERIALNUMBER", out.serialNumber);
  lines.Set("SIGNER.SKI", out.ski);
  lines.Set("SIGNER.ALTSUBJECT", out.altSubject);
  lines.Set("SIGNER.CERTTYPE", out.certType);
  lines.Set("SIGNER.CERTTYPENS", out.certTypeNs);
  lines.Set("SIGNER.IDENTIFIER", out.identifier);
  return lines;
}

// The DigestValue of the first reference that has one, white space removed.
std::string FirstDigestValue(const TvlVerification& verification) {
  for (const auto& signature : verification.signatures) {
    for (const auto& reference : signature.references) {
      std::string digest;
      for (const char c : reference.digestValue) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') digest += c;
      }
      if (!digest.empty()) return digest;
    }
  }
  return {};
}

// The content of element (its descendants, not the element itself) in
// exclusive canonical form without comments and processing instructions:
// each element declares the namespaces it uses that no output ancestor
// declared.
struct ContentScope {
  const xmlNode* element;
};

int InContent(void* user, xmlNodePtr node, xmlNodePtr parent) {
  const xmlNode* element = static_cast<ContentScope*>(user)->element;
  const xmlNode* n = node;
  if (node == nullptr || node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE) n = parent;
  if (n == nullptr || n == element) return 0;
  if (node != nullptr && (node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE)) return 0;
  for (const xmlNode* up = n->parent; up != nullptr; up = up->parent) {
    if (up->type == XML_PI_NODE || up->type == XML_COMMENT_NODE) return 0;
    if (up == element) return 1;
  }
  return 0;
}

std::string CanonicalContent(xmlDoc* doc, xmlNode* element) {
  ContentScope scope{element};
  XmlOutputBufferOwner buffer(xmlAllocOutputBuffer(nullptr));
  if (!buffer) throw std::bad_alloc();
  if (xmlC14NExecute(doc, InContent, &scope, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, buffer.get()) < 0) {
    throw std::runtime_error("The payload content could not be put into canonical form");
  }
  return std::string(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buffer.get())),
                     xmlOutputBufferGetSize(buffer.get()));
}

bool IsTextNode(const xmlNode* node) {
  return (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content != nullptr;
}

// Base64 of an element's text nodes alone (comments and instructions left
// out), decoded as if joined.
bool DecodeTextNodes(const xmlNode* element, std::string& bytes) {
  bytes.clear();
  Base64Decoder decoder(bytes);
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (IsTextNode(child)) decoder.Feed(reinterpret_cast<const char*>(child->content));
  }
  return decoder.Finish();
}

// True when a text node of the element (one without child elements) holds a
// character that canonical form escapes: "&", "<", ">" or CR.
bool NeedsEscaping(const xmlNode* element) {
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (!IsTextNode(child)) continue;
    const char* text = reinterpret_cast<const char*>(child->content);
    if (text[std::strcspn(text, "&<>\r")] != '\0') return true;
  }
  return false;
}

bool HasChildElement(const xmlNode* element) {
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) return true;
  }
  return false;
}

// Why the signer of a payload is not accepted; empty when it is.
std::string SignerProblem(const TvlSignatureCheck* signature, X509_STORE* trust) {
  if (signature == nullptr || !signature->signer) return "no signature of the payload verifies";
  X509* signer = signature->signer.get();
  const tvlCertificateValidityStatus validity = isCertValid(signer);
  if (validity.contains(cvalSelfsigned)) return "it is self-signed";
  if (!validity.contains(cvalOK)) return "it is outside its validity period";
  if (!HasSigningKeyUsage(signer)) return "its key usage allows neither digital signatures nor non-repudiation";
  if (!SignerChainsToTrust(*signature, trust)) return "it is not issued by a certification authority trusted here";
  return {};
}

}  // namespace

namespace {

// OpenSignedPayload over the parsed plaintext (null when it did not parse as
// one element) of plaintextBytes bytes.
TvlPayloadVerdict OpenParsedPayload(XmlDocPtr doc, uint64_t plaintextBytes, std::vector<std::string> details,
                                    X509_STORE* trust, std::ostream& out) {
  // The plaintext must be one signed payload; anything else is a payload that
  // did not decrypt, with the same reply as every other decryption failure.
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr || ExtractNodeName(root) != "signedPayload" || NodeNamespaceURI(root) != kSp) {
    return DecryptionFailure(std::move(details));
  }
  TvlPayloadVerdict verdict = VerdictAfter(details);

  // Base64 text (no child element, nothing that canonical form escapes) is
  // decoded from the very text nodes its digest was computed over; any other
  // content is delivered from the octets the digest covered, read again.
  xmlNode* content = vlfindElementbyNodeNameNS(root, "signedPayloadData", kSp);
  xmlNode* data = vlfindElementbyNodeNameNS(root, "data", kMsg);
  const bool base64Data = content != nullptr && data != nullptr && IsDescendantOrSelf(data, content) &&
                          !HasChildElement(data) && !NeedsEscaping(data);

  // Verify every signature.
  TvlVerification verification;
  try {
    verification = VerifySignatures(doc.get(), base64Data ? nullptr : content, plaintextBytes);
  } catch (const std::exception& e) {
    verdict.error = "True";
    verdict.responseClass = "Warning";
    verdict.signError = std::string("The Signature verification process caused internal an error \"") + e.what() + "\"";
    verdict.lines.Append("isSigned", "False");
    verdict.lines.Append("ERROR", "True");
    verdict.lines.Append("RESPONSECLASS", "Warning");
    verdict.lines.Append("SIGNERROR", verdict.signError);
    return verdict;
  }
  const TvlSignatureCheck* covering = verification.CoveringSignature(content);
  const TvlSignatureReference* coveringReference = nullptr;
  if (covering != nullptr) {
    for (const auto& reference : covering->references) {
      if (reference.target == content && ReferenceCovers(reference, content)) coveringReference = &reference;
    }
  }
  // The signer judged: the one whose signature covers the content, else the
  // first whose signature value verified (its failure is reported below).
  const TvlSignatureCheck* signing = covering;
  for (const auto& signature : verification.signatures) {
    if (signing == nullptr && signature.valueValid && signature.signer) signing = &signature;
  }

  // The signer must be valid, allowed to sign and trusted.
  if (const std::string problem = SignerProblem(signing, trust); !problem.empty()) {
    verdict.error = "True";
    verdict.responseClass = "Error";
    verdict.signError = "The Signing Certificate used is invalid \"" + problem + "\"";
    verdict.lines.Append("ERROR", "True");
    verdict.lines.Append("RESPONSECLASS", "Error");
    verdict.lines.Append("SIGNERROR", verdict.signError);
    return verdict;
  }
  const TvlResultList lines = SignerLines(verification, signing->signer.get(), verdict.signer);
  verdict.hasSigner = true;
  verdict.digestValue = FirstDigestValue(verification);

  // A signature that does not verify, or content that no verified reference
  // covers, refuses the payload.
  if (!verification.valid) {
    RefuseSignature(verdict, verification.error, true);
    verdict.lines.Append(lines);
    verdict.error = verification.error;  // the verifier's "ERROR" is the first
    return verdict;
  }
  if (content == nullptr || coveringReference == nullptr ||
      (data != nullptr && !IsDescendantOrSelf(data, content))) {
    RefuseSignature(verdict, "The payload content is not covered by the signature", false);
    verdict.lines.Append(lines);
    return verdict;
  }
  verdict.lines.Append(lines);

  auto deliver = [&](std::string_view bytes, TvlPayloadKind kind, const char* kindText) {
    WriteOut(out, bytes);
    verdict.kind = kind;
    verdict.lines.Append("PayLoad", kindText);
    return std::move(verdict);
  };

  if (base64Data) {
    std::string bytes;
    if (!DecodeTextNodes(data, bytes)) {
      RefuseContent(verdict, "The payload data is not valid Base64");
      return verdict;
    }
    verification = {};
    doc.reset();
    return deliver(bytes, TvlPayloadKind::kSmdMessage, "smd:Message");
  }

  // Deliver what the digest covered: the canonical octets of the content,
  // read again, without comments and processing instructions. Nothing else
  // of the plaintext is needed from here on.
  auto* kept = const_cast<TvlSignatureReference*>(coveringReference);
  const std::string_view octets = kept->Canonical();
  XmlCharPtr canonical = std::move(kept->canonical);
  verification = {};
  doc.reset();
  XmlDocPtr covered = TryParseXml(octets);
  canonical.reset();
  xmlNode* coveredContent = covered ? xmlDocGetRootElement(covered.get()) : nullptr;
  if (coveredContent == nullptr) {
    RefuseSignature(verdict, "The payload content is not covered by the signature", false);
    return verdict;
  }
  xmlNode* coveredData = vlfindElementbyNodeNameNS(coveredContent, "data", kMsg);
  if (coveredData != nullptr) {
    if (HasChildElement(coveredData)) {
      return deliver(CanonicalContent(covered.get(), coveredData), TvlPayloadKind::kXmlMessage, "XML:Message");
    }
    // Text that needs no escaping in canonical form holds no "<" there, nor an
    // escaped one, so it is not XML; only other text is put into canonical
    // form and looked at.
    if (NeedsEscaping(coveredData)) {
      const std::string text = CanonicalContent(covered.get(), coveredData);
      if (isTextXML(text) || isEscapedXML(text)) return deliver(text, TvlPayloadKind::kXmlMessage, "XML:Message");
    }
    std::string bytes;
    if (!DecodeTextNodes(coveredData, bytes)) {
      RefuseContent(verdict, "The payload data is not valid Base64");
      return verdict;
    }
    covered.reset();
    return deliver(bytes, TvlPayloadKind::kSmdMessage, "smd:Message");
  }
  return deliver(CanonicalContent(covered.get(), coveredContent), TvlPayloadKind::kXml, "XML");
}

}  // namespace

TvlPayloadVerdict OpenSignedPayload(std::string_view plaintext, std::vector<std::string> details, X509_STORE* trust,
                                    std::ostream& out) {
  return OpenParsedPayload(ParseDecryptedElement(plaintext), plaintext.size(), std::move(details), trust, out);
}

std::string getEncryptedPayloadMessage(std::istream& data, X509* signingCertificate,
                                       EVP_PKEY* signingKey, X509* recipientCertificate) {
  data.clear();
  data.seekg(0);
  const std::vector<std::string> signing = {"signatures " + kSp, "signedPayloadData " + kSp};
  std::string failure;
  XmlDocPtr signedDoc;
  if (isStreamXML(data)) {
    signedDoc = SignXMLDocument(XmlPayloadText(data), signingCertificate, signingKey, signing, failure);
    // The text test also takes binary files with "<" in them (a PDF's "<<"
    // dictionaries) for XML; what does not parse as XML travels as Base64.
    if (!signedDoc && StartsText(failure, "ERROR=Faulty XML data caused error")) failure.clear();
  }
  if (!signedDoc && failure.empty()) {
    // A binary payload goes as Base64 that is never a node: produced in
    // pieces for the digest, then again for the cipher. Payloads near the
    // size limit take the route through the text, so that they meet the
    // same refusal; so does an empty one, whose data element is written
    // empty.
    const std::string bytes = ReadWhole(data);
    const uint64_t base64Size = (static_cast<uint64_t>(bytes.size()) + 2) / 3 * 4;
    const XmlParseOptions limits;
    constexpr uint64_t kSignatureRoom = 64 * 1024;
    if (!bytes.empty() && kBase64Head.size() + base64Size + kBase64Tail.size() + kSignatureRoom <= limits.maxBytes) {
      const TextProducer base64 = Base64Of(bytes);
      signedDoc = SignXMLDocumentWithText(kBase64Head + std::string(kDataMark) + kBase64Tail, kDataMark, base64,
                                          signingCertificate, signingKey, signing, failure);
      if (signedDoc) {
        const std::string shell = kSealed + kSignedStandIn + "\n" + kSealedEnd;
        std::string sealed = EncryptXMLElementWithText(shell, xmlDocGetRootElement(signedDoc.get()), kDataMark,
                                                       static_cast<size_t>(base64Size), base64, recipientCertificate,
                                                       EncryptionReferences());
        if (sealed.empty() || sealed[0] != '<') {
          std::string reason = ValueFor(SplitLines(sealed), "ERROR");
          throw TvlSealingError("The payload could not be encrypted: " + (reason.empty() ? sealed : reason));
        }
        return sealed;
      }
    } else {
      signedDoc = SignXMLDocument(Base64PayloadText(data), signingCertificate, signingKey, signing, failure);
    }
  }
  if (!signedDoc) {
    std::string reason = ValueFor(SplitLines(failure), "ERROR");
    throw TvlSealingError("The payload could not be signed: " + (reason.empty() ? failure : reason));
  }
  // The signed payload goes from its document straight into the cipher. The
  // sealed text is the one the envelope around the signed text would give,
  // which the size and depth limits of reading XML bound.
  xmlNode* signedPayload = xmlDocGetRootElement(signedDoc.get());
  const XmlParseOptions limits;
  std::string sealed;
  if (ElementDepth(signedPayload) + 2 <= limits.maxDepth) {
    const std::string shell = kSealed + kSignedStandIn + "\n" + kSealedEnd;
    uint64_t plainSize = 0;
    sealed = EncryptXMLElement(shell, signedPayload, recipientCertificate, EncryptionReferences(), &plainSize);
    if (shell.size() - kSignedStandIn.size() + plainSize > limits.maxBytes) sealed.clear();
  }
  if (sealed.empty()) sealed = EncryptAsText(signedDoc.get(), recipientCertificate);
  if (sealed.empty() || sealed[0] != '<') {
    std::string reason = ValueFor(SplitLines(sealed), "ERROR");
    throw TvlSealingError("The payload could not be encrypted: " + (reason.empty() ? sealed : reason));
  }
  return sealed;
}

std::string getEncryptedPayloadMessage(std::istream& data, const uvlCredentials& sender,
                                       const uvlCredentials& receiver) {
  const TvlCredential& signing = sender.SigningCertificate();
  const TvlCredential& encryption = receiver.EncryptionCertificate();
  return getEncryptedPayloadMessage(data, signing.Certificate(), signing.PrivateKey(), encryption.Certificate());
}

TvlPayloadVerdict OpenSealedPayload(std::string_view message, X509* encryptionCertificate, EVP_PKEY* encryptionKey,
                                    X509_STORE* trust, std::ostream& out) {
  std::vector<std::string> details;
  std::string plaintext;
  bool decrypted = false;
  try {
    decrypted = DecryptXMLPlaintext(message, encryptionCertificate, encryptionKey, details, plaintext);
  } catch (const std::exception& e) {
    TvlPayloadVerdict verdict;
    verdict.error = "True";
    verdict.responseClass = "Warning";
    verdict.decryptError = std::string("The Decryption process caused internal an error \"") + e.what() + "\"";
    verdict.lines.Append("ERROR", "True");
    verdict.lines.Append("RESPONSECLASS", "Warning");
    verdict.lines.Append("DECRYPTERROR", verdict.decryptError);
    return verdict;
  }
  if (!decrypted) {
    if (encryptionCertificate == nullptr) SetResult(details, "ERROR", "Encryption certificate is not assigned");
    return DecryptionRefusal(std::move(details));
  }
  const uint64_t plaintextBytes = plaintext.size();
  XmlDocPtr doc = ParseDecryptedElement(plaintext);
  plaintext = std::string();
  return OpenParsedPayload(std::move(doc), plaintextBytes, std::move(details), trust, out);
}

TvlPayloadVerdict OpenSealedPayload(std::string_view message, const uvlCredentials& own, std::ostream& out) {
  X509StorePtr trust;
  if (own.TrustCertPointer != nullptr) trust = own.TrustCertPointer->NewX509Store();
  const TvlCredential& encryption = own.EncryptionCertificate();
  return OpenSealedPayload(message, encryption.Certificate(), encryption.PrivateKey(), trust.get(), out);
}

std::string getDecryptedPayload(std::string_view message, X509* encryptionCertificate, EVP_PKEY* encryptionKey,
                                X509_STORE* trust, std::ostream& out) {
  return OpenSealedPayload(message, encryptionCertificate, encryptionKey, trust, out).Text();
}

std::string getDecryptedPayload(std::string_view message, const uvlCredentials& own, std::ostream& out) {
  return OpenSealedPayload(message, own, out).Text();
}

std::string getBaseSMDXMLDocument(std::string_view dformat) {
  const std::string tag = "<#wsa:MessageID>";
  const std::string id = getUniqueIdentifier();
  std::string text(dformat);
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + id.size())) {
    text.replace(at, tag.size(), id);
  }
  return dformatToXML(text);
}

std::string DetachCertificate(std::string_view name, const std::vector<std::string>& list,
                              X509Ptr* certificate) {
  const int index = IndexOfName(list, name);
  if (index < 0) return {};
  std::string pem = ValueOf(list[static_cast<size_t>(index)]) + "\r\n";
  for (size_t i = static_cast<size_t>(index) + 1; i < list.size(); ++i) {
    pem += list[i] + "\r\n";
    if (list[i].rfind("-----", 0) == 0) break;
  }
  if (certificate != nullptr) {
    std::vector<X509Ptr> certs = CertificatesFromPEM(pem);
    if (certs.empty()) return {};
    *certificate = std::move(certs.front());
  }
  return pem;
}

}  // namespace velora
