#include "app/controller.h"

#include <algorithm>
#include <filesystem>

#include "common/common.h"
#include "common/constants.h"

namespace velora {

namespace fs = std::filesystem;

TfrmVLClient::TfrmVLClient(MainThread& mainThread, TvlFrontEnd frontEnd)
    : fMainThread(mainThread), fFrontEnd(std::move(frontEnd)) {}

TfrmVLClient::~TfrmVLClient() {
  if (fHiLogger) fHiLogger->Stop();
}

void TfrmVLClient::FormCreate() {
  fInitialising = true;
  InitialiseConfig();
  fHiLogger = std::make_unique<tvlLoggingThread>();
  fInitialising = false;
  WelcomeChecks();
}

bool TfrmVLClient::RequestLatestMessagesPackage() { return false; }

void TfrmVLClient::InitialiseConfig() {
  try {
    LoadServiceCategories(StartDir() + "service.categories.txt");
  } catch (const std::exception&) {
    // An unreadable list keeps its previous content.
  }

  LocateProfiles();
  if (!fProfiles.empty()) {
    fCurrentProfile = 0;
  } else {
    AddDefaultProfile();
  }
  UpdateStatusBar();

  fs::path trustFolder = fs::path(defaultTrustFile()).parent_path();
  ForceDirectories(trustFolder.string());

  if (!DirectoryExists(defaultInterfacesFolder())) {
    ForceDirectories(defaultInterfacesFolder());
    RequestLatestMessagesPackage();
  }
}

void TfrmVLClient::LocateProfiles() {
  std::error_code ec;
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(StartDir(), ec)) {
    std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || name.empty() || name[0] == '.') continue;
    if (entry.path().extension() != ".yri") continue;
    found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  for (auto& name : found) {
    if (std::find(fProfiles.begin(), fProfiles.end(), name) == fProfiles.end()) {
      fProfiles.push_back(std::move(name));
    }
  }
}

void TfrmVLClient::AddDefaultProfile() {
  auto it = std::find(fProfiles.begin(), fProfiles.end(), "default.yri");
  if (it == fProfiles.end()) {
    fProfiles.push_back("default.yri");
    it = fProfiles.end() - 1;
  }
  fCurrentProfile = static_cast<int>(it - fProfiles.begin());
}

std::string TfrmVLClient::getProfileName() const {
  if (fCurrentProfile < 0 || fCurrentProfile >= static_cast<int>(fProfiles.size())) return {};
  return fProfiles[static_cast<size_t>(fCurrentProfile)];
}

void TfrmVLClient::WelcomeChecks() {
  if (fFrontEnd.onVersion) fFrontEnd.onVersion(kVersionLabel);
  logEvent(kWelcomeText);
  logEvent("");
  if (fProfiles.size() == 1 && SameText(fProfiles[0], "default.yri")) {
    logEvent("You have NO profiles configured so VELORA is running on the \"DEFAULT\" profile");
    logEvent("");
    // Until a signing certificate is loaded into the profile.
    logEvent("Please use the CONFIGURATION tab to set up at least the Signing certificate");
    logEvent("A signing certificate will give you access to the HPIO lookup service");
  } else {
    std::string names;
    for (const auto& p : fProfiles) names += p + " ";
    logEvent("You have the following Profiles: " + names);
    logEvent("");
  }
}

void TfrmVLClient::UpdateStatusBar() {
  TvlStatusTexts texts;
  texts.statusLine = "Using profile " + getProfileName();
  texts.profileNames = fProfiles;
  texts.serviceLabel = fTimerEnabled ? "Background Tasks Enabled" : "Background tasks Disabled";
  texts.closeLinkOn = !fTimerEnabled;
  if (fFrontEnd.onStatus) fFrontEnd.onStatus(texts);
}

void TfrmVLClient::setTimerEnabled(bool enabled) {
  fTimerEnabled = enabled;
  UpdateStatusBar();
}

void TfrmVLClient::logEvent(const std::string& message) {
  std::string line = FormatDateTime("mmm dd hh:nn:ss", Now()) + "-" + message;
  fEventLog.push_back(line);
  if (fFrontEnd.onLogLine) fFrontEnd.onLogLine(line);
}

void TfrmVLClient::ClientLogEvent(const std::string& message) {
  fMainThread.Post([this, message] { logEvent(message); });
}

void TfrmVLClient::DoEscalate(const std::string& title, const std::string& message) {
  std::string sound = StartDir() + "alarm.wav";
  // A missing sound file, or a name longer than file names may be, plays nothing.
  if (!FileExists(sound) || sound.size() >= 4096) sound.clear();
  if (fFrontEnd.onAlert) fFrontEnd.onAlert(title, message, sound);
}

void TfrmVLClient::FormCloseQuery() {
  if (fHiLogger) fHiLogger->Terminate();
  TvlStatusTexts texts;
  texts.statusLine = "Wrapping up loggers....";
  if (fFrontEnd.onStatus) fFrontEnd.onStatus(texts);
}

std::string getfullHPIO(const std::string& text) {
  std::string t = Trim(text);
  return "800362" + (t.size() > 10 ? t.substr(t.size() - 10) : t);
}

}  // namespace velora
