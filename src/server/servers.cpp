/*
 * Keeps the node's server objects and the state a management screen edits. Each server object
 * carries a name, logs start, stop, pause and resume through an optional callback, and renders its
 * settings as CR LF separated name=value text. The manager owns the servers in the order they were
 * added, gives an unnamed one a free "<type> n" name, refuses duplicate names and starts a server
 * whose start status is active as soon as it is added. The monitor collects a type, a profile and
 * parameter rows, builds a server with its factory, hands it to the manager and passes actions to
 * servers by row.
 */
#include "server/servers.h"

#include <stdexcept>

#include "common/common.h"
#include "server/smdendpoint.h"

namespace velora {

// Parameter text is name=value lines joined with CR LF; the name is left empty so that AddServer
// can choose one.
const std::string DefaultServerObjectparameters =
    "name=\r\nStartStatus=" + std::string(tvlServerStatusNames[vlssActive]);
// The web server defaults add port 21443, profile smd and an empty profile folder.
const std::string VLWebServerDefaultParameters =
    DefaultServerObjectparameters + "\r\nPort=21443\r\nProfileName=smd\r\nProfileFolder=";

// ---------------------------------------------------------------------------
// tVLSMDCustomServerObject

tVLSMDCustomServerObject::tVLSMDCustomServerObject(const std::vector<std::string>& AParameters)
    : fName(ValueFor(AParameters, "Name")) {}

tVLSMDCustomServerObject::~tVLSMDCustomServerObject() {
  // The wrapped server object belongs to the subclass and is gone by now.
  Log(vlsleDestroyed, "Server " + fName + " Wrapped up.");
}

void tVLSMDCustomServerObject::Log(int AEventType, const std::string& AMessage) const {
  // When no callback is set, messages are dropped.
  if (fLogEvent) fLogEvent(fName, AEventType, AMessage);
}

void tVLSMDCustomServerObject::Start() {
  // The action is passed on before the log entry is written; in this class setAction does nothing,
  // so only the log entry results.
  setAction(vlsaStart);
  Log(vlsleStart, "Server " + fName + " Started.");
}

void tVLSMDCustomServerObject::Stop() {
  setAction(vlsaStop);
  Log(vlsleStop, "Server " + fName + " Stopped.");
}

void tVLSMDCustomServerObject::Pause() {
  setAction(vlsaPause);
  Log(vlslePause, "Server " + fName + " paused.");
}

void tVLSMDCustomServerObject::Resume() {
  setAction(vlsaResume);
  Log(vlSleResume, "Server " + fName + " resumed.");
}

// In this class every action is ignored.
void tVLSMDCustomServerObject::setAction(tvlServerActions) {}

std::string tVLSMDCustomServerObject::TypeName() const {
  // at() throws std::out_of_range for a type that has no name in the table.
  return std::string(tvlServerTypeNames.at(static_cast<size_t>(ServerType)));
}

std::string tVLSMDCustomServerObject::StatusName() const {
  return std::string(tvlServerStatusNames.at(static_cast<size_t>(ServerStatus)));
}

std::string tVLSMDCustomServerObject::DefaultDescription() const {
  return "Server operates as a " + TypeName();
}

std::string tVLSMDCustomServerObject::Descrption() const {
  // An empty description falls back to a fixed text, and Information below does the same.
  std::string text = DefaultDescription();
  return text.empty() ? "No description" : text;
}

std::string tVLSMDCustomServerObject::Information() const {
  std::string text = DefaultInformation();
  return text.empty() ? "No information" : text;
}

// Returns the default parameters with Name set to this server's name, joined with CR LF and with
// no line end after the last line.
std::string tVLSMDCustomServerObject::GetCurrentParameters() const {
  std::vector<std::string> lines = SplitLines(DefaultParameters());
  SetValue(lines, "Name", fName);
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

// ---------------------------------------------------------------------------
// TVLSMDServerManager

TVLSMDServerManager::~TVLSMDServerManager() {
  // Last added first, so servers end in the reverse order of their start.
  while (!fServers.empty()) fServers.pop_back();
}

// Takes ownership of the server and returns its index in the list. An empty name becomes the type
// name plus the lowest free number: when "<type> 1" is taken, the name is "<type> 2". A name that
// is already present throws before the server is added.
int TVLSMDServerManager::AddServer(std::unique_ptr<tVLSMDCustomServerObject> AServer) {
  if (!AServer) throw std::invalid_argument("AddServer: no server");
  if (AServer->Name().empty()) {
    const std::string base = AServer->TypeName();
    for (int n = 1;; ++n) {
      std::string candidate = base + " " + std::to_string(n);
      if (ServerByName(candidate) == nullptr) {
        AServer->setName(candidate);
        break;
      }
    }
  } else if (ServerByName(AServer->Name()) != nullptr) {
    throw std::runtime_error("Server " + AServer->Name() + " already exists");
  }
  // The manager's log callback is given only to a server that has none.
  if (!AServer->OnLogEvent() && OnLogEvent) AServer->setOnLogEvent(OnLogEvent);
  AServer->fManager = this;
  fServers.push_back(std::move(AServer));
  const int index = static_cast<int>(fServers.size()) - 1;
  tVLSMDCustomServerObject& server = *fServers.back();
  // A server whose start fails stays in the list with LastError set, and the exception reaches the
  // caller.
  if (server.StartStatus() == vlssActive) {
    try {
      server.Start();
    } catch (const std::exception& e) {
      server.LastError = e.what();
      throw;
    }
  }
  return index;
}

tVLSMDCustomServerObject* TVLSMDServerManager::ServerByIndex(int Aindex) const {
  // An index out of range gives null instead of throwing.
  if (Aindex < 0 || Aindex >= Count()) return nullptr;
  return fServers[static_cast<size_t>(Aindex)].get();
}

tVLSMDCustomServerObject* TVLSMDServerManager::ServerByName(std::string_view AName) const {
  for (const auto& server : fServers) {
    // Names compare exactly, case included, unlike the type and status lookups below.
    if (server->Name() == AName) return server.get();
  }
  return nullptr;
}

tvlServerType TVLSMDServerManager::TypeByTypeName(std::string_view ATypeName) {
  for (size_t i = 0; i < tvlServerTypeNames.size(); ++i) {
    // Type names compare without regard to case, and vlUnknown is returned when none matches.
    if (SameText(tvlServerTypeNames[i], ATypeName)) return static_cast<tvlServerType>(i);
  }
  return vlUnknown;
}

tvlServerStatus TVLSMDServerManager::StatusByStatusName(std::string_view AStatusName) {
  // Only the first five status names are compared, without regard to case; when none matches,
  // vlssNil is returned.
  for (size_t i = 0; i < 5; ++i) {
    if (SameText(tvlServerStatusNames[i], AStatusName)) return static_cast<tvlServerStatus>(i);
  }
  return vlssNil;
}

std::string TVLSMDServerManager::ActionNames() {
  std::string text;
  // Every name, the last one included, ends with CR LF.
  for (std::string_view name : tvlServerActionNames) text += std::string(name) + "\r\n";
  return text;
}

std::string TVLSMDServerManager::ServerTypeNames() {
  std::string text;
  for (std::string_view name : tvlServerTypeNames) text += std::string(name) + "\r\n";
  return text;
}

// ---------------------------------------------------------------------------
// TvlServerMonitor

TvlServerMonitor::TvlServerMonitor(TVLSMDServerManager& AManager, TServerFactory AFactory)
    : fManager(AManager), fFactory(std::move(AFactory)) {
  // When no factory is given, a default one builds a TVLWebServer for the HTTPS type and nothing
  // for any other type.
  if (!fFactory) {
    fFactory = [](tvlServerType type, const std::vector<std::string>& parameters)
        -> std::unique_ptr<tVLSMDCustomServerObject> {
      if (type != vlHTTPSServer) return nullptr;
      return std::make_unique<TVLWebServer>(parameters);
    };
  }
}

std::vector<std::string> TvlServerMonitor::TypeChoices() const {
  return std::vector<std::string>(tvlServerTypeNames.begin(), tvlServerTypeNames.end());
}

std::vector<std::string> TvlServerMonitor::ActionChoices() const {
  return SplitLines(TVLSMDServerManager::ActionNames());
}

void TvlServerMonitor::ChooseType(std::string_view ATypeName) {
  fType = std::string(ATypeName);
  // Choosing a type drops the earlier parameters, and only the HTTPS type gets default ones.
  fParameters.clear();
  if (TVLSMDServerManager::TypeByTypeName(ATypeName) == vlHTTPSServer) {
    fParameters = SplitLines(VLWebServerDefaultParameters);
  }
}

void TvlServerMonitor::ChooseProfile(std::string_view AProfileFileName) {
  fProfile = std::string(AProfileFileName);
  if (TVLSMDServerManager::TypeByTypeName(fType) == vlHTTPSServer) {
    // ProfileName becomes the file name without its extension, for the HTTPS type only.
    SetValue(fParameters, "ProfileName", RemoveFileExtn(AProfileFileName));
  }
}

std::vector<std::pair<std::string, std::string>> TvlServerMonitor::ParameterRows() const {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const std::string& line : fParameters) rows.emplace_back(NameOf(line), ValueOf(line));
  return rows;
}

void TvlServerMonitor::SetParameterRows(const std::vector<std::pair<std::string, std::string>>& ARows) {
  fParameters.clear();
  // The rows replace all parameters and are written back as name=value lines.
  for (const auto& [name, value] : ARows) fParameters.push_back(name + "=" + value);
}

bool TvlServerMonitor::Create() {
  const tvlServerType type = TVLSMDServerManager::TypeByTypeName(fType);
  std::unique_ptr<tVLSMDCustomServerObject> server = fFactory(type, fParameters);
  // When the factory gives no server, the monitor state stays unchanged; when AddServer throws,
  // the state below is not reset either.
  if (!server) return false;
  fManager.AddServer(std::move(server));
  fPanelEnabled = false;
  fProfile.clear();
  return true;
}

void TvlServerMonitor::ApplyAction(int ARow, int AActionIndex) {
  tVLSMDCustomServerObject* server = fManager.ServerByIndex(ARow);
  if (server == nullptr) throw std::out_of_range("No server at row " + std::to_string(ARow));
  // Both the row and the action index are checked before setAction, and each check throws
  // std::out_of_range.
  if (AActionIndex < 0 || AActionIndex >= static_cast<int>(tvlServerActionNames.size())) {
    throw std::out_of_range("No action " + std::to_string(AActionIndex));
  }
  server->setAction(static_cast<tvlServerActions>(AActionIndex));
}

std::vector<TvlServerMonitor::ServerRow> TvlServerMonitor::ServerRows() const {
  std::vector<ServerRow> rows;
  for (int i = 0; i < fManager.Count(); ++i) {
    const tVLSMDCustomServerObject* server = fManager.ServerByIndex(i);
    // There is one row per server, in manager order, so a row number is also the ServerByIndex
    // index that ApplyAction uses.
    rows.push_back({server->Name(), server->TypeName(), server->StatusName(), server->Information()});
  }
  return rows;
}

}  // namespace velora
