/*
 * Reads values out of a parsed SOAP 1.2 envelope without changing the tree. It can find the Header
 * or Body, pick child or descendant elements by local name and namespace URI, take an element's
 * plain text value, re-serialise a subtree as attribute-free XML, and check a urn:uuid value
 * strictly. EnvelopeMessageID chains SoapEnvelopePart, ChildElements, ElementTextValue and the
 * white-space trim. Both tree walks are iterative, moving through the children, next and parent
 * pointers, so deep documents cannot exhaust the stack.
 */
#include "soap/envelopevalues.h"

#include "common/constants.h"

namespace velora {
namespace {

// Name and namespace URI must match byte for byte, and a node without a namespace never matches,
// so an unqualified Envelope or MessageID is not accepted.
bool IsElement(const xmlNode* node, std::string_view name, std::string_view ns) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->name != nullptr && node->ns != nullptr &&
         node->ns->href != nullptr && reinterpret_cast<const char*>(node->name) == name &&
         reinterpret_cast<const char*>(node->ns->href) == ns;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view TrimXmlSpace(std::string_view text) {
  while (!text.empty() && IsXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The prefix is written as the sender wrote it; an element in a default namespace gets its bare
// local name.
void AppendQualifiedName(std::string& out, const xmlNode* element) {
  if (element->ns != nullptr && element->ns->prefix != nullptr) {
    out += reinterpret_cast<const char*>(element->ns->prefix);
    out += ':';
  }
  out += reinterpret_cast<const char*>(element->name);
}

void AppendScanText(std::string& out, const xmlChar* content) {
  if (content == nullptr) return;
  for (const char* p = reinterpret_cast<const char*>(content); *p != '\0'; ++p) {
    switch (*p) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Turning CR and LF into spaces keeps every value on a single name=value line for the
      // scanner.
      case '\r':
      case '\n':
        out += ' ';
        break;
      default:
        out += *p;
    }
  }
}

}  // namespace

const xmlNode* SoapEnvelopePart(const xmlDoc* doc, std::string_view part) {
  if (doc == nullptr) return nullptr;
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (!IsElement(root, "Envelope", NS_SOAP12_ENV)) return nullptr;
  const std::vector<const xmlNode*> parts = ChildElements(root, part, NS_SOAP12_ENV);
  // A missing part and a repeated part both yield null, so callers never have to choose between
  // two Headers or two Bodies.
  return parts.size() == 1 ? parts.front() : nullptr;
}

std::vector<const xmlNode*> ChildElements(const xmlNode* parent, std::string_view name, std::string_view ns) {
  std::vector<const xmlNode*> found;
  if (parent == nullptr) return found;
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (IsElement(child, name, ns)) found.push_back(child);
  }
  return found;
}

std::vector<const xmlNode*> DescendantElements(const xmlNode* top, std::string_view name, std::string_view ns) {
  std::vector<const xmlNode*> found;
  if (top == nullptr) return found;
  const xmlNode* node = top->children;
  while (node != nullptr) {
    if (IsElement(node, name, ns)) found.push_back(node);
    // Only elements are descended into; text, CDATA and comment nodes are leaves.
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != nullptr && node != top && node->next == nullptr) node = node->parent;
    node = node == nullptr || node == top ? nullptr : node->next;
  }
  return found;
}

std::optional<std::string> ElementTextValue(const xmlNode* element) {
  if (element == nullptr || element->type != XML_ELEMENT_NODE) return std::nullopt;
  std::string value;
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    switch (child->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (child->content != nullptr) value += reinterpret_cast<const char*>(child->content);
        break;
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        break;
      default:  // an element, an entity reference: not a plain value
        return std::nullopt;
    }
  }
  return value;
}

std::string ValueScanXml(const xmlNode* element) {
  std::string out;
  if (element == nullptr || element->type != XML_ELEMENT_NODE) return out;
  const xmlNode* node = element;
  while (node != nullptr) {
    bool descend = false;
    switch (node->type) {
      case XML_ELEMENT_NODE:
        out += '<';
        AppendQualifiedName(out, node);
        out += '>';
        descend = node->children != nullptr;
        break;
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        AppendScanText(out, node->content);
        break;
      default:  // comments, processing instructions, entity references
        break;
    }
    // For <a><b/></a> this writes "<a>", descends, writes "<b>", closes the childless b, then
    // climbs to a and writes "</a>", giving "<a><b></b></a>".
    if (descend) {
      node = node->children;
      continue;
    }
    // Close the element just written when it was empty, then every element
    // whose last child this was.
    if (node->type == XML_ELEMENT_NODE) {
      out += "</";
      AppendQualifiedName(out, node);
      out += '>';
    }
    // The climb ends at element, so no tag above the element being serialised is ever written.
    while (node != element && node->next == nullptr) {
      node = node->parent;
      out += "</";
      AppendQualifiedName(out, node);
      out += '>';
    }
    node = node == element ? nullptr : node->next;
  }
  return out;
}

std::string UrnUuidValue(std::string_view value) {
  static constexpr std::string_view kPrefix = "urn:uuid:";
  value = TrimXmlSpace(value);
  // After trimming, the value must be exactly 9 prefix characters plus the 36 of the UUID, 45 in
  // all.
  if (value.size() != kPrefix.size() + 36) return {};
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = value[i];
    // Only the prefix is lower-cased for the comparison; the returned UUID keeps its original
    // case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return {};
  }
  const std::string_view uuid = value.substr(kPrefix.size());
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Positions 8, 13, 18 and 23 hold the dashes of the 8-4-4-4-12 form; every other position must
    // be a hexadecimal digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !IsHexDigit(uuid[i])) return {};
  }
  return std::string(uuid);
}

std::optional<std::string> EnvelopeMessageID(const xmlDoc* doc) {
  const std::vector<const xmlNode*> ids = ChildElements(SoapEnvelopePart(doc, "Header"), "MessageID", NS_WSA);
  // Zero or several MessageID children both give nothing, rather than picking one.
  if (ids.size() != 1) return std::nullopt;
  std::optional<std::string> value = ElementTextValue(ids.front());
  if (!value) return std::nullopt;
  return std::string(TrimXmlSpace(*value));
}

}  // namespace velora
