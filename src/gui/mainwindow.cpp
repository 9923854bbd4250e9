// The main window: menus, tabs, the certificate pictures, the callouts and
// the status bar. What it shows comes from the controller (event log, status
// texts, alerts), the view state (pictures and labels) and the HI look-up.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFormLayout>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPauseAnimation>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSequentialAnimationGroup>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <filesystem>

#include "app/serversfile.h"
#include "app/status.h"
#include "common/common.h"
#include "gui/pictures.h"
#include "client/setup.h"
#include "gui/windows.h"
#include "identity/hinumbers.h"
#include "identity/profile.h"

namespace velora::gui {
namespace {

// The same conversion as in the dialogs: QString::fromStdString reads the bytes as UTF-8.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// "Private Certificate Stores|*.p12;*.pfx" → "Private Certificate Stores (*.p12 *.pfx)"
QString QtFilter(const std::string& filter) {
  // Fields are counted from 1: the part before '|' is the name and the part after it holds the
  // patterns.
  const std::string name = field(filter, '|', 1);
  std::string patterns = field(filter, '|', 2);
  // Qt's filter syntax separates patterns with spaces, where the input uses ';'.
  std::replace(patterns.begin(), patterns.end(), ';', ' ');
  return Q(name + " (" + patterns + ")");
}

// A null colour removes the effect. Otherwise a new drop shadow with no offset makes a halo of
// that colour on all sides. setGraphicsEffect deletes the widget's previous effect, so glows do
// not pile up.
void SetGlow(QWidget* widget, const QColor* colour) {
  if (colour == nullptr) {
    widget->setGraphicsEffect(nullptr);
    return;
  }
  auto* glow = new QGraphicsDropShadowEffect(widget);
  glow->setColor(*colour);
  glow->setBlurRadius(14);
  glow->setOffset(0, 0);
  widget->setGraphicsEffect(glow);
}

// Red marks an invalid HPI-O, and also glows on the certificate label when the view asks for it;
// green marks a valid HPI-O.
const QColor kRed(220, 30, 30);
const QColor kGreen(30, 170, 60);

// A label's text colour through its palette: a style sheet would keep the
// label out of the zoom's font.
void SetTextColour(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pictures

CertPictureWidget::CertPictureWidget(const QString& title, tvlCertKind kind, QWidget* parent)
    : QWidget(parent), title_(title), kind_(kind) {
  // The title doubles as the object name, and the delete button is named after it with " X" added.
  setObjectName(title);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  setMouseTracking(true);
  // The delete button starts disabled until setState allows it, and the trust vault never shows
  // one.
  delete_ = new QPushButton("X", this);
  delete_->setObjectName(title + " X");
  delete_->setFixedSize(22, 22);
  delete_->setEnabled(false);
  if (kind == vlckTrust) delete_->hide();
}

// Copies the view's flags and schedules a repaint; paintEvent reads the flags from there.
void CertPictureWidget::setState(const TvlCertPictureState& state) {
  grey_ = state.grey;
  bad_ = state.badPicture;
  tick_ = state.tick;
  delete_->setEnabled(state.deleteEnabled);
  update();
}

// Only greying applies to the vault, because its picture never shows the bad or tick states.
void CertPictureWidget::setVault(bool grey) {
  grey_ = grey;
  update();
}

QSize CertPictureWidget::minimumSizeHint() const {
  // The title fits at any zoom; the picture and its status row below it.
  const int title = fontMetrics().horizontalAdvance(title_) + 12;
  return QSize(std::max(150, title), fontMetrics().height() + 120);
}

QSize CertPictureWidget::sizeHint() const { return minimumSizeHint(); }

QRect CertPictureWidget::pictureRect() const {
  // Hovering widens the picture by a tenth; integer arithmetic gives 105 pixels instead of 96. The
  // height stays 80 and the picture stays centred.
  const int w = 96 * (hover_ ? 110 : 100) / 100;
  return QRect((width() - w) / 2, fontMetrics().height() + 8, w, 80);
}

void CertPictureWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawText(QRect(0, 0, width(), fontMetrics().height() + 4), Qt::AlignCenter, title_);
  const QRect r = pictureRect();
  // The trust picture is always the vault; the others show bad or good, as setState last said.
  const CertPicture kind = kind_ == vlckTrust ? CertPicture::Vault : bad_ ? CertPicture::Bad : CertPicture::Good;
  p.drawPixmap(r, CertificatePicture(kind, r.size(), grey_));
  if (kind_ != vlckTrust) {
    const int y = r.bottom() + 8;
    // The tick or cross sits left of centre at width/2 - 30, and the delete button right of it at
    // width/2 + 8. The button is moved on each paint so that it follows resizes.
    p.drawPixmap(QRect(width() / 2 - 30, y, 22, 22), StatusPicture(tick_, 22));
    delete_->move(width() / 2 + 8, y);
  }
}

// Only the left button counts as a click. Qt delivers a press before a double click, so a double
// click runs onClick first and then onDoubleClick.
void CertPictureWidget::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && onClick) onClick();
}
void CertPictureWidget::mouseDoubleClickEvent(QMouseEvent*) {
  if (onDoubleClick) onDoubleClick();
}
// hover_ changes the size pictureRect returns, so both enter and leave repaint before calling the
// optional callback.
void CertPictureWidget::enterEvent(QEnterEvent*) {
  hover_ = true;
  update();
  if (onEnter) onEnter();
}
void CertPictureWidget::leaveEvent(QEvent*) {
  hover_ = false;
  update();
  if (onLeave) onLeave();
}

LogoWidget::LogoWidget(QWidget* parent) : QWidget(parent) {
  setObjectName("logo");
  setFixedSize(128, 128);
  // The group owns both steps: a one-second pause, then a two-second full turn that eases out.
  // Each new value becomes the angle that paintEvent draws at.
  auto* group = new QSequentialAnimationGroup(this);
  group->addPause(1000);
  auto* turn = new QVariantAnimation(group);
  turn->setStartValue(0.0);
  turn->setEndValue(360.0);
  turn->setDuration(2000);
  turn->setEasingCurve(QEasingCurve::OutCubic);
  QObject::connect(turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    angle_ = v.toDouble();
    update();
  });
  group->addAnimation(turn);
  animation_ = group;
}

// A call while the turn is running is ignored, so repeated triggers never restart it midway.
void LogoWidget::spin() {
  if (animation_->state() == QAbstractAnimation::Running) return;
  animation_->start();
}

bool LogoWidget::spinning() const { return animation_->state() == QAbstractAnimation::Running; }

// LogoPicture draws the logo at the widget's fixed 128-pixel width, turned by angle_.
void LogoWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, LogoPicture(width(), angle_));
}

Callout::Callout(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);
  // Qt style sheets name a namespaced class with "--" in place of "::". The class selector keeps
  // matching after each callout gets its own object name.
  setStyleSheet("velora--gui--Callout, QFrame#callout { background: #fffbe6; border: 1px solid #b0a060; border-radius: 6px; }");
  setObjectName("callout");
  // Every callout starts hidden; the window moves and shows it when needed.
  hide();
}

// ---------------------------------------------------------------------------
// The main window

MainWindow::MainWindow(MainThread& mainThread, TVLSMDServerManager& manager)
    : mainThread_(mainThread), manager_(manager) {
  setWindowTitle("Velora SMD Client");
  resize(778, 525);

  tabs_ = new QTabWidget;
  tabs_->setObjectName("tabs");
  // These three pages are wrapped by zoomable, which registers them for setZoom; Delivery Options
  // is added unwrapped.
  eventLogTab_ = zoomable(buildEventLogTab());
  hpioTab_ = zoomable(buildHPIOTab());
  configTab_ = zoomable(buildConfigurationTab());
  deliveryTab_ = buildDeliveryOptionsTab();
  tabs_->addTab(eventLogTab_, "Event Log");
  tabs_->addTab(hpioTab_, "HPIO Search");
  tabs_->addTab(configTab_, "Configuration");
  tabs_->addTab(deliveryTab_, "Delivery Options");
  for (const char* name : {"Developer 1", "Developer 2", "Developer 3"}) tabs_->addTab(new QWidget, name);
  // Indices 3 to 6 are Delivery Options and the three developer tabs, all hidden from the start.
  // refreshImages later shows Delivery Options when the view asks for it. Messages is added after
  // this loop and stays visible.
  for (int i = 3; i < tabs_->count(); ++i) tabs_->setTabVisible(i, false);
  // Beside the Part's tabs: the messages sent, received and set aside.
  messages_ = new MessagesTab;
  messagesPage_ = zoomable(messages_);
  tabs_->addTab(messagesPage_, "Messages");
  setCentralWidget(tabs_);
  // The unzoomed font is kept so that setZoom always scales from it rather than from an already
  // scaled font.
  baseFont_ = tabs_->font();

  // Status bar: the status line, the program's version, the zoom slider and
  // its reset button ":".
  statusLine_ = new QLabel;
  statusLine_->setObjectName("statusLine");
  statusBar()->addWidget(statusLine_, 1);
  serviceLabel_ = new QLabel;
  serviceLabel_->setObjectName("serviceNotice");
  SetTextColour(serviceLabel_, QColor(0xa0, 0, 0));
  serviceLabel_->hide();
  statusBar()->addPermanentWidget(serviceLabel_);
  auto* statusVersion = new QLabel(QString::fromUtf8("Velora SMD " VELORA_VERSION_TEXT));
  statusVersion->setObjectName("statusVersion");
  statusBar()->addPermanentWidget(statusVersion);
  zoomSlider_ = new QSlider(Qt::Horizontal);
  zoomSlider_->setObjectName("zoom");
  // The slider works in its own units, and setZoom turns them into a scale through ZoomScale.
  zoomSlider_->setRange(kZoomMinimum, kZoomMaximum);
  zoomSlider_->setValue(kZoomDefault);
  zoomSlider_->setFixedWidth(140);
  statusBar()->addPermanentWidget(zoomSlider_);
  zoomReset_ = new QPushButton(":");
  zoomReset_->setObjectName("zoomReset");
  zoomReset_->setFixedWidth(24);
  statusBar()->addPermanentWidget(zoomReset_);
  connect(zoomSlider_, &QSlider::valueChanged, this, [this](int v) { setZoom(v); });
  // Setting the default value fires valueChanged and so setZoom, unless the slider is already at
  // the default.
  connect(zoomReset_, &QPushButton::clicked, this, [this] { zoomSlider_->setValue(kZoomDefault); });

  buildMenus();
  buildCallouts();

  // Leaving the Configuration tab hides its two callouts, and arriving on the Event Log turns the
  // logo.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (tabs_->widget(index) != configTab_) {
      detailsCallout_->hide();
      passwordCallout_->hide();
    }
    if (tabs_->widget(index) == eventLogTab_) logo_->spin();
  });

  // The callbacks below reach controller_ only when they run, not when they are made, so they can
  // be set before controller_ is created at the end of the constructor.
  monitor_ = std::make_unique<ServerMonitorWindow>(mainThread_, manager_);
  recipient_ = std::make_unique<RecipientDialog>();
  // Supplies the recipient dialog's sending profile. The ACI folder defaults to the start folder's
  // aci/ and, with a current profile, becomes the folder of that profile's ACI file. A name longer
  // than four characters loses a ".yri" ending, so "clinic.yri" gives "clinic". With no current
  // profile, the name and domain stay empty.
  recipient_->sendingProfile = [this] {
    RecipientDialog::SendingProfile sending;
    sending.aciFolder = StartDir() + "aci/";
    tlegacyVeloraProfile* profile = controller_->Profiles().CurrentProfile();
    if (!profile) return sending;
    std::string name = controller_->getProfileName();
    if (name.size() > 4 && SameText(name.substr(name.size() - 4), ".yri")) name.resize(name.size() - 4);
    sending.name = name;
    sending.domain = profile->DomainName();
    if (profile->ACI && !profile->ACI->Filename.empty()) {
      sending.aciFolder = std::filesystem::path(profile->ACI->Filename).parent_path().string() + "/";
    }
    return sending;
  };
  about_ = std::make_unique<AboutBox>(this);
  certificates_ = std::make_unique<CertificatesWindow>();
  messages_->home = [] { return StartDir(); };
  messages_->onLog = [this](const std::string& line) { controller_->logEvent(line); };
  // The lists follow the cycles and the endpoints while they are looked at.
  messagesTimer_ = new QTimer(this);
  messagesTimer_->setInterval(5000);
  connect(messagesTimer_, &QTimer::timeout, this, [this] {
    if (tabs_->currentWidget() == messagesPage_ && isVisible()) messages_->refreshInBackground();
  });
  // A second handler on the same signal. Switching to Messages refreshes at once instead of
  // waiting for the timer, and the HPIO tab shows in the status bar why search is disabled. Any
  // other tab clears the message.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (tabs_->widget(index) == messagesPage_) messages_->refreshInBackground();
    // Why the search is disabled, while the search tab is shown.
    if (tabs_->widget(index) == hpioTab_ && !hpioHint_->text().isEmpty()) {
      statusBar()->showMessage(hpioHint_->text());
    } else {
      statusBar()->clearMessage();
    }
  });

  // Made last, because its callbacks use the widgets built above.
  controller_ = std::make_unique<TfrmVLClient>(mainThread_, frontEnd());
}

// With pid 4242 the text ends in "(pid 4242)". startNode shows this text in the status bar, in the
// server monitor and on the Messages tab.
std::string ServiceNoticeText(long pid) {
  return "This start folder is served by the Velora service (pid " + std::to_string(pid) + ")";
}

MainWindow::~MainWindow() {
  // The cycles end their exchanges before the profiles they work on go.
  cycle_.reset();
  // Retired cycles still finishing their exchanges are destroyed together with the current one,
  // before the look-up.
  retired_.clear();
  lookup_.reset();  // stops look-ups in flight before the response reader goes
}

// Builds the callback table the controller is given at construction. Each callback captures this,
// so none may run after the window is gone.
TvlFrontEnd MainWindow::frontEnd() {
  TvlFrontEnd f;
  f.onLogLine = [this](const std::string& line) { appendLog(line); };
  f.onStatus = [this](const TvlStatusTexts& texts) { showStatus(texts); };
  f.onVersion = [this](const std::string& text) { version_->setText(Q(text)); };
  f.onAlert = [this](const std::string& title, const std::string& message, const std::string& sound) {
    alert(title, message);
    // The sound name only decides whether to beep; a system beep is all that plays.
    if (!sound.empty()) QApplication::beep();
  };
  TvlProfileCallbacks& p = f.profile;
  p.chooseFile = [this](const std::string& filter, const std::string& preset) {
    return QFileDialog::getOpenFileName(this, "Open", Q(preset), QtFilter(filter)).toStdString();
  };
  p.askPassword = [this](tvlCertKind kind, const std::string&) { return askPassword(kind); };
  // Any answer except No counts as yes.
  p.confirm = [this](const std::string& question) {
    return QMessageBox::question(this, "Confirm", Q(question), QMessageBox::Yes | QMessageBox::No) !=
           QMessageBox::No;
  };
  p.showError = [this](const std::string& message) { QMessageBox::critical(this, "Error", Q(message)); };
  p.showInformation = [this](const std::string& message) {
    QMessageBox::information(this, "Information", Q(message));
  };
  // The HPI-O digits land in the box, and validateHPIOBoxes checks and stores them.
  p.onOrganisationHPIO = [this](const std::string& digits) {
    orgHpio_->setText(Q(digits));
    validateHPIOBoxes();
  };
  // Trust details go to the vault picture, and other kinds go through pictureOf; a kind with no
  // picture shows nothing.
  p.onCertDetails = [this](tvlCertKind kind, const TvlCertDetails& details) {
    CertPictureWidget* picture = kind == vlckTrust ? trust_ : pictureOf(kind);
    if (picture) showDetails(picture, details, true);
  };
  // Changes reported during Start are skipped, because Start calls refreshImages once at its end.
  p.onCertificatesChanged = [this] {
    if (!initialising_) refreshImages();
  };
  p.onTrustedRootsChanged = [this](size_t) {
    if (!initialising_) refreshImages();
  };
  return f;
}

// initialising_ stays true throughout setup, so programmatic changes to the boxes, radios and
// counter store nothing; refreshImages runs once it is cleared. The look-up exists only when the
// message templates loaded, which searchHPIO checks.
void MainWindow::Start() {
  initialising_ = true;
  controller_->FormCreate();
  hiResponse_ = std::make_unique<tmarloAHIDResponse>(controller_->hilogger());
  if (TSOAPMessageInterface* templates = controller_->InterfacesConfig()) {
    THILookupCallbacks callbacks;
    callbacks.onLog = [this](const std::string& message) { controller_->logEvent(message); };
    callbacks.onOutcomeText = [this](const std::string& text) { outcome_->setText(Q(text)); };
    callbacks.onError = [this](const std::string& message) { QMessageBox::critical(this, "Error", Q(message)); };
    callbacks.onSearching = [this](bool searching) { updateSearchControls(searching); };
    callbacks.onDone = [this](const THILookupResult& result) { lookupDone(result); };
    lookup_ = std::make_unique<TvlHILookup>(mainThread_, *templates, *hiResponse_, callbacks);
  }
  if (tlegacyVeloraProfile* profile = controller_->Profiles().CurrentProfile()) {
    hiUrl_->setText(Q(profile->ACI->Values(kHIServiceURLProperty)));
    hiTestUrl_->setText(Q(profile->ACI->Values(kHITestServiceURLProperty)));
    const std::string org = profile->ACI->Values("ORG.HPIO");
    // A 16-character ORG.HPIO is shown from index 6, which is its last ten characters, after the
    // fixed "80036-2-" label. Other lengths leave the box empty.
    if (org.size() == 16) orgHpio_->setText(Q(org.substr(6)));
  }
  recipient_->addCategoryBoxes();
  // The node starts before the cycle, because startCycle reads the service notice that startNode
  // may set.
  startNode();
  startCycle();
  initialising_ = false;
  refreshImages();
  messages_->refreshInBackground();
  messagesTimer_->start();
  logo_->spin();
}

// Takes the start folder's node lock. When another process holds it, the holder's pid becomes the
// service notice shown in the status bar, the server monitor and the Messages tab. In that case no
// endpoint starts and the lock object is dropped on return.
void MainWindow::startNode() {
  const std::string home = StartDir();
  auto lock = std::make_unique<TvlWorkerLock>();
  try {
    if (!lock->TryAcquire(NodeLockFile(home))) {
      serviceNotice_ = ServiceNoticeText(lock->Holder());
      controller_->logEvent(serviceNotice_ + ": its endpoints and background tasks run there; this window only shows");
      serviceLabel_->setText(Q(serviceNotice_));
      serviceLabel_->show();
      monitor_->setServiceNotice(serviceNotice_);
      messages_->setReadOnly(Q(serviceNotice_ + "; use velora queue on that node"));
      return;
    }
  } catch (const std::exception& e) {
    // A start folder that cannot be locked is still served by this window.
    controller_->logEvent(std::string("The start folder lock cannot be used: ") + e.what());
    // nodeLock_ then ends up empty, and the endpoints still start.
    lock.reset();
  }
  nodeLock_ = std::move(lock);
  try {
    // Endpoint lines go to the event log. An endpoint that fails to start is both logged and
    // raised as an alert, and the monitor is refreshed either way.
    StartServersFileEndpoints(home, manager_, [this](const std::string& line) { controller_->logEvent(line); });
  } catch (const std::exception& e) {
    controller_->logEvent(std::string("An endpoint could not start: ") + e.what());
    alert("Endpoint not started", std::string("An endpoint of velora.servers could not start: ") + e.what());
  }
  monitor_->refresh();
}

void MainWindow::showCertificates() {
  std::string name = controller_->getProfileName();
  // The same ".yri" trimming as the recipient dialog's profile name.
  if (name.size() > 4 && SameText(name.substr(name.size() - 4), ".yri")) name.resize(name.size() - 4);
  certificates_->setCertificates(name, CertificateDetail(controller_->getCredentials(), StatusOptionsFromSettings(StartDir())));
  certificates_->show();
  certificates_->raise();
}

void MainWindow::buildMenus() {
  QMenu* file = menuBar()->addMenu("File");
  QMenu* logs = file->addMenu("HPIO Logs");
  // The log records folder is the parent of the HI log file named for the current time, with a
  // trailing slash added.
  logs->addAction("Log Records", this, [this] { openFolder(std::filesystem::path(HILogFileName(Now())).parent_path().string() + "/"); });
  logs->addAction("Log Content", this, [this] { openFolder(HIResponsesFolder()); });
  file->addSeparator();
  file->addAction("Exit", this, [this] { close(); });
  QMenu* servers = menuBar()->addMenu("Servers");
  servers->addAction("View", this, [this] { monitor_->View(controller_->ProfileNames()); });
  // A menu bar action of its own rather than a menu; it shows and raises the recipient dialog.
  QAction* receivers = menuBar()->addAction("Recieivers");
  connect(receivers, &QAction::triggered, this, [this] {
    recipient_->show();
    recipient_->raise();
  });
  QMenu* help = menuBar()->addMenu("Help");
  // exec() shows the About box modally.
  help->addAction("About", this, [this] { about_->exec(); });
}

QWidget* MainWindow::buildEventLogTab() {
  auto* tab = new QWidget;
  auto* row = new QHBoxLayout(tab);
  auto* left = new QVBoxLayout;
  eventLog_ = new QPlainTextEdit;
  eventLog_->setObjectName("eventLog");
  eventLog_->setReadOnly(true);
  eventLog_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  left->addWidget(eventLog_, 1);
  auto* buttons = new QHBoxLayout;
  fetchFiles_ = new QPushButton("Fetch Files");
  sendFiles_ = new QPushButton("Send Files");
  closeLink_ = new QPushButton("Close Link");
  for (QPushButton* b : {fetchFiles_, sendFiles_, closeLink_}) {
    b->setObjectName(b->text());
    buttons->addWidget(b);
  }
  auto* progress = new QProgressBar;
  progress->hide();
  buttons->addWidget(progress);
  buttons->addStretch(1);
  left->addLayout(buttons);
  row->addLayout(left, 1);

  auto* right = new QVBoxLayout;
  logo_ = new LogoWidget(tab);
  right->addWidget(logo_, 0, Qt::AlignHCenter);
  version_ = new QLabel;
  version_->setObjectName("version");
  // The window filters the version label's events: leaving the label turns the logo (see
  // eventFilter).
  version_->installEventFilter(this);
  right->addWidget(version_, 0, Qt::AlignHCenter);
  linkIndicator_ = new QLabel("\u25CF link idle");
  linkIndicator_->setObjectName("linkIndicator");
  linkIndicator_->setStyleSheet("color: grey");
  right->addWidget(linkIndicator_, 0, Qt::AlignHCenter);
  statusLabel_ = new QLabel;
  statusLabel_->setObjectName("statusLabel");
  right->addWidget(statusLabel_, 0, Qt::AlignHCenter);
  certLabel_ = new QPushButton;
  certLabel_->setObjectName("certLabel");
  certLabel_->setFlat(true);
  right->addWidget(certLabel_, 0, Qt::AlignHCenter);
  right->addStretch(1);
  row->addLayout(right);

  connect(fetchFiles_, &QPushButton::clicked, this, [this] { fetchFiles(); });
  connect(sendFiles_, &QPushButton::clicked, this, [this] { DoSendTasks(); });
  connect(closeLink_, &QPushButton::clicked, this, [this] { toggleLink(); });
  // The certificate label jumps to the Configuration tab and opens the certificates window.
  connect(certLabel_, &QPushButton::clicked, this, [this] {
    tabs_->setCurrentWidget(configTab_);
    showCertificates();
  });
  return tab;
}

QWidget* MainWindow::buildHPIOTab() {
  auto* tab = new QWidget;
  auto* layout = new QVBoxLayout(tab);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("HPIO number:"));
  // The fixed prefix is only a label. The box takes the digits after it, and validateHPIOBoxes and
  // searchHPIO pass them through getfullHPIO.
  row->addWidget(new QLabel("80036-2-"));
  searchNumber_ = new QLineEdit;
  searchNumber_->setObjectName("searchNumber");
  searchNumber_->setMaxLength(16);
  row->addWidget(searchNumber_);
  linkType_ = new QComboBox;
  linkType_->setObjectName("linkType");
  for (const char* type : kHILinkSearchTypes) linkType_->addItem(type);
  row->addWidget(linkType_);
  searchButton_ = new QPushButton("HPIO Search");
  readButton_ = new QPushButton("HPIO Read");
  stopButton_ = new QPushButton("Stop");
  for (QPushButton* b : {searchButton_, readButton_, stopButton_}) {
    b->setObjectName(b->text());
    row->addWidget(b);
  }
  // Both buttons stay disabled until validateHPIOBoxes finds a valid number and an endpoint.
  searchButton_->setEnabled(false);
  readButton_->setEnabled(false);
  // Stop and the activity label are visible only while a search runs; updateSearchControls
  // switches them.
  stopButton_->hide();
  testServer_ = new QCheckBox("Test Server");
  testServer_->setObjectName("testServer");
  row->addWidget(testServer_);
  searchActivity_ = new QLabel("Searching...");
  searchActivity_->setObjectName("searchActivity");
  searchActivity_->hide();
  row->addWidget(searchActivity_);
  layout->addLayout(row);
  hpioHint_ = new QLabel;
  hpioHint_->setObjectName("hpioHint");
  hpioHint_->setWordWrap(true);
  SetTextColour(hpioHint_, QColor(0x7a, 0x5a, 0));
  layout->addWidget(hpioHint_);
  outcome_ = new QLineEdit;
  outcome_->setObjectName("outcome");
  outcome_->setReadOnly(true);
  layout->addWidget(outcome_);
  hiMessage_ = new QPlainTextEdit(kHPIOReadyText);
  hiMessage_->setObjectName("hiMessage");
  hiMessage_->setReadOnly(true);
  hiMessage_->setMaximumHeight(80);
  layout->addWidget(hiMessage_);
  results_ = new QTableWidget(0, 3);
  results_->setObjectName("results");
  results_->setHorizontalHeaderLabels({kHIResultHeadings[0], kHIResultHeadings[1], kHIResultHeadings[2]});
  results_->horizontalHeader()->setStretchLastSection(true);
  results_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  layout->addWidget(results_, 1);

  connect(searchNumber_, &QLineEdit::textEdited, this, [this] { validateHPIOBoxes(); });
  connect(testServer_, &QCheckBox::toggled, this, [this] { validateHPIOBoxes(); });
  connect(searchButton_, &QPushButton::clicked, this, [this] { searchHPIO(false); });
  connect(readButton_, &QPushButton::clicked, this, [this] { searchHPIO(true); });
  // The controls are reset here directly, even when there is no look-up.
  connect(stopButton_, &QPushButton::clicked, this, [this] {
    if (lookup_) lookup_->StopSearch();
    updateSearchControls(false);
  });
  return tab;
}

QWidget* MainWindow::buildConfigurationTab() {
  auto* tab = new QWidget;
  auto* layout = new QVBoxLayout(tab);

  auto* credentials = new QGroupBox("Profile Credentials");
  auto* grid = new QGridLayout(credentials);
  profiles_ = new QComboBox;
  profiles_->setObjectName("profiles");
  newProfile_ = new QPushButton("New");
  newProfile_->setObjectName("New");
  grid->addWidget(profiles_, 0, 0, 1, 2);
  grid->addWidget(newProfile_, 0, 2);
  grid->addWidget(new QLabel("Organisation HPIO:"), 0, 3);
  grid->addWidget(new QLabel("80036-2-"), 0, 4);
  orgHpio_ = new QLineEdit;
  orgHpio_->setObjectName("orgHpio");
  orgHpio_->setMaxLength(16);
  grid->addWidget(orgHpio_, 0, 5);
  // The three certificate pictures span two columns each, while the vault takes column 6 alone.
  signing_ = new CertPictureWidget("Signing Certificate", vlckSign, credentials);
  tls_ = new CertPictureWidget("TLS Certificate", vlckTLS, credentials);
  encryption_ = new CertPictureWidget("Encryption Certificate", vlckEnc, credentials);
  trust_ = new CertPictureWidget("Trusted Root Certificates", vlckTrust, credentials);
  grid->addWidget(signing_, 1, 0, 1, 2);
  grid->addWidget(tls_, 1, 2, 1, 2);
  grid->addWidget(encryption_, 1, 4, 1, 2);
  grid->addWidget(trust_, 1, 6);
  trustCounter_ = new QSpinBox;
  trustCounter_->setObjectName("trustCounter");
  trustCounter_->setRange(0, kTrustCounterMaximum);
  // Under the vault, where the other pictures have their status row.
  grid->addWidget(trustCounter_, 1, 6, Qt::AlignBottom | Qt::AlignHCenter);
  layout->addWidget(credentials);

  auto* lower = new QHBoxLayout;
  auto* smd = new QGroupBox("SMD Communications");
  auto* smdForm = new QFormLayout(smd);
  // The labels, trailing spaces included, also serve as the boxes' object names.
  for (const char* label : {"Message Retrieval ", "Transport Retrieval ", "Transport Delivery", "Message Delivery",
                            "ELS Service URL"}) {
    auto* box = new QLineEdit;
    box->setObjectName(label);
    if (std::string(label) == "Transport Delivery" || std::string(label) == "Message Delivery") {
      box->setText("https://smd-test.example/smd");  // a test endpoint; not read by the node
    }
    smdForm->addRow(label, box);
  }
  endpointUrl_ = new QLineEdit;
  endpointUrl_->setObjectName("profileEndpoint");
  // Read-only; refreshImages fills it from the current profile.
  endpointUrl_->setReadOnly(true);
  endpointUrl_->setToolTip("Where other organisations deliver to this profile (set with velora profile create --url)");
  smdForm->addRow("This profile's endpoint", endpointUrl_);
  lower->addWidget(smd);
  auto* hi = new QGroupBox("HI Service");
  auto* hiForm = new QFormLayout(hi);
  hiUrl_ = new QLineEdit;
  hiUrl_->setObjectName("HI Service URL");
  hiTestUrl_ = new QLineEdit;
  hiTestUrl_->setObjectName("TEST HI Service URL");
  hiForm->addRow("HI Service URL", hiUrl_);
  hiForm->addRow("TEST HI Service URL", hiTestUrl_);
  hiChoice_ = new QWidget;
  auto* choice = new QHBoxLayout(hiChoice_);
  choice->setContentsMargins(0, 0, 0, 0);
  hiSigning_ = new QRadioButton("Signing");
  hiSigning_->setObjectName("hiSigning");
  hiTls_ = new QRadioButton("TLS");
  hiTls_->setObjectName("hiTLS");
  choice->addWidget(new QLabel("HI Service should use the"));
  choice->addWidget(hiSigning_);
  choice->addWidget(hiTls_);
  choice->addWidget(new QLabel("certificate"));
  hiForm->addRow(hiChoice_);
  lower->addWidget(hi);
  layout->addLayout(lower);
  layout->addStretch(1);

  // picture is captured by value, so each callback acts on its own widget.
  for (CertPictureWidget* picture : {signing_, tls_, encryption_}) {
    picture->onClick = [this, picture] { pictureClicked(picture, false); };
    picture->onDoubleClick = [this, picture] { pictureClicked(picture, true); };
    picture->onEnter = [this, picture] { pictureEntered(picture); };
    picture->onLeave = [this] { detailsCallout_->hide(); };
    // Deletes the current profile's certificate of this kind and redraws every picture.
    connect(picture->deleteButton(), &QPushButton::clicked, this, [this, picture] {
      controller_->Profiles().DeleteCertificate(picture->kind());
      refreshImages();
    });
  }
  // A double click on the vault adds a trusted root. Only when the flow reports a change are the
  // stale details hidden and the pictures redrawn.
  trust_->onDoubleClick = [this] {
    try {
      if (controller_->Profiles().AddTrustedRootFlow()) {
        detailsCallout_->hide();
        refreshImages();
      }
    } catch (const std::exception& e) {
      QMessageBox::critical(this, "Error", Q(e.what()));
    }
  };
  // The counter browses trusted roots by index and shows each one untinted. refreshImages sets the
  // counter's value under initialising_, which keeps that from opening a callout.
  connect(trustCounter_, &QSpinBox::valueChanged, this, [this](int value) {
    if (initialising_) return;
    if (auto details = controller_->Profiles().BrowseTrustedRoot(value)) showDetails(trust_, *details, false);
  });
  // toggled fires on both radios, one unchecking and one checking. Only the checked one stores, so
  // a switch writes once, and the check that refreshImages makes is skipped through initialising_.
  connect(hiSigning_, &QRadioButton::toggled, this, [this](bool checked) {
    if (checked && !initialising_) controller_->Profiles().setHIUsesTLS(false);
  });
  connect(hiTls_, &QRadioButton::toggled, this, [this](bool checked) {
    if (checked && !initialising_) controller_->Profiles().setHIUsesTLS(true);
  });
  connect(orgHpio_, &QLineEdit::textEdited, this, [this] { validateHPIOBoxes(); });
  // A newly chosen profile gets its own cycle, and the pictures follow it.
  connect(profiles_, &QComboBox::activated, this, [this](int index) {
    // The chooser switches the current profile.
    controller_->Profiles().SelectProfileByIndex(index);
    startCycle();
    refreshImages();
  });
  connect(newProfile_, &QPushButton::clicked, this, [this] {
    userCallout_->adjustSize();
    // The callout's top-left corner goes 6 pixels right of the New button. The position is in
    // window coordinates, since callouts are children of the window.
    userCallout_->move(newProfile_->mapTo(this, QPoint(newProfile_->width() + 6, 0)));
    userCallout_->show();
    userCallout_->raise();
  });
  // Every keystroke revalidates the search buttons. The URL is stored only when editing finishes,
  // trimmed, and only when it differs from the stored value; storing errors go to the event log.
  for (QLineEdit* box : {hiUrl_, hiTestUrl_}) {
    connect(box, &QLineEdit::textChanged, this, [this] { validateHPIOBoxes(); });
    connect(box, &QLineEdit::editingFinished, this, [this, box] {
      tlegacyVeloraProfile* profile = controller_->Profiles().CurrentProfile();
      if (!profile) return;
      const char* property = box == hiUrl_ ? kHIServiceURLProperty : kHITestServiceURLProperty;
      if (profile->ACI->Values(property) == box->text().toStdString()) return;
      try {
        profile->ACI->updateProperty(property, box->text().trimmed().toStdString());
      } catch (const std::exception& e) {
        controller_->logEvent(e.what());
      }
    });
  }
  return tab;
}

QWidget* MainWindow::buildDeliveryOptionsTab() {
  auto* tab = new QWidget;
  auto* layout = new QVBoxLayout(tab);
  // Empty group boxes; the tab stays hidden until the view shows it.
  for (const char* group : {"Delivery Folders", "Web Servers", "HL7 Servers", "HL7 Clients"}) {
    layout->addWidget(new QGroupBox(group));
  }
  return tab;
}

void MainWindow::buildCallouts() {
  // Callouts are children of the main window that float over its pages and are placed with move()
  // when shown.
  passwordCallout_ = new Callout(this);
  auto* pw = new QVBoxLayout(passwordCallout_);
  pw->addWidget(new QLabel("Password Required"));
  password_ = new QLineEdit;
  password_->setObjectName("password");
  password_->setEchoMode(QLineEdit::Password);
  pw->addWidget(password_);
  passwordCallout_->setObjectName("passwordCallout");

  detailsCallout_ = new Callout(this);
  detailsCallout_->setObjectName("detailsCallout");
  auto* d = new QVBoxLayout(detailsCallout_);
  detailsTitle_ = new QLabel;
  detailsTitle_->setStyleSheet("font-weight: bold");
  detailsText_ = new QLabel;
  d->addWidget(detailsTitle_);
  d->addWidget(detailsText_);

  alertCallout_ = new Callout(this);
  alertCallout_->setObjectName("alertCallout");
  auto* a = new QGridLayout(alertCallout_);
  alertTitle_ = new QPushButton;
  alertTitle_->setObjectName("alertTitle");
  alertTitle_->setFlat(true);
  alertTitle_->setStyleSheet("font-weight: bold; color: #a00000; text-align: left");
  auto* close = new QPushButton("\u2715");
  close->setObjectName("alertClose");
  close->setFixedSize(22, 22);
  alertText_ = new QLabel;
  alertText_->setWordWrap(true);
  a->addWidget(alertTitle_, 0, 0);
  a->addWidget(close, 0, 1);
  a->addWidget(alertText_, 1, 0, 1, 2);
  // Clicking either the title or the cross hides the alert.
  connect(alertTitle_, &QPushButton::clicked, alertCallout_, &QWidget::hide);
  connect(close, &QPushButton::clicked, alertCallout_, &QWidget::hide);

  // The user-name callout of "New": the service provider, the mailbox (user
  // name) and the password of the organisation's three certificate files,
  // with what else a profile needs.
  userCallout_ = new Callout(this);
  userCallout_->setObjectName("userCallout");
  auto* u = new QFormLayout(userCallout_);
  auto* provider = new QComboBox;
  provider->addItem("Secure Message Delivery");
  u->addRow("Service Provider", provider);
  // Every box is registered in newProfileBoxes_. createProfile finds the boxes by object name, and
  // both Close and a successful Create clear them all.
  auto box = [this](const char* name) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    newProfileBoxes_.push_back(edit);
    return edit;
  };
  QLineEdit* user = box("newUser");
  user->setPlaceholderText("user@domain");
  u->addRow("User Name", user);
  QLineEdit* password = box("newPassword");
  password->setEchoMode(QLineEdit::Password);
  u->addRow("Password", password);
  u->addRow("Profile Name", box("newName"));
  u->addRow("Organisation", box("newOrganisation"));
  u->addRow("Organisation HPIO:", box("newHpio"));
  for (auto [label, name] : {std::pair{"Signing Certificate", "newSignP12"}, std::pair{"Encryption Certificate", "newEncP12"},
                             std::pair{"TLS Certificate", "newTlsP12"}}) {
    auto* row = new QHBoxLayout;
    QLineEdit* file = box(name);
    auto* pickFile = new QPushButton("...");
    pickFile->setFixedWidth(32);
    // file is captured by value. The dialog starts from the box's current text and filters as
    // "Private Certificate Stores (*.p12 *.pfx)".
    connect(pickFile, &QPushButton::clicked, this, [this, file] {
      const QString chosen = QFileDialog::getOpenFileName(this, "Open", file->text(),
                                                          QtFilter("Private Certificate Stores|*.p12;*.pfx"));
      if (!chosen.isEmpty()) file->setText(chosen);
    });
    row->addWidget(file, 1);
    row->addWidget(pickFile);
    u->addRow(label, row);
  }
  QLineEdit* url = box("newUrl");
  url->setPlaceholderText("https://... (optional)");
  u->addRow("Endpoint URL", url);
  auto* buttons = new QHBoxLayout;
  auto* create = new QPushButton("Create");
  create->setObjectName("createProfile");
  auto* closeUser = new QPushButton("Close");
  closeUser->setObjectName("closeUserCallout");
  buttons->addStretch(1);
  buttons->addWidget(create);
  buttons->addWidget(closeUser);
  u->addRow(buttons);
  connect(create, &QPushButton::clicked, this, [this] { createProfile(); });
  // Close discards everything typed, the password included.
  connect(closeUser, &QPushButton::clicked, this, [this] {
    for (QLineEdit* edit : newProfileBoxes_) edit->clear();
    userCallout_->hide();
  });
}

// Reads the boxes, checks the required ones, then asks CreateProfile to write the profile. Name,
// mailbox and organisation are checked before the three certificate files, and any failure keeps
// CreateProfile from running.
bool MainWindow::createProfile() {
  auto text = [this](const char* name) {
    for (QLineEdit* edit : newProfileBoxes_) {
      if (edit->objectName() == name) return edit->text().trimmed().toStdString();
    }
    return std::string();
  };
  TProfileSetup setup;
  setup.home = StartDir();
  setup.mailbox = text("newUser");
  setup.password = text("newPassword");
  setup.name = text("newName");
  setup.organisation = text("newOrganisation");
  setup.hpio = getfullHPIO(text("newHpio"));
  setup.signP12 = text("newSignP12");
  setup.encP12 = text("newEncP12");
  setup.tlsP12 = text("newTlsP12");
  setup.url = text("newUrl");
  // The password box is cleared after every attempt, whatever its outcome.
  for (QLineEdit* edit : newProfileBoxes_) {
    if (edit->objectName() == "newPassword") edit->clear();
  }
  std::string failure;
  if (setup.name.empty() || setup.mailbox.empty() || setup.organisation.empty()) {
    failure = "Give the profile a name, its mailbox (User Name) and the organisation's name";
  } else if (setup.signP12.empty() || setup.encP12.empty() || setup.tlsP12.empty()) {
    failure = "Choose the signing, encryption and TLS certificate files";
  }
  // Whether the .yri file already existed is recorded before CreateProfile runs, so an older
  // profile of the same name is not taken for a new one.
  const bool validName = ValidProfileName(setup.name);
  const std::string file = setup.home + setup.name + ".yri";
  const bool existed = validName && FileExists(file);
  if (failure.empty()) {
    try {
      CreateProfile(setup);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // The password copy in setup is overwritten before setup goes out of scope.
  std::fill(setup.password.begin(), setup.password.end(), '\0');
  // A profile written with a certificate that could not be loaded is still
  // listed, so that the certificate can be loaded on the Configuration tab.
  if (validName && !existed && FileExists(file)) {
    // Profiles are listed again and the new one is selected. Its cycle and pictures follow only
    // when the selection succeeds.
    controller_->LocateProfiles();
    if (controller_->Profiles().SelectProfileByName(setup.name)) {
      controller_->logEvent("Profile " + setup.name + " created for " + setup.mailbox);
      startCycle();
      refreshImages();
    }
  }
  // On failure the other boxes keep their text for another attempt.
  if (!failure.empty()) {
    controller_->logEvent("New profile: " + failure);
    QMessageBox::critical(this, "New Profile", Q(failure));
    return false;
  }
  for (QLineEdit* edit : newProfileBoxes_) edit->clear();
  userCallout_->hide();
  return true;
}

// The view scrolls to the bottom after each append, so it follows the newest line.
void MainWindow::appendLog(const std::string& line) {
  eventLog_->appendPlainText(Q(line));
  eventLog_->verticalScrollBar()->setValue(eventLog_->verticalScrollBar()->maximum());
}

// With no profile names and no service label, only the status line changes. Otherwise the chooser
// is rebuilt and selects the controller's profile, or else the earlier selection. If neither is
// listed, findText gives -1 and the chooser shows nothing.
void MainWindow::showStatus(const TvlStatusTexts& texts) {
  statusLine_->setText(Q(texts.statusLine));
  if (texts.profileNames.empty() && texts.serviceLabel.empty()) return;  // closing
  const QString current = profiles_->currentText();
  profiles_->clear();
  for (const std::string& name : texts.profileNames) profiles_->addItem(Q(name));
  const int index = profiles_->findText(Q(controller_ ? controller_->getProfileName() : std::string()));
  profiles_->setCurrentIndex(index >= 0 ? index : profiles_->findText(current));
  statusLabel_->setText(Q(texts.serviceLabel));
  closeLink_->setStyleSheet(texts.closeLinkOn ? "background: #f4c0c0" : "");
  // The tint is also recorded as a dynamic property.
  closeLink_->setProperty("effectOn", texts.closeLinkOn);
}

// Alerts always bring the Event Log forward. The callout is centred across the window, 60 pixels
// from the top: a callout 300 pixels wide in a 778-pixel window goes to x 239.
void MainWindow::alert(const std::string& title, const std::string& message) {
  alertTitle_->setText(Q(title));
  alertText_->setText(Q(message));
  tabs_->setCurrentWidget(eventLogTab_);
  alertCallout_->adjustSize();
  alertCallout_->move((width() - alertCallout_->width()) / 2, 60);
  alertCallout_->show();
  alertCallout_->raise();
}

// Returns the typed password, or nothing when the tab changes first. The callout sits to the right
// of the picture, centred on it vertically. With no picture for the kind, it stays where it was
// last.
std::optional<std::string> MainWindow::askPassword(tvlCertKind kind) {
  CertPictureWidget* picture = pictureOf(kind);
  password_->clear();
  passwordCallout_->adjustSize();
  if (picture) {
    const QPoint at = picture->mapTo(this, QPoint(picture->width(), picture->height() / 2));
    passwordCallout_->move(at.x() + 4, at.y() - passwordCallout_->height() / 2);
  }
  passwordCallout_->show();
  passwordCallout_->raise();
  password_->setFocus();
  // The prompt waits for Enter; closing the callout abandons it.
  QEventLoop wait;
  std::optional<std::string> answer;
  // The nested loop keeps events flowing while the caller blocks here until Enter or a tab change
  // quits it.
  auto entered = connect(password_, &QLineEdit::returnPressed, &wait, [&] {
    answer = password_->text().toStdString();
    wait.quit();
  });
  auto hidden = connect(tabs_, &QTabWidget::currentChanged, &wait, [&] { wait.quit(); });
  wait.exec();
  // Both connections are dropped, so later Enter presses or tab changes do not reach this finished
  // loop. The box is cleared again after its text has been taken.
  disconnect(entered);
  disconnect(hidden);
  password_->clear();
  passwordCallout_->hide();
  return answer;
}

CertPictureWidget* MainWindow::pictureOf(tvlCertKind kind) const {
  switch (kind) {
    case vlckSign: return signing_;
    case vlckTLS: return tls_;
    case vlckEnc: return encryption_;
    case vlckTrust: return trust_;
    default: return nullptr;
  }
}

// tinted gives the light green background; otherwise the style sheet is emptied. The callout hangs
// below the picture's bottom-left corner.
void MainWindow::showDetails(CertPictureWidget* picture, const TvlCertDetails& details, bool tinted) {
  detailsTitle_->setText(Q(details.title));
  detailsText_->setText(Q(details.calloutText));
  detailsCallout_->setStyleSheet(tinted ? "background: #e8f6e8" : "");
  detailsCallout_->adjustSize();
  detailsCallout_->move(picture->mapTo(this, QPoint(0, picture->height())));
  detailsCallout_->show();
  detailsCallout_->raise();
}

// With no credentials, or no credential of this kind, nothing happens. A single click on a loaded
// certificate only shows its details. A single click on one not yet loaded first clears the stored
// certificate paths and passwords, while a double click keeps them. In both of these cases the
// load flow runs and the pictures are redrawn.
void MainWindow::pictureClicked(CertPictureWidget* picture, bool doubleClick) {
  uvlCredentials* credentials = controller_->getCredentials();
  if (!credentials) return;
  TvlCredential* credential = credentials->Credential(picture->kind());
  if (!credential) return;
  if (!doubleClick && credential->isLoaded) {
    pictureEntered(picture);
    return;
  }
  if (!doubleClick) controller_->Profiles().ClearCertpathsandPasswords();
  controller_->Profiles().LoadCertificateFlow(picture->kind());
  refreshImages();
}

// The stored certificate paths and passwords are cleared on every hover, even when nothing is
// shown. Details appear only for a loaded credential that has a certificate, and they are tinted
// green only when its validity is exactly cvalOK.
void MainWindow::pictureEntered(CertPictureWidget* picture) {
  controller_->Profiles().ClearCertpathsandPasswords();
  uvlCredentials* credentials = controller_->getCredentials();
  TvlCredential* credential = credentials ? credentials->Credential(picture->kind()) : nullptr;
  if (!credential || !credential->isLoaded || !credential->Certificate()) return;
  const TvlCertDetails details = controller_->Profiles().updateCertDetails(credential->Certificate());
  const tvlCertificateValidityStatus validity = CredentialsValid(*credential);
  showDetails(picture, details, validity == tvlCertificateValidityStatus{cvalOK});
}

// initialising_ is saved and restored, so a call from Start leaves it true. It is set meanwhile so
// that the radios, the counter and the organisation box do not store what is set here.
void MainWindow::refreshImages() {
  const bool wasInitialising = initialising_;
  initialising_ = true;  // programmatic changes below store nothing
  controller_->UpdateStatusBar();
  view_ = loadImages(controller_->Profiles());
  tabs_->setTabVisible(tabs_->indexOf(hpioTab_), view_.hpioTabVisible);
  tabs_->setTabVisible(tabs_->indexOf(deliveryTab_), view_.deliveryOptionsVisible);
  signing_->setState(view_.signing);
  tls_->setState(view_.tls);
  encryption_->setState(view_.encryption);
  trustCounter_->setValue(static_cast<int>(view_.trustCount));
  trustCounter_->setEnabled(view_.trustCounterEnabled);
  trust_->setVault(view_.trustGrey);
  if (view_.resetHpioSearchText) hiMessage_->setPlainText(kHPIOReadyText);
  if (view_.checkTestServer) testServer_->setChecked(true);
  hiChoice_->setVisible(view_.hiChoiceVisible);
  (view_.hiChoiceTLS ? hiTls_ : hiSigning_)->setChecked(true);
  validateHPIOBoxes();
  tlegacyVeloraProfile* current = controller_->Profiles().CurrentProfile();
  // The box is empty when there is no profile or the profile has no ACI.
  endpointUrl_->setText(current && current->ACI ? Q(current->ReceiverEndpointURL()) : QString());
  certLabel_->setText(Q(view_.certLabel));
  certLabel_->setToolTip(
      Q(CertificateDetailText(CertificateDetail(controller_->getCredentials(), StatusOptionsFromSettings(StartDir()))) +
        "\n(click for the list)"));
  SetGlow(certLabel_, view_.certLabelGlow ? &kRed : nullptr);
  statusLabel_->setText(Q(view_.statusLabel));
  initialising_ = wasInitialising;
}

// Replaces the background cycle for the current profile, carrying over the old cycle's timer
// state, or the controller's when there was no cycle. Each start bumps cycleGeneration_: callbacks
// of cycle 3 that arrive after cycle 4 has started compare 3 with 4 and change nothing. The old
// cycle stops its timer and is kept in retired_ until it is idle.
void MainWindow::startCycle() {
  const bool timerOn = cycle_ ? cycle_->TimerEnabled() : controller_->TimerEnabled();
  const int generation = ++cycleGeneration_;
  if (cycle_) {
    cycle_->StopTimer();
    retired_.push_back(std::move(cycle_));
  }
  releaseIdleCycles();
  setLinkIndicator(false);
  // The profile lock is released before another is taken, and the refusal text is cleared so that
  // noCycleText reflects this attempt.
  cycleLock_.reset();
  cycleRefusal_.clear();
  if (!serviceNotice_.empty()) {
    cycleRefusal_ = "Background tasks cannot run: " + serviceNotice_;
    // While the service runs the node, the timer is switched off and no cycle is made.
    controller_->setTimerEnabled(false);
    return;
  }
  tlegacyVeloraProfile* profile = controller_->Profiles().CurrentProfile();
  TSOAPMessageInterface* templates = controller_->InterfacesConfig();
  // A profile without a mailbox (the default one of a fresh start folder) has
  // no folders to work on: no cycle, rather than four failing steps a tick.
  if (!profile || !profile->ACI || profile->userID.empty() || !templates) return;
  try {
    cycleLock_ = LockProfile(*profile);
  } catch (const std::exception& e) {
    cycleRefusal_ = std::string("Background tasks cannot run: ") + e.what();
    controller_->logEvent(cycleRefusal_);
    return;
  }
  TvlCycleEvents events;
  events.logEvent = [this](const std::string& message) { controller_->logEvent(message); };
  events.escalate = [this](const std::string& title, const std::string& message) {
    controller_->DoEscalate(title, message);
  };
  // The status label and "Close Link" follow the current cycle's timer.
  events.timerChanged = [this, generation](bool enabled) {
    if (generation == cycleGeneration_) controller_->setTimerEnabled(enabled);
  };
  events.indicatorChanged = [this, generation](bool running) {
    if (generation == cycleGeneration_) setLinkIndicator(running);
    // The exchanges have ended: their outcome shows in the messages.
    if (!running && tabs_->currentWidget() == messagesPage_) messages_->refreshInBackground();
  };
  cycle_ = std::make_unique<TvlBackgroundCycle>(mainThread_, *profile, &controller_->Profiles().TrustStore(),
                                                *templates, std::move(events));
  // The timer comes back as it was. When it was off, the controller's flag is switched off too.
  if (timerOn) {
    cycle_->StartTimer();
  } else {
    controller_->setTimerEnabled(false);
  }
}

// std::erase_if destroys each retired cycle that reports idle, and busy ones wait for the next
// call.
void MainWindow::releaseIdleCycles() {
  std::erase_if(retired_, [](const std::unique_ptr<TvlBackgroundCycle>& cycle) { return cycle->Idle(); });
}

void MainWindow::setLinkIndicator(bool running) {
  linkIndicator_->setText(running ? "\u25CF link active" : "\u25CF link idle");
  linkIndicator_->setStyleSheet(running ? "color: #1e9e3c" : "color: grey");
  linkIndicator_->setProperty("running", running);
}

// A recorded refusal takes priority. Otherwise missing templates, or else the profile's missing
// mailbox, explain why there is no cycle.
std::string MainWindow::noCycleText() {
  if (!cycleRefusal_.empty()) return cycleRefusal_;
  if (!controller_->InterfacesConfig()) return "Background tasks cannot run: the message templates could not be loaded";
  return "Profile " + controller_->getProfileName() + " has no mailbox: there is nothing to send or receive";
}

// Idle retired cycles are freed on each send. Send errors go to the event log, and the messages
// are refreshed either way.
void MainWindow::DoSendTasks() {
  releaseIdleCycles();
  if (!cycle_) {
    controller_->logEvent(noCycleText());
    return;
  }
  try {
    cycle_->DoSendTasks();
  } catch (const std::exception& e) {
    controller_->logEvent(e.what());
  }
  messages_->refreshInBackground();
}

// With a cycle, the click goes to that cycle, whose timerChanged reports back; without one, only
// the controller's flag flips.
void MainWindow::toggleLink() {
  if (cycle_) {
    cycle_->btnCloseLinkClick();
  } else {
    controller_->setTimerEnabled(!controller_->TimerEnabled());
  }
}

// Without a cycle, the reason is logged instead. Errors are logged with a "Fetch Files: " prefix.
void MainWindow::fetchFiles() {
  if (!cycle_) {
    controller_->logEvent(noCycleText());
    return;
  }
  try {
    cycle_->CheckForExpiredMessages();
  } catch (const std::exception& e) {
    controller_->logEvent(std::string("Fetch Files: ") + e.what());
  }
}

// Wraps a page in a frameless, resizable scroll area named after it: a page named "messages" gives
// "messagesPage", and an unnamed one gives "page". setZoom resizes the page itself, not the area.
QWidget* MainWindow::zoomable(QWidget* page) {
  auto* area = new QScrollArea;
  area->setObjectName(page->objectName().isEmpty() ? QString("page") : page->objectName() + "Page");
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidget(page);
  zoomPages_.push_back(page);
  return area;
}

// The font scales from baseFont_. Above 100 %, each page gets a minimum size equal to its unzoomed
// size times the scale, so 700×480 at 1.25 becomes 875×600 and scrolls. At or below 100 % the
// minimum is dropped and the pages fit the tabs.
void MainWindow::setZoom(int value) {
  // The page size at 100 %, from the tab area as it is before the first step away.
  if (zoom_ == 1.0 && tabs_->currentWidget()) unzoomedPage_ = tabs_->currentWidget()->size();
  zoom_ = ZoomScale(value);
  QFont font = baseFont_;
  font.setPointSizeF(baseFont_.pointSizeF() * zoom_);
  tabs_->setFont(font);
  // Above 100 % each page keeps its scaled size and scrolls in the tab area.
  const QSize scaled = zoom_ > 1.0 ? QSize(static_cast<int>(unzoomedPage_.width() * zoom_),
                                           static_cast<int>(unzoomedPage_.height() * zoom_))
                                   : QSize(0, 0);
  for (QWidget* page : zoomPages_) page->setMinimumSize(scaled);
}

void MainWindow::validateHPIOBoxes() {
  // Search and Read need a valid number, an endpoint for the chosen server and no search already
  // running.
  const std::string search = getfullHPIO(searchNumber_->text().toStdString());
  const bool searchValid = validateHPIO(search);
  const bool endpoint = !hiEndpoint().empty();
  searchButton_->setEnabled(searchValid && endpoint && !searching_);
  readButton_->setEnabled(searchValid && endpoint && !searching_);
  // A disabled button says why, in its tooltip and below the search row.
  QString why;
  if (!endpoint) {
    why = testServer_->isChecked() ? "To search, set the TEST HI Service URL on the Configuration tab"
                                   : "To search, set the HI Service URL on the Configuration tab";
  } else if (!searchValid) {
    why = "To search, enter a valid HPI-O: the ten digits after 80036-2-";
  }
  // The hint changes only when the reason does, and the status bar changes with it only while the
  // HPIO tab is shown.
  if (why != hpioHint_->text()) {
    hpioHint_->setText(why);
    if (tabs_->currentWidget() == hpioTab_) {
      if (why.isEmpty()) {
        statusBar()->clearMessage();
      } else {
        statusBar()->showMessage(why);
      }
    }
  }
  for (QPushButton* b : {searchButton_, readButton_}) b->setToolTip(why);
  // An empty box has no glow; otherwise the glow is green for valid and red for invalid.
  SetGlow(searchNumber_, searchNumber_->text().isEmpty() ? nullptr : searchValid ? &kGreen : &kRed);

  const std::string org = getfullHPIO(orgHpio_->text().toStdString());
  const bool orgValid = validateHPIO(org);
  // The organisation box always glows. A valid number is stored in the profile's ACI when it
  // differs, but not while initialising_, so filling the box from the profile writes nothing back.
  SetGlow(orgHpio_, orgValid ? &kGreen : &kRed);
  if (orgValid && !initialising_) {
    if (tlegacyVeloraProfile* profile = controller_->Profiles().CurrentProfile()) {
      if (profile->ACI->Values("ORG.HPIO") != org) {
        try {
          profile->ACI->updateProperty("ORG.HPIO", org);
        } catch (const std::exception& e) {
          controller_->logEvent(e.what());
        }
      }
    }
  }
}

std::string MainWindow::hiEndpoint() const {
  return (testServer_->isChecked() ? hiTestUrl_ : hiUrl_)->text().trimmed().toStdString();
}

// Needs the look-up built in Start. Credentials, trust store, endpoint, certificate choice and
// initiating HPI-O are set on each search before it begins, and readOnly is true for the Read
// button. A throw restores the controls and shows the message.
void MainWindow::searchHPIO(bool readOnly) {
  if (!lookup_) {
    QMessageBox::critical(this, "Error", "The message templates could not be loaded");
    return;
  }
  TvlProfileManager& profiles = controller_->Profiles();
  try {
    profiles.SetCertCredentials();
    lookup_->setCredentials(controller_->getCredentials());
    lookup_->setTrustStore(&profiles.TrustStore());
    lookup_->setEndpoint(hiEndpoint());
    lookup_->setUseTLSCertificate(profiles.getHIUsesTLS());
    lookup_->setInitiatingHPIO(profiles.InitiatingHPIO());
    lookup_->BeginSearch();
    lookup_->HPIOSearch(getfullHPIO(searchNumber_->text().toStdString()), linkType_->currentText().toStdString(),
                        readOnly);
  } catch (const std::exception& e) {
    updateSearchControls(false);
    QMessageBox::critical(this, "Error", Q(e.what()));
  }
}

// While searching, the results are hidden and Stop is shown; validateHPIOBoxes then disables or
// re-enables Search and Read.
void MainWindow::updateSearchControls(bool searching) {
  searching_ = searching;
  results_->setVisible(!searching);
  stopButton_->setVisible(searching);
  stopButton_->setEnabled(searching);
  searchActivity_->setVisible(searching);
  validateHPIOBoxes();
}

// The new rows replace the earlier ones, one line per result with its category, description and
// value. The table is shown again even when there are no rows.
void MainWindow::lookupDone(const THILookupResult& result) {
  outcome_->setText(Q(result.outcomeText));
  hiMessage_->setPlainText(Q(result.message));
  results_->setRowCount(0);
  for (const THIResultRow& row : result.rows) {
    const int r = results_->rowCount();
    results_->insertRow(r);
    results_->setItem(r, 0, new QTableWidgetItem(Q(row.Category)));
    results_->setItem(r, 1, new QTableWidgetItem(Q(row.Description)));
    results_->setItem(r, 2, new QTableWidgetItem(Q(row.Value)));
  }
  results_->setVisible(true);
}

// The folder is created first, so opening it does not fail on a folder that has not been made yet.
void MainWindow::openFolder(const std::string& folder) {
  ForceDirectories(folder);
  QDesktopServices::openUrl(QUrl::fromLocalFile(Q(folder)));
}

// The event is only observed here; the base class decides whether it is consumed.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == version_ && event->type() == QEvent::Leave) logo_->spin();
  return QMainWindow::eventFilter(watched, event);
}

// The close is always accepted. Before that, the timer stops, the controller's close query runs,
// and the server monitor and recipient windows close too.
void MainWindow::closeEvent(QCloseEvent* event) {
  // No further cycle once the window closes; running exchanges end with it.
  if (cycle_) cycle_->StopTimer();
  controller_->FormCloseQuery();
  monitor_->close();
  recipient_->close();
  event->accept();
}

}  // namespace velora::gui
