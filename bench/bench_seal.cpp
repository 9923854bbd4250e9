// Sealing and opening a binary payload (carried as Base64), measured against
// two yardsticks computed in the same run on the same bytes:
//   floor   the cryptography alone: Base64 of the payload, SHA-1 of that
//           text, one RSA operation, AES-256-CBC of the text and Base64 of
//           the cipher text (opening: the same steps backwards);
//   xmlsec  the XML security library doing sign + encrypt (decrypt + verify)
//           of the same signed-payload document in this process.
// Times are the thread's CPU time, best of three rounds, so "per second" is
// per core even on a busy machine. Then the peak memory of sealing and opening 20 MiB, each in a child
// process: how far its resident set rose above what it held before.
//
//   bench_seal [--quick]     (--quick: 100 KiB and 1 MiB only, no memory)
//   bench_seal --seal|--open KiB COUNT   ours alone, for a profiler
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmlsec/base64.h>
#include <xmlsec/crypto.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlenc.h>
#include <xmlsec/xmltree.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/common.h"
#include "pki/certinfo.h"
#include "pki/testpki.h"
#include "soap/payload.h"
#include "xml/xmldoc.h"

namespace velora {
namespace {

constexpr const char* kSp = "http://ns.electronichealth.net.au/xsp/xsd/SignedPayload/2010";
constexpr const char* kEp = "http://ns.electronichealth.net.au/xsp/xsd/EncryptedPayload/2010";
constexpr const char* kMsg = "http://ns.electronichealth.net.au/smd/xsd/Message/2010";
constexpr const char* kXenc = "http://www.w3.org/2001/04/xmlenc#";

// Namespace URIs used both to build the xmlsec document and to find its elements again with Find;
// kXenc is also the namespace given to the EncryptedKey element that SealXmlsec builds by hand.
struct Fixture {
  TvlCertificate sign, enc;
  X509StorePtr trust;
  std::string dir;

  // Writes a test PKI into a new temporary folder, then loads the signer's certificate and key,
  // the recipient's encryption certificate and key, and a trust store of the CA certificates; the
  // destructor removes the folder.
  Fixture() {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/velora-bench-XXXXXX";
    dir = std::string(::mkdtemp(pattern)) + "/";
    MakeTestPKI(dir, DefaultTestOrganisations());
    // The PFX files and ca.pem are read from the folder MakeTestPKI has just written, so these
    // loads must come after it.
    LoadCertFromPFX(sign, dir + "sunrise.sign.p12", "test");
    LoadCertFromPFX(enc, dir + "harbour.enc.p12", "test");
    trust.reset(X509_STORE_new());
    // X509_STORE_add_cert takes its own reference, so the store keeps each CA certificate after
    // the vector returned by CertificatesFromPEM is gone.
    for (auto& cert : CertificatesFromPEM(ReadFileBytes(dir + "ca.pem"))) X509_STORE_add_cert(trust.get(), cert.get());
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload of remove_all is used so that a failed removal at exit cannot throw
    // out of the destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

// A function-local static: the PKI is built on the first call, which main makes before any timing
// so key generation is never measured, and it is destroyed at normal exit.
Fixture& Keys() {
  static Fixture fixture;
  return fixture;
}

void Require(bool ok, const char* what) {
  // Every benchmark step checks its result through Require; a failure throws, and main prints the
  // message and returns 1.
  if (!ok) throw std::runtime_error(std::string("bench step failed: ") + what);
}

// Binary content (a PDF-like payload): carried as Base64.
std::string Payload(size_t size) {
  std::string bytes(size, '\0');
  // A fixed seed makes every run and every size draw the same byte sequence, so results are
  // comparable between runs; only the low 8 bits of each draw are kept.
  std::mt19937 random(42);
  for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::string Envelope(const std::string& sealed) {
  // Wraps the sealed text in a SOAP 1.2 envelope body, the form OpenOurs is given to open.
  return "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>" + sealed +
         "</env:Body></env:Envelope>";
}

// --- Ours ----------------------------------------------------------------------

std::string SealOurs(const std::string& payload) {
  // getEncryptedPayloadMessage reads the payload from a stream, so the string is wrapped in an
  // istringstream; it signs with the signer's key and encrypts for the recipient's encryption
  // certificate.
  std::istringstream in(payload);
  return getEncryptedPayloadMessage(in, Keys().sign.cert.get(), Keys().sign.key.get(), Keys().enc.cert.get());
}

size_t OpenOurs(const std::string& message, std::ostream& out) {
  // Opens with the recipient's certificate and key and checks the signer against the trust store;
  // the payload is written to out, and the returned text must name the smd:Message payload or the
  // step fails. The return value is the length of that text, not of the payload.
  const std::string result =
      getDecryptedPayload(message, Keys().enc.cert.get(), Keys().enc.key.get(), Keys().trust.get(), out);
  Require(result.find("PayLoad=smd:Message") != std::string::npos, "opening (ours)");
  return result.size();
}

// --- The cryptographic floor ----------------------------------------------------

std::string B64(const unsigned char* data, size_t size) {
  // Base64 gives 4 characters for every 3 bytes, rounded up, and EVP_EncodeBlock also writes a
  // terminating NUL; for 100 bytes that is 4 * 34 + 1 = 137, and the resize to n = 136 drops the
  // NUL.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Unb64(const std::string& text) {
  // EVP_DecodeBlock yields 3 bytes for every 4 characters and counts padding characters as zero
  // bytes, so one byte is taken off for each trailing '='; an 8-character text ending in "=="
  // gives n = 6 and keeps 4 bytes.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  Require(n >= 0, "Base64 decoding (floor)");
  size_t size = static_cast<size_t>(n);
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

std::string Sha1(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  Require(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) == 1, "SHA-1");
  // The digest is kept as raw bytes (20 for SHA-1) and compared with == in OpenFloor.
  return std::string(reinterpret_cast<char*>(digest), size);
}

// One-shot AES-256-CBC with the EVP default PKCS padding. Encryption adds at most one 16-byte
// block, so in.size() + 32 is always enough; for example, 100 bytes of input encrypt to 112.
std::string Aes(bool encrypt, const unsigned char* key, const unsigned char* iv, const std::string& in) {
  EVPCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Require(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1, "AES init");
  std::string out(in.size() + 32, '\0');
  int n = 0, last = 0;
  Require(EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                           reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1,
          "AES");
  Require(EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &last) == 1, "AES final");
  out.resize(static_cast<size_t>(n + last));
  return out;
}

// Everything OpenFloor needs: the Base64 cipher text, the raw SHA-1 of the payload's Base64 text,
// and the RSA-wrapped AES key, which Measure fills in from WrapFloorKey after SealFloor returns.
struct FloorSealed {
  std::string cipherText;  // Base64
  std::string digest;
  std::string wrappedKey;
};

// A fixed 32-byte AES-256 key and 16-byte CBC IV, so timed floor sealing makes no random key; the
// key is wrapped once, outside the timing.
const unsigned char kFloorKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kFloorIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The same steps as sealing in order: Base64 the payload, SHA-1 that text, RSA-sign the digest,
// AES-encrypt the text and Base64 the cipher text. The signature is made only for its cost and is
// not kept.
FloorSealed SealFloor(const std::string& payload) {
  FloorSealed out;
  const std::string text = B64(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  out.digest = Sha1(text);
  EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new(Keys().sign.key.get(), nullptr));
  size_t size = 0;
  // EVP_PKEY_sign called with a null output buffer only reports the largest signature size; the
  // second call writes the signature. WrapFloorKey, OpenFloor and SealXmlsec use the same two-call
  // pattern.
  Require(ctx && EVP_PKEY_sign_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
              EVP_PKEY_sign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(out.digest.data()),
                            out.digest.size()) == 1,
          "RSA sign init");
  std::string signature(size, '\0');
  Require(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                        reinterpret_cast<const unsigned char*>(out.digest.data()), out.digest.size()) == 1,
          "RSA sign");
  const std::string cipher = Aes(true, kFloorKey, kFloorIv, text);
  out.cipherText = B64(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size());
  return out;
}

// Encrypts the fixed AES key for the recipient's public key with PKCS#1 v1.5 padding. Measure
// calls it once outside the timing, so the single RSA operation in timed floor sealing is the
// signature.
std::string WrapFloorKey() {
  EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(Keys().enc.cert.get()), nullptr));
  size_t size = 0;
  Require(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx.get(), nullptr, &size, kFloorKey, sizeof kFloorKey) == 1,
          "RSA encrypt init");
  std::string wrapped(size, '\0');
  Require(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &size, kFloorKey,
                           sizeof kFloorKey) == 1,
          "RSA encrypt");
  wrapped.resize(size);
  return wrapped;
}

// Sealing backwards: RSA-decrypt the AES key with the recipient's private key, un-Base64 and
// decrypt the cipher text with the fixed IV, compare its SHA-1 with the stored digest, then decode
// the text. Returns the payload's byte count.
size_t OpenFloor(const FloorSealed& sealed) {
  EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new(Keys().enc.key.get(), nullptr));
  size_t size = 0;
  const auto* wrapped = reinterpret_cast<const unsigned char*>(sealed.wrappedKey.data());
  Require(ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx.get(), nullptr, &size, wrapped, sealed.wrappedKey.size()) == 1,
          "RSA decrypt init");
  std::string key(size, '\0');
  Require(EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), &size, wrapped,
                           sealed.wrappedKey.size()) == 1,
          "RSA decrypt");
  const std::string text =
      Aes(false, reinterpret_cast<const unsigned char*>(key.data()), kFloorIv, Unb64(sealed.cipherText));
  Require(Sha1(text) == sealed.digest, "digest (floor)");
  return Unb64(text).size();
}

// --- The XML security library in this process -------------------------------------

struct XmlsecSealed {
  std::string text;
};

// xmlsec resolves a reference such as "#spd-1" through the document's ID table, and a document
// parsed without a DTD has no ID attributes. So every attribute named id, in any letter case, is
// registered, and values already present in the table are skipped.
void RegisterIdAttributes(xmlDoc* doc) {
  for (xmlNode* n = xmlDocGetRootElement(doc); n != nullptr; n = NextInSubtree(n, xmlDocGetRootElement(doc))) {
    if (n->type != XML_ELEMENT_NODE) continue;
    for (xmlAttr* a = n->properties; a != nullptr; a = a->next) {
      if (xmlStrcasecmp(a->name, BAD_CAST "id") != 0) continue;
      XmlCharPtr value(xmlNodeListGetString(doc, a->children, 1));
      if (value && xmlGetID(doc, value.get()) == nullptr) xmlAddID(nullptr, doc, value.get(), a);
    }
  }
}

// Returns the first element reached from top, in the order NextInSubtree visits, whose local name
// and namespace URI both match, or nullptr if none does; elements without a namespace never match.
xmlNode* Find(xmlNode* top, const char* name, const char* ns) {
  for (xmlNode* n = top; n != nullptr; n = NextInSubtree(n, top)) {
    if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST name) && n->ns != nullptr &&
        xmlStrEqual(n->ns->href, BAD_CAST ns)) {
      return n;
    }
  }
  return nullptr;
}

// Builds the same encryptedPayload around signedPayload nesting with the XML security library: an
// enveloped XML signature over sp:signedPayloadData, then XML encryption of the whole
// sp:signedPayload element with a new AES key.
std::string SealXmlsec(const std::string& payload) {
  // Same Base64 size rule as in B64, including the byte for the NUL that EVP_EncodeBlock writes
  // and the resize drops.
  std::string base64(4 * ((payload.size() + 2) / 3) + 1, '\0');
  base64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                                    reinterpret_cast<const unsigned char*>(payload.data()),
                                                    static_cast<int>(payload.size()))));
  const std::string text = std::string("<ep:encryptedPayload xmlns:ep=\"") + kEp +
                           "\"><ep:keys/><ep:encryptedPayloadData><sp:signedPayload xmlns:xsd=\"" + kMsg +
                           "\" xmlns:sp=\"" + kSp +
                           "\"><sp:signatures/><sp:signedPayloadData id=\"spd-1\"><xsd:message><xsd:data>" + base64 +
                           "</xsd:data></xsd:message></sp:signedPayloadData></sp:signedPayload>"
                           "</ep:encryptedPayloadData></ep:encryptedPayload>";
  // XML_PARSE_HUGE lifts libxml2's built-in limits on text node size, which the Base64 text of a
  // 10 MiB payload would exceed.
  XmlDocPtr doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_HUGE));
  Require(doc != nullptr, "parse (xmlsec)");
  xmlNode* root = xmlDocGetRootElement(doc.get());
  RegisterIdAttributes(doc.get());
  xmlNode* signatures = Find(root, "signatures", kSp);
  // Signature template with exclusive C14N, RSA-SHA1 and the "ds" prefix, put under sp:signatures,
  // with one SHA-1 reference to #spd-1 that is also exclusively canonicalised.
  xmlNode* signature = xmlSecTmplSignatureCreateNsPref(doc.get(), xmlSecTransformExclC14NId,
                                                       xmlSecTransformRsaSha1Id, nullptr, BAD_CAST "ds");
  xmlAddChild(signatures, signature);
  xmlNode* ref = xmlSecTmplSignatureAddReference(signature, xmlSecTransformSha1Id, nullptr, BAD_CAST "#spd-1", nullptr);
  xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NId);
  xmlSecDSigCtx* dsig = xmlSecDSigCtxCreate(nullptr);
  // xmlSecOpenSSLEvpKeyAdopt takes ownership of the key, which is freed along with the signing
  // context, so an extra reference is taken first and the fixture's key stays valid.
  EVP_PKEY_up_ref(Keys().sign.key.get());
  dsig->signKey = xmlSecKeyCreate();
  xmlSecKeySetValue(dsig->signKey, xmlSecOpenSSLEvpKeyAdopt(Keys().sign.key.get()));
  // Signing must come before encryption: the signed element lies inside the element that is about
  // to be encrypted.
  Require(xmlSecDSigCtxSign(dsig, signature) == 0, "sign (xmlsec)");
  xmlSecDSigCtxDestroy(dsig);

  // Encrypt sp:signedPayload with a new AES key, wrapped for the recipient.
  unsigned char key[32];
  // Unlike the floor, each call makes a new random AES key.
  Require(RAND_bytes(key, sizeof key) == 1, "key");
  xmlNode* plain = Find(root, "signedPayload", kSp);
  // EncryptedData template of type Element with id ed-1 and AES-256-CBC; xmlSecEncCtxXmlEncrypt
  // puts it in place of the plain sp:signedPayload node.
  xmlNode* data = xmlSecTmplEncDataCreate(doc.get(), xmlSecTransformAes256CbcId, BAD_CAST "ed-1",
                                          xmlSecTypeEncElement, nullptr, nullptr);
  xmlSecTmplEncDataEnsureCipherValue(data);
  xmlSecEncCtx* enc = xmlSecEncCtxCreate(nullptr);
  enc->encKey = xmlSecKeyReadMemory(xmlSecKeyDataAesId, key, sizeof key);
  Require(xmlSecEncCtxXmlEncrypt(enc, data, plain) == 0, "encrypt (xmlsec)");
  xmlSecEncCtxDestroy(enc);
  // The AES key is wrapped by hand with RSA PKCS#1 v1.5 and written, in Base64, as
  // EncryptedKey/CipherData/CipherValue under ep:keys, the path OpenXmlsec looks up.
  EVPPKeyCtxPtr rsa(EVP_PKEY_CTX_new(X509_get0_pubkey(Keys().enc.cert.get()), nullptr));
  size_t size = 0;
  Require(EVP_PKEY_encrypt_init(rsa.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(rsa.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(rsa.get(), nullptr, &size, key, sizeof key) == 1,
          "wrap init (xmlsec)");
  std::string wrapped(size, '\0');
  Require(EVP_PKEY_encrypt(rsa.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &size, key, sizeof key) == 1,
          "wrap (xmlsec)");
  wrapped.resize(size);
  xmlNode* encryptedKey = xmlNewChild(Find(root, "keys", kEp), nullptr, BAD_CAST "EncryptedKey", nullptr);
  // The xenc namespace is declared on the EncryptedKey element itself, and its children are
  // created in that same namespace.
  xmlSetNs(encryptedKey, xmlNewNs(encryptedKey, BAD_CAST kXenc, BAD_CAST "xenc"));
  xmlNewTextChild(xmlNewChild(encryptedKey, encryptedKey->ns, BAD_CAST "CipherData", nullptr), encryptedKey->ns,
                  BAD_CAST "CipherValue",
                  BAD_CAST B64(reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size()).c_str());
  xmlChar* out = nullptr;
  int outSize = 0;
  xmlDocDumpMemory(doc.get(), &out, &outSize);
  // xmlDocDumpMemory allocates the buffer; XmlCharPtr owns it, so it is freed after the copy into
  // the returned string.
  XmlCharPtr owner(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(outSize));
}

// Undoes SealXmlsec in reverse: unwrap the AES key, decrypt the EncryptedData, register IDs again,
// verify the signature, and decode the payload. Returns the payload's byte count, which Measure
// compares with the original size.
size_t OpenXmlsec(const std::string& sealed) {
  XmlDocPtr doc(xmlReadMemory(sealed.data(), static_cast<int>(sealed.size()), nullptr, nullptr, XML_PARSE_HUGE));
  Require(doc != nullptr, "parse (xmlsec open)");
  xmlNode* root = xmlDocGetRootElement(doc.get());
  xmlNode* keyValue = Find(Find(root, "EncryptedKey", kXenc), "CipherValue", kXenc);
  XmlCharPtr keyText(xmlNodeGetContent(keyValue));
  // 512 bytes holds a wrapped key for RSA keys of up to 4096 bits.
  std::string wrapped(512, '\0');
  xmlSecSize wrappedSize = 0;
  Require(xmlSecBase64Decode_ex(keyText.get(), reinterpret_cast<xmlSecByte*>(wrapped.data()), wrapped.size(),
                                &wrappedSize) == 0,
          "key Base64 (xmlsec open)");
  EVPPKeyCtxPtr rsa(EVP_PKEY_CTX_new(Keys().enc.key.get(), nullptr));
  unsigned char key[512];
  size_t keySize = sizeof key;
  // The unwrapped key must be exactly 32 bytes, the AES-256 key length, or the step fails.
  Require(EVP_PKEY_decrypt_init(rsa.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(rsa.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(rsa.get(), key, &keySize, reinterpret_cast<const unsigned char*>(wrapped.data()),
                               static_cast<size_t>(wrappedSize)) == 1 && keySize == 32,
          "unwrap (xmlsec open)");
  xmlSecEncCtx* enc = xmlSecEncCtxCreate(nullptr);
  enc->encKey = xmlSecKeyReadMemory(xmlSecKeyDataAesId, key, keySize);
  // Decryption puts sp:signedPayload back in place of EncryptedData, so the Signature and the id
  // attribute used below exist only after this call.
  Require(xmlSecEncCtxDecrypt(enc, Find(root, "EncryptedData", kXenc)) == 0, "decrypt (xmlsec)");
  xmlSecEncCtxDestroy(enc);

  // The decrypted nodes are new, so their id attributes must be registered again before the
  // reference #spd-1 can be resolved.
  RegisterIdAttributes(doc.get());
  xmlSecDSigCtx* dsig = xmlSecDSigCtxCreate(nullptr);
  EVP_PKEY* publicKey = X509_get0_pubkey(Keys().sign.cert.get());
  EVP_PKEY_up_ref(publicKey);
  dsig->signKey = xmlSecKeyCreate();
  xmlSecKeySetValue(dsig->signKey, xmlSecOpenSSLEvpKeyAdopt(publicKey));
  // xmlSecDSigCtxVerify returns 0 whenever processing completed, with the outcome held in status,
  // so both are checked.
  Require(xmlSecDSigCtxVerify(dsig, Find(root, "Signature", "http://www.w3.org/2000/09/xmldsig#")) == 0 &&
              dsig->status == xmlSecDSigStatusSucceeded,
          "verify (xmlsec)");
  xmlSecDSigCtxDestroy(dsig);
  XmlCharPtr base64(xmlNodeGetContent(Find(root, "data", kMsg)));
  const size_t length = static_cast<size_t>(xmlStrlen(base64.get()));
  // Room for 3 bytes per 4 Base64 characters, plus 3 spare.
  std::string payload(length / 4 * 3 + 3, '\0');
  xmlSecSize n = 0;
  Require(xmlSecBase64Decode_ex(base64.get(), reinterpret_cast<xmlSecByte*>(payload.data()), payload.size(), &n) == 0,
          "payload Base64 (xmlsec)");
  return static_cast<size_t>(n);
}

// --- Timing --------------------------------------------------------------------------

// CPU time of this thread (user and system) in seconds: what one core spent,
// whatever else the machine runs.
double ThreadSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // For example, 1 s and 250000000 ns give 1.25 s.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Best CPU time of one call in seconds: each of three rounds runs the step for
// at least 0.2 s (and at least twice) and keeps its mean.
double BestSeconds(const std::function<void()>& step) {
  // Taking the lowest mean of the three rounds keeps the round least disturbed. For example, a
  // step of 0.05 s runs 4 times per round, while a 1 s step runs twice, so each of its rounds
  // takes 2 s.
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    int calls = 0;
    const double start = ThreadSeconds();
    double elapsed = 0;
    do {
      step();
      ++calls;
      elapsed = ThreadSeconds() - start;
    } while (elapsed < 0.2 || calls < 2);
    best = std::min(best, elapsed / calls);
  }
  return best;
}

// A stream buffer that accepts and drops all output, so timed opening writes the payload nowhere.
// xsputn reports all n characters as written and overflow never returns eof, so the stream never
// sets badbit.
class NullBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// Checks that each of the three paths gives the payload back, then times sealing and opening for
// each path and prints one line for sealing and one for opening.
void Measure(size_t size) {
  const std::string payload = Payload(size);
  // The sealed message is made once, outside the timing, and opened again on every timed call.
  const std::string message = Envelope(SealOurs(payload));
  {
    std::ostringstream check;
    OpenOurs(message, check);
    Require(check.str() == payload, "the payload did not come back (ours)");
  }
  FloorSealed floorSealed = SealFloor(payload);
  // The floor's key is wrapped only here, so timed floor opening pays one RSA decryption and timed
  // floor sealing one RSA signature.
  floorSealed.wrappedKey = WrapFloorKey();
  const std::string xmlsecSealed = SealXmlsec(payload);
  Require(OpenXmlsec(xmlsecSealed) == payload.size(), "the payload did not come back (xmlsec)");

  NullBuffer sink;
  std::ostream discard(&sink);
  const double seal = BestSeconds([&] { SealOurs(payload); });
  const double sealFloor = BestSeconds([&] { SealFloor(payload); });
  const double sealXmlsec = BestSeconds([&] { SealXmlsec(payload); });
  const double open = BestSeconds([&] { OpenOurs(message, discard); });
  const double openFloor = BestSeconds([&] { OpenFloor(floorSealed); });
  const double openXmlsec = BestSeconds([&] { OpenXmlsec(xmlsecSealed); });

  // For example, 100 << 10 bytes show as "100 KiB" and 10 << 20 bytes as 10240 KiB, shown as "10
  // MiB". The "x" column is ours over the floor; the "faster" column is xmlsec over ours.
  const double kib = static_cast<double>(size) / 1024.0;
  const char* unit = kib >= 1024 ? "MiB" : "KiB";
  const double shown = kib >= 1024 ? kib / 1024.0 : kib;
  std::printf("%6.0f %s  seal %9.3f ms  %8.1f/s  floor %8.3f ms (x%5.2f)  xmlsec %9.3f ms (%5.2fx faster)\n",
              shown, unit, seal * 1e3, 1.0 / seal, sealFloor * 1e3, seal / sealFloor, sealXmlsec * 1e3,
              sealXmlsec / seal);
  std::printf("%6.0f %s  open %9.3f ms  %8.1f/s  floor %8.3f ms (x%5.2f)  xmlsec %9.3f ms (%5.2fx faster)\n",
              shown, unit, open * 1e3, 1.0 / open, openFloor * 1e3, open / openFloor, openXmlsec * 1e3,
              openXmlsec / open);
  std::fflush(stdout);
}

long CurrentRssKiB() {
  // The second field of statm is the resident set in pages; with 4096-byte pages each page counts
  // as 4 KiB.
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Runs step in a child process; the child's peak resident set above what it
// held before the step, in KiB (-1 when the step failed).
long PeakExtraKiB(const std::function<void()>& step) {
  // The pipe carries one long from the child to the parent.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  // The forked child starts as a copy of the parent, with the keys and payload already in memory,
  // so its resident set is read before the step and taken off the peak. ru_maxrss is in KiB on
  // Linux.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Stays -1 if step throws; the exception is swallowed so that the child still reports.
    long result = -1;
    try {
      const long before = CurrentRssKiB();
      step();
      struct rusage usage {};
      ::getrusage(RUSAGE_SELF, &usage);
      result = usage.ru_maxrss - before;
    } catch (...) {
    }
    // The child leaves through _exit, which skips static destructors and stdio flushing, so it
    // neither removes the shared temporary folder nor writes the parent's buffered output a second
    // time.
    const bool written = ::write(fds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  long result = -1;
  // A failed or short read, for example when the child died before writing, gives -1.
  if (::read(fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) result = -1;
  ::close(fds[0]);
  // waitpid reaps the child; its exit status is not used.
  int status = 0;
  ::waitpid(child, &status, 0);
  return result;
}

// Sealing reads the payload from a file and returns the sealed text; opening
// writes the payload to a file, as the node's commands and receiver do.
void MeasureMemory(size_t size) {
  // The payload file is written and the message is sealed in the parent before any fork, so each
  // child starts from the same state and measures only its own step.
  const std::string payload = Payload(size);
  const std::string input = Keys().dir + "payload.bin";
  const std::string output = Keys().dir + "opened.bin";
  std::ofstream(input, std::ios::binary) << payload;
  const std::string message = Envelope(SealOurs(payload));
  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  const long seal = PeakExtraKiB([&] {
    std::ifstream in(input, std::ios::binary);
    const std::string sealed =
        getEncryptedPayloadMessage(in, Keys().sign.cert.get(), Keys().sign.key.get(), Keys().enc.cert.get());
    Require(!sealed.empty(), "sealing");
  });
  const long open = PeakExtraKiB([&] {
    std::ofstream out(output, std::ios::binary);
    OpenOurs(message, out);
  });
  // If either child reported -1, the whole run fails rather than print a meaningless peak.
  Require(seal >= 0 && open >= 0, "a child could not seal or open the payload");
  // The peak is also given relative to the payload; for example, a 30 MiB rise when opening 20 MiB
  // shows as x1.50.
  std::printf("memory %.0f MiB  seal peak +%.1f MiB (x%.2f payload)  open peak +%.1f MiB (x%.2f payload)  "
              "sealed message %.1f MiB\n",
              mib, seal / 1024.0, seal / 1024.0 / mib, open / 1024.0, open / 1024.0 / mib,
              static_cast<double>(message.size()) / (1024.0 * 1024.0));
}

}  // namespace
}  // namespace velora

// Three modes: the profiler mode "--seal|--open KiB COUNT", the quick run, and the full run with
// the memory measurement.
int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  try {
    // Builds the PKI first, so no mode times or profiles key generation.
    velora::Keys();
    if (argc == 4 && (std::strcmp(argv[1], "--seal") == 0 || std::strcmp(argv[1], "--open") == 0)) {
      // The size is given in KiB; for example, 512 gives a payload of 524288 bytes.
      const std::string payload = velora::Payload(std::stoul(argv[2]) * 1024);
      const std::string message = velora::Envelope(velora::SealOurs(payload));
      std::ostringstream out;
      // With COUNT 0 nothing is repeated, and the sealed message is written to stdout instead.
      if (std::stoi(argv[3]) == 0) std::fwrite(message.data(), 1, message.size(), stdout);
      for (int i = 0, n = std::stoi(argv[3]); i < n; ++i) {
        // The third character tells the mode apart: 's' for --seal and 'o' for --open.
        if (argv[1][2] == 's') {
          velora::SealOurs(payload);
        } else {
          // The output stream is emptied before each opening so that it does not grow across
          // repetitions.
          out.str({});
          velora::OpenOurs(message, out);
        }
      }
      return 0;
    }
    if (quick) {
      // 100 << 10 is 102400 bytes (100 KiB) and 1 << 20 is 1 MiB; the full run uses 10 << 20 (10
      // MiB) and 20 << 20 (20 MiB) for memory.
      velora::Measure(100 << 10);
      velora::Measure(1 << 20);
      return 0;
    }
    velora::Measure(100 << 10);
    velora::Measure(10 << 20);
    velora::MeasureMemory(20 << 20);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
