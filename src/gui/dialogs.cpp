// The server monitor window, the recipient dialog, the about box and the
// screenshots of every window.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "client/setup.h"
#include "common/common.h"
#include "gui/pictures.h"
#include "gui/windows.h"
#include "identity/aci.h"
#include "identity/hinumbers.h"

namespace velora::gui {
namespace {

// Converts through QString::fromStdString, which reads the bytes as UTF-8; every label and message
// in this file passes through it.
QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---------------------------------------------------------------------------
// Server monitor

ServerMonitorWindow::ServerMonitorWindow(MainThread& mainThread, TVLSMDServerManager& manager)
    : mainThread_(mainThread), monitor_(manager) {
  setWindowTitle("Server Monitoring");
  resize(760, 520);
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel("Server Monitoring");
  heading->setObjectName("monitorTitle");
  heading->setStyleSheet("font-size: 13pt; font-weight: bold");
  layout->addWidget(heading);
  // Stays hidden until setServiceNotice gives it text; the red bold text then explains why Add
  // Server is disabled.
  notice_ = new QLabel;
  notice_->setObjectName("serviceNotice");
  notice_->setWordWrap(true);
  notice_->setStyleSheet("color: #a00000; font-weight: bold");
  notice_->hide();
  layout->addWidget(notice_);
  auto* toolbar = new QToolBar;
  addServer_ = new QPushButton("Add Server");
  addServer_->setObjectName("Add Server");
  toolbar->addWidget(addServer_);
  layout->addWidget(toolbar);
  layout->addWidget(new QLabel("Servers of this window (select one, then choose an action):"));

  auto* top = new QHBoxLayout;
  servers_ = new QTableWidget(0, 4);
  servers_->setObjectName("servers");
  servers_->setHorizontalHeaderLabels({"Name", "Type", "Status", "Server Information"});
  servers_->horizontalHeader()->setStretchLastSection(true);
  servers_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  servers_->setSelectionBehavior(QAbstractItemView::SelectRows);
  top->addWidget(servers_, 1);
  action_ = new QComboBox;
  action_->setObjectName("action");
  // The empty first entry is a resting choice: combo index i stands for monitor action i - 1, so
  // with choices {A, B} picking B gives index 2 and ApplyAction(row, 1).
  action_->addItem("");
  for (const std::string& name : monitor_.ActionChoices()) action_->addItem(Q(name));
  action_->setToolTip("Applies the chosen action to the selected server");
  auto* actionColumn = new QVBoxLayout;
  auto* actionLabel = new QLabel("Action:");
  actionLabel->setBuddy(action_);
  actionColumn->addWidget(actionLabel);
  actionColumn->addWidget(action_);
  actionColumn->addStretch(1);
  top->addLayout(actionColumn);
  layout->addLayout(top, 1);

  auto* middle = new QHBoxLayout;
  parameters_ = new QTableWidget(0, 2);
  parameters_->setObjectName("parameters");
  parameters_->setHorizontalHeaderLabels({"Server Parameter", "Parameter Value"});
  parameters_->horizontalHeader()->setStretchLastSection(true);
  parameters_->setColumnWidth(0, 140);
  middle->addWidget(parameters_, 1);
  addPanel_ = new QGroupBox("New Server");
  addPanel_->setObjectName("addPanel");
  auto* form = new QFormLayout(addPanel_);
  type_ = new QComboBox;
  type_->setObjectName("type");
  for (const std::string& name : monitor_.TypeChoices()) type_->addItem(Q(name));
  // No type is shown until Add Server is clicked, and that handler then falls back to the first
  // type.
  type_->setCurrentIndex(-1);
  profile_ = new QComboBox;
  profile_->setObjectName("profile");
  create_ = new QPushButton("Create");
  create_->setObjectName("Create");
  form->addRow("Type of Server", type_);
  form->addRow("Use Credentials from:", profile_);
  form->addRow(create_);
  // The panel stays disabled until Add Server starts a new server; after Create, its state follows
  // monitor_.PanelEnabled().
  addPanel_->setEnabled(false);
  middle->addWidget(addPanel_);
  layout->addLayout(middle, 1);

  log_ = new QPlainTextEdit;
  log_->setObjectName("serverLog");
  log_->setReadOnly(true);
  layout->addWidget(new QLabel("Server log:"));
  layout->addWidget(log_, 1);

  // Add Server first opens a server in the monitor. It then gives that server the shown type and,
  // when the profile list has one, the shown profile, in that order. Only then is the parameter
  // table refilled from the monitor.
  connect(addServer_, &QPushButton::clicked, this, [this] {
    monitor_.AddServer();
    addPanel_->setEnabled(true);
    if (type_->currentIndex() < 0) type_->setCurrentIndex(0);
    monitor_.ChooseType(type_->currentText().toStdString());
    if (!profile_->currentText().isEmpty()) monitor_.ChooseProfile(profile_->currentText().toStdString());
    fillParameters();
  });
  // Choosing a type is followed by choosing the shown profile again, as Add Server does, and the
  // table is then refilled from the monitor's rows.
  connect(type_, &QComboBox::activated, this, [this](int) {
    monitor_.ChooseType(type_->currentText().toStdString());
    if (!profile_->currentText().isEmpty()) monitor_.ChooseProfile(profile_->currentText().toStdString());
    fillParameters();
  });
  // The table's edits are handed to the monitor first, because fillParameters overwrites every row
  // from the monitor. Edits that were not read back would be lost when the profile changes.
  connect(profile_, &QComboBox::activated, this, [this](int) {
    readParameters();
    monitor_.ChooseProfile(profile_->currentText().toStdString());
    fillParameters();
  });
  // Edits are read back before Create so that it works on what the table shows. A failure is
  // logged and shown, and the panel state and the server list are refreshed whatever the outcome.
  connect(create_, &QPushButton::clicked, this, [this] {
    readParameters();
    try {
      monitor_.Create();
    } catch (const std::exception& e) {
      log_->appendPlainText(Q(e.what()));
      // open() shows the box without blocking this handler, and WA_DeleteOnClose frees the box
      // once it is dismissed.
      auto* box = new QMessageBox(QMessageBox::Critical, "Server Monitoring", Q(e.what()), QMessageBox::Ok, this);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    }
    addPanel_->setEnabled(monitor_.PanelEnabled());
    refresh();
  });
  // Nothing happens on the empty entry (index 0) or with no server selected (row -1). Errors only
  // reach the server log. After each attempt the combo goes back to the empty entry, so it never
  // shows a choice that is not being applied.
  connect(action_, &QComboBox::activated, this, [this](int index) {
    const int row = servers_->currentRow();
    if (index <= 0 || row < 0) return;
    try {
      monitor_.ApplyAction(row, index - 1);
    } catch (const std::exception& e) {
      log_->appendPlainText(Q(e.what()));
    }
    action_->setCurrentIndex(0);
    refresh();
  });
}

// An empty notice hides the label and re-enables Add Server with no tooltip. Any other text is
// shown and also serves as the tooltip explaining why Add Server is disabled.
void ServerMonitorWindow::setServiceNotice(const std::string& notice) {
  notice_->setText(Q(notice));
  notice_->setVisible(!notice.empty());
  addServer_->setEnabled(notice.empty());
  addServer_->setToolTip(notice.empty() ? QString() : Q(notice));
}

// Replaces the monitor's profile choices and the combo's items with the given names, and the first
// name becomes the monitor's profile. An empty list leaves the monitor's earlier choice as it was.
// The window is refreshed before it is shown and raised.
void ServerMonitorWindow::View(const std::vector<std::string>& profileNames) {
  monitor_.ProfileChoices = profileNames;
  profile_->clear();
  for (const std::string& name : profileNames) profile_->addItem(Q(name));
  if (!profileNames.empty()) monitor_.ChooseProfile(profileNames.front());
  refresh();
  show();
  raise();
}

// Rebuilds the server table from the monitor's rows, one column each for name, type, status and
// information, then reselects the same row index. If that index is now out of range, or nothing
// was selected, the last row is selected instead: with row 3 selected and 2 rows left, row 1 is
// chosen.
void ServerMonitorWindow::refresh() {
  const int selected = servers_->currentRow();
  const auto rows = monitor_.ServerRows();
  servers_->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const auto& row = rows[static_cast<size_t>(r)];
    int c = 0;
    for (const std::string& text : {row.name, row.typeName, row.statusName, row.information}) {
      servers_->setItem(r, c++, new QTableWidgetItem(Q(text)));
    }
  }
  if (selected >= 0 && selected < servers_->rowCount()) servers_->selectRow(selected);
  else if (servers_->rowCount() > 0) servers_->selectRow(servers_->rowCount() - 1);
  fillParameters();
}

// The row count is set first, then each row is filled. The name column is made read-only, while
// the value column stays editable, and readParameters reads that column back.
void ServerMonitorWindow::fillParameters() {
  const auto rows = monitor_.ParameterRows();
  parameters_->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    auto* name = new QTableWidgetItem(Q(rows[static_cast<size_t>(r)].first));
    name->setFlags(name->flags() & ~Qt::ItemIsEditable);
    parameters_->setItem(r, 0, name);
    parameters_->setItem(r, 1, new QTableWidgetItem(Q(rows[static_cast<size_t>(r)].second)));
  }
}

// Rows with an empty name are left out. A cell with no item reads as empty text, so a parameter
// with no value is still passed on as an empty string.
void ServerMonitorWindow::readParameters() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int r = 0; r < parameters_->rowCount(); ++r) {
    auto text = [&](int c) { return parameters_->item(r, c) ? parameters_->item(r, c)->text().toStdString() : ""; };
    if (!text(0).empty()) rows.emplace_back(text(0), text(1));
  }
  monitor_.SetParameterRows(rows);
}

// The line reads the name, then the type number in brackets, then the escaped message, as in "web
// [2] started". The append and the refresh are posted to the main thread with the line captured by
// value, so the caller's strings need not outlive the call.
void ServerMonitorWindow::serverLog(const std::string& name, int type, const std::string& message) {
  const std::string line = name + " [" + std::to_string(type) + "] " + EscapeLogText(message);
  mainThread_.Post([this, line] {
    log_->appendPlainText(Q(line));
    refresh();
  });
}

// ---------------------------------------------------------------------------
// Recipient dialog

namespace {
// Placeholder texts of the two details labels; clearForm puts them back.
constexpr const char* kEncDetails = "Encryption Certificate Details";
constexpr const char* kSignDetails = "Signing Certificate Details";
// Title of an empty form. It is shown at start and after clearForm, until a certificate or a
// record names the recipient.
constexpr const char* kNewTitle = "New Receipient";
}  // namespace

// Qt::Window makes this a top-level window even when a parent is given.
RecipientDialog::RecipientDialog(QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle("Add Edit Recipient");
  resize(720, 520);
  auto* layout = new QVBoxLayout(this);
  auto* menu = new QMenuBar;
  QMenu* file = menu->addMenu("File");
  file->addAction("New", this, [this] { fileNew(); });
  file->addAction("Edit", this, [this] { fileEdit(); });
  file->addSeparator();
  file->addAction("Exit", this, [this] { close(); });
  layout->setMenuBar(menu);

  title_ = new QLabel(kNewTitle);
  title_->setObjectName("title");
  title_->setStyleSheet("font-size: 14pt; font-weight: bold");
  layout->addWidget(title_);
  auto* certs = new QGridLayout;
  int row = 0;
  // Row 0 holds the encryption certificate and row 1 the signing one. The conditional assignment
  // stores each details label in the member for its kind.
  for (tvlCertKind kind : {vlckEnc, vlckSign}) {
    const bool enc = kind == vlckEnc;
    certs->addWidget(new QLabel(enc ? "Encryption Certificate" : "Signing Certificate"), row, 0);
    auto* details = new QLabel(enc ? kEncDetails : kSignDetails);
    details->setObjectName(enc ? "encDetails" : "signDetails");
    details->setWordWrap(true);
    (enc ? encDetails_ : signDetails_) = details;
    certs->addWidget(details, row, 1);
    auto* pickButton = new QPushButton("...");
    pickButton->setObjectName(enc ? "pickEnc" : "pickSign");
    pickButton->setFixedWidth(32);
    // kind is captured by value, so each button loads its own certificate.
    connect(pickButton, &QPushButton::clicked, this, [this, kind] { pick(kind); });
    certs->addWidget(pickButton, row, 2);
    ++row;
  }
  certs->setColumnStretch(1, 1);
  layout->addLayout(certs);
  auto* form = new QFormLayout;
  name_ = new QLineEdit;
  name_->setObjectName("friendlyName");
  url_ = new QLineEdit;
  url_->setObjectName("endpointUrl");
  form->addRow("Friendly name", name_);
  form->addRow("Delivery Endpoint URL", url_);
  layout->addLayout(form);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  auto* inner = new QWidget;
  // The layout starts with a stretch, and addCategoryBoxes inserts the boxes before it, which
  // keeps them packed at the top of the scroll area.
  boxLayout_ = new QVBoxLayout(inner);
  boxLayout_->addStretch(1);
  scroll->setWidget(inner);
  layout->addWidget(scroll, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* okButton = new QPushButton("OK");
  okButton->setObjectName("OK");
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("Cancel");
  buttons->addWidget(okButton);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(okButton, &QPushButton::clicked, this, [this] { ok(); });
  connect(cancel, &QPushButton::clicked, this, [this] { close(); });
}

// Can be called again, because earlier boxes are deleted first. boxes_ and categoryUris_ are
// parallel: index i of one belongs to index i of the other, which openRecord and save rely on.
// Fields are counted from 1: field 1 is the URI, field 2 the shown name and field 3 a text put in
// brackets. A line with an empty name therefore shows its URI.
void RecipientDialog::addCategoryBoxes() {
  for (QCheckBox* box : boxes_) delete box;
  boxes_.clear();
  categoryUris_.clear();
  for (const std::string& line : CURRENT_SERVICE_CATEGORIES()) {
    // The category's name and description; its URI (what records hold) as tooltip.
    const std::string uri = field(line, ',', 1);
    std::string text = field(line, ',', 2);
    if (text.empty()) text = uri;
    const std::string third = field(line, ',', 3);
    if (!third.empty()) text += " (" + third + ")";
    auto* box = new QCheckBox(Q(text));
    box->setToolTip(Q(uri));
    // count() - 1 is the position of the trailing stretch, so each box lands after the earlier
    // ones and above the stretch.
    boxLayout_->insertWidget(boxLayout_->count() - 1, box);
    boxes_.push_back(box);
    categoryUris_.push_back(field(line, ',', 1));
  }
}

// Clearing the DER bytes and hpio_ means save refuses until certificates are chosen or a record is
// opened again.
void RecipientDialog::clearForm() {
  title_->setText(kNewTitle);
  name_->clear();
  url_->clear();
  encDetails_->setText(kEncDetails);
  signDetails_->setText(kSignDetails);
  for (QCheckBox* box : boxes_) box->setChecked(false);
  encCert_.clear();
  signCert_.clear();
  hpio_.clear();
}

// Reads the file and parses it with an empty password. On success it shows the subject and issuer
// and keeps the DER bytes for this kind. When error is given, it receives either the read
// exception's text or the parse failure's message. The subject's identifier becomes the title, but
// only a 16-character identifier is kept as hpio_; a shorter one changes the title and leaves
// hpio_ as it was.
bool RecipientDialog::readCertificate(tvlCertKind kind, const std::string& file, std::string* error) {
  TvlCertificate cert;
  std::string bytes;
  try {
    bytes = ReadFileBytes(file);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  if (!ReadCertificateBytes(bytes, "", cert, error)) return false;
  const std::string identifierText = getCertSubjectAsList(cert.cert.get());
  const TCertIdentifier id = getIdentifierFromCertSubject(identifierText);
  std::string details = "Subject: " + getCertSubject(cert.cert.get()) + "\nIssued By: " + getCertIssuer(cert.cert.get());
  (kind == vlckEnc ? encDetails_ : signDetails_)->setText(Q(details));
  (kind == vlckEnc ? encCert_ : signCert_) = CertificateToDER(cert.cert.get());
  if (!id.identifier.empty()) {
    title_->setText(Q(id.identifier));
    if (id.identifier.size() == 16) hpio_ = id.identifier;
  }
  return true;
}

// A cancelled file dialog returns an empty name and changes nothing.
void RecipientDialog::pick(tvlCertKind kind) {
  const QString file =
      QFileDialog::getOpenFileName(this, "Certificate", QString(), "Public Certificates (*.cer *.crt *.pem)");
  if (file.isEmpty()) return;
  std::string error;
  if (!readCertificate(kind, file.toStdString(), &error)) QMessageBox::critical(this, "Error", Q(error));
}

// A new recipient starts from a cleared form and goes straight to choosing its encryption
// certificate.
void RecipientDialog::fileNew() {
  clearForm();
  pick(vlckEnc);
}

// The file dialog opens in the sending profile's ACI folder when the callback is set, and in its
// default folder otherwise.
void RecipientDialog::fileEdit() {
  const std::string folder = sendingProfile ? sendingProfile().aciFolder : std::string();
  const QString file = QFileDialog::getOpenFileName(this, "Recipient", Q(folder), "Client information (*.aci)");
  if (file.isEmpty()) return;
  std::string error;
  if (!openRecord(file.toStdString(), &error)) QMessageBox::critical(this, "Error", Q(error));
}

// clearForm runs only after Load succeeds, so a file that cannot be loaded leaves the form
// untouched. The title is ORG.HPIO or, without it, the file name without extension:
// "/records/acme.aci" gives "acme". Each certificate is taken only for the kinds the record
// loaded, and a category box is ticked only when the record reports that category as supported.
bool RecipientDialog::openRecord(const std::string& file, std::string* error) {
  try {
    TVeloraClientInformationFile aci(nullptr, file);
    aci.Load();
    clearForm();
    hpio_ = aci.Values("ORG.HPIO");
    title_->setText(Q(hpio_.empty() ? std::filesystem::path(file).stem().string() : hpio_));
    name_->setText(Q(aci.Values("Name")));
    url_->setText(Q(aci.Values("URL")));
    const TvlCertKinds kinds = aci.LoadPublicCertificates();
    if (kinds.contains(vlckEnc)) {
      encCert_ = CertificateToDER(aci.Credentials.EncryptionCertificate().Certificate());
      encDetails_->setText(Q("Subject: " + getCertSubject(aci.Credentials.EncryptionCertificate().Certificate())));
    }
    if (kinds.contains(vlckSign)) {
      signCert_ = CertificateToDER(aci.Credentials.SigningCertificate().Certificate());
      signDetails_->setText(Q("Subject: " + getCertSubject(aci.Credentials.SigningCertificate().Certificate())));
    }
    for (size_t i = 0; i < boxes_.size(); ++i) {
      boxes_[i]->setChecked(aci.SupportsCategory(categoryUris_[i]) == tscsSupported);
    }
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

// Returns the written record's path, or an empty string with the reason in error. The checks run
// in order, so the first missing piece is the one reported. The mailbox is hpio_, then "@", then
// the profile's domain. The ticked boxes supply the categories through categoryUris_.
std::string RecipientDialog::save(std::string* error) {
  auto fail = [&](const std::string& reason) {
    if (error) *error = reason;
    return std::string();
  };
  if (encCert_.empty()) return fail("Choose the recipient's encryption certificate");
  if (signCert_.empty()) return fail("Choose the recipient's signing certificate");
  if (hpio_.empty() || !validateHPIO(hpio_)) return fail("The certificate does not name the recipient's HPI-O");
  const std::string url = url_->text().trimmed().toStdString();
  if (!ValidEndpointUrl(url)) return fail("The Delivery Endpoint URL must be an https:// address");
  // Without a sendingProfile callback, a value-initialised profile goes through the same name and
  // domain check.
  const SendingProfile sending = sendingProfile ? sendingProfile() : SendingProfile{};
  if (!ValidProfileName(sending.name) || sending.domain.empty()) {
    return fail("Recipients belong to a profile with a mailbox: choose or create one first");
  }
  TRecipientSetup setup;
  setup.home = StartDir();
  setup.profile = sending.name;
  setup.mailbox = hpio_ + "@" + sending.domain;
  setup.hpio = hpio_;
  setup.url = url;
  for (size_t i = 0; i < boxes_.size(); ++i) {
    if (boxes_[i]->isChecked()) setup.categories.push_back(categoryUris_[i]);
  }
  try {
    // The record is written from certificate files: the chosen (or opened)
    // certificates go through a private temporary folder.
    std::string folder = (std::filesystem::temp_directory_path() / "velora-recipient-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place and creates the folder, so
    // afterwards folder holds the real path. Writing through data() is allowed since C++17.
    if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("no temporary folder for the certificates");
    // The folder and both files are removed when the try block is left, whether by return or by
    // exception; removal errors are swallowed through the error_code.
    struct RemoveFolder {
      std::string path;
      ~RemoveFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } remove{folder};
    setup.encCert = folder + "/enc.der";
    setup.signCert = folder + "/sign.der";
    WriteFileAtomic(setup.encCert, encCert_);
    WriteFileAtomic(setup.signCert, signCert_);
    // AddRecipient reads the certificates from these paths, so they must be written before it is
    // called; the path it returns is the record that is reopened below.
    const std::string file = AddRecipient(setup);
    const std::string friendly = name_->text().trimmed().toStdString();
    // An empty friendly name leaves the record as AddRecipient wrote it. Otherwise the record is
    // loaded, given the name and saved back to the same path.
    if (!friendly.empty()) {
      TVeloraClientInformationFile aci(nullptr, file);
      aci.Load();
      aci.SetValues("Name", friendly);
      aci.Save(true, file, false);
    }
    return file;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// The dialog closes only on success; on failure the entries stay so they can be corrected.
void RecipientDialog::ok() {
  std::string error;
  const std::string file = save(&error);
  if (file.empty()) {
    QMessageBox::critical(this, "Add Edit Recipient", Q(error));
    return;
  }
  close();
}

// ---------------------------------------------------------------------------
// About box

AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About Velora");
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* logo = new QLabel;
  // The logo is drawn 72 pixels wide at angle 0, the angle LogoWidget also starts from.
  logo->setPixmap(LogoPicture(72, 0));
  top->addWidget(logo);
  auto* title = new QLabel(kAboutTitle);
  title->setObjectName("aboutTitle");
  title->setStyleSheet("font-size: 13pt; font-weight: bold");
  top->addWidget(title, 1);
  layout->addLayout(top);
  // Three word-wrapped labels, each getting the object name paired with its text.
  for (auto [name, text] : {std::pair{"aboutProduct", kAboutProduct}, std::pair{"aboutStatement", kAboutStatement},
                            std::pair{"aboutNote", kAboutNote}}) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setWordWrap(true);
    layout->addWidget(label);
  }
  auto* ok = new QPushButton("OK");
  // accept() ends the exec() that the Help menu's About action runs.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignRight);
}

// ---------------------------------------------------------------------------
// Screenshots

std::vector<std::string> SaveScreenshots(MainWindow& window, const std::string& dir) {
  // The folder is made first so that every save below can write into it.
  ForceDirectories(dir);
  std::vector<std::string> written;
  // Only the About box is fitted to its content before the grab. processEvents lets pending layout
  // and paint events run, and grab() renders the widget into a pixmap. A failed save throws, which
  // stops the remaining pictures and loses the list of those already written.
  auto save = [&](QWidget* widget, const char* name) {
    if (widget == &window.About()) widget->adjustSize();  // the others keep their own size
    QApplication::processEvents();  // layouts of a window just shown settle first
    const std::string file = (std::filesystem::path(dir) / name).string();
    if (!widget->grab().save(Q(file), "PNG")) throw std::runtime_error("cannot write " + file);
    written.push_back(file);
  };
  // The window is shown so that its tabs lay out before their pictures are taken.
  window.show();
  QTabWidget* tabs = window.tabs();
  const int current = tabs->currentIndex();
  // Each name is matched against every tab's text. A hidden tab is shown for its picture and then
  // set back to its earlier visibility.
  for (auto [label, file] : {std::pair{"Event Log", "event-log.png"}, std::pair{"HPIO Search", "hpio-search.png"},
                             std::pair{"Configuration", "configuration.png"}, std::pair{"Messages", "messages.png"}}) {
    for (int i = 0; i < tabs->count(); ++i) {
      if (tabs->tabText(i) != label) continue;
      const bool visible = tabs->isTabVisible(i);
      tabs->setTabVisible(i, true);  // shown for the picture even while it is hidden
      tabs->setCurrentIndex(i);
      // Only the tab holding a MessagesTab is refreshed here.
      if (tabs->widget(i)->findChild<MessagesTab*>() != nullptr) window.Messages().refresh();  // now, not in the background
      // This is the size the constructor gives, so every tab picture has the same dimensions.
      window.resize(778, 525);
      save(&window, file);
      tabs->setTabVisible(i, visible);
    }
  }
  // The tab that was current before the pictures is selected again.
  tabs->setCurrentIndex(current);
  // View fills the monitor's profile list and shows it, as the Servers menu does.
  window.ServerMonitor().View(window.Controller().ProfileNames());
  save(&window.ServerMonitor(), "server-monitor.png");
  // The recipient dialog stays open after its picture, while the certificates window and the About
  // box are hidden again.
  window.Recipient().show();
  save(&window.Recipient(), "recipient.png");
  window.showCertificates();
  save(&window.Certificates(), "certificates.png");
  window.Certificates().hide();
  window.About().show();
  save(&window.About(), "about.png");
  window.About().hide();
  return written;
}

}  // namespace velora::gui
