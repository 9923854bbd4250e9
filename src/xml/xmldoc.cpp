#include "xml/xmldoc.h"

#include <libxml/encoding.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>

namespace velora {
namespace {

// ---------------------------------------------------------------------------
// The limits and their texts (the same whichever check finds them)

std::string TooDeep(const XmlParseOptions& options) {
  return "XML text nests deeper than " + std::to_string(options.maxDepth) + " elements";
}
std::string TooManyAttributes(const XmlParseOptions& options) {
  return "XML text has an element with more than " + std::to_string(options.maxAttributes) + " attributes";
}
std::string TooManyNamespaces(const XmlParseOptions& options) {
  return "XML text has an element with more than " + std::to_string(options.maxNamespaces) +
         " namespace declarations";
}
std::string TooManyInScope(const XmlParseOptions& options) {
  return "XML text has more than " + std::to_string(options.maxNamespacesInScope) +
         " namespace declarations in scope";
}
std::string TooManyNodes(std::size_t maxNodes) {
  return "XML text has more than " + std::to_string(maxNodes) + " nodes";
}
constexpr const char* kDocumentTypeRefused = "XML documents with a document type declaration are not accepted";

// ---------------------------------------------------------------------------
// The encoding the parser reads the bytes in

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// The encoding named by the XML declaration at the start of an ASCII-based
// text; empty when there is none.
std::string DeclaredEncoding(std::string_view text) {
  if (text.substr(0, kUtf8Mark.size()) == kUtf8Mark) text.remove_prefix(kUtf8Mark.size());
  if (text.substr(0, 5) != "<?xml" || text.size() < 6 || !IsXmlSpace(text[5])) return {};
  const std::string_view declaration = text.substr(0, text.find("?>", 5));
  const size_t name = declaration.find("encoding");
  if (name == std::string_view::npos) return {};
  size_t at = name + 8;
  while (at < declaration.size() && IsXmlSpace(declaration[at])) ++at;
  if (at >= declaration.size() || declaration[at] != '=') return {};
  ++at;
  while (at < declaration.size() && IsXmlSpace(declaration[at])) ++at;
  if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
  const size_t close = declaration.find(declaration[at], at + 1);
  if (close == std::string_view::npos) return {};
  return std::string(declaration.substr(at + 1, close - at - 1));
}

// Encodings in which every ASCII byte stands for itself and every other
// character is made of bytes above ASCII: the raw bytes show the markup.
bool KeepsAscii(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string_view n(name);
  return n == "UTF-8" || n == "UTF8" || n == "US-ASCII" || n == "ASCII" || n == "LATIN1" || n == "ISO-LATIN-1" ||
         n.starts_with("ISO-8859-") || n.starts_with("ISO8859-") || n.starts_with("WINDOWS-125") ||
         n.starts_with("CP125");
}

struct EncodingHandlerCloser {
  void operator()(xmlCharEncodingHandler* handler) const noexcept { xmlCharEncCloseFunc(handler); }
};
using EncodingHandlerPtr = std::unique_ptr<xmlCharEncodingHandler, EncodingHandlerCloser>;

// The text as UTF-8 without a byte order mark; false when it is not valid in
// the encoding.
bool ConvertToUtf8(std::string_view text, xmlCharEncodingHandler* handler, std::string& out) {
  XmlBufferPtr in(xmlBufferCreateSize(text.size() + 1));
  XmlBufferPtr converted(xmlBufferCreateSize(text.size() * 2 + 16));
  if (!in || !converted) throw std::bad_alloc();
  if (xmlBufferAdd(in.get(), reinterpret_cast<const xmlChar*>(text.data()), static_cast<int>(text.size())) != 0) {
    throw std::bad_alloc();
  }
  while (xmlBufferLength(in.get()) > 0) {
    const int before = xmlBufferLength(in.get());
    if (xmlCharEncInFunc(handler, converted.get(), in.get()) < 0) return false;
    // Nothing taken: a character cut off at the end.
    if (xmlBufferLength(in.get()) == before) return false;
  }
  std::string_view result(reinterpret_cast<const char*>(xmlBufferContent(converted.get())),
                          static_cast<size_t>(xmlBufferLength(converted.get())));
  if (result.substr(0, kUtf8Mark.size()) == kUtf8Mark) result.remove_prefix(kUtf8Mark.size());
  out.assign(result);
  return true;
}

// How the parser is to read the text. True with `converted` empty: as it is;
// true with `converted` set: that UTF-8 copy, its declared encoding ignored;
// false: not at all (the reason in error).
bool ChooseReading(std::string_view text, std::string& converted, std::string& error) {
  const xmlCharEncoding detected = xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(text.data()),
                                                         static_cast<int>(std::min<size_t>(text.size(), 4)));
  EncodingHandlerPtr handler;
  switch (detected) {
    case XML_CHAR_ENCODING_NONE:
    case XML_CHAR_ENCODING_UTF8: {
      const std::string declared = DeclaredEncoding(text);
      if (declared.empty() || KeepsAscii(declared)) return true;
      handler.reset(xmlFindCharEncodingHandler(declared.c_str()));
      break;
    }
    case XML_CHAR_ENCODING_UTF16LE:
    case XML_CHAR_ENCODING_UTF16BE:
    case XML_CHAR_ENCODING_UCS4LE:
    case XML_CHAR_ENCODING_UCS4BE:
      handler.reset(xmlGetCharEncodingHandler(detected));
      break;
    default:
      break;
  }
  if (!handler) {
    error = "XML text in an encoding that is not accepted";
    return false;
  }
  if (!ConvertToUtf8(text, handler.get(), converted) || converted.empty()) {
    error = "XML text is not valid in its encoding";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The scan of the text before the parser reads it

bool AllSpace(const char* from, const char* to) {
  for (; from < to; ++from) {
    if (!IsXmlSpace(*from)) return false;
  }
  return true;
}

bool IsNamespaceDeclaration(std::string_view name) { return name == "xmlns" || name.starts_with("xmlns:"); }

// After a document type declaration ("<!DOCTYPE" already read): its quoted
// literals, internal subset, comments and instructions skipped.
const char* SkipDocumentType(const char* p, const char* end) {
  int subset = 0;
  while (p < end) {
    const std::string_view rest(p, static_cast<size_t>(end - p));
    if (*p == '"' || *p == '\'') {
      const void* close = std::memchr(p + 1, *p, static_cast<size_t>(end - p - 1));
      if (close == nullptr) return end;
      p = static_cast<const char*>(close) + 1;
    } else if (rest.starts_with("<!--") || rest.starts_with("<?")) {
      const bool comment = rest[1] == '!';
      const size_t close = rest.find(comment ? "-->" : "?>", comment ? 4 : 2);
      if (close == std::string_view::npos) return end;
      p += close + (comment ? 3 : 2);
    } else {
      if (*p == '[') ++subset;
      if (*p == ']' && subset > 0) --subset;
      if (*p == '>' && subset == 0) return p + 1;
      ++p;
    }
  }
  return end;
}

// Scans the text for what the parser would only see after the work it is to
// bound: the attributes and namespace declarations of each start tag (the
// library checks a tag's attributes for duplicates in time that grows with
// the square of their number, before any callback) and the nodes of the tree.
// Returns the limit exceeded, empty when none is.
//
// It follows the lexical structure of XML (markup, quoted attribute values,
// comments, CDATA sections, instructions), so on text that is well-formed up
// to a point it sees what the parser sees up to that point. Past the point
// where the text stops being well-formed the parser reads no more than the
// little it holds already (ReadText), so nothing it reads goes unchecked.
// Its node count is the parser's for a well-formed text (a text piece is
// counted once between two pieces of markup inside the document element).
std::string ScanShape(std::string_view text, const XmlParseOptions& options, std::size_t maxNodes) {
  const char* const end = text.data() + text.size();
  const char* const start = text.data() + (text.substr(0, kUtf8Mark.size()) == kUtf8Mark ? kUtf8Mark.size() : 0);
  const char* p = start;
  std::size_t nodes = 0;
  std::size_t depth = 0;  // open elements
  auto find = [end](const char* from, std::string_view what) -> const char* {
    const size_t at = std::string_view(from, static_cast<size_t>(end - from)).find(what);
    return at == std::string_view::npos ? nullptr : from + at;
  };
  while (p < end) {
    const char* const open = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
    const char* const textEnd = open != nullptr ? open : end;
    if (depth > 0 && textEnd > p && (options.keepBlanks || !AllSpace(p, textEnd))) ++nodes;
    if (open == nullptr) break;
    p = open + 1;
    const std::string_view rest(p, static_cast<size_t>(end - p));
    if (rest.starts_with("!--")) {
      const char* close = find(p + 3, "-->");
      if (close == nullptr) break;  // the parser fails on an unclosed comment
      ++nodes;
      p = close + 3;
    } else if (rest.starts_with("![CDATA[")) {
      const char* close = find(p + 8, "]]>");
      if (close == nullptr) break;
      ++nodes;
      p = close + 3;
    } else if (rest.starts_with("?")) {
      const char* close = find(p + 1, "?>");
      if (close == nullptr) break;
      const bool declaration = open == start && rest.size() > 4 && rest.starts_with("?xml") && IsXmlSpace(rest[4]);
      if (!declaration) ++nodes;
      p = close + 2;
    } else if (rest.starts_with("!DOCTYPE") && depth == 0) {
      if (!options.allowDocumentType) return kDocumentTypeRefused;
      p = SkipDocumentType(p + 8, end);
    } else if (rest.starts_with("/")) {
      const void* close = std::memchr(p, '>', static_cast<size_t>(end - p));
      if (close == nullptr) break;
      if (depth > 0) --depth;
      p = static_cast<const char*>(close) + 1;
    } else {
      // A start tag: its name, then names, "=" and quoted values up to ">" or "/>".
      const char* q = p;
      while (q < end && !IsXmlSpace(*q) && *q != '>' && *q != '/') ++q;
      int attributes = 0;
      int namespaces = 0;
      bool closed = false;
      bool empty = false;
      std::string_view name;  // the last name in the tag
      while (q < end) {
        const char c = *q;
        if (c == '>') {
          closed = true;
          ++q;
          break;
        }
        if (c == '/' && q + 1 < end && q[1] == '>') {
          closed = empty = true;
          q += 2;
          break;
        }
        if (c == '"' || c == '\'') {
          const void* close = std::memchr(q + 1, c, static_cast<size_t>(end - q - 1));
          if (close == nullptr) break;
          if (IsNamespaceDeclaration(name)) {
            if (++namespaces > options.maxNamespaces) return TooManyNamespaces(options);
          } else if (++attributes > options.maxAttributes) {
            return TooManyAttributes(options);
          }
          name = {};
          q = static_cast<const char*>(close) + 1;
          continue;
        }
        if (IsXmlSpace(c) || c == '=' || c == '/') {
          ++q;
          continue;
        }
        const char* const nameStart = q;
        while (q < end && !IsXmlSpace(*q) && *q != '=' && *q != '>' && *q != '/' && *q != '"' && *q != '\'') ++q;
        name = std::string_view(nameStart, static_cast<size_t>(q - nameStart));
      }
      if (!closed) break;  // the text ends inside the tag: the parser fails there
      nodes += 1 + static_cast<std::size_t>(attributes) + static_cast<std::size_t>(namespaces);
      if (!empty) ++depth;
      p = q;
    }
    if (nodes > maxNodes) return TooManyNodes(maxNodes);
  }
  return nodes > maxNodes ? TooManyNodes(maxNodes) : std::string();
}

// ---------------------------------------------------------------------------
// The parse

// Per-parse state hung on the parser context.
struct ParseState {
  const XmlParseOptions* options = nullptr;
  std::size_t maxNodes = 0;
  std::size_t nodes = 0;
  bool refusedDocumentType = false;
  std::string refused;  // the limit a callback found exceeded
  startElementNsSAX2Func startElement = nullptr;
  internalSubsetSAXFunc internalSubset = nullptr;
  charactersSAXFunc characters = nullptr;
  ignorableWhitespaceSAXFunc ignorableWhitespace = nullptr;
  cdataBlockSAXFunc cdataBlock = nullptr;
  commentSAXFunc comment = nullptr;
  processingInstructionSAXFunc instruction = nullptr;
  std::string firstError;

  bool Stopped() const { return refusedDocumentType || !refused.empty(); }
  void Refuse(std::string reason) {
    if (refused.empty()) refused = std::move(reason);
  }
};

ParseState* StateOf(void* ctx) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  return ctxt == nullptr ? nullptr : static_cast<ParseState*>(ctxt->_private);
}

// A document type declaration stops the parse before its internal subset (and
// any entity declared there) is read.
void OnInternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalID,
                      const xmlChar* systemID) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  ParseState* state = StateOf(ctx);
  if (state != nullptr && state->options->allowDocumentType) {
    if (state->internalSubset != nullptr) state->internalSubset(ctx, name, externalID, systemID);
    return;
  }
  if (state != nullptr) state->refusedDocumentType = true;
  xmlStopParser(ctxt);
}

// The limits are checked again as each start tag is read, before its element
// is built (the scan has refused what the text shows; this counts what the
// parser makes of it).
void OnStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                    int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                    const xmlChar** attributes) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  ParseState* state = StateOf(ctx);
  if (state == nullptr || state->startElement == nullptr) return;
  const XmlParseOptions& options = *state->options;
  state->nodes += 1 + static_cast<std::size_t>(std::max(nbAttributes, 0)) +
                  static_cast<std::size_t>(std::max(nbNamespaces, 0));
  if (ctxt->nameNr + 1 > options.maxDepth) {
    state->Refuse(TooDeep(options));
  } else if (nbAttributes > options.maxAttributes) {
    state->Refuse(TooManyAttributes(options));
  } else if (nbNamespaces > options.maxNamespaces) {
    state->Refuse(TooManyNamespaces(options));
  } else if (ctxt->nsNr / 2 > options.maxNamespacesInScope) {
    state->Refuse(TooManyInScope(options));
  } else if (state->nodes > state->maxNodes) {
    state->Refuse(TooManyNodes(state->maxNodes));
  }
  if (state->Stopped()) {
    xmlStopParser(ctxt);
    return;
  }
  state->startElement(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                      nbDefaulted, attributes);
}

// The node the tree builder adds next to.
xmlNode* LastChild(xmlParserCtxtPtr ctxt) {
  if (ctxt->node != nullptr) return ctxt->node->last;
  return ctxt->myDoc != nullptr ? ctxt->myDoc->last : nullptr;
}

// Text, comments and instructions: a node is counted when the builder added
// one (text in pieces goes into one node). Past the limit the parser gets no
// more text (ReadText) and the parse fails.
template <typename Callback, typename... Args>
void Counted(void* ctx, Callback ParseState::*callback, Args... args) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  ParseState* state = StateOf(ctx);
  if (state == nullptr || state->*callback == nullptr) return;
  xmlNode* const before = LastChild(ctxt);
  (state->*callback)(ctx, args...);
  if (LastChild(ctxt) != before && ++state->nodes > state->maxNodes) state->Refuse(TooManyNodes(state->maxNodes));
}

void OnCharacters(void* ctx, const xmlChar* ch, int len) { Counted(ctx, &ParseState::characters, ch, len); }
void OnIgnorableWhitespace(void* ctx, const xmlChar* ch, int len) {
  Counted(ctx, &ParseState::ignorableWhitespace, ch, len);
}
void OnCdataBlock(void* ctx, const xmlChar* value, int len) { Counted(ctx, &ParseState::cdataBlock, value, len); }
void OnComment(void* ctx, const xmlChar* value) { Counted(ctx, &ParseState::comment, value); }
void OnInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
  Counted(ctx, &ParseState::instruction, target, data);
}

// Errors are collected, never printed.
void OnStructuredError(void* userData, xmlErrorPtr error) {
  ParseState* state = StateOf(userData);
  if (state == nullptr || error == nullptr || !state->firstError.empty() || error->level < XML_ERR_ERROR) return;
  std::string message = error->message != nullptr ? error->message : "unknown error";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  state->firstError = "XML parse error at line " + std::to_string(error->line) + ": " + message;
}

// The parser's input: the text, read from the start in pieces. Once the text
// has shown itself not well-formed, or a limit is exceeded, the parser gets
// no more of it: what follows is not read as the scan read it.
struct TextReader {
  std::string_view rest;
  xmlParserCtxtPtr ctxt = nullptr;
  const ParseState* state = nullptr;
};

int ReadText(void* context, char* buffer, int size) {
  auto* reader = static_cast<TextReader*>(context);
  if (size <= 0 || reader->ctxt->wellFormed == 0 || reader->state->Stopped()) return 0;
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
  // The scan reads bytes as ASCII: text in another encoding is scanned and
  // parsed as the UTF-8 made from it.
  std::string converted;
  if (!ChooseReading(text, converted, error)) return nullptr;
  const bool isConverted = !converted.empty();
  if (isConverted) text = converted;

  const std::size_t maxNodes = MaxXmlNodes(options, text.size());
  error = ScanShape(text, options, maxNodes);
  if (!error.empty()) return nullptr;

  XmlParserCtxtPtr ctxt(xmlNewParserCtxt());
  if (!ctxt || ctxt->sax == nullptr) {
    error = "XML parser could not be created";
    return nullptr;
  }
  ParseState state;
  state.options = &options;
  state.maxNodes = maxNodes;
  ctxt->_private = &state;
  xmlSAXHandler& sax = *ctxt->sax;
  state.startElement = sax.startElementNs;
  state.internalSubset = sax.internalSubset;
  state.characters = sax.characters;
  state.ignorableWhitespace = sax.ignorableWhitespace;
  state.cdataBlock = sax.cdataBlock;
  state.comment = sax.comment;
  state.instruction = sax.processingInstruction;
  sax.internalSubset = OnInternalSubset;
  sax.startElementNs = OnStartElement;
  sax.characters = OnCharacters;
  sax.ignorableWhitespace = OnIgnorableWhitespace;
  sax.cdataBlock = OnCdataBlock;
  sax.comment = OnComment;
  sax.processingInstruction = OnInstruction;
  sax.serror = OnStructuredError;

  int flags = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (!options.keepBlanks) flags |= XML_PARSE_NOBLANKS;
  // Without a document type there is nothing to expand, so the built-in limit
  // on text node size may go: the limits above bound the work.
  if (!options.allowDocumentType) flags |= XML_PARSE_HUGE;
  if (isConverted) flags |= XML_PARSE_IGNORE_ENC;

  // The text is handed to the parser in pieces, so that it holds no copy of
  // the whole.
  TextReader reader{text, ctxt.get(), &state};
  XmlDocPtr doc(xmlCtxtReadIO(ctxt.get(), ReadText, nullptr, &reader, nullptr, nullptr, flags));
  bool wellFormed = ctxt->wellFormed != 0;
  ctxt->_private = nullptr;
  if (state.refusedDocumentType) {
    error = kDocumentTypeRefused;
    return nullptr;
  }
  if (!state.refused.empty()) {
    error = state.refused;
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

std::size_t MaxXmlNodes(const XmlParseOptions& options, std::size_t textBytes) {
  return options.minNodes + (options.bytesPerNode == 0 ? 0 : textBytes / options.bytesPerNode);
}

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
