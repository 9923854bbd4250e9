// The one parse function for outside XML, then the DOM helpers over whatever
// it accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "xml/xmldoc.h"
#include "xml/xmlutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  velora::XmlDocPtr doc = velora::TryParseXml(text);
  if (!doc) return 0;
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
