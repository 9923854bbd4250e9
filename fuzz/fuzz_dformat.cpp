// The dFormat converter and pruner on arbitrary text. Errors are fine; crashes,
// hangs and malformed XML are not: for plain printable input, every non-empty
// result must parse again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "xml/dformat.h"
#include "xml/xmldoc.h"

namespace {

bool Printable(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u > 0x7E) && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

void Convert(std::string_view text, bool checkResult) {
  try {
    std::string xml = velora::dformatToXML(text);
    if (checkResult && !xml.empty() && !velora::TryParseXml(xml)) __builtin_trap();
  } catch (const velora::DFormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool printable = Printable(text);
  velora::dformatToXML(text, true);
  Convert(text, printable);
  Convert(velora::dformatRemoveEmptyNodes(text), printable);
  return 0;
}
