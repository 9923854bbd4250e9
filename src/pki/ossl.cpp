/*
 * Reads the OpenSSL error queue into text and wraps borrowed certificate and key pointers in
 * owning handles.
 */
#include "pki/ossl.h"

#include <openssl/err.h>

namespace velora {

std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  std::string text;
  while (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;  // keep the last one: it is the innermost reason
    code = ERR_get_error();
  }
  return text;
}

X509Ptr ShareCertificate(X509* cert) {
  if (cert == nullptr) return nullptr;
  // The extra reference pays for the X509_free the handle later runs, so the caller's pointer
  // stays valid.
  X509_up_ref(cert);
  return X509Ptr(cert);
}

EVPPKeyPtr ShareKey(EVP_PKEY* key) {
  if (key == nullptr) return nullptr;
  EVP_PKEY_up_ref(key);
  return EVPPKeyPtr(key);
}

}  // namespace velora
