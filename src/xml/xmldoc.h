// One owner for every libxml2 handle, and the one parse function for XML that
// comes from outside (peers, files, templates). Everything here is safe to
// call from any thread; each document belongs to the caller that parsed it.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velora {

template <auto Fn>
struct XmlDeleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    if (p != nullptr) Fn(p);
  }
};

using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDeleter<xmlFreeDoc>>;
// A node that is not (or no longer) part of a tree: xmlUnlinkNode first.
using XmlNodePtr = std::unique_ptr<xmlNode, XmlDeleter<xmlFreeNode>>;
using XmlXPathContextPtr = std::unique_ptr<xmlXPathContext, XmlDeleter<xmlXPathFreeContext>>;
using XmlXPathObjectPtr = std::unique_ptr<xmlXPathObject, XmlDeleter<xmlXPathFreeObject>>;
using XmlBufferPtr = std::unique_ptr<xmlBuffer, XmlDeleter<xmlBufferFree>>;
using XmlParserCtxtPtr = std::unique_ptr<xmlParserCtxt, XmlDeleter<xmlFreeParserCtxt>>;

struct XmlCharDeleter {
  void operator()(xmlChar* p) const noexcept {
    if (p != nullptr) xmlFree(p);
  }
};
// Strings that libxml2 allocates for the caller (xmlNodeGetContent, xmlGetProp...).
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharDeleter>;

// Raised by ParseXml; the message says what was wrong and where.
class XmlParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest XML text ParseXml accepts by default (64 MiB).
inline constexpr std::size_t kMaxXmlBytes = std::size_t{64} * 1024 * 1024;

// How XML from outside is read, and every limit on it in one place. A text
// over a limit is refused before the part of the tree that would exceed it is
// built: the raw text is scanned first (start tags, attributes, namespace
// declarations, nodes), so that the parser never reads a start tag with more
// attributes than allowed (the library's duplicate check costs the square of
// their number) nor builds a tree larger than the node limit.
struct XmlParseOptions {
  std::size_t maxBytes = kMaxXmlBytes;
  // Whitespace-only text between elements is kept (signatures need the exact text).
  bool keepBlanks = true;
  // A document type declaration is refused unless this is set. Even then no DTD
  // is loaded, nothing is fetched and no entity is substituted.
  bool allowDocumentType = false;
  // Elements nested deeper than this are refused.
  int maxDepth = 256;
  // Attributes of one element (namespace declarations not counted).
  int maxAttributes = 256;
  // Namespace declarations on one element.
  int maxNamespaces = 64;
  // Namespace declarations in scope at one element, its own and its
  // ancestors' (each counts, even one that repeats an outer one): every
  // prefixed name is looked up through them. The default allows one on each
  // level of the deepest tree.
  int maxNamespacesInScope = 256;
  // Nodes of the document: elements, attributes, namespace declarations, text
  // and CDATA pieces, comments and processing instructions. At most minNodes
  // plus one per bytesPerNode bytes of the text (0: minNodes alone). A node
  // of the tree takes some 100 to 200 bytes.
  std::size_t minNodes = 10000;
  std::size_t bytesPerNode = 8;
};

// The node limit of options for a text of that many bytes.
std::size_t MaxXmlNodes(const XmlParseOptions& options, std::size_t textBytes);

// Sets libxml2 up once per process: parser initialised, external entities only
// from local files (never from the network). Called by ParseXml; call it
// yourself before using libxml2 or xmlsec directly. Idempotent, thread-safe.
void InitXmlLibrary();

// Parses XML from outside. No network access, no DTD loading, no entity
// substitution, no XInclude; a document type declaration is refused (unless
// allowed, see above); input over any limit of options is refused (see
// XmlParseOptions). A text node may be as large as the size limit allows.
// Text in UTF-8 or an encoding that keeps ASCII as it is (ISO-8859-n,
// windows-125n) is read as it is; text in UTF-16 or UCS-4 (by its byte order
// mark or first bytes) or declaring another encoding is read as UTF-8 made
// from it; EBCDIC is refused.
// Throws XmlParseError ("XML parse error at line 3: ...", or the limit
// exceeded: "XML text has an element with more than 256 attributes").
XmlDocPtr ParseXml(std::string_view text, const XmlParseOptions& options = {});
// The same without exceptions: nullptr on failure, with the reason in *error.
XmlDocPtr TryParseXml(std::string_view text, std::string* error = nullptr,
                      const XmlParseOptions& options = {}) noexcept;

// UTF-8 text of a libxml2 string; empty for nullptr.
inline std::string XmlString(const xmlChar* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}
inline const xmlChar* XmlChars(const std::string& text) {
  return reinterpret_cast<const xmlChar*>(text.c_str());
}

// Serialised XML of one node, UTF-8, unformatted, without XML declaration. For
// a document (node type XML_DOCUMENT_NODE) the top-level nodes one after another.
std::string NodeXml(const xmlNode* node);
// Serialised document: with declaration (`<?xml version="1.0" encoding="UTF-8"?>`
// and a line end) or, without it, exactly NodeXml of the document.
std::string DocumentXml(const xmlDoc* doc, bool withDeclaration);

// The node after `node` in document order within the subtree of `top` (a
// pre-order walk that descends into elements and the document node only):
// null once the subtree is done. Walks without recursion, so a deeply nested
// tree cannot exhaust the stack. Start with node == top.
inline xmlNode* NextInSubtree(xmlNode* node, const xmlNode* top) {
  if (node == nullptr) return nullptr;
  if ((node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE) && node->children != nullptr) {
    return node->children;
  }
  while (node != nullptr && node != top) {
    if (node->next != nullptr) return node->next;
    node = node->parent;
  }
  return nullptr;
}

// The document as a node (libxml2 lays xmlDoc out as a node of type
// XML_DOCUMENT_NODE), for the helpers that start at "the document node".
inline xmlNode* AsNode(xmlDoc* doc) { return reinterpret_cast<xmlNode*>(doc); }

}  // namespace velora
