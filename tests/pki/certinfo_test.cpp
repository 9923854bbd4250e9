/*
 * Tests of certificate helpers: fixed-form texts for subject, issuer, usage, alternate names,
 * serial and key identifier; reading PEM, DER and PKCS#12 bytes; validity flags; and Base64 and
 * hex conversions. One suite builds a CA and leaf with the openssl command line, once, into a
 * temporary directory, so the helpers are checked against certificates from an outside tool. Other
 * tests make certificates with MakeCertificate. A plain character-at-a-time decoder serves as the
 * reference that Base64Decode and the piecewise Base64Decoder must match on every input and split.
 */
#include "pki/certinfo.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/common.h"
#include "pki/testpki.h"
#include "support.h"

namespace velora {
namespace {

using test::ReadFile;
using test::SharedTestPki;
using test::TempDir;
using test::WriteFile;

void RunOpenSSL(const std::string& args) {
  std::string command = "openssl " + args + " >/dev/null 2>&1";
  // Output is discarded and only the exit status counts. A failure is fatal to the running test,
  // but the ASSERT returns only from this helper.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A quick certificate description (small keys: these only carry texts).
CertParams Want(const std::string& cn) {
  CertParams want;
  want.commonName = cn;
  want.bits = 1024;
  return want;
}

CertParams CaSpec(const std::string& cn) {
  CertParams want = Want(cn);
  want.ca = true;
  return want;
}

X509Ptr ReadPemCertificate(const std::string& path) {
  auto certs = CertificatesFromPEM(ReadFile(path));
  // Null when the file holds no PEM certificate. Otherwise the first one, and any others are
  // dropped.
  return certs.empty() ? nullptr : std::move(certs.front());
}

// Certificates made by the openssl command line, once for the whole program:
// a CA, and a leaf whose subject is stored in the reverse of the display order.
class OpenSSLMade : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The order matters: the CA must exist before it signs
  // the leaf, and leaf.pem before its DER, PKCS#12 and key-identifier files.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string d = dir_->path();
    RunOpenSSL("req -x509 -newkey rsa:2048 -nodes -days 30 -keyout " + d + "ca.key -out " + d +
               "ca.pem -subj '/C=AU/O=Cmd Line CA/CN=Cmd Line Root'");
    WriteFile(d + "leaf.ext",
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=clientAuth\n"
              "subjectKeyIdentifier=hash\n"
              "subjectAltName=DNS:node.example,IP:127.0.0.1,email:a@b.example,URI:http://x/y,"
              "IP:::1\n");
    RunOpenSSL("req -newkey rsa:2048 -nodes -keyout " + d + "leaf.key -out " + d +
               "leaf.csr -subj '/C=AU/ST=NSW/L=Sydney/O=Org/OU=Unit/CN=Clinic A 8003621234567892/"
               "emailAddress=desk@clinic.example'");
    // Serial 0xA1 has its top bit set, so its DER integer carries a leading 00 byte to stay
    // positive. That is why the serial text reads "00 a1".
    RunOpenSSL("x509 -req -in " + d + "leaf.csr -CA " + d + "ca.pem -CAkey " + d +
               "ca.key -set_serial 0xA1 -days 30 -extfile " + d + "leaf.ext -out " + d + "leaf.pem");
    RunOpenSSL("x509 -in " + d + "leaf.pem -outform DER -out " + d + "leaf.der");
    // An older-style PKCS#12 (RC2/3DES) as many issued certificate files are.
    RunOpenSSL("pkcs12 -export -legacy -in " + d + "leaf.pem -inkey " + d + "leaf.key -certfile " +
               d + "ca.pem -passout pass:secret -out " + d + "leaf-legacy.p12");
    RunOpenSSL("x509 -in " + d + "leaf.pem -noout -ext subjectKeyIdentifier -out " + d + "ski.txt");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }
  static TempDir* dir_;
};
TempDir* OpenSSLMade::dir_ = nullptr;

TEST_F(OpenSSLMade, TextsInTheirFixedForms) {
  X509Ptr leaf = ReadPemCertificate(file("leaf.pem"));
  ASSERT_TRUE(leaf);
  // The subject is stored as C, ST, L, O, OU, CN, emailAddress but printed CN, O, OU, L, E, S, C.
  // Labels are E for email and S for state.
  EXPECT_EQ(getCertSubject(leaf.get()),
            "CN=Clinic A 8003621234567892 O=Org OU=Unit L=Sydney E=desk@clinic.example S=NSW C=AU");
  EXPECT_EQ(getCertIssuer(leaf.get()), "CN=Cmd Line Root O=Cmd Line CA C=AU");
  // The list form puts each part on its own line, joined by CR LF with none after the last.
  EXPECT_EQ(getCertSubjectAsList(leaf.get()),
            "CN=Clinic A 8003621234567892\r\nO=Org\r\nOU=Unit\r\nL=Sydney\r\n"
            "E=desk@clinic.example\r\nS=NSW\r\nC=AU");
  EXPECT_EQ(getCertSerialNumber(leaf.get()), "00 a1");  // the sign byte stays
  EXPECT_EQ(getCertUsage(leaf.get()), "Digital Signature, Key Encipherment, Client Authentication");
  // Alternate names appear in the certificate's order, each with its type label, IPv6 included.
  EXPECT_EQ(getCertAlternateSubject(leaf.get()),
            "DNS Name=node.example IP Address=127.0.0.1 RFC822 Name=a@b.example URI=http://x/y "
            "IP Address=::1");

  // The Subject Key Identifier as openssl prints it ("AB:CD:..."), in our form.
  std::string printed = ReadFile(file("ski.txt"));
  // openssl prints a heading line and then the indented hex. Skipping past the first newline and
  // trimming leaves "AB:CD:…", which becomes "ab cd …".
  std::string hex = Trim(printed.substr(printed.find('\n') + 1));
  for (char& c : hex) c = c == ':' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(getCertSubjectKeyID(leaf.get()), hex);
  // A hash-made key identifier is 20 bytes, so 20 two-digit groups and 19 blanks make 59
  // characters.
  EXPECT_EQ(getCertSubjectKeyID(leaf.get()).size(), 20u * 3 - 1);
}

TEST_F(OpenSSLMade, ReadsEveryFileFormat) {
  X509Ptr pem = ReadPemCertificate(file("leaf.pem"));
  struct Case {
    std::string name;
    std::string password;
    bool ok;
    bool key;
  } cases[] = {
      {"leaf.pem", "", true, false},
      {"leaf.der", "", true, false},
      {"leaf-legacy.p12", "secret", true, true},
      {"leaf-legacy.p12", "wrong", false, false},
      {"leaf.csr", "", false, false},
      {"leaf.ext", "", false, false},
  };
  for (const auto& c : cases) {
    TvlCertificate cert;
    std::string error;
    // Each case gives a file, a password, whether reading succeeds, and whether a private key
    // comes with it.
    bool ok = ReadCertificateBytes(ReadFile(file(c.name)), c.password, cert, &error);
    EXPECT_EQ(ok, c.ok) << c.name << " " << error;
    EXPECT_EQ(cert.hasPrivateKey(), c.key) << c.name;
    if (c.ok) {
      EXPECT_EQ(X509_cmp(cert.cert.get(), pem.get()), 0) << c.name;
    } else {
      // A failed read leaves the certificate empty and always explains itself in the error text.
      EXPECT_TRUE(cert.empty()) << c.name;
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
  // A PEM certificate with its key in the same file gives both.
  WriteFile(file("both.pem"), ReadFile(file("leaf.pem")) + ReadFile(file("leaf.key")));
  TvlCertificate both;
  ASSERT_TRUE(ReadCertificateBytes(ReadFile(file("both.pem")), "", both));
  EXPECT_TRUE(both.hasPrivateKey());
  // CA-issued, within its dates and with its own key, so cvalOK alone.
  EXPECT_EQ(isCertValid(both), tvlCertificateValidityStatus{cvalOK});
}

TEST(LoadCertFromPFX, KeyChainWrongPasswordAndMissingFile) {
  const std::string p12 = SharedTestPki() + "sunrise.sign.p12";
  TvlCertificate cert;
  // The shared test PKI's signing PKCS#12 opens with "test", bringing the key and its issuer as a
  // one-element chain.
  LoadCertFromPFX(cert, p12, "test");
  ASSERT_FALSE(cert.empty());
  EXPECT_TRUE(cert.hasPrivateKey());
  ASSERT_EQ(cert.chain.size(), 1u);
  EXPECT_EQ(getCertSubject(cert.chain[0].get()), getCertIssuer(cert.cert.get()));

  // A wrong password is not an exception: the object is left empty.
  LoadCertFromPFX(cert, p12, "nope");
  EXPECT_TRUE(cert.empty());
  EXPECT_FALSE(cert.hasPrivateKey());
  EXPECT_TRUE(cert.chain.empty());

  // A missing file, unlike a wrong password, raises.
  EXPECT_THROW(LoadCertFromPFX(cert, SharedTestPki() + "missing.p12", "test"), std::runtime_error);
}

// Words come in one fixed order whatever order the usages were requested in: key usages first,
// then client and then server authentication.
TEST(CertUsage, WordsInFixedOrder) {
  KeyAndCert ca = MakeCertificate(CaSpec("Usage CA"), nullptr);
  struct Case {
    std::vector<std::string> usage, ext;
    std::string text;
  } cases[] = {
      {{}, {}, ""},
      {{"nonRepudiation", "digitalSignature"}, {}, "Digital Signature, Non Repudiation"},
      {{"dataEncipherment", "keyEncipherment"}, {}, "Key Encipherment, Data Encipherment"},
      {{}, {"serverAuth", "clientAuth"}, "Client Authentication, Server Authentication"},
      {{"decipherOnly", "encipherOnly", "cRLSign", "keyCertSign", "keyAgreement", "nonRepudiation",
        "dataEncipherment", "keyEncipherment", "digitalSignature"},
       {"serverAuth", "clientAuth"},
       "Digital Signature, Key Encipherment, Data Encipherment, Non Repudiation, Key Agreement, "
       "Key Cert Signature, CRL Signature, Encipher ONLY, Decipher ONLY, Client Authentication, "
       "Server Authentication"},
  };
  for (const auto& c : cases) {
    CertParams want = Want("u");
    want.keyUsage = c.usage;
    want.extKeyUsage = c.ext;
    KeyAndCert kc = MakeCertificate(want, &ca);
    EXPECT_EQ(getCertUsage(kc.cert.get()), c.text);
  }
  EXPECT_EQ(getCertUsage(nullptr), "");
}

// A certificate whose extensions hold bytes that do not decode.
X509Ptr WithBrokenExtension(int nid) {
  CertParams want = Want("broken");
  want.subjectKeyIdentifier = false;
  KeyAndCert kc = MakeCertificate(want, nullptr);
  ASN1_OCTET_STRING* junk = ASN1_OCTET_STRING_new();
  const unsigned char bytes[] = {0xFF, 0x01, 0x02};
  ASN1_OCTET_STRING_set(junk, bytes, sizeof bytes);
  X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, nid, 0, junk);
  X509_add_ext(kc.cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(junk);
  X509_sign(kc.cert.get(), kc.key.get(), EVP_sha256());
  return std::move(kc.cert);
}

TEST(CertTexts, MalformedExtensionsReadAsInvalid) {
  X509Ptr badUsage = WithBrokenExtension(NID_key_usage);
  EXPECT_EQ(getCertUsage(badUsage.get()), "INVALID");
  X509Ptr badExtUsage = WithBrokenExtension(NID_ext_key_usage);
  EXPECT_EQ(getCertUsage(badExtUsage.get()), "INVALID");
  X509Ptr badSki = WithBrokenExtension(NID_subject_key_identifier);
  EXPECT_EQ(getCertSubjectKeyID(badSki.get()), "INVALID");
  X509Ptr badNames = WithBrokenExtension(NID_subject_alt_name);
  // Broken alternate names give an empty text, while broken usage or key identifier give
  // "INVALID".
  EXPECT_EQ(getCertAlternateSubject(badNames.get()), "");
  // Nothing malformed about a missing Subject Key Identifier.
  EXPECT_EQ(getCertSubjectKeyID(badUsage.get()), "");
}

TEST(CertTexts, NullCertificateGivesEmptyTexts) {
  EXPECT_EQ(getCertSubject(nullptr), "");
  EXPECT_EQ(getCertIssuerAsList(nullptr), "");
  EXPECT_EQ(getCertAlternateSubject(nullptr), "");
  EXPECT_EQ(getCertSerialNumber(nullptr), "");
  EXPECT_EQ(getCertSubjectKeyID(nullptr), "");
  EXPECT_EQ(getPublicCertificate(nullptr), "");
}

// from and to are days relative to now. A case can raise several flags at once, and bits()
// compares the whole set.
TEST(CertValidity, Table) {
  KeyAndCert ca = MakeCertificate(CaSpec("Validity CA"), nullptr);
  KeyAndCert other = MakeCertificate(Want("other"), &ca);
  struct Case {
    const char* what;
    long from, to;
    bool selfSigned;
    bool foreignKey;
    tvlCertificateValidityStatus expected;
  } cases[] = {
      {"current, CA-issued", -1, 30, false, false, {cvalOK}},
      {"expired yesterday", -30, -1, false, false, {cvalDateInvalid}},
      {"not yet valid", 2, 30, false, false, {cvalDateInvalid}},
      {"self-signed", -1, 30, true, false, {cvalSelfsigned}},
      {"expired self-signed", -30, -1, true, false, {cvalDateInvalid, cvalSelfsigned}},
      {"key of another certificate", -1, 30, false, true, {cvalInvalidKey}},
      {"expired with a foreign key", -30, -1, false, true, {cvalInvalidKey, cvalDateInvalid}},
  };
  for (const auto& c : cases) {
    CertParams want = Want(c.what);
    want.validFromDays = c.from;
    want.validToDays = c.to;
    KeyAndCert kc = MakeCertificate(want, c.selfSigned ? nullptr : &ca);
    EXPECT_EQ(isCertValid(kc.cert.get(), c.foreignKey ? other.key.get() : kc.key.get()).bits(),
              c.expected.bits())
        << c.what;
  }
  // A null certificate counts as having invalid dates and nothing else.
  EXPECT_EQ(isCertValid(nullptr), tvlCertificateValidityStatus{cvalDateInvalid});
  // All four flags together give mask 15.
  EXPECT_EQ((tvlCertificateValidityStatus{cvalOK, cvalDateInvalid, cvalSelfsigned, cvalInvalidKey}.bits()),
            15u);
}

TEST(CertTexts, PublicCertificateRoundTripsThroughBase64) {
  X509Ptr cert = ReadPemCertificate(SharedTestPki() + "harbour.enc.pem");
  ASSERT_TRUE(cert);
  std::string b64 = getPublicCertificate(cert.get());
  // The text is a single line without blanks, CR or LF.
  EXPECT_EQ(b64.find_first_of("\r\n "), std::string::npos);
  // Line breaks, as other programs write it, are accepted on reading.
  std::string wrapped;
  for (size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\r\n";
  X509Ptr back = CertificateFromBase64(wrapped);
  ASSERT_TRUE(back);
  EXPECT_EQ(X509_cmp(back.get(), cert.get()), 0);
  // Base64 that decodes but is not a certificate, and text that is not Base64, both give null.
  EXPECT_FALSE(CertificateFromBase64("bm90IGEgY2VydGlmaWNhdGU="));
  EXPECT_FALSE(CertificateFromBase64("!!"));

  // A text read again gives the certificate read before; an oversized text
  // (here padded with line breaks, as a peer may send it) is never kept.
  X509Ptr again = CertificateFromBase64(wrapped);
  // Decoding the same text again returns the very object decoded before.
  EXPECT_EQ(again.get(), back.get());
  const std::string padded = wrapped + std::string(20000, '\n');
  X509Ptr first = CertificateFromBase64(padded);
  X509Ptr second = CertificateFromBase64(padded);
  ASSERT_TRUE(first && second);
  // A text this long is decoded anew each time: distinct objects with equal certificates.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(X509_cmp(first.get(), second.get()), 0);
}

TEST(NameTexts, X400toListTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"CN=x", "CN=x"},
      {"CN=Dr A B O=Org C=AU", "CN=Dr A B\r\nO=Org\r\nC=AU"},
      {"CN=a=b O=c", "CN=a=b\r\nO=c"},          // "=" inside a part without blanks stays
      {"CN=Dr A=B O=x", "CN=Dr\r\nA=B\r\nO=x"},  // after a blank it splits there
      // A last value with blanks stays whole.
      {"CN=Sunrise 8003621234567892 O=Sunrise Pathology",
       "CN=Sunrise 8003621234567892\r\nO=Sunrise Pathology"},
  };
  for (const auto& c : cases) EXPECT_EQ(X400toList(c.in), c.out) << c.in;
}

TEST(ByteForms, HexAndBase64Table) {
  // Each byte becomes two lowercase hex digits, separated by blanks.
  EXPECT_EQ(RawByteToHexString(std::string("\x0a\xff\x01", 3)), "0a ff 01");
  EXPECT_EQ(RawByteToHexString(""), "");
  struct Case {
    const char* in;
    const char* hex;
  } cases[] = {
      {"AAEC\r\n/w==", "00 01 02 ff"},
      {" A A E C \t", "00 01 02"},
      {"AAE=", "00 01"},
      {"AA==", "00"},
      {"AA", "00"},         // padding may be left out
      {"", ""},
      {"A", ""},            // cut short
      {"AA=A", ""},         // data after padding
      {"AA*=", ""},         // not Base64
      {"AAA===", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64toHEXString(c.in), c.hex) << c.in;

  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\0\xff\x80xyz!", 7)}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(bytes), back));
    EXPECT_EQ(back, bytes);
  }
}

// The decoder taken a character at a time, the rules of Base64Decode written
// plainly: the fast decoder must agree with it on every input and split.
bool PlainBase64Decode(std::string_view text, std::string& out) {
  out.clear();
  unsigned value = 0;
  int bits = 0, count = 0, padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // NUL is checked apart because strchr would match the alphabet's terminator and accept it.
    const char* at = c == '\0' ? nullptr : std::strchr(alphabet, c);
    if (c == '=') {
      // A third "=" stops reading, and the padding > 2 test below then fails the input, as with
      // "AAA===".
      if (++padding > 2) break;
      continue;
    }
    if (at == nullptr || padding > 0) {
      out.clear();
      return false;
    }
    ++count;
    // value keeps shifting left and wrapping, but only its low 8 bits are ever taken, so the extra
    // high bits do no harm.
    value = (value << 6) | static_cast<unsigned>(at - alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  const bool ok = padding <= 2 && count % 4 != 1 && (padding == 0 || (count + padding) % 4 == 0);
  if (!ok) out.clear();
  return ok;
}

TEST(ByteForms, Base64DecodeInPiecesAgreesWithPlainDecoding) {
  std::string long64 = Base64Encode(std::string(3000, '\x5a'));
  const std::vector<std::string> inputs = {
      "AAEC\r\n/w==", " A A E C \t", "AAE=", "AA==", "AA", "", "A", "AA=A", "AA*=", "AAA===", "AAAA\nBBBB\nCC",
      "QUJD\nREVG\nR0g=\n", "QUJDREVG=", "QU=JD", "QUJD\0REVG", long64, long64.substr(0, 1001),
      long64.substr(0, 64) + "\n" + long64.substr(64, 64) + "\n" + long64.substr(128) + "\r\n"};
  for (const auto& input : inputs) {
    std::string expected, whole;
    // The plain decoder's result and output, emptied on failure, are what every other path must
    // reproduce exactly.
    const bool expectedOk = PlainBase64Decode(input, expected);
    EXPECT_EQ(Base64Decode(input, whole), expectedOk) << input;
    EXPECT_EQ(whole, expected) << input;
    // Each input is also fed in two pieces cut at 1, 2, 3, 5 and half its length. This puts the
    // cut inside a group of four, between a symbol and its padding, or inside "\r\n".
    for (size_t split : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, input.size() / 2}) {
      if (split > input.size()) continue;
      std::string pieces;
      Base64Decoder decoder(pieces);
      decoder.Feed(std::string_view(input).substr(0, split));
      decoder.Feed(std::string_view(input).substr(split));
      EXPECT_EQ(decoder.Finish(), expectedOk) << input << " split at " << split;
      EXPECT_EQ(pieces, expected) << input << " split at " << split;
    }
  }
}

std::string OpenSSLBase64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per 3 bytes, rounded up, plus a NUL. For 4 bytes that is a
  // 9-byte buffer, and the returned 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(ByteForms, StreamtoB64ChunkBoundaries) {
  // Sizes sit around 12000, plus 0, 1 and a larger size, so both the empty input and partial final
  // groups are covered.
  for (size_t size : {size_t{0}, size_t{1}, size_t{11999}, size_t{12000}, size_t{12001}, size_t{36002}}) {
    std::string bytes(size, '\0');
    // A varying pattern, so misplaced or repeated chunks would change the text.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    std::istringstream stream(bytes);
    // The stream is left mid-way, yet the result must encode every byte from the start.
    stream.seekg(static_cast<std::streamoff>(size / 2));  // read from 0 whatever the position
    std::string b64 = StreamtoB64(stream);
    EXPECT_EQ(b64, OpenSSLBase64(bytes)) << size;
    // Both the OpenSSL encoder and Base64Encode must give the same text.
    EXPECT_EQ(b64, Base64Encode(bytes)) << size;
  }
}

}  // namespace
}  // namespace velora
