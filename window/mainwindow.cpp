// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainwindow.h"

#include "aboutdialog.h"
#include "alignededit.h"
#include "appresources.h"
#include "bridgeprobe.h"
#include "detachedlogwindow.h"
#include "deviceselectdialog.h"
#include "deviceselector.h"
#include "fileprogressdialog.h"
#include "handoff.h"
#include "inspectpanel.h"
#include "intervalrules.h"
#include "lcdpanel.h"
#include "logarea.h"
#include "logextras.h"
#include "logfiles.h"
#include "messagedialog.h"
#include "metersession.h"
#include "poller.h"
#include "printpreview.h"
#include "readingtable.h"
#include "screenfit.h"
#include "station.h"
#include "verdictcolumn.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QTableView>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>

namespace km {

namespace {

constexpr int kClientWidth = 598;
constexpr int kClientHeight = 622;
constexpr int kBarHeight = 33;
constexpr int kKeyPanelHeight = 109;
constexpr int kLcdRegionHeight = 203;
constexpr int kLogTop = kBarHeight + kKeyPanelHeight + kLcdRegionHeight;
// Rows of the grid a window at its smallest still shows.
constexpr int kMinimumGridRows = 3;
// Where the connection bar's status line starts: right of the Connection button.
constexpr int kLinkStateLeft = 121;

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
// pass, and so do Tab and Shift+Tab, which move on. Ctrl+letter types a control character.
// A fixed text of the program, whatever the build's version (--version and the package carry that).
QString ProgramCaption() {
    return QString::asprintf("%s v%s", "KM305A", "2.01");
}

// The editing keys every edit has: they move, copy or take back text, they type none.
bool IsEditingShortcut(const QKeyEvent* ke) {
    for (QKeySequence::StandardKey k : {QKeySequence::SelectAll, QKeySequence::Copy, QKeySequence::Cut,
                                        QKeySequence::Paste, QKeySequence::Undo, QKeySequence::Redo})
        if (ke->matches(k)) return true;
    return false;
}

bool IntervalKeyPassed(const QKeyEvent* ke) {
    if (ke->key() == Qt::Key_Tab || ke->key() == Qt::Key_Backtab) return true;
    if (IsEditingShortcut(ke)) return true;
    if (ke->modifiers().testFlag(Qt::ControlModifier) && ke->key() >= Qt::Key_At &&
        ke->key() <= Qt::Key_Underscore)
        return false;
    const QString t = ke->text();
    if (t.isEmpty() || t == QChar(0x7F)) return true;
    return IntervalKeyAccepted(t.at(0));
}

bool AllDigits(const QString& text) {
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return IntervalKeyAccepted(c); });
}

// How long a note about the user's input stays in the status line before the link's state is back.
constexpr int kNoticeMs = 10000;

} // namespace

TfrmMain::TfrmMain(Handoff& handoff, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      FHandoff(handoff) {
    Q_ASSERT(FHandoff.onUiThread()); // widgets live on the thread the hand-off serves
    InitAppResources();
    InstallActionButtonAccess();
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
    createKeys();
    setTabOrders();

    timerInputDelay = new QTimer(this);
    timerInputDelay->setObjectName(QStringLiteral("timerInputDelay"));
    timerInputDelay->setInterval(1000);
    connect(timerInputDelay, &QTimer::timeout, this, &TfrmMain::timerInputDelayTimer);
    timerNotice = new QTimer(this);
    timerNotice->setObjectName(QStringLiteral("timerNotice"));
    timerNotice->setSingleShot(true);
    timerNotice->setInterval(kNoticeMs);
    connect(timerNotice, &QTimer::timeout, this, [this] { applyStatus(FLinkText, FLinkAlert); });

    // Whole rows at the designed size: no strip of an empty row, no row cut in half.
    FitGridRows(Log.DBGrid1, kClientHeight - kLogTop - kLogToolBarHeight);
    setMinimumSize(MinimumWindowSize());
    resize(kClientWidth, kClientHeight);
    // Centred, and on a small or scaled screen no bigger than it, the title bar on it.
    FitToScreen(this, true);

    FormCreate();
}

TfrmMain::~TfrmMain() {
    FormDestroy();
}

void TfrmMain::FormCreate() {
    setWindowTitle(ProgramCaption());
    // The session: command manager (its transmit thread paused until a device opens), poller,
    // reply assembler, the empty reading table behind the grid and the sampling timer, stopped.
    FSession = std::make_unique<MeterSession>(FHandoff, this);
    bool ok = false;
    const int period = Log.edtRecInterval->text().toInt(&ok);
    FSession->SetInterval(ok ? period : 1000);
    FSession->SetRepeat(Log.cbRepeat->isChecked());
    connect(Log.cbRepeat, &QCheckBox::toggled, FSession.get(), &MeterSession::SetRepeat);
    cds1 = &FSession->Table();
    FGridModel = new TVerdictColumn(cds1, this);
    Log.DBGrid1->setModel(FGridModel);
    wireGrid();
    wireSession();
    FExtras = std::make_unique<TLogExtras>(this, *FSession, Log.DBGrid1, Log.cbAutosave);
    connect(FExtras.get(), &TLogExtras::autosaveChanged, this, &TfrmMain::autosaveChanged);
    // After the extras' own slot: a row Autosave could not write counts as unsaved.
    connect(FSession.get(), &MeterSession::readingLogged, this, [this] {
        // The extras go first when the window is destroyed, while the link may still hand in a reading.
        if (!FExtras || !FExtras->Autosaving()) ++FUnsavedReadings;
    });
    FInspect = new TInspectPanel(*FSession, Panel1);
    FInspect->hide();
    FInspect->SetLimits(cds1->limits());
    connect(cds1, &TReadingTable::limitsChanged, FInspect, [this] { FInspect->SetLimits(cds1->limits()); });
    makeDeviceSelector();
    showLinkState(QStringLiteral("Not connected: Connection (F5) connects to the meter"), false);
}

// Column widths the user may drag, and a grid that follows new rows only while the last is in view.
void TfrmMain::wireGrid() {
    for (int c = 0; c < TReadingTable::ColumnCount; ++c) {
        FColumnBase.push_back(TReadingTable::columnWidth(c));
        FColumnExtra.push_back(0);
    }
    setColumnWidths(FColumnBase);
    // A column the user drags keeps its new width as its own; a wider window adds to it.
    connect(Log.DBGrid1->horizontalHeader(), &QHeaderView::sectionResized, this,
            [this](int column, int, int width) {
                if (FSizingColumns || column < 0 || size_t(column) >= FColumnBase.size()) return;
                FColumnBase[size_t(column)] = std::max(1, width - FColumnExtra[size_t(column)]);
            });
    // Scrolled up, the user reads old rows: new ones must not pull the grid away from them.
    QScrollBar* rows = Log.DBGrid1->verticalScrollBar();
    connect(rows, &QScrollBar::valueChanged, this, [this, rows](int value) {
        if (!FFollowing) FGridFollows = value >= rows->maximum();
    });
    // Every row in view (a cleared table, a few rows): the newest is in view too.
    connect(rows, &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        if (maximum == 0) FGridFollows = true;
    });
    connect(cds1, &QAbstractItemModel::modelReset, this, [this] {
        FGridFollows = true;
        FLastLogged = -1;
        showLimitsVerdict();
    });
    // The verdict column comes with the limits: as wide as its words, beside the reading it
    // judges, so the designed window shows it without scrolling (the sub value gives way).
    connect(FGridModel, &QAbstractItemModel::columnsInserted, this, [this] {
        QHeaderView* header = Log.DBGrid1->horizontalHeader();
        const int column = TVerdictColumn::column();
        Log.DBGrid1->setColumnWidth(
            column, Log.DBGrid1->fontMetrics().horizontalAdvance(QStringLiteral("no value")) + 16);
        const int unitAt = header->visualIndex(TReadingTable::aMUnit);
        if (unitAt >= 0) header->moveSection(header->visualIndex(column), unitAt + 1);
    });
    connect(cds1, &TReadingTable::limitsChanged, this, &TfrmMain::showLimitsVerdict);
}

// What the session tells the window.
void TfrmMain::wireSession() {
    connect(FSession.get(), &MeterSession::connected, this, [this] { CP21101_Connect(FSession.get()); });
    connect(FSession.get(), &MeterSession::closed, this, [this] { CP21101_Disconnect(FSession.get()); });
    connect(FSession.get(), &MeterSession::removed, this, [this](const QString& path) {
        if (FSession->Connected() || path.isEmpty() || path != FLinkDevice.DevicePath) return;
        showLinkState(
            QStringLiteral("%1 removed at %2")
                .arg(BridgeName(FLinkDevice), QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))),
            true);
    });
    connect(FSession.get(), &MeterSession::panelChanged, this, &TfrmMain::showPanel);
    connect(FSession.get(), &MeterSession::readingLogged, this, &TfrmMain::rowLogged);
    connect(FSession.get(), &MeterSession::readingLogged, this, [this](qsizetype row) {
        FLastLogged = row;
        showLimitsVerdict();
    });
    connect(FSession.get(), &MeterSession::meterSilent, this, [this] {
        const TDeviceModel model = DeviceLink() ? DeviceLink()->ActiveDevice().Model : DMCH9329;
        // A link that refused its settings is the likelier cause than the meter.
        const QString why = FSession->LinkConfigured()
                                ? probe::MeterSilentMessage(model, MeterSession::kSilentPolls)
                                : probe::LinkConfigFailedMessage(FSession->LinkSettings().baud);
        // Rich text, so the tool tip wraps into a paragraph instead of one line across the screen.
        Log.lblMeterSilent->setToolTip(QStringLiteral("<p>%1</p>").arg(why.toHtmlEscaped()));
        Log.lblMeterSilent->show();
        pnlLcd->SetLive(false); // what it shows is no longer current
        // Connected says nothing of the meter: the status line says it is silent.
        if (FSession->Connected() && FSession->LinkConfigured())
            showLinkState(QStringLiteral("%1, but the meter does not answer").arg(FConnectedText), true);
    });
    // Connected, but the line may run at the wrong speed: said where the link's state is read.
    connect(FSession.get(), &MeterSession::linkConfigFailed, this, [this] {
        QString text = probe::LinkConfigFailedMessage(FSession->LinkSettings().baud);
        text[0] = text[0].toUpper();
        showLinkState(text, true);
    });
    connect(FSession.get(), &MeterSession::meterAnswered, this, [this] {
        Log.lblMeterSilent->hide();
        pnlLcd->SetLive(FSession->Connected());
        if (FSession->Connected() && FSession->LinkConfigured()) showLinkState(FConnectedText, false);
    });
}

void TfrmMain::makeDeviceSelector() {
    // The device selector, its opened, closed and data-ready events bound to the session.
    DeviceSelector1 = std::make_unique<TDeviceSelector>(FHandoff);
    DeviceSelector1->SetChooser([this](int initialModel, bool modelEnabled, const TDeviceLister& lister) {
        // A bridge another km305 polls is shown, but not offered.
        const DeviceNote held = [](const QString& path) {
            return TDeviceSelector::HeldElsewhere(path) ? QStringLiteral("held by another km305") : QString();
        };
        // Each entry names the bridge's kind and serial beside its path.
        QHash<QString, QString> names;
        for (TDeviceModel model : {DMCH9329, DMCP2110})
            for (const THIDDeviceInfo& d : DeviceSelector1->GetDevices(model))
                names.insert(d.DevicePath, QStringLiteral("%1 - %2").arg(BridgeName(d), d.DevicePath));
        const DeviceLabel label = [names](const QString& path) { return names.value(path); };
        return ChooseDevicePath(this, initialModel, modelEnabled, lister, held, label);
    });
    SetDeviceLink(DeviceSelector1.get());
}

void TfrmMain::SetDevicePath(const QString& path) {
    DeviceSelector1->SetPreferredPath(path);
    FBoundDevice = path.isEmpty() ? THIDDeviceInfo() : bridgeAt(path);
    updateCaption();
}

QString TfrmMain::DevicePath() const {
    return DeviceSelector1->PreferredPath();
}

QString TfrmMain::BridgeName(const THIDDeviceInfo& info) {
    const QString kind = info.Model == DMCP2110 ? QStringLiteral("CP2110") : QStringLiteral("CH9329");
    return info.SerialNumber.isEmpty() ? kind : QStringLiteral("%1 %2").arg(kind, info.SerialNumber);
}

THIDDeviceInfo TfrmMain::bridgeAt(const QString& path) const {
    for (TDeviceModel model : {DMCH9329, DMCP2110})
        for (const THIDDeviceInfo& d : DeviceSelector1->GetDevices(model))
            if (d.DevicePath == path) return d;
    return {};
}

void TfrmMain::updateCaption() {
    // Two windows side by side: each caption tells which meter it shows, by serial and path.
    const QString caption = ProgramCaption();
    const QString path = DevicePath();
    if (path.isEmpty()) return setWindowTitle(caption);
    const QString bridge = FBoundDevice.DevicePath == path
                               ? QStringLiteral("%1 - %2").arg(BridgeName(FBoundDevice), path)
                               : path;
    setWindowTitle(QStringLiteral("%1 - %2").arg(caption, bridge));
    if (FExtras && !FSession->Connected()) FExtras->SetMeterName(bridge);
}

QLabel* TfrmMain::LinkStateLabel() const {
    return lblLinkState;
}

QSize TfrmMain::MinimumWindowSize() const {
    // The tool bar with "Meter silent" shown, whether or not it is now.
    QWidget* bar = Log.ToolBar4;
    int barWidth = bar->layout()->minimumSize().width();
    if (Log.lblMeterSilent->isHidden())
        barWidth += Log.lblMeterSilent->sizeHint().width() + bar->layout()->spacing();
    const QTableView* grid = Log.DBGrid1;
    const QHeaderView* titles = grid->horizontalHeader();
    const int titleHeight =
        std::min(std::max(titles->minimumHeight(), titles->sizeHint().height()), titles->maximumHeight());
    const int gridHeight = 2 * grid->frameWidth() + titleHeight +
                           kMinimumGridRows * grid->verticalHeader()->defaultSectionSize();
    return {std::max(kClientWidth, barWidth), kLogTop + kLogToolBarHeight + gridHeight};
}

void TfrmMain::FormDestroy() {
    // The extras go first: they look at the table and the panel. Then the link closes while
    // everything is alive (the closed handler runs), and the session ends its transmit thread.
    FExtras.reset();
    delete FInspect; // gives the session its pace back while it is alive
    FInspect = nullptr;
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
    btnConnect = new TActionButton(QStringLiteral("Connection"), Panel3);
    btnConnect->setObjectName(QStringLiteral("btnConnect"));
    btnConnect->setCheckable(true);
    btnConnect->setGeometry(7, 3, 106, 24);
    connect(btnConnect, &QPushButton::clicked, this, &TfrmMain::btnConnectClick);
    // Where the user looks for the state of the link: beside the button that changes it.
    lblLinkState = new StatusLabel(QString(), Panel3);
    lblLinkState->setObjectName(QStringLiteral("lblLinkState"));
    lblAutosave = new StatusLabel(QString(), Panel3);
    lblAutosave->setObjectName(QStringLiteral("lblAutosave"));
    lblAutosave->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblAutosave->hide();
    btnInspect = new TActionButton(QStringLiteral("Inspect"), Panel3);
    btnInspect->setObjectName(QStringLiteral("btnInspect"));
    btnInspect->setCheckable(true);
    connect(btnInspect, &QPushButton::clicked, this, [this](bool on) { SetInspecting(on); });
    btnHelp = new QToolButton(Panel3);
    btnHelp->setObjectName(QStringLiteral("btnHelp"));
    btnHelp->setText(QStringLiteral("&Help"));
    btnHelp->setPopupMode(QToolButton::InstantPopup);
    btnHelp->setFocusPolicy(Qt::NoFocus); // as a menu bar: outside the Tab order
}

void TfrmMain::createKeys() {
    // The window's own keys; Clear, Open, Save and Print are the log area's (they go where it goes).
    actConnect = new QAction(this);
    actConnect->setShortcut(QKeySequence(Qt::Key_F5));
    connect(actConnect, &QAction::triggered, btnConnect, &QPushButton::click);
    actQuit = new QAction(this);
    actQuit->setShortcuts(QKeySequence::Quit);
    if (actQuit->shortcuts().isEmpty()) actQuit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(actQuit, &QAction::triggered, this, &QWidget::close); // asks about unsaved readings first
    actAbout = new QAction(this);
    actAbout->setShortcut(QKeySequence::HelpContents);
    connect(actAbout, &QAction::triggered, this, &TfrmMain::showAbout);
    actInspect = new QAction(this);
    actInspect->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
    connect(actInspect, &QAction::triggered, btnInspect, &QPushButton::click);
    btnInspect->setToolTip(HintWithKey(QStringLiteral("Inspect"), actInspect->shortcut(),
                                       QStringLiteral("One record per part, judged on a large banner; "
                                                      "again: back to the log.")));
    addActions({actConnect, actQuit, actAbout, actInspect});
    // The Help menu at the bar's end: About, with F1 beside it (Alt+H opens it from the keyboard).
    actAbout->setText(QStringLiteral("&About KM305..."));
    auto* helpMenu = new QMenu(btnHelp);
    helpMenu->setObjectName(QStringLiteral("mnuHelp"));
    helpMenu->addAction(actAbout);
    btnHelp->setMenu(helpMenu);
    const auto keyText = [](const QAction* a) { return a->shortcut().toString(QKeySequence::NativeText); };
    btnConnect->setToolTip(
        HintWithKey(QStringLiteral("Connection"), actConnect->shortcut(),
                    QStringLiteral("Connects to the meter, or disconnects while connected.\n"
                                   "%1 closes the window.")
                        .arg(keyText(actQuit))));
}

void TfrmMain::showAbout() {
    AboutDialog about({QLatin1String(KM305_VERSION),
                       ResourceText(QStringLiteral(":/km305/about/THIRD-PARTY-NOTICES.md")),
                       ResourceText(QStringLiteral(":/km305/about/LICENSE"))},
                      this);
    about.exec();
}

void TfrmMain::setTabOrders() {
    // The log panel keeps this order when it goes to the detached window and back.
    QList<QWidget*> chain{btnConnect, btnInspect};
    for (const KeyButton& k : kKeyButtons)
        chain << pnlCmd->findChild<QPushButton*>(QString::fromLatin1(k.name));
    chain << Log.cbRepeat << Log.edtRecInterval << Log.btnRecordNew << Log.btnRecordOpen << Log.btnRecordSave
          << Log.btnRecordPrint << Log.btnRecordFly << Log.btnGridZoomout << Log.btnTrend << Log.btnExportCsv
          << Log.cbAutosave << Log.DBGrid1;
    for (qsizetype i = 0; i + 1 < chain.size(); ++i)
        setTabOrder(chain[i], chain[i + 1]);
}

void TfrmMain::layoutConnectionBar() {
    constexpr int kInspectWidth = 80;
    const int helpWidth = btnHelp->sizeHint().width();
    btnHelp->setGeometry(Panel3->width() - 8 - helpWidth, 3, helpWidth, 24);
    btnInspect->setGeometry(btnHelp->x() - 8 - kInspectWidth, 3, kInspectWidth, 24);
    const int right = btnInspect->x() - 8;
    const int room = std::max(0, right - kLinkStateLeft);
    int autosaveWidth = 0;
    if (!lblAutosave->isHidden()) {
        autosaveWidth = std::min(lblAutosave->sizeHint().width(), room / 2);
        lblAutosave->setGeometry(right - autosaveWidth, 3, autosaveWidth, 24);
    }
    lblLinkState->setGeometry(kLinkStateLeft, 3, std::max(0, room - (autosaveWidth ? autosaveWidth + 12 : 0)),
                              24);
}

void TfrmMain::showLinkState(const QString& text, bool alert) {
    FLinkText = text;
    FLinkAlert = alert;
    timerNotice->stop(); // the link's news come before a note about typing
    applyStatus(text, alert);
}

void TfrmMain::showNotice(const QString& text) {
    applyStatus(text, true);
    timerNotice->start();
}

QString TfrmMain::StatusText() const {
    return lblLinkState->text();
}

void TfrmMain::applyStatus(const QString& text, bool alert) {
    lblLinkState->setText(text);
    lblLinkState->setToolTip(FLinkDevice.DevicePath.isEmpty() ? text : text + u'\n' + FLinkDevice.DevicePath);
    lblLinkState->setAlert(alert);
}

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
    Log = BuildLogArea(Panel1);
    Log.edtRecInterval->installEventFilter(this);
    // Text that comes another way (the context menu's Paste, a drop) is digits too, or nothing.
    Log.edtRecInterval->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), Log.edtRecInterval));
    Log.DBGrid1->installEventFilter(this);
    connect(Log.edtRecInterval, &QLineEdit::textChanged, this, &TfrmMain::edtRecIntervalChange);
    connect(Log.btnRecordNew, &QToolButton::clicked, this, &TfrmMain::btnRecordNewClick);
    connect(Log.btnRecordOpen, &QToolButton::clicked, this, &TfrmMain::btnRecordOpenClick);
    connect(Log.btnRecordSave, &QToolButton::clicked, this, &TfrmMain::btnRecordSaveClick);
    connect(Log.btnRecordPrint, &QToolButton::clicked, this, &TfrmMain::btnRecordPrintClick);
    connect(Log.btnRecordFly, &QToolButton::clicked, this, &TfrmMain::btnRecordFlyClick);
    connect(Log.btnGridZoomout, &QToolButton::clicked, this, &TfrmMain::btnGridZoomoutClick);
    connect(Log.btnTrend, &QToolButton::clicked, this, &TfrmMain::btnTrendClick);
    connect(Log.btnExportCsv, &QToolButton::clicked, this, &TfrmMain::btnExportCsvClick);
}

void TfrmMain::layoutPanel1() {
    const int w = Panel1->width();
    pnlCmd->setGeometry(0, 0, w, kKeyPanelHeight);
    Panel2->setGeometry(0, kKeyPanelHeight, w, kLcdRegionHeight);
    pnlLcd->setGeometry(2, 2, w - 4, kLcdRegionHeight - 4);
    const int top = kKeyPanelHeight + kLcdRegionHeight;
    const QRect logRect(0, top, w, std::max(0, Panel1->height() - top));
    if (Log.Panel4->parentWidget() == Panel1) Log.Panel4->setGeometry(logRect);
    if (FInspect) FInspect->setGeometry(logRect);
}

void TfrmMain::SetInspecting(bool on) {
    FInspect->SetActive(on);
    FInspect->setVisible(on);
    if (Log.Panel4->parentWidget() == Panel1) Log.Panel4->setVisible(!on);
    btnInspect->setChecked(on);
    layoutPanel1();
}

bool TfrmMain::Inspecting() const {
    return FInspect->Active();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    if (FUnsavedReadings > 0) {
        const int answer =
            ShowMsgDialog(QStringLiteral("Save the %1 readings before closing?").arg(FUnsavedReadings),
                          mtConfirmation, TMsgDlgButtons{mbYes, mbNo, mbCancel}, 0);
        bool close = answer == mrNo;
        if (answer == mrYes) {
            const QString file = ChooseSaveLogFile(this);
            close = !file.isEmpty() && saveLog(file);
        }
        if (!close) {
            event->ignore();
            return;
        }
    }
    // The application ends with this window: the journal is closed and the trend window goes.
    FExtras->Close();
    QWidget::closeEvent(event);
}

void TfrmMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (FFitted) return;
    FFitted = true;
    // Placed before it was shown with a frame guessed; again once the real frame is known.
    QTimer::singleShot(0, this, [this] { FitToScreen(this); });
}

void TfrmMain::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Panel3->setGeometry(0, 0, width(), kBarHeight);
    Panel1->setGeometry(0, kBarHeight, width(), std::max(0, height() - kBarHeight));
    layoutConnectionBar();
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
    // The detached log window closing: the trend window comes back before that window goes.
    if (watched == frmSuperContainer() && event->type() == QEvent::Hide) FExtras->MoveTrendTo(this);
    if (watched == Panel1) {
        if (event->type() == QEvent::Resize) layoutPanel1();
        // The log panel coming back from the detached window takes its place again.
        if (event->type() == QEvent::ChildAdded && static_cast<QChildEvent*>(event)->child() == Log.Panel4)
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (Log.Panel4->parentWidget() != Panel1) return;
                    layoutPanel1();
                    Log.Panel4->show();
                },
                Qt::QueuedConnection);
    } else if (watched == Log.edtRecInterval && event->type() == QEvent::KeyPress) {
        if (!edtRecIntervalKeyPress(static_cast<QKeyEvent*>(event))) return true; // discarded
    } else if (watched == Log.DBGrid1 && event->type() == QEvent::Resize) {
        stretchColumns();
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmMain::followRow(qsizetype row) {
    const QModelIndex index = FGridModel->index(int(row), 0);
    if (!index.isValid()) return;
    FFollowing = true;
    Log.DBGrid1->setCurrentIndex(index);
    Log.DBGrid1->scrollTo(index);
    FFollowing = false;
    FGridFollows = true;
}

void TfrmMain::rowLogged(qsizetype row) {
    if (FGridFollows) followRow(row);
}

void TfrmMain::setColumnWidths(const std::vector<int>& widths) {
    FSizingColumns = true;
    for (size_t c = 0; c < widths.size(); ++c)
        Log.DBGrid1->setColumnWidth(int(c), widths[c]);
    FSizingColumns = false;
}

void TfrmMain::stretchColumns() {
    if (Log.Panel4->parentWidget() != Panel1 || FColumnBase.empty()) return;
    const int extra = std::max(0, Log.DBGrid1->width() - kClientWidth);
    const int total = std::accumulate(FColumnBase.begin(), FColumnBase.end(), 0);
    int given = 0;
    for (size_t c = 0; c < FColumnBase.size(); ++c) {
        FColumnExtra[c] = total > 0 ? int(qint64(extra) * FColumnBase[c] / total) : 0;
        given += FColumnExtra[c];
    }
    // The rounding's few pixels go to the column shown last.
    const int last = Log.DBGrid1->horizontalHeader()->logicalIndex(int(FColumnBase.size()) - 1);
    if (last >= 0) FColumnExtra[size_t(last)] += extra - given;
    std::vector<int> widths(FColumnBase.size());
    for (size_t c = 0; c < widths.size(); ++c)
        widths[c] = FColumnBase[c] + FColumnExtra[c];
    setColumnWidths(widths);
}

void TfrmMain::btnCmdClick() {
    if (const QObject* button = sender()) FSession->KeyClick(button->property("tag").toInt());
}

// The window's handlers are its members by their names, whatever they use of it.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
bool TfrmMain::edtRecIntervalKeyPress(const QKeyEvent* key) {
    if (key->matches(QKeySequence::Paste)) {
        // A paste types what the clipboard holds: digits only, as the keys would.
        const QClipboard* clipboard = QGuiApplication::clipboard();
        const QString text = clipboard ? clipboard->text().trimmed() : QString();
        if (!AllDigits(text)) {
            showNotice(QStringLiteral("Not pasted: the sampling interval takes digits only"));
            return false;
        }
        return true;
    }
    return IntervalKeyPassed(key);
}

void TfrmMain::edtRecIntervalChange() {
    timerInputDelay->stop();
    timerInputDelay->start();
}

void TfrmMain::timerInputDelayTimer() {
    timerInputDelay->stop();
    QString fixed;
    const int period = ValidateIntervalText(Log.edtRecInterval->text(), &fixed);
    // Setting the text is a change: the reset value is looked at once more a second later.
    const QString typed = Log.edtRecInterval->text();
    if (fixed != typed) {
        Log.edtRecInterval->setText(fixed);
        showNotice(typed.isEmpty()
                       ? QStringLiteral("No sampling interval given: set to %1 ms").arg(fixed)
                       : QStringLiteral("Sampling interval %1 ms is outside %2 to %3 ms: set to %4 ms")
                             .arg(typed)
                             .arg(kMinIntervalMs)
                             .arg(kMaxIntervalMs)
                             .arg(fixed));
    }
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
        const TOpenFailure failure = link->LastOpenFailure();
        // A bridge held by another km305 is found, just not ours to poll: say that alone.
        if (failure.kind == TOpenFailure::Held) {
            msg = OpenFailureText(failure);
        } else if (const QString detail = OpenFailureText(failure); !detail.isEmpty()) {
            msg += QStringLiteral("\n\n") + detail;
        }
        QStringList paths;
        for (const THIDDeviceInfo& d : link->DeniedDevices())
            paths << d.DevicePath;
        if (!paths.isEmpty()) msg += QStringLiteral("\n\n") + PermissionHint(paths);
    }
    ShowMsgDialog(msg, mtInformation, TMsgDlgButtons{mbOK}, 0);
}

void TfrmMain::CP21101_Connect(QObject*) {
    Log.lblMeterSilent->hide();
    btnConnect->setChecked(true);
    btnConnect->setText(QStringLiteral("Disconnection"));
    pnlCmd->setEnabled(true);
    pnlLcd->SetLive(true);
    FLinkDevice = DeviceLink() ? DeviceLink()->ActiveDevice() : THIDDeviceInfo();
    if (!DevicePath().isEmpty() && FLinkDevice.DevicePath == DevicePath()) {
        FBoundDevice = FLinkDevice;
        updateCaption();
    }
    const QString name = FLinkDevice.DevicePath.isEmpty() ? QStringLiteral("Meter") : BridgeName(FLinkDevice);
    FConnectedText = QStringLiteral("%1 connected at %2")
                         .arg(name, QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
    showLinkState(FConnectedText, false);
    FExtras->SetMeterName(FLinkDevice.DevicePath.isEmpty()
                              ? QString()
                              : QStringLiteral("%1 - %2").arg(name, FLinkDevice.DevicePath));
}

void TfrmMain::CP21101_Disconnect(QObject*) {
    Log.lblMeterSilent->hide();
    btnConnect->setChecked(false);
    btnConnect->setText(QStringLiteral("Connection"));
    pnlCmd->setEnabled(false);
    // The last frame stays on the panel, faded: it is no longer a live reading.
    pnlLcd->SetLive(false);
    const QString name = FLinkDevice.DevicePath.isEmpty() ? QStringLiteral("Meter") : BridgeName(FLinkDevice);
    showLinkState(QStringLiteral("%1 disconnected at %2")
                      .arg(name, QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))),
                  false);
}

// ---------------------------------------------------------------- log tool bar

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
    if (result.ok && resolveSaveTarget(TargetFile).format == LogFormat::Text) followRow(cds1->rowCount() - 1);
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
    followRow(cds1->rowCount() - 1);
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
    parts.writeWidths = [this](const std::vector<int>& widths) { setColumnWidths(widths); };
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
