// Managed servers: every server the node can run has the same shape — a name,
// a type, a status, parameters given as name=value lines, an action interface
// (start, stop, pause, ...) and a log callback — and lives in the server
// manager. The web server (smdendpoint.h) is the only concrete kind. The
// server monitor's logic (choosing a type and a profile, editing parameters,
// creating a server, applying actions) is TvlServerMonitor, free of any window.
//
// Threads: the manager, the monitor and the action interface are used from
// one thread (the main thread). A server's log callback is called from its
// listening and connection threads as well, possibly several at once: it must
// be thread-safe, and it is set before the server starts.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

enum tvlServerType { vlHTTPSServer, vlHL7Server, vlHL7Client, vlFileMover, vlUnknown };
enum tvlServerStatus { vlssActive, vlssDisabled, vlssPaused, vlssRestarting, vlssIdle, vlssNil };
enum tvlServerActions { vlsaStart, vlsaStop, vlsaRestart, vlsaDisable, vlsaEnable, vlsaPause, vlsaResume };
// The first six values of the endpoint's log event numbering.
enum tvlBaseLogEventTypes {
  vlsleCreate, vlsleStop, vlsleStart, vlslePause, vlSleResume, vlsleDestroyed
};

// Server name, event type (a number of the log event numbering), message.
using tvlServerLogEvent =
    std::function<void(const std::string& AServerName, int AlogEventType, const std::string& ALogMessage)>;

inline constexpr std::array<std::string_view, 5> tvlServerTypeNames = {
    "Web Server", "HL7 Server", "HL7 Client Server", "HL7 File Mover", "Unknown Server Type"};
inline constexpr std::array<std::string_view, 6> tvlServerStatusNames = {
    "Active", "Disabled", "Paused", "Restarting", "Idle", "Unitialised"};
inline constexpr std::array<std::string_view, 7> tvlServerActionNames = {
    "Start", "Stop", "Restart", "Disable", "Enable", "Pause", "Resume"};

// "name=" and "StartStatus=Active", CR LF separated.
extern const std::string DefaultServerObjectparameters;
// Those two lines, then "Port=21443", "ProfileName=smd" and "ProfileFolder="
// (no line end after the last).
extern const std::string VLWebServerDefaultParameters;

class TVLSMDServerManager;

// Base class of the managed servers.
class tVLSMDCustomServerObject {
 public:
  // Name = the parameter "Name" (the key's letter case ignored).
  explicit tVLSMDCustomServerObject(const std::vector<std::string>& AParameters);
  // Frees the wrapped server, then logs (name, 5, "Server <name> Wrapped up.").
  virtual ~tVLSMDCustomServerObject();
  tVLSMDCustomServerObject(const tVLSMDCustomServerObject&) = delete;
  tVLSMDCustomServerObject& operator=(const tVLSMDCustomServerObject&) = delete;

  // setAction, then a log line: Start "Server <name> Started." (2), Stop
  // "Server <name> Stopped." (1), Pause "Server <name> paused." (3), Resume
  // "Server <name> resumed." (4). Exceptions of setAction propagate and
  // nothing is logged.
  void Start();
  void Stop();
  void Pause();
  void Resume();
  // Applies an action; the base class does nothing.
  virtual void setAction(tvlServerActions Value);

  const std::string& Name() const { return fName; }
  void setName(const std::string& v) { fName = v; }
  tvlServerStatus StartStatus() const { return fStartStatus; }
  tvlServerStatus Status() const { return ServerStatus; }
  tvlServerType Type() const { return ServerType; }
  const tvlServerLogEvent& OnLogEvent() const { return fLogEvent; }
  void setOnLogEvent(tvlServerLogEvent v) { fLogEvent = std::move(v); }
  TVLSMDServerManager* Manager() const { return fManager; }

  std::string TypeName() const;
  std::string StatusName() const;
  // DefaultDescription, or "No description" when that is empty.
  std::string Descrption() const;
  // DefaultInformation, or "No information" when that is empty.
  std::string Information() const;
  virtual std::string DefaultParameters() const { return DefaultServerObjectparameters; }
  // The current parameters as text (name=value lines, CR LF).
  std::string Parameters() const { return GetCurrentParameters(); }

  std::string LastError;

 protected:
  friend class TVLSMDServerManager;

  virtual std::string DefaultDescription() const;
  virtual std::string DefaultInformation() const { return LastError; }
  // The default parameters with "Name" set to the server's name.
  virtual std::string GetCurrentParameters() const;
  // Calls the log callback when one is set.
  void Log(int AEventType, const std::string& AMessage) const;

  tvlServerLogEvent fLogEvent;
  std::string fName;
  tvlServerStatus fStartStatus = vlssActive;
  TVLSMDServerManager* fManager = nullptr;
  std::string fDescription;
  tvlServerType ServerType = vlUnknown;
  tvlServerStatus ServerStatus = vlssNil;
};

// The managed servers, by unique name; owns them.
class TVLSMDServerManager {
 public:
  TVLSMDServerManager() = default;
  // Frees every server (a web server stops its listener and connections).
  ~TVLSMDServerManager();
  TVLSMDServerManager(const TVLSMDServerManager&) = delete;
  TVLSMDServerManager& operator=(const TVLSMDServerManager&) = delete;

  // Adds the server and starts it (its StartStatus is Active). A server
  // without a name is named after its type: "<type name> 1", "2", ... until
  // the name is free. Throws std::runtime_error "Server <name> already exists"
  // for a name in use (the server is then not added). A server without a log
  // callback gets OnLogEvent. When starting fails, the server stays listed
  // (its LastError holds the reason) and the exception propagates.
  int AddServer(std::unique_ptr<tVLSMDCustomServerObject> AServer);
  // The server at the index; null when out of range.
  tVLSMDCustomServerObject* ServerByIndex(int Aindex) const;
  tVLSMDCustomServerObject* ServerByName(std::string_view AName) const;
  int Count() const { return static_cast<int>(fServers.size()); }

  // The first type / status (among the first five names) whose name matches,
  // letter case ignored; vlUnknown / vlssNil when none does.
  static tvlServerType TypeByTypeName(std::string_view ATypeName);
  static tvlServerStatus StatusByStatusName(std::string_view AStatusName);
  // Every name of the table followed by CR LF.
  static std::string ActionNames();
  static std::string ServerTypeNames();

  // Given to each server added without a log callback. What it reaches must
  // outlive the manager: servers log as they end.
  tvlServerLogEvent OnLogEvent;

 private:
  std::vector<std::unique_ptr<tVLSMDCustomServerObject>> fServers;
};

// The server monitor's logic, without the window: the new-server panel with
// its type, profile and parameter grid, the server list and the actions.
class TvlServerMonitor {
 public:
  // One row of the server list.
  struct ServerRow {
    std::string name, typeName, statusName, information;
  };
  // Builds a server of a type from parameter lines; null for types that
  // cannot be built. The default builds a TVLWebServer for "Web Server".
  using TServerFactory = std::function<std::unique_ptr<tVLSMDCustomServerObject>(
      tvlServerType, const std::vector<std::string>& parameters)>;

  explicit TvlServerMonitor(TVLSMDServerManager& AManager, TServerFactory AFactory = {});

  // The choices: the five type names, and the action names.
  std::vector<std::string> TypeChoices() const;
  std::vector<std::string> ActionChoices() const;
  // The profile choice (profile file names, e.g. "clinic.yri").
  std::vector<std::string> ProfileChoices;

  // "Add Server": enables the new-server panel.
  void AddServer() { fPanelEnabled = true; }
  bool PanelEnabled() const { return fPanelEnabled; }
  // Choosing a type clears the parameters; "Web Server" loads its defaults.
  void ChooseType(std::string_view ATypeName);
  // Choosing a profile: its name without extension becomes "ProfileName" for
  // a web server.
  void ChooseProfile(std::string_view AProfileFileName);
  // The parameter grid: one (name, value) row per parameter line.
  std::vector<std::pair<std::string, std::string>> ParameterRows() const;
  void SetParameterRows(const std::vector<std::pair<std::string, std::string>>& ARows);
  // "Create": builds the server of the chosen type from the grid and adds it
  // to the manager (which starts it); then disables the panel and clears the
  // profile choice. Types that cannot be built create nothing (false).
  // Construction and duplicate-name errors propagate; the panel then stays.
  bool Create();
  // Applies the action (its position in the action table) to the server at
  // the row. Errors propagate.
  void ApplyAction(int ARow, int AActionIndex);
  std::vector<ServerRow> ServerRows() const;

 private:
  TVLSMDServerManager& fManager;
  TServerFactory fFactory;
  bool fPanelEnabled = false;
  std::string fType;
  std::string fProfile;
  std::vector<std::string> fParameters;
};

}  // namespace velora
