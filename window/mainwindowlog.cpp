// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's log tool bar: Clear, Save, Open, Print, Detach and Dock, and what the
// panel and the connection bar show of the log (the last verdict, the Autosave file).
#include "mainwindow.h"

#include "detachedlogwindow.h"
#include "fileprogressdialog.h"
#include "historymodel.h"
#include "historyview.h"
#include "lcdpanel.h"
#include "logfiles.h"
#include "messagedialog.h"
#include "printpreview.h"
#include "readingtable.h"
#include "verdictcolumn.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <QToolButton>

namespace km {

void TfrmMain::showLimitsVerdict() {
    if (!cds1->limits().isSet() || FLastLogged < 0 || FLastLogged >= cds1->recordCount())
        return pnlLcd->ShowLimitsVerdict(QString());
    pnlLcd->ShowLimitsVerdict(TVerdictColumn::verdictText(*cds1, FLastLogged));
}

void TfrmMain::autosaveChanged(const QString& file, qsizetype rowsBefore) {
    lblAutosave->setVisible(!file.isEmpty());
    lblAutosave->setText(file.isEmpty() ? QString()
                                        : QStringLiteral("Autosave: %1").arg(QFileInfo(file).fileName()));
    lblAutosave->setToolTip(file.isEmpty() ? QString() : AutosaveHint(file, rowsBefore));
    // Every row the table held went into the file: none is left unsaved.
    if (!file.isEmpty()) FUnsavedReadings = 0;
    layoutConnectionBar();
}

void TfrmMain::btnRecordNewClick() {
    if (ShowMsgDialog(QStringLiteral("Are you sure that you want to delete this record?"), mtConfirmation,
                      TMsgDlgButtons{mbYes, mbNo}, 0) == mrYes) {
        cds1->clear();
        FUnsavedReadings = 0;
    }
}

void TfrmMain::btnRecordSaveClick() {
    const QString file = ChooseSaveLogFile(this);
    if (!file.isEmpty()) DBToFiles(file);
}

void TfrmMain::DBToFiles(const QString& TargetFile) {
    saveLog(TargetFile);
}

bool TfrmMain::saveLog(const QString& TargetFile) {
    // The header follows the grid's column order as the user dragged it.
    FileProgressDialog progress(this, QStringLiteral("Saving %1...").arg(QFileInfo(TargetFile).fileName()),
                                false);
    const FileResult result =
        km::DBToFiles(*cds1, TargetFile, GridColumnTitles(Log.DBGrid1), progress.callback());
    progress.finish();
    if (result.ok && resolveSaveTarget(TargetFile).format == LogFormat::Text)
        Log.DBGrid1->followRow(cds1->rowCount() - 1);
    if (result.ok) FUnsavedReadings = 0;
    ShowMsgDialog(saveMessage(result), mtInformation, TMsgDlgButtons{mbOK}, 0);
    return result.ok;
}

void TfrmMain::btnRecordOpenClick() {
    const QString file = ChooseOpenLogFile(this);
    if (!file.isEmpty()) AnyToCds(file);
}

void TfrmMain::AnyToCds(const QString& FileName) {
    FileProgressDialog progress(this, QStringLiteral("Loading %1...").arg(QFileInfo(FileName).fileName()),
                                true);
    const FileResult result = km::AnyToCds(FileName, *cds1, false, progress.callback());
    progress.finish();
    Log.DBGrid1->followRow(cds1->rowCount() - 1);
    if (!result.ok && !result.cancelled) {
        QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kLoadFailedCaption),
                        QString::fromLatin1(kLoadFailedText), QMessageBox::Ok);
        box.exec();
    } else if (result.ok && !result.notes.isEmpty()) {
        // Loaded, but not every byte became a reading: the user hears what was left out.
        ShowMsgDialog(QStringLiteral("%1 loaded (%2 rows), but:\n%3")
                          .arg(QFileInfo(FileName).fileName())
                          .arg(result.rows)
                          .arg(result.notes.join(u'\n')),
                      mtWarning, TMsgDlgButtons{mbOK}, 0);
    }
}

void TfrmMain::ShowHistory() {
    if (!FHistory)
        FHistory = new HistoryView(
            FHandoff, [this](std::span<const history::HistoryRow> rows) { OpenHistoryRows(rows); }, this);
    FHistory->show();
    FHistory->raise();
    FHistory->activateWindow();
}

void TfrmMain::OpenHistoryRows(std::span<const history::HistoryRow> rows) {
    // As Open: after the rows the table holds, which stay (saved or not).
    appendHistoryRows(*cds1, rows);
    Log.DBGrid1->followRow(cds1->rowCount() - 1);
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a handler of the window
void TfrmMain::btnGridZoomoutClick() {
    km::btnGridZoomoutClick();
}

void TfrmMain::btnRecordPrintClick() {
    ShowReportPreview(*cds1, this);
}

void TfrmMain::btnRecordFlyClick() {
    DetachParts parts;
    parts.panel = Log.Panel4;
    parts.oldParent = Panel1;
    parts.grid = Log.DBGrid1;
    parts.btnRecordFly = Log.btnRecordFly;
    parts.btnGridZoomout = Log.btnGridZoomout;
    parts.mainWindow = this;
    // Widths the detach sets and gives back are not the user's: they leave the dragged ones alone.
    parts.writeWidths = [this](const std::vector<int>& widths) { Log.DBGrid1->setColumnWidths(widths); };
    // Once the detached window runs, an open trend window goes along with it.
    QTimer::singleShot(0, this, [this] {
        QWidget* detached = frmSuperContainer();
        if (detached && detached->isVisible()) {
            detached->installEventFilter(this);
            FExtras->MoveTrendTo(detached);
        }
    });
    km::btnRecordFlyClick(parts);
    // Back in the main window: the log area takes its place below the panel again.
    if (Log.Panel4->parentWidget() == Panel1) {
        layoutPanel1();
        Log.Panel4->show();
    }
}

} // namespace km
