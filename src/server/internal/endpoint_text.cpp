#include "server/internal/endpoint_text.h"

#include "common/common.h"
#include "common/constants.h"
#include "xml/textxml.h"
#include "xml/xmldoc.h"

#include <libxml/xmlsave.h>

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

std::string EnvelopeBodyXml(std::string_view request) {
  XmlDocPtr doc = TryParseXml(request);
  if (doc == nullptr) return {};
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!IsSoapElement(root, "Envelope")) return {};
  const xmlNode* body = nullptr;
  for (const xmlNode* child = root->children; child != nullptr && body == nullptr; child = child->next) {
    if (IsSoapElement(child, "Body")) body = child;
  }
  if (body == nullptr) return {};
  // A copy in a document of its own: the copy declares on itself the
  // namespaces its elements take from the envelope.
  XmlDocPtr bodyDoc(xmlNewDoc(XmlChars("1.0")));
  if (bodyDoc == nullptr) return {};
  xmlNode* copy = xmlDocCopyNode(const_cast<xmlNode*>(body), bodyDoc.get(), 1);
  if (copy == nullptr) return {};
  xmlDocSetRootElement(bodyDoc.get(), copy);
  // Comments and processing instructions are not signed content; the text
  // scanner would read a forged element inside one as real.
  for (xmlNode* node = copy; node != nullptr;) {
    xmlNode* next = NextInSubtree(node, copy);
    if (node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE) {
      // The walk's next step from a leaf is its sibling or an ancestor's sibling,
      // which stays valid once the leaf is gone.
      xmlUnlinkNode(node);
      xmlFreeNode(node);
    }
    node = next;
  }
  // Empty elements keep a start and an end tag: the text scanner does not
  // read "<a/>" as a closed element.
  XmlBufferPtr buffer(xmlBufferCreate());
  if (buffer == nullptr) return {};
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_NO_EMPTY | XML_SAVE_NO_DECL);
  if (save == nullptr) return {};
  const long saved = xmlSaveTree(save, copy);
  if (xmlSaveClose(save) < 0 || saved < 0) return {};
  const xmlChar* content = xmlBufferContent(buffer.get());
  return content == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(content), xmlBufferLength(buffer.get()));
}

}  // namespace velora::endpoint_text
