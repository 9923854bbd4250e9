// XML signature: SignXML, VerifySignature and the DOM searches they use.
#include <libxml/c14n.h>
#include <libxml/xmlIO.h>
#include <openssl/evp.h>
#include <xmlsec/crypto.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/openssl/x509.h>
#include <xmlsec/templates.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <stdexcept>

#include "common/common.h"
#include "common/constants.h"
#include "pki/certinfo.h"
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

// Elements of the document in document order with that local name and namespace.
void CollectElements(xmlNode* node, std::string_view name, std::string_view ns,
                     std::vector<xmlNode*>& out) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (LocalName(node) == name && NamespaceOf(node) == ns) out.push_back(node);
    CollectElements(node->children, name, ns, out);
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

// Resolves a same-document reference URI the way the verifier reports it:
// "" is the document element, "#x" the element with that ID (or, failing that,
// the element vlfindElementById finds, which is then registered under "x" so
// the digest is computed over it). Anything else resolves to null.
xmlNode* ResolveReference(xmlDoc* doc, const std::string& uri) {
  xmlNode* root = xmlDocGetRootElement(doc);
  if (uri.empty()) return root;
  if (uri[0] != '#') return nullptr;
  std::string id = uri.substr(1);
  if (StartsText(id, "xpointer(")) {
    if (id == "xpointer(/)") return root;
    std::string inner = lop(id, "id('", "')");
    if (inner.empty()) return nullptr;
    id = inner;
  }
  if (xmlAttr* attr = xmlGetID(doc, BAD_CAST id.c_str()); attr != nullptr) return attr->parent;
  xmlNode* found = vlfindElementById(root, id);
  if (found != nullptr) {
    if (xmlAttr* attr = IdAttribute(found, id); attr != nullptr) {
      xmlAddID(nullptr, doc, BAD_CAST id.c_str(), attr);
    }
  }
  return found;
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

bool Canonicalize(xmlDoc* doc, xmlNode* root, const std::string& algorithm,
                  const std::vector<std::string>& prefixes, std::string& out) {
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
  std::vector<xmlChar*> list;
  for (const auto& p : prefixes) list.push_back(const_cast<xmlChar*>(BAD_CAST p.c_str()));
  list.push_back(nullptr);
  xmlOutputBufferPtr buffer = xmlAllocOutputBuffer(nullptr);
  if (buffer == nullptr) return false;
  int rc = xmlC14NExecute(doc, InSubtree, root, mode,
                          (mode == XML_C14N_EXCLUSIVE_1_0 && !prefixes.empty()) ? list.data() : nullptr,
                          comments, buffer);
  if (rc >= 0) {
    out.assign(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buffer)),
               xmlOutputBufferGetSize(buffer));
  }
  xmlOutputBufferClose(buffer);
  return rc >= 0;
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
  CollectElements(keyInfo->children, "X509Certificate", kDsigNs, nodes);
  for (xmlNode* node : nodes) {
    if (X509Ptr cert = CertificateFromBase64(NodeText(node)); cert) certs.push_back(std::move(cert));
  }
  std::vector<xmlNode*> refs;
  CollectElements(keyInfo->children, "Reference", kWsseNs, refs);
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

// Checks the SignatureValue over the canonical SignedInfo with the key of the
// KeyInfo certificate. signer receives the certificate that verified (or, when
// none did, the first one offered).
bool CheckSignatureValue(xmlDoc* doc, xmlNode* signature, X509Ptr& signer) {
  std::vector<X509Ptr> certs = KeyInfoCertificates(doc, signature);
  if (!certs.empty()) signer = ShareCertificate(certs.front().get());
  xmlNode* signedInfo = ChildElement(signature, "SignedInfo", kDsigNs);
  xmlNode* valueNode = ChildElement(signature, "SignatureValue", kDsigNs);
  xmlNode* c14nNode = ChildElement(signedInfo, "CanonicalizationMethod", kDsigNs);
  xmlNode* methodNode = ChildElement(signedInfo, "SignatureMethod", kDsigNs);
  if (signedInfo == nullptr || valueNode == nullptr || c14nNode == nullptr || methodNode == nullptr) {
    return false;
  }
  const EVP_MD* md = RsaDigestFor(AttributeValue(methodNode, "Algorithm"));
  if (md == nullptr) return false;
  std::vector<std::string> prefixes;
  if (xmlNode* inclusive = ChildElement(c14nNode, "InclusiveNamespaces", kExcC14N)) {
    for (const auto& p : SplitString(AttributeValue(inclusive, "PrefixList"), ' ')) {
      if (!Trim(p).empty()) prefixes.push_back(Trim(p));
    }
  }
  std::string canonical;
  if (!Canonicalize(doc, signedInfo, AttributeValue(c14nNode, "Algorithm"), prefixes, canonical)) {
    return false;
  }
  std::string value;
  if (!Base64Decode(NodeText(valueNode), value) || value.empty()) return false;
  for (auto& cert : certs) {
    EVP_PKEY* pkey = X509_get0_pubkey(cert.get());
    if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) continue;
    EVPMDCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey) != 1) continue;
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                         reinterpret_cast<const unsigned char*>(canonical.data()),
                         canonical.size()) == 1) {
      signer = std::move(cert);
      return true;
    }
  }
  OpenSSLErrorText();  // clear the queue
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
XmlSecDSigCtxPtr NewReferenceContext() {
  XmlSecDSigCtxPtr ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) return nullptr;
  ctx->operation = xmlSecTransformOperationVerify;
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

bool CheckReferenceDigest(xmlSecDSigCtx* dsig, xmlNode* reference) {
  if (dsig == nullptr) return false;
  XmlSecDSigRefCtxPtr ref(xmlSecDSigReferenceCtxCreate(dsig, xmlSecDSigReferenceOriginSignedInfo));
  if (!ref) return false;
  ResetXmlSecError();
  int rc = xmlSecDSigReferenceCtxProcessNode(ref.get(), reference);
  return rc == 0 && ref->status == xmlSecDSigStatusSucceeded;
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

bool CoversWholeElement(xmlNode* reference, xmlNode* target, xmlNode* signature) {
  static const char* const kCanonical[] = {
      "http://www.w3.org/2001/10/xml-exc-c14n#", "http://www.w3.org/2001/10/xml-exc-c14n#WithComments",
      "http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
      "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
      "http://www.w3.org/2006/12/xml-c14n11", "http://www.w3.org/2006/12/xml-c14n11#WithComments"};
  if (target == nullptr) return false;
  xmlNode* transforms = ChildElement(reference, "Transforms", kDsigNs);
  for (xmlNode* t = transforms ? transforms->children : nullptr; t != nullptr; t = t->next) {
    if (t->type != XML_ELEMENT_NODE) continue;
    const std::string algorithm = AttributeValue(t, "Algorithm");
    if (algorithm == "http://www.w3.org/2000/09/xmldsig#enveloped-signature") {
      if (IsAncestorOrSelf(target, signature)) return false;
      continue;
    }
    bool canonical = false;
    for (const char* c : kCanonical) canonical = canonical || algorithm == c;
    if (!canonical) return false;
  }
  return true;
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
  if (node == nullptr) return nullptr;
  if (node->type == XML_ELEMENT_NODE && LocalName(node) == name &&
      (ns.empty() || NamespaceOf(node) == ns)) {
    return node;
  }
  if (node->type != XML_ELEMENT_NODE && node->type != XML_DOCUMENT_NODE) return nullptr;
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (xmlNode* found = vlfindElementbyNodeNameNS(child, name, ns)) return found;
  }
  return nullptr;
}

xmlNode* vlfindElementById(xmlNode* node, std::string_view id) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return nullptr;
  if (IdAttribute(node, id) != nullptr) return node;
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (xmlNode* found = vlfindElementById(child, id)) return found;
  }
  return nullptr;
}

std::string SignXML(std::string_view document, X509* certificate, EVP_PKEY* privateKey,
                    const std::vector<std::string>& references) {
  if (certificate == nullptr) return "isSigned=false\r\nERROR=Signing certificate is not assigned";
  if (references.empty()) throw std::out_of_range("List index out of bounds (0)");
  EnsureXmlSecurity();
  TvlResultList result;
  std::string parseError;
  XmlDocPtr doc = ParseXml(document, parseError);
  if (!doc) {
    result.Set("ERROR", "Faulty XML data caused error: " + parseError);
    return result.Text();
  }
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
  if (!usage.empty() && (publicKey == nullptr || EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_RSA)) {
    result.Set("ERROR", "Specified Certificate (" + serial +
                            ") cannot be used to sign.  Intended purpose: \"" + usage + "\"");
    return result.Text();
  }

  const ReferenceLine targetLine = ParseReferenceLine(references[0]);
  xmlNode* target = FindByLine(xmlDocGetRootElement(doc.get()), targetLine);
  if (target == nullptr) {
    result.Set("ERROR", "Target Node " + targetLine.name + " not present in document.");
    return result.Text();
  }
  std::vector<std::pair<xmlNode*, std::string>> signedNodes;
  for (size_t i = 1; i < references.size(); ++i) {
    const ReferenceLine line = ParseReferenceLine(references[i]);
    xmlNode* node = FindByLine(xmlDocGetRootElement(doc.get()), line);
    if (node == nullptr) {
      result.Set("ERROR", "Node " + line.name + " could not be found in the document");
      return result.Text();
    }
    signedNodes.emplace_back(node, LocalName(node) + "-" + getUniqueIdentifier());
  }

  xmlNode* signature = xmlSecTmplSignatureCreateNsPref(
      doc.get(), xmlSecTransformExclC14NId, xmlSecTransformRsaSha1Id, nullptr, BAD_CAST "ds");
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
    if (xmlAttr* old = xmlGetID(doc.get(), BAD_CAST id.c_str()); old == nullptr && attr != nullptr) {
      xmlAddID(nullptr, doc.get(), BAD_CAST id.c_str(), attr);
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
  return RemoveXMLDefNode(SerializeDocument(doc.get()));
}

TvlVerification VerifySignatureDocument(xmlDoc* doc) {
  EnsureXmlSecurity();
  xmlNode* envelope = xmlDocGetRootElement(doc);
  const std::string envelopeNs = NamespaceOf(envelope);
  if (envelope == nullptr || LocalName(envelope) != "Envelope" ||
      (envelopeNs != NS_SOAP12_ENV && envelopeNs != NS_SOAP11_ENV)) {
    throw std::runtime_error("The document is not a SOAP message: its document element is \"" +
                             LocalName(envelope) + "\", not a SOAP Envelope");
  }
  RegisterIds(doc);
  TvlVerification out;
  TvlResultList result;
  std::vector<xmlNode*> signatures;
  CollectElements(envelope, "Signature", kDsigNs, signatures);
  X509Ptr signer;
  if (signatures.empty()) {
    result.Set("isSigned", "false");
    result.Set("ERROR", "SOAP message is not signed");
  } else {
    result.Set("isSigned", "true");
    result.Set("SecurityHeaderCount", std::to_string(SecurityHeaderCount(envelope)));
    result.Set("SignatureHandlerCount", std::to_string(signatures.size()));
    result.Set("SignatureValid", "true");
    for (xmlNode* signature : signatures) {
      xmlNode* signedInfo = ChildElement(signature, "SignedInfo", kDsigNs);
      const std::string method =
          AttributeValue(ChildElement(signedInfo, "SignatureMethod", kDsigNs), "Algorithm");
      result.Set("SignatureMethodType", ContainsText(method, "hmac") ? "xmlMAC" : "xmlSig");
      result.Set("SignatureType", SignatureKinds(doc, signature));
      signer.reset();
      const bool valid = CheckSignatureValue(doc, signature, signer);
      result.Set("SignatureValid", valid ? "true" : "false");
      if (!valid && !result.Has("ERROR")) result.Set("ERROR", "Signature Invalid");
    }

    result.Set("ReferencesValid", "true");
    xmlNode* last = signatures.back();
    XmlSecDSigCtxPtr dsig = NewReferenceContext();
    xmlNode* signedInfo = ChildElement(last, "SignedInfo", kDsigNs);
    int index = 0;
    for (xmlNode* ref = signedInfo ? signedInfo->children : nullptr; ref != nullptr; ref = ref->next) {
      if (ref->type != XML_ELEMENT_NODE || LocalName(ref) != "Reference" ||
          NamespaceOf(ref) != kDsigNs) {
        continue;
      }
      const std::string key = std::string(kReferenceTextPrefix) + std::to_string(index) + "]";
      const std::string uri = AttributeValue(ref, "URI");
      xmlNode* target = ResolveReference(doc, uri);
      xmlNode* reported = target != nullptr ? target : xmlDocGetRootElement(doc);
      const std::string digest = Trim(NodeText(ChildElement(ref, "DigestValue", kDsigNs)));
      result.Set(key + ".ID", AttributeValue(ref, "Id"));
      result.Set(key + ".URI", uri);
      result.Set(key + ".DigestValue", digest);
      result.Set(key + ".DigestAlternate", Base64toHEXString(digest));
      result.Set(key + ".NodeName", LocalName(reported));
      result.Set(key + ".Namespace", NamespaceOf(reported));
      result.Set(key + ".DigestMethod",
                 DigestMethodName(AttributeValue(ChildElement(ref, "DigestMethod", kDsigNs), "Algorithm")));
      if (xmlNode* transforms = ChildElement(ref, "Transforms", kDsigNs)) {
        if (xmlNode* first = ChildElement(transforms, "Transform", kDsigNs)) {
          result.Set(key + ".TransformAlgorithm", AttributeValue(first, "Algorithm"));
        }
      }
      const bool valid = target != nullptr && CheckReferenceDigest(dsig.get(), ref);
      result.Set(key + ".isValid", valid ? "true" : "false");
      out.references.push_back({uri, target, valid, CoversWholeElement(ref, target, last)});
      ++index;
    }
  }

  if (result.Get("ReferencesValid") != "true" || result.Get("SignatureValid") != "true") {
    result.Set("isValid", "false");
    result.Set("ERROR", "Message is not signed or has invalid references");
  } else {
    result.Set("isValid", "true");
    result.Set("SignerCertificate.Subject", getCertSubject(signer.get()));
    result.Set("SignerCertificate.Issuer", getCertIssuer(signer.get()));
    result.Set("SignerCertificate.SerialNumber", getCertSerialNumber(signer.get()));
    out.signer = std::move(signer);
  }
  out.text = result.Text();
  return out;
}

std::string VerifySignature(std::string_view envelope, X509Ptr* signerCertificate) {
  EnsureXmlSecurity();
  std::string parseError;
  XmlDocPtr doc = ParseXml(envelope, parseError);
  if (!doc) throw std::runtime_error(parseError);
  TvlVerification verification = VerifySignatureDocument(doc.get());
  if (signerCertificate != nullptr && verification.signer) {
    // DER out, DER in: the caller's copy is independent of the document.
    *signerCertificate = CertificateFromDER(CertificateToDER(verification.signer.get()));
  }
  return verification.text;
}

}  // namespace velora
