// The application controller: the non-visual logic behind the main window.
// It runs the start-up sequence (configuration, profiles, trusted roots,
// interfaces folder, HI lookup log writer, welcome text), keeps the event log
// and the status texts, and raises alerts. Front ends (the Qt window, the
// command line) receive what to show through TvlFrontEnd.
//
// Threads: every operation runs on the main thread. ClientLogEvent may be
// called from any thread; it posts to the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/version.h"
#include "common/mainthread.h"
#include "identity/profile_manager.h"
#include "soap/templates.h"
#include "xml/datatypes.h"

namespace velora {

// What the status bar shows.
struct TvlStatusTexts {
  std::string statusLine;                 // "Using profile default.yri"
  std::vector<std::string> profileNames;  // the profile chooser
  std::string serviceLabel;               // "Background Tasks Enabled" / "Background tasks Disabled"
  bool closeLinkOn = false;               // exactly when the background timer is off
};

// Callbacks through which the controller reaches its front end. Each may be
// empty. All are called on the main thread.
struct TvlFrontEnd {
  std::function<void(const std::string& line)> onLogLine;  // one event-log line, time included
  std::function<void(const TvlStatusTexts&)> onStatus;
  std::function<void(const std::string& versionLabel)> onVersion;
  // An alert: title, message, and the sound file to play (empty: none).
  std::function<void(const std::string& title, const std::string& message,
                     const std::string& soundFile)> onAlert;
  // File choice, passwords, confirmations and certificate views of the
  // profile and certificate operations. Its logEvent is replaced by the
  // controller's event log.
  TvlProfileCallbacks profile;
};

class TfrmVLClient {
 public:
  TfrmVLClient(MainThread& mainThread, TvlFrontEnd frontEnd);
  ~TfrmVLClient();  // FormDestroy
  TfrmVLClient(const TfrmVLClient&) = delete;
  TfrmVLClient& operator=(const TfrmVLClient&) = delete;

  // The start-up sequence. Throws std::runtime_error with the configuration
  // error texts when a configuration cannot be loaded after an update.
  void FormCreate();
  void InitialiseConfig();
  void LocateProfiles();
  void AddDefaultProfile();
  void WelcomeChecks();
  void UpdateStatusBar();
  // Appends "mmm dd hh:nn:ss-message" to the event log, the message escaped
  // (EscapeLogText) so that it stays on its one line.
  void logEvent(const std::string& message);
  // Log callback for client threads; any thread.
  void ClientLogEvent(const std::string& message);
  void DoEscalate(const std::string& title, const std::string& message);
  // Stops the HI lookup log writer; the window may then close.
  void FormCloseQuery();

  // Hook for fetching a newer configuration package; obtains nothing here.
  bool RequestLatestMessagesPackage();

  const std::vector<std::string>& EventLog() const { return fEventLog; }
  std::vector<std::string> ProfileNames() const { return fProfileManager.ProfileNames(); }
  std::string getProfileName() const { return fProfileManager.getProfileName(); }
  // The profiles, the current profile's certificates and the trusted roots.
  TvlProfileManager& Profiles() { return fProfileManager; }
  uvlCredentials* getCredentials() { return fProfileManager.getCredentials(); }
  // The data-type dictionary; null when it could not be loaded.
  TvlSOAPDataTypes* DataTypes() { return fDataTypes.get(); }
  // The message templates; null when they could not be loaded.
  TSOAPMessageInterface* InterfacesConfig() { return fInterfacesConfig.get(); }
  tvlLoggingThread* hilogger() { return fHiLogger.get(); }
  bool TimerEnabled() const { return fTimerEnabled; }
  void setTimerEnabled(bool enabled);

 private:
  MainThread& fMainThread;
  TvlFrontEnd fFrontEnd;
  bool fInitialising = false;
  TvlProfileManager fProfileManager;
  std::unique_ptr<TvlSOAPDataTypes> fDataTypes;
  std::unique_ptr<TSOAPMessageInterface> fInterfacesConfig;
  std::vector<std::string> fEventLog;
  std::unique_ptr<tvlLoggingThread> fHiLogger;
  bool fTimerEnabled = true;
  // Expires with the controller: tasks it posted to the main thread check it
  // there before they touch the controller (they may run after it is gone).
  std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};

// "800362" followed by the last ten characters of the trimmed text.
std::string getfullHPIO(const std::string& text);

// The welcome texts.
inline constexpr const char* kVersionLabel = "Version " VELORA_VERSION_TEXT;
inline constexpr const char* kWelcomeText = "Welcome to VELORA SMD " VELORA_VERSION_TEXT;

}  // namespace velora
