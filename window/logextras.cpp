// SPDX-License-Identifier: GPL-3.0-or-later
#include "logextras.h"

#include "csvexport.h"
#include "detachedlogwindow.h"
#include "fileprogressdialog.h"
#include "logarea.h"
#include "logfiles.h"
#include "messagedialog.h"
#include "metersession.h"
#include "readingtable.h"
#include "rowjournal.h"
#include "runningstats.h"
#include "screenfit.h"
#include "trendwindow.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QSignalBlocker>
#include <QTableView>

namespace km {

// Parenting to window makes Qt delete this object with the window. The session is held by
// reference, so it has to outlive this object.
TLogExtras::TLogExtras(QWidget* window, MeterSession& session, QTableView* grid, QCheckBox* autosaveBox)
    : QObject(window), m_window(window), m_session(session), m_grid(grid), m_autosaveBox(autosaveBox) {
    // clicked fires only on user clicks, not on setChecked, so the box changes made by setBox
    // never come back here.
    connect(m_autosaveBox, &QCheckBox::clicked, this, &TLogExtras::autosaveClick);
    connect(&m_session, &MeterSession::readingLogged, this, &TLogExtras::autosaveRow);
}

TLogExtras::~TLogExtras() {
    // A trend window closed by the user has already deleted itself and left the QPointer null, so
    // this delete then does nothing.
    delete m_trendWindow.data();
    m_autosave.reset();
}

TrendWindow* TLogExtras::Trend() const {
    return m_trendWindow.data();
}

void TLogExtras::Close() {
    // StopAutosave also emits autosaveChanged with an empty file when a journal was running.
    if (m_trendWindow) m_trendWindow->close();
    StopAutosave();
}

QWidget* TLogExtras::trendHost() {
    // While the detached log window exists, the trend window lives there; otherwise it lives in
    // the main window.
    if (QWidget* detached = frmSuperContainer()) return detached;
    return m_window;
}

void TLogExtras::MoveTrendTo(QWidget* host) {
    // This does nothing when no trend window exists or it already lives under host.
    if (!m_trendWindow || m_trendWindow->parentWidget() == host) return;
    const bool shown = m_trendWindow->isVisible();
    const QRect place = m_trendWindow->geometry();
    // setParent hides the widget, so its visibility and geometry are taken first and restored
    // after; passing its own flags keeps it a separate window.
    m_trendWindow->setParent(host, m_trendWindow->windowFlags());
    m_trendWindow->setGeometry(place);
    if (shown) m_trendWindow->show();
}

void TLogExtras::SetMeterName(const QString& name) {
    m_meterName = name;
    if (m_trendWindow) m_trendWindow->setWindowTitle(TrendTitle());
}

QString TLogExtras::TrendTitle() const {
    // Two meters' trend windows side by side are told apart by their titles.
    return m_meterName.isEmpty() ? QStringLiteral("Trend") : QStringLiteral("Trend - %1").arg(m_meterName);
}

void TLogExtras::TrendClick() {
    // An existing trend window is moved first, so it follows the log to its current host; a new
    // one is created under that same host.
    MoveTrendTo(trendHost());
    bool made = false;
    if (!m_trendWindow) {
        made = true;
        // The trend window reads the session's table directly, not a copy made here.
        m_trendWindow = new TrendWindow(&m_session.Table(), trendHost());
        m_trendWindow->setObjectName(QStringLiteral("frmTrend"));
        m_trendWindow->setAttribute(Qt::WA_DeleteOnClose);
    }
    // A saved plot's title names the meter as the window's caption does.
    m_trendWindow->setSourceTitle(m_window->window()->windowTitle());
    m_trendWindow->setWindowTitle(TrendTitle());
    // Fitted to the screen only when created, so a window the user moved or resized keeps its
    // place on later clicks.
    if (made) FitToScreen(m_trendWindow, true);
    m_trendWindow->show();
    m_trendWindow->raise();
    m_trendWindow->activateWindow();
}

void TLogExtras::ExportCsvClick() {
    QFileDialog dialog(m_window);
    dialog.setObjectName(QStringLiteral("ExportDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({QStringLiteral("CSV File(*.csv)"), QStringLiteral("Excel workbook(*.xlsx)")});
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    // The suffix follows the filter chosen, so a name typed without one gets the right one.
    connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& filter) {
        dialog.setDefaultSuffix(filter.contains(u"xlsx") ? QStringLiteral("xlsx") : QStringLiteral("csv"));
    });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString file = dialog.selectedFiles().first();
    // Only a name ending in .xlsx picks the workbook; any other, e.g. "log.txt", is written as
    // CSV.
    if (lowerExtension(file) == u".xlsx")
        ExportXlsx(file);
    else
        ExportCsv(file);
}

bool TLogExtras::ExportXlsx(const QString& TargetFile) {
    FileProgressDialog progress(
        m_window, QStringLiteral("Exporting %1...").arg(QFileInfo(TargetFile).fileName()), false);
    const FileResult r = saveXlsx(m_session.Table(), TargetFile, progress.callback());
    // The progress dialog is finished before any error message, so the two never show together.
    progress.finish();
    if (r.ok) return true;
    ShowMsgDialog(
        QStringLiteral("Could not export table to specified file: %1\n%2").arg(TargetFile, r.reason), mtError,
        TMsgDlgButtons{mbOK}, 0);
    return false;
}

bool TLogExtras::ExportCsv(const QString& TargetFile) {
    QString error;
    FileProgressDialog progress(
        m_window, QStringLiteral("Exporting %1...").arg(QFileInfo(TargetFile).fileName()), false);
    // The empty braces take the writer's default for that argument.
    const bool ok = exportCsv(m_session.Table(), TargetFile, {}, &error, progress.callback());
    progress.finish();
    if (ok) return true;
    ShowMsgDialog(QStringLiteral("Could not export table to specified file: %1\n%2").arg(TargetFile, error),
                  mtError, TMsgDlgButtons{mbOK}, 0);
    return false;
}

QString TLogExtras::AutosaveFile() const {
    return m_autosave ? m_autosave->fileName() : QString();
}

void TLogExtras::setBox(bool checked) {
    // The blocker keeps toggled and clicked quiet while the program sets the box.
    const QSignalBlocker quiet(m_autosaveBox);
    m_autosaveBox->setChecked(checked);
}

void TLogExtras::autosaveClick(bool checked) {
    // Unticking stops the journal at once. Ticking only asks for a file, and the box is unticked
    // again on cancel or a failed start, because the click has already ticked it.
    if (!checked) {
        StopAutosave();
        return;
    }
    QFileDialog dialog(m_window);
    dialog.setObjectName(QStringLiteral("AutosaveDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({QStringLiteral("CSV File(*.csv)"), QStringLiteral("Excel File(*.xls)"),
                           QStringLiteral("Txt File(*.txt)")});
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() &&
        StartAutosave(dialog.selectedFiles().first()))
        return;
    setBox(false);
}

bool TLogExtras::StartAutosave(const QString& TargetFile) {
    // A running journal is stopped first, so starting on a new file replaces the old one.
    StopAutosave();
    auto journal = std::make_unique<TRowJournal>();
    QString error;
    // The titles as Save writes them: the grid's column order. The rows already logged go first,
    // so the file holds the whole table as Save would, and grows from there.
    const TReadingTable& table = m_session.Table();
    // Example: a table holding 5 rows gives before = 5. Rows 0 to 4 are appended here, and the
    // tool tip and signal both report 5 rows written before autosave began.
    const qsizetype before = table.recordCount();
    bool ok = journal->open(TargetFile, GridColumnTitles(m_grid), &error);
    // The ok guard stops the loop at the first failed append, keeping that error text.
    for (qsizetype row = 0; ok && row < before; ++row)
        ok = journal->append(table, row, &error);
    if (!ok) {
        // The name is taken before reset destroys the journal, for the message.
        const QString file = journal->fileName();
        if (journal->isOpen()) journal->removeAndClose(); // no half-written copy of the table
        journal.reset();
        setBox(false);
        ShowMsgDialog(QStringLiteral("Could not autosave to specified file: %1\n%2").arg(file, error),
                      mtError, TMsgDlgButtons{mbOK}, 0);
        return false;
    }
    m_autosave = std::move(journal);
    setBox(true);
    m_autosaveBox->setToolTip(AutosaveHint(m_autosave->fileName(), before));
    emit autosaveChanged(m_autosave->fileName(), before);
    return true;
}

void TLogExtras::StopAutosave() {
    // This is read before the reset, since Autosaving tests m_autosave. A repeated stop, such as
    // Close after the user unticked, emits nothing.
    const bool was = Autosaving();
    m_autosave.reset();
    setBox(false);
    m_autosaveBox->setToolTip(AutosaveHint());
    if (was) emit autosaveChanged(QString(), 0);
}

void TLogExtras::autosaveRow(qsizetype row) {
    // row is the index of the reading just logged; without a journal it is ignored.
    if (!m_autosave) return;
    QString error;
    if (m_autosave->append(m_session.Table(), row, &error)) return;
    // The file name is copied before StopAutosave destroys the journal; after that, later rows are
    // no longer journalled.
    const QString file = m_autosave->fileName();
    StopAutosave();
    // Said once, and not from inside the hand-off that brought the reading.
    QMetaObject::invokeMethod(
        this,
        [file, error] {
            ShowMsgDialog(QStringLiteral("Autosave stopped: could not write %1\n%2").arg(file, error),
                          mtError, TMsgDlgButtons{mbOK}, 0);
        },
        Qt::QueuedConnection);
}

} // namespace km
