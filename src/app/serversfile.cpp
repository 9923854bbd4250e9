/*
 * Turns the start folder's velora.servers into running endpoints. ReadServersFile splits the file
 * into blocks of name=value lines, and StartServersFileEndpoints builds one TVLWebServer per
 * block, gives it to the manager and reports it.
 */
#include "app/serversfile.h"

#include <memory>
#include <stdexcept>

#include "common/common.h"
#include "server/servers.h"
#include "server/smdendpoint.h"

namespace velora {

std::vector<std::vector<std::string>> ReadServersFile(const std::string& path) {
  // Starts with one open block; a blank line closes the block only if it holds lines, so runs of
  // blank lines never make empty blocks.
  std::vector<std::vector<std::string>> blocks(1);
  for (const std::string& raw : ReadAnsiLines(path)) {
    const std::string line = Trim(raw);
    if (line.empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    if (line[0] == '#' || line[0] == ';') continue;
    if (line.find('=') == std::string::npos) throw std::runtime_error(path + ": not a name=value line: " + line);
    blocks.back().push_back(line);
  }
  // A trailing blank line or an empty file leaves an empty last block; dropping it makes an empty
  // file give no blocks.
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

void StartServersFileEndpoints(const std::string& home, TVLSMDServerManager& manager,
                               const std::function<void(const std::string& line)>& started) {
  const std::string folder = IncludeTrailingPathDelimiter(home);
  const std::string serversFile = folder + "velora.servers";
  if (!FileExists(serversFile)) return;
  for (std::vector<std::string> block : ReadServersFile(serversFile)) {
    if (ValueFor(block, "ProfileFolder").empty()) SetValue(block, "ProfileFolder", folder);
    auto server = std::make_unique<TVLWebServer>(block);
    // The pointer is taken before the move so the report can still read the server the manager now
    // owns.
    TVLWebServer* raw = server.get();
    manager.AddServer(std::move(server));
    if (started) {
      started(raw->Name() + " listening on port " + std::to_string(raw->Server().Port()) + " for profile " +
              raw->Server().Profile().ProfileName());
    }
  }
}

}  // namespace velora
