/*
 * Implements the controller's start-up, event log, status texts and alerts. The constructor gives
 * the profile manager the front end's callbacks with logging routed into this event log;
 * FormCreate runs InitialiseConfig, then makes the HI lookup log writer, then writes the welcome
 * lines. InitialiseConfig loads the data types before the templates, because the templates borrow
 * the data types' namespace table. Every front-end callback is checked before it is called, since
 * any may be empty.
 */
#include "app/controller.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/common.h"
#include "common/constants.h"

namespace velora {

namespace fs = std::filesystem;

TfrmVLClient::TfrmVLClient(MainThread& mainThread, TvlFrontEnd frontEnd)
    : fMainThread(mainThread), fFrontEnd(std::move(frontEnd)), fProfileManager(StartDir()) {
  // A copy of the front end's profile callbacks in which only logEvent is replaced, so that
  // profile and certificate messages get a timestamp and enter fEventLog.
  TvlProfileCallbacks callbacks = fFrontEnd.profile;
  callbacks.logEvent = [this](const std::string& message) { logEvent(message); };
  fProfileManager.setCallbacks(std::move(callbacks));
}

TfrmVLClient::~TfrmVLClient() {
  // Released first, so that tasks ClientLogEvent posted to the main thread and still queued find
  // their weak pointer expired and skip logEvent.
  fLifetime.reset();
  fDataTypes.reset();
  fInterfacesConfig.reset();
  if (fHiLogger) fHiLogger->Stop();
}

void TfrmVLClient::FormCreate() {
  fInitialising = true;
  InitialiseConfig();
  fHiLogger = std::make_unique<tvlLoggingThread>();
  fInitialising = false;
  WelcomeChecks();
}

// Returns false, so each retry branch in InitialiseConfig is skipped and a failed load just leaves
// its pointer null.
bool TfrmVLClient::RequestLatestMessagesPackage() { return false; }

void TfrmVLClient::InitialiseConfig() {
  // The templates are reset before the data types because their Namespaces pointer refers into the
  // data types.
  fInterfacesConfig.reset();
  fDataTypes.reset();
  try {
    LoadServiceCategories(StartDir() + "service.categories.txt");
  } catch (const std::exception&) {
    // An unreadable list keeps its previous content.
  }

  LocateProfiles();
  // With profiles found, the first is selected; with none, a default profile is created and then
  // selected by the name "default".
  if (!fProfileManager.ProfileNames().empty()) {
    fProfileManager.SelectProfileByIndex(0);
  } else {
    AddDefaultProfile();
    fProfileManager.SelectProfileByName("default");
  }
  UpdateStatusBar();

  fProfileManager.OpenTrustStore();

  // A missing interfaces folder is created, and a newer configuration package is asked for.
  if (!DirectoryExists(defaultInterfacesFolder())) {
    ForceDirectories(defaultInterfacesFolder());
    RequestLatestMessagesPackage();
  }

  // fDataTypes is set only after LoadDataType has finished; an unopenable file or a load exception
  // leaves it null.
  auto loadDataTypes = [this] {
    try {
      std::ifstream in(defaultDataTypesFile(), std::ios::binary);
      if (!in) throw std::runtime_error("cannot open " + defaultDataTypesFile());
      auto types = std::make_unique<TvlSOAPDataTypes>();
      types->LoadDataType(in);
      fDataTypes = std::move(types);
    } catch (const std::exception&) {
      fDataTypes.reset();
    }
  };
  loadDataTypes();
  if (!fDataTypes && RequestLatestMessagesPackage()) {
    loadDataTypes();
    if (!fDataTypes) {
      // Thrown only when a package was reported but the data types still cannot be loaded; the
      // text is built from VLMessageText entries.
      throw std::runtime_error(VLMessageText(10) + " " + VLMessageText(3) + " " + VLMessageText(11));
    }
  }

  auto loadTemplates = [this] {
    try {
      // Without data types there is no namespace table to attach, so the templates are not loaded
      // at all.
      if (!fDataTypes) throw std::runtime_error("no data types");
      auto templates = std::make_unique<TSOAPMessageInterface>(defaultInterfaceFile());
      templates->Namespaces = &fDataTypes->Namespaces();
      templates->checkMessages();
      fInterfacesConfig = std::move(templates);
    } catch (const std::exception&) {
      fInterfacesConfig.reset();
    }
  };
  loadTemplates();
  if (!fInterfacesConfig && RequestLatestMessagesPackage()) {
    loadTemplates();
    if (!fInterfacesConfig) {
      throw std::runtime_error(VLMessageText(12) + " " + VLMessageText(3) + " " + VLMessageText(11));
    }
  }
}

void TfrmVLClient::LocateProfiles() { fProfileManager.LocateProfiles(); }

void TfrmVLClient::AddDefaultProfile() { fProfileManager.AddDefaultProfile(); }

void TfrmVLClient::WelcomeChecks() {
  if (fFrontEnd.onVersion) fFrontEnd.onVersion(kVersionLabel);
  logEvent(kWelcomeText);
  logEvent("");
  for (const auto& line : fProfileManager.WelcomeLines()) logEvent(line);
}

void TfrmVLClient::UpdateStatusBar() {
  TvlStatusTexts texts;
  texts.statusLine = "Using profile " + getProfileName();
  texts.profileNames = fProfileManager.ProfileNames();
  texts.serviceLabel = fTimerEnabled ? "Background Tasks Enabled" : "Background tasks Disabled";
  // On exactly when the background timer is off.
  texts.closeLinkOn = !fTimerEnabled;
  if (fFrontEnd.onStatus) fFrontEnd.onStatus(texts);
}

void TfrmVLClient::setTimerEnabled(bool enabled) {
  fTimerEnabled = enabled;
  UpdateStatusBar();
}

void TfrmVLClient::logEvent(const std::string& message) {
  std::string line = FormatDateTime("mmm dd hh:nn:ss", Now()) + "-" + EscapeLogText(message);
  fEventLog.push_back(line);
  if (fFrontEnd.onLogLine) fFrontEnd.onLogLine(line);
}

void TfrmVLClient::ClientLogEvent(const std::string& message) {
  // The message is captured by value and the weak pointer from fLifetime is checked on the main
  // thread, so a controller destroyed before the task runs is not touched.
  fMainThread.Post([this, alive = std::weak_ptr<int>(fLifetime), message] {
    if (!alive.expired()) logEvent(message);
  });
}

void TfrmVLClient::DoEscalate(const std::string& title, const std::string& message) {
  std::string sound = StartDir() + "alarm.wav";
  // A missing sound file, or a name longer than file names may be, plays nothing.
  if (!FileExists(sound) || sound.size() >= 4096) sound.clear();
  if (fFrontEnd.onAlert) fFrontEnd.onAlert(title, message, sound);
}

void TfrmVLClient::FormCloseQuery() {
  // Terminate is used here, while the destructor calls Stop on the same writer.
  if (fHiLogger) fHiLogger->Terminate();
  TvlStatusTexts texts;
  texts.statusLine = "Wrapping up loggers....";
  if (fFrontEnd.onStatus) fFrontEnd.onStatus(texts);
}

std::string getfullHPIO(const std::string& text) {
  std::string t = Trim(text);
  // For "  12345678901234 " the trimmed text has 14 characters and its last ten are "5678901234",
  // giving "8003625678901234"; a text of ten or fewer, such as "123", is appended whole:
  // "800362123".
  return "800362" + (t.size() > 10 ? t.substr(t.size() - 10) : t);
}

}  // namespace velora
