// Fetching a certificate revocation list from its distribution point.
#pragma once

#include <chrono>
#include <string>

#include "pki/ossl.h"

namespace velora {

using X509CRLPtr = std::unique_ptr<X509_CRL, OsslDeleter<X509_CRL_free>>;

// GETs an http:// URL (plain HTTP: lists are signed) and reads the body as a
// DER or PEM list. The whole fetch ends within timeout; the body may not
// exceed 16 MB. Null when the list cannot be obtained. Any thread.
X509CRLPtr FetchCrl(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace velora
