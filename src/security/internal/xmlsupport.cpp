/*
 * Starts libxml2 and xmlsec once per process, keeps the first xmlsec error report of each thread,
 * and wraps libxml2 calls for parsing, serialisation, ID registration and element lookup. The
 * error callback is installed once, for the whole process, but writes into thread-local state, so
 * each thread sees only its own reports. A caller clears that state with ResetXmlSecError before a
 * library call and reads it afterwards with LastXmlSecError.
 */
#include "security/internal/xmlsupport.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/xmlsec.h>

#include <climits>
#include <mutex>
#include <stdexcept>

#include "common/common.h"

namespace velora::sec {
namespace {

thread_local XmlSecErrorInfo tLastError;
thread_local bool tHasError = false;

// Builds "func (object) subject: msg", leaving out any empty part; for example, func "f", object
// "o" and msg "m" give "f (o): m".
void OnXmlSecError(const char* /*file*/, int /*line*/, const char* func, const char* errorObject,
                   const char* errorSubject, int reason, const char* msg) {
  // xmlsec reports each level of a failing call chain, and the innermost report comes first; later
  // reports are ignored until ResetXmlSecError.
  if (tHasError) return;  // the first report of a chain names the cause
  tHasError = true;
  tLastError.reason = reason;
  std::string text;
  if (func != nullptr) text += func;
  if (errorObject != nullptr && *errorObject != '\0') text += std::string(" (") + errorObject + ")";
  if (errorSubject != nullptr && *errorSubject != '\0') text += std::string(" ") + errorSubject;
  if (msg != nullptr && *msg != '\0') text += std::string(": ") + msg;
  tLastError.message = text;
}

void SilentXmlError(void* /*ctx*/, xmlErrorPtr /*error*/) {}
void SilentGenericError(void* /*ctx*/, const char* /*msg*/, ...) {}

}  // namespace

void EnsureXmlSecurity() {
  static std::once_flag once;
  // If the lambda throws, std::call_once leaves the flag unset, so the next call tries the whole
  // start-up again.
  std::call_once(once, [] {
    InitXmlLibrary();
    if (xmlSecInit() < 0) throw std::runtime_error("XML security library could not be initialised");
    if (xmlSecCheckVersion() != 1) throw std::runtime_error("XML security library version mismatch");
    if (xmlSecCryptoAppInit(nullptr) < 0 || xmlSecCryptoInit() < 0) {
      throw std::runtime_error("XML security crypto backend could not be initialised");
    }
    // The callback is installed only after every init step has succeeded.
    xmlSecErrorsSetCallback(OnXmlSecError);
  });
  // libxml2 keeps its error handlers per thread.
  xmlSetStructuredErrorFunc(nullptr, SilentXmlError);
  xmlSetGenericErrorFunc(nullptr, SilentGenericError);
}

XmlDocPtr ParseXml(std::string_view bytes, std::string& error) {
  // Cleared first so that a reason left from an earlier call cannot outlive a successful parse.
  error.clear();
  return TryParseXml(bytes, &error);
}

std::string SerializeDocument(xmlDoc* doc) {
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &mem, &size, "UTF-8");
  // The owner takes mem before the null check, so a buffer is freed on every path; a failed dump
  // gives an empty string.
  XmlCharPtr owner(mem);
  if (mem == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
}

std::string SerializeNode(xmlDoc* doc, xmlNode* node) {
  XmlBufferPtr buffer(xmlBufferCreate());
  if (!buffer) return {};
  xmlBufferSetAllocationScheme(buffer.get(), XML_BUFFER_ALLOC_HYBRID);
  // Level 0 and format 0: written without added indentation or line breaks.
  xmlNodeDump(buffer.get(), doc, node, 0, 0);
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<size_t>(xmlBufferLength(buffer.get())));
}

void RegisterIds(xmlDoc* doc) {
  xmlNode* node = xmlDocGetRootElement(doc);
  while (node != nullptr) {
    if (node->type == XML_ELEMENT_NODE) {
      for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
        // Only attributes without a namespace are compared by name; an "id" attribute in some
        // other namespace is not registered.
        const bool plainId = attr->ns == nullptr && SameText(reinterpret_cast<const char*>(attr->name), "id");
        const bool wsuId = attr->ns != nullptr && attr->ns->href != nullptr &&
                           xmlStrEqual(attr->ns->href, BAD_CAST kWsuNs) &&
                           xmlStrEqual(attr->name, BAD_CAST "Id");
        if (!plainId && !wsuId) continue;
        XmlCharPtr value(xmlNodeListGetString(doc, attr->children, 1));
        if (!value || *value == '\0') continue;
        // Existing IDs are not overwritten, so the first attribute seen in document order with a
        // given value keeps it.
        if (xmlGetID(doc, value.get()) == nullptr) xmlAddID(nullptr, doc, value.get(), attr);
      }
    }
    // Pre-order walk without recursion (deep documents).
    if (node->children != nullptr && node->type == XML_ELEMENT_NODE) {
      node = node->children;
      continue;
    }
    // Climbs until an ancestor has a next sibling; reaching the document node means the walk has
    // passed the root's last descendant.
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == nullptr || node->type == XML_DOCUMENT_NODE) return;
    }
    if (node != nullptr) node = node->next;
  }
}

std::string AttributeValue(const xmlNode* node, const char* name) {
  if (node == nullptr) return {};
  XmlCharPtr value(xmlGetNoNsProp(node, BAD_CAST name));
  return value ? std::string(reinterpret_cast<const char*>(value.get())) : std::string();
}

// Looks only at direct children, not at deeper descendants.
xmlNode* ChildElement(xmlNode* node, std::string_view name, std::string_view ns) {
  if (node == nullptr) return nullptr;
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && LocalName(child) == name && NamespaceOf(child) == ns) {
      return child;
    }
  }
  return nullptr;
}

void ResetXmlSecError() {
  tHasError = false;
  tLastError = {};
}

XmlSecErrorInfo LastXmlSecError() { return tLastError; }

ReferenceLine ParseReferenceLine(const std::string& line) {
  // For "wsse:Security urn:x", name is "Security" and ns is "urn:x"; everything after the first
  // blank goes into ns, blanks included.
  size_t blank = line.find(' ');
  if (blank == std::string::npos) return {};
  std::string name = line.substr(0, blank);
  if (size_t colon = name.find(':'); colon != std::string::npos) name = name.substr(colon + 1);
  return {name, line.substr(blank + 1)};
}

xmlNode* FindByLine(xmlNode* from, const ReferenceLine& line) {
  // An empty name means ParseReferenceLine found no blank, so nothing is searched.
  if (line.name.empty()) return nullptr;
  return vlfindElementbyNodeNameNS(from, line.name, line.ns);
}

}  // namespace velora::sec
