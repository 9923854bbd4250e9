// XML encryption: EncryptXML and DecryptXML for the sealed payload.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlsave.h>
#include <xmlsec/crypto.h>
#include <xmlsec/xmlenc.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>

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

// --- Data key unwrap with implicit rejection -----------------------------------
//
// A receiver that reveals whether an RSA PKCS#1 v1.5 block was conforming, by
// its reply or by the time it takes, lets a sender recover a wrapped key one
// query at a time. So the block is checked without branching on its content,
// and a block that is not conforming, or that holds a key of any length but
// the data algorithm's, yields a random key of that length instead: the
// decryption goes on either way and fails later with the same reply.

using CtMask = size_t;
constexpr int kMaskBits = static_cast<int>(sizeof(CtMask) * 8);

CtMask CtMsb(CtMask x) { return CtMask{0} - (x >> (kMaskBits - 1)); }
CtMask CtIsZero(CtMask x) { return CtMsb(~x & (x - 1)); }
CtMask CtEq(CtMask a, CtMask b) { return CtIsZero(a ^ b); }
// All ones when a < b.
CtMask CtLt(CtMask a, CtMask b) { return CtMsb(a ^ ((a ^ b) | ((a - b) ^ b))); }
CtMask CtSelect(CtMask mask, CtMask a, CtMask b) { return (mask & a) | (~mask & b); }

// The data key of keyLength bytes unwrapped from the RSA block.
void UnwrapDataKey(EVP_PKEY* privateKey, std::string_view wrapped, size_t keyLength, SecretBytes& dataKey) {
  SecretBytes random(keyLength);
  if (RAND_bytes(random.data(), static_cast<int>(keyLength)) != 1) OpenSSLErrorText();
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(privateKey));
  SecretBytes block(k);
  CtMask good = 0;
  // The length of the block and its being below the modulus are public.
  if (k >= keyLength + 11 && wrapped.size() == k) {
    EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new(privateKey, nullptr));
    size_t size = k;
    if (ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
        EVP_PKEY_decrypt(ctx.get(), block.data(), &size, reinterpret_cast<const unsigned char*>(wrapped.data()),
                         wrapped.size()) == 1 &&
        size == k) {
      good = ~CtMask{0};
    }
    OpenSSLErrorText();  // clear the queue
  }
  const unsigned char* em = block.data();
  // 00 02, at least eight non-zero padding bytes, 00, then the key.
  good &= CtIsZero(em[0]) & CtEq(em[1], 2);
  CtMask zeroIndex = 0;
  CtMask looking = ~CtMask{0};
  for (size_t i = 2; i < k; ++i) {
    const CtMask isZero = CtIsZero(em[i]);
    zeroIndex = CtSelect(looking & isZero, i, zeroIndex);
    looking &= ~isZero;
  }
  good &= ~looking;
  good &= ~CtLt(zeroIndex, 10);
  good &= CtEq(k - zeroIndex - 1, keyLength);
  dataKey.bytes().assign(keyLength, '\0');
  const size_t offset = k >= keyLength ? k - keyLength : 0;
  for (size_t j = 0; j < keyLength; ++j) {
    const CtMask fromBlock = offset + j < k ? em[offset + j] : 0;
    dataKey.data()[j] = static_cast<unsigned char>(CtSelect(good, fromBlock, random.data()[j]));
  }
}

// The data algorithms the decryptor knows: AES in CBC mode (XML Encryption's
// padding: the last byte gives the pad length) and in GCM mode.
struct DataCipher {
  const EVP_CIPHER* cipher = nullptr;
  size_t keyLength = 0;
  bool gcm = false;
};

DataCipher CipherFor(const std::string& uri) {
  static const std::pair<const char*, DataCipher> kCiphers[] = {
      {"http://www.w3.org/2001/04/xmlenc#aes128-cbc", {EVP_aes_128_cbc(), 16, false}},
      {"http://www.w3.org/2001/04/xmlenc#aes192-cbc", {EVP_aes_192_cbc(), 24, false}},
      {"http://www.w3.org/2001/04/xmlenc#aes256-cbc", {EVP_aes_256_cbc(), 32, false}},
      {"http://www.w3.org/2009/xmlenc11#aes128-gcm", {EVP_aes_128_gcm(), 16, true}},
      {"http://www.w3.org/2009/xmlenc11#aes192-gcm", {EVP_aes_192_gcm(), 24, true}},
      {"http://www.w3.org/2009/xmlenc11#aes256-gcm", {EVP_aes_256_gcm(), 32, true}},
  };
  for (const auto& [name, cipher] : kCiphers) {
    if (uri == name) return cipher;
  }
  return {};
}

// Decrypts the cipher text (IV first) in place with the data key: data holds
// the plaintext afterwards. False when it does not decrypt or its padding or
// tag is wrong.
bool DecryptData(const DataCipher& cipher, const std::string& key, std::string& data) {
  const size_t ivLength = cipher.gcm ? 12 : 16;
  const size_t tagLength = cipher.gcm ? 16 : 0;
  if (cipher.cipher == nullptr || data.size() < ivLength + tagLength) return false;
  if (!cipher.gcm && (data.size() % 16 != 0 || data.size() < 32)) return false;
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  const size_t length = data.size() - ivLength - tagLength;
  if (length > static_cast<size_t>(INT_MAX) - 32) return false;
  EVPCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher.cipher, nullptr, nullptr, nullptr) != 1) return false;
  if (cipher.gcm && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLength), nullptr) != 1) {
    return false;
  }
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return false;
  }
  // The cipher text is decrypted where it lies (the library allows exactly
  // the same buffer for input and output), then moved over the IV.
  unsigned char* text = bytes + ivLength;
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), text, &written, text, static_cast<int>(length)) != 1) return false;
  size_t total = static_cast<size_t>(written);
  if (cipher.gcm && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagLength),
                                        bytes + ivLength + length) != 1) {
    return false;
  }
  // Without padding every block has been written; Final adds nothing but the
  // tag check, so its output never passes the end of the cipher text.
  int last = 0;
  const bool finished = EVP_DecryptFinal_ex(ctx.get(), text + total, &last) == 1;
  total += static_cast<size_t>(last);
  data.erase(0, ivLength);
  data.resize(total);
  if (!finished) return false;
  if (!cipher.gcm) {
    const size_t pad = total == 0 ? 0 : static_cast<unsigned char>(data.back());
    if (pad == 0 || pad > 16 || pad > total) return false;
    data.resize(total - pad);
  }
  return true;
}

// Decodes the Base64 text of an element (all its text, as NodeText reads it)
// without copying it first when it is one text node.
bool DecodeElementText(const xmlNode* element, std::string& out) {
  const xmlNode* only = element != nullptr ? element->children : nullptr;
  if (only != nullptr && only->next == nullptr &&
      (only->type == XML_TEXT_NODE || only->type == XML_CDATA_SECTION_NODE) && only->content != nullptr) {
    out.clear();
    Base64Decoder decoder(out);
    decoder.Feed(reinterpret_cast<const char*>(only->content));
    return decoder.Finish();
  }
  return Base64Decode(NodeText(element), out);
}

// What the decryption found in the received document: the document, the
// EncryptedData and EncryptedKey elements, and the plaintext.
struct Decrypted {
  XmlDocPtr doc;
  xmlNode* encryptedData = nullptr;
  xmlNode* encryptedKey = nullptr;
  std::string plaintext;
};

// With keepDocument false the received document is freed as soon as its
// cipher text is read (out.doc and the element pointers are then null).
bool DecryptInDocument(std::string_view document, X509* certificate, EVP_PKEY* privateKey,
                       std::vector<std::string>& details, Decrypted& out, bool keepDocument) {
  EnsureXmlSecurity();
  auto fail = [&details](const std::string& error) {
    SetResult(details, "ERROR", error);
    return false;
  };
  std::string parseError;
  out.doc = ParseXml(document, parseError);
  if (!out.doc) return fail("Faulty XML data caused error: " + parseError);
  xmlNode* payload =
      vlfindElementbyNodeNameNS(xmlDocGetRootElement(out.doc.get()), "encryptedPayload", kEncryptedPayloadNs);
  if (payload == nullptr) return fail("No \"encryptedPayload\" node present in document.");
  xmlNode* encryptedData = vlfindElementbyNodeNameNS(payload, "EncryptedData", kXencNs);
  if (encryptedData == nullptr) return fail("No \"EncryptedData\" node present in Payload.");
  xmlNode* encryptedKey = vlfindElementbyNodeNameNS(payload, "EncryptedKey", kXencNs);
  if (encryptedKey == nullptr) return fail("No \"EncryptedKey\" node present in Payload.");
  xmlNode* skiNode = vlfindElementbyNodeNameNS(payload, "X509SKI", kDsigNs);
  if (skiNode == nullptr) return fail("No Subject Key Identifier (X509SKI) element present in Payload.");
  out.encryptedData = encryptedData;
  out.encryptedKey = encryptedKey;

  const std::string payloadSki = Base64toHEXString(NodeText(skiNode));
  const std::string ownSki = getCertSubjectKeyID(certificate);
  if (LowerCase(payloadSki) != LowerCase(ownSki)) {
    return fail("Payload Encrypted with an unexpected Certificate. Expected SKI " + ownSki + ", Received " +
                payloadSki);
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

  // From here on every failure gives the same reply (see UnwrapDataKey).
  const DataCipher cipher = CipherFor(dataAlgorithm);
  const size_t keyLength = cipher.cipher != nullptr ? cipher.keyLength : 32;
  std::string wrapped;
  const bool wrappedRead = DecodeElementText(keyValue, wrapped);
  std::string& data = out.plaintext;
  const bool dataRead = DecodeElementText(cipherValue, data);
  if (!keepDocument) {
    out.doc.reset();
    out.encryptedData = nullptr;
    out.encryptedKey = nullptr;
  }
  if (privateKey == nullptr || EVP_PKEY_get_base_id(privateKey) != EVP_PKEY_RSA) {
    data.clear();
    return fail(kDecryptionFailed);
  }
  SecretBytes dataKey(0);
  UnwrapDataKey(privateKey, wrappedRead ? std::string_view(wrapped) : std::string_view(), keyLength, dataKey);
  if (!dataRead) data.clear();
  const bool decrypted = DecryptData(cipher, dataKey.bytes(), data);
  if (!wrappedRead || !dataRead || !decrypted) {
    OpenSSLErrorText();
    out.plaintext.clear();
    return fail(kDecryptionFailed);
  }
  return true;
}

}  // namespace

namespace {

// Puts the cipher text of the element to encrypt into the xenc:EncryptedData
// template and the template in the element's place; false with the reason.
using PlainEncryptor = std::function<bool(xmlNode* encryptedData, xmlNode* plain, SecretBytes& key, std::string& error)>;

// EncryptXML up to the text: the document encrypted in place, or the result
// list of the failure.
std::string EncryptDocument(std::string_view document, X509* certificate, const std::vector<std::string>& references,
                            const PlainEncryptor& encrypt, XmlDocPtr& encrypted) {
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
  // A new data key per call; the IV is drawn with the cipher text.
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

  std::string error;
  if (!encrypt(encryptedData, plain, sessionKey, error)) {
    // On failure the template was not put in place of the element.
    if (encryptedData->parent == nullptr) xmlFreeNode(encryptedData);
    return saveFailed(error);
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
  encrypted = std::move(doc);
  return {};
}

// Base64 as the XML security library writes cipher values: lines of 64
// characters joined by LF, no line break before the first or after the last.
class CipherValueWriter {
 public:
  explicit CipherValueWriter(std::string& out) : out_(out) {}

  void Write(const unsigned char* bytes, size_t size) {
    if (pendingSize_ > 0) {
      const size_t take = std::min(size, kLineBytes - pendingSize_);
      std::memcpy(pending_ + pendingSize_, bytes, take);
      pendingSize_ += take;
      bytes += take;
      size -= take;
      if (pendingSize_ < kLineBytes) return;
      Line(pending_, kLineBytes);
      pendingSize_ = 0;
    }
    for (; size >= kLineBytes; bytes += kLineBytes, size -= kLineBytes) Line(bytes, kLineBytes);
    std::memcpy(pending_, bytes, size);
    pendingSize_ = size;
  }

  void Finish() {
    if (pendingSize_ > 0) Line(pending_, pendingSize_);
    pendingSize_ = 0;
  }

 private:
  static constexpr size_t kLineBytes = 48;  // 64 characters

  void Line(const unsigned char* bytes, size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t at = out_.size();
    out_.resize(at + (started_ ? 1 : 0) + (size + 2) / 3 * 4);
    char* dst = out_.data() + at;
    if (started_) *dst++ = '\n';
    started_ = true;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
      const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
      *dst++ = alphabet[(v >> 18) & 63];
      *dst++ = alphabet[(v >> 12) & 63];
      *dst++ = alphabet[(v >> 6) & 63];
      *dst++ = alphabet[v & 63];
    }
    if (const size_t rest = size - i; rest > 0) {
      unsigned v = unsigned{bytes[i]} << 16;
      if (rest == 2) v |= unsigned{bytes[i + 1]} << 8;
      *dst++ = alphabet[(v >> 18) & 63];
      *dst++ = alphabet[(v >> 12) & 63];
      *dst++ = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
      *dst++ = '=';
    }
  }

  std::string& out_;
  unsigned char pending_[kLineBytes] = {};
  size_t pendingSize_ = 0;
  bool started_ = false;
};

// AES-256-CBC as the XML security library applies it to an element: a new
// IV, then the cipher text of the element's text followed by XML Encryption
// padding (random bytes, the last one giving the padding's length), written
// as a cipher value into out while the element is serialised.
class ElementEncryptor {
 public:
  ElementEncryptor(const unsigned char* key, std::string& out) : writer_(out) {
    unsigned char iv[16];
    ok_ = ctx_ && RAND_bytes(iv, sizeof iv) == 1 &&
          EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
          EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1;
    if (ok_) writer_.Write(iv, sizeof iv);
  }

  // Serialises element exactly as the library does (no declaration, no
  // formatting, no character encoder) into Take.
  bool WriteElement(xmlNode* element) {
    xmlOutputBuffer* buffer = xmlOutputBufferCreateIO(OnWrite, nullptr, this, nullptr);
    if (buffer == nullptr) return false;
    xmlNodeDumpOutput(buffer, element->doc, element, 0, 0, nullptr);
    return xmlOutputBufferClose(buffer) >= 0;
  }

  // The text that write hands to Take, through the cipher.
  bool Encrypt(const std::function<bool()>& write) {
    if (!ok_) return false;
    const bool written = write();
    if (!ok_ || !written) return false;
    // XML Encryption padding: 1 to 16 bytes.
    unsigned char block[16];
    const size_t padding = 16 - pendingSize_;
    std::memcpy(block, pending_, pendingSize_);
    if (padding > 1 && RAND_bytes(block + pendingSize_, static_cast<int>(padding - 1)) != 1) return false;
    block[15] = static_cast<unsigned char>(padding);
    pendingSize_ = 0;
    Cipher(block, sizeof block);
    unsigned char tail[32];
    int last = 0;
    if (!ok_ || EVP_EncryptFinal_ex(ctx_.get(), tail, &last) != 1 || last != 0) return false;
    writer_.Finish();
    return true;
  }

  // Bytes of the element's serialised text.
  uint64_t PlainSize() const { return plainSize_; }

  // Whole blocks go through the cipher; the rest waits for more text.
  void Take(const unsigned char* bytes, size_t size) {
    plainSize_ += size;
    if (pendingSize_ > 0) {
      const size_t take = std::min(size, 16 - pendingSize_);
      std::memcpy(pending_ + pendingSize_, bytes, take);
      pendingSize_ += take;
      bytes += take;
      size -= take;
      if (pendingSize_ < 16) return;
      Cipher(pending_, 16);
      pendingSize_ = 0;
    }
    const size_t whole = size / 16 * 16;
    for (size_t done = 0; done < whole;) {
      const size_t step = std::min<size_t>(whole - done, kChunk);
      Cipher(bytes + done, step);
      done += step;
    }
    std::memcpy(pending_, bytes + whole, size - whole);
    pendingSize_ = size - whole;
  }

  bool Ok() const { return ok_; }

 private:
  static int OnWrite(void* context, const char* bytes, int size) {
    auto* self = static_cast<ElementEncryptor*>(context);
    if (size < 0 || !self->ok_) return -1;
    self->Take(reinterpret_cast<const unsigned char*>(bytes), static_cast<size_t>(size));
    return self->ok_ ? size : -1;
  }

  void Cipher(const unsigned char* bytes, size_t size) {
    int written = 0;
    if (!ok_ || EVP_EncryptUpdate(ctx_.get(), buffer_, &written, bytes, static_cast<int>(size)) != 1) {
      ok_ = false;
      return;
    }
    writer_.Write(buffer_, static_cast<size_t>(written));
  }

  static constexpr size_t kChunk = 16 * 1024;
  EVPCipherCtxPtr ctx_{EVP_CIPHER_CTX_new()};
  CipherValueWriter writer_;
  unsigned char buffer_[kChunk + 32] = {};
  unsigned char pending_[16] = {};
  size_t pendingSize_ = 0;
  uint64_t plainSize_ = 0;
  bool ok_ = false;
};

// Stands for the cipher value in the serialised document until it is written
// in; no Base64 text or identifier can hold a "-".
constexpr std::string_view kCipherValueMark = "cipher-value-to-come";

// Bytes of text in the element's subtree: what its serialised form holds at
// least, to size the sealed text.
size_t TextBytes(const xmlNode* element) {
  size_t total = 0;
  for (const xmlNode* n = element; n != nullptr; n = NextInSubtree(const_cast<xmlNode*>(n), element)) {
    if (n->content != nullptr && n->type != XML_ELEMENT_NODE) total += static_cast<size_t>(xmlStrlen(n->content));
  }
  return total;
}

}  // namespace

std::string EncryptXML(std::string_view document, X509* certificate,
                       const std::vector<std::string>& references) {
  auto byLibrary = [](xmlNode* encryptedData, xmlNode* plain, SecretBytes& key, std::string& error) {
    ResetXmlSecError();
    XmlSecEncCtxPtr ctx(xmlSecEncCtxCreate(nullptr));
    if (!ctx) {
      error = LastXmlSecError().message;
      return false;
    }
    ctx->encKey = xmlSecKeyReadMemory(xmlSecKeyDataAesId, key.data(), 32);
    if (ctx->encKey == nullptr || xmlSecEncCtxXmlEncrypt(ctx.get(), encryptedData, plain) < 0) {
      OpenSSLErrorText();
      error = LastXmlSecError().message;
      return false;
    }
    return true;
  };
  XmlDocPtr doc;
  std::string failure = EncryptDocument(document, certificate, references, byLibrary, doc);
  if (!doc) return failure;
  return RemoveXMLDefNode(SerializeDocument(doc.get()));
}

namespace {

// EncryptXMLElement with the element's text written by write (through the
// encryptor's Take); textBytes sizes the sealed text.
std::string EncryptWrittenElement(std::string_view document, size_t textBytes,
                                  const std::function<bool(ElementEncryptor&)>& write, X509* certificate,
                                  const std::vector<std::string>& references, uint64_t* plainSize) {
  // The stand-in leaves the document for the template; its cipher value is
  // marked, and written when the rest of the document is text.
  auto standIn = [](xmlNode* encryptedData, xmlNode* plain, SecretBytes& /*key*/, std::string& error) {
    xmlNode* cipherValue =
        ChildElement(ChildElement(encryptedData, "CipherData", kXencNs), "CipherValue", kXencNs);
    if (cipherValue == nullptr) {
      error = "the cipher value could not be placed";
      return false;
    }
    xmlNodeSetContentLen(cipherValue, BAD_CAST kCipherValueMark.data(), static_cast<int>(kCipherValueMark.size()));
    xmlReplaceNode(plain, encryptedData);
    xmlFreeNode(plain);
    return true;
  };
  SecretBytes key(32);
  bool keyTaken = false;
  auto keepKey = [&](xmlNode* encryptedData, xmlNode* plain, SecretBytes& sessionKey, std::string& error) {
    key.bytes() = sessionKey.bytes();
    keyTaken = true;
    return standIn(encryptedData, plain, sessionKey, error);
  };
  XmlDocPtr doc;
  std::string failure = EncryptDocument(document, certificate, references, keepKey, doc);
  if (!doc || !keyTaken) return failure;
  const std::string shell = RemoveXMLDefNode(SerializeDocument(doc.get()));
  doc.reset();
  const size_t mark = shell.find(kCipherValueMark);
  if (mark == std::string::npos || shell.find(kCipherValueMark, mark + 1) != std::string::npos) {
    return "isEncrypted=false\r\nERROR=Encrypted data saving failed. ( +the cipher value could not be placed)\r\n";
  }
  std::string sealed;
  const size_t estimate = (textBytes + 64 * 1024) / 3 * 4 * 65 / 64;
  sealed.reserve(shell.size() + estimate);
  sealed.append(shell, 0, mark);
  ElementEncryptor encryptor(key.data(), sealed);
  if (!encryptor.Encrypt([&]() { return write(encryptor); })) {
    TvlResultList result;
    result.Set("isEncrypted", "false");
    result.Set("ERROR", "Encrypted data saving failed. ( +" + OpenSSLErrorText() + ")");
    return result.Text();
  }
  sealed.append(shell, mark + kCipherValueMark.size(), std::string::npos);
  if (plainSize != nullptr) *plainSize = encryptor.PlainSize();
  return sealed;
}

void TakeText(ElementEncryptor& encryptor, std::string_view text) {
  encryptor.Take(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace

std::string EncryptXMLElement(std::string_view document, xmlNode* element, X509* certificate,
                              const std::vector<std::string>& references, uint64_t* plainSize) {
  return EncryptWrittenElement(
      document, TextBytes(element), [element](ElementEncryptor& encryptor) { return encryptor.WriteElement(element); },
      certificate, references, plainSize);
}

std::string EncryptXMLElementWithText(std::string_view document, xmlNode* element, std::string_view mark,
                                      size_t textBytes, const TextProducer& produce, X509* certificate,
                                      const std::vector<std::string>& references, uint64_t* plainSize) {
  // The element's text as the encryptor serialises it, with the mark to be replaced.
  std::string serialised;
  xmlOutputBuffer* buffer = xmlOutputBufferCreateIO(
      [](void* context, const char* bytes, int size) {
        static_cast<std::string*>(context)->append(bytes, static_cast<size_t>(size));
        return size;
      },
      nullptr, &serialised, nullptr);
  if (buffer == nullptr) return "isEncrypted=false\r\nERROR=Encrypted data saving failed. ( +out of memory)\r\n";
  xmlNodeDumpOutput(buffer, element->doc, element, 0, 0, nullptr);
  xmlOutputBufferClose(buffer);
  const size_t at = serialised.find(mark);
  if (mark.empty() || at == std::string::npos || serialised.find(mark, at + 1) != std::string::npos) {
    return "isEncrypted=false\r\nERROR=Encrypted data saving failed. ( +the text could not be placed)\r\n";
  }
  auto write = [&](ElementEncryptor& encryptor) {
    TakeText(encryptor, std::string_view(serialised).substr(0, at));
    produce([&encryptor](std::string_view piece) { TakeText(encryptor, piece); });
    TakeText(encryptor, std::string_view(serialised).substr(at + mark.size()));
    return encryptor.Ok();
  };
  return EncryptWrittenElement(document, serialised.size() + textBytes, write, certificate, references, plainSize);
}

XmlDocPtr ParseDecryptedElement(std::string_view plaintext) {
  std::string error;
  XmlDocPtr doc = ParseXml(plaintext, error);
  if (!doc) return nullptr;
  // One element and nothing beside it: no comment, no instruction.
  for (xmlNode* node = doc->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) return nullptr;
  }
  return doc;
}

bool DecryptXMLPlaintext(std::string_view document, X509* certificate, EVP_PKEY* privateKey,
                         std::vector<std::string>& details, std::string& plaintext) {
  plaintext.clear();
  if (certificate == nullptr) return false;
  Decrypted decrypted;
  if (!DecryptInDocument(document, certificate, privateKey, details, decrypted, false)) return false;
  plaintext = std::move(decrypted.plaintext);
  return true;
}

XmlDocPtr DecryptXMLDocument(std::string_view document, X509* certificate,
                                  EVP_PKEY* privateKey, std::vector<std::string>& details) {
  if (certificate == nullptr) return nullptr;
  Decrypted decrypted;
  if (!DecryptInDocument(document, certificate, privateKey, details, decrypted, true)) return nullptr;
  // Plaintext that is not one element was decrypted with a wrong key or from damaged data.
  XmlDocPtr element = ParseDecryptedElement(decrypted.plaintext);
  xmlNode* copy = element ? xmlDocCopyNode(xmlDocGetRootElement(element.get()), decrypted.doc.get(), 1) : nullptr;
  if (copy == nullptr) {
    SetResult(details, "ERROR", kDecryptionFailed);
    return nullptr;
  }
  xmlAddPrevSibling(decrypted.encryptedData, copy);
  // The key used leaves the key list; a key carried inside the data goes with it.
  if (!IsInside(decrypted.encryptedKey, decrypted.encryptedData)) {
    xmlUnlinkNode(decrypted.encryptedKey);
    xmlFreeNode(decrypted.encryptedKey);
  }
  xmlUnlinkNode(decrypted.encryptedData);
  xmlFreeNode(decrypted.encryptedData);
  return std::move(decrypted.doc);
}

std::string DecryptXML(std::string_view document, X509* certificate, EVP_PKEY* privateKey,
                       std::vector<std::string>& details) {
  if (certificate == nullptr) return "isDecrypted=false\r\nERROR=Encryption certificate is not assigned";
  XmlDocPtr doc = DecryptXMLDocument(document, certificate, privateKey, details);
  if (!doc) return {};
  return RemoveXMLDefNodeStrict(SerializeDocument(doc.get()));
}

}  // namespace velora
