// XML signature: SignXML, VerifySignature and the DOM searches they use.
#include <libxml/c14n.h>
#include <libxml/xmlIO.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <xmlsec/crypto.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/openssl/x509.h>
#include <xmlsec/templates.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "common/common.h"
#include "common/constants.h"
#include "pki/certinfo.h"
#include "security/internal/canonical.h"
#include "security/internal/xmlsupport.h"
#include "security/security.h"

namespace velora {

namespace {

using namespace sec;

constexpr std::string_view kReferenceTextPrefix = "SignatureReference[";

bool IsBlankText(const xmlNode* node) {
  if (node == nullptr || node->type != XML_TEXT_NODE) return false;
  for (const xmlChar* p = node->content; p != nullptr && *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  }
  return true;
}

// Builds an xmlsec key holding the private key and the certificate (written
// into KeyInfo/X509Data/X509Certificate).
XmlSecKeyPtr MakeSigningKey(X509* cert, EVP_PKEY* pkey) {
  if (EVP_PKEY_up_ref(pkey) != 1) return nullptr;
  xmlSecKeyDataPtr value = xmlSecOpenSSLEvpKeyAdopt(pkey);
  if (value == nullptr) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  XmlSecKeyPtr key(xmlSecKeyCreate());
  if (!key || xmlSecKeySetValue(key.get(), value) < 0) {
    xmlSecKeyDataDestroy(value);
    return nullptr;
  }
  xmlSecKeyDataPtr x509 = xmlSecKeyDataCreate(xmlSecOpenSSLKeyDataX509Id);
  if (x509 == nullptr) return nullptr;
  X509* keyCert = X509_dup(cert);
  if (keyCert == nullptr || xmlSecOpenSSLKeyDataX509AdoptKeyCert(x509, keyCert) < 0) {
    X509_free(keyCert);
    xmlSecKeyDataDestroy(x509);
    return nullptr;
  }
  X509* listed = X509_dup(cert);
  if (listed == nullptr || xmlSecOpenSSLKeyDataX509AdoptCert(x509, listed) < 0) {
    X509_free(listed);
    xmlSecKeyDataDestroy(x509);
    return nullptr;
  }
  if (xmlSecKeyAdoptData(key.get(), x509) < 0) {
    xmlSecKeyDataDestroy(x509);
    return nullptr;
  }
  return key;
}

// Elements under node (inclusive) in document order with that local name and
// namespace.
void CollectElements(xmlNode* node, std::string_view name, std::string_view ns,
                     std::vector<xmlNode*>& out) {
  for (xmlNode* n = node; n != nullptr; n = NextInSubtree(n, node)) {
    if (n->type == XML_ELEMENT_NODE && LocalName(n) == name && NamespaceOf(n) == ns) out.push_back(n);
  }
}

bool IsAncestorOrSelf(const xmlNode* ancestor, const xmlNode* node) {
  for (; node != nullptr; node = node->parent) {
    if (node == ancestor) return true;
  }
  return false;
}

// The attribute of node that vlfindElementById matched.
xmlAttr* IdAttribute(xmlNode* node, std::string_view id) {
  for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    if (attr->ns != nullptr || !SameText(reinterpret_cast<const char*>(attr->name), "id")) continue;
    XmlCharPtr value(xmlNodeListGetString(node->doc, attr->children, 1));
    if (value && SameText(reinterpret_cast<const char*>(value.get()), id)) return attr;
  }
  return nullptr;
}

// An ID a reference may name: no quotes, brackets, bars or white space, so
// that the digest's id() search reads it as exactly one ID.
bool IsPlainId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (c == '\'' || c == '"' || c == '(' || c == ')' || c == '|' || c == '[' || c == ']' ||
        static_cast<unsigned char>(c) <= ' ') {
      return false;
    }
  }
  return true;
}

// Resolves a same-document reference URI to the node its digest covers: ""
// and "#xpointer(/)" are the document element; "#x" and "#xpointer(id('x'))"
// the element with that ID (or, failing that, the element vlfindElementById
// finds, which is then registered under "x" so the digest is computed over
// it). Any other form (an XPointer expression of any other shape, several
// IDs) resolves to null and never verifies.
xmlNode* ResolveReference(xmlDoc* doc, const std::string& uri) {
  xmlNode* root = xmlDocGetRootElement(doc);
  if (uri.empty()) return root;
  if (uri[0] != '#') return nullptr;
  std::string id = uri.substr(1);
  if (id == "xpointer(/)") return root;
  if (id.rfind("xpointer(", 0) == 0) {
    constexpr std::string_view kOpen = "xpointer(id('";
    constexpr std::string_view kClose = "'))";
    if (id.size() <= kOpen.size() + kClose.size() || id.compare(0, kOpen.size(), kOpen) != 0 ||
        id.compare(id.size() - kClose.size(), kClose.size(), kClose) != 0) {
      return nullptr;
    }
    id = id.substr(kOpen.size(), id.size() - kOpen.size() - kClose.size());
  }
  if (!IsPlainId(id)) return nullptr;
  if (xmlAttr* attr = xmlGetID(doc, BAD_CAST id.c_str()); attr != nullptr) {
    return attr->type == XML_ATTRIBUTE_NODE ? attr->parent : nullptr;
  }
  xmlNode* found = vlfindElementById(root, id);
  if (found != nullptr) {
    xmlAttr* attr = IdAttribute(found, id);
    if (attr == nullptr || xmlAddID(nullptr, doc, BAD_CAST id.c_str(), attr) == nullptr) return nullptr;
  }
  return found;
}

// --- What one check may spend -------------------------------------------------

// A size for a document parsed from text of unknown length: the length of
// its text written out, every character that text must escape counted at
// its escaped length.
uint64_t TextSizeOf(xmlNode* root) {
  auto escaped = [](const xmlChar* text, const char* special) {
    uint64_t size = 0;
    if (text == nullptr) return size;
    const char* p = reinterpret_cast<const char*>(text);
    for (;;) {
      const size_t run = std::strcspn(p, special);
      size += run;
      p += run;
      if (*p == '\0') return size;
      size += 6;
      ++p;
    }
  };
  auto length = [](const xmlChar* text) { return text == nullptr ? 0 : std::strlen(reinterpret_cast<const char*>(text)); };
  auto qualified = [&](const xmlNs* ns, const xmlChar* name) {
    return length(name) + (ns != nullptr && ns->prefix != nullptr ? length(ns->prefix) + 1 : 0);
  };
  uint64_t size = 0;
  for (xmlNode* n = root; n != nullptr; n = NextInSubtree(n, root)) {
    switch (n->type) {
      case XML_ELEMENT_NODE:
        size += 2 * qualified(n->ns, n->name) + 5;
        for (const xmlNs* ns = n->nsDef; ns != nullptr; ns = ns->next) {
          size += length(ns->prefix) + escaped(ns->href, "&<\"") + 10;
        }
        for (const xmlAttr* attr = n->properties; attr != nullptr; attr = attr->next) {
          size += qualified(attr->ns, attr->name) + 4;
          for (const xmlNode* child = attr->children; child != nullptr; child = child->next) {
            size += escaped(child->content, "&<\"\t\n\r");
          }
        }
        break;
      case XML_TEXT_NODE:
        size += escaped(n->content, "&<>\r");
        break;
      default:
        size += length(n->name) + length(n->content) + 12;
        break;
    }
  }
  return size;
}

// The tree library's canonicalizer walks the whole document for each form it
// makes, whatever part of it is written, and keeps the namespaces it has met
// in lists it searches from end to end: each element costs it a fixed share
// of work, and each qualified name used or namespace declared on an element
// a search through what its ancestors used and declared. This is that work
// over the whole document, in steps of about one name compared.
uint64_t LibraryCanonicalWork(xmlNode* root) {
  constexpr uint64_t kPerElement = 64;
  struct Level {
    const xmlNode* element;
    uint64_t names;     // qualified names used on this element and its ancestors
    uint64_t declared;  // namespace declarations on this element and its ancestors
  };
  std::vector<Level> open;
  uint64_t work = 0;
  for (xmlNode* n = root; n != nullptr; n = NextInSubtree(n, root)) {
    if (n->type != XML_ELEMENT_NODE) continue;
    while (!open.empty() && open.back().element != n->parent) open.pop_back();
    uint64_t used = 1, declared = 0;
    for (const xmlAttr* attr = n->properties; attr != nullptr; attr = attr->next) ++used;
    for (const xmlNs* ns = n->nsDef; ns != nullptr; ns = ns->next) ++declared;
    const Level level{n, (open.empty() ? 0 : open.back().names) + used,
                      (open.empty() ? 0 : open.back().declared) + declared};
    work += kPerElement + (used + declared) * (level.names + level.declared);
    open.push_back(level);
  }
  return work;
}

// What the check of one document may spend: the canonical octets of every
// SignedInfo and reference together (kSignatureLimits), and the tree
// library's canonicalizer only on documents whose namespaces keep its work in
// proportion to their size. The first refusal is kept for the verdict.
class CheckBudget {
 public:
  // documentBytes: the size of the document's text; 0 has it estimated
  // (from the tree, when first needed).
  CheckBudget(xmlNode* root, uint64_t documentBytes) : root_(root), bytes_(documentBytes) {}

  // The streaming writer may take this document (asked of the document once).
  bool Streamable() {
    if (streamable_ < 0) streamable_ = DocumentCanonicalizable(root_) ? 1 : 0;
    return streamable_ == 1;
  }

  uint64_t OctetsLeft() {
    Size();
    return octetsLeft_;
  }

  // Counts octets written; false (and the refusal kept) once they pass the budget.
  bool Spend(uint64_t octets) {
    Size();
    if (octets > octetsLeft_) {
      octetsLeft_ = 0;
      Refuse("The canonical form of the signed content exceeds " + std::to_string(Budget()) +
             " bytes for a document of " + std::to_string(bytes_) + " bytes");
      return false;
    }
    octetsLeft_ -= octets;
    return true;
  }
  void Exhausted() { Spend(OctetsLeft() + 1); }

  // One pass of the tree library's canonicalizer over the document, which
  // writes about octets: false (and the refusal kept) when the document's
  // namespaces make such passes too costly, or the octets pass the budget.
  bool LibraryPass(uint64_t octets) {
    Size();
    if (libraryWork_ == UINT64_MAX) libraryWork_ = LibraryCanonicalWork(root_);
    const uint64_t allowed = kSignatureLimits.libraryWorkFloor + kSignatureLimits.libraryWorkPerDocumentByte * bytes_;
    if (libraryWork_ > allowed - std::min(allowed, libraryWorkSpent_)) {
      Refuse("The signed content declares and uses too many namespaces to be put into canonical form");
      return false;
    }
    libraryWorkSpent_ += libraryWork_;
    return Spend(octets);
  }

  void Refuse(const std::string& why) {
    if (refusal_.empty()) refusal_ = why;
  }
  const std::string& Refusal() const { return refusal_; }

 private:
  uint64_t Budget() const {
    return kSignatureLimits.canonicalFloor + kSignatureLimits.canonicalPerDocumentByte * bytes_;
  }

  void Size() {
    if (sized_) return;
    sized_ = true;
    if (bytes_ == 0) bytes_ = TextSizeOf(root_);
    octetsLeft_ = Budget();
  }

  xmlNode* root_;
  uint64_t bytes_ = 0;
  bool sized_ = false;
  uint64_t octetsLeft_ = 0;
  int streamable_ = -1;
  uint64_t libraryWork_ = UINT64_MAX;
  uint64_t libraryWorkSpent_ = 0;
  std::string refusal_;
};

// An output buffer for the tree library's canonicalizer that keeps what it
// is given within the check's budget: past it the write fails, and so does
// the canonicalization.
struct BudgetedOutput {
  CheckBudget* budget;
  std::string* out;
};

int WriteWithinBudget(void* context, const char* bytes, int length) {
  auto* output = static_cast<BudgetedOutput*>(context);
  if (length < 0 || !output->budget->Spend(static_cast<uint64_t>(length))) return -1;
  output->out->append(bytes, static_cast<size_t>(length));
  return length;
}

// --- SignatureValue ----------------------------------------------------------

int InSubtree(void* user, xmlNodePtr node, xmlNodePtr parent) {
  const xmlNode* root = static_cast<const xmlNode*>(user);
  const xmlNode* n = node;
  if (node == nullptr || node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE) {
    n = parent;
  }
  return IsAncestorOrSelf(root, n) ? 1 : 0;
}

// The canonical form of the subtree at top with the SignedInfo's algorithm
// (and inclusive prefixes), within the check's budget: by the streaming
// writer when it can write it, else by the tree library's canonicalizer.
bool Canonicalize(xmlDoc* doc, xmlNode* top, const std::string& algorithm,
                  const std::vector<std::string>& prefixes, CheckBudget& budget, std::string& out) {
  out.clear();
  if (algorithm == kExcC14N && prefixes.empty() && budget.Streamable() && SubtreeWritable(top)) {
    const uint64_t left = budget.OctetsLeft();
    if (!WriteExclusiveCanonical(top, [&out](std::string_view piece) { out.append(piece); }, left)) {
      budget.Exhausted();
      return false;
    }
    return budget.Spend(out.size());
  }
  int mode = 0;
  int comments = 0;
  if (algorithm == "http://www.w3.org/2001/10/xml-exc-c14n#") {
    mode = XML_C14N_EXCLUSIVE_1_0;
  } else if (algorithm == "http://www.w3.org/2001/10/xml-exc-c14n#WithComments") {
    mode = XML_C14N_EXCLUSIVE_1_0;
    comments = 1;
  } else if (algorithm == "http://www.w3.org/TR/2001/REC-xml-c14n-20010315") {
    mode = XML_C14N_1_0;
  } else if (algorithm == "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments") {
    mode = XML_C14N_1_0;
    comments = 1;
  } else if (algorithm == "http://www.w3.org/2006/12/xml-c14n11") {
    mode = XML_C14N_1_1;
  } else if (algorithm == "http://www.w3.org/2006/12/xml-c14n11#WithComments") {
    mode = XML_C14N_1_1;
    comments = 1;
  } else {
    return false;
  }
  if (!budget.LibraryPass(0)) return false;
  std::vector<xmlChar*> list;
  for (const auto& p : prefixes) list.push_back(const_cast<xmlChar*>(BAD_CAST p.c_str()));
  list.push_back(nullptr);
  BudgetedOutput output{&budget, &out};
  xmlOutputBufferPtr buffer = xmlOutputBufferCreateIO(WriteWithinBudget, nullptr, &output, nullptr);
  if (buffer == nullptr) return false;
  const int rc = xmlC14NExecute(doc, InSubtree, top, mode,
                                (mode == XML_C14N_EXCLUSIVE_1_0 && !prefixes.empty()) ? list.data() : nullptr,
                                comments, buffer);
  // Closing flushes what the buffer still holds, through the budget.
  const int closed = xmlOutputBufferClose(buffer);
  return rc >= 0 && closed >= 0;
}

const EVP_MD* RsaDigestFor(const std::string& method) {
  if (method == "http://www.w3.org/2000/09/xmldsig#rsa-sha1") return EVP_sha1();
  if (method == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha224") return EVP_sha224();
  if (method == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256") return EVP_sha256();
  if (method == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384") return EVP_sha384();
  if (method == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512") return EVP_sha512();
  return nullptr;
}

// Certificates the KeyInfo carries: X509Data/X509Certificate, or a WS-Security
// token reference to a BinarySecurityToken of this document.
std::vector<X509Ptr> KeyInfoCertificates(xmlDoc* doc, xmlNode* signature) {
  std::vector<X509Ptr> certs;
  xmlNode* keyInfo = ChildElement(signature, "KeyInfo", kDsigNs);
  if (keyInfo == nullptr) return certs;
  std::vector<xmlNode*> nodes;
  CollectElements(keyInfo, "X509Certificate", kDsigNs, nodes);
  for (xmlNode* node : nodes) {
    if (X509Ptr cert = CertificateFromBase64(NodeText(node)); cert) certs.push_back(std::move(cert));
  }
  std::vector<xmlNode*> refs;
  CollectElements(keyInfo, "Reference", kWsseNs, refs);
  for (xmlNode* ref : refs) {
    std::string uri = AttributeValue(ref, "URI");
    if (uri.size() < 2 || uri[0] != '#') continue;
    xmlAttr* attr = xmlGetID(doc, BAD_CAST uri.substr(1).c_str());
    if (attr == nullptr || attr->parent == nullptr) continue;
    if (X509Ptr cert = CertificateFromBase64(NodeText(attr->parent)); cert) {
      certs.push_back(std::move(cert));
    }
  }
  return certs;
}

// Checks the SignatureValue over the canonical SignedInfo with the key of a
// KeyInfo certificate. signer receives the certificate that verified (null
// when none did); others the remaining KeyInfo certificates.
bool CheckSignatureValue(xmlDoc* doc, xmlNode* signature, CheckBudget& budget, X509Ptr& signer,
                         std::vector<X509Ptr>& others) {
  std::vector<X509Ptr> certs = KeyInfoCertificates(doc, signature);
  signer.reset();
  others.clear();
  auto keepOthers = [&]() {
    for (auto& cert : certs) {
      if (cert) others.push_back(std::move(cert));
    }
  };
  xmlNode* signedInfo = ChildElement(signature, "SignedInfo", kDsigNs);
  xmlNode* valueNode = ChildElement(signature, "SignatureValue", kDsigNs);
  xmlNode* c14nNode = ChildElement(signedInfo, "CanonicalizationMethod", kDsigNs);
  xmlNode* methodNode = ChildElement(signedInfo, "SignatureMethod", kDsigNs);
  if (signedInfo == nullptr || valueNode == nullptr || c14nNode == nullptr || methodNode == nullptr) {
    keepOthers();
    return false;
  }
  const EVP_MD* md = RsaDigestFor(AttributeValue(methodNode, "Algorithm"));
  std::string value;
  // A value that does not decode, or no key that could check it, needs no canonical form.
  if (md == nullptr || !Base64Decode(NodeText(valueNode), value) || value.empty() || certs.empty()) {
    keepOthers();
    return false;
  }
  std::vector<std::string> prefixes;
  if (xmlNode* inclusive = ChildElement(c14nNode, "InclusiveNamespaces", kExcC14N)) {
    for (const auto& p : SplitString(AttributeValue(inclusive, "PrefixList"), ' ')) {
      if (!Trim(p).empty()) prefixes.push_back(Trim(p));
    }
  }
  std::string canonical;
  if (!Canonicalize(doc, signedInfo, AttributeValue(c14nNode, "Algorithm"), prefixes, budget, canonical)) {
    keepOthers();
    return false;
  }
  for (auto& cert : certs) {
    EVP_PKEY* pkey = X509_get0_pubkey(cert.get());
    if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) continue;
    EVPMDCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey) != 1) continue;
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                         reinterpret_cast<const unsigned char*>(canonical.data()),
                         canonical.size()) == 1) {
      signer = std::move(cert);
      keepOthers();
      return true;
    }
  }
  OpenSSLErrorText();  // clear the queue
  keepOthers();
  return false;
}

// --- References --------------------------------------------------------------

std::string DigestMethodName(const std::string& uri) {
  if (uri == "http://www.w3.org/2001/04/xmldsig-more#md5") return "MD5";
  if (uri == "http://www.w3.org/2000/09/xmldsig#sha1") return "SHA1";
  if (uri == "http://www.w3.org/2001/04/xmldsig-more#sha224") return "SHA 224";
  if (uri == "http://www.w3.org/2001/04/xmlenc#sha256") return "SHA 256";
  if (uri == "http://www.w3.org/2001/04/xmldsig-more#sha384") return "SHA 384";
  if (uri == "http://www.w3.org/2001/04/xmlenc#sha512") return "SHA 512";
  if (uri == "http://www.w3.org/2001/04/xmlenc#ripemd160") return "RIPEMD 160";
  return {};
}

// A verification context that lets references use only same-document URIs
// and the canonicalization, enveloped-signature and digest transforms (no
// XSLT, no XPath, nothing fetched).
XmlSecDSigCtxPtr NewReferenceContext(bool keepCanonical) {
  XmlSecDSigCtxPtr ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) return nullptr;
  ctx->operation = xmlSecTransformOperationVerify;
  if (keepCanonical) ctx->flags |= XMLSEC_DSIG_FLAGS_STORE_SIGNEDINFO_REFERENCES;
  ctx->enabledReferenceUris = static_cast<xmlSecTransformUriType>(
      xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument);
  const xmlSecTransformId allowed[] = {
      xmlSecTransformExclC14NId,     xmlSecTransformExclC14NWithCommentsId,
      xmlSecTransformInclC14NId,     xmlSecTransformInclC14NWithCommentsId,
      xmlSecTransformInclC14N11Id,   xmlSecTransformInclC14N11WithCommentsId,
      xmlSecTransformEnvelopedId,    xmlSecTransformXPointerId,
      xmlSecTransformSha1Id,         xmlSecTransformSha224Id,
      xmlSecTransformSha256Id,       xmlSecTransformSha384Id,
      xmlSecTransformSha512Id,       xmlSecTransformRipemd160Id,
  };
  for (xmlSecTransformId id : allowed) {
    if (xmlSecDSigCtxEnableReferenceTransform(ctx.get(), id) < 0) return nullptr;
  }
  return ctx;
}

const EVP_MD* DigestFor(const std::string& method) {
  if (method == "http://www.w3.org/2000/09/xmldsig#sha1") return EVP_sha1();
  if (method == "http://www.w3.org/2001/04/xmldsig-more#sha224") return EVP_sha224();
  if (method == "http://www.w3.org/2001/04/xmlenc#sha256") return EVP_sha256();
  if (method == "http://www.w3.org/2001/04/xmldsig-more#sha384") return EVP_sha384();
  if (method == "http://www.w3.org/2001/04/xmlenc#sha512") return EVP_sha512();
  return nullptr;
}

// Whether a reference has the usual form, "#id" with one exclusive
// canonicalization (no comments, no inclusive prefixes) and a SHA digest.
bool UsualReference(xmlNode* reference, const EVP_MD*& md) {
  md = nullptr;
  const std::string uri = AttributeValue(reference, "URI");
  if (uri.size() < 2 || uri[0] != '#' || uri.rfind("#xpointer(", 0) == 0) return false;
  xmlNode* transforms = ChildElement(reference, "Transforms", kDsigNs);
  int count = 0;
  for (xmlNode* t = transforms ? transforms->children : nullptr; t != nullptr; t = t->next) {
    if (t->type != XML_ELEMENT_NODE) continue;
    if (++count > 1 || LocalName(t) != "Transform" || NamespaceOf(t) != kDsigNs ||
        AttributeValue(t, "Algorithm") != kExcC14N) {
      return false;
    }
    for (xmlNode* inner = t->children; inner != nullptr; inner = inner->next) {
      if (inner->type == XML_ELEMENT_NODE) return false;
    }
  }
  if (count != 1) return false;
  md = DigestFor(AttributeValue(ChildElement(reference, "DigestMethod", kDsigNs), "Algorithm"));
  return md != nullptr;
}

// The digest of a reference of the usual form over target, computed by
// streaming the target's canonical octets through the digest within the
// check's budget. True when it matches DigestValue.
bool MatchesDigestDirectly(xmlNode* reference, const EVP_MD* md, const xmlNode* target, CheckBudget& budget,
                           TvlSignatureReference* keep) {
  std::string expected;
  if (!Base64Decode(NodeText(ChildElement(reference, "DigestValue", kDsigNs)), expected) ||
      expected.size() != static_cast<size_t>(EVP_MD_get_size(md))) {
    return false;
  }
  EVPMDCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  std::string octets;
  bool updated = true;
  uint64_t written = 0;
  const bool whole = WriteExclusiveCanonical(
      target,
      [&](std::string_view piece) {
        written += piece.size();
        updated = updated && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
        if (keep != nullptr) octets.append(piece);
      },
      budget.OctetsLeft());
  if (!whole) {
    budget.Exhausted();
    return false;
  }
  budget.Spend(written);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!updated || EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1 || size != expected.size() ||
      CRYPTO_memcmp(digest, expected.data(), size) != 0) {
    return false;
  }
  if (keep != nullptr) {
    auto* copy = static_cast<xmlChar*>(xmlMalloc(octets.size() + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, octets.data(), octets.size());
    copy[octets.size()] = '\0';
    keep->canonical.reset(copy);
    keep->canonicalSize = octets.size();
  }
  return true;
}

// Recomputes the reference's digest: one of the usual form that the streaming
// writer can take is decided by it alone; any other by the XML security
// library, when the check's budget allows a pass of the tree library's
// canonicalizer. With keep given, it receives the octets the digest was
// computed over.
bool CheckReferenceDigest(xmlSecDSigCtx* dsig, xmlNode* reference, xmlNode* target, CheckBudget& budget,
                          TvlSignatureReference* keep) {
  if (dsig == nullptr) return false;
  const EVP_MD* md = nullptr;
  if (UsualReference(reference, md) && budget.Streamable() && SubtreeWritable(target)) {
    return MatchesDigestDirectly(reference, md, target, budget, keep);
  }
  if (!budget.LibraryPass(TextSizeOf(target))) return false;
  XmlSecDSigRefCtxPtr ref(xmlSecDSigReferenceCtxCreate(dsig, xmlSecDSigReferenceOriginSignedInfo));
  if (!ref) return false;
  ResetXmlSecError();
  int rc = xmlSecDSigReferenceCtxProcessNode(ref.get(), reference);
  const bool valid = rc == 0 && ref->status == xmlSecDSigStatusSucceeded;
  if (valid && keep != nullptr) {
    xmlSecBufferPtr octets = xmlSecDSigReferenceCtxGetPreDigestBuffer(ref.get());
    if (octets == nullptr) return false;
    // The buffer's memory (the XML library's allocation) changes hands: a
    // payload's octets are not copied.
    keep->canonicalSize = xmlSecBufferGetSize(octets);
    keep->canonical.reset(octets->data);
    octets->data = nullptr;
    octets->size = 0;
    octets->maxSize = 0;
  }
  return valid;
}

std::string SignatureKinds(xmlDoc* doc, xmlNode* signature) {
  bool detached = false, enveloping = false, enveloped = false;
  xmlNode* signedInfo = ChildElement(signature, "SignedInfo", kDsigNs);
  for (xmlNode* ref = signedInfo ? signedInfo->children : nullptr; ref != nullptr; ref = ref->next) {
    if (ref->type != XML_ELEMENT_NODE || LocalName(ref) != "Reference") continue;
    xmlNode* target = ResolveReference(doc, AttributeValue(ref, "URI"));
    if (target == nullptr) continue;
    if (IsAncestorOrSelf(target, signature)) {
      enveloped = true;
    } else if (IsAncestorOrSelf(signature, target)) {
      enveloping = true;
    } else {
      detached = true;
    }
  }
  std::string kinds;
  if (detached) kinds += " xstDetached";
  if (enveloping) kinds += " xstEnveloping";
  if (enveloped) kinds += " xstEnveloped";
  return Trim(kinds);
}

constexpr const char* kEnvelopedSignature = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

bool IsCanonicalization(const std::string& algorithm) {
  static const char* const kCanonical[] = {
      "http://www.w3.org/2001/10/xml-exc-c14n#", "http://www.w3.org/2001/10/xml-exc-c14n#WithComments",
      "http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
      "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
      "http://www.w3.org/2006/12/xml-c14n11", "http://www.w3.org/2006/12/xml-c14n11#WithComments"};
  for (const char* c : kCanonical) {
    if (algorithm == c) return true;
  }
  return false;
}

// Fills in what the reference's transforms leave of its target: only
// canonicalization and the removal of an enveloped signature keep the
// element's content whole.
void DescribeTransforms(xmlNode* reference, TvlSignatureReference& out) {
  out.canonicalOnly = true;
  out.enveloped = false;
  xmlNode* transforms = ChildElement(reference, "Transforms", kDsigNs);
  for (xmlNode* t = transforms ? transforms->children : nullptr; t != nullptr; t = t->next) {
    if (t->type != XML_ELEMENT_NODE) continue;
    const std::string algorithm = AttributeValue(t, "Algorithm");
    if (algorithm == kEnvelopedSignature) {
      out.enveloped = true;
    } else if (!IsCanonicalization(algorithm)) {
      out.canonicalOnly = false;
    }
  }
}

size_t SecurityHeaderCount(xmlNode* envelope) {
  size_t count = 0;
  for (xmlNode* header = envelope->children; header != nullptr; header = header->next) {
    if (header->type != XML_ELEMENT_NODE || LocalName(header) != "Header") continue;
    for (xmlNode* block = header->children; block != nullptr; block = block->next) {
      if (block->type == XML_ELEMENT_NODE && LocalName(block) == "Security" &&
          NamespaceOf(block) == kWsseNs) {
        ++count;
      }
    }
  }
  return count;
}

}  // namespace

// ---------------------------------------------------------------------------

xmlNode* vlfindElementbyNodeNameNS(xmlNode* node, std::string_view name, std::string_view ns) {
  for (xmlNode* n = node; n != nullptr; n = NextInSubtree(n, node)) {
    if (n->type == XML_ELEMENT_NODE && LocalName(n) == name && (ns.empty() || NamespaceOf(n) == ns)) {
      return n;
    }
  }
  return nullptr;
}

xmlNode* vlfindElementById(xmlNode* node, std::string_view id) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return nullptr;
  for (xmlNode* n = node; n != nullptr; n = NextInSubtree(n, node)) {
    if (n->type == XML_ELEMENT_NODE && IdAttribute(n, id) != nullptr) return n;
  }
  return nullptr;
}

std::string SignXML(std::string_view document, X509* certificate, EVP_PKEY* privateKey,
                    const std::vector<std::string>& references) {
  std::string failure;
  XmlDocPtr doc = SignXMLDocument(document, certificate, privateKey, references, failure);
  if (!doc) return failure;
  return RemoveXMLDefNode(SerializeDocument(doc.get()));
}

namespace {

// SignXML's steps after the parse up to the signing: the checks of the
// certificate and key, the ids of the elements to sign and the signature
// template in place. The result list of a failure, or empty with signature
// set.
std::string PrepareSignature(xmlDoc* doc, X509* certificate, EVP_PKEY* privateKey,
                             const std::vector<std::string>& references, xmlNode*& signature) {
  TvlResultList result;
  result.Set("isSigned", "false");
  const std::string serial = getCertSerialNumber(certificate);
  if (privateKey != nullptr && X509_check_private_key(certificate, privateKey) != 1) {
    OpenSSLErrorText();
    result.Set("ERROR", "Specified Certificate (" + serial +
                            ") failed validity checks. It could be out of date or fraudulent");
    return result.Text();
  }
  if (privateKey == nullptr) {
    result.Set("ERROR", "Specified Certificate (" + serial + ") does not contain a private key.");
    return result.Text();
  }
  const std::string usage = getCertUsage(certificate);
  EVP_PKEY* publicKey = X509_get0_pubkey(certificate);
  // A key that cannot do RSA, or a certificate whose key usage allows neither
  // digital signatures nor non-repudiation, does not sign.
  if ((!usage.empty() && (publicKey == nullptr || EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_RSA)) ||
      !HasSigningKeyUsage(certificate)) {
    result.Set("ERROR", "Specified Certificate (" + serial +
                            ") cannot be used to sign.  Intended purpose: \"" + usage + "\"");
    return result.Text();
  }

  const ReferenceLine targetLine = ParseReferenceLine(references[0]);
  xmlNode* target = FindByLine(xmlDocGetRootElement(doc), targetLine);
  if (target == nullptr) {
    result.Set("ERROR", "Target Node " + targetLine.name + " not present in document.");
    return result.Text();
  }
  std::vector<std::pair<xmlNode*, std::string>> signedNodes;
  for (size_t i = 1; i < references.size(); ++i) {
    const ReferenceLine line = ParseReferenceLine(references[i]);
    xmlNode* node = FindByLine(xmlDocGetRootElement(doc), line);
    if (node == nullptr) {
      result.Set("ERROR", "Node " + line.name + " could not be found in the document");
      return result.Text();
    }
    signedNodes.emplace_back(node, LocalName(node) + "-" + getUniqueIdentifier());
  }

  signature = xmlSecTmplSignatureCreateNsPref(doc, xmlSecTransformExclC14NId, xmlSecTransformRsaSha1Id, nullptr,
                                              BAD_CAST "ds");
  if (signature == nullptr) {
    result.Set("ERROR", "Signing document produced internal error: " + LastXmlSecError().message);
    return result.Text();
  }
  if (IsBlankText(target->last)) {
    xmlAddPrevSibling(target->last, signature);
  } else {
    xmlAddChild(target, signature);
  }
  for (auto& [node, id] : signedNodes) {
    xmlAttr* attr = xmlSetProp(node, BAD_CAST "id", BAD_CAST id.c_str());
    if (xmlAttr* old = xmlGetID(doc, BAD_CAST id.c_str()); old == nullptr && attr != nullptr) {
      xmlAddID(nullptr, doc, BAD_CAST id.c_str(), attr);
    }
    const std::string uri = "#" + id;
    xmlNode* ref = xmlSecTmplSignatureAddReference(signature, xmlSecTransformSha1Id, nullptr,
                                                   BAD_CAST uri.c_str(), nullptr);
    if (ref == nullptr || xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NId) == nullptr) {
      result.Set("ERROR", "Signing document produced internal error: " + LastXmlSecError().message);
      return result.Text();
    }
  }
  xmlNode* keyInfo = xmlSecTmplSignatureEnsureKeyInfo(signature, nullptr);
  xmlNode* x509Data = keyInfo ? xmlSecTmplKeyInfoAddX509Data(keyInfo) : nullptr;
  if (x509Data == nullptr || xmlSecTmplX509DataAddCertificate(x509Data) == nullptr) {
    result.Set("ERROR", "Signing document produced internal error: " + LastXmlSecError().message);
    return result.Text();
  }
  return {};
}

// SignXML's steps after the parse: the document signed in place, or the
// result list of the failure.
std::string SignParsed(xmlDoc* doc, X509* certificate, EVP_PKEY* privateKey,
                       const std::vector<std::string>& references) {
  xmlNode* signature = nullptr;
  if (std::string failure = PrepareSignature(doc, certificate, privateKey, references, signature);
      !failure.empty()) {
    return failure;
  }
  TvlResultList result;
  result.Set("isSigned", "false");
  ResetXmlSecError();
  XmlSecDSigCtxPtr ctx(xmlSecDSigCtxCreate(nullptr));
  XmlSecKeyPtr key = MakeSigningKey(certificate, privateKey);
  if (!ctx || !key) {
    result.Set("ERROR", "Signing document produced internal error: " + LastXmlSecError().message);
    return result.Text();
  }
  ctx->signKey = key.release();  // the context owns it from here
  if (xmlSecDSigCtxSign(ctx.get(), signature) < 0) {
    result.Set("ERROR", "Signing document produced internal error: " + LastXmlSecError().message);
    OpenSSLErrorText();
    return result.Text();
  }
  return {};
}

// Base64 as the XML security library writes signature values and
// certificates: lines of 64 characters joined by LF.
std::string Base64Lines(std::string_view bytes) {
  const std::string flat = Base64Encode(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 64 + 1);
  for (size_t at = 0; at < flat.size(); at += 64) {
    if (at > 0) out += '\n';
    out.append(flat, at, 64);
  }
  return out;
}

void SetText(xmlNode* node, const std::string& text) {
  xmlNodeSetContentLen(node, BAD_CAST text.data(), static_cast<int>(text.size()));
}

// Signs a prepared template the way the library does (exclusive c14n, SHA-1
// reference digests, RSA-SHA1), with the text that produce writes standing
// in the digests for mark. The result list of a failure, or empty.
std::string SignTemplate(xmlDoc* doc, xmlNode* signature, X509* certificate, EVP_PKEY* privateKey,
                         std::string_view mark, const TextProducer& produce) {
  auto failed = [](const std::string& why) {
    return "isSigned=false\r\nERROR=Signing document produced internal error: " + why + "\r\n";
  };
  // The template names RSA-SHA1; any other key would sign something else under that name.
  if (privateKey == nullptr || EVP_PKEY_get_base_id(privateKey) != EVP_PKEY_RSA) {
    return failed("the private key is not an RSA key");
  }
  xmlNode* signedInfo = ChildElement(signature, "SignedInfo", kDsigNs);
  for (xmlNode* ref = signedInfo ? signedInfo->children : nullptr; ref != nullptr; ref = ref->next) {
    if (ref->type != XML_ELEMENT_NODE || LocalName(ref) != "Reference") continue;
    xmlNode* target = ResolveReference(doc, AttributeValue(ref, "URI"));
    xmlNode* digestValue = ChildElement(ref, "DigestValue", kDsigNs);
    if (target == nullptr || digestValue == nullptr || !CanWriteExclusiveCanonical(target)) {
      return failed("a reference could not be digested");
    }
    std::string canonical;
    WriteExclusiveCanonical(target, [&canonical](std::string_view piece) { canonical.append(piece); });
    EVPMDCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return failed(OpenSSLErrorText());
    bool updated = true;
    auto update = [&](std::string_view piece) {
      updated = updated && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
    };
    const size_t at = canonical.find(mark);
    if (at == std::string::npos) {
      update(canonical);
    } else {
      update(std::string_view(canonical).substr(0, at));
      produce(update);
      update(std::string_view(canonical).substr(at + mark.size()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!updated || EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return failed(OpenSSLErrorText());
    SetText(digestValue, Base64Lines(std::string_view(reinterpret_cast<const char*>(digest), size)));
  }
  xmlNode* value = ChildElement(signature, "SignatureValue", kDsigNs);
  xmlNode* certificateNode =
      ChildElement(ChildElement(ChildElement(signature, "KeyInfo", kDsigNs), "X509Data", kDsigNs), "X509Certificate",
                   kDsigNs);
  if (signedInfo == nullptr || value == nullptr || certificateNode == nullptr ||
      !CanWriteExclusiveCanonical(signedInfo)) {
    return failed("the signature template is incomplete");
  }
  std::string canonical;
  WriteExclusiveCanonical(signedInfo, [&canonical](std::string_view piece) { canonical.append(piece); });
  EVPMDCtxPtr ctx(EVP_MD_CTX_new());
  size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, privateKey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(canonical.data()),
                     canonical.size()) != 1) {
    return failed(OpenSSLErrorText());
  }
  std::string signatureBytes(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signatureBytes.data()), &size,
                     reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size()) != 1) {
    return failed(OpenSSLErrorText());
  }
  signatureBytes.resize(size);
  SetText(value, Base64Lines(signatureBytes));
  SetText(certificateNode, Base64Lines(CertificateToDER(certificate)) + "\n");
  return {};
}

}  // namespace

namespace {

// The steps every signing entry shares: the certificate and reference list
// checked, the document parsed, then signed in place by sign (which returns
// the failure's result list, or empty).
XmlDocPtr SignParsedWith(std::string_view document, X509* certificate, const std::vector<std::string>& references,
                         std::string& failure, const std::function<std::string(xmlDoc*)>& sign) {
  failure.clear();
  if (certificate == nullptr) {
    failure = "isSigned=false\r\nERROR=Signing certificate is not assigned";
    return nullptr;
  }
  if (references.empty()) throw std::out_of_range("List index out of bounds (0)");
  EnsureXmlSecurity();
  std::string parseError;
  XmlDocPtr doc = ParseXml(document, parseError);
  if (!doc) {
    TvlResultList result;
    result.Set("ERROR", "Faulty XML data caused error: " + parseError);
    failure = result.Text();
    return nullptr;
  }
  failure = sign(doc.get());
  if (!failure.empty()) return nullptr;
  return doc;
}

}  // namespace

XmlDocPtr SignXMLDocumentWithText(std::string_view document, std::string_view mark, const TextProducer& produce,
                                  X509* certificate, EVP_PKEY* privateKey,
                                  const std::vector<std::string>& references, std::string& failure) {
  return SignParsedWith(document, certificate, references, failure, [&](xmlDoc* doc) {
    xmlNode* signature = nullptr;
    std::string refusal = PrepareSignature(doc, certificate, privateKey, references, signature);
    if (refusal.empty()) refusal = SignTemplate(doc, signature, certificate, privateKey, mark, produce);
    return refusal;
  });
}

XmlDocPtr SignXMLDocument(std::string_view document, X509* certificate, EVP_PKEY* privateKey,
                          const std::vector<std::string>& references, std::string& failure) {
  return SignParsedWith(document, certificate, references, failure,
                        [&](xmlDoc* doc) { return SignParsed(doc, certificate, privateKey, references); });
}

bool ReferenceCovers(const TvlSignatureReference& reference, const xmlNode* node) {
  if (node == nullptr || !reference.valid || !reference.canonicalOnly || reference.target == nullptr) {
    return false;
  }
  if (!IsAncestorOrSelf(reference.target, node)) return false;
  // An enveloped signature inside the node leaves a part of it out of the digest.
  return !(reference.enveloped && IsAncestorOrSelf(node, reference.signature));
}

bool TvlSignatureCheck::Verified() const {
  if (!valueValid || !signer || references.empty()) return false;
  for (const auto& reference : references) {
    if (!reference.valid) return false;
  }
  return true;
}

bool TvlSignatureCheck::Covers(const xmlNode* node) const {
  if (!Verified()) return false;
  for (const auto& reference : references) {
    if (ReferenceCovers(reference, node)) return true;
  }
  return false;
}

const TvlSignatureCheck* TvlVerification::CoveringSignature(const xmlNode* node) const {
  for (const auto& signature : signatures) {
    if (signature.Covers(node)) return &signature;
  }
  return nullptr;
}

bool SignerChainsToTrust(const TvlSignatureCheck& signature, X509_STORE* trust) {
  if (!signature.signer || trust == nullptr) return false;
  X509StackPtr untrusted(sk_X509_new_null());
  if (!untrusted) return false;
  for (const auto& cert : signature.otherCertificates) {
    X509Ptr shared = ShareCertificate(cert.get());  // the stack frees its members
    if (!shared || sk_X509_push(untrusted.get(), shared.get()) <= 0) return false;
    shared.release();
  }
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), trust, signature.signer.get(), untrusted.get()) != 1) {
    OpenSSLErrorText();
    return false;
  }
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  OpenSSLErrorText();  // clear the queue
  return ok;
}

bool HasSigningKeyUsage(X509* certificate) {
  if (certificate == nullptr) return false;
  // Without a key usage extension every use is allowed.
  const uint32_t usage = X509_get_key_usage(certificate);
  ERR_clear_error();
  return (usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0;
}

namespace {

// The References of a signature's SignedInfo, in order.
std::vector<xmlNode*> ReferencesOf(xmlNode* signature) {
  std::vector<xmlNode*> references;
  xmlNode* signedInfo = ChildElement(signature, "SignedInfo", kDsigNs);
  for (xmlNode* ref = signedInfo ? signedInfo->children : nullptr; ref != nullptr; ref = ref->next) {
    if (ref->type == XML_ELEMENT_NODE && LocalName(ref) == "Reference" && NamespaceOf(ref) == kDsigNs) {
      references.push_back(ref);
    }
  }
  return references;
}

// Why the document asks more of the verifier than kSignatureLimits allow;
// empty when it does not.
std::string OverLimits(const std::vector<xmlNode*>& signatures) {
  if (signatures.size() > kSignatureLimits.signatures) {
    return "The document holds " + std::to_string(signatures.size()) + " signatures; at most " +
           std::to_string(kSignatureLimits.signatures) + " are checked";
  }
  for (xmlNode* signature : signatures) {
    const size_t references = ReferencesOf(signature).size();
    if (references > kSignatureLimits.referencesPerSignature) {
      return "A signature holds " + std::to_string(references) + " references; at most " +
             std::to_string(kSignatureLimits.referencesPerSignature) + " are checked";
    }
  }
  return {};
}

// What the verifier reports of one reference, before its digest is checked.
void DescribeReference(xmlDoc* doc, xmlNode* root, xmlNode* ref, xmlNode* signature, TvlSignatureReference& out) {
  out.uri = AttributeValue(ref, "URI");
  out.id = AttributeValue(ref, "Id");
  out.signature = signature;
  out.target = ResolveReference(doc, out.uri);
  xmlNode* reported = out.target != nullptr ? out.target : root;
  out.nodeName = LocalName(reported);
  out.nodeNamespace = NamespaceOf(reported);
  out.digestValue = Trim(NodeText(ChildElement(ref, "DigestValue", kDsigNs)));
  out.digestMethod = DigestMethodName(AttributeValue(ChildElement(ref, "DigestMethod", kDsigNs), "Algorithm"));
  out.transformAlgorithm.clear();
  if (xmlNode* transforms = ChildElement(ref, "Transforms", kDsigNs)) {
    if (xmlNode* first = ChildElement(transforms, "Transform", kDsigNs)) {
      out.transformAlgorithm = AttributeValue(first, "Algorithm");
    }
  }
  DescribeTransforms(ref, out);
}

// The reference's lines of the result list, under "SignatureReference[index].".
void ReportReference(TvlResultList& result, size_t index, const TvlSignatureReference& reference) {
  const std::string key = std::string(kReferenceTextPrefix) + std::to_string(index) + "]";
  result.Set(key + ".ID", reference.id);
  result.Set(key + ".URI", reference.uri);
  result.Set(key + ".DigestValue", reference.digestValue);
  result.Set(key + ".DigestAlternate", Base64toHEXString(reference.digestValue));
  result.Set(key + ".NodeName", reference.nodeName);
  result.Set(key + ".Namespace", reference.nodeNamespace);
  result.Set(key + ".DigestMethod", reference.digestMethod);
  result.Set(key + ".TransformAlgorithm", reference.transformAlgorithm);
  result.Set(key + ".isValid", !reference.checked ? "" : reference.valid ? "true" : "false");
}

}  // namespace

TvlVerification VerifySignatures(xmlDoc* doc, const xmlNode* keepCanonicalOf, uint64_t documentBytes) {
  EnsureXmlSecurity();
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr) throw std::runtime_error("The document has no document element");
  RegisterIds(doc);
  TvlVerification out;
  TvlResultList& result = out.lines;
  std::vector<xmlNode*> signatures;
  CollectElements(root, "Signature", kDsigNs, signatures);
  CheckBudget budget(root, documentBytes);
  out.isSigned = !signatures.empty();
  bool valuesValid = true;
  bool referencesValid = true;
  if (signatures.empty()) {
    result.Set("isSigned", "false");
    result.Set("ERROR", "SOAP message is not signed");
  } else {
    result.Set("isSigned", "true");
    result.Set("SecurityHeaderCount", std::to_string(SecurityHeaderCount(root)));
    result.Set("SignatureHandlerCount", std::to_string(signatures.size()));
    result.Set("SignatureValid", "true");
    // A document over the limits is refused before anything is put into canonical form.
    if (const std::string over = OverLimits(signatures); !over.empty()) {
      budget.Refuse(over);
      valuesValid = false;
      referencesValid = false;
      result.Set("SignatureValid", "false");
      signatures.clear();
    }
    XmlSecDSigCtxPtr dsig = signatures.empty() ? nullptr : NewReferenceContext(keepCanonicalOf != nullptr);
    size_t index = 0;
    // Every signature must hold: its SignatureValue and each of its references.
    // A signature whose value fails has none of its references digested.
    for (xmlNode* signature : signatures) {
      TvlSignatureCheck check;
      check.node = signature;
      xmlNode* signedInfo = ChildElement(signature, "SignedInfo", kDsigNs);
      const std::string method =
          AttributeValue(ChildElement(signedInfo, "SignatureMethod", kDsigNs), "Algorithm");
      result.Set("SignatureMethodType", ContainsText(method, "hmac") ? "xmlMAC" : "xmlSig");
      result.Set("SignatureType", SignatureKinds(doc, signature));
      check.valueValid = CheckSignatureValue(doc, signature, budget, check.signer, check.otherCertificates);
      if (!check.valueValid) {
        valuesValid = false;
        result.Set("SignatureValid", "false");
        if (!result.Has("ERROR")) result.Set("ERROR", "Signature Invalid");
      }
      const std::vector<xmlNode*> references = ReferencesOf(signature);
      for (xmlNode* ref : references) {
        TvlSignatureReference reference;
        DescribeReference(doc, root, ref, signature, reference);
        const bool keep = keepCanonicalOf != nullptr && reference.target == keepCanonicalOf;
        reference.checked = check.valueValid;
        reference.valid = check.valueValid && reference.target != nullptr &&
                          CheckReferenceDigest(dsig.get(), ref, reference.target, budget, keep ? &reference : nullptr);
        ReportReference(result, index, reference);
        if (!reference.valid) referencesValid = false;
        check.references.push_back(std::move(reference));
        ++index;
      }
      // A signature over nothing signs nothing.
      if (references.empty()) referencesValid = false;
      out.signatures.push_back(std::move(check));
    }
    result.Set("ReferencesValid", referencesValid ? "true" : "false");
  }
  out.signatureValid = out.isSigned && valuesValid;
  out.referencesValid = out.isSigned && referencesValid;

  if (signatures.empty() || !valuesValid || !referencesValid || result.Has("ERROR") ||
      !budget.Refusal().empty()) {
    out.valid = false;
    out.error = budget.Refusal().empty() ? "Message is not signed or has invalid references" : budget.Refusal();
    result.Set("isValid", "false");
    result.Set("ERROR", out.error);
  } else {
    X509* signer = out.signatures.back().signer.get();
    out.valid = true;
    result.Set("isValid", "true");
    result.Set("SignerCertificate.Subject", getCertSubject(signer));
    result.Set("SignerCertificate.Issuer", getCertIssuer(signer));
    result.Set("SignerCertificate.SerialNumber", getCertSerialNumber(signer));
    out.signer = ShareCertificate(signer);
  }
  out.text = result.Text();
  return out;
}

TvlVerification VerifySignatureDocument(xmlDoc* doc, uint64_t documentBytes) {
  xmlNode* envelope = xmlDocGetRootElement(doc);
  const std::string envelopeNs = NamespaceOf(envelope);
  if (envelope == nullptr || LocalName(envelope) != "Envelope" ||
      (envelopeNs != NS_SOAP12_ENV && envelopeNs != NS_SOAP11_ENV)) {
    throw std::runtime_error("The document is not a SOAP message: its document element is \"" +
                             LocalName(envelope) + "\", not a SOAP Envelope");
  }
  return VerifySignatures(doc, nullptr, documentBytes);
}

std::string VerifySignature(std::string_view envelope, X509Ptr* signerCertificate) {
  EnsureXmlSecurity();
  std::string parseError;
  XmlDocPtr doc = ParseXml(envelope, parseError);
  if (!doc) throw std::runtime_error(parseError);
  TvlVerification verification = VerifySignatureDocument(doc.get(), envelope.size());
  if (signerCertificate != nullptr && verification.signer) {
    // DER out, DER in: the caller's copy is independent of the document.
    *signerCertificate = CertificateFromDER(CertificateToDER(verification.signer.get()));
  }
  return verification.text;
}

}  // namespace velora
