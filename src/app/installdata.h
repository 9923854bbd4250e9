// The default installation data (the data/ folder of the source tree),
// built into the program so that a start folder can be laid out anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velora {

struct EmbeddedFile {
  std::string_view path;   // relative, "/"-separated, e.g. "vlInterfaces/DataTypes.txt"
  std::string_view bytes;
};

const std::vector<EmbeddedFile>& EmbeddedDataFiles();

// Writes the installation data into the start folder. Existing files are kept
// unless overwrite is true. Returns the relative paths written. Throws
// std::runtime_error when a file cannot be written.
std::vector<std::string> InstallDefaultData(const std::string& startDir, bool overwrite = false);

}  // namespace velora
