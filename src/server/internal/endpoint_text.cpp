#include "server/internal/endpoint_text.h"

#include "common/common.h"
#include "common/constants.h"
#include "xml/textxml.h"
#include "xml/xmldoc.h"

#include <libxml/xmlsave.h>

#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace velora::endpoint_text {

std::string FaultCodeURI() { return "http://ns." + std::string(maker::kDomain) + "/smd/message/fault/"; }

void ReplaceAll(std::string& text, std::string_view tag, std::string_view value) {
  size_t at = 0;
  while ((at = text.find(tag, at)) != std::string::npos) {
    text.replace(at, tag.size(), value);
    at += value.size();
  }
}

namespace {

std::string XmlUnescape(std::string_view text) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

std::string RequestMessageID(std::string_view request) {
  const std::string element = TextParseNode("MessageID", NS_WSA, request);
  const size_t open = element.find('>');
  const size_t close = element.find('<', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return Trim(XmlUnescape(std::string_view(element).substr(open + 1, close - open - 1)));
}

std::string CrLfLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)) out += "\r\n";
  return out;
}

std::string HeaderValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '"') out += c;
  }
  return out;
}

namespace {

bool IsSoapElement(const xmlNode* node, const char* localName) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         XmlString(node->ns->href) == NS_SOAP12_ENV && XmlString(node->name) == localName;
}

}  // namespace

namespace {

// Declares on `body` the namespaces its subtree takes from its ancestors, in
// the order of their first use (an element's own before its attributes'), and
// points the names at these declarations: the declarations a copy of the
// element into a document of its own would carry.
void DeclareInheritedNamespaces(xmlNode* body) {
  std::unordered_set<const xmlNs*> inherited;
  for (const xmlNode* up = body->parent; up != nullptr && up->type == XML_ELEMENT_NODE; up = up->parent) {
    for (const xmlNs* ns = up->nsDef; ns != nullptr; ns = ns->next) inherited.insert(ns);
  }
  std::unordered_map<const xmlNs*, xmlNs*> declared;
  auto redirect = [&](xmlNs*& ns) {
    if (ns == nullptr || !inherited.contains(ns)) return;
    auto [entry, added] = declared.try_emplace(ns, nullptr);
    // The prefix cannot be declared on body already: it would hide the ancestor's.
    if (added) entry->second = xmlNewNs(body, ns->href, ns->prefix);
    if (entry->second == nullptr) throw std::runtime_error("The namespaces of the request's Body cannot be declared");
    ns = entry->second;
  };
  for (xmlNode* node = body; node != nullptr; node = NextInSubtree(node, body)) {
    if (node->type != XML_ELEMENT_NODE) continue;
    redirect(node->ns);
    for (xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
      redirect(attribute->ns);
    }
  }
}

using XmlSaveCtxtPtr = std::unique_ptr<xmlSaveCtxt, XmlDeleter<xmlSaveClose>>;

// The element written as XML (UTF-8, no declaration, empty elements with a
// start and an end tag), into a text sized once: a Body of empty elements
// grows much when written so.
bool WriteElement(xmlNode* element, std::string& text) {
  struct Sink {
    std::string* text = nullptr;  // null: only count
    size_t size = 0;
  };
  auto write = [](void* context, const char* buffer, int length) {
    auto* sink = static_cast<Sink*>(context);
    sink->size += static_cast<size_t>(length);
    if (sink->text != nullptr) sink->text->append(buffer, static_cast<size_t>(length));
    return length;
  };
  auto save = [&](Sink& sink) {
    XmlSaveCtxtPtr context(xmlSaveToIO(write, nullptr, &sink, "UTF-8", XML_SAVE_NO_EMPTY | XML_SAVE_NO_DECL));
    return context != nullptr && xmlSaveTree(context.get(), element) >= 0 && xmlSaveFlush(context.get()) >= 0;
  };
  Sink count;
  if (!save(count)) return false;
  text.clear();
  text.reserve(count.size);
  Sink copy{&text, 0};
  return save(copy);
}

}  // namespace

std::string EnvelopeBodyXml(std::string_view request) {
  XmlDocPtr doc = TryParseXml(request);
  return EnvelopeBodyXml(doc.get());
}

std::string EnvelopeBodyXml(xmlDoc* doc) {
  if (doc == nullptr) return {};
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (!IsSoapElement(root, "Envelope")) return {};
  xmlNode* body = nullptr;
  for (xmlNode* child = root->children; child != nullptr && body == nullptr; child = child->next) {
    if (IsSoapElement(child, "Body")) body = child;
  }
  if (body == nullptr) return {};
  // Comments and processing instructions are not signed content; the text
  // scanner would read a forged element inside one as real.
  for (xmlNode* node = body; node != nullptr;) {
    xmlNode* next = NextInSubtree(node, body);
    if (node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE) {
      // The walk's next step from a leaf is its sibling or an ancestor's sibling,
      // which stays valid once the leaf is gone.
      xmlUnlinkNode(node);
      xmlFreeNode(node);
    }
    node = next;
  }
  DeclareInheritedNamespaces(body);
  // Empty elements keep a start and an end tag: the text scanner does not
  // read "<a/>" as a closed element.
  std::string text;
  if (!WriteElement(body, text)) return {};
  return text;
}

}  // namespace velora::endpoint_text
