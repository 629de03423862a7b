#include "mainwindow.h"

#include "rowjournal.h"

#include "alignededit.h"
#include "appresources.h"
#include "bridgeprobe.h"
#include "commandmanager.h"
#include "csvexport.h"
#include "detachedlogwindow.h"
#include "deviceselectdialog.h"
#include "deviceselector.h"
#include "fileprogressdialog.h"
#include "handoff.h"
#include "logfiles.h"
#include "messagedialog.h"
#include "picture.h"
#include "poller.h"
#include "printpreview.h"
#include "readinglog.h"
#include "readingtable.h"
#include "replyassembler.h"
#include "runningstats.h"
#include "silencewatch.h"
#include "trendwindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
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

QFrame* makePanel(QWidget* parent, const char* name, QFrame::Shadow shadow = QFrame::Raised) {
    auto* p = new QFrame(parent);
    p->setObjectName(QString::fromLatin1(name));
    p->setFrameStyle(QFrame::Panel | shadow);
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

TfrmMain::TfrmMain(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    InitAppResources();
    // Widgets live on the UI thread: the hand-off serves this one.
    Handoff::instance().bindToCurrentThread();
    setObjectName(QStringLiteral("frmMain"));
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    setWindowIcon(QIcon(IconPath(QStringLiteral("km305"))));

    createConnectionBar();
    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->installEventFilter(this);
    createKeyPanel();
    createLcdPanel();
    createLogArea();

    timerInterval = new QTimer(this);
    timerInterval->setObjectName(QStringLiteral("timerInterval"));
    connect(timerInterval, &QTimer::timeout, this, &TfrmMain::timerIntervalTimer);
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
    // The pending key list and its lock live in the poller, bound to the manager below.
    // The sampling period comes from the interval edit; the timer stays stopped.
    bool ok = false;
    const int period = edtRecInterval->text().toInt(&ok);
    timerInterval->setInterval(ok ? period : 1000);
    setWindowTitle(QString::asprintf("%s v%s", "KM305A", "2.01"));
    // The empty reading table behind the grid.
    cds1 = new TReadingTable(this);
    cds1->setObjectName(QStringLiteral("cds1"));
    FReadingLog = std::make_unique<TReadingLog>(*cds1);
    DBGrid1->setModel(cds1);
    for (int c = 0; c < TReadingTable::ColumnCount; ++c)
        DBGrid1->setColumnWidth(c, TReadingTable::columnWidth(c));
    // The command manager: its transmit thread stays paused until a device opens.
    FCommandManager =
        std::make_unique<TCommandManager>([this](const uint8_t* Buff, int Len) { SendFrame(Buff, Len); });
    FPoller = std::make_unique<TPoller>(*FCommandManager);
    FAssembler = std::make_unique<TReplyAssembler>(*this);
    FSilence = std::make_unique<TSilenceWatch>();
    FAssembler->OnAcknowledge = [this] {
        FSilence->Answer();
        FCommandManager->SetEvent();
    };
    FAssembler->OnReadingDecoded = [this] {
        FSilence->Answer();
        AppendReading();
    };
    FSilence->OnSilent = [this] {
        const TDeviceModel model = FLink ? FLink->ActiveDevice().Model : DMCH9329;
        lblMeterSilent->setToolTip(probe::MeterSilentMessage(model, TSilenceWatch::kDefaultPolls));
        lblMeterSilent->show();
    };
    FSilence->OnAnswered = [this] { lblMeterSilent->hide(); };

    // The device selector, its opened, closed and data-ready events bound here.
    DeviceSelector1 = std::make_unique<TDeviceSelector>();
    DeviceSelector1->SetChooser([this](int initialModel, bool modelEnabled, const TDeviceLister& lister) {
        return ChooseDevicePath(this, initialModel, modelEnabled, lister);
    });
    SetDeviceLink(DeviceSelector1.get());
}

void TfrmMain::SetDeviceLink(IDeviceLink* link) {
    FLink = link;
    if (!FLink) return;
    FLink->SetOnOpened([this](QObject* Sender) { CP21101_Connect(Sender); });
    FLink->SetOnClosed([this](QObject* Sender) { CP21101_Disconnect(Sender); });
    FLink->SetOnReadyRead([this](const uint8_t* Data, int32_t Length) {
        OnDeviceReadyRead(Data, static_cast<uint32_t>(Length));
    });
}

void TfrmMain::FormDestroy() {
    // The extras go first: they look at the table and the panel.
    delete FTrendWindow.data();
    FAutosave.reset();
    // Close the link first; when a device was open its closed handler runs while everything is alive.
    if (FLink) {
        FLink->Close();
        // A link put in from outside may outlive this window: it must not call back into it.
        FLink->SetOnOpened({});
        FLink->SetOnClosed({});
        FLink->SetOnReadyRead({});
    }
    // Then end and join the transmit thread; a hand-off it is waiting in still runs.
    FAssembler.reset();
    FSilence.reset();
    FPoller.reset();
    FCommandManager.reset();
    DeviceSelector1.reset();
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

QLabel* TfrmMain::lcdLabel(const char* name, const QString& text, int x, int y) {
    auto* l = new QLabel(text, pnlLcd);
    l->setObjectName(QString::fromLatin1(name));
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(12);
    f.setBold(true);
    // Neighbouring marks (HOLD, USB) are placed for Arial's widths; a wider fallback is narrowed.
    static const QStringList arialMetric = {QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                                            QStringLiteral("Arimo")};
    if (!arialMetric.contains(QFontInfo(f).family())) f.setStretch(QFont::SemiCondensed);
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, Qt::black);
    l->setPalette(pal);
    l->move(x, y);
    l->adjustSize();
    l->hide();
    return l;
}

TPicture* TfrmMain::lcdPicture(const char* name, const QString& icon, int x, int y, int w, int h) {
    auto* p = new TPicture(IconPath(icon), pnlLcd);
    p->setObjectName(QString::fromLatin1(name));
    p->setGeometry(x, y, w, h);
    p->hide();
    return p;
}

void TfrmMain::createLcdPanel() {
    Panel2 = makePanel(Panel1, "Panel2");
    auto* lcd = makePanel(Panel2, "pnlLcd", QFrame::Sunken);
    pnlLcd = lcd;
    lcd->setAutoFillBackground(true);
    QPalette pal = lcd->palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Base));
    lcd->setPalette(pal);
    lcd->setGeometry(2, 2, 594, 199);

    lcdUSB = lcdLabel("lcdUSB", QStringLiteral("USB"), 216, 144);
    for (int i = 0; i < 4; ++i)
        lcdBat[i] = lcdPicture(QStringLiteral("lcdBat%1").arg(i + 1).toLatin1().constData(),
                               QStringLiteral("battery%1").arg(i + 1), 411, 14, 24, 11);
    lcdH = lcdLabel("lcdH", QStringLiteral("HI"), 193, 35);
    lcdLo = lcdLabel("lcdLo", QStringLiteral("LO"), 236, 35);
    lcdSet = lcdLabel("lcdSet", QStringLiteral("SET"), 139, 35);
    lcdPass = lcdLabel("lcdPass", QStringLiteral("PASS"), 315, 15);
    lcdBeep = lcdPicture("lcdBeep", QStringLiteral("beeper"), 179, 6, 25, 25);
    lcdFail = lcdLabel("lcdFail", QStringLiteral("FAIL"), 283, 15);
    lcdCOMp = lcdLabel("lcdCOMp", QStringLiteral("COMP"), 235, 15);
    lcdM = lcdLabel("lcdM", QStringLiteral("M"), 425, 35);
    lcdFt = lcdLabel("lcdFt", QStringLiteral("FT"), 411, 35);
    lcdStart = lcdLabel("lcdStart", QStringLiteral("START"), 177, 170);
    lcdHold = lcdLabel("lcdHold", QStringLiteral("HOLD"), 177, 144);
    lcdBackLight = lcdPicture("lcdBackLight", QStringLiteral("backlight"), 139, 6, 25, 25);
    lcdOHM = lcdLabel("lcdOHM", QString(QChar(0x03A9)), 461, 113);
    lcdUnit = lcdLabel("lcdUnit", QString(), 453, 113);
    lcdUnit->show(); // no property shows it: it stays on, empty until a frame brings a prefix
    lcdAuto = lcdLabel("lcdAuto", QStringLiteral("AUTO"), 347, 35);
    lcdLoadNo = lcdLabel("lcdLoadNo", QStringLiteral("LOAD.NO"), 223, 170);
    lcdFull = lcdLabel("lcdFull", QStringLiteral("FULL"), 247, 144);
    lcdInd = lcdLabel("lcdInd", QStringLiteral("IND"), 355, 15);
    lcdZero = lcdLabel("lcdZero", QStringLiteral("ZERO"), 284, 35);

    auto makeDisplay = [this](const char* name, int x, int y, int w, int h, int fontPx) {
        auto* d = new TCEdit(pnlLcd);
        d->setObjectName(QString::fromLatin1(name));
        d->SetAlignment(taRightJustify);
        d->setReadOnly(true);
        d->setFrame(false);
        d->setCursor(Qt::ArrowCursor);
        d->setContextMenuPolicy(Qt::NoContextMenu);
        d->setTextMargins(0, 0, 0, 0);
        QFont f(QString::fromLatin1(kLcdFontFamily));
        f.setPixelSize(fontPx);
        f.setBold(true);
        d->setFont(f);
        QPalette p = d->palette();
        p.setColor(QPalette::Base, QColor(166, 202, 240));
        p.setColor(QPalette::Text, Qt::black);
        d->setPalette(p);
        d->setGeometry(x, y, w, h);
        d->installEventFilter(this);
        return d;
    };
    lcdMDisp = makeDisplay("lcdMDisp", 139, 58, 300, 73, 71);
    lcdSDisp = makeDisplay("lcdSDisp", 283, 143, 156, 41, 37);

    CONokN = lcdPicture("CONokN", QStringLiteral("link_off"), 9, 9, 25, 24);
    CONok = lcdPicture("CONok", QStringLiteral("link_on"), 9, 9, 25, 24);
    CONokN->show();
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
    // Not modal and not in the way: shown only while the connected meter stays silent.
    lblMeterSilent = new QLabel(QStringLiteral("Meter silent"), ToolBar4);
    lblMeterSilent->setObjectName(QStringLiteral("lblMeterSilent"));
    lblMeterSilent->setStyleSheet(QStringLiteral("QLabel { color: #b00000; font-weight: bold; }"));
    lblMeterSilent->hide();
    h->addWidget(lblMeterSilent);
    connect(btnTrend, &QToolButton::clicked, this, &TfrmMain::btnTrendClick);
    connect(btnExportCsv, &QToolButton::clicked, this, &TfrmMain::btnExportCsvClick);
    connect(cbAutosave, &QCheckBox::clicked, this, &TfrmMain::cbAutosaveClick);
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
    if (FTrendWindow) FTrendWindow->close();
    StopAutosave();
    QWidget::closeEvent(event);
}

void TfrmMain::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Panel3->setGeometry(0, 0, width(), kBarHeight);
    Panel1->setGeometry(0, kBarHeight, width(), std::max(0, height() - kBarHeight));
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
    // The detached log window closing: the trend window comes back before that window goes.
    if (watched == frmSuperContainer() && event->type() == QEvent::Hide) moveTrendTo(this);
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
    } else if ((watched == lcdMDisp || watched == lcdSDisp) && event->type() == QEvent::FocusIn) {
        // The displays pass the focus on to the next control in tab order that takes it.
        auto* from = static_cast<QWidget*>(watched);
        for (QWidget* next = from->nextInFocusChain(); next && next != from;
             next = next->nextInFocusChain()) {
            if (next == lcdMDisp || next == lcdSDisp || !next->isEnabled() || !next->isVisibleTo(this) ||
                !(next->focusPolicy() & Qt::TabFocus) || next->window() != this)
                continue;
            next->setFocus(Qt::TabFocusReason);
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- panel properties

void TfrmMain::setIndicator(bool& field, bool v, QWidget* control) {
    if (field == v) return;
    field = v;
    control->setVisible(v);
}

void TfrmMain::SetUSB(bool v) {
    setIndicator(FUSB, v, lcdUSB);
}
void TfrmMain::SetHigh(bool v) {
    setIndicator(FHigh, v, lcdH);
}
void TfrmMain::SetLow(bool v) {
    setIndicator(FLow, v, lcdLo);
}
void TfrmMain::SetSetA(bool v) {
    setIndicator(FSetA, v, lcdSet);
}
void TfrmMain::SetPass(bool v) {
    setIndicator(FPass, v, lcdPass);
}
void TfrmMain::SetBeepA(bool v) {
    setIndicator(FBeepA, v, lcdBeep);
}
void TfrmMain::SetFail(bool v) {
    setIndicator(FFail, v, lcdFail);
}
void TfrmMain::SetComp(bool v) {
    setIndicator(FComp, v, lcdCOMp);
}
void TfrmMain::SetM(bool v) {
    setIndicator(FM, v, lcdM);
}
void TfrmMain::SetFTA(bool v) {
    setIndicator(FFTA, v, lcdFt);
}
void TfrmMain::SetStart(bool v) {
    setIndicator(FStart, v, lcdStart);
}
void TfrmMain::SetHold(bool v) {
    setIndicator(FHold, v, lcdHold);
}
void TfrmMain::SetBackLight(bool v) {
    setIndicator(FBackLight, v, lcdBackLight);
}
void TfrmMain::SetOhm(bool v) {
    setIndicator(FOhm, v, lcdOHM);
}
void TfrmMain::SetAuto(bool v) {
    setIndicator(FAuto, v, lcdAuto);
}
void TfrmMain::SetLoadNo(bool v) {
    setIndicator(FLoadNo, v, lcdLoadNo);
}
void TfrmMain::SetFull(bool v) {
    setIndicator(FFull, v, lcdFull);
}
void TfrmMain::SetInd(bool v) {
    setIndicator(FInd, v, lcdInd);
}
void TfrmMain::SetZero(bool v) {
    setIndicator(FZero, v, lcdZero);
}

void TfrmMain::SetBatt(int v) {
    if (FBatt == v) return;
    FBatt = v;
    if (v < 0 || v > 4) return; // an unknown level changes no picture
    for (int i = 0; i < 4; ++i)
        lcdBat[i]->setVisible(i + 1 == v);
}

void TfrmMain::SetUnitA(TUnit v) {
    if (FUnitA == v) return;
    FUnitA = v;
    switch (v) {
    case uNone:
        lcdUnit->setText(QStringLiteral(" "));
        break;
    case um:
        lcdUnit->setText(QStringLiteral("m"));
        break;
    case uK:
        lcdUnit->setText(QStringLiteral("K"));
        break;
    }
    lcdUnit->adjustSize();
}

void TfrmMain::SetMainDisp(const QString& v) {
    FMainDisp = v;
    lcdMDisp->setText(v);
}

void TfrmMain::SetSubDisp(const QString& v) {
    FSubDisp = v;
    lcdSDisp->setText(v);
}

void TfrmMain::ToggleLinkActivity() {
    CONok->setVisible(CONok->isHidden());
    CONokN->setVisible(CONokN->isHidden());
}

// ---------------------------------------------------------------- command queue side

void TfrmMain::SendFrame(const uint8_t* Buff, int Len) {
    // A failed write is ignored: the transmit loop writes the frame again by its own rule.
    if (FLink) (void)FLink->Write(Buff, Len);
}

void TfrmMain::OnDeviceReadyRead(const uint8_t* Data, uint32_t Length) {
    FAssembler->CP21101_ReceiveData(Data, Length);
}

void TfrmMain::AppendReading() {
    struct Appending {
        bool& flag;
        explicit Appending(bool& f) : flag(f) { flag = true; }
        ~Appending() { flag = false; }
    };
    bool stored = false;
    {
        const Appending appending(FAppending);
        stored = FReadingLog->AppendReading(FMainDisp, FSubDisp, FOhm, FUnitA, cbRepeat->isChecked());
    }
    if (!stored) return;
    followRow(cds1->rowCount() - 1);
    autosaveRow(cds1->rowCount() - 1);
}

void TfrmMain::followRow(int row) {
    const QModelIndex index = cds1->index(row, 0);
    if (!index.isValid()) return;
    DBGrid1->setCurrentIndex(index);
    DBGrid1->scrollTo(index);
}

void TfrmMain::timerIntervalTimer() {
    FSilence->PollSent();
    FPoller->Tick();
}

void TfrmMain::btnCmdClick() {
    if (const QObject* button = sender()) FPoller->KeyClick(button->property("tag").toInt());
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
    timerInterval->setInterval(period);
}

// ---------------------------------------------------------------- connection

void TfrmMain::btnConnectClick() {
    if (FLink && FLink->Actived()) {
        FLink->Close(); // the closed handler does the rest
        return;
    }
    if (OpenLink()) return;
    // The click toggled the button; nothing opened, so it shows released again.
    btnConnect->setChecked(false);
    QString msg = QStringLiteral("No device found.  Please ensure that you have proper USB connection.");
    if (FLink) {
        const THIDDeviceInfoList denied = FLink->DeniedDevices();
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

bool TfrmMain::OpenLink() {
    if (!FLink || !FLink->Open()) return false;
    (void)FLink->SetConfig(19200, 100, 100); // a failure is not reported: the link counts as open
    return true;
}

void TfrmMain::CP21101_Connect(QObject*) {
    FAssembler->Clear(); // a frame cut off by the last disconnection must not glue onto this link's replies
    FSilence->Start();
    lblMeterSilent->hide();
    btnConnect->setChecked(true);
    btnConnect->setText(QStringLiteral("Disconnection"));
    pnlCmd->setEnabled(true);
    timerInterval->start();
    FCommandManager->Start();
}

void TfrmMain::CP21101_Disconnect(QObject*) {
    FCommandManager->Stop();
    btnConnect->setChecked(false);
    btnConnect->setText(QStringLiteral("Connection"));
    SetUSB(false);
    pnlCmd->setEnabled(false);
    timerInterval->stop();
    lblMeterSilent->hide();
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
    FileProgressDialog progress(this, QStringLiteral("Saving %1...").arg(QFileInfo(TargetFile).fileName()),
                                false);
    const FileResult result = km::DBToFiles(*cds1, TargetFile, titles, progress.callback());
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
    FileProgressDialog progress(this, QStringLiteral("Loading %1...").arg(QFileInfo(FileName).fileName()),
                                true);
    const FileResult result = km::AnyToCds(FileName, *cds1, false, progress.callback());
    followRow(cds1->rowCount() - 1);
    if (!result.ok && !result.cancelled) {
        QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kLoadFailedCaption),
                        QString::fromLatin1(kLoadFailedText), QMessageBox::Ok);
        box.exec();
    }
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
            moveTrendTo(detached);
        }
    });
    km::btnRecordFlyClick(parts);
    // Back in the main window: the log area takes its place below the panel again.
    if (Panel4->parentWidget() == Panel1) {
        layoutPanel1();
        Panel4->show();
    }
}

void TfrmMain::btnGridZoomoutClick() {
    km::btnGridZoomoutClick();
}

// ---------------------------------------------------------------- trend, CSV export, autosave

TrendWindow* TfrmMain::Trend() const {
    return FTrendWindow.data();
}

QWidget* TfrmMain::trendHost() {
    if (QWidget* detached = frmSuperContainer()) return detached;
    return this;
}

void TfrmMain::moveTrendTo(QWidget* host) {
    if (!FTrendWindow || FTrendWindow->parentWidget() == host) return;
    const bool shown = FTrendWindow->isVisible();
    const QRect place = FTrendWindow->geometry();
    FTrendWindow->setParent(host, FTrendWindow->windowFlags());
    FTrendWindow->setGeometry(place);
    if (shown) FTrendWindow->show();
}

void TfrmMain::btnTrendClick() {
    moveTrendTo(trendHost());
    if (!FTrendWindow) {
        FTrendWindow = new TrendWindow(cds1, trendHost());
        FTrendWindow->setObjectName(QStringLiteral("frmTrend"));
        FTrendWindow->setAttribute(Qt::WA_DeleteOnClose);
        // Rows keep no verdict: the panel's marks count only for the row being logged now,
        // not for rows a file brings in.
        FTrendWindow->setVerdictSource(
            [this](int) { return FAppending ? verdictFromPanel(FComp, FPass, FFail) : Verdict::None; });
    }
    FTrendWindow->show();
    FTrendWindow->raise();
    FTrendWindow->activateWindow();
}

void TfrmMain::btnExportCsvClick() {
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("ExportDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({QStringLiteral("CSV File(*.csv)")});
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    ExportCsv(dialog.selectedFiles().first());
}

bool TfrmMain::ExportCsv(const QString& TargetFile) {
    QString error;
    FileProgressDialog progress(this, QStringLiteral("Exporting %1...").arg(QFileInfo(TargetFile).fileName()),
                                false);
    if (exportCsv(*cds1, TargetFile, {}, &error, progress.callback())) return true;
    ShowMsgDialog(QStringLiteral("Could not export table to specified file: %1\n%2").arg(TargetFile, error),
                  mtError, TMsgDlgButtons{mbOK}, 0);
    return false;
}

QString TfrmMain::AutosaveFile() const {
    return FAutosave ? FAutosave->fileName() : QString();
}

void TfrmMain::cbAutosaveClick(bool checked) {
    if (!checked) {
        StopAutosave();
        return;
    }
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("AutosaveDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({QStringLiteral("CSV File(*.csv)"), QStringLiteral("Excel File(*.xls)"),
                           QStringLiteral("Txt File(*.txt)")});
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() &&
        StartAutosave(dialog.selectedFiles().first()))
        return;
    const QSignalBlocker quiet(cbAutosave);
    cbAutosave->setChecked(false);
}

bool TfrmMain::StartAutosave(const QString& TargetFile) {
    StopAutosave();
    QStringList titles; // as Save writes them: the grid's column order
    const QHeaderView* header = DBGrid1->horizontalHeader();
    for (int v = 0; v < header->count(); ++v)
        titles << cds1->headerData(header->logicalIndex(v), Qt::Horizontal).toString();
    auto journal = std::make_unique<TRowJournal>();
    QString error;
    if (!journal->open(TargetFile, titles, &error)) {
        const QSignalBlocker quiet(cbAutosave);
        cbAutosave->setChecked(false);
        ShowMsgDialog(
            QStringLiteral("Could not autosave to specified file: %1\n%2").arg(journal->fileName(), error),
            mtError, TMsgDlgButtons{mbOK}, 0);
        return false;
    }
    FAutosave = std::move(journal);
    const QSignalBlocker quiet(cbAutosave);
    cbAutosave->setChecked(true);
    return true;
}

void TfrmMain::StopAutosave() {
    FAutosave.reset();
    const QSignalBlocker quiet(cbAutosave);
    cbAutosave->setChecked(false);
}

void TfrmMain::autosaveRow(int row) {
    if (!FAutosave) return;
    QString error;
    if (FAutosave->append(*cds1, row, &error)) return;
    const QString file = FAutosave->fileName();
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
