// Sealed payloads: round trips of the payload kinds, the refusals of the
// opener (decryption, signer, tampering, wrapping), and interoperability of
// whole sealed payloads with the xmlsec1 command-line tool.
#include "soap/payload.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "pki/certinfo.h"
#include "pki/testpki.h"
#include "pki/truststore.h"
#include "security/internal/canonical.h"
#include "security/internal/xmlsupport.h"
#include "security/security.h"
#include "support.h"

namespace velora {
namespace {

using test::SharedTestPki;

const std::string kSp(NS_SIGNED_PAYLOAD);
const std::string kEp(NS_ENCRYPTED_PAYLOAD);

X509StorePtr TrustTestCA() {
  X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), velora::test::TestPkiCA().cert.get());
  return store;
}

std::string InEnvelope(const std::string& body) {
  return "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Header/><env:Body>" +
         body + "</env:Body></env:Envelope>";
}

// Signs with sunrise's signing key and encrypts for harbour's certificate. Another certificate and
// key can be passed to test other signers. getEncryptedPayloadMessage reads the payload from a
// stream.
std::string Seal(const std::string& payload, X509* signCert = velora::test::TestPkiCertificate("sunrise.sign.p12").cert.get(),
                 EVP_PKEY* signKey = velora::test::TestPkiCertificate("sunrise.sign.p12").key.get()) {
  std::istringstream in(payload);
  return getEncryptedPayloadMessage(in, signCert, signKey, velora::test::TestPkiCertificate("harbour.enc.p12").cert.get());
}

// Encrypts an already signed (and perhaps altered) signedPayload for harbour.
std::string EncryptSigned(const std::string& signedText) {
  // The strings name parts of the document in the form "local-name namespace": the wrapper's keys
  // and encryptedPayloadData, and the signedPayload inside them.
  const std::string wrapper = "<ep:encryptedPayload xmlns:ep=\"" + kEp + "\"><ep:keys/><ep:encryptedPayloadData>" +
                              signedText + "</ep:encryptedPayloadData></ep:encryptedPayload>";
  return EncryptXML(wrapper, velora::test::TestPkiCertificate("harbour.enc.p12").cert.get(),
                    {"keys " + kEp, "encryptedPayloadData " + kEp, "signedPayload " + kSp});
}

// Builds an empty signatures element and the content inside signedPayloadData, then signs both
// with SignXML. SignedTextBy does the same for a KeyAndCert made by MakeCertificate.
std::string SignedText(const std::string& content, const TvlCertificate& signer = velora::test::TestPkiCertificate("sunrise.sign.p12")) {
  return SignXML("<sp:signedPayload xmlns:sp=\"" + kSp + "\"><sp:signatures/><sp:signedPayloadData>" + content +
                     "</sp:signedPayloadData></sp:signedPayload>",
                 signer.cert.get(), signer.key.get(), {"signatures " + kSp, "signedPayloadData " + kSp});
}

std::string SignedTextBy(const std::string& content, const KeyAndCert& signer) {
  return SignXML("<sp:signedPayload xmlns:sp=\"" + kSp + "\"><sp:signatures/><sp:signedPayloadData>" + content +
                     "</sp:signedPayloadData></sp:signedPayload>",
                 signer.cert.get(), signer.key.get(), {"signatures " + kSp, "signedPayloadData " + kSp});
}

// lines is the opener's name=value report and content is what it wrote to the stream. get returns
// one value from the report, and the tests expect "" when the name is missing.
struct Opened {
  std::string lines;
  std::string content;
  std::string get(const std::string& name) const { return ValueFor(SplitLines(lines), name); }
};

// Opens with harbour's own certificate and key by default, against a store that trusts only the
// test CA.
Opened Open(const std::string& sealed, const TvlCertificate& own = velora::test::TestPkiCertificate("harbour.enc.p12")) {
  std::ostringstream out;
  X509StorePtr trust = TrustTestCA();
  Opened opened;
  opened.lines = getDecryptedPayload(InEnvelope(sealed), own.cert.get(), own.key.get(), trust.get(), out);
  opened.content = out.str();
  return opened;
}

// How an outside sender wraps the data key for harbour.
enum class Wrap { kConforming, kNonConforming, kShortKey };

// Encrypts plaintext for harbour the way any sender can, with plain OpenSSL
// calls: AES-256-CBC under a new key (IV first), the key wrapped with RSA
// PKCS#1 v1.5 for harbour's certificate. badPadding ends the plaintext with a
// pad length no decryptor accepts.
std::string OutsideEncrypt(const std::string& plaintext, Wrap wrap = Wrap::kConforming, bool badPadding = false) {
  // Builds a payload with the same layout as Seal's output, without calling the sealer, so each
  // fault below can be put exactly where a test needs it.
  X509* cert = velora::test::TestPkiCertificate("harbour.enc.p12").cert.get();
  EVP_PKEY* publicKey = X509_get0_pubkey(cert);
  unsigned char key[32], iv[16];
  RAND_bytes(key, sizeof key);
  RAND_bytes(iv, sizeof iv);
  std::string padded = plaintext;
  // pad is between 1 and 16. A 5-byte plaintext gets 11 bytes of padding; a 16-byte one gets a
  // whole extra block of 16. That is pad - 1 filler bytes, then a last byte holding pad, or 0x20
  // (32, more than a block) when badPadding is set.
  const size_t pad = 16 - padded.size() % 16;
  padded.append(pad - 1, 'p');
  padded.push_back(static_cast<char>(badPadding ? 0x20 : pad));
  // data starts with the IV. The ciphertext is exactly as long as padded because the cipher's own
  // padding is turned off.
  std::string data(reinterpret_cast<char*>(iv), sizeof iv);
  data.resize(16 + padded.size());
  EVPCipherCtxPtr aes(EVP_CIPHER_CTX_new());
  int written = 0, last = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(aes.get(), EVP_aes_256_cbc(), nullptr, key, iv), 1);
  // The padding was already added by hand above. With the cipher's padding left on, EVP would add
  // one more block.
  EVP_CIPHER_CTX_set_padding(aes.get(), 0);
  EXPECT_EQ(EVP_EncryptUpdate(aes.get(), reinterpret_cast<unsigned char*>(data.data()) + 16, &written,
                              reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(aes.get(), reinterpret_cast<unsigned char*>(data.data()) + 16 + written, &last), 1);

  EVPPKeyCtxPtr rsa(EVP_PKEY_CTX_new(publicKey, nullptr));
  EVP_PKEY_encrypt_init(rsa.get());
  std::string block;
  if (wrap == Wrap::kNonConforming) {
    // 00 01 instead of 00 02: a signature block, never a key block.
    EVP_PKEY_CTX_set_rsa_padding(rsa.get(), RSA_NO_PADDING);
    // RSA_NO_PADDING needs input exactly the size of the modulus, so the block is filled to that
    // size with one filler byte before its first two bytes are set.
    block.assign(static_cast<size_t>(EVP_PKEY_get_size(publicKey)), '\x5a');
    block[0] = 0;
    block[1] = 1;
  } else {
    EVP_PKEY_CTX_set_rsa_padding(rsa.get(), RSA_PKCS1_PADDING);
    // With kShortKey only the first 16 bytes of the 32-byte AES key are wrapped, so unwrapping
    // gives a key of the wrong length for AES-256.
    block.assign(reinterpret_cast<char*>(key), wrap == Wrap::kShortKey ? 16 : 32);
  }
  // size goes in as the buffer's capacity, and EVP_PKEY_encrypt sets it to the number of bytes
  // written.
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(publicKey));
  std::string wrapped(size, '\0');
  EXPECT_EQ(EVP_PKEY_encrypt(rsa.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &size,
                             reinterpret_cast<const unsigned char*>(block.data()), block.size()),
            1);
  wrapped.resize(size);
  // The recipient is named by its subject key identifier, Base64-encoded in X509SKI.
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
  const std::string skiBytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                             static_cast<size_t>(ASN1_STRING_length(ski)));
  const std::string xenc = "http://www.w3.org/2001/04/xmlenc#";
  // The wrapped key goes into ep:keys as an EncryptedKey. The IV plus ciphertext goes into
  // ep:encryptedPayloadData as an EncryptedData of type Element.
  return "<ep:encryptedPayload xmlns:ep=\"" + kEp + "\"><ep:keys><xenc:EncryptedKey xmlns:xenc=\"" + xenc +
         "\"><xenc:EncryptionMethod Algorithm=\"" + xenc + "rsa-1_5\"/><ds:KeyInfo "
         "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:X509Data><ds:X509SKI>" + Base64Encode(skiBytes) +
         "</ds:X509SKI></ds:X509Data></ds:KeyInfo><xenc:CipherData><xenc:CipherValue>" + Base64Encode(wrapped) +
         "</xenc:CipherValue></xenc:CipherData></xenc:EncryptedKey></ep:keys><ep:encryptedPayloadData>"
         "<xenc:EncryptedData xmlns:xenc=\"" + xenc + "\" Id=\"encdata-1\" Type=\"" + xenc +
         "Element\"><xenc:EncryptionMethod Algorithm=\"" + xenc + "aes256-cbc\"/><xenc:CipherData><xenc:CipherValue>" +
         Base64Encode(data) + "</xenc:CipherValue></xenc:CipherData></xenc:EncryptedData></ep:encryptedPayloadData>"
         "</ep:encryptedPayload>";
}

// Puts the data, Base64-encoded, inside message/data in the NS_PAYLOAD_MESSAGE namespace. Signed
// in that form, it opens as kind smd:Message.
std::string Base64Payload(const std::string& data) {
  return "<xsd:message xmlns:xsd=\"" + std::string(NS_PAYLOAD_MESSAGE) + "\"><xsd:data>" + Base64Encode(data) +
         "</xsd:data></xsd:message>";
}

// Replaces the first occurrence only. If from is missing, a failure is recorded and the text comes
// back unchanged.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Runs the command through the shell with all output thrown away, and returns std::system's
// status; the tests treat 0 as success.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A signed payload as an outside signer makes it, signed here with signer's
// key: the Reference carries the attributes given (as written in the text),
// the digest is the SHA-1 of signedPayloadData's exclusive canonical form and
// the signature value RSA-SHA1 over the canonical SignedInfo.
std::string HandSigned(const std::string& content, const KeyAndCert& signer, const std::string& referenceAttributes) {
  const std::string dsig = "http://www.w3.org/2000/09/xmldsig#";
  const std::string exc = "http://www.w3.org/2001/10/xml-exc-c14n#";
  const std::string text =
      "<sp:signedPayload xmlns:sp=\"" + kSp + "\"><sp:signatures><ds:Signature xmlns:ds=\"" + dsig +
      "\"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"" + exc + "\"/><ds:SignatureMethod Algorithm=\"" +
      dsig + "rsa-sha1\"/><ds:Reference" + referenceAttributes + " URI=\"#data-1\"><ds:Transforms><ds:Transform Algorithm=\"" +
      exc + "\"/></ds:Transforms><ds:DigestMethod Algorithm=\"" + dsig +
      "sha1\"/><ds:DigestValue>DIGEST</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>VALUE"
      "</ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509Certificate>" + getPublicCertificate(signer.cert.get()) +
      "</ds:X509Certificate></ds:X509Data></ds:KeyInfo></ds:Signature></sp:signatures>"
      "<sp:signedPayloadData id=\"data-1\">" + content + "</sp:signedPayloadData></sp:signedPayload>";
  // The text is parsed with the placeholders DIGEST and VALUE, and both are filled in on the tree.
  std::string error;
  XmlDocPtr doc = sec::ParseXml(text, error);
  EXPECT_TRUE(doc) << error;
  if (!doc) return {};
  xmlNode* root = xmlDocGetRootElement(doc.get());
  auto canonical = [](const xmlNode* node) {
    std::string out;
    sec::WriteExclusiveCanonical(node, [&out](std::string_view piece) { out.append(piece); });
    return out;
  };
  // The digest must be written before SignedInfo is canonicalized, because SignedInfo contains
  // DigestValue. In the other order the signature would cover the placeholder.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  const std::string data = canonical(vlfindElementbyNodeNameNS(root, "signedPayloadData", kSp));
  EVP_Digest(data.data(), data.size(), digest, &digestSize, EVP_sha1(), nullptr);
  xmlNodeSetContent(vlfindElementbyNodeNameNS(root, "DigestValue", dsig),
                    BAD_CAST Base64Encode(std::string_view(reinterpret_cast<char*>(digest), digestSize)).c_str());
  const std::string signedInfo = canonical(vlfindElementbyNodeNameNS(root, "SignedInfo", dsig));
  EVPMDCtxPtr ctx(EVP_MD_CTX_new());
  size_t size = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, signer.key.get());
  // The first call, with a null output, only asks for the signature's size; the second writes the
  // signature.
  EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(signedInfo.data()), signedInfo.size());
  std::string value(size, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(value.data()), &size,
                 reinterpret_cast<const unsigned char*>(signedInfo.data()), signedInfo.size());
  value.resize(size);
  xmlNodeSetContent(vlfindElementbyNodeNameNS(root, "SignatureValue", dsig), BAD_CAST Base64Encode(value).c_str());
  return sec::SerializeNode(doc.get(), root);
}

TEST(SealedPayload, RoundTripsEveryKindOfPayload) {
  // A PDF's "<<" dictionaries make it look like XML to the text test.
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  for (int i = 0; i < 5000; ++i) pdf.push_back(static_cast<char>((i * 7919) % 256));
  const std::string xmlBody =
      "<ClinicalDocument xmlns=\"urn:hl7-org:v3\">\n  <title>R\xc3\xa9sultat &amp; &lt;notes&gt;</title>\n"
      "  <!-- kept --><empty/><![CDATA[a<b]]>\n</ClinicalDocument>";
  struct Case {
    const char* what;
    std::string payload, expectedContent, kind;
  };
  // XML with a declaration comes back in canonical form: no declaration or comment, the empty
  // element written out in full, and the CDATA turned into escaped text. Malformed XML and non-XML
  // are delivered byte for byte as smd:Message.
  const std::vector<Case> cases = {
      {"HL7 v2 text", "MSH|^~\\&|LAB|SUNRISE|GP|HARBOUR|20240101||ORU^R01|1|P|2.3.1\rPID|1||123\r",
       "MSH|^~\\&|LAB|SUNRISE|GP|HARBOUR|20240101||ORU^R01|1|P|2.3.1\rPID|1||123\r", "smd:Message"},
      {"PDF", pdf, pdf, "smd:Message"},
      // Delivered as the signature covered it: in canonical form, without comments.
      {"XML with a declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + xmlBody,
       "<ClinicalDocument xmlns=\"urn:hl7-org:v3\">\n  <title>R\xc3\xa9sultat &amp; &lt;notes&gt;</title>\n"
       "  <empty></empty>a&lt;b\n</ClinicalDocument>",
       "XML"},
      {"empty file", "", "", "smd:Message"},
      {"XML that is not well-formed", "<?xml version=\"1.0\"?><a><b></a>", "<?xml version=\"1.0\"?><a><b></a>",
       "smd:Message"},
  };
  for (const auto& c : cases) {
    const std::string sealed = Seal(c.payload);
    ASSERT_EQ(sealed.rfind("<ep:encryptedPayload", 0), 0u) << c.what;
    const Opened opened = Open(sealed);
    EXPECT_EQ(opened.content, c.expectedContent) << c.what;
    EXPECT_EQ(opened.get("PayLoad"), c.kind) << c.what << "\n" << opened.lines;
    EXPECT_EQ(opened.get("ERROR"), "") << c.what << "\n" << opened.lines;
  }
  // One more opening checks the report's details: AES, a valid signature, and signer fields read
  // from sunrise's signing certificate.
  const Opened opened = Open(Seal("plain text"));
  EXPECT_EQ(opened.get("EncryptionMethod"), "AES");
  EXPECT_EQ(opened.get("isValid"), "true");
  EXPECT_EQ(opened.get("SIGNER.IDENTIFIER"), "8003621234567892");
  EXPECT_EQ(opened.get("SIGNER.CERTTYPE"), "HPIO");
  EXPECT_EQ(opened.get("SIGNER.CERTTYPENS"), "http://ns.electronichealth.net.au/id/hi/hpio/1.0");
  EXPECT_EQ(opened.get("SIGNER.SUBJECT"), getCertSubject(velora::test::TestPkiCertificate("sunrise.sign.p12").cert.get()));
  EXPECT_EQ(opened.get("SIGNER.SKI"), getCertSubjectKeyID(velora::test::TestPkiCertificate("sunrise.sign.p12").cert.get()));
  // Decryption details first, the kind line last.
  EXPECT_EQ(opened.lines.rfind("EncryptKey=True\r\n", 0), 0u);
  // The last line, "PayLoad=smd:Message" plus CR LF, is 19 + 2 = 21 characters.
  EXPECT_EQ(opened.lines.substr(opened.lines.size() - 21), "PayLoad=smd:Message\r\n");
}

TEST(SealedPayload, CarriesEscapedXmlDataAsXmlMessage) {
  // The xsd:data holds escaped markup. It opens as XML:Message, and the content is delivered still
  // escaped.
  const std::string signedText = SignXML(
      "<sp:signedPayload xmlns:sp=\"" + kSp + "\" xmlns:xsd=\"" + std::string(NS_PAYLOAD_MESSAGE) +
          "\"><sp:signatures/><sp:signedPayloadData><xsd:message><xsd:data>&lt;result&gt;two words&lt;/result&gt;</xsd:data>"
          "</xsd:message></sp:signedPayloadData></sp:signedPayload>",
      velora::test::TestPkiCertificate("sunrise.sign.p12").cert.get(), velora::test::TestPkiCertificate("sunrise.sign.p12").key.get(),
      {"signatures " + kSp, "signedPayloadData " + kSp});
  const Opened opened = Open(EncryptSigned(signedText));
  EXPECT_EQ(opened.get("PayLoad"), "XML:Message") << opened.lines;
  EXPECT_EQ(opened.content, "&lt;result&gt;two words&lt;/result&gt;");
}

TEST(SealedPayload, SealingFailuresAreErrorsNotMessages) {
  std::istringstream in("text");
  // A missing signing certificate, signing key or recipient certificate each throws
  // TvlSealingError; none of them produces a sealed message.
  EXPECT_THROW(getEncryptedPayloadMessage(in, nullptr, nullptr, velora::test::TestPkiCertificate("harbour.enc.p12").cert.get()),
               TvlSealingError);
  EXPECT_THROW(getEncryptedPayloadMessage(in, velora::test::TestPkiCertificate("sunrise.sign.p12").cert.get(), nullptr,
                                          velora::test::TestPkiCertificate("harbour.enc.p12").cert.get()),
               TvlSealingError);
  EXPECT_THROW(getEncryptedPayloadMessage(in, velora::test::TestPkiCertificate("sunrise.sign.p12").cert.get(),
                                          velora::test::TestPkiCertificate("sunrise.sign.p12").key.get(), nullptr),
               TvlSealingError);
}

TEST(SealedPayload, RefusesWhatItMustNotDeliver) {
  const TvlCertificate& sign = velora::test::TestPkiCertificate("sunrise.sign.p12");
  const std::string good = SignedText("<x:doc xmlns:x=\"urn:x\">signed content</x:doc>");

  // An expired signer, valid from 30 days ago until yesterday. validToDays is then set to 30 for
  // the two certificates made after it.
  CertParams want;
  want.commonName = "Sunrise Pathology 8003621234567892";
  want.keyUsage = {"digitalSignature", "nonRepudiation"};
  want.bits = 1024;
  want.validFromDays = -30;
  want.validToDays = -1;
  KeyAndCert expired = MakeCertificate(want, &velora::test::TestPkiCA());
  want.validToDays = 30;
  CertParams rogueParams;
  rogueParams.commonName = "Rogue CA";
  rogueParams.ca = true;
  rogueParams.bits = 1024;
  rogueParams.keyUsage = {"keyCertSign", "cRLSign"};
  KeyAndCert rogueCA = MakeCertificate(rogueParams, nullptr);
  KeyAndCert untrusted = MakeCertificate(want, &rogueCA);
  KeyAndCert selfSigned = MakeCertificate(want, nullptr);

  // "signed content" becomes "forged content", 14 characters each, so only the signed bytes
  // differ.
  std::string tampered = good;
  tampered.replace(tampered.find("signed content"), 14, "forged content");
  std::string badValue = good;
  // 15 is the length of "SignatureValue>". The first character of the value is flipped between A
  // and B.
  const size_t value = badValue.find("SignatureValue>") + 15;
  badValue[value] = badValue[value] == 'A' ? 'B' : 'A';
  // A second, unsigned signedPayloadData ahead of the signed one.
  std::string wrapped = good;
  wrapped.insert(wrapped.find("<sp:signatures>"),
                 "<sp:signedPayloadData><x:doc xmlns:x=\"urn:x\">unsigned</x:doc></sp:signedPayloadData>");
  // The signed element moved into a wrapper, an unsigned copy in its place.
  std::string moved = good;
  const size_t dataStart = moved.find("<sp:signedPayloadData");
  // 23 is the length of "</sp:signedPayloadData>", so signedElement is the whole signed element
  // with its id.
  const size_t dataEnd = moved.find("</sp:signedPayloadData>") + 23;
  const std::string signedElement = moved.substr(dataStart, dataEnd - dataStart);
  moved.replace(dataStart, dataEnd - dataStart,
                "<sp:signedPayloadData><x:doc xmlns:x=\"urn:x\">unsigned other</x:doc></sp:signedPayloadData>"
                "<sp:kept>" + signedElement + "</sp:kept>");
  // An unsigned xsd:data ahead of the signed Base64 payload.
  std::string dataWrapped = SignXML(
      "<sp:signedPayload xmlns:sp=\"" + kSp + "\" xmlns:xsd=\"" + std::string(NS_PAYLOAD_MESSAGE) +
          "\"><sp:signatures/><sp:signedPayloadData><xsd:message><xsd:data>c2lnbmVk</xsd:data></xsd:message>"
          "</sp:signedPayloadData></sp:signedPayload>",
      sign.cert.get(), sign.key.get(), {"signatures " + kSp, "signedPayloadData " + kSp});
  // The unsigned xsd:data is placed inside sp:signatures, ahead of the signed one in document
  // order.
  dataWrapped.insert(dataWrapped.find("</sp:signatures>"), "<xsd:data>dW5zaWduZWQ=</xsd:data>");
  std::string oaep = Seal("text");
  // 14 is the length of "xmlenc#rsa-1_5". Only the algorithm name changes; the wrapped key is left
  // as it was.
  oaep.replace(oaep.find("xmlenc#rsa-1_5"), 14, "xmlenc#rsa-oaep-mgf1p");
  std::string noKey = Seal("text");
  // 20 is the length of "</xenc:EncryptedKey>", so the whole EncryptedKey element is removed.
  noKey.erase(noKey.find("<xenc:EncryptedKey"),
              noKey.find("</xenc:EncryptedKey>") + 20 - noKey.find("<xenc:EncryptedKey"));

  auto invalidSigner = [](const std::string& reason) {
    return "The Signing Certificate used is invalid \"" + reason + "\"";
  };
  const std::string badReferences = "Message is not signed or has invalid references";
  const std::string notCovered = "The payload content is not covered by the signature";
  struct Case {
    const char* what;
    std::string sealed;
    const TvlCertificate* own;
    std::string decryptError, signError, responseClass;
  };
  // Opened with sunrise's encryption keys, the first case reports the SKI it expected (its own)
  // and the SKI it received (harbour's). Content that decrypts but is no signed payload gets the
  // generic kDecryptionFailed. Every signature problem is reported in SIGNERROR.
  const std::vector<Case> cases = {
      {"encrypted for another organisation", Seal("text"), &velora::test::TestPkiCertificate("sunrise.enc.p12"),
       "Payload Encrypted with an unexpected Certificate. Expected SKI " +
           getCertSubjectKeyID(velora::test::TestPkiCertificate("sunrise.enc.p12").cert.get()) + ", Received " +
           getCertSubjectKeyID(velora::test::TestPkiCertificate("harbour.enc.p12").cert.get()),
       "", "Error"},
      {"RSA-OAEP key transport", oaep, nullptr, "Unacceptable Data Encryption Method(s)", "", "Error"},
      {"no EncryptedKey", noKey, nullptr, "No \"EncryptedKey\" node present in Payload.", "", "Error"},
      {"no signed payload", EncryptXML("<ep:encryptedPayload xmlns:ep=\"" + kEp +
                                           "\"><ep:keys/><ep:encryptedPayloadData><p xmlns=\"urn:p\"/>"
                                           "</ep:encryptedPayloadData></ep:encryptedPayload>",
                                       velora::test::TestPkiCertificate("harbour.enc.p12").cert.get(),
                                       {"keys " + kEp, "encryptedPayloadData " + kEp, "p urn:p"}),
       nullptr, kDecryptionFailed, "", "Error"},
      {"signed data changed after signing", EncryptSigned(tampered), nullptr, "", badReferences, "Error"},
      {"signature value changed", EncryptSigned(badValue), nullptr, "",
       invalidSigner("no signature of the payload verifies"), "Error"},
      {"expired signer", Seal("text", expired.cert.get(), expired.key.get()), nullptr, "",
       invalidSigner("it is outside its validity period"), "Error"},
      {"signer from an untrusted CA", Seal("text", untrusted.cert.get(), untrusted.key.get()), nullptr, "",
       invalidSigner("it is not issued by a certification authority trusted here"), "Error"},
      {"self-signed signer", Seal("text", selfSigned.cert.get(), selfSigned.key.get()), nullptr, "",
       invalidSigner("it is self-signed"), "Error"},
      {"unsigned signedPayloadData ahead of the signed one", EncryptSigned(wrapped), nullptr, "", notCovered,
       "Error"},
      {"signed element moved away from its id", EncryptSigned(moved), nullptr, "", notCovered, "Error"},
      {"unsigned data element ahead of the signed one", EncryptSigned(dataWrapped), nullptr, "", notCovered,
       "Error"},
  };
  // Every refusal gives no content, no PayLoad line, RESPONSECLASS Error, and an ERROR that is
  // neither empty nor "False". A refused signer certificate also reports no signer identifier.
  for (const auto& c : cases) {
    ASSERT_EQ(c.sealed.rfind("<ep:encryptedPayload", 0), 0u) << c.what << ": " << c.sealed;
    const Opened opened = Open(c.sealed, c.own != nullptr ? *c.own : velora::test::TestPkiCertificate("harbour.enc.p12"));
    EXPECT_EQ(opened.content, "") << c.what;
    EXPECT_EQ(opened.get("PayLoad"), "") << c.what;
    EXPECT_EQ(opened.get("RESPONSECLASS"), c.responseClass) << c.what << "\n" << opened.lines;
    EXPECT_EQ(opened.get("DECRYPTERROR"), c.decryptError) << c.what << "\n" << opened.lines;
    EXPECT_EQ(opened.get("SIGNERROR"), c.signError) << c.what << "\n" << opened.lines;
    const std::string error = opened.get("ERROR");
    EXPECT_FALSE(error.empty() || error == "False") << c.what;
    if (c.signError.rfind("The Signing Certificate used is invalid", 0) == 0) {
      EXPECT_EQ(opened.get("SIGNER.IDENTIFIER"), "") << c.what;
    }
  }
  // Without a trust store no signer is trusted.
  std::ostringstream out;
  // A null trust store trusts no signer: the untrusted-CA error is reported and nothing is
  // written.
  const std::string lines = getDecryptedPayload(InEnvelope(Seal("text")), velora::test::TestPkiCertificate("harbour.enc.p12").cert.get(),
                                                velora::test::TestPkiCertificate("harbour.enc.p12").key.get(), nullptr, out);
  EXPECT_EQ(ValueFor(SplitLines(lines), "SIGNERROR"),
            invalidSigner("it is not issued by a certification authority trusted here"));
  EXPECT_TRUE(out.str().empty());
}

TEST(SealedPayload, OpensWithCredentialsAndTheirTrustStore) {
  // The trust store is a file in a temporary directory holding the test CA. harbour holds a raw
  // pointer to it, so trust must outlive the calls below.
  test::TempDir dir;
  TvlTrustStore trust;
  trust.Open(dir.file("trust.pem"));
  trust.Add(ShareCertificate(velora::test::TestPkiCA().cert.get()));
  uvlCredentials sunrise(true), harbour(true);
  sunrise.SetSigningCertificateObject(std::make_shared<TvlCertificate>(velora::test::TestPkiCertificate("sunrise.sign.p12").Share()));
  harbour.SetEncryptionCertificateObject(std::make_shared<TvlCertificate>(velora::test::TestPkiCertificate("harbour.enc.p12").Share()));
  harbour.TrustCertPointer = &trust;
  std::istringstream in("payload via credentials");
  const std::string sealed = getEncryptedPayloadMessage(in, sunrise, harbour);
  std::ostringstream out;
  const std::string lines = getDecryptedPayload(InEnvelope(sealed), harbour, out);
  EXPECT_EQ(out.str(), "payload via credentials") << lines;
  // With the pointer cleared, the same sealed payload opens to nothing.
  harbour.TrustCertPointer = nullptr;
  std::ostringstream none;
  getDecryptedPayload(InEnvelope(sealed), harbour, none);
  EXPECT_TRUE(none.str().empty());
}

TEST(SealedPayload, InteroperatesWithXmlsec1) {
  if (Shell("xmlsec1 --version") != 0) GTEST_SKIP() << "xmlsec1 not installed";
  const std::string pki = SharedTestPki();
  test::TempDir dir;

  // Ours: xmlsec1 decrypts it (the key moved next to the data) and verifies the signed payload.
  std::string ours = Seal("MSH|^~\\&|interop\r");
  const size_t a = ours.find("<xenc:EncryptedKey");
  const size_t b = ours.find("</xenc:EncryptedKey>") + 20;
  std::string key = ours.substr(a, b - a);
  ours.erase(a, b - a);
  ours.insert(ours.find("<xenc:CipherData>", ours.find("<xenc:EncryptedData")),
              "<ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">" + key + "</ds:KeyInfo>");
  test::WriteFile(dir.file("ours.xml"), ours);
  ASSERT_EQ(Shell("xmlsec1 --decrypt --privkey-pem " + pki + "harbour.enc.key.pem," + pki +
                  "harbour.enc.pem --output " + dir.file("decrypted.xml") + " " + dir.file("ours.xml")),
            0);
  // --id-attr:id tells xmlsec1 that signedPayloadData's id attribute is what the Reference URI
  // names.
  EXPECT_EQ(Shell("xmlsec1 --verify --id-attr:id signedPayloadData --trusted-pem " + pki + "ca.pem " +
                  dir.file("decrypted.xml")),
            0);

  // Theirs: signed and encrypted by xmlsec1, opened by us.
  test::WriteFile(
      dir.file("sign-tmpl.xml"),
      "<sp:signedPayload xmlns:sp=\"" + kSp + "\"><sp:signatures><ds:Signature "
      "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo><ds:CanonicalizationMethod "
      "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/><ds:SignatureMethod "
      "Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/><ds:Reference URI=\"#payload-1\"><ds:Transforms>"
      "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms><ds:DigestMethod "
      "Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><ds:DigestValue/></ds:Reference></ds:SignedInfo>"
      "<ds:SignatureValue/><ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>"
      "</ds:Signature></sp:signatures><sp:signedPayloadData id=\"payload-1\"><r xmlns=\"urn:r\">from "
      "xmlsec1</r></sp:signedPayloadData></sp:signedPayload>");
  ASSERT_EQ(Shell("xmlsec1 --sign --id-attr:id signedPayloadData --privkey-pem " + pki + "sunrise.sign.key.pem," +
                  pki + "sunrise.sign.pem --output " + dir.file("signed.xml") + " " + dir.file("sign-tmpl.xml")),
            0);
  test::WriteFile(
      dir.file("enc-tmpl.xml"),
      "<xenc:EncryptedData xmlns:xenc=\"http://www.w3.org/2001/04/xmlenc#\" Id=\"encdata-1\" "
      "Type=\"http://www.w3.org/2001/04/xmlenc#Element\"><xenc:EncryptionMethod "
      "Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes256-cbc\"/><ds:KeyInfo "
      "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><xenc:EncryptedKey><xenc:EncryptionMethod "
      "Algorithm=\"http://www.w3.org/2001/04/xmlenc#rsa-1_5\"/><ds:KeyInfo><ds:X509Data><ds:X509SKI/>"
      "</ds:X509Data></ds:KeyInfo><xenc:CipherData><xenc:CipherValue/></xenc:CipherData></xenc:EncryptedKey>"
      "</ds:KeyInfo><xenc:CipherData><xenc:CipherValue/></xenc:CipherData></xenc:EncryptedData>");
  // xmlsec1 encrypts the signedPayload element of signed.xml under a new AES-256 session key,
  // wrapped for harbour's certificate as the template says.
  ASSERT_EQ(Shell("xmlsec1 --encrypt --pubkey-cert-pem " + pki + "harbour.enc.pem --session-key aes-256 "
                  "--xml-data " + dir.file("signed.xml") + " --node-name " + kSp + ":signedPayload --output " +
                  dir.file("encrypted.xml") + " " + dir.file("enc-tmpl.xml")),
            0);
  std::string encryptedData = RemoveXMLDefNode(test::ReadFile(dir.file("encrypted.xml")));
  // Rearranged into the payload layout: the key into ep:keys, the data into ep:encryptedPayloadData.
  const size_t keyStart = encryptedData.find("<xenc:EncryptedKey");
  const size_t keyEnd = encryptedData.find("</xenc:EncryptedKey>") + 20;
  std::string encryptedKey = encryptedData.substr(keyStart, keyEnd - keyStart);
  const size_t infoStart = encryptedData.find("<ds:KeyInfo");
  // The search for the closing KeyInfo starts after keyEnd. That skips the KeyInfo inside
  // EncryptedKey and removes the outer one that wraps the key.
  const size_t infoEnd = encryptedData.find("</ds:KeyInfo>", keyEnd) + 13;
  encryptedData.erase(infoStart, infoEnd - infoStart);
  // The extracted key used prefixes declared on EncryptedData. They are declared again on its own
  // start tag, so it stands alone inside ep:keys.
  encryptedKey.insert(std::string("<xenc:EncryptedKey").size(),
                      " xmlns:xenc=\"http://www.w3.org/2001/04/xmlenc#\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"");
  const std::string theirs = "<ep:encryptedPayload xmlns:ep=\"" + kEp + "\"><ep:keys>" + encryptedKey +
                             "</ep:keys><ep:encryptedPayloadData>" + encryptedData +
                             "</ep:encryptedPayloadData></ep:encryptedPayload>";
  const Opened opened = Open(theirs);
  // xmlsec1's payload opens as plain XML signed by sunrise, with sunrise's identifier.
  EXPECT_EQ(opened.get("PayLoad"), "XML") << opened.lines;
  EXPECT_EQ(opened.content, "<r xmlns=\"urn:r\">from xmlsec1</r>");
  EXPECT_EQ(opened.get("SIGNER.IDENTIFIER"), "8003621234567892");
}

TEST(SealedPayload, GivesOneReplyToEveryDecryptionFailure) {
  const std::string signedText = SignedText(Base64Payload("MSH|^~\\&|signed\r"));
  std::string deep;
  // 100,000 nested elements, and one element with 40,000 attributes: plaintexts large in depth and
  // in width.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  std::string attributes = "<a";
  for (int i = 0; i < 40000; ++i) attributes += " a" + std::to_string(i) + "=\"v\"";
  attributes += "/>";
  struct Case {
    const char* what;
    std::string sealed;
  };
  const std::vector<Case> cases = {
      {"non-conforming RSA block", OutsideEncrypt(signedText, Wrap::kNonConforming)},
      {"RSA block holding a 16-byte key", OutsideEncrypt(signedText, Wrap::kShortKey)},
      {"bad CBC padding", OutsideEncrypt(signedText, Wrap::kConforming, true)},
      {"plaintext that is not XML", OutsideEncrypt("MSH|^~\\&|not xml")},
      {"XML that is not a signed payload", OutsideEncrypt("<p xmlns=\"urn:p\">x</p>")},
      {"signed payload with a comment beside it", OutsideEncrypt(signedText + "<!-- after -->")},
      {"signed payload with a document type", OutsideEncrypt("<!DOCTYPE x []>" + signedText)},
      {"100,000 nested elements", OutsideEncrypt(deep)},
      {"one element with 40,000 attributes", OutsideEncrypt(attributes)},
      {"corrupted cipher text", Replaced(Seal("text"), "<xenc:CipherValue>", "<xenc:CipherValue>AAAA")},
  };
  // The outside encryption itself is sound: the same call opens when intact.
  const Opened good = Open(OutsideEncrypt(signedText));
  ASSERT_EQ(good.get("PayLoad"), "smd:Message") << good.lines;
  EXPECT_EQ(good.content, "MSH|^~\\&|signed\r");

  // The first case's report is the reference: the generic kDecryptionFailed, Error, and True.
  const Opened first = Open(cases.front().sealed);
  EXPECT_EQ(first.get("DECRYPTERROR"), kDecryptionFailed) << first.lines;
  EXPECT_EQ(first.get("RESPONSECLASS"), "Error");
  EXPECT_EQ(first.get("ERROR"), "True");
  // Every case must give exactly the same lines as the first, so the report does not change with
  // the step at which opening failed.
  for (const auto& c : cases) {
    const Opened opened = Open(c.sealed);
    EXPECT_EQ(opened.lines, first.lines) << c.what;
    EXPECT_EQ(opened.content, "") << c.what;
  }
}

TEST(SealedPayload, DeliversOnlyWhatTheSignatureCovers) {
  const std::string hl7 = "MSH|^~\\&|LAB|SUNRISE\rOBX|1|NM|K^Potassium||4.1\r";
  const std::string base64Signed = SignedText(Base64Payload(hl7));
  // dataText is the Base64 text of hl7, used to find where the cases edit inside xsd:data.
  const std::string dataText = Base64Encode(hl7);
  const std::string xmlSigned = SignedText("<doc xmlns=\"urn:d\"><v>1</v></doc>");
  struct Case {
    const char* what;
    std::string plaintext;
    std::string kind, content;
  };
  // Each case changes the signed text after signing in a way the checks still accept: comments
  // added, the default namespace moved up, a processing instruction signed in. The content
  // delivered is only the signed element, without comments or processing instructions.
  const std::vector<Case> cases = {
      {"comment holding an XML declaration inside Base64 data",
       Replaced(base64Signed, dataText + "</xsd:data>",
                dataText + "<!--<?xml version=\"1.0\"?>MSH|^~\\&|FORGED-->" + "</xsd:data>"),
       "smd:Message", hl7},
      {"comment splitting the Base64 text", Replaced(base64Signed, dataText, dataText.substr(0, 8) +
                                                                           "<!-- x -->" + dataText.substr(8)),
       "smd:Message", hl7},
      {"default namespace moved up to signedPayloadData",
       Replaced(Replaced(xmlSigned, "<doc xmlns=\"urn:d\">", "<doc>"), "<sp:signedPayloadData ",
                "<sp:signedPayloadData xmlns=\"urn:d\" "),
       "XML", "<doc xmlns=\"urn:d\"><v>1</v></doc>"},
      {"comment added inside an XML payload", Replaced(xmlSigned, "<v>1</v>", "<v>1<!-- forged --></v>"), "XML",
       "<doc xmlns=\"urn:d\"><v>1</v></doc>"},
      {"signed processing instruction", SignedText("<doc xmlns=\"urn:d\"><?render fast?><v>1</v></doc>"), "XML",
       "<doc xmlns=\"urn:d\"><v>1</v></doc>"},
      {"element content of xsd:data",
       SignedText("<xsd:message xmlns:xsd=\"" + std::string(NS_PAYLOAD_MESSAGE) +
                  "\"><xsd:data><r xmlns=\"urn:r\">a<!-- c --></r></xsd:data></xsd:message>"),
       "XML:Message", "<r xmlns=\"urn:r\">a</r>"},
  };
  for (const auto& c : cases) {
    const Opened opened = Open(OutsideEncrypt(c.plaintext));
    EXPECT_EQ(opened.get("PayLoad"), c.kind) << c.what << "\n" << opened.lines;
    EXPECT_EQ(opened.content, c.content) << c.what;
    EXPECT_EQ(opened.get("ERROR"), "") << c.what << "\n" << opened.lines;
  }
}

TEST(SealedPayload, JudgesTheSignersKeyUsageAndChain) {
  if (Shell("xmlsec1 --version") != 0) GTEST_SKIP() << "xmlsec1 not installed";
  test::TempDir dir;
  // Four signers made for this test: one whose key usage is encipherment only, an intermediate CA,
  // a signer issued below that CA, and a non-repudiation signer.
  const auto [encipherOnly, intermediate, issuedBelow, nonRepudiation] = test::MakeTestSigners();

  // Our signer refuses to seal with a key that may not sign.
  std::istringstream in("text");
  // The sealer refuses a signer whose key usage does not allow signing; xmlsec1 below signs with
  // it anyway, so the opener's own check can be tested.
  EXPECT_THROW(getEncryptedPayloadMessage(in, encipherOnly.cert.get(), encipherOnly.key.get(),
                                          velora::test::TestPkiCertificate("harbour.enc.p12").cert.get()),
               TvlSealingError);
  // An outside signer does not: xmlsec1 signs with it.
  WritePrivateKeyPEM(dir.file("key.pem"), encipherOnly.key.get());
  WriteCertificatePEM(dir.file("cert.pem"), encipherOnly.cert.get());
  test::WriteFile(dir.file("tmpl.xml"),
                  "<sp:signedPayload xmlns:sp=\"" + kSp + "\"><sp:signatures><ds:Signature "
                  "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo><ds:CanonicalizationMethod "
                  "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/><ds:SignatureMethod "
                  "Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/><ds:Reference URI=\"#p-1\">"
                  "<ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
                  "</ds:Transforms><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
                  "<ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data>"
                  "<ds:X509Certificate/></ds:X509Data></ds:KeyInfo></ds:Signature></sp:signatures>"
                  "<sp:signedPayloadData id=\"p-1\"><r xmlns=\"urn:r\">x</r></sp:signedPayloadData>"
                  "</sp:signedPayload>");
  ASSERT_EQ(Shell("xmlsec1 --sign --id-attr:id signedPayloadData --privkey-pem " + dir.file("key.pem") + "," +
                  dir.file("cert.pem") + " --output " + dir.file("signed.xml") + " " + dir.file("tmpl.xml")),
            0);
  const std::string encipherSigned = RemoveXMLDefNode(test::ReadFile(dir.file("signed.xml")));

  // The intermediate CA travels in KeyInfo beside the signer, as an untrusted link.
  const std::string belowSigned = SignedTextBy("<r xmlns=\"urn:r\">x</r>", issuedBelow);
  // The intermediate's DER certificate is added to the signer's X509Data as a second
  // X509Certificate.
  const std::string withIntermediate =
      Replaced(belowSigned, "</ds:X509Data>",
               "<ds:X509Certificate>" + Base64Encode(CertificateToDER(intermediate.cert.get())) +
                   "</ds:X509Certificate></ds:X509Data>");
  struct Case {
    const char* what;
    std::string plaintext;
    std::string signError;
  };
  const std::vector<Case> cases = {
      {"signer for key encipherment only", encipherSigned,
       "The Signing Certificate used is invalid \"its key usage allows neither digital signatures nor "
       "non-repudiation\""},
      {"signer for non-repudiation", SignedTextBy("<r xmlns=\"urn:r\">x</r>", nonRepudiation),
       ""},
      {"signer below an intermediate given in KeyInfo", withIntermediate, ""},
      {"signer below an intermediate nobody gave", belowSigned,
       "The Signing Certificate used is invalid \"it is not issued by a certification authority trusted here\""},
  };
  // The content is delivered only when no signer error is reported.
  for (const auto& c : cases) {
    const Opened opened = Open(OutsideEncrypt(c.plaintext));
    EXPECT_EQ(opened.get("SIGNERROR"), c.signError) << c.what << "\n" << opened.lines;
    EXPECT_EQ(opened.content, c.signError.empty() ? "<r xmlns=\"urn:r\">x</r>" : "") << c.what;
  }
}

// The verdict travels as values: nothing a peer writes into the signed
// payload (here a Reference Id holding line breaks and SIGNER lines) can pose
// as the signer's identifier, not even when the signer's certificate yields
// none.
TEST(SealedPayload, NoPayloadTextPosesAsTheSigner) {
  CertParams params;
  params.commonName = "Plain Signer Without Identifier";
  params.keyUsage = {"digitalSignature", "nonRepudiation"};
  params.bits = 1024;
  const KeyAndCert plain = MakeCertificate(params, &velora::test::TestPkiCA());
  // Encoded CR LF pairs followed by SIGNER.IDENTIFIER lines, written into the Reference Id
  // attribute. The signer's certificate has a common name with no identifier in it.
  const std::string injected = "&#13;&#10;SIGNER.IDENTIFIER=8003621234567892";
  const std::string plaintext =
      HandSigned("<r xmlns=\"urn:r\">x</r>", plain, " Id=\"ref" + injected + injected + "&#10;PayLoad=XML\"");
  std::ostringstream out;
  X509StorePtr trust = TrustTestCA();
  const TvlCertificate& harbour = velora::test::TestPkiCertificate("harbour.enc.p12");
  const TvlPayloadVerdict verdict =
      OpenSealedPayload(InEnvelope(OutsideEncrypt(plaintext)), harbour.cert.get(), harbour.key.get(), trust.get(), out);
  ASSERT_TRUE(verdict.Accepted()) << verdict.Text();
  EXPECT_EQ(out.str(), "<r xmlns=\"urn:r\">x</r>");
  ASSERT_TRUE(verdict.hasSigner);
  // The identifier stays empty, and the subject is read from the signer's certificate.
  EXPECT_EQ(verdict.signer.identifier, "");
  EXPECT_EQ(verdict.signer.subject, getCertSubject(plain.cert.get()));
  // The lines shown hold the Id on one line and no identifier at all.
  const std::vector<std::string> lines = SplitLines(verdict.Text());
  // The Id's line breaks show as the escapes \r and \n, so the Id stays on one line. No line
  // starts with SIGNER.IDENTIFIER, and exactly one line starts with PayLoad=.
  EXPECT_EQ(ValueFor(lines, "SIGNER.IDENTIFIER"), "");
  int kindLines = 0;
  for (const auto& line : lines) {
    EXPECT_NE(line.rfind("SIGNER.IDENTIFIER", 0), 0u) << line;
    if (line.rfind("PayLoad=", 0) == 0) ++kindLines;
  }
  EXPECT_EQ(kindLines, 1);
  EXPECT_EQ(ValueFor(lines, "SignatureReference[0].ID"),
            "ref\\r\\nSIGNER.IDENTIFIER=8003621234567892\\r\\nSIGNER.IDENTIFIER=8003621234567892\\nPayLoad=XML");

  // A signer that has an identifier is reported with it, as a value and a line.
  const Opened opened = Open(Seal("text"));
  EXPECT_EQ(opened.get("SIGNER.IDENTIFIER"), "8003621234567892");
}

// Elements nested 250 deep, each declaring and using 300 prefixes of its own,
// under a signature whose digest and value are garbage: refused at once,
// whichever check refuses it (a parser's limits, or the signature).
TEST(SealedPayload, RefusesANamespaceBombFast) {
  // 250 levels, each declaring 300 prefixes and using each one in an attribute; the text is
  // asserted to be over 3 MB.
  std::string bomb;
  for (int level = 0; level < 250; ++level) {
    bomb += "<p0:e";
    for (int p = 0; p < 300; ++p) {
      bomb += " xmlns:p" + std::to_string(p) + "=\"urn:bomb-ns:" + std::to_string(level) + ":" + std::to_string(p) + "\"";
    }
    for (int p = 0; p < 300; ++p) bomb += " p" + std::to_string(p) + ":a=\"v\"";
    bomb += ">";
  }
  for (int level = 0; level < 250; ++level) bomb += "</p0:e>";
  std::string plaintext = Replaced(SignedText("<x:doc xmlns:x=\"urn:x\">x</x:doc>"), "<x:doc xmlns:x=\"urn:x\">x</x:doc>", bomb);
  // 16 and 19 are the lengths of the DigestValue and SignatureValue start tags. The values become
  // Base64 of 20 bytes (a SHA-1 digest's size) and of 128 filler bytes.
  const size_t digest = plaintext.find("<ds:DigestValue>") + 16;
  plaintext.replace(digest, plaintext.find('<', digest) - digest, Base64Encode(std::string(20, 'g')));
  const size_t value = plaintext.find("<ds:SignatureValue>") + 19;
  plaintext.replace(value, plaintext.find('<', value) - value, Base64Encode(std::string(128, 'v')));
  ASSERT_GT(plaintext.size(), 3u * 1000 * 1000);
  const std::string sealed = OutsideEncrypt(plaintext);
  const auto start = std::chrono::steady_clock::now();
  const Opened opened = Open(sealed);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10);  // a bound that catches a hang; bench_seal measures
  EXPECT_EQ(opened.content, "");
  EXPECT_EQ(opened.get("RESPONSECLASS"), "Error") << opened.lines;
  // Either the decryption step or the signature step must report an error.
  EXPECT_FALSE(opened.get("SIGNERROR").empty() && opened.get("DECRYPTERROR").empty()) << opened.lines;
}

TEST(BaseSMDXMLDocument, FillsOneNewMessageIdIntoEveryTag) {
  // A tab-separated description of an envelope in which the <#wsa:MessageID> tag appears twice:
  // once after urn:uuid: in MessageID and once alone in RelatesTo.
  const std::string text =
      "+\tE\tenv\tEnvelope\t\r\n0\tA\txmlns\tenv\thttp://www.w3.org/2003/05/soap-envelope\r\n"
      "0\tA\txmlns\twsa\thttp://www.w3.org/2005/08/addressing\r\n+\tE\tenv\tHeader\r\n"
      "+\tE\twsa\tMessageID\turn:uuid:<#wsa:MessageID>\r\n-\tE\twsa\tRelatesTo\t<#wsa:MessageID>\r\n"
      "--\tE\tenv\tBody";
  const std::string first = getBaseSMDXMLDocument(text);
  ASSERT_EQ(first.rfind("<env:Envelope", 0), 0u) << first;
  // The id is read back as the text after the MessageID's urn:uuid: prefix, up to the next tag. It
  // must be 36 characters, and RelatesTo must hold the same one.
  const std::string id = lop(first, "<wsa:MessageID>urn:uuid:", "<");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(first.find("<wsa:RelatesTo>" + id + "</wsa:RelatesTo>"), std::string::npos) << first;
  // Each call generates a new id, so a second document differs from the first.
  EXPECT_EQ(lop(getBaseSMDXMLDocument(text), "<wsa:MessageID>urn:uuid:", "<").size(), 36u);
  EXPECT_NE(lop(getBaseSMDXMLDocument(text), "<wsa:MessageID>urn:uuid:", "<"), id);
}

TEST(DetachCertificate, CutsThePemBlockOutOfAResultList) {
  std::string pem = test::ReadFile(SharedTestPki() + "ca.pem");
  std::vector<std::string> list = {"isValid=true"};
  std::vector<std::string> pemLines = SplitLines(pem);
  // The PEM block is spread over the list: its first line follows "SignerCertificate=", and the
  // other lines are entries of their own, followed by an unrelated entry.
  list.push_back("SignerCertificate=" + pemLines.front());
  list.insert(list.end(), pemLines.begin() + 1, pemLines.end());
  list.push_back("After=1");
  X509Ptr cert;
  // The name is matched regardless of case. The block comes back with every line ended by CR LF,
  // and the certificate is parsed into cert.
  const std::string block = DetachCertificate("signercertificate", list, &cert);
  std::string expected;
  for (const auto& line : pemLines) expected += line + "\r\n";
  EXPECT_EQ(block, expected);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_cmp(cert.get(), velora::test::TestPkiCA().cert.get()), 0);
  // A missing name, or an entry that holds no PEM, gives an empty string.
  EXPECT_EQ(DetachCertificate("Missing", list, nullptr), "");
  EXPECT_EQ(DetachCertificate("isValid", list, &cert), "");
}

}  // namespace
}  // namespace velora
