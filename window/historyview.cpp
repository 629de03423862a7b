// SPDX-License-Identifier: GPL-3.0-or-later
#include "historyview.h"

#include "fileprogressdialog.h"
#include "historyexport.h"
#include "historymodel.h"
#include "screenfit.h"
#include "statuslabel.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace km {

namespace {

// The store field as a target: a bare path is a SQLite file, empty the station's own.
bool storeFromText(const QString& typed, history::StoreTarget* out, QString* why) {
    // Surrounding blanks are ignored. Either PostgreSQL scheme is checked against the build first,
    // so the user is told the build lacks it rather than getting a parse error.
    const QString text = typed.trimmed();
    if (text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://"))) {
        if (!history::postgresAvailable()) {
            *why = QStringLiteral("postgresql:// is not available in this build");
            return false;
        }
        return history::parseStoreUrl(text, out, why);
    }
    // Only an explicit "sqlite:" prefix goes through the URL parser. Any other text, including an
    // empty one, is taken as a file path.
    if (text.startsWith(QLatin1String("sqlite:"))) return history::parseStoreUrl(text, out, why);
    history::StoreTarget t;
    t.kind = history::StoreTarget::Kind::Sqlite;
    // Empty text means the station's default database. Otherwise native separators become '/', and
    // the url mirrors the path.
    t.path = text.isEmpty() ? history::defaultStorePath() : QDir::fromNativeSeparators(text);
    t.url = t.path;
    *out = t;
    return true;
}

// Singular only for exactly one: 1 gives "1 row", while 0 or 2 give "0 rows" or "2 rows".
QString rowsText(qint64 n) {
    return n == 1 ? QStringLiteral("1 row") : QStringLiteral("%1 rows").arg(n);
}

} // namespace

HistoryView::HistoryView(Handoff& handoff, OpenInTable openInTable, QWidget* parent)
    : QWidget(parent, Qt::Window), m_model(new HistoryModel(this)), m_search(handoff),
      m_openInTable(std::move(openInTable)) {
    setObjectName(QStringLiteral("frmHistory"));
    setWindowTitle(QStringLiteral("History"));
    buildLayout();
    setStatus(QStringLiteral("Choose the rows and press Search"), false);
    resize(860, 520);
}

HistoryView::~HistoryView() = default;

QPushButton* HistoryView::button(const char* name, const QString& text, const QString& tip) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QLatin1String(name));
    b->setToolTip(tip);
    return b;
}

// Every filter field shares this setup. Return in any of them starts a search, but only when none
// is running, since start would otherwise cancel the running one.
QLineEdit* HistoryView::field(const char* name, const QString& placeholder, const QString& tip) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QLatin1String(name));
    e->setPlaceholderText(placeholder);
    e->setToolTip(tip);
    e->setClearButtonEnabled(true);
    connect(e, &QLineEdit::returnPressed, this, [this] {
        if (!searching()) search();
    });
    return e;
}

QGridLayout* HistoryView::buildFilters() {
    edtStore = field("edtStore", QDir::toNativeSeparators(history::defaultStorePath()),
                     history::postgresAvailable()
                         ? QStringLiteral("A SQLite file, or postgresql://USER@HOST[:PORT]/DB "
                                          "(the password from KM305_PG_PASSWORD, KM305_PG_PASSWORD_FILE "
                                          "or ~/.pgpass, never here).\nEmpty: this station's database.")
                         : QStringLiteral("A SQLite file. Empty: this station's database."));
    // The field is prefilled with the default path, although an emptied field resolves to the same
    // database in storeFromText.
    edtStore->setText(QDir::toNativeSeparators(history::defaultStorePath()));
    btnBrowse = button("btnStoreBrowse", QStringLiteral("&Browse..."),
                       QStringLiteral("Choose another station database (a SQLite file)."));
    connect(btnBrowse, &QPushButton::clicked, this, &HistoryView::chooseStoreFile);
    const QString whenTip = QStringLiteral(
        "2026-12-14, 2026-12-14 08:30[:SS] (local time), or with Z or an offset; "
        "empty: no bound.\nA date alone is its first moment for Since, its whole day for Until.");
    edtLot = field("edtLot", QStringLiteral("any"), QStringLiteral("The parts of this lot only."));
    edtPart = field("edtPart", QStringLiteral("any"), QStringLiteral("The parts with this ID only."));
    edtMeter =
        field("edtMeter", QStringLiteral("any"), QStringLiteral("The rows of this meter (its serial) only."));
    edtSince = field("edtSince", QStringLiteral("2026-12-14 08:00"), whenTip);
    edtUntil = field("edtUntil", QStringLiteral("2026-12-14"), whenTip);
    btnSearch = button("btnSearch", QStringLiteral("&Search"), QString());
    // As the default button, Search also answers Return in parts of the window that are not filter
    // fields.
    btnSearch->setDefault(true);
    connect(btnSearch, &QPushButton::clicked, this, [this] { search(); });
    btnCancel = button("btnCancel", QStringLiteral("Cancel"), QString());
    // Cancel stays disabled until setSearching(true) turns it on.
    btnCancel->setEnabled(false);
    connect(btnCancel, &QPushButton::clicked, this, &HistoryView::cancel);

    auto* grid = new QGridLayout;
    // Each label goes in the given column and its field in the next one, spanning span columns.
    // The buddy link lets the label's mnemonic move focus to the field.
    const auto add = [this, grid](const QString& text, QWidget* buddy, int row, int column, int span = 1) {
        auto* l = new QLabel(text, this);
        l->setBuddy(buddy);
        grid->addWidget(l, row, column);
        grid->addWidget(buddy, row, column + 1, 1, span);
    };
    // Row 0 holds the store across columns 1 to 5, rows 1 and 2 the filters, and column 6 the
    // buttons. Only the field columns 1, 3 and 5 stretch.
    add(QStringLiteral("S&tore:"), edtStore, 0, 0, 5);
    add(QStringLiteral("&Lot:"), edtLot, 1, 0);
    add(QStringLiteral("&Part ID:"), edtPart, 1, 2);
    add(QStringLiteral("&Meter:"), edtMeter, 1, 4);
    add(QStringLiteral("S&ince:"), edtSince, 2, 0);
    add(QStringLiteral("U&ntil:"), edtUntil, 2, 2);
    grid->addWidget(btnBrowse, 0, 6);
    grid->addWidget(btnSearch, 1, 6);
    grid->addWidget(btnCancel, 2, 6);
    for (int column : {1, 3, 5})
        grid->setColumnStretch(column, 1);
    return grid;
}

void HistoryView::buildTable() {
    lstHistory = new QTableView(this);
    lstHistory->setObjectName(QStringLiteral("tblHistory"));
    lstHistory->setModel(m_model);
    // The table is read-only. Whole rows are selected, and several at once, for Open in table.
    lstHistory->setSelectionBehavior(QAbstractItemView::SelectRows);
    lstHistory->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lstHistory->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lstHistory->setAlternatingRowColors(true);
    lstHistory->setWordWrap(false);
    lstHistory->verticalHeader()->hide();
    // The row height comes from the font plus a small margin, so each row keeps one line of text.
    lstHistory->verticalHeader()->setDefaultSectionSize(lstHistory->fontMetrics().height() + 6);
    lstHistory->horizontalHeader()->setStretchLastSection(true);
    // Widths for the usual contents, set once: measuring 100,000 rows would stall the window.
    const QFontMetrics metrics = lstHistory->fontMetrics();
    // The samples follow the Column enum order. Each width is the wider of the sample and the
    // header title, plus 16 pixels of padding.
    const char* const samples[HistoryModel::ColumnCount] = {"2026-12-14T09:45:36.292+00:00",
                                                            "reading",
                                                            "SIM0001M",
                                                            "A0000000",
                                                            "L-0000-00",
                                                            "Operator",
                                                            "100.000",
                                                            "mOhm",
                                                            "unstable"};
    for (int c = 0; c < HistoryModel::ColumnCount; ++c) {
        const int title = metrics.horizontalAdvance(m_model->headerData(c, Qt::Horizontal).toString());
        lstHistory->setColumnWidth(c, std::max(metrics.horizontalAdvance(QLatin1String(samples[c])), title) +
                                          16);
    }
}

QHBoxLayout* HistoryView::buildButtons() {
    lblStatus = new StatusLabel(QString(), this);
    lblStatus->setObjectName(QStringLiteral("lblHistoryStatus"));
    btnOpen = button("btnOpenInTable", QStringLiteral("&Open in table"),
                     QStringLiteral("The selected rows (all shown when none is selected) after the "
                                    "main window's readings, as an opened log."));
    connect(btnOpen, &QPushButton::clicked, this, &HistoryView::openInTable);
    btnExport = button("btnExport", QStringLiteral("&Export..."),
                       QStringLiteral("The shown rows to a CSV, JSON lines or .xlsx file, in the "
                                      "columns km305 history writes."));
    connect(btnExport, &QPushButton::clicked, this, &HistoryView::exportClicked);
    btnClose = button("btnClose", QStringLiteral("Close"), QString());
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
    auto* actClose = new QAction(this);
    // The Escape shortcut sits on an action added to the window, so it closes the window wherever
    // focus is inside it.
    actClose->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(actClose, &QAction::triggered, this, &QWidget::close);
    addAction(actClose);
    // Open and Export wait until a search has put rows in the model; setSearching decides from
    // then on.
    btnOpen->setEnabled(false);
    btnExport->setEnabled(false);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(lblStatus, 1);
    for (QWidget* w : {btnOpen, btnExport, btnClose})
        bottom->addWidget(w);
    return bottom;
}

void HistoryView::buildLayout() {
    auto* v = new QVBoxLayout(this);
    v->addLayout(buildFilters());
    buildTable();
    v->addWidget(lstHistory, 1);
    v->addLayout(buildButtons());
    // The tab order follows the on-screen order. Each widget is chained to the next one in the
    // list.
    const QList<QWidget*> chain{edtStore,  btnBrowse, edtLot,     edtPart, edtMeter,  edtSince, edtUntil,
                                btnSearch, btnCancel, lstHistory, btnOpen, btnExport, btnClose};
    for (qsizetype i = 0; i + 1 < chain.size(); ++i)
        setTabOrder(chain[i], chain[i + 1]);
}

void HistoryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window is placed on its first show only, so later shows keep wherever the user moved it.
    // It is centred on its owner's frame and then kept wholly on screen.
    if (m_placed) return;
    m_placed = true;
    // Over the window that opened it, and whole on the screen.
    if (const QWidget* owner = parentWidget())
        move(owner->frameGeometry().center() - QPoint(width() / 2, height() / 2));
    FitToScreen(this);
}

void HistoryView::setStoreText(const QString& text) {
    edtStore->setText(text);
}

QString HistoryView::statusText() const {
    return lblStatus->text();
}

void HistoryView::setStatus(const QString& text, bool alert) {
    lblStatus->setText(text);
    lblStatus->setToolTip(text);
    lblStatus->setAlert(alert);
}

void HistoryView::refuse(const QString& why) {
    // The rows of an earlier search would pass for this one's.
    m_model->setRows({});
    setStatus(why, true);
    setSearching(false);
}

void HistoryView::setSearching(bool on) {
    btnSearch->setEnabled(!on);
    btnCancel->setEnabled(on);
    // Open and Export are enabled only while idle and with at least one row shown.
    btnOpen->setEnabled(!on && m_model->rowCount() > 0);
    btnExport->setEnabled(!on && m_model->rowCount() > 0);
}

void HistoryView::chooseStoreFile() {
    QFileDialog dialog(this, QStringLiteral("Station database"));
    dialog.setObjectName(QStringLiteral("StoreDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(
        {QStringLiteral("Station databases (*.sqlite *.db)"), QStringLiteral("All files (*)")});
    const QFileInfo current(history::defaultStorePath());
    // The dialog opens in the default database's folder, whatever the field holds.
    dialog.setDirectory(current.absolutePath());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    edtStore->setText(QDir::toNativeSeparators(dialog.selectedFiles().first()));
}

// The checks run in order: the store text, a None target, a missing SQLite file, each time bound,
// and then Since against Until. The first failure refuses, and nothing is started.
bool HistoryView::search() {
    history::StoreTarget target;
    QString why;
    if (!storeFromText(edtStore->text(), &target, &why)) {
        refuse(QStringLiteral("Store: %1").arg(why));
        return false;
    }
    if (target.kind == history::StoreTarget::Kind::None) {
        refuse(QStringLiteral("Store: none has no rows to read"));
        return false;
    }
    if (target.kind == history::StoreTarget::Kind::Sqlite && !QFileInfo::exists(target.path)) {
        refuse(QStringLiteral("No station database yet at %1").arg(QDir::toNativeSeparators(target.path)));
        return false;
    }
    history::HistoryFilter filter;
    filter.lot = edtLot->text().trimmed();
    filter.part = edtPart->text().trimmed();
    filter.meter = edtMeter->text().trimmed();
    // Both bounds share one loop. Until is parsed with endOfDay set, so a bare date covers its
    // whole day. A bad bound moves focus to its field.
    for (const auto& [edit, endOfDay, bound, name] :
         {std::tuple{edtSince, false, &filter.sinceMs, QStringLiteral("Since")},
          std::tuple{edtUntil, true, &filter.untilMs, QStringLiteral("Until")}}) {
        const QString text = edit->text().trimmed();
        if (text.isEmpty()) continue;
        *bound = history::parseWhen(text, endOfDay, &why);
        if (!*bound) {
            refuse(QStringLiteral("%1: %2").arg(name, why));
            edit->setFocus();
            return false;
        }
    }
    // Since and Until are compared only when both are given; an empty one means no bound.
    if (filter.sinceMs && filter.untilMs && *filter.sinceMs > *filter.untilMs) {
        refuse(QStringLiteral("Since is after Until"));
        return false;
    }
    // The status names a PostgreSQL target by pgWhere and a file by its native path.
    const QString where = target.kind == history::StoreTarget::Kind::Postgres
                              ? target.pgWhere()
                              : QDir::toNativeSeparators(target.path);
    setStatus(QStringLiteral("Reading %1...").arg(where), false);
    // Progress only rewrites the status; done goes to searchEndedWith. start first cancels a
    // running search, whose done runs at once.
    m_search.start(
        target, filter, m_rowCap,
        [this](qint64 read) { setStatus(QStringLiteral("Reading... %1").arg(rowsText(read)), false); },
        [this](HistorySearch::Result& result) { searchEndedWith(result); });
    // Set after start, because a cancelled earlier search's done has already called
    // setSearching(false) by then.
    setSearching(true);
    return true;
}

void HistoryView::cancel() {
    m_search.cancel();
}

// A cancel or a failure empties the table. A success shows at most m_rowCap rows: with a cap of
// 1000 and 2500 matches, the status reads "Showing the newest 1000 of 2500 rows".
void HistoryView::searchEndedWith(HistorySearch::Result& result) {
    if (result.cancelled) {
        m_model->setRows({});
        setStatus(QStringLiteral("Search cancelled after %1").arg(rowsText(result.matched)), false);
    } else if (!result.ok) {
        m_model->setRows({});
        setStatus(result.why, true);
    } else {
        const auto shown = qint64(result.rows.size());
        m_model->setRows(std::move(result.rows));
        if (shown == 0)
            setStatus(QStringLiteral("No rows match"), false);
        else if (shown < result.matched)
            setStatus(QStringLiteral("Showing the newest %1 of %2 rows").arg(shown).arg(result.matched),
                      false);
        else
            setStatus(rowsText(shown), false);
        // The rows arrive oldest first, so scrolling to the bottom shows the newest.
        if (shown > 0) lstHistory->scrollToBottom();
    }
    setSearching(false);
    emit searchEnded();
}

std::vector<history::HistoryRow> HistoryView::chosenRows() const {
    const auto& rows = m_model->rows();
    std::set<int> selected;
    // selectedIndexes gives one index per cell, so the set reduces them to distinct rows in
    // ascending order, keeping the table's order.
    if (const QItemSelectionModel* s = lstHistory->selectionModel())
        for (const QModelIndex& i : s->selectedIndexes())
            selected.insert(i.row());
    // With no selection, every shown row is taken.
    if (selected.empty()) return rows;
    std::vector<history::HistoryRow> chosen;
    chosen.reserve(selected.size());
    for (int r : selected)
        if (r >= 0 && std::size_t(r) < rows.size()) chosen.push_back(rows[std::size_t(r)]);
    return chosen;
}

void HistoryView::openInTable() {
    // This does nothing with no rows or no callback.
    if (m_model->rowCount() == 0 || !m_openInTable) return;
    const std::vector<history::HistoryRow> rows = chosenRows();
    m_openInTable(rows);
    // The status counts the chosen rows, not the rows shown.
    setStatus(QStringLiteral("%1 put in the table").arg(rowsText(qint64(rows.size()))), false);
}

bool HistoryView::exportTo(const QString& fileName) {
    FileProgressDialog progress(this, QStringLiteral("Exporting %1...").arg(QFileInfo(fileName).fileName()),
                                true);
    const FileResult result =
        saveHistory(m_model->rows(), historyFormatForFile(fileName), fileName, progress.callback());
    progress.finish();
    // Three outcomes are reported: saved with its row count, cancelled with nothing written, or
    // failed with an alert and the reason.
    if (result.ok)
        setStatus(QStringLiteral("%1 exported to %2")
                      .arg(rowsText(result.rows), QDir::toNativeSeparators(fileName)),
                  false);
    else if (result.cancelled)
        setStatus(QStringLiteral("Export cancelled; nothing written"), false);
    else
        setStatus(QStringLiteral("Could not export to %1: %2")
                      .arg(QDir::toNativeSeparators(fileName), result.reason),
                  true);
    return result.ok;
}

void HistoryView::exportClicked() {
    QFileDialog dialog(this, QStringLiteral("Export history"));
    dialog.setObjectName(QStringLiteral("ExportDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({QStringLiteral("CSV (*.csv)"), QStringLiteral("JSON lines (*.jsonl)"),
                           QStringLiteral("Excel workbook (*.xlsx)")});
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& f) {
        const qsizetype dot = f.lastIndexOf(u'.');
        // The default suffix follows the chosen filter: "JSON lines (*.jsonl)" gives "jsonl)"
        // after the last dot, and chopping one character leaves "jsonl".
        dialog.setDefaultSuffix(f.mid(dot + 1).chopped(1)); // "CSV (*.csv)" -> "csv"
    });
    // A dismissed dialog, or one with no file chosen, exports nothing.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    exportTo(dialog.selectedFiles().first());
}

} // namespace km
