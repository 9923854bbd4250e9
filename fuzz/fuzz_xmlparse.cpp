// The one parse function for outside XML with its limits, then the DOM
// helpers over whatever it accepts. The first byte picks the limits: the
// defaults, or limits small enough for texts of a few hundred bytes to reach
// them. Whatever is accepted must keep to the limits: a tree over one of them
// stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xml/xmldoc.h"
#include "xml/xmlutils.h"

namespace {

size_t Count(const xmlNs* ns) {
  size_t n = 0;
  for (; ns != nullptr; ns = ns->next) ++n;
  return n;
}

// The tree keeps to the limits of options for a text of at most textBytes
// (after conversion to UTF-8, at most four times the bytes given).
void CheckLimits(xmlDoc* doc, const velora::XmlParseOptions& options, size_t textBytes) {
  xmlNode* top = velora::AsNode(doc);
  size_t nodes = 0;
  for (xmlNode* node = top; node != nullptr; node = velora::NextInSubtree(node, top)) {
    if (node == top) continue;
    ++nodes;
    if (node->type != XML_ELEMENT_NODE) continue;
    int attributes = 0;
    for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) ++attributes;
    const size_t namespaces = Count(node->nsDef);
    size_t inScope = 0;
    int depth = 0;
    for (const xmlNode* up = node; up != nullptr && up->type == XML_ELEMENT_NODE; up = up->parent) {
      inScope += Count(up->nsDef);
      ++depth;
    }
    nodes += static_cast<size_t>(attributes) + namespaces;
    if (attributes > options.maxAttributes || namespaces > static_cast<size_t>(options.maxNamespaces) ||
        inScope > static_cast<size_t>(options.maxNamespacesInScope) || depth > options.maxDepth) {
      std::abort();
    }
  }
  if (nodes > velora::MaxXmlNodes(options, textBytes)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velora::XmlParseOptions options;
  if (size > 0) {
    const uint8_t pick = data[0];
    if ((pick & 1) != 0) {
      options.maxAttributes = 3;
      options.maxNamespaces = 2;
      options.maxNamespacesInScope = 4;
      options.maxDepth = 6;
      options.minNodes = 12;
      options.bytesPerNode = 16;
    }
    options.keepBlanks = (pick & 2) == 0;
    ++data;
    --size;
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  velora::XmlDocPtr doc = velora::TryParseXml(text, nullptr, options);
  if (!doc) return 0;
  CheckLimits(doc.get(), options, 4 * size);
  xmlNode* docNode = velora::AsNode(doc.get());
  xmlNode* root = xmlDocGetRootElement(doc.get());
  const velora::TvlXMLUtils& utils = velora::vlUTILS;
  utils.vlIterateNameSpaces(root);
  utils.vlXMLIterateNodeNames(root);
  utils.vlIterateTextFields(root, "", true);
  std::string path;
  utils.vlLocatenode(docNode, "Body", "http://www.w3.org/2003/05/soap-envelope", path);
  utils.vlLocateNodebyAttribute(docNode, "Id", "body");
  utils.vlNamespacefromPrefix(root, "a");
  velora::DocumentXml(doc.get(), true);
  return 0;
}
