#pragma once
// The main window: connection bar, key panel, virtual LCD panel and the reading log.
// Thin glue: the protocol, the row logic and the device link live in their layers.

#include "displaypanel.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

class QCheckBox;
class QKeyEvent;
class QLabel;
class QPushButton;
class QTableView;
class QTimer;
class QToolButton;

namespace km {

class IDeviceLink;
class TCEdit;
class TCommandManager;
class TDeviceSelector;
class TPicture;
class TPoller;
class TReadingLog;
class TReadingTable;
class TReplyAssembler;
class TSilenceWatch;
class TrendWindow;
class TRowJournal;

class TfrmMain : public QWidget, public IDisplayPanel {
    Q_OBJECT
public:
    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;

    // The device link: the selector DeviceSelector1 unless another link is put in its place
    // (null: none, so every write fails and is ignored). Its events are bound to this window.
    void SetDeviceLink(IDeviceLink* link);
    IDeviceLink* DeviceLink() const { return FLink; }
    TDeviceSelector* DeviceSelector() const { return DeviceSelector1.get(); }

    // LCD panel properties
    bool USB() const { return FUSB; }
    int Batt() const { return FBatt; }
    bool High() const { return FHigh; }
    bool Low() const { return FLow; }
    bool SetA() const { return FSetA; }
    bool Pass() const { return FPass; }
    bool BeepA() const { return FBeepA; }
    bool Fail() const { return FFail; }
    bool Comp() const { return FComp; }
    bool M() const { return FM; }
    bool FTA() const { return FFTA; }
    bool Start() const { return FStart; }
    bool Hold() const { return FHold; }
    bool BackLight() const { return FBackLight; }
    bool Ohm() const { return FOhm; }
    TUnit UnitA() const { return FUnitA; }
    bool Auto() const { return FAuto; }
    bool LoadNo() const { return FLoadNo; }
    bool Full() const { return FFull; }
    bool Ind() const { return FInd; }
    bool Zero() const { return FZero; }
    QString MainDisp() const { return FMainDisp; }
    QString SubDisp() const { return FSubDisp; }

    void SetUSB(bool v) override;
    void SetBatt(int v) override;
    void SetHigh(bool v) override;
    void SetLow(bool v) override;
    void SetSetA(bool v) override;
    void SetPass(bool v) override;
    void SetBeepA(bool v) override;
    void SetFail(bool v) override;
    void SetComp(bool v) override;
    void SetM(bool v) override;
    void SetFTA(bool v) override;
    void SetStart(bool v) override;
    void SetHold(bool v) override;
    void SetBackLight(bool v) override;
    void SetOhm(bool v) override;
    void SetUnitA(TUnit v) override;
    void SetAuto(bool v) override;
    void SetLoadNo(bool v) override;
    void SetFull(bool v) override;
    void SetInd(bool v) override;
    void SetZero(bool v) override;
    void SetMainDisp(const QString& v) override;
    void SetSubDisp(const QString& v) override;
    void ToggleLinkActivity() override;

    // The transmit callback handed to the command manager.
    void SendFrame(const uint8_t* Buff, int Len);
    // Bytes received from the device link (its data-ready event).
    void OnDeviceReadyRead(const uint8_t* Data, uint32_t Length);

    // One decoded reading into the log (on OnReadingDecoded), unless "Repeat" says skip it.
    void AppendReading();

    // Connection
    void btnConnectClick();
    bool OpenLink();
    void CP21101_Connect(QObject* Sender);
    void CP21101_Disconnect(QObject* Sender);

    // Log tool bar
    void btnRecordNewClick();
    void btnRecordSaveClick();
    void DBToFiles(const QString& TargetFile);
    void btnRecordOpenClick();
    void AnyToCds(const QString& FileName);
    void btnRecordPrintClick();
    void btnRecordFlyClick();
    void btnGridZoomoutClick();

    // Beyond the log tool bar's own buttons: the trend window, CSV export and autosave.
    void btnTrendClick();
    TrendWindow* Trend() const; // the open trend window, if any
    void btnExportCsvClick();
    bool ExportCsv(const QString& TargetFile);
    // Journals every row logged from now on to TargetFile (.csv, or tab-separated text as Save
    // writes it); false, with a message, when it cannot be started.
    bool StartAutosave(const QString& TargetFile);
    void StopAutosave();
    bool Autosaving() const { return FAutosave != nullptr; }
    QString AutosaveFile() const;

    TReadingTable* cds1 = nullptr;
    TCommandManager* CommandManager() const { return FCommandManager.get(); }
    TPoller* Poller() const { return FPoller.get(); }
    TReplyAssembler* Assembler() const { return FAssembler.get(); }
    // Shown in the log tool bar while the connected meter does not answer.
    QLabel* MeterSilentLabel() const { return lblMeterSilent; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void FormDestroy();
    void createConnectionBar();
    void createKeyPanel();
    void createLcdPanel();
    void createLogArea();
    void layoutPanel1();
    void followRow(int row);
    // The trend window lives with whichever window holds the log: the detached log window is
    // modal and would otherwise block it.
    QWidget* trendHost();
    void moveTrendTo(QWidget* host);
    void cbAutosaveClick(bool checked);
    void autosaveRow(int row);

    QLabel* lcdLabel(const char* name, const QString& text, int x, int y);
    TPicture* lcdPicture(const char* name, const QString& icon, int x, int y, int w, int h);
    void setIndicator(bool& field, bool v, QWidget* control);

    void timerIntervalTimer();
    void timerInputDelayTimer();
    void btnCmdClick();
    // Whether a key press reaches the interval edit: typed digits and backspace only.
    bool edtRecIntervalKeyPress(const QKeyEvent* key);
    void edtRecIntervalChange();

    // Connection bar
    QWidget* Panel3 = nullptr;
    QPushButton* btnConnect = nullptr;
    // Everything below the connection bar
    QWidget* Panel1 = nullptr;
    QWidget* pnlCmd = nullptr;
    QWidget* Panel2 = nullptr;
    QWidget* pnlLcd = nullptr;
    QWidget* Panel4 = nullptr;
    // LCD panel
    QLabel* lcdUSB = nullptr;
    TPicture* lcdBat[4] = {};
    QLabel* lcdH = nullptr;
    QLabel* lcdLo = nullptr;
    QLabel* lcdSet = nullptr;
    QLabel* lcdPass = nullptr;
    TPicture* lcdBeep = nullptr;
    QLabel* lcdFail = nullptr;
    QLabel* lcdCOMp = nullptr;
    QLabel* lcdM = nullptr;
    QLabel* lcdFt = nullptr;
    QLabel* lcdStart = nullptr;
    QLabel* lcdHold = nullptr;
    TPicture* lcdBackLight = nullptr;
    QLabel* lcdOHM = nullptr;
    QLabel* lcdUnit = nullptr;
    QLabel* lcdAuto = nullptr;
    QLabel* lcdLoadNo = nullptr;
    QLabel* lcdFull = nullptr;
    QLabel* lcdInd = nullptr;
    QLabel* lcdZero = nullptr;
    TCEdit* lcdMDisp = nullptr;
    TCEdit* lcdSDisp = nullptr;
    TPicture* CONokN = nullptr;
    TPicture* CONok = nullptr;
    // Log area
    QWidget* ToolBar4 = nullptr;
    QCheckBox* cbRepeat = nullptr;
    QCheckBox* cbInterval = nullptr;
    TCEdit* edtRecInterval = nullptr;
    QToolButton* btnRecordNew = nullptr;
    QToolButton* btnRecordOpen = nullptr;
    QToolButton* btnRecordSave = nullptr;
    QToolButton* btnRecordPrint = nullptr;
    QToolButton* btnRecordFly = nullptr;
    QToolButton* btnGridZoomout = nullptr;
    QToolButton* btnTrend = nullptr;
    QToolButton* btnExportCsv = nullptr;
    QCheckBox* cbAutosave = nullptr;
    QLabel* lblMeterSilent = nullptr;
    QTableView* DBGrid1 = nullptr;
    // Timers
    QTimer* timerInterval = nullptr;
    QTimer* timerInputDelay = nullptr;

    std::unique_ptr<TDeviceSelector> DeviceSelector1;
    IDeviceLink* FLink = nullptr;
    std::unique_ptr<TReadingLog> FReadingLog;         // holds FOldValue
    std::unique_ptr<TCommandManager> FCommandManager; // queue and transmit thread
    std::unique_ptr<TPoller> FPoller;                 // FSendCommands and FCS
    std::unique_ptr<TReplyAssembler> FAssembler;      // FRecStr
    std::unique_ptr<TSilenceWatch> FSilence;          // polls the meter left unanswered
    std::unique_ptr<TRowJournal> FAutosave;           // only while autosave is on
    QPointer<TrendWindow> FTrendWindow;               // deletes itself when closed
    bool FAppending = false;                          // the panel's verdict belongs to the row being added

    bool FUSB = false;
    int FBatt = 0;
    bool FHigh = false;
    bool FLow = false;
    bool FSetA = false;
    bool FPass = false;
    bool FBeepA = false;
    bool FFail = false;
    bool FComp = false;
    bool FM = false;
    bool FFTA = false;
    bool FStart = false;
    bool FHold = false;
    bool FBackLight = false;
    bool FOhm = false;
    TUnit FUnitA = uNone;
    bool FAuto = false;
    bool FLoadNo = false;
    bool FFull = false;
    bool FInd = false;
    bool FZero = false;
    QString FMainDisp;
    QString FSubDisp;
};

} // namespace km
