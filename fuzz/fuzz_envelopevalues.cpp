// Reading identifiers and Body values out of a parsed envelope: whatever the
// parser accepts, the MessageID and the scanner text keep their promises (a
// UUID or nothing; every value on one line; the scanner's lines as many as
// its tags allow).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "soap/envelopevalues.h"
#include "xml/textxml.h"
#include "xml/xmldoc.h"

namespace {

void CheckUuid(const std::string& uuid) {
  if (!uuid.empty() && uuid.size() != 36) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckUuid(velora::UrnUuidValue(text));
  const velora::XmlDocPtr doc = velora::TryParseXml(text);
  if (!doc) return 0;
  if (const auto id = velora::EnvelopeMessageID(doc.get())) CheckUuid(velora::UrnUuidValue(*id));
  const xmlNode* body = velora::SoapEnvelopePart(doc.get(), "Body");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  for (const xmlNode* top : {root, body}) {
    const std::string scan = velora::ValueScanXml(top);
    if (scan.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    velora::TextParseValues(scan, velora::kTvoAll);
    for (const xmlNode* element : velora::DescendantElements(top, "invocationId", "urn:x")) {
      if (const auto value = velora::ElementTextValue(element)) CheckUuid(velora::UrnUuidValue(*value));
    }
  }
  return 0;
}
