/*
 * Drives the trust store through a full round trip. Opening a path with no file gives an empty
 * store, and Add takes a certificate once but refuses an equal copy. Save writes the whole set,
 * and a second store opened on the same file reads it back in order. The OpenSSL store built from
 * the reopened set then verifies a leaf certificate issued by the test root.
 */
#include "pki/truststore.h"

#include <gtest/gtest.h>

#include "pki/certinfo.h"
#include "support.h"

namespace velora {
namespace {

using test::ReadFile;
using test::SharedTestPki;
using test::TempDir;

// Yields the first certificate in a PEM file, or null when it holds none, so callers can assert on
// the pointer.
X509Ptr FirstPem(const std::string& path) {
  auto certs = CertificatesFromPEM(ReadFile(path));
  return certs.empty() ? nullptr : std::move(certs.front());
}

TEST(TrustStore, AddsOnceSavesWholeAndReopens) {
  TempDir dir;
  const std::string file = dir.file("certs/vlCertTrust.pem");
  TvlTrustStore store;
  store.Open(file);  // no file yet: empty store
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_FALSE(store.Certificate(0));

  // The root is kept in ca so it can be compared with what the second store reads from the file.
  X509Ptr ca = FirstPem(SharedTestPki() + "ca.pem");
  ASSERT_TRUE(ca);
  EXPECT_TRUE(store.Add(ShareCertificate(ca.get())));
  EXPECT_FALSE(store.Add(FirstPem(SharedTestPki() + "ca.pem")));  // an equal copy: not added
  EXPECT_TRUE(store.Add(FirstPem(SharedTestPki() + "sunrise.tls.pem")));
  EXPECT_EQ(store.Count(), 2u);
  store.Save();

  TvlTrustStore again;
  again.Open(file);
  ASSERT_EQ(again.Count(), 2u);
  EXPECT_TRUE(again.Contains(ca.get()));
  // Index 0 is the first certificate added, so the saved order survives the round trip.
  EXPECT_EQ(X509_cmp(again.Certificate(0).get(), ca.get()), 0);

  // The OpenSSL store made from it verifies a certificate issued by the root.
  X509Ptr leaf = FirstPem(SharedTestPki() + "harbour.sign.pem");
  X509StorePtr x509store = again.NewX509Store();
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  // No untrusted chain is passed, so the issuing root can come only from the store built from the
  // reopened file.
  ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), x509store.get(), leaf.get(), nullptr), 1);
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

}  // namespace
}  // namespace velora
