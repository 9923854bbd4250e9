/*
 * Checks a peer's certificate chain and turns the outcome into an accept or reject decision.
 * ValidatePeerChain runs X509_verify_cert with a callback that records every error instead of
 * stopping at the first. MapError folds each recorded error into a TvlCertValidation, which holds
 * a validity level and a set of reasons. When revocation checking is asked for, each issued
 * certificate is then checked against revocation lists: first those in the store, then lists
 * fetched from its distribution points through a process-wide cache. DecideServerCertificate and
 * DecideClientCertificate judge that summary with different tolerated reasons.
 */
#include "net/certvalidation.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "net/internal/crlfetch.h"

namespace velora {
namespace {

// Pops and frees each CRL, then the stack, since X509_STORE_CTX_get1_crls hands the caller its own
// stack.
struct CrlStackDeleter {
  void operator()(STACK_OF(X509_CRL) * s) const noexcept { sk_X509_CRL_pop_free(s, X509_CRL_free); }
};
using CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), CrlStackDeleter>;

struct DistPointsDeleter {
  void operator()(CRL_DIST_POINTS* p) const noexcept { CRL_DIST_POINTS_free(p); }
};

// Indexed by TvlCertReason, so the order must match the enum. Each text ends in a space so
// CertReasonTexts can join them directly.
const char* const kReasonTexts[vrCount] = {
    "revoked ",
    "not yet valid ",
    "expired ",
    "invalid signature ",
    "bad data ",
    "CRL NOT Verified ",
    "Ca is not known ",
    "CA is not authorised ",
    "OCS not verified ",
    "Host Identity mismatch ",
    "No key usage specified ",
    "blocked ",
};

// Every verification error met while X509_verify_cert runs.
struct Collected {
  // Kept in the order OpenSSL reports them, so the first entry becomes firstError.
  std::vector<std::pair<int, int>> errors;  // error, depth
};

int CollectedIndex() {
  // The index is allocated once per process, on the first call, and every validation uses the same
  // slot.
  static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Returning 1 lets X509_verify_cert finish even after errors. Its return value therefore says
// little, and the summary is built from the collected list instead.
int CollectingCallback(int ok, X509_STORE_CTX* ctx) {
  if (ok == 0) {
    // Null when the context was not prepared by ValidatePeerChain; errors are then ignored without
    // being recorded.
    auto* collected = static_cast<Collected*>(X509_STORE_CTX_get_ex_data(ctx, CollectedIndex()));
    if (collected != nullptr) {
      collected->errors.emplace_back(X509_STORE_CTX_get_error(ctx),
                                     X509_STORE_CTX_get_error_depth(ctx));
    }
  }
  return 1;  // go on, so that every fault is seen
}

// Folds one OpenSSL verification error into the summary.
void MapError(int error, int depth, TvlCertValidation& v) {
  // Validity ranks: a storage error overrides everything, an unvalidated chain overrides all but
  // that, and self-signed replaces only valid or invalid.
  switch (error) {
    case X509_V_OK:
      return;
    case X509_V_ERR_OUT_OF_MEM:
    case X509_V_ERR_STORE_LOOKUP:
      v.validity = cvtStorageError;
      return;
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      if (v.validity != cvtStorageError) v.validity = cvtChainUnvalidated;
      return;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      if (v.validity == cvtValid || v.validity == cvtInvalid) v.validity = cvtSelfSigned;
      return;
    default:
      break;
  }
  TvlCertReason reason;
  switch (error) {
    case X509_V_ERR_CERT_REVOKED:
      reason = vrRevoked;
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      reason = vrNotYetValid;
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      reason = vrExpired;
      break;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
      reason = vrInvalidSignature;
      break;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
      reason = vrCRLNotVerified;
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      reason = vrUnknownCA;
      break;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
      reason = vrCAUnauthorized;
      break;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
      // At depth 0 the fault is the leaf's own usage; higher up it means a CA was not fit to
      // issue.
      reason = depth == 0 ? vrNoKeyUsage : vrCAUnauthorized;
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      reason = vrIdentityMismatch;
      break;
    case X509_V_ERR_CERT_REJECTED:
      reason = vrBlocked;
      break;
    default:  // malformed fields, weak keys or digests, unsupported extensions
      reason = vrBadData;
      break;
  }
  v.reasons.include(reason);
  // Example: errors DEPTH_ZERO_SELF_SIGNED then CERT_HAS_EXPIRED give cvtSelfSigned with vrExpired
  // included, because only cvtValid is lowered to cvtInvalid here.
  if (v.validity == cvtValid) v.validity = cvtInvalid;
}

// ---------------------------------------------------------------------------
// Revocation lists

std::vector<std::string> CrlDistributionUrls(X509* cert) {
  std::vector<std::string> urls;
  std::unique_ptr<CRL_DIST_POINTS, DistPointsDeleter> points(static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  if (!points) return urls;
  for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(points.get(), i);
    // Type 0 is a full name; names relative to the CRL issuer are skipped.
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      // Built from pointer and length, so no terminating NUL is needed.
      urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                        static_cast<size_t>(ASN1_STRING_length(uri)));
    }
  }
  return urls;
}

// Lists fetched from distribution points, shared by every connection of the
// process. A failed fetch is remembered for a minute so that a dead address
// does not slow every handshake.
class FetchedCrlCache {
 public:
  // The lock is not held during the network fetch, so two threads may fetch the same URL, and the
  // later store wins.
  X509CRLPtr Get(const std::string& url, int timeoutSeconds) {
    const std::time_t now = std::time(nullptr);
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(url);
      if (it != entries_.end() && it->second.expires > now) return Share(it->second.crl.get());
    }
    X509CRLPtr crl = FetchCrl(url, std::chrono::seconds(timeoutSeconds));
    Entry entry;
    // Expiry examples: a failed fetch is cached as null for 60 seconds; a list with no nextUpdate
    // is kept for 3600 seconds; a nextUpdate two hours ahead gives now + 7200; a nextUpdate
    // already past gives now, so the next Get fetches again.
    entry.expires = now + 60;
    if (crl) {
      entry.expires = now + 3600;
      if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get())) {
        int days = 0, seconds = 0;
        // A null first time means the difference is measured from the current time.
        if (ASN1_TIME_diff(&days, &seconds, nullptr, next) == 1) {
          long long left = static_cast<long long>(days) * 86400 + seconds;
          entry.expires = now + (left > 0 ? left : 0);
        }
      }
      entry.crl = Share(crl.get());
    }
    std::lock_guard lock(mutex_);
    entries_[url] = std::move(entry);
    // The caller keeps the fetched reference, and the cache holds the one Share added.
    return crl;
  }

 private:
  // Adds a reference so the cache and each caller free their own counts independently.
  static X509CRLPtr Share(X509_CRL* crl) {
    if (crl == nullptr) return nullptr;
    X509_CRL_up_ref(crl);
    return X509CRLPtr(crl);
  }
  struct Entry {
    X509CRLPtr crl;
    std::time_t expires = 0;
  };
  std::mutex mutex_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

FetchedCrlCache& CrlCache() {
  static FetchedCrlCache* cache = new FetchedCrlCache();  // lives until the program ends
  return *cache;
}

enum class Revocation { notChecked, good, revoked, notVerified };

// Result of one list for the certificate; notChecked when the list is not the
// issuer's or cannot be used (then listUnusable is set).
Revocation CheckAgainst(X509_CRL* crl, X509* cert, X509* issuer, bool& listUnusable) {
  // A list from another issuer says nothing either way and does not mark the lists unusable.
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) != 0) {
    return Revocation::notChecked;
  }
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
  // The error queue is cleared so a failed verify does not leak into later OpenSSL error texts.
  if (issuerKey == nullptr || X509_CRL_verify(crl, issuerKey) != 1) {
    ERR_clear_error();
    listUnusable = true;
    return Revocation::notChecked;
  }
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  // A list whose lastUpdate is in the future, or whose nextUpdate has passed, is unusable.
  if (X509_cmp_current_time(X509_CRL_get0_lastUpdate(crl)) > 0 ||
      (next != nullptr && X509_cmp_current_time(next) < 0)) {
    listUnusable = true;
    return Revocation::notChecked;
  }
  X509_REVOKED* entry = nullptr;
  return X509_CRL_get0_by_cert(crl, &entry, cert) == 1 ? Revocation::revoked : Revocation::good;
}

Revocation CheckRevocation(X509_STORE_CTX* ctx, X509* cert, X509* issuer,
                           const TvlRevocationOptions& options) {
  bool listUnusable = false;
  // The store's lists are looked up by the certificate's issuer name; the lookup may queue errors,
  // so the queue is cleared.
  CrlStackPtr stored(X509_STORE_CTX_get1_crls(ctx, X509_get_issuer_name(cert)));
  ERR_clear_error();
  if (stored) {
    for (int i = 0; i < sk_X509_CRL_num(stored.get()); ++i) {
      Revocation r = CheckAgainst(sk_X509_CRL_value(stored.get(), i), cert, issuer, listUnusable);
      // The first usable list of the issuer decides, and stored lists are tried before any fetch.
      if (r != Revocation::notChecked) return r;
    }
  }
  std::vector<std::string> urls = CrlDistributionUrls(cert);
  if (options.fetchLists) {
    for (const std::string& url : urls) {
      X509CRLPtr crl = CrlCache().Get(url, options.fetchTimeoutSeconds);
      if (!crl) continue;
      Revocation r = CheckAgainst(crl.get(), cert, issuer, listUnusable);
      if (r != Revocation::notChecked) return r;
    }
  }
  // A certificate that names distribution points but gets no answer is notVerified, even when
  // fetching is off. notChecked remains only when no list was unusable and no URL exists.
  return (listUnusable || !urls.empty()) ? Revocation::notVerified : Revocation::notChecked;
}

}  // namespace

const char* CertReasonText(TvlCertReason reason) {
  // Out-of-range values give an empty text.
  return reason >= 0 && reason < vrCount ? kReasonTexts[reason] : "";
}

// Texts are joined in enum order; for example, vrExpired and vrBlocked give "expired blocked ".
std::string CertReasonTexts(const TvlCertReasons& reasons) {
  std::string text;
  for (int r = 0; r < vrCount; ++r) {
    if (reasons.contains(static_cast<TvlCertReason>(r))) text += kReasonTexts[r];
  }
  return text;
}

// An invalid chain is still accepted when its only reasons are CRL not verified, OCSP not verified
// or no key usage. For example, {vrCRLNotVerified} is accepted with text "CRL NOT Verified ",
// while adding vrExpired rejects it.
TvlCertDecision DecideServerCertificate(const TvlCertValidation& v) {
  switch (v.validity) {
    case cvtValid:
      return {true, ""};
    case cvtSelfSigned:
      return {false, "Self Signed"};
    case cvtStorageError:
      return {false, "Storage Error "};
    case cvtChainUnvalidated:
      return {false, "Chain Unvalidated "};
    case cvtInvalid:
      break;
  }
  TvlCertDecision d{true, CertReasonTexts(v.reasons)};
  for (int r = 0; r < vrCount; ++r) {
    auto reason = static_cast<TvlCertReason>(r);
    if (!v.reasons.contains(reason)) continue;
    if (reason != vrCRLNotVerified && reason != vrOCSPNotVerified && reason != vrNoKeyUsage) {
      d.accept = false;
    }
  }
  return d;
}

// Identity mismatch never rejects a client certificate, and CRL not verified is tolerated only in
// test mode; any other reason rejects, though the text still lists every reason.
TvlCertDecision DecideClientCertificate(const TvlCertValidation& v, bool testMode) {
  switch (v.validity) {
    case cvtValid:
      return {true, ""};
    case cvtSelfSigned:
      return {false, "Self Signed"};
    case cvtStorageError:
      return {false, "Storage Error "};
    case cvtChainUnvalidated:
      return {false, "Chain Unvalidated "};
    case cvtInvalid:
      break;
  }
  TvlCertDecision d{true, CertReasonTexts(v.reasons)};
  for (int r = 0; r < vrCount; ++r) {
    auto reason = static_cast<TvlCertReason>(r);
    if (!v.reasons.contains(reason) || reason == vrIdentityMismatch) continue;
    if (reason == vrCRLNotVerified && testMode) continue;
    d.accept = false;
  }
  return d;
}

TvlCertValidation ValidatePeerChain(X509_STORE_CTX* ctx, const TvlRevocationOptions& options) {
  TvlCertValidation v;
  Collected collected;
  // The pointer to the local list is cleared right after verification, so the context does not
  // keep it.
  X509_STORE_CTX_set_ex_data(ctx, CollectedIndex(), &collected);
  X509_STORE_CTX_set_verify_cb(ctx, CollectingCallback);
  int rc = X509_verify_cert(ctx);
  X509_STORE_CTX_set_ex_data(ctx, CollectedIndex(), nullptr);
  // A negative result is an internal failure; any collected errors are dropped and only a storage
  // error is reported.
  if (rc < 0) {
    ERR_clear_error();
    v.validity = cvtStorageError;
    v.firstError = X509_V_ERR_STORE_LOOKUP;
    X509_STORE_CTX_set_error(ctx, v.firstError);
    return v;
  }
  for (const auto& [error, depth] : collected.errors) MapError(error, depth, v);

  if (options.checkRevocation) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    int n = chain != nullptr ? sk_X509_num(chain) : 0;
    // Example: for leaf, intermediate, root, the leaf is checked against the intermediate and the
    // intermediate against the root. The walk stops at the first pair that is not issuer and
    // issued.
    for (int i = 0; i + 1 < n; ++i) {  // the last one is the anchor or has no issuer here
      X509* cert = sk_X509_value(chain, i);
      X509* issuer = sk_X509_value(chain, i + 1);
      if (X509_check_issued(issuer, cert) != X509_V_OK) break;
      Revocation r = CheckRevocation(ctx, cert, issuer, options);
      if (r == Revocation::revoked) {
        // Appended after OpenSSL's own errors, so firstError prefers those.
        collected.errors.emplace_back(X509_V_ERR_CERT_REVOKED, i);
        MapError(X509_V_ERR_CERT_REVOKED, i, v);
      } else if (r == Revocation::notVerified) {
        collected.errors.emplace_back(X509_V_ERR_UNABLE_TO_GET_CRL, i);
        MapError(X509_V_ERR_UNABLE_TO_GET_CRL, i, v);
      }
    }
  }
  v.firstError = collected.errors.empty() ? X509_V_OK : collected.errors.front().first;
  // Callers reading the context's error see the first fault, or X509_V_OK.
  X509_STORE_CTX_set_error(ctx, v.firstError);
  return v;
}

X509StorePtr LoadTrustStore(const std::string& pemFile) {
  X509StorePtr store(X509_STORE_new());
  if (!store) throw std::runtime_error("Out of memory creating a trust store");
  if (X509_STORE_load_file(store.get(), pemFile.c_str()) != 1) {
    std::string reason = OpenSSLErrorText();
    throw std::runtime_error("Trusted certificates could not be read from " + pemFile +
                             (reason.empty() ? std::string() : ": " + reason));
  }
  return store;
}

std::string CertCommonName(const X509* cert) {
  if (cert == nullptr) return {};
  const X509_NAME* name = X509_get_subject_name(cert);
  // Starting from -1 finds the first CN entry; later CN entries are ignored.
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  // The UTF-8 copy is allocated by OpenSSL and freed once it has been copied into the string.
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

}  // namespace velora
