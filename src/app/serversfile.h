// The servers file of a start folder, "velora.servers": one block of
// name=value lines per endpoint (Name, Port, ProfileName, ProfileFolder,
// BindAddress, StartStatus), blocks separated by empty lines; lines starting
// with "#" or ";" are comments. `velora run` and the window start the same
// endpoints from it.
//
// Threads: main thread (the endpoints' listeners start their own threads).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velora {

class TVLSMDServerManager;

// The blocks of the file. Throws std::runtime_error for a line that is not
// a name=value line, or when the file cannot be read.
std::vector<std::vector<std::string>> ReadServersFile(const std::string& path);

// Creates and starts, in the manager, a web server for each block of
// home's servers file (ProfileFolder defaults to home); a missing file
// starts nothing. Each endpoint started is reported through started as
// "<name> listening on port <port> for profile <profile>". Throws
// std::runtime_error (or the endpoint's construction error) at the first
// block that cannot start; those started before it keep running.
void StartServersFileEndpoints(const std::string& home, TVLSMDServerManager& manager,
                               const std::function<void(const std::string& line)>& started);

}  // namespace velora
