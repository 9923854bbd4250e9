// The trusted-root store: root certificates kept in one PEM file (the node's
// "vlCertTrust.pem" in the certificate folder), used to verify peers' chains.
//
// Thread safety: every member may be called from any thread; an internal lock
// guards the certificate list. Certificates handed out are new references, so
// they stay valid whatever happens to the store afterwards.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pki/ossl.h"

namespace velora {

class TvlTrustStore {
 public:
  TvlTrustStore() = default;
  TvlTrustStore(const TvlTrustStore&) = delete;
  TvlTrustStore& operator=(const TvlTrustStore&) = delete;

  // Points the store at a PEM file and reads its certificates; a missing file
  // gives an empty store (it is created by the first Save). Throws
  // std::runtime_error when the file exists but cannot be read.
  void Open(const std::string& file);
  std::string FileName() const;

  size_t Count() const;
  // New reference to the certificate at index; null when out of range.
  X509Ptr Certificate(size_t index) const;
  std::vector<X509Ptr> Certificates() const;
  // True when an equal certificate (same DER encoding) is in the store.
  bool Contains(const X509* cert) const;
  // Adds a certificate (the store takes its reference); false, and nothing
  // added, when an equal one is there already.
  bool Add(X509Ptr cert);
  // Writes every certificate as PEM to the file, replacing it whole (temporary
  // file, then rename). Throws std::runtime_error on failure.
  void Save() const;

  // A new OpenSSL store holding every root, for chain verification.
  X509StorePtr NewX509Store() const;

 private:
  mutable std::mutex mutex_;  // guards file_ and certs_
  std::string file_;
  std::vector<X509Ptr> certs_;
};

// True when cert chains to a certificate of the store (any trusted
// certificate may anchor the chain) and the chain is in date.
bool ChainsToTrust(X509* cert, X509_STORE* trust);

}  // namespace velora
