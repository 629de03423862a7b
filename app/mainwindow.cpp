#include "mainwindow.h"

#include "alignededit.h"
#include "appresources.h"
#include "detachedlogwindow.h"
#include "deviceselectdialog.h"
#include "deviceselector.h"
#include "handoff.h"
#include "lcdpanel.h"
#include "logextras.h"
#include "logfiles.h"
#include "messagedialog.h"
#include "metersession.h"
#include "poller.h"
#include "printpreview.h"
#include "readingtable.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace km {

namespace {

constexpr int kClientWidth = 598;
constexpr int kClientHeight = 622;
constexpr int kBarHeight = 33;
constexpr int kKeyPanelHeight = 109;
constexpr int kLcdRegionHeight = 203;
constexpr int kToolBarHeight = 22;

struct KeyButton {
    const char* name;
    const char* caption;
    int tag; // the key code the click queues
    int x, y;
};

// LEFT sends 4 and RIGHT sends 1: that is what the meter expects.
constexpr KeyButton kKeyButtons[] = {
    {"btnLight", "LIGHT", 15, 9, 6},   {"btnClear", "CLEAR", 9, 128, 6},  {"btnRead", "READ", 10, 248, 6},
    {"btnSave2", "SAVE", 11, 368, 6},  {"btnInd", "IND", 14, 487, 6},     {"btnSetup", "SETUP", 5, 9, 40},
    {"btnOhm", "OHM", 6, 128, 40},     {"btnStart", "START", 7, 248, 40}, {"btnZero", "ZERO", 8, 368, 40},
    {"btnComp", "COMP", 12, 487, 40},  {"btnFt", "FT", 13, 9, 73},        {"btnLeft", "LEFT", 4, 128, 73},
    {"btnRight", "RIGHT", 1, 248, 73}, {"btnUp", "UP", 3, 368, 73},       {"btnDownd", "DOWN", 2, 487, 73},
};

QFrame* makePanel(QWidget* parent, const char* name) {
    auto* p = new QFrame(parent);
    p->setObjectName(QString::fromLatin1(name));
    p->setFrameStyle(QFrame::Panel | QFrame::Raised);
    p->setLineWidth(1);
    return p;
}

// Only typed characters are filtered; keys that type nothing (arrows, Delete, Home, ...)
// pass. Ctrl+letter types a control character.
bool IntervalKeyPassed(const QKeyEvent* ke) {
    if (ke->modifiers().testFlag(Qt::ControlModifier) && ke->key() >= Qt::Key_At &&
        ke->key() <= Qt::Key_Underscore)
        return false;
    const QString t = ke->text();
    if (t.isEmpty() || t == QChar(0x7F)) return true;
    return IntervalKeyAccepted(t.at(0));
}

} // namespace

TfrmMain::TfrmMain(Handoff& handoff, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      FHandoff(handoff) {
    Q_ASSERT(FHandoff.onUiThread()); // widgets live on the thread the hand-off serves
    InitAppResources();
    setObjectName(QStringLiteral("frmMain"));
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    setWindowIcon(QIcon(IconPath(QStringLiteral("km305"))));

    createConnectionBar();
    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->installEventFilter(this);
    createKeyPanel();
    Panel2 = makePanel(Panel1, "Panel2");
    pnlLcd = new TLcdPanel(Panel2);
    createLogArea();

    timerInputDelay = new QTimer(this);
    timerInputDelay->setObjectName(QStringLiteral("timerInputDelay"));
    timerInputDelay->setInterval(1000);
    connect(timerInputDelay, &QTimer::timeout, this, &TfrmMain::timerInputDelayTimer);

    resize(kClientWidth, kClientHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(kClientWidth / 2, kClientHeight / 2));

    FormCreate();
}

TfrmMain::~TfrmMain() {
    FormDestroy();
}

void TfrmMain::FormCreate() {
    setWindowTitle(QString::asprintf("%s v%s", "KM305A", "2.01"));
    // The session: command manager (its transmit thread paused until a device opens), poller,
    // reply assembler, the empty reading table behind the grid and the sampling timer, stopped.
    FSession = std::make_unique<MeterSession>(FHandoff, this);
    bool ok = false;
    const int period = edtRecInterval->text().toInt(&ok);
    FSession->SetInterval(ok ? period : 1000);
    FSession->SetRepeat(cbRepeat->isChecked());
    connect(cbRepeat, &QCheckBox::toggled, FSession.get(), &MeterSession::SetRepeat);
    cds1 = &FSession->Table();
    DBGrid1->setModel(cds1);
    for (int c = 0; c < TReadingTable::ColumnCount; ++c)
        DBGrid1->setColumnWidth(c, TReadingTable::columnWidth(c));
    connect(FSession.get(), &MeterSession::connected, this, [this] { CP21101_Connect(FSession.get()); });
    connect(FSession.get(), &MeterSession::closed, this, [this] { CP21101_Disconnect(FSession.get()); });
    connect(FSession.get(), &MeterSession::panelChanged, this, &TfrmMain::showPanel);
    connect(FSession.get(), &MeterSession::readingLogged, this, &TfrmMain::followRow);
    FExtras = std::make_unique<TLogExtras>(this, *FSession, DBGrid1, cbAutosave);

    // The device selector, its opened, closed and data-ready events bound to the session.
    DeviceSelector1 = std::make_unique<TDeviceSelector>(FHandoff);
    DeviceSelector1->SetChooser([this](int initialModel, bool modelEnabled, const TDeviceLister& lister) {
        return ChooseDevicePath(this, initialModel, modelEnabled, lister);
    });
    SetDeviceLink(DeviceSelector1.get());
}

void TfrmMain::FormDestroy() {
    // The extras go first: they look at the table and the panel. Then the link closes while
    // everything is alive (the closed handler runs), and the session ends its transmit thread.
    FExtras.reset();
    FSession->Close();
    disconnect(FSession.get(), nullptr, this, nullptr);
    FSession.reset();
    DeviceSelector1.reset();
}

void TfrmMain::showPanel() {
    pnlLcd->Show(FSession->Panel());
}

void TfrmMain::ToggleLinkActivity() {
    FSession->Panel().ToggleLinkActivity();
    showPanel();
}

// ---------------------------------------------------------------- layout

void TfrmMain::createConnectionBar() {
    Panel3 = makePanel(this, "Panel3");
    btnConnect = new QPushButton(QStringLiteral("Connection"), Panel3);
    btnConnect->setObjectName(QStringLiteral("btnConnect"));
    btnConnect->setCheckable(true);
    btnConnect->setGeometry(7, 3, 106, 24);
    connect(btnConnect, &QPushButton::clicked, this, &TfrmMain::btnConnectClick);
}

void TfrmMain::createKeyPanel() {
    pnlCmd = makePanel(Panel1, "pnlCmd");
    QFont bold = font();
    bold.setBold(true);
    for (const KeyButton& k : kKeyButtons) {
        auto* b = new QPushButton(QString::fromLatin1(k.caption), pnlCmd);
        b->setObjectName(QString::fromLatin1(k.name));
        b->setProperty("tag", k.tag);
        b->setFont(bold);
        b->setGeometry(k.x, k.y, 75, 25);
        connect(b, &QPushButton::clicked, this, &TfrmMain::btnCmdClick);
    }
    pnlCmd->setEnabled(false);
}

void TfrmMain::createLogArea() {
    Panel4 = new QWidget(Panel1);
    Panel4->setObjectName(QStringLiteral("Panel4"));
    auto* v = new QVBoxLayout(Panel4);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    ToolBar4 = new QWidget(Panel4);
    ToolBar4->setObjectName(QStringLiteral("ToolBar4"));
    ToolBar4->setFixedHeight(kToolBarHeight);
    auto* h = new QHBoxLayout(ToolBar4);
    h->setContentsMargins(2, 0, 2, 0);
    h->setSpacing(2);

    cbRepeat = new QCheckBox(QStringLiteral("Repeat"), ToolBar4);
    cbRepeat->setObjectName(QStringLiteral("cbRepeat"));
    cbRepeat->setChecked(true);
    h->addWidget(cbRepeat);
    // Only labels the edit beside it.
    cbInterval = new QCheckBox(QStringLiteral("Sampling Interval"), ToolBar4);
    cbInterval->setObjectName(QStringLiteral("cbInterval"));
    cbInterval->setChecked(true);
    cbInterval->setEnabled(false);
    h->addWidget(cbInterval);
    edtRecInterval = new TCEdit(ToolBar4);
    edtRecInterval->setObjectName(QStringLiteral("edtRecInterval"));
    edtRecInterval->SetAlignment(taRightJustify);
    edtRecInterval->setFixedWidth(38);
    edtRecInterval->setText(QStringLiteral("1000"));
    edtRecInterval->installEventFilter(this);
    connect(edtRecInterval, &QLineEdit::textChanged, this, &TfrmMain::edtRecIntervalChange);
    h->addWidget(edtRecInterval);
    auto* ms = new QLabel(QStringLiteral(" ms "), ToolBar4);
    ms->setObjectName(QStringLiteral("lblMs"));
    h->addWidget(ms);
    auto* sep = new QFrame(ToolBar4);
    sep->setObjectName(QStringLiteral("ToolSeparator"));
    sep->setFrameStyle(QFrame::VLine | QFrame::Sunken);
    h->addWidget(sep);

    auto tool = [&](const char* name, const char* icon, const QString& hint) {
        auto* b = new QToolButton(ToolBar4);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoRaise(true);
        b->setIcon(QIcon(IconPath(QString::fromLatin1(icon))));
        b->setIconSize(QSize(16, 16));
        b->setFixedSize(23, kToolBarHeight);
        b->setToolTip(hint);
        h->addWidget(b);
        return b;
    };
    btnRecordNew = tool("btnRecordNew", "clear", QStringLiteral("Clear"));
    btnRecordOpen = tool("btnRecordOpen", "open", QStringLiteral("Open"));
    btnRecordSave = tool("btnRecordSave", "save", QStringLiteral("Save"));
    btnRecordPrint = tool("btnRecordPrint", "print", QStringLiteral("Print"));
    btnRecordFly = tool("btnRecordFly", "detach", QString());
    btnGridZoomout = tool("btnGridZoomout", "dock", QString());
    btnGridZoomout->hide();
    connect(btnRecordNew, &QToolButton::clicked, this, &TfrmMain::btnRecordNewClick);
    connect(btnRecordOpen, &QToolButton::clicked, this, &TfrmMain::btnRecordOpenClick);
    connect(btnRecordSave, &QToolButton::clicked, this, &TfrmMain::btnRecordSaveClick);
    connect(btnRecordPrint, &QToolButton::clicked, this, &TfrmMain::btnRecordPrintClick);
    connect(btnRecordFly, &QToolButton::clicked, this, &TfrmMain::btnRecordFlyClick);
    connect(btnGridZoomout, &QToolButton::clicked, this, &TfrmMain::btnGridZoomoutClick);
    // Extras after the hidden button, so the designed controls keep their places.
    btnTrend = tool("btnTrend", "trend", QStringLiteral("Trend and statistics"));
    btnExportCsv = tool("btnExportCsv", "csv", QStringLiteral("Export CSV"));
    cbAutosave = new QCheckBox(QStringLiteral("Autosave"), ToolBar4);
    cbAutosave->setObjectName(QStringLiteral("cbAutosave"));
    cbAutosave->setToolTip(QStringLiteral("Autosave"));
    h->addWidget(cbAutosave);
    connect(btnTrend, &QToolButton::clicked, this, &TfrmMain::btnTrendClick);
    connect(btnExportCsv, &QToolButton::clicked, this, &TfrmMain::btnExportCsvClick);
    h->addStretch(1);
    v->addWidget(ToolBar4);

    DBGrid1 = new QTableView(Panel4);
    DBGrid1->setObjectName(QStringLiteral("DBGrid1"));
    DBGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    DBGrid1->setShowGrid(true);
    DBGrid1->verticalHeader()->hide();
    DBGrid1->horizontalHeader()->setSectionsMovable(true);
    DBGrid1->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    DBGrid1->horizontalHeader()->setStretchLastSection(false);
    // The model's size hints give widths only; keep the title row its natural height.
    DBGrid1->horizontalHeader()->setMinimumHeight(DBGrid1->fontMetrics().height() + 8);
    v->addWidget(DBGrid1, 1);
}

void TfrmMain::layoutPanel1() {
    const int w = Panel1->width();
    pnlCmd->setGeometry(0, 0, w, kKeyPanelHeight);
    Panel2->setGeometry(0, kKeyPanelHeight, w, kLcdRegionHeight);
    pnlLcd->setGeometry(2, 2, w - 4, kLcdRegionHeight - 4);
    if (Panel4->parentWidget() == Panel1) {
        const int top = kKeyPanelHeight + kLcdRegionHeight;
        Panel4->setGeometry(0, top, w, std::max(0, Panel1->height() - top));
    }
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    // The application ends with this window: the journal is closed and the trend window goes.
    FExtras->Close();
    QWidget::closeEvent(event);
}

void TfrmMain::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Panel3->setGeometry(0, 0, width(), kBarHeight);
    Panel1->setGeometry(0, kBarHeight, width(), std::max(0, height() - kBarHeight));
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
    // The detached log window closing: the trend window comes back before that window goes.
    if (watched == frmSuperContainer() && event->type() == QEvent::Hide) FExtras->MoveTrendTo(this);
    if (watched == Panel1) {
        if (event->type() == QEvent::Resize) layoutPanel1();
        // The log panel coming back from the detached window takes its place again.
        if (event->type() == QEvent::ChildAdded && static_cast<QChildEvent*>(event)->child() == Panel4)
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (Panel4->parentWidget() != Panel1) return;
                    layoutPanel1();
                    Panel4->show();
                },
                Qt::QueuedConnection);
    } else if (watched == edtRecInterval && event->type() == QEvent::KeyPress) {
        if (!edtRecIntervalKeyPress(static_cast<QKeyEvent*>(event))) return true; // discarded
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmMain::followRow(qsizetype row) {
    const QModelIndex index = cds1->index(int(row), 0);
    if (!index.isValid()) return;
    DBGrid1->setCurrentIndex(index);
    DBGrid1->scrollTo(index);
}

void TfrmMain::btnCmdClick() {
    if (const QObject* button = sender()) FSession->KeyClick(button->property("tag").toInt());
}

bool TfrmMain::edtRecIntervalKeyPress(const QKeyEvent* key) {
    return IntervalKeyPassed(key);
}

void TfrmMain::edtRecIntervalChange() {
    timerInputDelay->stop();
    timerInputDelay->start();
}

void TfrmMain::timerInputDelayTimer() {
    timerInputDelay->stop();
    QString fixed;
    const int period = ValidateIntervalText(edtRecInterval->text(), &fixed);
    // Setting the text is a change: the reset value is looked at once more a second later.
    if (fixed != edtRecInterval->text()) edtRecInterval->setText(fixed);
    FSession->SetInterval(period);
}

// ---------------------------------------------------------------- connection

void TfrmMain::btnConnectClick() {
    if (FSession->Connected()) {
        FSession->Close(); // the closed handler does the rest
        return;
    }
    if (OpenLink()) return;
    // The click toggled the button; nothing opened, so it shows released again.
    btnConnect->setChecked(false);
    QString msg = QStringLiteral("No device found.  Please ensure that you have proper USB connection.");
    if (IDeviceLink* link = DeviceLink()) {
        const THIDDeviceInfoList denied = link->DeniedDevices();
        if (!denied.empty()) {
            QStringList paths;
            for (const THIDDeviceInfo& d : denied)
                paths << d.DevicePath;
            msg += QStringLiteral("\n\nNo permission to open %1: install the udev rule 70-km305.rules "
                                  "(cmake --install) and plug the meter in again.")
                       .arg(paths.join(QStringLiteral(", ")));
        }
    }
    ShowMsgDialog(msg, mtInformation, TMsgDlgButtons{mbOK}, 0);
}

void TfrmMain::CP21101_Connect(QObject*) {
    btnConnect->setChecked(true);
    btnConnect->setText(QStringLiteral("Disconnection"));
    pnlCmd->setEnabled(true);
}

void TfrmMain::CP21101_Disconnect(QObject*) {
    btnConnect->setChecked(false);
    btnConnect->setText(QStringLiteral("Connection"));
    pnlCmd->setEnabled(false);
}

// ---------------------------------------------------------------- log tool bar

void TfrmMain::btnRecordNewClick() {
    if (ShowMsgDialog(QStringLiteral("Are you sure that you want to delete this record?"), mtConfirmation,
                      TMsgDlgButtons{mbYes, mbNo}, 0) == mrYes)
        cds1->clear();
}

void TfrmMain::btnRecordSaveClick() {
    QFileDialog SaveDialog2(this);
    SaveDialog2.setObjectName(QStringLiteral("SaveDialog2"));
    SaveDialog2.setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog2.setNameFilters({QStringLiteral("Excel File(*.xls)"), QStringLiteral("XML File(*.xml)"),
                                QStringLiteral("Txt File(*.txt)")});
    SaveDialog2.setDefaultSuffix(QStringLiteral("xls"));
    if (SaveDialog2.exec() != QDialog::Accepted || SaveDialog2.selectedFiles().isEmpty()) return;
    DBToFiles(SaveDialog2.selectedFiles().first());
}

void TfrmMain::DBToFiles(const QString& TargetFile) {
    // The header follows the grid's column order as the user dragged it.
    QStringList titles;
    const QHeaderView* header = DBGrid1->horizontalHeader();
    for (int v = 0; v < header->count(); ++v)
        titles << cds1->headerData(header->logicalIndex(v), Qt::Horizontal).toString();
    const FileResult result = km::DBToFiles(*cds1, TargetFile, titles);
    if (result.ok && resolveSaveTarget(TargetFile).format == LogFormat::Text) followRow(cds1->rowCount() - 1);
    ShowMsgDialog(saveMessage(result), mtInformation, TMsgDlgButtons{mbOK}, 0);
}

void TfrmMain::btnRecordOpenClick() {
    QFileDialog OpenDialog1(this);
    OpenDialog1.setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1.setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1.setFileMode(QFileDialog::AnyFile);
    OpenDialog1.setNameFilters({QStringLiteral("Excel data files (*.xls)"),
                                QStringLiteral("XML data files (*.xml)"),
                                QStringLiteral("notepad data files (*.txt)")});
    if (OpenDialog1.exec() != QDialog::Accepted || OpenDialog1.selectedFiles().isEmpty()) return;
    AnyToCds(OpenDialog1.selectedFiles().first());
}

void TfrmMain::AnyToCds(const QString& FileName) {
    const FileResult result = km::AnyToCds(FileName, *cds1, false);
    followRow(cds1->rowCount() - 1);
    if (!result.ok) {
        QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kLoadFailedCaption),
                        QString::fromLatin1(kLoadFailedText), QMessageBox::Ok);
        box.exec();
    }
}

void TfrmMain::btnGridZoomoutClick() {
    km::btnGridZoomoutClick();
}

void TfrmMain::btnRecordPrintClick() {
    ShowReportPreview(*cds1, this);
}

void TfrmMain::btnRecordFlyClick() {
    DetachParts parts;
    parts.panel = Panel4;
    parts.oldParent = Panel1;
    parts.grid = DBGrid1;
    parts.btnRecordFly = btnRecordFly;
    parts.btnGridZoomout = btnGridZoomout;
    parts.mainWindow = this;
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
    if (Panel4->parentWidget() == Panel1) {
        layoutPanel1();
        Panel4->show();
    }
}

} // namespace km
