// The desktop window's windows: the main window (event log, HPIO search,
// configuration, messages, status bar with zoom, callouts), the server
// monitor, the recipient dialog, the certificate list and the about box. The windows only show what the
// controller, the view state, the HI look-up and the server monitor's logic
// hand them, and pass the user's commands on to those.
//
// Threads: every window lives on the GUI thread. Client threads, servers and
// look-ups report through the MainThread, which runs their callbacks there.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QFrame>
#include <QStringList>
#include <QMainWindow>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/controller.h"
#include "app/cycle.h"
#include "app/messages.h"
#include "app/profilelock.h"
#include "app/viewstate.h"
#include "client/hilookup.h"
#include "server/servers.h"

class QAbstractAnimation;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTabWidget;
class QTableView;
class QTableWidget;
class QTimer;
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
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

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

// Rows of text for a table view, handed to the view a page at a time as it
// scrolls (canFetchMore/fetchMore), so that ten thousand rows cost the view
// only the rows it has shown. Each cell's whole text is its tooltip.
class RowsModel : public QAbstractTableModel {
 public:
  RowsModel(const QStringList& headers, QObject* parent);
  void setRows(std::vector<QStringList> rows);
  int total() const { return static_cast<int>(rows_.size()); }
  QString text(int row, int column) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

  static constexpr int kPage = 200;

 private:
  QStringList headers_;
  std::vector<QStringList> rows_;
  int shown_ = 0;
};

// The "Messages" tab: what was sent and what became of it, what arrived, and
// the undeliverable and rejected files with "Retry" and "Remove", with one
// search box over all three. It reads the start folder through the message
// history (app/messages.h) on refresh().
class MessagesTab : public QWidget {
 public:
  explicit MessagesTab(QWidget* parent = nullptr);
  // Waits for a load in progress.
  ~MessagesTab() override;
  // The start folder; its history is loaded on refresh().
  std::function<std::string()> home;
  // One line for the event log (outcomes of Retry and Remove).
  std::function<void(const std::string&)> onLog;
  // Reloads the lists now, keeping the search and the selected rows; a
  // background load still running is then discarded.
  void refresh();
  // The same with the files read on a worker thread (timer, cycles): the
  // window stays responsive while a large history loads. A request while a
  // load runs starts one more load after it.
  void refreshInBackground();
  bool loading() const { return loading_; }
  // Retry and Remove are disabled with this reason (empty: enabled again).
  void setReadOnly(const QString& why);
  const TvlMessageHistory& history() const { return history_; }
  // The items shown in each list, in order (the search applied).
  const std::vector<size_t>& sentShown() const { return sentIndex_; }
  const std::vector<size_t>& receivedShown() const { return receivedIndex_; }
  const std::vector<size_t>& problemsShown() const { return problemIndex_; }
  // "Retry" and "Remove" of the selected problem; "Remove" asks first.
  void retrySelected();
  void removeSelected();
  // "Open" and "Show in folder" of the selected received document.
  void openSelected(bool folder);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void display(TvlMessageHistory history);
  void applySearch();
  void fitColumns();
  const TvlProblemMessage* selectedProblem() const;
  void updateButtons();

  TvlMessageHistory history_;
  std::vector<size_t> sentIndex_, receivedIndex_, problemIndex_;
  // The background load; loading_, again_ and generation_ are touched on the
  // GUI thread only (the worker reports through a queued call).
  std::thread loader_;
  bool loading_ = false;
  bool again_ = false;
  int generation_ = 0;
  QLineEdit* search_;
  QLabel* errors_;
  QGroupBox* sentBox_ = nullptr;
  QGroupBox* receivedBox_ = nullptr;
  QGroupBox* problemsBox_ = nullptr;
  QTableView* sent_;
  QTableView* received_;
  QTableView* problems_;
  RowsModel* sentModel_;
  RowsModel* receivedModel_;
  RowsModel* problemsModel_;
  QPushButton* open_;
  QPushButton* showInFolder_;
  QPushButton* retry_;
  QPushButton* remove_;
  QString readOnly_;
};

// The list behind the certificate label: each certificate of the current
// profile with its purpose, subject and the days it has left.
class CertificatesWindow : public QWidget {
 public:
  explicit CertificatesWindow(QWidget* parent = nullptr);
  void setCertificates(const std::string& profile, const std::vector<TvlCertificateStatus>& detail);
  QTableWidget* table() const { return table_; }

 private:
  QLabel* heading_;
  QTableWidget* table_;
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
  // When another process serves the start folder: the notice is shown and
  // no server can be added (empty: none).
  void setServiceNotice(const std::string& notice);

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
  QLabel* notice_;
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
  std::vector<QCheckBox*> boxes_;  // each: the category's name and description, its URI as tooltip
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

  // The start-up sequence (FormCreate); the start folder's lock and the
  // endpoints of its servers file (as `velora run` starts them), or, when
  // another process holds the start folder, the service notice and neither
  // endpoints nor cycle; the background cycle of the current profile with
  // its timer, then the pictures and the messages. Throws the controller's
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
  MessagesTab& Messages() { return *messages_; }
  CertificatesWindow& Certificates() { return *certificates_; }
  // Fills and shows the certificate list (a click on the certificate label).
  void showCertificates();
  // "This start folder is served by the Velora service (pid N)"; empty when
  // the window serves it.
  const std::string& serviceNotice() const { return serviceNotice_; }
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
  // The start folder's lock, then the servers file's endpoints; or the notice.
  void startNode();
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
  // The page in a scroll area: above 100 % zoom it keeps its scaled size.
  QWidget* zoomable(QWidget* page);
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
  // The start folder's lock, held for the window's lifetime when it serves
  // the folder; the notice when another process (the service) holds it.
  std::unique_ptr<TvlWorkerLock> nodeLock_;
  std::string serviceNotice_;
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
  QLabel* serviceLabel_ = nullptr;
  QTimer* messagesTimer_ = nullptr;
  QSlider* zoomSlider_ = nullptr;
  QPushButton* zoomReset_ = nullptr;
  QFont baseFont_;
  std::vector<QWidget*> zoomPages_;
  QSize unzoomedPage_{770, 440};
  QWidget* messagesPage_ = nullptr;

  // Configuration
  QComboBox* profiles_ = nullptr;
  QPushButton* newProfile_ = nullptr;
  QLineEdit* orgHpio_ = nullptr;
  CertPictureWidget* signing_ = nullptr;
  CertPictureWidget* tls_ = nullptr;
  CertPictureWidget* encryption_ = nullptr;
  CertPictureWidget* trust_ = nullptr;
  QSpinBox* trustCounter_ = nullptr;
  QLineEdit* endpointUrl_ = nullptr;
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
  QLabel* hpioHint_ = nullptr;  // why the search buttons are disabled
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
  std::unique_ptr<CertificatesWindow> certificates_;
  MessagesTab* messages_ = nullptr;
};

// The notice when another process holds the start folder.
std::string ServiceNoticeText(long pid);

// Renders each tab and window into PNG files in dir: event-log.png,
// hpio-search.png, configuration.png, messages.png, server-monitor.png,
// recipient.png, certificates.png, about.png. Returns the files written; throws std::runtime_error when one
// cannot be written.
std::vector<std::string> SaveScreenshots(MainWindow& window, const std::string& dir);

}  // namespace velora::gui
