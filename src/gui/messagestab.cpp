// The "Messages" tab and the certificate list: they show what the message
// history and the certificate detail of the core hand them, and pass "Retry",
// "Remove", "Open" and "Show in folder" on.
#include <QDateTime>
#include <QDesktopServices>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>

#include "gui/windows.h"

namespace velora::gui {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

QString TimeText(std::int64_t seconds) {
  // Zero or negative seconds give an empty cell, so an unknown time shows blank rather than the
  // epoch start.
  return seconds > 0 ? QDateTime::fromSecsSinceEpoch(seconds).toString("yyyy-MM-dd hh:mm:ss") : QString();
}

// Only the last path component is shown; the full path stays in the history for Open and Show in
// folder.
QString FileName(const std::string& path) { return Q(std::filesystem::path(path).filename().string()); }

// Every list shares this setup: one whole row selectable at a time, no editing, and column widths
// the user can drag, with the last column stretching to the view's edge.
QTableView* MakeView(const char* name, RowsModel* model) {
  auto* view = new QTableView;
  view->setObjectName(name);
  view->setModel(model);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setWordWrap(false);
  view->setAlternatingRowColors(true);
  view->verticalHeader()->hide();
  view->horizontalHeader()->setStretchLastSection(true);
  view->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  view->horizontalHeader()->setDefaultSectionSize(120);
  return view;
}

// The selected row of the view; -1 when none.
int SelectedRow(const QTableView* view) {
  // Single selection mode allows at most one selected row, so the first entry is the only one.
  const QModelIndexList rows = view->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.front().row();
}

}  // namespace

// ---------------------------------------------------------------------------
// Rows

RowsModel::RowsModel(const QStringList& headers, QObject* parent) : QAbstractTableModel(parent), headers_(headers) {}

// Resetting the model drops the view's selection. Only the first page is exposed, or all rows if
// there are fewer, and the view asks for more through fetchMore as it scrolls.
void RowsModel::setRows(std::vector<QStringList> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  shown_ = std::min(total(), kPage);
  endResetModel();
}

QString RowsModel::text(int row, int column) const {
  // Bounds are checked against all stored rows, not only the shown ones, so applySearch can match
  // rows still held back by paging; out-of-range cells give an empty string.
  if (row < 0 || row >= total() || column < 0 || column >= rows_[static_cast<size_t>(row)].size()) return {};
  return rows_[static_cast<size_t>(row)][column];
}

int RowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : shown_; }
int RowsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(headers_.size()); }

QVariant RowsModel::data(const QModelIndex& index, int role) const {
  // Rows past shown_ are not yet part of the model as the view sees it.
  if (!index.isValid() || index.row() >= shown_) return {};
  // The tooltip repeats the cell, so text cut off by a narrow column can still be read.
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return text(index.row(), index.column());
  return {};
}

QVariant RowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < headers_.size()) {
    return headers_[section];
  }
  return QAbstractTableModel::headerData(section, orientation, role);
}

bool RowsModel::canFetchMore(const QModelIndex& parent) const { return !parent.isValid() && shown_ < total(); }

// Adds at most one page. With a page of 100 and 250 rows, for example, the view sees 100, then
// 200, then 250, and a fourth call finds more to be 0 and returns.
void RowsModel::fetchMore(const QModelIndex& parent) {
  if (parent.isValid()) return;
  const int more = std::min(kPage, total() - shown_);
  if (more <= 0) return;
  beginInsertRows(QModelIndex(), shown_, shown_ + more - 1);
  shown_ += more;
  endInsertRows();
}

// ---------------------------------------------------------------------------
// Messages tab

MessagesTab::MessagesTab(QWidget* parent) : QWidget(parent) {
  setObjectName("messagesTab");
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* searchLabel = new QLabel("Search:");
  top->addWidget(searchLabel);
  search_ = new QLineEdit;
  search_->setObjectName("messageSearch");
  search_->setPlaceholderText("name, HPI-O, file or message id");
  search_->setClearButtonEnabled(true);
  searchLabel->setBuddy(search_);
  top->addWidget(search_, 1);
  auto* refreshButton = new QPushButton("Refresh");
  refreshButton->setObjectName("messagesRefresh");
  top->addWidget(refreshButton);
  layout->addLayout(top);
  errors_ = new QLabel;
  errors_->setObjectName("messageErrors");
  errors_->setWordWrap(true);
  // Dark red text marks the error line, which stays hidden until display has errors to show.
  QPalette red = errors_->palette();
  red.setColor(QPalette::WindowText, QColor(0xa0, 0, 0));
  errors_->setPalette(red);
  errors_->hide();
  layout->addWidget(errors_);

  // Column order matters: applySearch reads column 1 as the profile and columns 5 and 3 as the row
  // identity, and fitColumns sizes the columns by position.
  sentModel_ = new RowsModel({"Time", "Profile", "Recipient", "HPI-O", "File", "Message ID", "State", "Class", "Response"}, this);
  receivedModel_ = new RowsModel({"Time", "Profile", "Sender", "HPI-O", "File", "Message ID"}, this);
  problemsModel_ = new RowsModel({"Time", "Profile", "Queue", "File", "Recipient", "Reason"}, this);
  sent_ = MakeView("sentMessages", sentModel_);
  received_ = MakeView("receivedMessages", receivedModel_);
  problems_ = MakeView("problemMessages", problemsModel_);

  // Builds a titled box with the list on the left and its buttons stacked on the right; the box
  // pointer is stored so applySearch can retitle it with counts.
  auto group = [](QGroupBox*& box, const char* title, QTableView* view, const std::vector<QPushButton*>& buttons) {
    box = new QGroupBox(title);
    box->setObjectName(title);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(4, 4, 4, 4);
    row->addWidget(view, 1);
    if (!buttons.empty()) {
      auto* column = new QVBoxLayout;
      for (QPushButton* b : buttons) column->addWidget(b);
      column->addStretch(1);
      row->addLayout(column);
    }
    return box;
  };
  // Buttons start disabled and updateButtons enables them once a suitable row is selected; the
  // button text doubles as its object name.
  auto button = [](const char* text) {
    auto* b = new QPushButton(text);
    b->setObjectName(text);
    b->setEnabled(false);
    return b;
  };
  open_ = button("Open");
  showInFolder_ = button("Show in folder");
  retry_ = button("Retry");
  remove_ = button("Remove");
  auto* split = new QSplitter(Qt::Vertical);
  split->setObjectName("messageLists");
  split->setChildrenCollapsible(false);
  split->addWidget(group(sentBox_, "Sent", sent_, {}));
  split->addWidget(group(receivedBox_, "Received", received_, {open_, showInFolder_}));
  split->addWidget(group(problemsBox_, "Problems", problems_, {retry_, remove_}));
  // Runs after the views exist, so the first widths come from the current font before any rows
  // arrive.
  fitColumns();
  layout->addWidget(split, 1);

  // Each keystroke refilters the history already loaded; it does not read the messages again.
  connect(search_, &QLineEdit::textChanged, this, [this] { applySearch(); });
  connect(refreshButton, &QPushButton::clicked, this, [this] { refresh(); });
  // Only lists with buttons need to react to selection; the Sent list has none.
  for (QTableView* view : {received_, problems_}) {
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { updateButtons(); });
  }
  connect(open_, &QPushButton::clicked, this, [this] { openSelected(false); });
  connect(showInFolder_, &QPushButton::clicked, this, [this] { openSelected(true); });
  connect(retry_, &QPushButton::clicked, this, [this] { retrySelected(); });
  connect(remove_, &QPushButton::clicked, this, [this] { removeSelected(); });
  connect(received_, &QTableView::doubleClicked, this, [this] { openSelected(false); });
}

// The worker thread holds this pointer, so the tab waits for a running load before it is
// destroyed.
MessagesTab::~MessagesTab() {
  // Its queued report is dropped with this object.
  if (loader_.joinable()) loader_.join();
}

// Loads on the calling thread and does nothing until home is set. Bumping generation_ makes a
// background load already running discard its result, so an older read cannot overwrite this newer
// one.
void MessagesTab::refresh() {
  if (!home) return;
  ++generation_;
  display(LoadMessageHistory(home()));
}

// Reads the history on a worker thread and hands it to the main thread through a queued call; it
// does nothing until home is set.
void MessagesTab::refreshInBackground() {
  if (!home) return;
  // Requests made during a load collapse into one more load after it finishes, not one load per
  // request.
  if (loading_) {
    again_ = true;
    return;
  }
  // A previous thread has already queued its report, since loading_ is false, so this join only
  // waits for it to exit.
  if (loader_.joinable()) loader_.join();
  loading_ = true;
  const int generation = generation_;
  // home() is called here on the main thread, and the folder is copied into the worker.
  loader_ = std::thread([this, folder = home(), generation] {
    // A shared pointer lets the worker and the queued call reach the same result without copying
    // the history.
    auto result = std::make_shared<TvlMessageHistory>();
    try {
      *result = LoadMessageHistory(folder);
    } catch (const std::exception& e) {
      // A failed read still reports back, as an error line above the lists, so loading_ is reset
      // in either case.
      result->errors.push_back(std::string("The messages could not be read: ") + e.what());
    }
    QMetaObject::invokeMethod(
        this,
        [this, result, generation] {
          // Runs on the main thread. The result is shown only if refresh() has not started a newer
          // load since this one began.
          loading_ = false;
          if (generation == generation_) display(std::move(*result));
          if (again_) {
            again_ = false;
            refreshInBackground();
          }
        },
        Qt::QueuedConnection);
  });
}

// Errors are joined one per line, and the red label is hidden when there are none.
void MessagesTab::display(TvlMessageHistory history) {
  history_ = std::move(history);
  applySearch();
  QString errors;
  for (const std::string& e : history_.errors) errors += (errors.isEmpty() ? "" : "\n") + Q(e);
  errors_->setText(errors);
  errors_->setVisible(!errors.isEmpty());
}

void MessagesTab::applySearch() {
  // The selected items by identity, to select them again after the reload.
  auto keyAt = [](const QTableView* view, const RowsModel* model, int idColumn) {
    const int row = SelectedRow(view);
    // The key is the profile joined to an identity column: the message id for sent and received
    // (column 5), the file for problems (column 3). For example, profile "a" with id "x" gives
    // "a/x".
    return row < 0 ? QString() : model->text(row, 1) + "/" + model->text(row, idColumn);
  };
  const QString sentKey = keyAt(sent_, sentModel_, 5);
  const QString receivedKey = keyAt(received_, receivedModel_, 5);
  const QString problemKey = keyAt(problems_, problemsModel_, 3);
  const std::string search = search_->text().toStdString();

  // Each index vector maps a shown row to its position in history_, so the button handlers find
  // the full record after filtering; each vector must be rebuilt in step with its rows.
  sentIndex_.clear();
  std::vector<QStringList> sentRows;
  for (size_t i = 0; i < history_.sent.size(); ++i) {
    const TvlSentMessage& m = history_.sent[i];
    if (!MatchesSearch(m, search)) continue;
    sentIndex_.push_back(i);
    // A recipient without a name shows its mailbox instead.
    sentRows.push_back({TimeText(m.time), Q(m.profile), Q(m.recipientName.empty() ? m.recipientMailbox : m.recipientName),
                        Q(m.recipientHpio), Q(m.file), Q(m.messageId), SentStateName(m.state), Q(m.responseClass),
                        Q(m.responseText)});
  }
  receivedIndex_.clear();
  std::vector<QStringList> receivedRows;
  for (size_t i = 0; i < history_.received.size(); ++i) {
    const TvlReceivedMessage& m = history_.received[i];
    if (!MatchesSearch(m, search)) continue;
    receivedIndex_.push_back(i);
    // An empty file reads "(not opened yet)" while the message is still waiting and "(nothing
    // delivered)" otherwise; updateButtons keeps Open disabled for these rows.
    receivedRows.push_back({TimeText(m.time), Q(m.profile), Q(m.senderName), Q(m.senderHpio),
                            m.file.empty() ? QString(m.waiting ? "(not opened yet)" : "(nothing delivered)") : FileName(m.file), Q(m.messageId)});
  }
  problemIndex_.clear();
  std::vector<QStringList> problemRows;
  for (size_t i = 0; i < history_.problems.size(); ++i) {
    const TvlProblemMessage& m = history_.problems[i];
    if (!MatchesSearch(m, search)) continue;
    problemIndex_.push_back(i);
    problemRows.push_back({TimeText(m.time), Q(m.profile), QueueName(m.queue), Q(m.file), Q(m.recipient), Q(m.reason)});
  }
  // Setting rows resets each model, which clears the selections captured above.
  sentModel_->setRows(std::move(sentRows));
  receivedModel_->setRows(std::move(receivedRows));
  problemsModel_->setRows(std::move(problemRows));

  // Selects the first row whose key matches, fetching pages until that row is shown. If the key is
  // gone, for example filtered out by the search, the list stays unselected.
  auto reselect = [](QTableView* view, RowsModel* model, int idColumn, const QString& key) {
    if (key.isEmpty()) return;
    for (int r = 0; r < model->total(); ++r) {
      if (model->text(r, 1) + "/" + model->text(r, idColumn) != key) continue;
      while (model->rowCount() <= r && model->canFetchMore(QModelIndex())) model->fetchMore(QModelIndex());
      view->selectRow(r);
      return;
    }
  };
  reselect(sent_, sentModel_, 5, sentKey);
  reselect(received_, receivedModel_, 5, receivedKey);
  reselect(problems_, problemsModel_, 3, problemKey);
  // How many each list shows, in its title (of how many, while searching).
  auto title = [&](QGroupBox* box, const char* name, size_t shown, size_t all) {
    // For example, 12 sent messages of which 3 match give "Sent (3 of 12)", and when all 12 match
    // the title is "Sent (12)".
    box->setTitle(shown == all ? QString("%1 (%2)").arg(name).arg(all)
                               : QString("%1 (%2 of %3)").arg(name).arg(shown).arg(all));
  };
  title(sentBox_, "Sent", sentIndex_.size(), history_.sent.size());
  title(receivedBox_, "Received", receivedIndex_.size(), history_.received.size());
  title(problemsBox_, "Problems", problemIndex_.size(), history_.problems.size());
  // reselect may have changed the selections, so the buttons are checked again.
  updateButtons();
}

// A non-empty reason disables Retry and Remove and becomes their tooltip; an empty string enables
// them again.
void MessagesTab::setReadOnly(const QString& why) {
  readOnly_ = why;
  updateButtons();
}

// The pointer points into history_ and is valid only until the next display replaces the history.
const TvlProblemMessage* MessagesTab::selectedProblem() const {
  const int row = SelectedRow(problems_);
  if (row < 0 || static_cast<size_t>(row) >= problemIndex_.size()) return nullptr;
  return &history_.problems[problemIndex_[static_cast<size_t>(row)]];
}

void MessagesTab::updateButtons() {
  const int receivedRow = SelectedRow(received_);
  // Open and Show in folder need a delivered file, so placeholder rows without one keep them
  // disabled.
  const bool document = receivedRow >= 0 && static_cast<size_t>(receivedRow) < receivedIndex_.size() &&
                        !history_.received[receivedIndex_[static_cast<size_t>(receivedRow)]].file.empty();
  open_->setEnabled(document);
  showInFolder_->setEnabled(document);
  const TvlProblemMessage* problem = selectedProblem();
  // Only undeliverable problems can be retried, while any selected problem can be removed;
  // read-only mode blocks both.
  retry_->setEnabled(readOnly_.isEmpty() && problem && problem->queue == TvlQueueKind::Undeliverable);
  remove_->setEnabled(readOnly_.isEmpty() && problem);
  const QString retryWhy = !readOnly_.isEmpty() ? readOnly_
                           : problem && problem->queue != TvlQueueKind::Undeliverable
                               ? QString("Only undeliverable documents are sent again; a rejected received file can be removed")
                               : QString("Sends the selected undeliverable document again with the next cycle");
  retry_->setToolTip(retryWhy);
  remove_->setToolTip(readOnly_.isEmpty() ? QString("Deletes the selected document or file, after asking") : readOnly_);
}

// Acts only when a problem is selected, there is no read-only reason and home is set. The outcome
// goes to the log, a failure also to a warning box, and the lists reload either way.
void MessagesTab::retrySelected() {
  const TvlProblemMessage* problem = selectedProblem();
  if (!problem || !readOnly_.isEmpty() || !home) return;
  const TvlQueueOutcome outcome = RetryProblem(home(), *problem);
  if (onLog) onLog(outcome.text);
  if (!outcome.done) QMessageBox::warning(this, "Retry", Q(outcome.text));
  refresh();
}

void MessagesTab::removeSelected() {
  const TvlProblemMessage* problem = selectedProblem();
  if (!problem || !readOnly_.isEmpty() || !home) return;
  // The item is copied before the question box, because its event loop can deliver a background
  // load that replaces history_ and leaves the pointer dangling.
  const TvlProblemMessage item = *problem;
  const QString question = QString("Remove %1 from the %2 queue of profile %3?\nThe file is deleted and cannot be sent or read again.")
                               .arg(Q(item.file), QueueName(item.queue), Q(item.profile));
  if (QMessageBox::question(this, "Remove", question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
      QMessageBox::Yes) {
    return;
  }
  const TvlQueueOutcome outcome = RemoveProblem(home(), item);
  if (onLog) onLog(outcome.text);
  if (!outcome.done) QMessageBox::warning(this, "Remove", Q(outcome.text));
  refresh();
}

// With folder true the containing directory opens instead of the file, through the desktop's
// default handler.
void MessagesTab::openSelected(bool folder) {
  const int row = SelectedRow(received_);
  if (row < 0 || static_cast<size_t>(row) >= receivedIndex_.size()) return;
  const std::string& file = history_.received[receivedIndex_[static_cast<size_t>(row)]].file;
  if (file.empty()) return;
  const std::string target = folder ? std::filesystem::path(file).parent_path().string() : file;
  QDesktopServices::openUrl(QUrl::fromLocalFile(Q(target)));
}

void MessagesTab::fitColumns() {
  // Widths for what each column holds, in the current font; the last column stretches.
  const QFontMetrics fm = fontMetrics();
  // Sample texts as wide as the values in these columns, plus 16 pixels of padding.
  const int time = fm.horizontalAdvance("2026-12-15 23:59:59") + 16;
  const int hpio = fm.horizontalAdvance("8003629900000015") + 16;
  const int id = fm.horizontalAdvance("E229B757-79E3-4C5A-908A-6CA393CE4A35") + 16;
  // Free-text columns get a budget in average characters; chars(10), for example, is ten average
  // widths plus 16 pixels.
  auto chars = [&](int n) { return fm.averageCharWidth() * n + 16; };
  const std::vector<std::pair<QTableView*, std::vector<int>>> widths = {
      {sent_, {time, chars(10), chars(18), hpio, chars(26), id, chars(11), chars(11)}},
      {received_, {time, chars(10), chars(18), hpio, chars(30), id}},
      {problems_, {time, chars(10), chars(13), chars(30), chars(22)}},
  };
  for (const auto& [view, columns] : widths) {
    // Row height follows the font height plus 8 pixels.
    view->verticalHeader()->setDefaultSectionSize(fm.height() + 8);
    for (size_t c = 0; c < columns.size(); ++c) view->setColumnWidth(static_cast<int>(c), columns[c]);
  }
}

void MessagesTab::changeEvent(QEvent* event) {
  // Rows and columns follow the zoom of the tab area.
  if (event->type() == QEvent::FontChange) fitColumns();
  QWidget::changeEvent(event);
}

// ---------------------------------------------------------------------------
// Certificate list

CertificatesWindow::CertificatesWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  // The Qt::Window flag makes this a top-level window of its own, even though it has a parent.
  setObjectName("certificatesWindow");
  setWindowTitle("Certificates");
  resize(720, 240);
  auto* layout = new QVBoxLayout(this);
  heading_ = new QLabel;
  heading_->setObjectName("certificatesHeading");
  heading_->setStyleSheet("font-weight: bold");
  heading_->setWordWrap(true);
  layout->addWidget(heading_);
  table_ = new QTableWidget(0, 4);
  table_->setObjectName("certificates");
  table_->setHorizontalHeaderLabels({"Purpose", "Subject", "Days left", "Status"});
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->verticalHeader()->hide();
  // The subject column takes the spare width, and setCertificates sizes the other columns to their
  // contents.
  table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  table_->setWordWrap(true);
  layout->addWidget(table_, 1);
  auto* close = new QPushButton("Close");
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  layout->addWidget(close, 0, Qt::AlignRight);
}

// Rebuilds the table on each call. An empty profile shows "No profile", and an empty detail list
// leaves no rows.
void CertificatesWindow::setCertificates(const std::string& profile, const std::vector<TvlCertificateStatus>& detail) {
  heading_->setText(profile.empty() ? QString("No profile") : Q("Certificates of profile " + profile));
  table_->setRowCount(static_cast<int>(detail.size()));
  for (int r = 0; r < static_cast<int>(detail.size()); ++r) {
    const TvlCertificateStatus& c = detail[static_cast<size_t>(r)];
    // A certificate that is not present shows "-" for subject and days left, while its purpose and
    // note still show.
    const QStringList cells = {Q(CertificatePurpose(c.kind)), Q(c.present ? c.subject : "-"),
                               c.present ? QString::number(c.daysLeft) : QString("-"), Q(c.note)};
    for (int col = 0; col < cells.size(); ++col) {
      auto* item = new QTableWidgetItem(cells[col]);
      item->setToolTip(cells[col]);
      // Rows that are not healthy get coloured text: red for Failing and amber for any other
      // state.
      if (c.health != TvlHealth::Healthy) item->setForeground(QColor(c.health == TvlHealth::Failing ? 0xb00000 : 0x9a6a00));
      table_->setItem(r, col, item);
    }
  }
  table_->resizeColumnToContents(0);
  table_->resizeColumnToContents(2);
  table_->resizeColumnToContents(3);
  table_->resizeRowsToContents();
}

}  // namespace velora::gui
