/*
 * Checks an incoming SOAP 1.2 envelope and turns each rejection into a SOAP fault text.
 * ValidateSoapDocument runs the checks in a fixed order: envelope and namespaces, WS-Addressing
 * Action, MessageID and To headers, the action's entry in the interfaces store (which gives the
 * message number), and mustUnderstand header blocks. When a signature is required it then checks
 * the signature algorithms, the verification results, which signature covers the Body, and the
 * signer certificate and its chain. A FaultBuilder per call holds the fault template, filled in as
 * the Action and message id become known, and writes each rejection reason into the caller's
 * response message. vlInterfaces gives the shared store used by the convenience overloads.
 */
#include "soap/validation.h"

#include <openssl/pem.h>

#include <atomic>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/common.h"
#include "common/constants.h"
#include "pki/certinfo.h"
#include "pki/ossl.h"
#include "pki/truststore.h"
#include "security/security.h"
#include "soap/faults.h"
#include "soap/templates.h"
#include "xml/xmldoc.h"
#include "xml/xmlutils.h"

namespace velora {

// Double-checked creation: once the store is published, the acquire load returns it without
// locking. The mutex lets only one thread construct it, and the relaxed reload under the lock is
// enough because the mutex orders it after any earlier publication.
const TSOAPMessageInterface* vlInterfaces() {
  static std::mutex creation;  // guards the creation of `shared`
  static std::unique_ptr<TSOAPMessageInterface> owner;
  static std::atomic<const TSOAPMessageInterface*> shared{nullptr};
  if (const TSOAPMessageInterface* ready = shared.load(std::memory_order_acquire)) return ready;
  std::lock_guard<std::mutex> lock(creation);
  if (const TSOAPMessageInterface* ready = shared.load(std::memory_order_relaxed)) return ready;
  try {
    // If construction throws, make_unique throws before the assignment, so owner keeps its earlier
    // value and shared stays null.
    owner = std::make_unique<TSOAPMessageInterface>(defaultInterfaceFile());
  } catch (const std::exception&) {
    return nullptr;  // unreadable: the configuration checks are skipped, and tried again next time
  }
  // This release store pairs with the acquire load above, so a thread that sees the pointer also
  // sees the fully constructed store.
  shared.store(owner.get(), std::memory_order_release);
  return owner.get();
}

// ---------------------------------------------------------------------------
// mustUnderstand headers

namespace {

// The signature profile accepts only exclusive canonicalisation and RSA-SHA1; kSha1 appears only
// in fault text, as the minimum digest.
constexpr std::string_view kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
constexpr std::string_view kExcC14N = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr std::string_view kRsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr std::string_view kSha1 = "http://www.w3.org/2000/09/xmldsig#sha1";

// A header block that carries mustUnderstand.
struct MustUnderstandEntry {
  // Kept so blocks can be skipped by node identity, for example the Action and To headers the
  // validator reads itself.
  const xmlNode* node = nullptr;
  std::string localName;
  std::string ns;
  // Holds the block's text, and stays empty when the block has child elements.
  std::string value;
  bool hasChildElements = false;

  // For example, localName "Foo" with namespace "urn:x" and value "1" gives Name "Foo urn:x" and
  // Line "Foo urn:x=1": the name=value line that getMustUnderstand emits and CheckMustUnderstand
  // reads back.
  std::string Name() const { return localName + " " + ns; }
  std::string Line() const { return Name() + "=" + value; }
};

// Only element children count; text and comments inside the block do not.
bool HasChildElements(const xmlNode* node) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) return true;
  }
  return false;
}

// True when the element carries mustUnderstand set to true ("true" or "1",
// blanks around it allowed); "false" and "0" ask for nothing.
bool CarriesMustUnderstand(const xmlNode* element) {
  // Only a namespaced attribute in the SOAP 1.2 envelope namespace counts, so an unprefixed
  // mustUnderstand is ignored; the first such attribute decides.
  for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    if (attr->ns != nullptr && SameText(XmlString(attr->name), "mustUnderstand") &&
        SameText(XmlString(attr->ns->href), NS_SOAP12_ENV)) {
      // With inLine set to 1, xmlNodeListGetString joins the attribute's text and entity children
      // into one string.
      XmlCharPtr value(xmlNodeListGetString(element->doc, attr->children, 1));
      const std::string flag = Trim(XmlString(value.get()));
      return flag == "true" || flag == "1";
    }
  }
  return false;
}

// Walks top and all of its descendants in document order, so a block nested at any depth is
// collected, not only direct children of env:Header.
void CollectMustUnderstand(const xmlNode* top, std::vector<MustUnderstandEntry>& out) {
  if (top == nullptr || top->type != XML_ELEMENT_NODE) return;
  auto* start = const_cast<xmlNode*>(top);
  for (xmlNode* node = start; node != nullptr; node = NextInSubtree(node, start)) {
    if (node->type != XML_ELEMENT_NODE || !CarriesMustUnderstand(node)) continue;
    MustUnderstandEntry entry{node, ExtractNodeName(node), NodeNamespaceURI(node), {}, HasChildElements(node)};
    // Text is read only for leaf blocks, since a block with children is refused anyway.
    if (!entry.hasChildElements) entry.value = NodeText(node);
    out.push_back(std::move(entry));
  }
}

// The first UNDERSTOOOD_MESSAGES line whose name matches decides; later lines with the same name
// are never consulted. A listed value of "*" accepts any value, and a name with no line is not
// understood.
bool Understood(std::string_view name, std::string_view value) {
  for (const std::string& line : UNDERSTOOOD_MESSAGES) {
    if (!SameText(NameOf(line), name)) continue;
    const std::string listed = ValueOf(line);
    return listed == "*" || SameText(listed, value);
  }
  return false;
}

}  // namespace

// Returns one CRLF-terminated line per block, or an empty string when none carries the flag. The
// first block with child elements throws, and lines already built are dropped.
std::string getMustUnderstand(xmlNode* Node) {
  std::vector<MustUnderstandEntry> entries;
  CollectMustUnderstand(Node, entries);
  std::string lines;
  for (const MustUnderstandEntry& entry : entries) {
    if (entry.hasChildElements) {
      throw std::runtime_error("The mustUnderstand header block " + entry.Name() +
                               " has child elements: its text cannot be read");
    }
    lines += entry.Line() + "\r\n";
  }
  return lines;
}

// Returns the first line that is not understood, or an empty string when every line is understood
// or the list is empty.
std::string CheckMustUnderstand(const std::vector<std::string>& AmustUnderstandList) {
  for (const std::string& line : AmustUnderstandList) {
    if (!Understood(NameOf(line), ValueOf(line))) return line;
  }
  return {};
}

// ---------------------------------------------------------------------------
// The validator

namespace {

// xmlIsBlankNode is true for a text node that holds only white space.
bool IsBlankText(const xmlNode* node) {
  return node->type == XML_TEXT_NODE && xmlIsBlankNode(const_cast<xmlNode*>(node)) != 0;
}

// The first child that is not white space between elements.
const xmlNode* FirstChild(const xmlNode* node) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (!IsBlankText(child)) return child;
  }
  return nullptr;
}

// Each line is compared up to its last "=", so a URI that itself contains "=" still matches whole;
// a line with no "=" is compared whole.
bool DeclaresNamespace(xmlNode* node, std::string_view uri) {
  for (const std::string& line : SplitLines(vlUTILS.vlIterateNameSpaces(node))) {
    if (std::string_view(line).substr(0, line.rfind('=')) == uri) return true;
  }
  return false;
}

std::string AttributeValue(const xmlNode* node, const char* name) {
  XmlCharPtr value(xmlGetNoNsProp(node, BAD_CAST name));
  return XmlString(value.get());
}

// Gives PEM text with CRLF between lines and no line break after the last. When writing fails,
// OpenSSLErrorText is called, its text is dropped, and the result is empty.
std::string CertificatePEM(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    OpenSSLErrorText();
    return {};
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::string pem;
  for (const std::string& line : SplitLines(std::string_view(data, static_cast<size_t>(size)))) {
    if (!pem.empty()) pem += "\r\n";
    pem += line;
  }
  return pem;
}

// Builds the faults of one request: the base template carries the action's
// fault Action and, once known, the request's message id.
class FaultBuilder {
 public:
  // Keeps a reference to the caller's response message, so the builder must not outlive it; every
  // fault method first overwrites that message with its reason.
  FaultBuilder(std::string_view url, std::string& responseMsg) : url_(url), responseMsg_(responseMsg) {}

  // ReplaceFirst fills only the first placeholder and removes it, so a later call finds nothing to
  // replace. TemplateValue keeps a header value from adding lines or columns to the template.
  void SetAction(std::string_view faultAction) {
    ReplaceFirst(template_, "<#wsa:Action>", TemplateValue(faultAction));
  }
  void SetRelatesTo(std::string_view messageId) {
    ReplaceFirst(template_, "<#wsa:RelatesTo>", TemplateValue(messageId));
  }

  // A fault on the built-in envelope with every placeholder unfilled.
  std::string Plain(std::string_view text) {
    responseMsg_ = text;
    return ReturnTextFault(sfcSender, sectNone, text, url_, CURRENT_SOAP_ROLE);
  }
  // Names the request URL as the fault node; BaseAt lets the caller name another node, such as
  // "MessageID".
  std::string Base(StandardErrorCodeType type, std::string_view text,
                   TSOAP_FAULT_CODES code = sfcSender) {
    return BaseAt(type, text, url_, code);
  }
  std::string BaseAt(StandardErrorCodeType type, std::string_view text, std::string_view node,
                     TSOAP_FAULT_CODES code = sfcSender) {
    responseMsg_ = text;
    return ReturnTextFault(template_, code, type, text, node, CURRENT_SOAP_ROLE);
  }
  // The response message gets the full name=value line, while the fault names only the block.
  std::string MustUnderstand(const MustUnderstandEntry& entry) {
    responseMsg_ = entry.Line();
    // The fault names the header block by its name and namespace only.
    return ReturnTextFault(template_, sfcMustUnderstand, sectNone, entry.Name(), url_,
                           CURRENT_SOAP_ROLE);
  }

 private:
  std::string url_;
  std::string& responseMsg_;
  // Each builder starts from its own copy of the base envelope, so values filled in for one
  // request never reach another.
  std::string template_{BASE_SMD_SOAP_ENVELOPE};
};

// The first mustUnderstand header block that this node does not accept: the
// WS-Addressing Action and To header blocks are processed by the validator
// itself; a block whose content is more than text is never accepted.
std::optional<MustUnderstandEntry> NotUnderstoodHeader(const xmlNode* root, const xmlNode* action,
                                                       const xmlNode* to) {
  // Scans the whole root in document order, not only env:Header, and returns the first block that
  // fails.
  std::vector<MustUnderstandEntry> entries;
  CollectMustUnderstand(root, entries);
  for (const MustUnderstandEntry& entry : entries) {
    // Comparison is by node identity: only the exact Action and To nodes read by
    // ReadAddressingHeaders are exempt, so a second copy elsewhere with mustUnderstand is judged
    // like any other block.
    if (entry.node == action || entry.node == to) continue;
    if (entry.hasChildElements || !Understood(entry.Name(), entry.value)) return entry;
  }
  return std::nullopt;
}

// The WS-Addressing header blocks the validator reads, each only as a direct
// child of the envelope's env:Header.
struct AddressingHeaders {
  // Every match is kept so that duplicates can be refused instead of being silently ignored.
  std::vector<xmlNode*> action, messageId, to;
};

AddressingHeaders ReadAddressingHeaders(xmlNode* envelope) {
  AddressingHeaders headers;
  // Every env:Header child of the envelope is scanned, so blocks spread over two Header elements
  // are combined and counted together as duplicates.
  for (xmlNode* header = envelope->children; header != nullptr; header = header->next) {
    if (header->type != XML_ELEMENT_NODE || ExtractNodeName(header) != "Header" ||
        NodeNamespaceURI(header) != NS_SOAP12_ENV) {
      continue;
    }
    for (xmlNode* block = header->children; block != nullptr; block = block->next) {
      // Blocks in other namespaces, and WS-Addressing elements nested deeper than direct header
      // children, are ignored.
      if (block->type != XML_ELEMENT_NODE || NodeNamespaceURI(block) != NS_WSA) continue;
      const std::string name = ExtractNodeName(block);
      if (name == "Action") headers.action.push_back(block);
      if (name == "MessageID") headers.messageId.push_back(block);
      if (name == "To") headers.to.push_back(block);
    }
  }
  return headers;
}

// The env:Body children of the envelope.
std::vector<xmlNode*> BodyElements(xmlNode* envelope) {
  // All Body elements are collected so the caller can insist on exactly one.
  std::vector<xmlNode*> bodies;
  for (xmlNode* child = envelope->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && ExtractNodeName(child) == "Body" &&
        NodeNamespaceURI(child) == NS_SOAP12_ENV) {
      bodies.push_back(child);
    }
  }
  return bodies;
}

// Elements under top (inclusive) with that local name and namespace.
std::vector<xmlNode*> ElementsNamed(xmlNode* top, std::string_view name, std::string_view ns) {
  std::vector<xmlNode*> found;
  // NextInSubtree is bounded by top, so the walk never leaves the subtree.
  for (xmlNode* node = top; node != nullptr; node = NextInSubtree(node, top)) {
    if (node->type == XML_ELEMENT_NODE && ExtractNodeName(node) == name && NodeNamespaceURI(node) == ns) {
      found.push_back(node);
    }
  }
  return found;
}

bool CoveredBy(const TvlSignatureCheck& signature, const xmlNode* node) {
  for (const auto& reference : signature.references) {
    if (ReferenceCovers(reference, node)) return true;
  }
  return false;
}

std::string TamperedText(std::string_view nodeName) {
  return "The signature reference to node \"" + std::string(nodeName) +
         "\" was invalid or the node has been tampered with.";
}

// Ends with "it " so the caller appends the reason, for example "... is unacceptable because it is
// self-signed".
std::string SignerText(const std::string& subject, const std::string& serial) {
  return "Certificate " + subject + " with Serial Number \"" + serial + "\" is unacceptable because it ";
}

}  // namespace

std::string ValidateSoapRequest(std::string_view ARequest, std::string_view aURL,
                                std::string& AResponseMsg, bool ASignatureRequired,
                                bool AIsRequest, const TSOAPMessageInterface* interfaces,
                                X509_STORE* trust) {
  // The parsed document lives only for this call; validation works on it in place.
  XmlDocPtr doc = TryParseXml(ARequest);
  return ValidateSoapDocument(doc.get(), aURL, AResponseMsg, ASignatureRequired, AIsRequest, interfaces, trust);
}

// On a fault, returns the fault XML and leaves the reason in AResponseMsg. On success without a
// signature, returns an empty string; on signed success, returns the verification detail lines
// plus the signer entries. In both success cases AResponseMsg holds the message number. Action is
// read before MessageID so that later faults can carry the action's fault Action.
std::string ValidateSoapDocument(xmlDoc* doc, std::string_view aURL, std::string& AResponseMsg,
                                 bool ASignatureRequired, bool AIsRequest,
                                 const TSOAPMessageInterface* interfaces, X509_STORE* trust) {
  // Cleared first so a value from an earlier call is never taken as a message number.
  AResponseMsg.clear();
  FaultBuilder fault(aURL, AResponseMsg);

  if (doc == nullptr) return fault.Plain("No SOAP Envelope node detected or Faulty XML Construction");
  xmlNode* root = xmlDocGetRootElement(doc);
  // A root whose children are all blank text counts as an empty document.
  if (root == nullptr || FirstChild(root) == nullptr) {
    return fault.Plain("No SOAP Envelope node detected. EMPTY XML DOCUMENT");
  }
  xmlNode* envelope = vlUTILS.vlLocatenode(root, "Envelope", NS_SOAP12_ENV);
  if (envelope == nullptr) {
    return fault.Plain("No SOAP Envelope node detected. Outer Node received was \"+" +
                       NodeQualifiedName(FirstChild(root)) + "\"");
  }
  // Both the SOAP 1.2 and WS-Addressing namespaces must be declared on the envelope itself.
  if (!DeclaresNamespace(envelope, NS_SOAP12_ENV)) return fault.Plain("Wrong version of SOAP implemented");
  if (!DeclaresNamespace(envelope, NS_WSA)) {
    return fault.Plain("Web Service Addressing Action (WSA) namespace not declared");
  }

  // Addressing headers are read from the header itself, and only once each: a
  // second Action, MessageID or To could route or answer the request
  // differently from the one a signature covers.
  const AddressingHeaders addressing = ReadAddressingHeaders(envelope);
  if (addressing.action.size() > 1) {
    // The placeholder is filled with nothing, so this fault carries an empty Action instead of an
    // unfilled placeholder.
    fault.SetAction({});
    return fault.Base(badWsaAction, "Web Service Addressing (WSA) _Action_ present more than once");
  }
  xmlNode* actionNode = addressing.action.empty() ? nullptr : addressing.action.front();
  const std::string action = Trim(NodeText(actionNode));
  // The fault Action is the "fault[1]" key in the action's INI section. Without a store it is
  // empty.
  fault.SetAction(interfaces != nullptr ? interfaces->ReadString(action, "fault[1]", {}) : std::string());

  if (addressing.messageId.size() > 1) {
    return fault.Base(badWsaMessageId, "Web Service Addressing MessageID present more than once");
  }
  xmlNode* messageIdNode = addressing.messageId.empty() ? nullptr : addressing.messageId.front();
  if (messageIdNode == nullptr) {
    constexpr std::string_view text = "Web Service Addressing MessageID not present";
    // With no action, the plain envelope is used; otherwise the template already carrying the
    // fault Action.
    return action.empty() ? fault.Plain(text) : fault.Base(badWsaMessageId, text);
  }
  // Trimmed and lower-cased before use, for example " URN:UUID:AB " becomes "urn:uuid:ab", so
  // RelatesTo echoes the normalised id.
  const std::string messageId = LowerCase(Trim(NodeText(messageIdNode)));
  fault.SetRelatesTo(messageId);
  if (messageId.find("urn:uuid:") == std::string::npos) {
    return fault.BaseAt(badWsaMessageId, "Web Service Addressing MessageID does not conform to RFC-4122",
                        "MessageID");
  }

  std::string messageNumber;
  // Only requests are looked up. For replies, or without a store, messageNumber stays empty.
  if (AIsRequest && interfaces != nullptr) {
    // A missing "supported" key, or a value of 0, refuses the action.
    if (interfaces->ReadInteger(action, "supported", 0) == 0) {
      return fault.Base(badWsaAction, "Action " + action + " not supported at this SOAP node.");
    }
    messageNumber = interfaces->ReadString(action, "messagenumber", "ERROR");
    // An empty number would route the request nowhere and leave it unanswered.
    if (messageNumber == "ERROR" || messageNumber.empty()) {
      // A receiver fault, because the node's configuration is at fault, not the sender.
      return fault.Base(serviceTemporaryUnavailable,
                        "Action " + action +
                            " Configuration error - Supported message does not have correct Message number",
                        sfcReceiver);
    }
  }
  // Reached with an empty action when the request was not looked up, for example for replies or
  // when no store is given.
  if (action.empty()) return fault.Base(sectNone, "Web Service Addressing (WSA) _Action_ not present");
  if (addressing.to.size() > 1) {
    return fault.Base(badWsaTo, "Web Service Addressing (WSA) _To_ present more than once");
  }
  xmlNode* toNode = addressing.to.empty() ? nullptr : addressing.to.front();
  // Checked before any signature work, so an unknown mustUnderstand block is refused even when no
  // signature is required.
  if (const auto header = NotUnderstoodHeader(root, actionNode, toNode)) return fault.MustUnderstand(*header);

  // Success without a signature: empty result, and the message number in the response message.
  if (!ASignatureRequired) {
    AResponseMsg = messageNumber;
    return {};
  }

  if (toNode == nullptr) return fault.Base(badWsaTo, "Web Service Addressing (WSA) _To_ not present");
  // Every signature of the envelope keeps to the node's profile.
  const std::vector<xmlNode*> signatures = ElementsNamed(root, "Signature", kDsigNs);
  if (signatures.empty()) return fault.Base(badSignature, "The envelope did not contain a signature node");
  for (xmlNode* signature : signatures) {
    xmlNode* c14n = vlUTILS.vlLocatenode(signature, "CanonicalizationMethod", kDsigNs);
    if (c14n == nullptr) {
      return fault.Base(badSignature,
                        "The envelope signature did not contain a Canonicalization method.  Must be \"" +
                            std::string(kExcC14N) + "\"");
    }
    const std::string c14nAlgorithm = AttributeValue(c14n, "Algorithm");
    if (!SameText(c14nAlgorithm, kExcC14N)) {
      return fault.Base(badAlgorithmC14N, "The signature has an unacceptable Canonicalization algorithm \"" +
                                              c14nAlgorithm + "\". Must be \"" + std::string(kExcC14N) + "\"");
    }
    xmlNode* method = vlUTILS.vlLocatenode(signature, "SignatureMethod", kDsigNs);
    if (method == nullptr) {
      return fault.Base(badSignature, "The envelope Signature Node did not contain a Signature method.");
    }
    const std::string methodAlgorithm = AttributeValue(method, "Algorithm");
    if (!SameText(methodAlgorithm, kRsaSha1)) {
      return fault.Base(badAlgorithmSignature, "The signature has an unacceptable Signature algorithm \"" +
                                                   methodAlgorithm + "\". Must be \"" + std::string(kRsaSha1) +
                                                   "\"");
    }
  }

  TvlVerification verification;
  // Verification errors become a sender fault instead of escaping to the caller.
  try {
    verification = VerifySignatureDocument(doc);
  } catch (const std::exception& e) {
    return fault.Base(sectNone, std::string("Faulty XML Data caused error:") + e.what());
  }
  // The verification text is name=value lines, read by key below.
  TvlResultList details(SplitLines(verification.text));
  if (!SameText(details.Get("isSigned"), "true")) {
    return fault.Base(badSignature, "The envelope was not signed");
  }
  // Reads SignatureReference[0], [1] and so on until the first index with no isValid key; with two
  // references, [2] ends the loop.
  for (int i = 0;; ++i) {
    const std::string key = "SignatureReference[" + std::to_string(i) + "]";
    if (!details.Has(key + ".isValid")) break;
    const std::string nodeName = details.Get(key + ".NodeName");
    if (SameText(details.Get(key + ".isValid"), "false")) {
      return fault.Base(badSignature, "The signature reference to node \"" + nodeName +
                                          "\" was invalid or the node has been tampered with.");
    }
    const std::string digestMethod = details.Get(key + ".DigestMethod");
    // Any digest method whose name contains "sha", in any letter case, is accepted.
    if (LowerCase(digestMethod).find("sha") == std::string::npos) {
      return fault.Base(badSignature, "The reference to node \"" + nodeName +
                                          "\" has unacceptable Digest Method \"" + digestMethod +
                                          "\". Must be (at least) \"" + std::string(kSha1) + "\"");
    }
  }
  // Both the overall SignatureValid and isValid results must be "true".
  if (!SameText(details.Get("SignatureValid"), "true") || !SameText(details.Get("isValid"), "true")) {
    return fault.Base(badSignature, "At least 1 signed reference was invalid or has been tampered with.");
  }

  // A signature must cover the envelope's one Body itself, wherever a signed
  // copy of it may have been moved to; the signer of that signature is the
  // one judged. Signed addressing headers must be the ones read above.
  const std::vector<xmlNode*> bodies = BodyElements(envelope);
  // With no Body or more than one, no covering signature is sought, and the fault reports the Body
  // as tampered.
  const TvlSignatureCheck* covering =
      bodies.size() == 1 ? verification.CoveringSignature(bodies.front()) : nullptr;
  if (covering == nullptr) return fault.Base(badSignature, TamperedText("Body"));
  const std::pair<const char*, xmlNode*> readHeaders[] = {
      {"Action", actionNode}, {"MessageID", messageIdNode}, {"To", toNode}};
  // If the covering signature covers some element of that name anywhere under the root, it must
  // cover the one that was read. For example, a signed Action moved into the Body with an unsigned
  // Action in the header fails here. When it covers no such element, the header passes unsigned.
  for (const auto& [name, node] : readHeaders) {
    bool anotherSigned = false;
    for (xmlNode* candidate : ElementsNamed(root, name, NS_WSA)) {
      anotherSigned = anotherSigned || CoveredBy(*covering, candidate);
    }
    if (anotherSigned && !CoveredBy(*covering, node)) return fault.Base(badSignature, TamperedText(name));
  }

  // The signer is the certificate of the covering signature, owned by verification, which lives
  // until the end of this function.
  X509* signer = covering->signer.get();
  const std::string subject = getCertSubject(signer);
  const std::string serial = getCertSerialNumber(signer);
  if (getCertSubjectKeyID(signer).empty()) {
    return fault.Base(certificateSkiMissing, "Certificate " + subject + "with Serial Number \"" + serial +
                                                 " is unacceptable because it does not have a Subject Key "
                                                 "Identifier");
  }
  const std::string usage = getCertUsage(signer);
  // An empty usage means no specific usage and is accepted.
  if (!usage.empty() && !ContainsText(usage, "digital signature")) {
    return fault.Base(certificateKeyUsage,
                      "Certificate " + subject + "with Serial Number \"" + serial + " has unacceptable usage \"" +
                          usage + "\". Must be \"Digital Signature\" (80) or have no specific usage.");
  }
  // The signer must be a current certificate that the organisation trusts:
  // anyone can make a key pair and sign an envelope with it.
  const tvlCertificateValidityStatus validity = isCertValid(signer);
  // Self-signing is checked first, so a self-signed certificate gets that reason even when it has
  // also expired.
  if (validity.contains(cvalSelfsigned)) {
    return fault.Base(invalidCredentials, SignerText(subject, serial) + "is self-signed");
  }
  if (!validity.contains(cvalOK)) {
    return fault.Base(invalidCredentials, SignerText(subject, serial) + "is outside its validity period");
  }
  if (!SignerChainsToTrust(*covering, trust)) {
    return fault.Base(notAuthenticated,
                      SignerText(subject, serial) + "is not issued by a certification authority trusted here");
  }

  // The signer's entries are added to the verification details, so the caller gets both in the
  // returned text.
  details.Set("SignerCertificate.Subject", subject);
  details.Set("SignerCertificate.Issuer", getCertIssuer(signer));
  details.Set("SignerCertificate.SerialNumber", serial);
  details.Set("SignerCertificate", CertificatePEM(signer));
  AResponseMsg = messageNumber;
  return details.Text();
}

std::string ValidateSoapRequest(std::string_view ARequest, std::string_view aURL,
                                std::string& AResponseMsg, bool ASignatureRequired,
                                bool AIsRequest) {
  // A null store means the action lookups and fault Actions are skipped.
  const TSOAPMessageInterface* interfaces = vlInterfaces();
  X509StorePtr trust;
  // The trust store is read only when a signature is required, and it is read again on every call.
  if (ASignatureRequired) {
    try {
      TvlTrustStore store;
      store.Open(defaultTrustFile());
      trust = store.NewX509Store();
    } catch (const std::exception&) {
      trust.reset();  // an unreadable store trusts nothing
    }
  }
  return ValidateSoapRequest(ARequest, aURL, AResponseMsg, ASignatureRequired, AIsRequest, interfaces,
                             trust.get());
}

// Reads the whole stream from its start, then rewinds it so the caller can read it again. clear()
// comes before each seekg because seekg fails on a stream whose eof or fail bit is set.
std::string ValidateSoapRequest(std::istream& AStream, std::string_view aURL,
                                std::string& AResponseMsg, bool ASignatureRequired,
                                bool AIsRequest) {
  AStream.clear();
  AStream.seekg(0);
  std::string request((std::istreambuf_iterator<char>(AStream)), std::istreambuf_iterator<char>());
  AStream.clear();
  AStream.seekg(0);
  return ValidateSoapRequest(request, aURL, AResponseMsg, ASignatureRequired, AIsRequest);
}

}  // namespace velora
