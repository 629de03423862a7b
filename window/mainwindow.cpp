// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainwindow.h"

#include "aboutdialog.h"
#include "alignededit.h"
#include "appresources.h"
#include "detachedlogwindow.h"
#include "deviceselector.h"
#include "handoff.h"
#include "inspectpanel.h"
#include "intervalinput.h"
#include "keypanel.h"
#include "lcdpanel.h"
#include "logarea.h"
#include "logextras.h"
#include "messagedialog.h"
#include "metersession.h"
#include "readingtable.h"
#include "screenfit.h"
#include "verdictcolumn.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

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
    pnlCmd = BuildKeyPanel(Panel1, [this](int code) { FSession->KeyClick(code); });
    Panel2 = MakePanel(Panel1, "Panel2");
    pnlLcd = new TLcdPanel(Panel2);
    createLogArea();
    createKeys();
    setTabOrders();

    auto* interval = new TIntervalInput(Log.edtRecInterval, this);
    connect(interval, &TIntervalInput::intervalChosen, this, [this](int ms) { FSession->SetInterval(ms); });
    connect(interval, &TIntervalInput::notice, this, &TfrmMain::showNotice);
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

// The grid's columns as designed; the panel's verdict follows the table.
void TfrmMain::wireGrid() {
    std::vector<int> widths;
    for (int c = 0; c < TReadingTable::ColumnCount; ++c)
        widths.push_back(TReadingTable::columnWidth(c));
    Log.DBGrid1->setDesignedWidths(widths, kClientWidth);
    connect(cds1, &QAbstractItemModel::modelReset, this, [this] {
        FLastLogged = -1;
        showLimitsVerdict();
    });
    connect(cds1, &TReadingTable::limitsChanged, this, &TfrmMain::showLimitsVerdict);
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

// ---------------------------------------------------------------- layout

void TfrmMain::createConnectionBar() {
    Panel3 = MakePanel(this, "Panel3");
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
    // Beside Help, in the same menu-bar style: the status line keeps its room.
    btnHistory = new QToolButton(Panel3);
    btnHistory->setObjectName(QStringLiteral("btnHistory"));
    btnHistory->setText(QStringLiteral("History..."));
    btnHistory->setFocusPolicy(Qt::NoFocus);
    connect(btnHistory, &QToolButton::clicked, this, &TfrmMain::ShowHistory);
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
    actHistory = new QAction(this);
    actHistory->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    connect(actHistory, &QAction::triggered, this, &TfrmMain::ShowHistory);
    btnHistory->setToolTip(HintWithKey(QStringLiteral("History"), actHistory->shortcut(),
                                       QStringLiteral("The station database's parts and readings: search "
                                                      "by lot, part, meter and date, open or export them.")));
    addActions({actConnect, actQuit, actAbout, actInspect, actHistory});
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
    chain << KeyPanelKeys(pnlCmd);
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
    const int historyWidth = btnHistory->sizeHint().width();
    btnHistory->setGeometry(btnHelp->x() - 4 - historyWidth, 3, historyWidth, 24);
    btnInspect->setGeometry(btnHistory->x() - 8 - kInspectWidth, 3, kInspectWidth, 24);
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

void TfrmMain::createLogArea() {
    Log = BuildLogArea(Panel1);
    Log.DBGrid1->installEventFilter(this);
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
    } else if (watched == Log.DBGrid1 && event->type() == QEvent::Resize) {
        // Docked, a window wider than designed widens the columns; detached, they keep their widths.
        if (Log.Panel4->parentWidget() == Panel1) Log.DBGrid1->stretchColumns();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace km
