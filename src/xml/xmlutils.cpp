/*
 * Searches, edits and lists libxml2 trees. The node-fact functions (NodeQualifiedName,
 * ExtractNodeName, NodeNamespaceURI, NodeText, IsTextElement) supply the names and text that every
 * search compares and every listing prints. Locate and LocateByAttribute are recursive depth-first
 * searches that descend only through elements and the document node; the TvlXMLUtils methods are
 * thin wrappers that choose which filters apply. The listings recurse into one output string
 * passed down by reference and end each line with CR LF. vlInsertXML parses two texts, finds its
 * target with vlLocatenode and deep-copies one document's root into the other.
 */
#include "xml/xmlutils.h"

#include <set>
#include <stdexcept>
#include <vector>

#include "common/common.h"
#include "xml/textxml.h"

namespace velora {

// TvlXMLUtils has no fields, so this one const instance can serve every caller.
const TvlXMLUtils vlUTILS;

namespace {

// Null-safe, so the helpers may pass nullptr or any sibling pointer straight in.
bool IsElement(const xmlNode* node) { return node != nullptr && node->type == XML_ELEMENT_NODE; }

// Takes a non-null node. The const_cast is needed only because xmlIsBlankNode takes a non-const
// pointer. True for text made of whitespace alone.
bool IsBlankText(const xmlNode* node) {
  return node->type == XML_TEXT_NODE && xmlIsBlankNode(const_cast<xmlNode*>(node)) != 0;
}

// A direct child as the child list's find gives it: by qualified name, or with
// a namespace by local or qualified name within that namespace.
xmlNode* FindChild(xmlNode* parent, std::string_view name, std::string_view namespaceURI) {
  for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (!IsElement(child)) continue;
    // Without a namespace the full qualified name must match. For a child p:item, the name item
    // misses and p:item hits. With urn:x bound to p and given as the namespace, both item and
    // p:item hit.
    if (namespaceURI.empty()) {
      if (NodeQualifiedName(child) == name) return child;
    } else if ((ExtractNodeName(child) == name || NodeQualifiedName(child) == name) &&
               NodeNamespaceURI(child) == namespaceURI) {
      return child;
    }
  }
  return nullptr;
}

xmlNode* Locate(xmlNode* start, std::string_view name, std::string_view namespaceURI,
                std::string* path) {
  if (start == nullptr) return nullptr;
  // Each node entered adds its qualified name. A direct-child hit from FindChild does not add the
  // child, so Path then ends at the child's parent.
  if (path != nullptr) {
    *path += NodeQualifiedName(start);
    *path += "\r\n";
  }
  // The start node compares by local name, unlike FindChild without a namespace. So for the name
  // item, a prefixed child p:item that FindChild misses is still found when the loop below
  // recurses into it.
  if (ExtractNodeName(start) == name &&
      (namespaceURI.empty() || NodeNamespaceURI(start) == namespaceURI)) {
    return start;
  }
  if (xmlNode* child = FindChild(start, name, namespaceURI)) return child;
  // Text, comment and other leaf kinds end the search here.
  if (start->type != XML_ELEMENT_NODE && start->type != XML_DOCUMENT_NODE) return nullptr;
  for (xmlNode* child = start->children; child != nullptr; child = child->next) {
    // Without a path, recursing directly avoids copying strings for every child.
    if (path == nullptr) {
      if (xmlNode* hit = Locate(child, name, namespaceURI, nullptr)) return hit;
      continue;
    }
    // Each child searches on a copy, so names from branches that miss never reach the caller's
    // path.
    std::string branch = *path;
    if (xmlNode* hit = Locate(child, name, namespaceURI, &branch)) {
      *path = std::move(branch);
      return hit;
    }
  }
  return nullptr;
}

// Attribute names compare by qualified name and case-sensitively. The value is the attribute's
// text with entities substituted, compared exactly. Each attribute with a matching name is tried
// in turn.
bool HasAttributeValue(const xmlNode* node, std::string_view name, std::string_view value) {
  for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    // The cast lets NodeQualifiedName read the attribute through its XML_ATTRIBUTE_NODE case,
    // which gives prefix:name.
    if (NodeQualifiedName(reinterpret_cast<const xmlNode*>(attr)) != name) continue;
    XmlCharPtr text(xmlNodeListGetString(node->doc, attr->children, 1));
    if (XmlString(text.get()) == value) return true;
  }
  return false;
}

xmlNode* LocateByAttribute(xmlNode* node, std::string_view nodeName, std::string_view nameSpace,
                           std::string_view attributeName, std::string_view attributeValue) {
  if (node == nullptr) return nullptr;
  // Pre-order: the node is tested before its children. An empty node name or namespace drops that
  // filter. Names and namespaces go through SameText, while the attribute name is matched exactly
  // in HasAttributeValue.
  if (IsElement(node) && (nodeName.empty() || SameText(ExtractNodeName(node), nodeName)) &&
      (nameSpace.empty() || SameText(NodeNamespaceURI(node), nameSpace)) &&
      HasAttributeValue(node, attributeName, attributeValue)) {
    return node;
  }
  // Only elements and the document node are descended into.
  if (!IsElement(node) && node->type != XML_DOCUMENT_NODE) return nullptr;
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (xmlNode* hit =
            LocateByAttribute(child, nodeName, nameSpace, attributeName, attributeValue)) {
      return hit;
    }
  }
  return nullptr;
}

void IterateNodes(const TvlXMLUtils& utils, const xmlNode* node, int depth, vlitType itType,
                  std::string& out) {
  if (node == nullptr) return;
  // Names mode writes one line per node, indented by one space per depth level; a negative depth
  // indents nothing.
  if (itType == vlitNodeNames) {
    out.append(static_cast<size_t>(depth > 0 ? depth : 0), ' ');
    out += NodeQualifiedName(node);
    out += "\r\n";
    // A text-only element shows its collapsed text one level deeper and then returns, so its #text
    // children are not listed again. For example, <a> x  y </a> at depth 0 gives a, then a line
    // with one space and "x y".
    if (IsTextElement(node)) {
      out.append(static_cast<size_t>(depth + 1 > 0 ? depth + 1 : 0), ' ');
      out += '"';
      out += utils.VlRemoveWhiteSpace(NodeText(node));
      out += "\"\r\n";
      return;
    }
  } else if (itType == vlitNameSpaces && IsElement(node)) {
    // Only declarations made on this element (nsDef) are listed, not inherited ones. Empty URIs
    // are skipped, and a declaration without a prefix prints as ?.
    for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
      std::string uri = XmlString(ns->href);
      if (uri.empty()) continue;
      out += uri;
      out += '=';
      out += ns->prefix != nullptr ? XmlString(ns->prefix) : std::string("?");
      out += "\r\n";
    }
  }
  // Both modes descend only through elements and the document node.
  if (!IsElement(node) && node->type != XML_DOCUMENT_NODE) return;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    // Indentation whitespace between elements would otherwise list as #text lines; non-blank text
    // in mixed content still does.
    if (itType == vlitNodeNames && IsBlankText(child)) continue;
    IterateNodes(utils, child, depth + 1, itType, out);
  }
}

// With AParentList empty and levels on, <order><item>5</item><item>7</item></order> gives the
// paths order[0].item and order[1].item. With levels off, both are order.item.
void IterateTextFields(const xmlNode* node, const std::string& parentList, bool includeLevels,
                       std::string& out) {
  if (!IsElement(node)) return;
  const std::string local = ExtractNodeName(node);
  const std::string path = parentList.empty() ? local : parentList + "." + local;
  if (IsTextElement(node)) {
    std::string text = NodeText(node);
    // Elements with empty text print nothing, but the parent's index still counts them.
    if (text.empty()) return;
    out += path;
    out += '=';
    out += camelToDescription(local);
    out += '\t';
    out += text;
    out += "\r\n";
    return;
  }
  // index counts element children only, so comments and text between elements do not shift the
  // bracketed numbers.
  int index = 0;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (!IsElement(child)) continue;
    if (includeLevels) {
      IterateTextFields(child, path + "[" + std::to_string(index) + "]", includeLevels, out);
    } else {
      IterateTextFields(child, path, includeLevels, out);
    }
    ++index;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Node facts

std::string NodeQualifiedName(const xmlNode* node) {
  if (node == nullptr) return {};
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
      std::string name = XmlString(node->name);
      // An element in an unprefixed default namespace gets no prefix, so its qualified name is its
      // local name.
      if (node->ns != nullptr && node->ns->prefix != nullptr) {
        return XmlString(node->ns->prefix) + ":" + name;
      }
      return name;
    }
    case XML_TEXT_NODE:
      return "#text";
    case XML_CDATA_SECTION_NODE:
      return "#cdata-section";
    case XML_COMMENT_NODE:
      return "#comment";
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
      return "#document";
    case XML_DOCUMENT_FRAG_NODE:
      return "#document-fragment";
    // Any other kind, such as a processing instruction, reports its stored name unchanged.
    default:
      return XmlString(node->name);
  }
}

std::string ExtractNodeName(const xmlNode* node) { return removePrefix(NodeQualifiedName(node)); }

std::string NodeNamespaceURI(const xmlNode* node) {
  if (node == nullptr) return {};
  // Text, document and other kinds never report a namespace, even when ns is set.
  if (node->type != XML_ELEMENT_NODE && node->type != XML_ATTRIBUTE_NODE) return {};
  return node->ns != nullptr ? XmlString(node->ns->href) : std::string();
}

std::string NodeText(const xmlNode* node) {
  if (node == nullptr) return {};
  // xmlNodeGetContent concatenates all descendant text into a newly allocated string, which
  // XmlCharPtr holds while it is copied out.
  XmlCharPtr text(xmlNodeGetContent(node));
  return XmlString(text.get());
}

bool IsTextElement(const xmlNode* node) {
  // An element without children is not text-only, and neither is one with any element, comment or
  // other non-text child.
  if (!IsElement(node) || node->children == nullptr) return false;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// TvlXMLUtils

xmlNode* TvlXMLUtils::vlLocatenode(xmlNode* StartNode, std::string_view NodeName,
                                   std::string_view NameSpaceURI) const {
  return Locate(StartNode, NodeName, NameSpaceURI, nullptr);
}

xmlNode* TvlXMLUtils::vlLocatenode(xmlNode* StartNode, std::string_view NodeName,
                                   std::string_view NameSpaceURI, std::string& Path) const {
  return Locate(StartNode, NodeName, NameSpaceURI, &Path);
}

xmlNode* TvlXMLUtils::vlLocateNodebyAttributeNodeName(xmlNode* StartNode,
                                                      std::string_view ANodeName,
                                                      std::string_view ANameSpace,
                                                      std::string_view AAttributeName,
                                                      std::string_view AAttributeValue) const {
  return LocateByAttribute(StartNode, ANodeName, ANameSpace, AAttributeName, AAttributeValue);
}

xmlNode* TvlXMLUtils::vlLocateNodebyAttributeNodeName(xmlNode* StartNode,
                                                      std::string_view ANodeName,
                                                      std::string_view AAttributeName,
                                                      std::string_view AAttributeValue) const {
  // The same search with no namespace filter.
  return LocateByAttribute(StartNode, ANodeName, {}, AAttributeName, AAttributeValue);
}

xmlNode* TvlXMLUtils::vlLocateNodebyAttribute(xmlNode* StartNode, std::string_view AAttributeName,
                                              std::string_view AAttributeValue) const {
  // Any element name and any namespace.
  return LocateByAttribute(StartNode, {}, {}, AAttributeName, AAttributeValue);
}

std::string TvlXMLUtils::vlNamespacefromPrefix(xmlNode* AStartNode,
                                               std::string_view APrefix) const {
  if (AStartNode == nullptr) return {};
  const std::string prefix(APrefix);
  // The document node has no in-scope declarations, so only the built-in xml prefix resolves
  // there.
  if (AStartNode->type == XML_DOCUMENT_NODE) {
    return prefix == "xml" ? XmlString(XML_XML_NAMESPACE) : std::string();
  }
  // An empty prefix is passed as null, which makes xmlSearchNs look for the default namespace on
  // the node and its ancestors.
  xmlNs* ns = xmlSearchNs(AStartNode->doc, AStartNode, prefix.empty() ? nullptr : XmlChars(prefix));
  return ns != nullptr ? XmlString(ns->href) : std::string();
}

std::string TvlXMLUtils::vlInsertXML(std::string_view ParentXML, std::string_view NodeName,
                                     std::string_view NameSpaceURI, std::string_view XML) const {
  // Both texts are parsed before the search, so a parse error in either is thrown ahead of a
  // missing-node error.
  XmlDocPtr parent = ParseXml(ParentXML);
  XmlDocPtr inserted = ParseXml(XML);
  // The search starts at the document node, so the document element itself can be the target.
  xmlNode* target = vlLocatenode(AsNode(parent.get()), NodeName, NameSpaceURI);
  // A miss (nullptr) and a non-element hit both throw.
  if (!IsElement(target)) {
    throw std::runtime_error("Could not locate node " + std::string(NodeName) +
                             " in parent XML during insert operation");
  }
  // A deep copy (the 1) made for the parent document, so the new node belongs to it; the inserted
  // document is released with its smart pointer.
  xmlNode* copy = xmlDocCopyNode(xmlDocGetRootElement(inserted.get()), parent.get(), 1);
  if (copy == nullptr) throw std::bad_alloc();
  // On failure the copy is not linked into the tree, so it is freed here.
  if (xmlAddChild(target, copy) == nullptr) {
    xmlFreeNode(copy);
    throw std::bad_alloc();
  }
  return DocumentXml(parent.get(), false);
}

std::string TvlXMLUtils::vlIterateNameSpaces(xmlNode* Node) const {
  std::string listing = vlXMLIterateNodes(Node, 0, vlitNameSpaces);
  std::set<std::string> sorted;
  // The set sorts the lines bytewise and drops exact duplicates, such as the same declaration
  // repeated on two elements.
  for (std::string& line : SplitLines(listing)) sorted.insert(std::move(line));
  std::vector<std::string> lines(sorted.begin(), sorted.end());
  // rfind keeps an = inside the URI in the URI part.
  auto uriOf = [](const std::string& line) { return line.substr(0, line.rfind('=')); };
  auto prefixOf = [](const std::string& line) { return line.substr(line.rfind('=') + 1); };
  // Walks backwards, so erasing lines[i-1] never shifts an index still to be visited; the i-- > 1
  // test also ends at once for zero or one line. After sorting, a ? line comes before the other
  // lines of its URI, because ? sorts below letters and underscore. It therefore need only be
  // compared with its successor: urn:x=? followed by urn:x=p is dropped.
  for (size_t i = lines.size(); i-- > 1;) {
    size_t before = i - 1;
    if (prefixOf(lines[before]) == "?" && SameText(uriOf(lines[before]), uriOf(lines[i]))) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(before));
    }
  }
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

std::string TvlXMLUtils::vlXMLIterateNodeNames(xmlNode* Node) const {
  return vlXMLIterateNodes(Node, 0, vlitNodeNames);
}

std::string TvlXMLUtils::vlXMLIterateNodes(xmlNode* Node, int depth, vlitType itType) const {
  std::string out;
  IterateNodes(*this, Node, depth, itType, out);
  return out;
}

std::string TvlXMLUtils::vlIterateTextFields(xmlNode* StartNode, std::string_view AParentList,
                                             bool AIncludeLevels) const {
  std::string out;
  IterateTextFields(StartNode, std::string(AParentList), AIncludeLevels, out);
  return out;
}

// Bytes above 32 are kept, including UTF-8 bytes stored as negative char. A space is written only
// before a kept byte that follows a separator, and only once output has begun, so leading and
// trailing runs vanish. For example, two spaces, a, space, tab, b, CR LF gives "a b".
std::string TvlXMLUtils::VlRemoveWhiteSpace(std::string_view Text) const {
  std::string out;
  out.reserve(Text.size());
  bool pendingSeparator = false;
  for (char c : Text) {
    if (static_cast<unsigned char>(c) <= 32) {
      pendingSeparator = true;
      continue;
    }
    if (pendingSeparator && !out.empty()) out.push_back(' ');
    pendingSeparator = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace velora
