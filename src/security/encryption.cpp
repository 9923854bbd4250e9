// XML encryption: EncryptXML and DecryptXML for the sealed payload.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <xmlsec/crypto.h>
#include <xmlsec/xmlenc.h>

#include <climits>
#include <cstdio>

#include "common/common.h"
#include "pki/certinfo.h"
#include "security/internal/xmlsupport.h"
#include "security/security.h"

namespace velora {
namespace {

using namespace sec;

constexpr const char* kEncryptedPayloadNs = "http://ns.electronichealth.net.au/xsp/xsd/EncryptedPayload/2010";
constexpr const char* kAes256Cbc = "http://www.w3.org/2001/04/xmlenc#aes256-cbc";
constexpr const char* kRsa15 = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
constexpr const char* kTypeElement = "http://www.w3.org/2001/04/xmlenc#Element";

// Wipes key bytes when they go out of scope.
class SecretBytes {
 public:
  explicit SecretBytes(size_t size) : bytes_(size, '\0') {}
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  std::string& bytes() { return bytes_; }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes_.data()); }

 private:
  std::string bytes_;
};

bool IsInside(const xmlNode* node, const xmlNode* ancestor) {
  for (; node != nullptr; node = node->parent) {
    if (node == ancestor) return true;
  }
  return false;
}

xmlNode* NewChild(xmlNode* parent, xmlNs* ns, const char* name, const std::string& text = {}) {
  return xmlNewTextChild(parent, ns, BAD_CAST name, text.empty() ? nullptr : BAD_CAST text.c_str());
}

bool RsaPkcs1(EVP_PKEY* key, bool encrypt, std::string_view in, std::string& out) {
  EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return false;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  size_t size = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  int rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &size, src, in.size())
                   : EVP_PKEY_decrypt(ctx.get(), nullptr, &size, src, in.size());
  if (rc != 1) return false;
  out.assign(size, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), dst, &size, src, in.size())
               : EVP_PKEY_decrypt(ctx.get(), dst, &size, src, in.size());
  if (rc != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(size);
  return true;
}

// The name the details list gives a data encryption algorithm.
std::string DataMethodName(const std::string& uri) {
  const std::string tail = LowerCase(uri.substr(uri.find('#') == std::string::npos ? 0 : uri.find('#') + 1));
  if (StartsText(tail, "aes")) return "AES";
  if (StartsText(tail, "tripledes")) return "3DES";
  if (StartsText(tail, "camellia")) return "Camellia";
  if (StartsText(tail, "des")) return "DES";
  if (StartsText(tail, "arcfour") || StartsText(tail, "rc4")) return "RC4";
  if (StartsText(tail, "seed")) return "SEED";
  return "Unknown";
}

void RecordKeyMethod(const std::string& uri, std::vector<std::string>& details) {
  const std::string tail = LowerCase(uri.substr(uri.find('#') == std::string::npos ? 0 : uri.find('#') + 1));
  if (tail == "rsa-1_5") {
    SetResult(details, "KeyEncryptionType", "KeyTransport");
    SetResult(details, "KeyTransportMethod", "RSA15");
  } else if (StartsText(tail, "rsa-oaep")) {
    SetResult(details, "KeyEncryptionType", "KeyTransport");
    SetResult(details, "KeyTransportMethod", "RSAOAEP");
  } else if (StartsText(tail, "kw-")) {
    static const std::pair<const char*, const char*> kWraps[] = {
        {"kw-tripledes", "3DES"},        {"kw-aes128", "AES128"},         {"kw-aes192", "AES192"},
        {"kw-aes256", "AES256"},         {"kw-camellia128", "Camellia128"}, {"kw-camellia192", "Camellia192"},
        {"kw-camellia256", "Camellia256"}, {"kw-seed128", "SEED"}};
    SetResult(details, "KeyEncryptionType", "KeyWrap");
    for (const auto& [name, text] : kWraps) {
      if (tail == name) SetResult(details, "KeyWrapMethod", text);
    }
  }
}

// The Subject Key Identifier bytes of the certificate; empty without one.
std::string RawSubjectKeyId(X509* cert) {
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
  if (ski == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                     static_cast<size_t>(ASN1_STRING_length(ski)));
}

std::string InternalError() {
  char text[80];
  std::snprintf(text, sizeof text, "Decryption failed. Internal Error code: 0x%x",
                static_cast<unsigned>(LastXmlSecError().reason));
  return text;
}

// Replaces the EncryptedData element by the decrypted element text, parsed
// in the context of its parent. Returns 0, or the parser's error code.
int ReplaceWithPlaintext(xmlNode* encryptedData, std::string_view plaintext) {
  std::string_view text = plaintext;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\r' || text.front() == '\n' ||
                           text.front() == '\t')) {
    text.remove_prefix(1);
  }
  if (text.substr(0, 5) == "<?xml") {
    size_t end = text.find("?>");
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
  }
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return XML_ERR_DOCUMENT_EMPTY;
  xmlNode* list = nullptr;
  xmlParserErrors rc = xmlParseInNodeContext(
      encryptedData->parent, text.data(), static_cast<int>(text.size()),
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE, &list);
  if (rc != XML_ERR_OK || list == nullptr) {
    if (list != nullptr) xmlFreeNodeList(list);
    return rc != XML_ERR_OK ? rc : XML_ERR_DOCUMENT_EMPTY;
  }
  for (xmlNode* node = list; node != nullptr;) {
    xmlNode* next = node->next;
    xmlUnlinkNode(node);
    xmlAddPrevSibling(encryptedData, node);
    node = next;
  }
  xmlUnlinkNode(encryptedData);
  xmlFreeNode(encryptedData);
  return 0;
}

}  // namespace

std::string EncryptXML(std::string_view document, X509* certificate,
                       const std::vector<std::string>& references) {
  if (certificate == nullptr) return "isEncrypted=false\r\nERROR=Encryption certificate is not assigned";
  EnsureXmlSecurity();
  TvlResultList result;
  std::string parseError;
  XmlDocPtr doc = ParseXml(document, parseError);
  if (!doc) {
    result.Set("ERROR", "Faulty XML data caused error: " + parseError);
    return result.Text();
  }
  if (references.size() < 3) {
    result.Set("ERROR", "Encryption references not specified");
    return result.Text();
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  const ReferenceLine keyLine = ParseReferenceLine(references[0]);
  const ReferenceLine dataLine = ParseReferenceLine(references[1]);
  const ReferenceLine plainLine = ParseReferenceLine(references[2]);
  xmlNode* keyTarget = FindByLine(root, keyLine);
  if (keyTarget == nullptr) {
    result.Set("ERROR", "Target Node " + keyLine.name + " not present in document.");
    return result.Text();
  }
  xmlNode* dataTarget = FindByLine(root, dataLine);
  if (dataTarget == nullptr) {
    result.Set("ERROR", "Target Node " + dataLine.name + " not present in document.");
    return result.Text();
  }
  xmlNode* plain = FindByLine(root, plainLine);
  if (plain == nullptr) {
    result.Set("ERROR", "Encryption Node " + plainLine.name + " not present in document.");
    return result.Text();
  }
  // A target inside the element to encrypt would vanish with it.
  if (IsInside(keyTarget, plain) || IsInside(dataTarget, plain)) {
    const std::string& name = IsInside(keyTarget, plain) ? keyLine.name : dataLine.name;
    result.Set("ERROR", "Target Node " + name + " not present in document.");
    return result.Text();
  }
  result.Set("isEncrypted", "false");
  const std::string usage = getCertUsage(certificate);
  EVP_PKEY* publicKey = X509_get0_pubkey(certificate);
  const bool isRsa = publicKey != nullptr && EVP_PKEY_get_base_id(publicKey) == EVP_PKEY_RSA;
  if (!usage.empty() && !isRsa) {
    result.Set("ERROR", "Specified Certificate (" + getCertSerialNumber(certificate) +
                            ") is cannot be used to encryption.  Intended purpose: \"" + usage + "\"");
    return result.Text();
  }

  auto saveFailed = [&result](const std::string& message) {
    result.Set("ERROR", "Encrypted data saving failed. ( +" + message + ")");
    return result.Text();
  };
  // A new data key per call; the library draws the IV.
  SecretBytes sessionKey(32);
  if (RAND_bytes(sessionKey.data(), 32) != 1) return saveFailed(OpenSSLErrorText());
  std::string wrappedKey;
  if (publicKey == nullptr || !RsaPkcs1(publicKey, true, sessionKey.bytes(), wrappedKey)) {
    return saveFailed("the key could not be encrypted for the certificate: " + OpenSSLErrorText());
  }

  const std::string dataId = "encdata-" + getUniqueIdentifier();
  xmlNode* encryptedData = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "EncryptedData", nullptr);
  xmlNs* xenc = xmlNewNs(encryptedData, BAD_CAST kXencNs, BAD_CAST "xenc");
  xmlSetNs(encryptedData, xenc);
  xmlSetProp(encryptedData, BAD_CAST "Id", BAD_CAST dataId.c_str());
  xmlSetProp(encryptedData, BAD_CAST "Type", BAD_CAST kTypeElement);
  xmlSetProp(NewChild(encryptedData, xenc, "EncryptionMethod"), BAD_CAST "Algorithm",
             BAD_CAST kAes256Cbc);
  NewChild(NewChild(encryptedData, xenc, "CipherData"), xenc, "CipherValue");

  ResetXmlSecError();
  XmlSecEncCtxPtr ctx(xmlSecEncCtxCreate(nullptr));
  if (!ctx) {
    xmlFreeNode(encryptedData);
    return saveFailed(LastXmlSecError().message);
  }
  ctx->encKey = xmlSecKeyReadMemory(xmlSecKeyDataAesId, sessionKey.data(), 32);
  if (ctx->encKey == nullptr || xmlSecEncCtxXmlEncrypt(ctx.get(), encryptedData, plain) < 0) {
    // On failure the template was not put in place of the element.
    if (encryptedData->parent == nullptr) xmlFreeNode(encryptedData);
    OpenSSLErrorText();
    return saveFailed(LastXmlSecError().message);
  }
  xmlUnlinkNode(encryptedData);
  xmlAddChild(dataTarget, encryptedData);

  xmlNode* encryptedKey = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "EncryptedKey", nullptr);
  xmlNs* keyNs = xmlNewNs(encryptedKey, BAD_CAST kXencNs, BAD_CAST "xenc");
  xmlSetNs(encryptedKey, keyNs);
  xmlSetProp(NewChild(encryptedKey, keyNs, "EncryptionMethod"), BAD_CAST "Algorithm", BAD_CAST kRsa15);
  xmlNode* keyInfo = xmlNewChild(encryptedKey, nullptr, BAD_CAST "KeyInfo", nullptr);
  xmlNs* ds = xmlNewNs(keyInfo, BAD_CAST kDsigNs, BAD_CAST "ds");
  xmlSetNs(keyInfo, ds);
  NewChild(NewChild(keyInfo, ds, "X509Data"), ds, "X509SKI",
           Base64Encode(RawSubjectKeyId(certificate)));
  NewChild(NewChild(encryptedKey, keyNs, "CipherData"), keyNs, "CipherValue", Base64Encode(wrappedKey));
  xmlNode* referenceList = NewChild(encryptedKey, keyNs, "ReferenceList");
  xmlSetProp(NewChild(referenceList, keyNs, "DataReference"), BAD_CAST "URI",
             BAD_CAST ("#" + dataId).c_str());
  xmlAddChild(keyTarget, encryptedKey);

  return RemoveXMLDefNode(SerializeDocument(doc.get()));
}

XmlDocPtr DecryptXMLDocument(std::string_view document, X509* certificate,
                                  EVP_PKEY* privateKey, std::vector<std::string>& details) {
  if (certificate == nullptr) return nullptr;
  EnsureXmlSecurity();
  auto fail = [&details](const std::string& error) {
    SetResult(details, "ERROR", error);
    return nullptr;
  };
  std::string parseError;
  XmlDocPtr doc = ParseXml(document, parseError);
  if (!doc) return fail("Faulty XML data caused error: " + parseError);
  xmlNode* payload =
      vlfindElementbyNodeNameNS(xmlDocGetRootElement(doc.get()), "encryptedPayload", kEncryptedPayloadNs);
  if (payload == nullptr) return fail("No \"encryptedPayload\" node present in document.");
  xmlNode* encryptedData = vlfindElementbyNodeNameNS(payload, "EncryptedData", kXencNs);
  if (encryptedData == nullptr) return fail("No \"EncryptedData\" node present in Payload.");
  xmlNode* encryptedKey = vlfindElementbyNodeNameNS(payload, "EncryptedKey", kXencNs);
  if (encryptedKey == nullptr) return fail("No \"EncryptedKey\" node present in Payload.");
  xmlNode* skiNode = vlfindElementbyNodeNameNS(payload, "X509SKI", kDsigNs);
  if (skiNode == nullptr) return fail("No Subject Key Identifier (X509SKI) element present in Payload.");

  const std::string payloadSki = Base64toHEXString(NodeText(skiNode));
  const std::string ownSki = getCertSubjectKeyID(certificate);
  if (LowerCase(payloadSki) != LowerCase(ownSki)) {
    return fail("Payload Encrypted with an unexpected Certificate. Expected SKI " + ownSki +
                ", Received " + payloadSki);
  }

  xmlNode* dataMethod = ChildElement(encryptedData, "EncryptionMethod", kXencNs);
  xmlNode* cipherValue = ChildElement(ChildElement(encryptedData, "CipherData", kXencNs), "CipherValue", kXencNs);
  xmlNode* keyMethod = ChildElement(encryptedKey, "EncryptionMethod", kXencNs);
  xmlNode* keyValue = ChildElement(ChildElement(encryptedKey, "CipherData", kXencNs), "CipherValue", kXencNs);
  // Data held outside the document (CipherReference) is not accepted.
  if (dataMethod == nullptr || cipherValue == nullptr || keyValue == nullptr) {
    return fail("No \"EncryptedData\" node failed to load.");
  }

  const std::string dataAlgorithm = AttributeValue(dataMethod, "Algorithm");
  SetResult(details, "EncryptKey", "True");
  SetResult(details, "EncryptionMethod", DataMethodName(dataAlgorithm));
  RecordKeyMethod(AttributeValue(keyMethod, "Algorithm"), details);
  if (ValueFor(details, "EncryptionMethod") != "AES" ||
      ValueFor(details, "KeyEncryptionType") != "KeyTransport" ||
      ValueFor(details, "KeyTransportMethod") != "RSA15") {
    return fail("Unacceptable Data Encryption Method(s)");
  }

  const std::string badKey = "Decryption failed. Bad key or data is corrupted.";
  std::string wrapped;
  if (privateKey == nullptr || !Base64Decode(NodeText(keyValue), wrapped)) return fail(badKey);
  SecretBytes sessionKey(0);
  if (!RsaPkcs1(privateKey, false, wrapped, sessionKey.bytes())) {
    OpenSSLErrorText();
    return fail(badKey);
  }
  ResetXmlSecError();
  XmlSecEncCtxPtr ctx(xmlSecEncCtxCreate(nullptr));
  if (!ctx) return fail(InternalError());
  ctx->mode = xmlEncCtxModeEncryptedData;
  ctx->encKey = xmlSecKeyReadMemory(xmlSecKeyDataAesId, sessionKey.data(),
                                          static_cast<xmlSecSize>(sessionKey.bytes().size()));
  xmlSecBufferPtr plaintext = ctx->encKey ? xmlSecEncCtxDecryptToBuffer(ctx.get(), encryptedData) : nullptr;
  if (plaintext == nullptr) {
    OpenSSLErrorText();
    return fail(badKey);
  }
  const std::string_view text(reinterpret_cast<const char*>(xmlSecBufferGetData(plaintext)),
                              xmlSecBufferGetSize(plaintext));
  // The key used leaves the key list; a key carried inside the data goes with it.
  if (!IsInside(encryptedKey, encryptedData)) {
    xmlUnlinkNode(encryptedKey);
    xmlFreeNode(encryptedKey);
  }
  // Plaintext that is not XML was decrypted with a wrong key or from damaged data.
  if (ReplaceWithPlaintext(encryptedData, text) != 0) return fail(badKey);
  return doc;
}

std::string DecryptXML(std::string_view document, X509* certificate, EVP_PKEY* privateKey,
                       std::vector<std::string>& details) {
  if (certificate == nullptr) return "isDecrypted=false\r\nERROR=Encryption certificate is not assigned";
  XmlDocPtr doc = DecryptXMLDocument(document, certificate, privateKey, details);
  if (!doc) return {};
  return RemoveXMLDefNodeStrict(SerializeDocument(doc.get()));
}

}  // namespace velora
