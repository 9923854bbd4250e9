// Sealed message payloads: getEncryptedPayloadMessage, getDecryptedPayload,
// DetachCertificate.
#include "soap/payload.h"

#include <libxml/xmlsave.h>

#include <iterator>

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

const std::string kSp(NS_SIGNED_PAYLOAD);
const std::string kEp(NS_ENCRYPTED_PAYLOAD);
const std::string kMsg(NS_PAYLOAD_MESSAGE);

std::string ReadAll(std::istream& data) {
  data.clear();
  data.seekg(0);
  std::string bytes((std::istreambuf_iterator<char>(data)), std::istreambuf_iterator<char>());
  data.clear();
  data.seekg(0);
  return bytes;
}

// The payload as the content of sp:signedPayloadData: an XML document from its
// top element on, or anything as Base64 in xsd:message/xsd:data.
std::string XmlPayloadText(std::istream& data) {
  const int64_t first = LocateFirstElement(data);
  std::string bytes = ReadAll(data);
  const std::string_view payload =
      first > 0 ? std::string_view(bytes).substr(static_cast<size_t>(first)) : std::string_view(bytes);
  return "<sp:signedPayload xmlns:sp=\"" + kSp + "\"><sp:signatures/><sp:signedPayloadData>" +
         std::string(payload) + "</sp:signedPayloadData></sp:signedPayload>";
}

std::string Base64PayloadText(std::istream& data) {
  const std::string base64 = StreamtoB64(data);
  return "<sp:signedPayload xmlns:xsd=\"" + kMsg + "\" xmlns:sp=\"" + kSp +
         "\"><sp:signatures/><sp:signedPayloadData><xsd:message><xsd:data>" + base64 +
         "</xsd:data></xsd:message></sp:signedPayloadData></sp:signedPayload>";
}

std::string SignPayload(const std::string& text, X509* cert, EVP_PKEY* key) {
  return SignXML(text, cert, key, {"signatures " + kSp, "signedPayloadData " + kSp});
}

// The element's children as UTF-8 text, exactly as they stand in the document.
std::string InnerXml(xmlNode* node) {
  XmlBufferPtr buffer(xmlBufferCreate());
  if (!buffer) throw std::bad_alloc();
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_NO_DECL | XML_SAVE_AS_XML);
  if (save == nullptr) throw std::bad_alloc();
  for (xmlNode* child = node->children; child != nullptr; child = child->next) xmlSaveTree(save, child);
  xmlSaveClose(save);
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<size_t>(xmlBufferLength(buffer.get())));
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

std::string SignerRefusal(const std::string& reason) {
  return "isSigned=False\r\nRESPONSECLASS=Error\r\nSIGNERROR=" + reason + "\r\nERROR=True\r\n";
}

}  // namespace

std::string getEncryptedPayloadMessage(std::istream& data, X509* signingCertificate,
                                       EVP_PKEY* signingKey, X509* recipientCertificate) {
  data.clear();
  data.seekg(0);
  std::string signedText;
  if (isStreamXML(data)) {
    signedText = SignPayload(XmlPayloadText(data), signingCertificate, signingKey);
    // The text test also takes binary files with "<" in them (a PDF's "<<"
    // dictionaries) for XML; what does not parse as XML travels as Base64.
    if (StartsText(signedText, "ERROR=Faulty XML data caused error")) signedText.clear();
  }
  if (signedText.empty()) signedText = SignPayload(Base64PayloadText(data), signingCertificate, signingKey);
  if (signedText.empty() || signedText[0] != '<') {
    std::string reason = ValueFor(SplitLines(signedText), "ERROR");
    throw TvlSealingError("The payload could not be signed: " + (reason.empty() ? signedText : reason));
  }
  const std::string envelope = "<ep:encryptedPayload xmlns:ep=\"" + kEp +
                               "\"><ep:keys/><ep:encryptedPayloadData>" + signedText +
                               "</ep:encryptedPayloadData></ep:encryptedPayload>";
  std::string sealed = EncryptXML(envelope, recipientCertificate,
                                  {"keys " + kEp, "encryptedPayloadData " + kEp, "signedPayload " + kSp});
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

std::string getDecryptedPayload(std::string_view message, X509* encryptionCertificate,
                                EVP_PKEY* encryptionKey, X509_STORE* trust, std::ostream& out) {
  // 1-2: decrypt.
  std::vector<std::string> details;
  XmlDocPtr doc;
  try {
    doc = DecryptXMLDocument(message, encryptionCertificate, encryptionKey, details);
  } catch (const std::exception& e) {
    return std::string("ERROR=True\r\nRESPONSECLASS=Warning\r\nDECRYPTERROR=The Decryption process caused "
                       "internal an error \"") + e.what() + "\"";
  }
  const std::string decryptError = ValueFor(details, "ERROR");
  if (!decryptError.empty()) {
    SetResult(details, "DECRYPTERROR", decryptError);
    SetResult(details, "RESPONSECLASS", "Error");
    SetResult(details, "ERROR", "True");
    return TvlResultList(details).Text();
  }
  std::string result = TvlResultList(details).Text();

  // 3: a signed payload must be there.
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (vlfindElementbyNodeNameNS(root, "signedPayload", kSp) == nullptr) {
    return result + "isSigned=False\r\nSIGNERROR=No signed payload detected.\r\nERROR=True\r\nRESPONSECLASS=Error";
  }

  // 4: verify, and read the signer's identifier.
  TvlVerification verification;
  TCertIdentifier identifier;
  try {
    verification = VerifySignatureDocument(doc.get());
    X509* signer = verification.signer.get();
    identifier = getIdentifierFromCertSubject(getCertSubjectAsList(signer) + getCertIssuerAsList(signer) +
                                              getCertAlternateSubject(signer));
  } catch (const std::exception& e) {
    return result + "isSigned=False\r\nERROR=True\r\nRESPONSECLASS=Warning\r\nSIGNERROR=The Signature "
                    "verification process caused internal an error \"" + e.what() + "\"";
  }

  // 5: the signer must be valid and trusted.
  X509* signer = verification.signer.get();
  if (!isCertValid(signer).contains(cvalOK) || !ChainsToTrust(signer, trust)) {
    return result + "ERROR=True\r\nRESPONSECLASS=Error\r\nSIGNERROR=The Signing Certificate used is invalid \"";
  }
  TvlResultList lines(SplitLines(verification.text));
  lines.Set("SIGNER.SUBJECT", getCertSubject(signer));
  lines.Set("SIGNER.ISSUER", getCertIssuer(signer));
  lines.Set("SIGNER.SERIALNUMBER", getCertSerialNumber(signer));
  lines.Set("SIGNER.SKI", getCertSubjectKeyID(signer));
  lines.Set("SIGNER.ALTSUBJECT", getCertAlternateSubject(signer));
  const auto type = static_cast<size_t>(identifier.IdentifierType);
  if (type < VL_REFTYPE_TEXT.size()) {
    lines.Set("SIGNER.CERTTYPE", VL_REFTYPE_TEXT[type].name);
    lines.Set("SIGNER.CERTTYPENS", VL_REFTYPE_TEXT[type].uri);
  }
  lines.Set("SIGNER.IDENTIFIER", identifier.identifier);

  // 6: a reported error, a reference that no longer matches, or content that
  // no valid reference covers refuses the payload.
  const std::string verifyError = lines.Get("ERROR");
  if (!verifyError.empty()) {
    return result + "isSigned=False\r\nRESPONSECLASS=Error\r\nSIGNERROR=" + verifyError + "\r\n" + lines.Text();
  }
  for (const auto& reference : verification.references) {
    if (!reference.valid) {
      return result + SignerRefusal("Message is not signed or has invalid references") + lines.Text();
    }
  }
  xmlNode* content = vlfindElementbyNodeNameNS(root, "signedPayloadData", kSp);
  bool covered = false;
  for (const auto& reference : verification.references) {
    covered = covered || (reference.valid && reference.coversWholeElement && reference.target == content);
  }
  xmlNode* data = vlfindElementbyNodeNameNS(root, "data", kMsg);
  if (content == nullptr || !covered || (data != nullptr && !IsDescendantOrSelf(data, content))) {
    return result + SignerRefusal("The payload content is not covered by the signature") + lines.Text();
  }
  result += lines.Text();

  // 7: deliver the content.
  if (data != nullptr) {
    const std::string raw = InnerXml(data);
    if (isTextXML(raw) || isEscapedXML(raw)) {
      WriteOut(out, raw);
      return result + "PayLoad=XML:Message\r\n";
    }
    std::string bytes;
    if (!Base64Decode(raw, bytes)) {
      return result + "ERROR=True\r\nRESPONSECLASS=Error\r\nDECRYPTERROR=The payload data is not valid Base64\r\n";
    }
    WriteOut(out, bytes);
    return result + "PayLoad=smd:Message\r\n";
  }
  WriteOut(out, InnerXml(content));
  return result + "PayLoad=XML\r\n";
}

std::string getDecryptedPayload(std::string_view message, const uvlCredentials& own, std::ostream& out) {
  X509StorePtr trust;
  if (own.TrustCertPointer != nullptr) trust = own.TrustCertPointer->NewX509Store();
  const TvlCredential& encryption = own.EncryptionCertificate();
  return getDecryptedPayload(message, encryption.Certificate(), encryption.PrivateKey(), trust.get(), out);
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
