// The streaming exclusive canonical form against the XML library's own
// canonicalizer: for every element of whatever the safe parser accepts, the
// writer either leaves the element to the library or writes exactly its octets.
#include <libxml/c14n.h>
#include <libxml/xmlIO.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "security/internal/canonical.h"
#include "security/internal/xmlsupport.h"
#include "xml/xmldoc.h"

namespace {

int InSubtree(void* user, xmlNodePtr node, xmlNodePtr parent) {
  const xmlNode* top = static_cast<const xmlNode*>(user);
  const xmlNode* n = node;
  if (node == nullptr || node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE) n = parent;
  if (node != nullptr && node->type == XML_COMMENT_NODE) return 0;
  for (; n != nullptr; n = n->parent) {
    if (n == top) return 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velora::sec::EnsureXmlSecurity();
  std::string error;
  velora::XmlDocPtr doc =
      velora::sec::ParseXml(std::string_view(reinterpret_cast<const char*>(data), size), error);
  if (!doc) return 0;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  int checked = 0;
  for (xmlNode* n = root; n != nullptr && checked < 16; n = velora::NextInSubtree(n, root)) {
    if (n->type != XML_ELEMENT_NODE || !velora::sec::CanWriteExclusiveCanonical(n)) continue;
    ++checked;
    std::string streamed;
    velora::sec::WriteExclusiveCanonical(n, [&streamed](std::string_view piece) { streamed.append(piece); });
    xmlOutputBufferPtr buffer = xmlAllocOutputBuffer(nullptr);
    if (buffer == nullptr) return 0;
    const int rc = xmlC14NExecute(doc.get(), InSubtree, n, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, buffer);
    const std::string library(rc < 0 ? "" : reinterpret_cast<const char*>(xmlOutputBufferGetContent(buffer)),
                              rc < 0 ? 0 : xmlOutputBufferGetSize(buffer));
    xmlOutputBufferClose(buffer);
    if (rc < 0 || streamed != library) __builtin_trap();
  }
  return 0;
}
