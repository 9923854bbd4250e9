// The data-types file loader on arbitrary text, then saving what it loaded.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "xml/datatypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velora::TvlSOAPDataTypes types;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    types.LoadDataType(in);
  } catch (const velora::DataTypeError&) {
  }
  std::ostringstream out;
  for (int i = 0; i < types.Count(); ++i) types.SaveDataType(types.DataTypebyIndex(i), out);
  types.ListDataTypes();
  return 0;
}
