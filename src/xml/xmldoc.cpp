#include "xml/xmldoc.h"

#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

namespace velora {
namespace {

// Per-parse state hung on the parser context.
struct ParseState {
  bool allowDocumentType = false;
  bool refusedDocumentType = false;
  int maxDepth = 0;
  bool tooDeep = false;
  startElementNsSAX2Func startElement = nullptr;
  internalSubsetSAXFunc internalSubset = nullptr;
  std::string firstError;
};

// A document type declaration stops the parse before its internal subset (and
// any entity declared there) is read.
void OnInternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalID,
                      const xmlChar* systemID) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* state = static_cast<ParseState*>(ctxt->_private);
  if (state != nullptr && state->allowDocumentType) {
    if (state->internalSubset != nullptr) state->internalSubset(ctx, name, externalID, systemID);
    return;
  }
  if (state != nullptr) state->refusedDocumentType = true;
  xmlStopParser(ctxt);
}

// Depth is checked as each start tag is read, before the element is built.
void OnStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                    int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                    const xmlChar** attributes) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* state = static_cast<ParseState*>(ctxt->_private);
  if (state == nullptr || state->startElement == nullptr) return;
  if (ctxt->nameNr + 1 > state->maxDepth) {
    state->tooDeep = true;
    xmlStopParser(ctxt);
    return;
  }
  state->startElement(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                      nbDefaulted, attributes);
}

// Errors are collected, never printed.
void OnStructuredError(void* userData, xmlErrorPtr error) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(userData);
  if (ctxt == nullptr || error == nullptr) return;
  auto* state = static_cast<ParseState*>(ctxt->_private);
  if (state == nullptr || !state->firstError.empty() || error->level < XML_ERR_ERROR) return;
  std::string message = error->message != nullptr ? error->message : "unknown error";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  state->firstError = "XML parse error at line " + std::to_string(error->line) + ": " + message;
}

// The parser's input: the text, read from the start in pieces.
struct TextReader {
  std::string_view rest;
};

int ReadText(void* context, char* buffer, int size) {
  auto* reader = static_cast<TextReader*>(context);
  if (size <= 0) return 0;
  const size_t n = std::min(reader->rest.size(), static_cast<size_t>(size));
  std::memcpy(buffer, reader->rest.data(), n);
  reader->rest.remove_prefix(n);
  return static_cast<int>(n);
}

XmlDocPtr Parse(std::string_view text, const XmlParseOptions& options, std::string& error) {
  InitXmlLibrary();
  std::size_t limit = options.maxBytes < static_cast<std::size_t>(INT_MAX)
                          ? options.maxBytes
                          : static_cast<std::size_t>(INT_MAX);
  if (text.size() > limit) {
    error = "XML text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
            std::to_string(limit) + " bytes";
    return nullptr;
  }
  if (text.empty()) {
    error = "XML parse error at line 1: Document is empty";
    return nullptr;
  }
  XmlParserCtxtPtr ctxt(xmlNewParserCtxt());
  if (!ctxt || ctxt->sax == nullptr) {
    error = "XML parser could not be created";
    return nullptr;
  }
  ParseState state;
  state.allowDocumentType = options.allowDocumentType;
  ctxt->_private = &state;
  state.maxDepth = options.maxDepth;
  state.startElement = ctxt->sax->startElementNs;
  state.internalSubset = ctxt->sax->internalSubset;
  ctxt->sax->internalSubset = OnInternalSubset;
  ctxt->sax->startElementNs = OnStartElement;
  ctxt->sax->serror = OnStructuredError;

  int flags = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (!options.keepBlanks) flags |= XML_PARSE_NOBLANKS;
  // Without a document type there is nothing to expand, so the built-in limit
  // on text node size may go: the byte and depth limits bound the work.
  if (!options.allowDocumentType) flags |= XML_PARSE_HUGE;

  // The text is handed to the parser in pieces, so that it holds no copy of
  // the whole.
  TextReader reader{text};
  XmlDocPtr doc(xmlCtxtReadIO(ctxt.get(), ReadText, nullptr, &reader, nullptr, nullptr, flags));
  bool wellFormed = ctxt->wellFormed != 0;
  ctxt->_private = nullptr;
  if (state.refusedDocumentType) {
    error = "XML documents with a document type declaration are not accepted";
    return nullptr;
  }
  if (state.tooDeep) {
    error = "XML text nests deeper than " + std::to_string(options.maxDepth) + " elements";
    return nullptr;
  }
  if (!doc || !wellFormed) {
    error = !state.firstError.empty() ? state.firstError : "XML parse error: not well-formed";
    return nullptr;
  }
  if (xmlDocGetRootElement(doc.get()) == nullptr) {
    error = "XML parse error: no document element";
    return nullptr;
  }
  return doc;
}

}  // namespace

void InitXmlLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(xmlNoNetExternalEntityLoader);
  });
}

XmlDocPtr ParseXml(std::string_view text, const XmlParseOptions& options) {
  std::string error;
  XmlDocPtr doc = Parse(text, options, error);
  if (!doc) throw XmlParseError(error);
  return doc;
}

XmlDocPtr TryParseXml(std::string_view text, std::string* error,
                      const XmlParseOptions& options) noexcept {
  try {
    std::string reason;
    XmlDocPtr doc = Parse(text, options, reason);
    if (!doc && error != nullptr) *error = reason;
    return doc;
  } catch (const std::exception& e) {  // allocation failure
    if (error != nullptr) *error = e.what();
    return nullptr;
  }
}

std::string NodeXml(const xmlNode* node) {
  if (node == nullptr) return {};
  if (node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE) {
    std::string out;
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
      out += NodeXml(child);
    }
    return out;
  }
  XmlBufferPtr buffer(xmlBufferCreate());
  if (!buffer) throw std::bad_alloc();
  xmlNodeDump(buffer.get(), node->doc, const_cast<xmlNode*>(node), 0, 0);
  const xmlChar* content = xmlBufferContent(buffer.get());
  return content == nullptr
             ? std::string()
             : std::string(reinterpret_cast<const char*>(content), xmlBufferLength(buffer.get()));
}

std::string DocumentXml(const xmlDoc* doc, bool withDeclaration) {
  if (doc == nullptr) return {};
  std::string body = NodeXml(reinterpret_cast<const xmlNode*>(doc));
  if (!withDeclaration) return body;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body;
}

}  // namespace velora
