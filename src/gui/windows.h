// The desktop window's four windows: the main window (event log, HPIO search,
// configuration, status bar with zoom, callouts), the server monitor, the
// recipient dialog and the about box. The windows only show what the
// controller, the view state, the HI look-up and the server monitor's logic
// hand them, and pass the user's commands on to those.
//
// Threads: every window lives on the GUI thread. Client threads, servers and
// look-ups report through the MainThread, which runs their callbacks there.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QMainWindow>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/controller.h"
#include "app/cycle.h"
#include "app/profilelock.h"
#include "app/viewstate.h"
#include "client/hilookup.h"
#include "server/servers.h"

class QAbstractAnimation;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QVBoxLayout;

namespace velora::gui {

// A certificate or trusted-roots picture with its title, status image and
// delete button. Hovering widens it to 110 %.
class CertPictureWidget : public QWidget {
 public:
  CertPictureWidget(const QString& title, tvlCertKind kind, QWidget* parent);
  void setState(const TvlCertPictureState& state);
  void setVault(bool grey);
  tvlCertKind kind() const { return kind_; }
  bool grey() const { return grey_; }
  bool bad() const { return bad_; }
  bool tick() const { return tick_; }
  QPushButton* deleteButton() const { return delete_; }
  QRect pictureRect() const;

  std::function<void()> onClick, onDoubleClick, onEnter, onLeave;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QString title_;
  tvlCertKind kind_;
  bool grey_ = true, bad_ = false, tick_ = false, hover_ = false;
  QPushButton* delete_ = nullptr;
};

// The spinning logo: one turn about its vertical axis.
class LogoWidget : public QWidget {
 public:
  explicit LogoWidget(QWidget* parent);
  void spin();  // 1 s delay, one turn in 2 s, easing out
  bool spinning() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double angle_ = 0;
  QAbstractAnimation* animation_ = nullptr;
};

// A floating panel of the main window.
class Callout : public QFrame {
 public:
  explicit Callout(QWidget* parent);
};

class ServerMonitorWindow : public QWidget {
 public:
  ServerMonitorWindow(MainThread& mainThread, TVLSMDServerManager& manager);
  // Servers → View: the profile choice, fresh views, shown.
  void View(const std::vector<std::string>& profileNames);
  void refresh();
  TvlServerMonitor& Monitor() { return monitor_; }
  // Called from any thread: one server log line.
  void serverLog(const std::string& name, int type, const std::string& message);

 private:
  void fillParameters();
  void readParameters();

  MainThread& mainThread_;
  TvlServerMonitor monitor_;
  QPushButton* addServer_;
  QTableWidget* servers_;
  QComboBox* action_;
  QTableWidget* parameters_;
  QWidget* addPanel_;
  QComboBox* type_;
  QComboBox* profile_;
  QPushButton* create_;
  QPlainTextEdit* log_;
};

class RecipientDialog : public QWidget {
 public:
  explicit RecipientDialog(QWidget* parent = nullptr);
  // One check box per line of the service-category list (loaded at start-up).
  void addCategoryBoxes();
  // File → New without asking for a file: clears the form.
  void clearForm();
  // Reads a public certificate into the encryption or signing line.
  bool readCertificate(tvlCertKind kind, const std::string& file, std::string* error);
  // Opens an existing receiver record into the form.
  bool openRecord(const std::string& file, std::string* error);
  // "OK": writes the receiver's ACI record beside the current profile's own,
  // as "<HPI-O>@<the profile's mailbox domain>.aci" (the name under which
  // documents addressed to that HPI-O find it); returns its path, or empty
  // with the reason.
  std::string save(std::string* error);
  std::vector<QCheckBox*> categoryBoxes() const { return boxes_; }
  // The profile the records belong to: its list name (without ".yri"), its
  // mailbox domain and its ACI folder.
  struct SendingProfile {
    std::string name, domain, aciFolder;
  };
  std::function<SendingProfile()> sendingProfile;

 private:
  void fileNew();
  void fileEdit();
  void pick(tvlCertKind kind);
  void ok();

  QLabel* title_;
  QLabel* encDetails_;
  QLabel* signDetails_;
  QLineEdit* name_;
  QLineEdit* url_;
  QVBoxLayout* boxLayout_;
  std::vector<QCheckBox*> boxes_;
  std::vector<std::string> categoryUris_;
  std::string encCert_, signCert_;  // DER of the chosen certificates
  std::string hpio_;
};

class AboutBox : public QDialog {
 public:
  explicit AboutBox(QWidget* parent = nullptr);
};

inline constexpr const char* kAboutTitle = "About VELORA " VELORA_VERSION_TEXT " - SMD";
inline constexpr const char* kAboutProduct = "  Velora " VELORA_VERSION_TEXT " - SMD";
inline constexpr const char* kAboutStatement =
    "Complies with ATS-5822: \"E-Health Secure Message Delivery\" standard.";
inline constexpr const char* kAboutNote = "";

class MainWindow : public QMainWindow {
 public:
  // The server manager is borrowed and must outlive the window's use of it.
  MainWindow(MainThread& mainThread, TVLSMDServerManager& manager);
  ~MainWindow() override;

  // The start-up sequence (FormCreate), the background cycle of the current
  // profile with its timer, then the pictures. Throws the controller's
  // configuration errors.
  void Start();
  TfrmVLClient& Controller() { return *controller_; }
  // The background cycle of the current profile; null when the profile has
  // no mailbox or the message templates could not be loaded.
  TvlBackgroundCycle* Cycle() const { return cycle_.get(); }
  // Refreshes the certificate pictures from the view state (loadImages).
  void refreshImages();
  const TvlViewState& viewState() const { return view_; }
  // "Send Files", "Close Link", "Fetch Files".
  void DoSendTasks();
  void toggleLink();
  void fetchFiles();
  double zoom() const { return zoom_; }

  QTabWidget* tabs() const { return tabs_; }
  ServerMonitorWindow& ServerMonitor() { return *monitor_; }
  RecipientDialog& Recipient() { return *recipient_; }
  AboutBox& About() { return *about_; }
  LogoWidget* logo() const { return logo_; }
  // The HPIO search controls: whether a look-up is shown as running.
  bool searching() const { return searching_; }

 protected:
  void closeEvent(QCloseEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildEventLogTab();
  QWidget* buildHPIOTab();
  QWidget* buildConfigurationTab();
  QWidget* buildDeliveryOptionsTab();
  void buildMenus();
  void buildCallouts();
  TvlFrontEnd frontEnd();
  void appendLog(const std::string& line);
  void showStatus(const TvlStatusTexts& texts);
  void alert(const std::string& title, const std::string& message);
  std::optional<std::string> askPassword(tvlCertKind kind);
  void showDetails(CertPictureWidget* picture, const TvlCertDetails& details, bool tinted);
  void pictureClicked(CertPictureWidget* picture, bool doubleClick);
  void pictureEntered(CertPictureWidget* picture);
  CertPictureWidget* pictureOf(tvlCertKind kind) const;
  void setZoom(int value);
  void validateHPIOBoxes();
  void searchHPIO(bool readOnly);
  void updateSearchControls(bool searching);
  void lookupDone(const THILookupResult& result);
  void openFolder(const std::string& folder);
  std::string hiEndpoint() const;
  // (Re)builds the background cycle for the current profile, keeping the
  // timer's state; the previous profile's cycle finishes its exchanges.
  void startCycle();
  void releaseIdleCycles();
  void setLinkIndicator(bool running);
  std::string noCycleText();
  // "Create" in the user-name callout: a new profile from its boxes, made
  // current; false (with an error box) when it could not be created.
  bool createProfile();

  MainThread& mainThread_;
  TVLSMDServerManager& manager_;
  std::unique_ptr<TfrmVLClient> controller_;
  std::unique_ptr<tmarloAHIDResponse> hiResponse_;
  std::unique_ptr<TvlHILookup> lookup_;
  // The current profile's lock (no other process works it while its cycle is
  // current) and, when another process holds it, why there is no cycle.
  std::unique_ptr<TvlWorkerLock> cycleLock_;
  std::string cycleRefusal_;
  std::unique_ptr<TvlBackgroundCycle> cycle_;
  // Cycles of profiles no longer current whose exchanges are still running.
  std::vector<std::unique_ptr<TvlBackgroundCycle>> retired_;
  int cycleGeneration_ = 0;  // events of a retired cycle leave the timer state alone
  TvlViewState view_;
  double zoom_ = 1.0;
  bool searching_ = false;
  bool initialising_ = true;

  QTabWidget* tabs_ = nullptr;
  QWidget* eventLogTab_ = nullptr;
  QWidget* hpioTab_ = nullptr;
  QWidget* configTab_ = nullptr;
  QWidget* deliveryTab_ = nullptr;
  QPlainTextEdit* eventLog_ = nullptr;
  QPushButton* fetchFiles_ = nullptr;
  QPushButton* sendFiles_ = nullptr;
  QPushButton* closeLink_ = nullptr;
  LogoWidget* logo_ = nullptr;
  QLabel* version_ = nullptr;
  QLabel* linkIndicator_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QPushButton* certLabel_ = nullptr;
  QLabel* statusLine_ = nullptr;
  QSlider* zoomSlider_ = nullptr;
  QPushButton* zoomReset_ = nullptr;
  QFont baseFont_;

  // Configuration
  QComboBox* profiles_ = nullptr;
  QPushButton* newProfile_ = nullptr;
  QLineEdit* orgHpio_ = nullptr;
  CertPictureWidget* signing_ = nullptr;
  CertPictureWidget* tls_ = nullptr;
  CertPictureWidget* encryption_ = nullptr;
  CertPictureWidget* trust_ = nullptr;
  QSpinBox* trustCounter_ = nullptr;
  QLineEdit* hiUrl_ = nullptr;
  QLineEdit* hiTestUrl_ = nullptr;
  QWidget* hiChoice_ = nullptr;
  QRadioButton* hiSigning_ = nullptr;
  QRadioButton* hiTls_ = nullptr;

  // HPIO search
  QLineEdit* searchNumber_ = nullptr;
  QComboBox* linkType_ = nullptr;
  QPushButton* searchButton_ = nullptr;
  QPushButton* readButton_ = nullptr;
  QPushButton* stopButton_ = nullptr;
  QCheckBox* testServer_ = nullptr;
  QLabel* searchActivity_ = nullptr;
  QLineEdit* outcome_ = nullptr;
  QPlainTextEdit* hiMessage_ = nullptr;
  QTableWidget* results_ = nullptr;

  // Callouts
  Callout* passwordCallout_ = nullptr;
  QLineEdit* password_ = nullptr;
  Callout* detailsCallout_ = nullptr;
  QLabel* detailsTitle_ = nullptr;
  QLabel* detailsText_ = nullptr;
  Callout* alertCallout_ = nullptr;
  QPushButton* alertTitle_ = nullptr;
  QLabel* alertText_ = nullptr;
  Callout* userCallout_ = nullptr;
  std::vector<QLineEdit*> newProfileBoxes_;

  std::unique_ptr<ServerMonitorWindow> monitor_;
  std::unique_ptr<RecipientDialog> recipient_;
  std::unique_ptr<AboutBox> about_;
};

// Renders each tab and window into PNG files in dir: event-log.png,
// hpio-search.png, configuration.png, server-monitor.png, recipient.png,
// about.png. Returns the files written; throws std::runtime_error when one
// cannot be written.
std::vector<std::string> SaveScreenshots(MainWindow& window, const std::string& dir);

}  // namespace velora::gui
