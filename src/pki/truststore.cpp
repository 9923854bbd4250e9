/*
 * Keeps a lock-guarded list of owned certificate handles loaded from a PEM file. Queries are
 * answered with new references, and duplicates are rejected by X509_cmp. The list can be turned
 * back into PEM or into an OpenSSL store for verification.
 */
#include "pki/truststore.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "common/common.h"
#include "pki/certinfo.h"

namespace velora {

void TvlTrustStore::Open(const std::string& file) {
  std::vector<X509Ptr> certs;
  // The file is read before the lock is taken, and a throwing read leaves the previous file and
  // certificates untouched.
  if (FileExists(file)) certs = CertificatesFromPEM(ReadFileBytes(file));
  std::lock_guard lock(mutex_);
  file_ = file;
  certs_ = std::move(certs);
}

std::string TvlTrustStore::FileName() const {
  std::lock_guard lock(mutex_);
  return file_;
}

size_t TvlTrustStore::Count() const {
  std::lock_guard lock(mutex_);
  return certs_.size();
}

X509Ptr TvlTrustStore::Certificate(size_t index) const {
  std::lock_guard lock(mutex_);
  // Returns a new reference, so the handle stays valid even if the store is later reopened.
  return index < certs_.size() ? ShareCertificate(certs_[index].get()) : nullptr;
}

std::vector<X509Ptr> TvlTrustStore::Certificates() const {
  std::lock_guard lock(mutex_);
  std::vector<X509Ptr> out;
  for (const auto& c : certs_) out.push_back(ShareCertificate(c.get()));
  return out;
}

bool TvlTrustStore::Contains(const X509* cert) const {
  if (cert == nullptr) return false;
  std::lock_guard lock(mutex_);
  for (const auto& c : certs_) {
    if (X509_cmp(c.get(), cert) == 0) return true;
  }
  return false;
}

bool TvlTrustStore::Add(X509Ptr cert) {
  if (!cert) return false;
  std::lock_guard lock(mutex_);
  for (const auto& c : certs_) {
    if (X509_cmp(c.get(), cert.get()) == 0) return false;
  }
  certs_.push_back(std::move(cert));
  return true;
}

void TvlTrustStore::Save() const {
  std::string file;
  std::string pem;
  {
    std::lock_guard lock(mutex_);
    file = file_;
    BIOPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) throw std::runtime_error("cannot write the trusted roots: out of memory");
    for (const auto& c : certs_) {
      if (!PEM_write_bio_X509(bio.get(), c.get())) {
        throw std::runtime_error("cannot write the trusted roots: " + OpenSSLErrorText());
      }
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    if (n > 0) pem.assign(data, static_cast<size_t>(n));
  }
  if (file.empty()) throw std::runtime_error("the trusted-root store has no file");
  WriteFileAtomic(file, pem);
}

X509StorePtr TvlTrustStore::NewX509Store() const {
  X509StorePtr store(X509_STORE_new());
  if (!store) return store;
  std::lock_guard lock(mutex_);
  for (const auto& c : certs_) X509_STORE_add_cert(store.get(), c.get());
  // The return values of X509_STORE_add_cert are not checked; clearing the queue keeps any errors
  // the adds left out of later OpenSSLErrorText calls.
  ERR_clear_error();
  return store;
}

bool ChainsToTrust(X509* cert, X509_STORE* trust) {
  if (cert == nullptr || trust == nullptr) return false;
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), trust, cert, nullptr) != 1) return false;
  // The partial-chain flag lets any store certificate end the chain, not only a self-signed one.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  OpenSSLErrorText();  // clear the queue
  return ok;
}

}  // namespace velora
