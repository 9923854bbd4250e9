// The string-level scanner on arbitrary text: flattening, element cutting,
// bounds, replacing and XML detection must never crash or loop.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "xml/textxml.h"

namespace {

// The low bits of the control byte pick one of these names, so the scanners also run with an empty
// name.
constexpr std::string_view kNames[] = {"a", "soap:Header", "Header", "x:b", "response", ""};
constexpr std::string_view kNamespaces[] = {"", "urn:a", "http://www.w3.org/2003/05/soap-envelope"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // For example, control 13 picks name 13 % 6 = 1, "soap:Header", and namespace (13 / 8) % 3 = 1,
  // "urn:a".
  const std::string_view name = kNames[control % std::size(kNames)];
  const std::string_view ns = kNamespaces[(control / 8) % std::size(kNamespaces)];

  // Masking with kTvoAll lets the same control byte also choose the option flags.
  velora::TextParseValues(text, control & velora::kTvoAll);
  std::string node = velora::TextParseNode(name, ns, text, (control & 0x80) != 0);
  if (!node.empty()) velora::TextParseValues(node, velora::kTvoAll);
  velora::findNamespacePrefix(text, ns);
  velora::TXMLNodeBoundary bounds = velora::locateNodeBounds(text, name);
  // Bounds are checked only when something was found. Then StartPos 0 counts as out of range, and
  // endPos may equal the text length but not pass it.
  if (bounds.Length > 0 &&
      (bounds.StartPos < 1 || bounds.endPos > static_cast<int64_t>(text.size()))) {
    __builtin_trap();
  }
  velora::Replacenode(text, name, "<new/>");
  velora::nextNodeName(text, control);
  velora::isTextXML(text);
  velora::isEscapedXML(text);
  std::istringstream stream{std::string(text)};
  velora::isStreamXML(stream);
  // Only the first 64 bytes are passed to camelToDescription, which limits the work done on each
  // input.
  velora::camelToDescription(text.substr(0, 64));
  return 0;
}
