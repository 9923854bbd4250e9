// velora-gui [--home DIR] [--screenshot DIR]: the desktop window. With
// --screenshot it renders every tab and window to PNG files in DIR on the
// offscreen platform and exits.
#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "app/installdata.h"
#include "common/common.h"
#include "gui/qtmainthread.h"
#include "gui/windows.h"
#include "server/smdendpoint.h"

namespace {

int Usage(const std::string& reason) {
  std::cerr << "velora-gui: " << reason << "\nusage: velora-gui [--home DIR] [--screenshot DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string home, screenshots;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--home" || arg == "--screenshot") && i + 1 < argc) {
      (arg == "--home" ? home : screenshots) = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "usage: velora-gui [--home DIR] [--screenshot DIR]\n";
      return 0;
    } else {
      return Usage("unknown argument " + arg);
    }
  }
  if (!home.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    const std::string absolute = std::filesystem::absolute(home).lexically_normal().string();
    ::setenv("VELORA_HOME", absolute.c_str(), 1);
  }
  if (!screenshots.empty()) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication app(argc, argv);
  velora::QtMainThread mainThread;
  try {
    // Missing installation data is laid out; files already there are kept.
    velora::InstallDefaultData(velora::StartDir());
  } catch (const std::exception& e) {
    std::cerr << "velora-gui: " << e.what() << "\n";
  }
  // The server-wide dictionary and templates, then the server manager, before any window.
  try {
    velora::svrLoadDataTypes();
    velora::svrLoadInterfaces();
  } catch (const std::exception& e) {
    std::cerr << "velora-gui: " << e.what() << "\n";
  }
  auto manager = std::make_unique<velora::TVLSMDServerManager>();
  velora::gui::MainWindow window(mainThread, *manager);
  manager->OnLogEvent = [&window](const std::string& name, int type, const std::string& message) {
    window.ServerMonitor().serverLog(name, type, message);
  };
  try {
    window.Start();
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, "Velora SMD Client", QString::fromStdString(e.what()));
    return 1;
  }
  int rc = 0;
  if (!screenshots.empty()) {
    try {
      for (const std::string& file : velora::gui::SaveScreenshots(window, screenshots)) std::cout << file << "\n";
    } catch (const std::exception& e) {
      std::cerr << "velora-gui: " << e.what() << "\n";
      rc = 1;
    }
  } else {
    window.show();
    rc = app.exec();
  }
  // The servers end (and log their end) while the window they log to is there.
  manager.reset();
  return rc;
}
