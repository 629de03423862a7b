// SPDX-License-Identifier: GPL-3.0-or-later
#include "logarea.h"

#include "alignededit.h"
#include "appresources.h"
#include "readingtable.h"

#include <QAction>
#include <QCheckBox>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace km {

namespace {

// A flat tool button shows no focus of its own: while it has the keyboard focus it is drawn
// raised, so a Tab user sees where they are.
class RaiseOnFocus : public QObject {
public:
    using QObject::QObject;

protected:
    // Returns false in every case, so the focus event still reaches the button. Only the look
    // changes: FocusIn turns auto-raise off, so the button is drawn raised; FocusOut turns it back
    // on, so it is flat again.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
            if (auto* b = qobject_cast<QToolButton*>(watched))
                b->setAutoRaise(event->type() == QEvent::FocusOut);
        return false;
    }
};

} // namespace

// "Save", Ctrl+S and "Writes the table..." give "Save (Ctrl+S)" and the description on a second
// line. An empty key drops the parenthesis, and an empty what leaves only the first line.
QString HintWithKey(const QString& name, const QKeySequence& key, const QString& what) {
    QString first = name;
    if (!key.isEmpty()) first += QStringLiteral(" (%1)").arg(key.toString(QKeySequence::NativeText));
    return what.isEmpty() ? first : first + u'\n' + what;
}

// Picks one of three texts: no file chosen yet, a file with an empty table at the start, or a file
// that began with rows already there. With rowsBefore 12 the third reads "Started with the 12 rows
// already in the table".
QString AutosaveHint(const QString& file, qsizetype rowsBefore) {
    if (file.isEmpty())
        return QStringLiteral(
            "Autosave\nWrites every row to a file you choose as it is logged, starting with "
            "the rows already in the table.");
    if (rowsBefore == 0)
        return QStringLiteral("Autosave to %1\nEvery row goes to it as it is logged. Untick to stop.")
            .arg(file);
    return QStringLiteral("Autosave to %1\nStarted with the %2 rows already in the table; every new row "
                          "follows as it is logged. Untick to stop.")
        .arg(file)
        .arg(rowsBefore);
}

namespace {

// The log tool bar, one control after another from the left.
struct ToolBarBuilder {
    // The log area being filled in: each builder step stores the widgets it makes in its members.
    TLogArea& a;
    QWidget* bar;
    // Controls are added to this layout in call order, which is their order from the left.
    QHBoxLayout* h;
    // One filter shared by every tool button.
    RaiseOnFocus* raiseOnFocus;

    QCheckBox* check(const char* name, const QString& text) const {
        auto* c = new QCheckBox(text, bar);
        c->setObjectName(QString::fromLatin1(name));
        h->addWidget(c);
        return c;
    }
    // accessible: what a screen reader calls the picture-only button.
    QToolButton* tool(const char* name, const char* icon, const QString& accessible,
                      const QString& hint) const {
        // The accessible name is set because the button shows a picture and no text.
        auto* b = new QToolButton(bar);
        b->setAccessibleName(accessible);
        b->installEventFilter(raiseOnFocus);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoRaise(true);
        b->setIcon(QIcon(IconPath(QString::fromLatin1(icon))));
        b->setIconSize(QSize(16, 16));
        // The button fills the tool bar's full fixed height.
        b->setFixedSize(23, kLogToolBarHeight);
        b->setToolTip(hint);
        h->addWidget(b);
        return b;
    }
    // A button's key: on Panel4, so it follows the log into the detached window.
    QAction* key(QToolButton* button, QKeySequence::StandardKey standard, const char* name,
                 const QString& what) const {
        // Triggering the action calls click(), so the key does exactly what a mouse click does,
        // including the button's connected slots; QAbstractButton::click does nothing while the
        // button is disabled.
        auto* action = new QAction(a.Panel4);
        action->setShortcut(standard);
        a.Panel4->addAction(action);
        QObject::connect(action, &QAction::triggered, button, &QToolButton::click);
        // The hint shows the action's shortcut in the platform's own notation. If the standard key
        // has no binding on this platform, the shortcut is empty and the hint shows the name
        // without a key.
        button->setToolTip(HintWithKey(QString::fromLatin1(name), action->shortcut(), what));
        button->setAccessibleDescription(what);
        return action;
    }

    void repeatAndInterval() const {
        a.cbRepeat = check("cbRepeat", QStringLiteral("Repeat"));
        a.cbRepeat->setChecked(true);
        a.cbRepeat->setToolTip(
            QStringLiteral("Repeat\nTicked: every reading becomes a row.\nUnticked: a reading equal "
                           "to the last one logged is left out."));
        // Only labels the edit beside it.
        a.cbInterval = check("cbInterval", QStringLiteral("Sampling Interval"));
        // Ticked and disabled, so it can never be unticked.
        a.cbInterval->setChecked(true);
        a.cbInterval->setEnabled(false);
        const QString interval =
            QStringLiteral("Sampling interval\nHow often the meter is polled, in milliseconds "
                           "(1000 to 99999999).");
        a.cbInterval->setToolTip(interval);
        a.edtRecInterval = new TCEdit(bar);
        a.edtRecInterval->setToolTip(interval);
        a.edtRecInterval->setObjectName(QStringLiteral("edtRecInterval"));
        a.edtRecInterval->setAccessibleName(QStringLiteral("Sampling interval in milliseconds"));
        a.edtRecInterval->setAccessibleDescription(QStringLiteral("1000 to 99999999"));
        a.edtRecInterval->SetAlignment(taRightJustify);
        // The text is right-aligned in a fixed 38-pixel width.
        a.edtRecInterval->setFixedWidth(38);
        // Starts at 1000 ms, the lowest value in the stated range.
        a.edtRecInterval->setText(QStringLiteral("1000"));
        h->addWidget(a.edtRecInterval);
        auto* ms = new QLabel(QStringLiteral(" ms "), bar);
        ms->setObjectName(QStringLiteral("lblMs"));
        ms->setToolTip(interval);
        h->addWidget(ms);
        // A sunken vertical line that parts the interval controls from the file buttons.
        auto* sep = new QFrame(bar);
        sep->setObjectName(QStringLiteral("ToolSeparator"));
        sep->setFrameStyle(QFrame::VLine | QFrame::Sunken);
        h->addWidget(sep);
    }

    void fileButtons() const {
        // The hint is left empty here because key() writes the full tooltip, with the key, right
        // after.
        a.btnRecordNew = tool("btnRecordNew", "clear", QStringLiteral("Clear"), QString());
        a.actRecordNew = key(a.btnRecordNew, QKeySequence::New, "Clear",
                             QStringLiteral("Deletes every row of the table, after asking."));
        a.btnRecordOpen = tool("btnRecordOpen", "open", QStringLiteral("Open"), QString());
        a.actRecordOpen =
            key(a.btnRecordOpen, QKeySequence::Open, "Open",
                QStringLiteral("Adds the rows of a saved log (.xls, .txt, .xml, .csv) to the table."));
        a.btnRecordSave = tool("btnRecordSave", "save", QStringLiteral("Save"), QString());
        a.actRecordSave = key(a.btnRecordSave, QKeySequence::Save, "Save",
                              QStringLiteral("Writes the table to a log file (.xls, .txt or .xml)."));
        a.btnRecordPrint = tool("btnRecordPrint", "print", QStringLiteral("Print"), QString());
        a.actRecordPrint = key(a.btnRecordPrint, QKeySequence::Print, "Print",
                               QStringLiteral("Shows the table as a report to print or export as PDF."));
        a.btnRecordFly =
            tool("btnRecordFly", "detach", QStringLiteral("Detach"),
                 QStringLiteral("Detach\nShows the log in a window of its own; closing that window "
                                "docks it again."));
        a.btnGridZoomout = tool("btnGridZoomout", "dock", QStringLiteral("Dock"),
                                QStringLiteral("Dock\nPuts the log back into the main window."));
        // It starts hidden; a hidden widget takes no room in the layout.
        a.btnGridZoomout->hide();
    }

    // Extras after the hidden button, so the designed controls keep their places.
    void extras() const {
        // No key is bound to this button, so its tooltip is given in full here.
        a.btnTrend =
            tool("btnTrend", "trend", QStringLiteral("Trend and statistics"),
                 QStringLiteral("Trend and statistics\nA live plot of the readings, limits, histogram, I-MR "
                                "chart, capability (Cp, Cpk, Pp, Ppk) and yield."));
        a.btnExportCsv =
            tool("btnExportCsv", "csv", QStringLiteral("Export CSV"),
                 QStringLiteral(
                     "Export CSV\nWrites the table as CSV (UTF-8, ISO 8601 times, values in "
                     "ohms) or as an Excel workbook with typed cells, verdicts and a statistics sheet."));
        // The tick box starts with the hint that AutosaveHint gives when called with no arguments.
        a.cbAutosave = check("cbAutosave", QStringLiteral("Autosave"));
        a.cbAutosave->setToolTip(AutosaveHint());
        // Not modal and not in the way: shown only while the connected meter stays silent.
        a.lblMeterSilent = new StatusLabel(QStringLiteral("Meter silent"), bar);
        a.lblMeterSilent->setObjectName(QStringLiteral("lblMeterSilent"));
        a.lblMeterSilent->setAlert(true);
        a.lblMeterSilent->hide();
        h->addWidget(a.lblMeterSilent);
        // The stretch takes up any spare width after the last control, so the controls stay packed
        // at the left.
        h->addStretch(1);
    }
};

TLogGrid* buildGrid(QWidget* parent) {
    auto* grid = new TLogGrid(parent);
    grid->setObjectName(QStringLiteral("DBGrid1"));
    grid->setAccessibleName(QStringLiteral("Reading log"));
    // The grid is read-only: a click selects one whole row and opens no editor.
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setShowGrid(true);
    // Tab leaves the grid for the next control; the arrow keys move within it.
    grid->setTabKeyNavigation(false);
    grid->verticalHeader()->hide();
    // Columns can be dragged into a new order, so a column's visual position may differ from its
    // model index; GridColumnTitles follows the visual order.
    grid->horizontalHeader()->setSectionsMovable(true);
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    grid->horizontalHeader()->setStretchLastSection(false);
    // The model's size hints give widths only; keep the title row its natural height.
    grid->horizontalHeader()->setMinimumHeight(grid->fontMetrics().height() + 8);
    return grid;
}

} // namespace

// Returns the widget pointers by value. Every widget is a child of Panel4, and Panel4 is a child
// of parent, so parent owns them all.
TLogArea BuildLogArea(QWidget* parent) {
    TLogArea a;
    a.Panel4 = new QWidget(parent);
    a.Panel4->setObjectName(QStringLiteral("Panel4"));
    auto* v = new QVBoxLayout(a.Panel4);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    QWidget* bar = a.ToolBar4 = new QWidget(a.Panel4);
    bar->setObjectName(QStringLiteral("ToolBar4"));
    bar->setFixedHeight(kLogToolBarHeight);
    auto* h = new QHBoxLayout(bar);
    h->setContentsMargins(2, 0, 2, 0);
    h->setSpacing(2);
    // The filter is parented to Panel4, so it lives exactly as long as the buttons it watches.
    const ToolBarBuilder builder{a, bar, h, new RaiseOnFocus(a.Panel4)};
    // The order of these calls is the order of the controls from the left.
    builder.repeatAndInterval();
    builder.fileButtons();
    builder.extras();
    v->addWidget(bar);

    a.DBGrid1 = buildGrid(a.Panel4);
    // Stretch 1 gives the grid all the height the fixed-height bar leaves.
    v->addWidget(a.DBGrid1, 1);
    return a;
}

// Titles come in the order shown on screen. If the user drags model column 2 to the front, its
// title comes first. Columns with a model index of ColumnCount or more are skipped.
QStringList GridColumnTitles(const QTableView* grid) {
    QStringList titles;
    const QHeaderView* header = grid->horizontalHeader();
    // The table's own columns only: a column the grid adds (the verdict) is no part of a log file.
    for (int v = 0; v < header->count(); ++v)
        if (const int c = header->logicalIndex(v); c < TReadingTable::ColumnCount)
            titles << grid->model()->headerData(c, Qt::Horizontal).toString();
    return titles;
}

QString ChooseSaveLogFile(QWidget* parent) {
    QFileDialog SaveDialog2(parent);
    SaveDialog2.setObjectName(QStringLiteral("SaveDialog2"));
    SaveDialog2.setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog2.setNameFilters({QStringLiteral("Excel File(*.xls)"), QStringLiteral("XML File(*.xml)"),
                                QStringLiteral("Txt File(*.txt)"), QStringLiteral("Excel workbook(*.xlsx)")});
    // Matches the first filter, the one selected when the dialog opens.
    SaveDialog2.setDefaultSuffix(QStringLiteral("xls"));
    QObject::connect(
        &SaveDialog2, &QFileDialog::filterSelected, &SaveDialog2, [&SaveDialog2](const QString& f) {
            const qsizetype dot = f.lastIndexOf(u'.');
            // For "XML File(*.xml)", lastIndexOf finds the dot before "xml", mid gives "xml)", and
            // chopped(1) drops the ")" to leave "xml". A name typed without a suffix then gets the
            // selected filter's suffix.
            SaveDialog2.setDefaultSuffix(f.mid(dot + 1).chopped(1)); // "Excel workbook(*.xlsx)" -> "xlsx"
        });
    // A cancelled dialog, or one with no file chosen, returns an empty string, which callers can
    // test with isEmpty.
    if (SaveDialog2.exec() != QDialog::Accepted || SaveDialog2.selectedFiles().isEmpty()) return {};
    return SaveDialog2.selectedFiles().first();
}

QString ChooseOpenLogFile(QWidget* parent) {
    QFileDialog OpenDialog1(parent);
    OpenDialog1.setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1.setAcceptMode(QFileDialog::AcceptOpen);
    // AnyFile lets the dialog return a name whether or not that file exists.
    OpenDialog1.setFileMode(QFileDialog::AnyFile);
    OpenDialog1.setNameFilters(
        {QStringLiteral("Excel data files (*.xls)"), QStringLiteral("XML data files (*.xml)"),
         QStringLiteral("notepad data files (*.txt)"), QStringLiteral("CSV files (*.csv)")});
    // As with saving, cancelling returns an empty string.
    if (OpenDialog1.exec() != QDialog::Accepted || OpenDialog1.selectedFiles().isEmpty()) return {};
    return OpenDialog1.selectedFiles().first();
}

} // namespace km
