// The streaming exclusive canonical form against the XML library's own
// canonicalizer: for every element of whatever the safe parser accepts, the
// writer either leaves the element to the library or writes exactly its octets
// (and, under a limit, stops with a beginning of them).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "security/internal/canonical.h"
#include "security/internal/xmlsupport.h"
#include "xml/xmldoc.h"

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
    std::string library;
    const bool made = velora::sec::LibraryExclusiveCanonical(n, library);
    if (!made || streamed != library) __builtin_trap();
    // Under a limit the sink gets a beginning of the same octets, never more.
    if (!library.empty()) {
      const uint64_t limit = library.size() - 1 - (size > 0 ? data[0] % library.size() : 0);
      std::string part;
      const bool whole =
          velora::sec::WriteExclusiveCanonical(n, [&part](std::string_view piece) { part.append(piece); }, limit);
      if (whole || part.size() > limit || library.compare(0, part.size(), part) != 0) __builtin_trap();
    }
  }
  return 0;
}
