// Pieces of the transport that work without a socket: URL helpers, content
// codings, the peer-certificate summaries and both decision tables.
#include <gtest/gtest.h>

#include <sstream>

#include "net/certvalidation.h"
#include "net/compression.h"
#include "net/httpsserver.h"
#include "net_fixture.h"

namespace velora {
namespace {

using nettest::TestCerts;

// URLExtractPath returns a relative path whole. Once a scheme and host are present it drops the
// query and fragment, and a bare host, with or without a query, gives "/". A string with neither a
// leading slash nor a scheme gives an empty result. URLRemoveSlash strips only one trailing slash
// or backslash, so "abc//" keeps one, and a lone "/" is left as it is.
TEST(UrlHelpers, ExtractPathAndRemoveSlash) {
  struct Case {
    const char* url;
    const char* path;
  } paths[] = {
      {"/smd/deliver?x=1", "/smd/deliver?x=1"},
      {"https://peer.example:21443/smd/deliver?x=1#f", "/smd/deliver"},
      {"http://peer.example", "/"},
      {"https://peer.example?q", "/"},
      {"", ""},
      {"smd/deliver", ""},
  };
  for (const auto& c : paths) EXPECT_EQ(URLExtractPath(c.url), c.path) << c.url;

  struct Slash {
    const char* in;
    const char* out;
  } slashes[] = {{"/", "/"}, {"", ""}, {"abc\\", "abc"}, {"abc//", "abc/"}, {"abc", "abc"}};
  for (const auto& c : slashes) EXPECT_EQ(URLRemoveSlash(c.in), c.out) << c.in;
  EXPECT_EQ(BoolToStr(true), "true");
  EXPECT_EQ(BoolToStr(false), "false");
}

TEST(Compression, BothCodingsDecodeToTheOriginalAcrossBlocks) {
  // The body is made longer than three blocks plus 17 bytes, so the compressor has to read several
  // full blocks and then a short last one. The repeated "line " prefix keeps the text
  // compressible.
  std::string body;
  for (int i = 0; body.size() < 3 * kHTTPBlockSize + 17; ++i)
    body += "line " + std::to_string(i * 7919) + "\n";
  // Each coding is checked twice: first its leading header bytes, then a round trip through
  // nettest::Inflate. The test expects that one helper to decode both framings.
  for (TSBHTTPCompressionAlg alg : {hcaGZip, hcaDeflate}) {
    std::istringstream in(body);
    std::ostringstream out;
    CompressStream(in, out, alg, 6);
    std::string encoded = out.str();
    ASSERT_GT(encoded.size(), 2u);
    // At level 6 this text has to shrink below half its size, which shows the data was really
    // compressed.
    EXPECT_LT(encoded.size(), body.size() / 2);
    if (alg == hcaGZip) {
      EXPECT_EQ(static_cast<unsigned char>(encoded[0]), 0x1f);  // RFC 1952 magic
      EXPECT_EQ(static_cast<unsigned char>(encoded[1]), 0x8b);
    } else {
      // An RFC 1950 header means hcaDeflate produces the zlib-wrapped form here, not bare deflate
      // data.
      EXPECT_EQ(static_cast<unsigned char>(encoded[0]) & 0x0f, 8);  // RFC 1950: deflate method
    }
    EXPECT_EQ(nettest::Inflate(encoded), body) << ContentCodingName(alg);
  }
  // Even empty input must produce output that nettest::Inflate decodes to an empty string.
  std::istringstream empty;
  std::ostringstream out;
  CompressStream(empty, out, hcaGZip, 6);
  EXPECT_EQ(nettest::Inflate(out.str()), "");
}

// Builds a cvtInvalid result that carries the given reasons. OfClass below sets only the class and
// leaves the reason set as default-constructed.
TvlCertValidation Invalid(std::initializer_list<TvlCertReason> reasons) {
  TvlCertValidation v;
  v.validity = cvtInvalid;
  for (auto r : reasons) v.reasons.include(r);
  return v;
}

TvlCertValidation OfClass(TvlCertValidity validity) {
  TvlCertValidation v;
  v.validity = validity;
  return v;
}

// For the server, only cvtValid passes among the non-invalid classes. An invalid result is still
// accepted when its only reasons are CRL not verified, OCSP not verified or no key usage, but an
// added hard reason such as vrBlocked rejects it. Each reason text ends in a blank, and the texts
// appear in the decider's order, not the order they were given: unknown CA plus revoked reads
// "revoked Ca is not known ". The self-signed text is the only one without a trailing blank.
TEST(CertDecision, ServerCertificatesMustChainInDateAndMatchTheHost) {
  struct Case {
    TvlCertValidation v;
    bool accept;
    const char* text;
  } cases[] = {
      {OfClass(cvtValid), true, ""},
      {OfClass(cvtSelfSigned), false, "Self Signed"},
      {OfClass(cvtStorageError), false, "Storage Error "},
      {OfClass(cvtChainUnvalidated), false, "Chain Unvalidated "},
      {Invalid({vrExpired}), false, "expired "},
      {Invalid({vrUnknownCA}), false, "Ca is not known "},
      {Invalid({vrCAUnauthorized}), false, "CA is not authorised "},
      {Invalid({vrUnknownCA, vrRevoked}), false, "revoked Ca is not known "},
      {Invalid({vrIdentityMismatch}), false, "Host Identity mismatch "},
      {Invalid({vrCRLNotVerified}), true, "CRL NOT Verified "},
      {Invalid({vrNoKeyUsage, vrOCSPNotVerified}), true,
       "OCS not verified No key usage specified "},
      {Invalid({vrCRLNotVerified, vrBlocked}), false, "CRL NOT Verified blocked "},
  };
  for (const auto& c : cases) {
    TvlCertDecision d = DecideServerCertificate(c.v);
    EXPECT_EQ(d.accept, c.accept) << c.text;
    EXPECT_EQ(d.reasonText, c.text);
  }
}

// The client rules are stricter than the server's. A missing CRL check is accepted only in test
// mode, and an extra reason such as an unknown CA still rejects it. No key usage and OCSP not
// verified reject even in test mode. Host identity mismatch is accepted even outside test mode,
// since a client certificate is not matched to a host.
TEST(CertDecision, ClientCertificatesRejectEveryFaultButHostAndTestModeCrl) {
  struct Case {
    TvlCertValidation v;
    bool testMode;
    bool accept;
    const char* text;
  } cases[] = {
      {OfClass(cvtValid), false, true, ""},
      {OfClass(cvtSelfSigned), true, false, "Self Signed"},
      {OfClass(cvtChainUnvalidated), true, false, "Chain Unvalidated "},
      {Invalid({vrCRLNotVerified}), false, false, "CRL NOT Verified "},
      {Invalid({vrCRLNotVerified}), true, true, "CRL NOT Verified "},
      {Invalid({vrCRLNotVerified, vrUnknownCA}), true, false, "CRL NOT Verified Ca is not known "},
      {Invalid({vrIdentityMismatch}), false, true, "Host Identity mismatch "},
      {Invalid({vrNoKeyUsage}), true, false, "No key usage specified "},
      {Invalid({vrOCSPNotVerified}), true, false, "OCS not verified "},
      {Invalid({vrExpired, vrNotYetValid}), false, false, "not yet valid expired "},
  };
  for (const auto& c : cases) {
    TvlCertDecision d = DecideClientCertificate(c.v, c.testMode);
    EXPECT_EQ(d.accept, c.accept) << c.text << " test mode " << c.testMode;
    EXPECT_EQ(d.reasonText, c.text);
  }
}

// ValidatePeerChain on chains OpenSSL sets up the way the TLS layer does.
TEST(CertValidation, SummarisesWhatOpenSslFinds) {
  // TestCerts supplies the shared test PKI. NewTrust(true) makes a store that knows the revocation
  // state: the revoked client is reported only with that store, and passes as valid with the plain
  // one.
  const auto& pki = TestCerts();
  X509StorePtr plain = pki.NewTrust(false);
  X509StorePtr withCrl = pki.NewTrust(true);
  // The certificate is made with no issuer and reuses the client key; the table expects it to be
  // classed cvtSelfSigned rather than invalid.
  KeyAndCert self = [&] {
    CertParams want;
    want.commonName = "Lonely";
    want.key = pki.client.key.get();
    return MakeCertificate(want, nullptr);
  }();
  struct Case {
    const char* name;
    X509* leaf;
    X509_STORE* store;
    const char* host;
    TvlCertValidity validity;
    std::string reasons;
  } cases[] = {
      {"good", pki.client.cert.get(), plain.get(), nullptr, cvtValid, ""},
      {"good for its host", pki.server.cert.get(), plain.get(), "localhost", cvtValid, ""},
      {"other host", pki.server.cert.get(), plain.get(), "peer.example", cvtInvalid,
       "Host Identity mismatch "},
      {"expired", pki.expiredServer.cert.get(), plain.get(), nullptr, cvtInvalid, "expired "},
      {"untrusted CA", pki.rogueClient.cert.get(), plain.get(), nullptr, cvtInvalid,
       "Ca is not known "},
      {"self-signed", self.cert.get(), plain.get(), nullptr, cvtSelfSigned, ""},
      {"revoked", pki.revokedClient.cert.get(), withCrl.get(), nullptr, cvtInvalid, "revoked "},
      {"revoked, no list at hand", pki.revokedClient.cert.get(), plain.get(), nullptr, cvtValid,
       ""},
      {"list unobtainable", pki.unverifiableClient.cert.get(), plain.get(), nullptr, cvtInvalid,
       "CRL NOT Verified "},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh context. A verification context carries state from its run, so it is
    // not shared between cases.
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), c.store, c.leaf, nullptr), 1);
    // A host is set only for the two host rows. Without it, no name check happens, so a mismatch
    // can only appear where a host was given.
    if (c.host != nullptr)
      X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), c.host, 0);
    // Default revocation options are used. Under them, the "list unobtainable" row is cvtInvalid
    // with CRL NOT Verified as its only reason, a result the server decider above accepts.
    TvlCertValidation v = ValidatePeerChain(ctx.get(), TvlRevocationOptions{});
    EXPECT_EQ(v.validity, c.validity) << c.name;
    EXPECT_EQ(CertReasonTexts(v.reasons), c.reasons) << c.name;
    // firstError stays X509_V_OK exactly when the class is cvtValid. The "revoked, no list at
    // hand" row therefore shows that OpenSSL reported no error at all.
    EXPECT_EQ(v.firstError == X509_V_OK, c.validity == cvtValid) << c.name;
  }
}

}  // namespace
}  // namespace velora
