/*
 * Copies each embedded data file into the start folder under its relative path, skipping files
 * that already exist unless overwrite is set, and returns the relative paths it wrote.
 */
#include "app/installdata.h"

#include "common/common.h"

namespace velora {

std::vector<std::string> InstallDefaultData(const std::string& startDir, bool overwrite) {
  std::string base = IncludeTrailingPathDelimiter(startDir);
  std::vector<std::string> written;
  for (const auto& f : EmbeddedDataFiles()) {
    std::string target = base + std::string(f.path);
    if (!overwrite && FileExists(target)) continue;
    WriteFileAtomic(target, f.bytes);
    written.emplace_back(f.path);
  }
  return written;
}

}  // namespace velora
