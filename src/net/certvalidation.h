// Peer certificate checks of the TLS client and the HTTPS listener: a chain
// validated by OpenSSL against a trust store is summed up as a validity class
// and a set of reasons, and each side decides from that summary with its own
// table. The reason texts are the ones the node writes into its logs.
//
// Every function here is stateless apart from the process-wide cache of
// fetched revocation lists (guarded inside); all may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "pki/ossl.h"

namespace velora {

// Validity class of a peer certificate.
enum TvlCertValidity {
  cvtValid,            // chain to a trusted root, no fault found
  cvtSelfSigned,       // the peer's own certificate signs itself and is not trusted
  cvtInvalid,          // faults listed in the reasons
  cvtStorageError,     // the trust store could not be searched
  cvtChainUnvalidated  // no chain could be built at all
};

// Reasons of an invalid certificate, in the order their texts are written.
enum TvlCertReason {
  vrRevoked,
  vrNotYetValid,
  vrExpired,
  vrInvalidSignature,
  vrBadData,
  vrCRLNotVerified,
  vrUnknownCA,
  vrCAUnauthorized,
  vrOCSPNotVerified,
  vrIdentityMismatch,
  vrNoKeyUsage,
  vrBlocked,
  vrCount
};

class TvlCertReasons {
 public:
  bool contains(TvlCertReason r) const { return (bits_ >> r) & 1u; }
  void include(TvlCertReason r) { bits_ |= 1u << r; }
  bool empty() const { return bits_ == 0; }
  bool operator==(const TvlCertReasons&) const = default;

 private:
  uint32_t bits_ = 0;
};

// What the validation found. firstError is the first OpenSSL verification
// error met (X509_V_OK when none); it picks the TLS alert of a refusal.
struct TvlCertValidation {
  TvlCertValidity validity = cvtValid;
  TvlCertReasons reasons;
  int firstError = 0;
};

struct TvlCertDecision {
  bool accept = false;
  std::string reasonText;  // e.g. "expired Ca is not known "; empty when nothing to say
};

// Text of one reason ("revoked ", "Ca is not known ", ...).
const char* CertReasonText(TvlCertReason reason);
// The texts of every reason present, in table order.
std::string CertReasonTexts(const TvlCertReasons& reasons);

// Decision of the TLS client on a server certificate. A server must present a
// chain to a trusted root that is in date, unrevoked, correctly signed and
// issued for the host it was reached at. A revocation status that could not be
// obtained and a certificate whose key usage does not name TLS server use are
// accepted with their texts.
TvlCertDecision DecideServerCertificate(const TvlCertValidation& v);

// Decision of the listener on a client certificate: every fault rejects, except
// an identity mismatch (client certificates carry no host) and, in test mode,
// an unverified revocation list.
TvlCertDecision DecideClientCertificate(const TvlCertValidation& v, bool testMode);

struct TvlRevocationOptions {
  // Look for revocation at all. When on, a certificate is checked against the
  // revocation lists of its issuer found in the trust store; failing those,
  // against the list its CRL distribution point names (http only, fetched with
  // fetchTimeoutSeconds and cached until its next update). A certificate that
  // names a list that cannot be obtained or verified gets vrCRLNotVerified; a
  // certificate that names none and has none in the store is not checked.
  bool checkRevocation = true;
  bool fetchLists = true;
  int fetchTimeoutSeconds = 5;
};

// Validates the chain held by a store context that OpenSSL has set up (the
// peer's certificate, its untrusted chain, the trust store, the purpose and,
// for a client, the expected host), collecting every fault instead of stopping
// at the first. Leaves the context's error at the first fault found.
TvlCertValidation ValidatePeerChain(X509_STORE_CTX* ctx, const TvlRevocationOptions& options);

// A trust store holding every certificate and revocation list of a PEM file.
// Throws std::runtime_error when the file cannot be read or holds neither.
X509StorePtr LoadTrustStore(const std::string& pemFile);

// Common name of a certificate's subject (UTF-8); empty when it has none.
std::string CertCommonName(const X509* cert);

}  // namespace velora
