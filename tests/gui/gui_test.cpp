// The desktop window driven through its widgets on the offscreen platform:
// pictures and labels of a fresh and a configured start folder, the HI
// certificate choice across a refresh, zoom, the background cycle driven by
// "Send Files" and "Close Link" and moved with the profile chooser, the
// server monitor creating and pausing a real web server, the recipient
// dialog's check boxes and saved record, the about box texts, the HPIO
// search against the HI Service double and an unreachable service, and the
// screenshots; the messages of a real two-profile exchange, the certificate
// list, and a window on a start folder that the service holds.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>

#include <QTableView>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/installdata.h"
#include "app/profilelock.h"
#include "client/receiving.h"
#include "client/setaside.h"
#include "client/mailbox.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "client/setup.h"
#include "common/common.h"
#include "gui/qtmainthread.h"
#include "gui/windows.h"
#include "hidouble_process.h"
#include "identity/aci.h"
#include "identity/teststart.h"
#include "server/smdendpoint.h"
#include "support.h"
#include "testprofiles.h"

namespace velora::gui {
namespace {

using namespace std::chrono_literals;

QApplication& App() {
  static int argc = 1;
  static char name[] = "test_gui";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Kept until the process ends: Qt must not be torn down by static destructors.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs the Qt event loop until done() or the timeout; returns done().
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// Answers the next message box with the button when it appears.
void AnswerNextBox(QMessageBox::StandardButton button) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, timer, [timer, button] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      box->button(button)->click();
      timer->deleteLater();
    }
  });
  timer->start(20);
}

template <typename T>
T* Find(QObject* parent, const char* name) {
  T* widget = parent->findChild<T*>(name);
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}

int TabIndex(QTabWidget* tabs, const char* text) {
  for (int i = 0; i < tabs->count(); ++i) {
    if (tabs->tabText(i) == text) return i;
  }
  return -1;
}

// A start folder (with or without the Sunrise organisation) and the window
// started on it, as velora-gui starts it.
class Window : public ::testing::Test {
 protected:
  // organisations: how many of the test organisations get a profile (Sunrise first).
  void Open(int organisations) {
    Prepare(organisations);
    StartWindow();
  }
  // The start folder without the window; the user IDs of its profiles.
  std::vector<std::string> Prepare(int organisations) {
    App();
    InstallDefaultData(home_.path());
    std::vector<std::string> users;
    for (int i = 0; i < organisations; ++i) {
      users.push_back(
          MakeTestStartFolder(home_.path(), DefaultTestOrganisations()[static_cast<size_t>(i)], test::SharedTestPki()));
    }
    return users;
  }
  void StartWindow() {
    svrLoadDataTypes();
    svrLoadInterfaces();
    thread_ = std::make_unique<QtMainThread>();
    manager_ = std::make_unique<TVLSMDServerManager>();
    window_ = std::make_unique<MainWindow>(*thread_, *manager_);
    manager_->OnLogEvent = [w = window_.get()](const std::string& name, int type, const std::string& message) {
      w->ServerMonitor().serverLog(name, type, message);
    };
    window_->Start();
  }
  void TearDown() override {
    manager_.reset();
    if (window_) window_->close();
    window_.reset();
    thread_.reset();
  }

  QString StatusLabel() { return Find<QLabel>(window_.get(), "statusLabel")->text(); }
  QString ServiceLabel() { return StatusLabel(); }

  test::ScopedHome home_;
  std::unique_ptr<QtMainThread> thread_;
  std::unique_ptr<TVLSMDServerManager> manager_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(Window, FreshStartFolderShowsCrossesAndHidesTheSearchTab) {
  Open(0);
  MainWindow& w = *window_;
  EXPECT_EQ(w.windowTitle(), "Velora SMD Client");
  EXPECT_EQ(w.size(), QSize(778, 525));
  QTabWidget* tabs = w.tabs();
  EXPECT_TRUE(tabs->isTabVisible(TabIndex(tabs, "Event Log")));
  EXPECT_FALSE(tabs->isTabVisible(TabIndex(tabs, "HPIO Search")));
  EXPECT_TRUE(tabs->isTabVisible(TabIndex(tabs, "Configuration")));
  EXPECT_FALSE(tabs->isTabVisible(TabIndex(tabs, "Delivery Options")));
  EXPECT_EQ(tabs->count(), 8);
  EXPECT_TRUE(tabs->isTabVisible(TabIndex(tabs, "Messages")));
  EXPECT_EQ(StatusLabel(), "Status: No services");
  EXPECT_EQ(Find<QPushButton>(&w, "certLabel")->text(), "Certificate Warning");
  EXPECT_NE(Find<QPushButton>(&w, "certLabel")->graphicsEffect(), nullptr);  // the red glow
  for (const char* name : {"Signing Certificate", "TLS Certificate", "Encryption Certificate"}) {
    auto* picture = Find<CertPictureWidget>(&w, name);
    EXPECT_FALSE(picture->tick()) << name;
    EXPECT_TRUE(picture->grey()) << name;
    EXPECT_FALSE(picture->deleteButton()->isEnabled()) << name;
  }
  // The build's version and platform, in the label, the welcome text and the status line.
  const QString version = QString("%1 (%2)").arg(VELORA_PRODUCT_VERSION, VELORA_PLATFORM);
  EXPECT_EQ(Find<QLabel>(&w, "version")->text(), "Version " + version);
  EXPECT_NE(Find<QPlainTextEdit>(&w, "eventLog")->toPlainText().indexOf("Welcome to VELORA SMD " + version), -1);
  EXPECT_EQ(Find<QLabel>(&w, "statusVersion")->text(), "Velora SMD " + version);
  // The menus and their texts.
  QStringList menus;
  for (QAction* action : w.menuBar()->actions()) menus << action->text();
  EXPECT_EQ(menus, (QStringList{"File", "Servers", "Recieivers", "Help"}));
  // The default profile has no mailbox: "Send Files" says so instead of
  // failing every step, and "Close Link" still switches the tasks off.
  EXPECT_EQ(w.Cycle(), nullptr);
  Find<QPushButton>(&w, "Send Files")->click();
  EXPECT_NE(Find<QPlainTextEdit>(&w, "eventLog")->toPlainText().indexOf("has no mailbox"), -1);
  EXPECT_TRUE(Find<QWidget>(&w, "alertCallout")->isHidden());
  Find<QPushButton>(&w, "Close Link")->click();
  EXPECT_FALSE(w.Controller().TimerEnabled());
  EXPECT_EQ(StatusLabel(), "Background tasks Disabled");
  // Clicking the certificate label opens the configuration tab.
  Find<QPushButton>(&w, "certLabel")->click();
  EXPECT_EQ(tabs->tabText(tabs->currentIndex()), "Configuration");
}

TEST_F(Window, ConfiguredOrganisationOpensTheSearchTabAndKeepsTheHIChoice) {
  Open(1);
  MainWindow& w = *window_;
  QTabWidget* tabs = w.tabs();
  EXPECT_TRUE(tabs->isTabVisible(TabIndex(tabs, "HPIO Search")));
  EXPECT_EQ(StatusLabel(), "Status: HPIO Lookup only");
  EXPECT_EQ(Find<QPushButton>(&w, "certLabel")->text(), "Certificates OK");
  EXPECT_EQ(Find<QPushButton>(&w, "certLabel")->graphicsEffect(), nullptr);
  EXPECT_TRUE(Find<CertPictureWidget>(&w, "Signing Certificate")->tick());
  EXPECT_TRUE(Find<QCheckBox>(&w, "testServer")->isChecked());  // a test certificate
  EXPECT_EQ(Find<QLineEdit>(&w, "orgHpio")->text(), "1234567892");
  auto* tls = Find<QRadioButton>(&w, "hiTLS");
  auto* signing = Find<QRadioButton>(&w, "hiSigning");
  EXPECT_FALSE(tls->parentWidget()->isHidden());
  EXPECT_TRUE(signing->isChecked());
  tls->click();
  EXPECT_TRUE(w.Controller().Profiles().getHIUsesTLS());
  w.refreshImages();
  EXPECT_TRUE(tls->isChecked());
  EXPECT_TRUE(w.Controller().Profiles().getHIUsesTLS());
  // Deleting the signing certificate (confirmed) greys it and crosses it.
  auto* picture = Find<CertPictureWidget>(&w, "Signing Certificate");
  AnswerNextBox(QMessageBox::Yes);
  picture->deleteButton()->click();
  EXPECT_FALSE(picture->tick());
  EXPECT_FALSE(picture->deleteButton()->isEnabled());
  EXPECT_TRUE(tls->parentWidget()->isHidden());  // the choice needs both
}

TEST_F(Window, ZoomScalesAndResets) {
  Open(0);
  MainWindow& w = *window_;
  auto* slider = Find<QSlider>(&w, "zoom");
  EXPECT_EQ(slider->minimum(), 50);
  EXPECT_EQ(slider->maximum(), 200);
  slider->setValue(150);
  EXPECT_DOUBLE_EQ(w.zoom(), 1.5);
  Find<QPushButton>(&w, "zoomReset")->click();
  EXPECT_EQ(slider->value(), 100);
  EXPECT_DOUBLE_EQ(w.zoom(), 1.0);
}

const char kResult[] =
    "MSH|^~\\&|SUNRISE|SUNRISE PATHOLOGY|HARBOUR|HARBOUR MEDICAL|20261214090000||ORU^R01|M1|P|2.3.1\r"
    "PID|1||123456^^^SUNRISE^MR||CITIZEN^JOHN||19700101|M\rOBX|1|NM|HB^Haemoglobin||140|g/L|130-180||||F\r";

// A document for the Harbour practice in the outbound folder of the current
// (Sunrise) profile, written a minute ago so that it counts as settled.
std::string DropDocument(MainWindow& w, const std::string& home, int port) {
  TRecipientSetup r;
  r.home = home;
  r.profile = w.Controller().getProfileName().substr(0, w.Controller().getProfileName().size() - 4);
  r.mailbox = "harbour@velora.test";
  r.hpio = "8003629900000015";
  r.signCert = test::SharedTestPki() + "harbour.sign.pem";
  r.encCert = test::SharedTestPki() + "harbour.enc.pem";
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/smd";
  r.categories = {"http://ns.electronichealth.net.au/smd/sc/HL7v2.3.1~AS4700.2-2006~ORU_R01"};
  AddRecipient(r);
  tlegacyVeloraProfile& profile = *w.Controller().Profiles().CurrentProfile();
  profile.SetSenderTransportURL("https://127.0.0.1:" + std::to_string(port) + "/transport");
  const std::string path = OutboundFolder(profile) + "harbour@velora.test_result.hl7";
  test::WriteFile(path, kResult);
  const auto old = std::filesystem::file_time_type::clock::now() - 60s;
  std::filesystem::last_write_time(path, old);
  return path;
}

TEST_F(Window, SendFilesRunsOneCycleAndCloseLinkTogglesTheTimer) {
  Open(1);
  MainWindow& w = *window_;
  TvlBackgroundCycle* cycle = w.Cycle();
  ASSERT_NE(cycle, nullptr);
  EXPECT_TRUE(cycle->TimerEnabled());  // the background tasks run from the start
  EXPECT_EQ(cycle->Interval(), 30000ms);
  auto* closeLink = Find<QPushButton>(&w, "Close Link");

  closeLink->click();
  EXPECT_FALSE(cycle->TimerEnabled());
  EXPECT_FALSE(w.Controller().TimerEnabled());
  EXPECT_EQ(StatusLabel(), "Background tasks Disabled");
  EXPECT_TRUE(closeLink->property("effectOn").toBool());

  // "Send Files" with the link closed: one cycle seals the document and
  // queues it, and the timer is on again afterwards.
  const std::string document = DropDocument(w, home_.path(), test::FreeLoopbackPort());
  tlegacyVeloraProfile& profile = *w.Controller().Profiles().CurrentProfile();
  Find<QPushButton>(&w, "Send Files")->click();
  auto* log = Find<QPlainTextEdit>(&w, "eventLog");
  EXPECT_FALSE(std::filesystem::exists(document)) << log->toPlainText().toStdString();
  EXPECT_EQ(ListQueueFiles(OutboxQueueFolder(profile), "*.xml").size(), 1u);
  EXPECT_TRUE(cycle->TimerEnabled());
  EXPECT_EQ(StatusLabel(), "Background Tasks Enabled");
  EXPECT_FALSE(closeLink->property("effectOn").toBool());
  // The post to the closed port ends by itself and its outcome is logged.
  EXPECT_TRUE(PumpUntil([&] { return cycle->Idle(); }, 60s));
  EXPECT_NE(log->toPlainText().indexOf("harbour@velora.test_result.hl7"), -1);

  // "Fetch Files" once the message has expired undelivered: it is requeued,
  // logged and the expiry alert shown.
  SetClientClock([] { return Now() + 10.0; });  // ten days on: past the 200 hours
  Find<QPushButton>(&w, "Fetch Files")->click();
  SetClientClock({});
  EXPECT_NE(log->toPlainText().indexOf("Found Expired messages: The following messages will be resent:"), -1);
  EXPECT_FALSE(Find<QWidget>(&w, "alertCallout")->isHidden());
  EXPECT_EQ(Find<QPushButton>(&w, "alertTitle")->text(), "Message Expiry Alert");

  closeLink->click();
  closeLink->click();
  EXPECT_TRUE(cycle->TimerEnabled());
  EXPECT_EQ(StatusLabel(), "Background Tasks Enabled");

  // A receiving endpoint's status drives the link indicator.
  auto* indicator = Find<QLabel>(&w, "linkIndicator");
  bool handled = false;
  cycle->EndpointStatus(repSTRequestingList, "list asked", handled);
  EXPECT_TRUE(indicator->property("running").toBool());
  cycle->EndpointStatus(repSTReceivedList, "list read", handled);
  EXPECT_FALSE(indicator->property("running").toBool());
}

TEST_F(Window, SwitchingProfilesMovesTheCycleAndKeepsTheLinkState) {
  Open(2);
  MainWindow& w = *window_;
  auto* chooser = Find<QComboBox>(&w, "profiles");
  ASSERT_EQ(chooser->count(), 2);
  Find<QPushButton>(&w, "Close Link")->click();
  const int other = chooser->currentIndex() == 0 ? 1 : 0;
  const QString name = chooser->itemText(other);
  chooser->setCurrentIndex(other);
  emit chooser->activated(other);
  EXPECT_EQ(w.Controller().getProfileName(), name.toStdString());
  ASSERT_NE(w.Cycle(), nullptr);
  EXPECT_FALSE(w.Cycle()->TimerEnabled());  // still closed
  EXPECT_EQ(StatusLabel().toStdString().find("Status:"), 0u);  // the pictures' refresh writes last
  Find<QPushButton>(&w, "Close Link")->click();
  EXPECT_TRUE(w.Cycle()->TimerEnabled());
  EXPECT_TRUE(w.Controller().TimerEnabled());
}

TEST_F(Window, NewCreatesAProfileFromTheUserNameCallout) {
  Open(0);
  MainWindow& w = *window_;
  Find<QPushButton>(&w, "New")->click();
  auto* callout = Find<QWidget>(&w, "userCallout");
  EXPECT_FALSE(callout->isHidden());
  auto set = [&](const char* name, const std::string& text) { Find<QLineEdit>(&w, name)->setText(QString::fromStdString(text)); };
  const std::string pki = test::SharedTestPki();
  set("newUser", "lab@sunrise.example");
  set("newName", "sunrise");
  set("newOrganisation", "Sunrise Pathology");
  set("newHpio", "1234567892");  // the ten digits after 800362, as in the organisation box
  set("newSignP12", pki + "sunrise.sign.p12");
  set("newEncP12", pki + "sunrise.enc.p12");
  set("newTlsP12", pki + "sunrise.tls.p12");

  // A mailbox that is not user@domain: an error, nothing written, the boxes
  // kept but the password cleared.
  set("newUser", "lab");
  set("newPassword", "test");
  AnswerNextBox(QMessageBox::Ok);
  Find<QPushButton>(&w, "createProfile")->click();
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "sunrise.yri"));
  EXPECT_FALSE(callout->isHidden());
  EXPECT_TRUE(Find<QLineEdit>(&w, "newPassword")->text().isEmpty());
  EXPECT_EQ(Find<QLineEdit>(&w, "newName")->text(), "sunrise");

  set("newUser", "lab@sunrise.example");
  set("newPassword", "test");
  Find<QPushButton>(&w, "createProfile")->click();
  EXPECT_TRUE(callout->isHidden());
  EXPECT_TRUE(std::filesystem::exists(home_.path() + "sunrise.yri"));
  EXPECT_EQ(w.Controller().getProfileName(), "sunrise.yri");
  EXPECT_NE(Find<QComboBox>(&w, "profiles")->findText("sunrise.yri"), -1);
  EXPECT_EQ(Find<QLineEdit>(&w, "orgHpio")->text(), "1234567892");
  for (const char* name : {"Signing Certificate", "TLS Certificate", "Encryption Certificate"}) {
    EXPECT_TRUE(Find<CertPictureWidget>(&w, name)->tick()) << name;
  }
  EXPECT_EQ(w.Controller().Profiles().CurrentProfile()->userID, "lab@sunrise.example");
  ASSERT_NE(w.Cycle(), nullptr);  // the new profile has a mailbox: its cycle runs
  EXPECT_TRUE(w.Cycle()->TimerEnabled());
  for (QLineEdit* box : callout->findChildren<QLineEdit*>()) EXPECT_TRUE(box->text().isEmpty());
}

TEST_F(Window, ServerMonitorCreatesAWebServerAndPausesIt) {
  Open(1);
  MainWindow& w = *window_;
  QAction* view = nullptr;
  for (QAction* menu : w.menuBar()->actions()) {
    if (menu->text() != "Servers") continue;
    for (QAction* item : menu->menu()->actions()) {
      if (item->text() == "View") view = item;
    }
  }
  ASSERT_NE(view, nullptr);
  view->trigger();
  ServerMonitorWindow& monitor = w.ServerMonitor();
  EXPECT_EQ(monitor.windowTitle(), "Server Monitoring");
  EXPECT_TRUE(monitor.isVisible());
  auto* panel = Find<QWidget>(&monitor, "addPanel");
  EXPECT_FALSE(panel->isEnabled());
  Find<QPushButton>(&monitor, "Add Server")->click();
  EXPECT_TRUE(panel->isEnabled());
  EXPECT_EQ(Find<QComboBox>(&monitor, "type")->currentText(), "Web Server");
  EXPECT_EQ(Find<QComboBox>(&monitor, "profile")->currentText(), "sunrise.yri");
  // A free port on loopback only: edit the grid as a user would.
  auto* parameters = Find<QTableWidget>(&monitor, "parameters");
  for (int r = 0; r < parameters->rowCount(); ++r) {
    if (parameters->item(r, 0)->text() == "Port") parameters->item(r, 1)->setText("0");
    if (parameters->item(r, 0)->text() == "ProfileName") {
      EXPECT_EQ(parameters->item(r, 1)->text(), "sunrise");
    }
  }
  const int row = parameters->rowCount();
  parameters->insertRow(row);
  parameters->setItem(row, 0, new QTableWidgetItem("BindAddress"));
  parameters->setItem(row, 1, new QTableWidgetItem("127.0.0.1"));
  Find<QPushButton>(&monitor, "Create")->click();
  auto* servers = Find<QTableWidget>(&monitor, "servers");
  ASSERT_EQ(servers->rowCount(), 1);
  EXPECT_EQ(servers->item(0, 0)->text(), "Web Server 1");
  EXPECT_EQ(servers->item(0, 1)->text(), "Web Server");
  EXPECT_EQ(servers->item(0, 2)->text(), "Active");
  EXPECT_FALSE(panel->isEnabled());
  servers->selectRow(0);
  auto* action = Find<QComboBox>(&monitor, "action");
  const int pause = action->findText("Pause");
  ASSERT_GT(pause, 0);
  action->setCurrentIndex(pause);
  emit action->activated(pause);
  EXPECT_EQ(servers->item(0, 2)->text(), "Idle");
  // The server's log reaches the monitor's log area through the main thread.
  auto* log = Find<QPlainTextEdit>(&monitor, "serverLog");
  EXPECT_TRUE(PumpUntil([&] { return log->toPlainText().contains("Web Server 1"); }, 5s));
}

TEST_F(Window, RecipientDialogListsCategoriesAndSavesTheRecord) {
  Open(1);
  RecipientDialog& dialog = window_->Recipient();
  EXPECT_EQ(dialog.windowTitle(), "Add Edit Recipient");
  EXPECT_EQ(Find<QLabel>(&dialog, "title")->text(), "New Receipient");
  const std::vector<std::string>& lines = CURRENT_SERVICE_CATEGORIES();
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(dialog.categoryBoxes().size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // The category's name and description; its URI as tooltip.
    const std::string third = field(lines[i], ',', 3);
    const std::string expected = field(lines[i], ',', 2) + (third.empty() ? "" : " (" + third + ")");
    EXPECT_EQ(dialog.categoryBoxes()[i]->text().toStdString(), expected);
    EXPECT_EQ(dialog.categoryBoxes()[i]->toolTip().toStdString(), field(lines[i], ',', 1));
  }
  // Stacked top to bottom.
  dialog.show();
  QApplication::processEvents();
  if (lines.size() > 1) {
    EXPECT_LT(dialog.categoryBoxes()[0]->y(), dialog.categoryBoxes()[1]->y());
  }

  // No certificate yet: nothing is written.
  std::string error;
  EXPECT_EQ(dialog.save(&error), "");
  EXPECT_FALSE(error.empty());
  // The receiver's public certificates, its endpoint and one category.
  ASSERT_TRUE(dialog.readCertificate(vlckEnc, test::SharedTestPki() + "harbour.enc.pem", &error)) << error;
  ASSERT_TRUE(dialog.readCertificate(vlckSign, test::SharedTestPki() + "harbour.sign.pem", &error)) << error;
  EXPECT_EQ(Find<QLabel>(&dialog, "title")->text(), "8003629900000015");
  Find<QLineEdit>(&dialog, "endpointUrl")->setText("https://127.0.0.1:9/smd");
  Find<QLineEdit>(&dialog, "friendlyName")->setText("Harbour Medical Practice");
  dialog.categoryBoxes()[0]->setChecked(true);
  const std::string file = dialog.save(&error);
  ASSERT_FALSE(file.empty()) << error;
  // Beside the profile's own record, under the profile's mailbox domain.
  EXPECT_EQ(std::filesystem::path(file).filename(), "8003629900000015@velora.test.aci");

  TVeloraClientInformationFile aci(nullptr, file);
  aci.Load();
  EXPECT_EQ(aci.Values("ORG.HPIO"), "8003629900000015");
  EXPECT_EQ(aci.Values("URL"), "https://127.0.0.1:9/smd");
  EXPECT_EQ(aci.Values("Name"), "Harbour Medical Practice");
  EXPECT_TRUE(aci.LoadPublicCertificates().contains(vlckEnc));
  EXPECT_TRUE(aci.LoadPublicCertificates().contains(vlckSign));
  EXPECT_EQ(aci.SupportsCategory(field(lines[0], ',', 1)), tscsSupported);
  // The sending side finds it for a document addressed to the HPI-O.
  tlegacyVeloraProfile& profile = *window_->Controller().Profiles().CurrentProfile();
  auto found = getRecipientACI(OutboundFolder(profile) + "8003629900000015_result.hl7", profile);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Values("URL"), "https://127.0.0.1:9/smd");

  // "Edit" opens it again; "New" clears the form.
  dialog.clearForm();
  EXPECT_EQ(Find<QLabel>(&dialog, "title")->text(), "New Receipient");
  EXPECT_FALSE(dialog.categoryBoxes()[0]->isChecked());
  ASSERT_TRUE(dialog.openRecord(file, &error)) << error;
  EXPECT_EQ(Find<QLineEdit>(&dialog, "endpointUrl")->text(), "https://127.0.0.1:9/smd");
  EXPECT_TRUE(dialog.categoryBoxes()[0]->isChecked());

  // An address that is not https is refused.
  Find<QLineEdit>(&dialog, "endpointUrl")->setText("http://127.0.0.1/smd");
  EXPECT_EQ(dialog.save(&error), "");
}

TEST_F(Window, AboutBoxTexts) {
  Open(0);
  AboutBox& about = window_->About();
  EXPECT_EQ(Find<QLabel>(&about, "aboutTitle")->text(), "About VELORA " VELORA_PRODUCT_VERSION " (Linux x86_64) - SMD");
  EXPECT_EQ(Find<QLabel>(&about, "aboutProduct")->text(), "  Velora " VELORA_PRODUCT_VERSION " (Linux x86_64) - SMD");
  EXPECT_EQ(Find<QLabel>(&about, "aboutStatement")->text(),
            "Complies with ATS-5822: \"E-Health Secure Message Delivery\" standard.");
  EXPECT_EQ(Find<QLabel>(&about, "aboutNote")->text(), "");
}

TEST_F(Window, HPIOSearchAgainstTheHIDoubleAndAnUnreachableService) {
  Open(1);
  MainWindow& w = *window_;
  auto* number = Find<QLineEdit>(&w, "searchNumber");
  auto* search = Find<QPushButton>(&w, "HPIO Search");
  auto* results = Find<QTableWidget>(&w, "results");
  Find<QCheckBox>(&w, "testServer")->setChecked(false);
  auto* url = Find<QLineEdit>(&w, "HI Service URL");

  // Without an HI Service URL both buttons are disabled and say why.
  url->setText("");
  number->setText("1234567892");
  emit number->textEdited(number->text());
  EXPECT_FALSE(search->isEnabled());
  EXPECT_EQ(search->toolTip(), "To search, set the HI Service URL on the Configuration tab");
  EXPECT_EQ(Find<QLabel>(&w, "hpioHint")->text(), search->toolTip());
  w.tabs()->setCurrentIndex(TabIndex(w.tabs(), "HPIO Search"));
  EXPECT_EQ(w.statusBar()->currentMessage(), search->toolTip());

  // An invalid number keeps both buttons disabled.
  url->setText(QString("https://127.0.0.1:%1/hi").arg(test::FreeLoopbackPort()));
  number->setText("123-4567890");
  emit number->textEdited(number->text());
  EXPECT_FALSE(search->isEnabled());
  EXPECT_NE(search->toolTip().indexOf("valid HPI-O"), -1);
  number->setText("1234567892");
  emit number->textEdited(number->text());
  EXPECT_TRUE(search->isEnabled());
  EXPECT_EQ(search->toolTip(), "");

  // Nothing listens: the controls come back by themselves.
  search->click();
  EXPECT_TRUE(PumpUntil([&] { return !w.searching(); }, 60s));
  EXPECT_TRUE(search->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(&w, "Stop")->isVisible() && w.isVisible());
  EXPECT_FALSE(Find<QLineEdit>(&w, "outcome")->text().isEmpty());

  test::HiDoubleProcess service;
  test::HiDoubleProcess::Options options;
  options.pkiDir = test::SharedTestPki();
  options.scenario = "found";
  options.hpios = "8003621234567892,8003629900000015";
  if (!service.Start(options, home_.path() + "double.err")) {
    ASSERT_FALSE(service.SkipReason().empty()) << service.Error();
    GTEST_SKIP() << "HI Service double cannot run here: " << service.SkipReason();
  }
  url->setText(QString::fromStdString(service.Url()));
  search->click();
  EXPECT_TRUE(PumpUntil([&] { return !w.searching() && results->rowCount() > 0; }, 60s))
      << Find<QLineEdit>(&w, "outcome")->text().toStdString();
  EXPECT_EQ(Find<QLineEdit>(&w, "outcome")->text(), "OK: Results were received from HI service");
  EXPECT_GT(results->rowCount(), 0);
  EXPECT_FALSE(results->isHidden());
}

// One item in each list of the messages: a document delivered from the
// profile's outbound side, a received request with its delivered document,
// and an undeliverable document with its reason.
void FillMessageLists(const std::string& home) {
  const std::string name = StartFolderProfiles(home).at(0);
  tlegacyVeloraProfile profile(home, name, true);
  const std::string id = getUniqueIdentifier();
  const std::string copy = SentMessageFile(profile, id);
  ForceDirectories(std::filesystem::path(copy).parent_path().string());
  test::WriteFile(copy, "x-delivered-class: Success\r\nx-delivered-time: 2026-12-14T09:00:00.000Z\r\n" +
                            SentMessageText("MSH|", "lab@harbour.example_citizen.hl7", id, UTCTimestamp(Now() + 8),
                                            "To: <lab@harbour.example>\"Harbour Medical\"", "From: <me> \"Me\""));
  const std::string received = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
  const std::string month = MailboxFolder(profile) + "inbox/2026-12/";
  ForceDirectories(month);
  test::WriteFile(month + received + ".hl7",
                  "<smsg:senderOrganisation>http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003629900000015"
                  "</smsg:senderOrganisation>");
  const std::string delivery = IncludeTrailingPathDelimiter(profile.HealthMessageFolder());
  ForceDirectories(delivery);
  test::WriteFile(delivery + received + ".hl7", "MSH|");
  const std::string refused = OutboundFolder(profile) + "undeliverable/lab@nowhere.example_x.hl7";
  test::WriteFile(refused, "MSH|");
  NoteSetAside(refused, "Recipient for message lab@nowhere.example_x.hl7 cannot be located");
}

TEST_F(Window, ScreenshotsOfEveryTabAndWindow) {
  Prepare(1);
  FillMessageLists(home_.path());
  StartWindow();
  test::TempDir shots;
  const char* keep = std::getenv("VELORA_SCREENSHOT_DIR");  // to look at them
  const std::vector<std::string> files = SaveScreenshots(*window_, keep ? keep : shots.path());
  std::vector<std::string> names;
  for (const std::string& file : files) {
    names.push_back(std::filesystem::path(file).filename().string());
    EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"event-log.png", "hpio-search.png", "configuration.png", "messages.png",
                                             "server-monitor.png", "recipient.png", "certificates.png", "about.png"}));
  MessagesTab& messages = window_->Messages();
  EXPECT_EQ(messages.sentShown().size(), 1u);
  EXPECT_EQ(messages.receivedShown().size(), 1u);
  EXPECT_EQ(messages.problemsShown().size(), 1u);
  if (keep) {
    // The same at the largest zoom.
    Find<QSlider>(window_.get(), "zoom")->setValue(kZoomMaximum);
    SaveScreenshots(*window_, std::string(keep) + "/zoomed");
  }
}

// The text of the messages list `view` at row r, column c.
QString Cell(MainWindow& w, const char* view, int r, int c) {
  auto* table = Find<QTableView>(&w, view);
  return table ? table->model()->index(r, c).data().toString() : QString();
}

TEST_F(Window, CertificateLabelListsACertificateTenDaysFromExpiry) {
  const std::string user = Prepare(1).at(0);
  // The signing certificate now ends in ten days.
  const TestOrganisation org = DefaultTestOrganisations()[0];
  CertParams params;
  params.commonName = org.name + " " + org.hpio;
  params.organisation = org.name;
  params.keyUsage = {"digitalSignature", "nonRepudiation"};
  params.validFromDays = -30;
  params.validToDays = 10;
  params.bits = 1024;
  WritePKCS12(home_.path() + "certs/" + user + ".sign.p12", MakeCertificate(params, &test::TestPkiCA()),
              {test::TestPkiCA().cert.get()}, "test", "sign");
  StartWindow();
  MainWindow& w = *window_;
  auto* label = Find<QPushButton>(&w, "certLabel");
  EXPECT_NE(label->toolTip().indexOf("Signing: "), -1) << label->toolTip().toStdString();
  EXPECT_NE(label->toolTip().indexOf("expires in "), -1) << label->toolTip().toStdString();
  label->click();
  EXPECT_EQ(w.tabs()->currentWidget()->objectName(), w.tabs()->widget(TabIndex(w.tabs(), "Configuration"))->objectName());
  CertificatesWindow& list = w.Certificates();
  EXPECT_TRUE(list.isVisible());
  QTableWidget* table = list.table();
  ASSERT_EQ(table->rowCount(), 3);
  std::map<QString, int> rowOf;
  for (int r = 0; r < 3; ++r) rowOf[table->item(r, 0)->text()] = r;
  ASSERT_EQ(rowOf.count("Signing"), 1u);
  const int signing = rowOf["Signing"];
  const int days = table->item(signing, 2)->text().toInt();
  EXPECT_TRUE(days == 9 || days == 10) << days;  // whole days, rounded down
  EXPECT_EQ(table->item(signing, 3)->text(), QString("expires in %1 days").arg(days));
  EXPECT_NE(table->item(signing, 1)->text().indexOf(QString::fromStdString(org.hpio)), -1);
  for (const char* other : {"Encryption", "TLS"}) {
    ASSERT_EQ(rowOf.count(other), 1u) << other;
    EXPECT_GT(table->item(rowOf[other], 2)->text().toInt(), 300) << other;
  }
  list.close();
}

TEST_F(Window, AStartFolderTheServiceHoldsStartsNoEndpointAndSaysSo) {
  Prepare(1);
  test::WriteFile(home_.path() + "velora.servers",
                  "Name=sunrise endpoint\nPort=" + std::to_string(test::FreeLoopbackPort()) +
                      "\nProfileName=sunrise\nBindAddress=127.0.0.1\n");
  // Another process holds the start folder, as `velora run` does.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    TvlWorkerLock lock;
    const char answer = lock.TryAcquire(NodeLockFile(home_.path())) ? '1' : '0';
    if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
    char c;
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, '1');

  StartWindow();
  MainWindow& w = *window_;
  const QString notice = QString("This start folder is served by the Velora service (pid %1)").arg(holder);
  EXPECT_EQ(manager_->Count(), 0);  // no endpoint of its own
  EXPECT_EQ(w.Cycle(), nullptr);    // no background tasks either
  EXPECT_EQ(QString::fromStdString(w.serviceNotice()), notice);
  auto* bar = Find<QLabel>(&w, "serviceNotice");
  EXPECT_EQ(bar->text(), notice);
  EXPECT_FALSE(bar->isHidden());
  ServerMonitorWindow& monitor = w.ServerMonitor();
  monitor.View(w.Controller().ProfileNames());
  EXPECT_EQ(Find<QLabel>(&monitor, "serviceNotice")->text(), notice);
  EXPECT_FALSE(Find<QPushButton>(&monitor, "Add Server")->isEnabled());
  EXPECT_EQ(Find<QTableWidget>(&monitor, "servers")->rowCount(), 0);
  // The messages still show, read only.
  w.tabs()->setCurrentIndex(TabIndex(w.tabs(), "Messages"));
  EXPECT_FALSE(Find<QPushButton>(&w, "Retry")->isEnabled());
  EXPECT_NE(Find<QPushButton>(&w, "Retry")->toolTip().indexOf(notice), -1);

  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(holder, &status, 0);
}

// harbour and sunrise in one start folder, each with its endpoint in the
// servers file, sunrise as harbour's recipient; the window serves the folder
// with harbour as its current profile. sunrise's background cycle runs as
// `velora cycle` would run it beside the window.
class Exchange : public Window {
 protected:
  void SetUp() override {
    App();
    InstallDefaultData(home_.path());
    std::string servers;
    for (const char* name : {"harbour", "sunrise"}) {
      const int port = test::FreeLoopbackPort();
      urls_[name] = "https://127.0.0.1:" + std::to_string(port) + "/smd";
      TProfileSetup setup = test::TestProfileSetup(home_.path(), name, urls_[name]);
      CreateProfile(setup);
      servers += std::string("Name=") + name + " endpoint\nPort=" + std::to_string(port) + "\nProfileName=" + name +
                 "\nBindAddress=127.0.0.1\n\n";
    }
    test::WriteFile(home_.path() + "velora.servers", servers);
    AddTrust(test::SharedTestPki() + "ca.pem");
    AddRecipient(test::TestRecipientSetup(home_.path(), "harbour", "sunrise", urls_["sunrise"]));
    test::AllowPrivateEndpoints(home_.path());
    StartWindow();
    auto* chooser = Find<QComboBox>(window_.get(), "profiles");
    const int harbour = chooser->findText("harbour.yri");
    ASSERT_GE(harbour, 0);
    chooser->setCurrentIndex(harbour);
    emit chooser->activated(harbour);
    ASSERT_EQ(window_->Controller().getProfileName(), "harbour.yri");
    ASSERT_NE(window_->Cycle(), nullptr);
  }
  // A settled document in harbour's outbound folder.
  void Drop(const std::string& name, const std::string& content) {
    tlegacyVeloraProfile profile(home_.path(), "harbour", true);
    const std::string path = OutboundFolder(profile) + name;
    test::WriteFile(path, content);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 60s);
  }
  // "Send Files", then until harbour's exchanges have ended.
  void SendFiles() {
    Find<QPushButton>(window_.get(), "Send Files")->click();
    ASSERT_TRUE(PumpUntil([&] { return window_->Cycle()->Idle(); }, 60s));
  }
  // One cycle of sunrise beside the window (its endpoint and the window's
  // answer while it runs).
  void SunriseCycle() {
    auto run = std::async(std::launch::async, [this] {
      return test::Velora("cycle --home " + home_.path() + " --profile sunrise --once 2>&1");
    });
    ASSERT_TRUE(PumpUntil([&] { return run.wait_for(0s) == std::future_status::ready; }, 120s));
    const test::RunResult r = run.get();
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  std::vector<std::string> Delivered() {
    tlegacyVeloraProfile profile(home_.path(), "sunrise", true);
    return ListQueueFiles(IncludeTrailingPathDelimiter(profile.HealthMessageFolder()));
  }
  // The row of the sent list for the document, -1 when not listed.
  int SentRow(const std::string& file) {
    const MessagesTab& m = window_->Messages();
    for (size_t r = 0; r < m.sentShown().size(); ++r) {
      if (m.history().sent[m.sentShown()[r]].file == file) return static_cast<int>(r);
    }
    return -1;
  }
  std::map<std::string, std::string> urls_;
};

std::string HL7(const std::string& id) {
  return "MSH|^~\\&|HARBOUR|HARBOUR MEDICAL|SUNRISE|SUNRISE|20261214090000||ORU^R01|" + id +
         "|P|2.3.1\rPID|1||123456^^^HARBOUR^MR||CITIZEN^JANE||19700101|F\rOBX|1|NM|HB^Haemoglobin||14" + id +
         "|g/L|130-180||||F\r";
}

TEST_F(Exchange, MessagesFollowADocumentToDeliveryAndRetryAnUndeliverableOne) {
  MainWindow& w = *window_;
  // The endpoints of the servers file run and are listed in the monitor.
  ASSERT_EQ(manager_->Count(), 2);
  w.ServerMonitor().View(w.Controller().ProfileNames());
  auto* servers = Find<QTableWidget>(&w.ServerMonitor(), "servers");
  ASSERT_EQ(servers->rowCount(), 2);
  EXPECT_EQ(servers->item(0, 0)->text(), "harbour endpoint");
  EXPECT_EQ(servers->item(0, 2)->text(), "Active");
  EXPECT_EQ(Find<QLabel>(&w.ServerMonitor(), "monitorTitle")->text(), "Server Monitoring");
  w.ServerMonitor().close();
  // The Configuration tab names the profile's own endpoint.
  EXPECT_EQ(Find<QLineEdit>(&w, "profileEndpoint")->text().toStdString(), urls_["harbour"]);
  w.tabs()->setCurrentIndex(TabIndex(w.tabs(), "Messages"));
  MessagesTab& messages = w.Messages();

  // Sealed and posted: queued until the receiver's answer is read.
  const std::string first = "lab@sunrise.example_citizen.hl7";
  Drop(first, HL7("1"));
  Find<QPushButton>(&w, "Send Files")->click();
  messages.refresh();
  int row = SentRow(first);
  ASSERT_GE(row, 0) << Find<QPlainTextEdit>(&w, "eventLog")->toPlainText().toStdString();
  EXPECT_EQ(Cell(w, "sentMessages", row, 6), "queued");
  EXPECT_EQ(Cell(w, "sentMessages", row, 3).toStdString(), test::TestOrganisationNamed("sunrise").hpio);
  ASSERT_TRUE(PumpUntil([&] { return w.Cycle()->Idle(); }, 60s));
  messages.refresh();
  EXPECT_EQ(Cell(w, "sentMessages", SentRow(first), 6), "transmitted");

  // sunrise opens it and answers: delivered, class Success.
  SunriseCycle();
  ASSERT_EQ(Delivered().size(), 1u);
  // As the timer refreshes: read on a worker, shown when it reports.
  messages.refreshInBackground();
  EXPECT_TRUE(messages.loading());
  ASSERT_TRUE(PumpUntil([&] { return !messages.loading(); }, 30s));
  row = SentRow(first);
  EXPECT_EQ(Cell(w, "sentMessages", row, 6), "delivered");
  EXPECT_EQ(Cell(w, "sentMessages", row, 7), "Success");
  EXPECT_FALSE(Cell(w, "sentMessages", row, 8).isEmpty());
  const QString deliveredName = QString::fromStdString(std::filesystem::path(Delivered()[0]).filename().string());
  ASSERT_EQ(messages.receivedShown().size(), 1u);
  EXPECT_EQ(Cell(w, "receivedMessages", 0, 1), "sunrise");
  EXPECT_EQ(Cell(w, "receivedMessages", 0, 4), deliveredName);
  EXPECT_EQ(Cell(w, "receivedMessages", 0, 3).toStdString(), test::TestOrganisationNamed("harbour").hpio);
  Find<QTableView>(&w, "receivedMessages")->selectRow(0);
  EXPECT_TRUE(Find<QPushButton>(&w, "Open")->isEnabled());

  // A document for a recipient harbour does not know yet is set aside.
  const std::string second = "clinic@later.example_citizen.hl7";
  Drop(second, HL7("2"));
  SendFiles();
  messages.refresh();
  ASSERT_EQ(messages.problemsShown().size(), 1u);
  EXPECT_EQ(Cell(w, "problemMessages", 0, 2), "undeliverable");
  EXPECT_EQ(Cell(w, "problemMessages", 0, 3).toStdString(), second);
  EXPECT_FALSE(Cell(w, "problemMessages", 0, 5).isEmpty());  // the reason
  // The search box narrows every list.
  auto* search = Find<QLineEdit>(&w, "messageSearch");
  search->setText("later");
  EXPECT_EQ(messages.sentShown().size(), 0u);
  EXPECT_EQ(messages.receivedShown().size(), 0u);
  EXPECT_EQ(messages.problemsShown().size(), 1u);
  search->clear();
  EXPECT_EQ(messages.sentShown().size(), 1u);

  // Once the recipient is known, "Retry" sends it: delivered once.
  TRecipientSetup later = test::TestRecipientSetup(home_.path(), "harbour", "sunrise", urls_["sunrise"]);
  later.mailbox = "clinic@later.example";
  AddRecipient(later);
  Find<QTableView>(&w, "problemMessages")->selectRow(0);
  auto* retry = Find<QPushButton>(&w, "Retry");
  ASSERT_TRUE(retry->isEnabled());
  retry->click();
  EXPECT_EQ(messages.problemsShown().size(), 0u);
  SendFiles();
  SunriseCycle();
  messages.refresh();
  ASSERT_EQ(Delivered().size(), 2u);
  std::vector<std::string> contents;
  for (const std::string& f : Delivered()) contents.push_back(test::ReadFile(f));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{HL7("1"), HL7("2")}));
  EXPECT_EQ(Cell(w, "sentMessages", SentRow(second), 6), "delivered");
  EXPECT_EQ(messages.receivedShown().size(), 2u);

  // "Remove" asks first: "No" keeps the file, "Yes" deletes it.
  tlegacyVeloraProfile sunrise(home_.path(), "sunrise", true);
  const std::string rejected = MailboxFolder(sunrise) + "inbox/rejected/broken.xml";
  test::WriteFile(rejected, "<not-a-request/>");
  NoteSetAside(rejected, "not a deliver request");
  messages.refresh();
  ASSERT_EQ(messages.problemsShown().size(), 1u);
  Find<QTableView>(&w, "problemMessages")->selectRow(0);
  EXPECT_FALSE(retry->isEnabled());  // a received file is not sent
  AnswerNextBox(QMessageBox::No);
  Find<QPushButton>(&w, "Remove")->click();
  EXPECT_TRUE(FileExists(rejected));
  Find<QTableView>(&w, "problemMessages")->selectRow(0);
  AnswerNextBox(QMessageBox::Yes);
  Find<QPushButton>(&w, "Remove")->click();
  EXPECT_FALSE(FileExists(rejected));
  EXPECT_EQ(messages.problemsShown().size(), 0u);
}

}  // namespace
}  // namespace velora::gui
