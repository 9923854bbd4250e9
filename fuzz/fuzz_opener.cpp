// The payload opener on arbitrary decrypted plaintext: the bytes an outside
// sender controls once anything decrypts. Each input either delivers content
// with a kind line, or is refused (an "ERROR" line) with nothing delivered; it must never crash,
// loop or exhaust the stack, however deep or odd the XML.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "pki/ossl.h"
#include "soap/payload.h"

namespace {

// A certification authority made for fuzzing only (no private key here): the
// seeds in corpus/fuzz_opener are signed by a signer it issued, so mutations
// reach the content extraction behind the signer checks.
constexpr std::string_view kFuzzCA = R"(
-----BEGIN CERTIFICATE-----
MIIB+zCCAWSgAwIBAgIUGqnj6WyW4+QNWI3bTM6Y5cHxRrQwDQYJKoZIhvcNAQEL
BQAwFzEVMBMGA1UEAwwMRnV6eiBUZXN0IENBMCAXDTI2MTIxMzIyNTEwOFoYDzIx
MjYxMTE5MjI1MTA4WjAXMRUwEwYDVQQDDAxGdXp6IFRlc3QgQ0EwgZ8wDQYJKoZI
hvcNAQEBBQADgY0AMIGJAoGBAPRbY6KyyMemKj1A8D4IEd/76Q5Um2OYAszyLvAl
WGlXC8pPd1ZncKaX4mixct3GyXa/b4ZV8Wqu5WL09FU+5xV2wt9Mw7VeneOfM507
B3IM77r2fRFL9n14N/KZd559d1fHddpC9Y8NpTGb5C2krR4TPx9+WxOa15O32CWu
2GD1AgMBAAGjQjBAMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgEGMB0G
A1UdDgQWBBQoeLLTav48unoUBBESvFHLAjQT7zANBgkqhkiG9w0BAQsFAAOBgQBH
0rEw3iFEC2QvP0H9Y/BpbScp93kw9jrTLSufQWWK5o5BV+hCAUaKD+P1ari/H6O8
keo47lOQ0AiQe49C5/C8Ep+WIet7I09yKZUY8kXR7TaI7hR1T8e6fMGHWK+Urdit
ovdfY+NEHZT2d7+/U4XRsQgMMqj8hgs2jjqD0vDTMg==
-----END CERTIFICATE-----
)";

X509_STORE* Trust() {
  static X509_STORE* store = [] {
    X509_STORE* made = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(kFuzzCA.data(), static_cast<int>(kFuzzCA.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (ca != nullptr) X509_STORE_add_cert(made, ca);
    X509_free(ca);
    BIO_free(bio);
    return made;
  }();
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view plaintext(reinterpret_cast<const char*>(data), size);
  std::ostringstream out;
  const velora::TvlPayloadVerdict verdict = velora::OpenSignedPayload(plaintext, {"EncryptKey=True"}, Trust(), out);
  const bool delivered = verdict.Accepted();
  // A refusal carries "ERROR" ("True", or the verifier's error text).
  const bool refused = !verdict.error.empty();
  // Exactly one of the two, and content only with a delivery.
  if (delivered == refused) __builtin_trap();
  if (!delivered && !out.str().empty()) __builtin_trap();
  // The lines shown say the same: a kind line only for a delivery, an
  // "ERROR" line only for a refusal, and nothing in the payload adds a line.
  const std::string lines = verdict.Text();
  const bool kindLine = lines.find("\r\nPayLoad=") != std::string::npos;
  const bool errorLine = lines.rfind("ERROR=", 0) == 0 || lines.find("\r\nERROR=") != std::string::npos;
  if (kindLine != delivered || errorLine != refused) __builtin_trap();
  if (lines.find("\r\nSIGNER.IDENTIFIER=") != lines.rfind("\r\nSIGNER.IDENTIFIER=")) __builtin_trap();
  return 0;
}
