// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window: connection bar, key panel, LCD panel and the reading log. Layout and
// forwarding: the meter session does the connecting, polling and logging, the LCD panel
// shows the session's panel state, the log extras hold trend, CSV export and autosave.

#include "devicetypes.h"
#include "logarea.h"
#include "logextras.h"
#include "metersession.h"
#include "panelproperties.h"

#include <QWidget>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class QAction;
class QCheckBox;
class QLabel;
class QKeyEvent;
class QPushButton;
class QTableView;
class QTimer;
class QToolButton;

namespace km {

class Handoff;
class IDeviceLink;
class TCEdit;
class TCommandManager;
class TDeviceSelector;
class TLcdPanel;
class TPoller;
class TReadingTable;
class TReplyAssembler;
class TVerdictColumn;

class TInspectPanel;
class HistoryView;
namespace history {
struct HistoryRow;
}

class TfrmMain : public QWidget, public TPanelProperties {
    Q_OBJECT
public:
    // handoff: the composition root's, made on this thread; it outlives the window.
    explicit TfrmMain(Handoff& handoff, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // The device link: the selector DeviceSelector1 unless another link is put in its place
    // (null: none, so every write fails and is ignored). Its events are bound to the session.
    void SetDeviceLink(IDeviceLink* link) { FSession->Bind(link); }
    IDeviceLink* DeviceLink() const { return FSession->Link(); }
    TDeviceSelector* DeviceSelector() const { return DeviceSelector1.get(); }
    MeterSession& Session() const { return *FSession; }
    // Shown in the log tool bar while the connected meter does not answer.
    QLabel* MeterSilentLabel() const { return Log.lblMeterSilent; }
    // The connection bar's line about the link: which bridge is connected, or when it was
    // disconnected or pulled out.
    QLabel* LinkStateLabel() const;
    // What the status line says now: the link's state, or for a while a note about a value
    // the user gave that was refused or corrected.
    QString StatusText() const;
    // The smallest size at which every control shows whole: the panel as designed, the log
    // tool bar with all it may show, and a few rows of the grid.
    QSize MinimumWindowSize() const;

    // The LCD panel's properties (USB() ... SubDisp(), SetUSB ... SetSubDisp): the session's panel
    // state, shown by the LCD panel (panelproperties.h).
    const TPanelState& Panel() const override { return FSession->Panel(); }

    // The transmit callback handed to the command manager.
    void SendFrame(const uint8_t* Buff, int Len) { FSession->SendFrame(Buff, Len); }
    // Bytes received from the device link (its data-ready event).
    void OnDeviceReadyRead(const uint8_t* Data, uint32_t Length) { FSession->ReceiveData(Data, Length); }

    // One decoded reading into the log (on OnReadingDecoded), unless "Repeat" says skip it.
    void AppendReading() { FSession->AppendReading(); }

    // Inspect mode (the Inspect button, Ctrl+I): one record per part on a verdict banner in the
    // log's place (app/inspectpanel); off: the log again, at its own pace.
    void SetInspecting(bool on);
    bool Inspecting() const;
    TInspectPanel* Inspect() const { return FInspect; }

    // The station database's History view (History..., Ctrl+H), made when first asked for.
    void ShowHistory();
    HistoryView* History() const { return FHistory; }
    // Rows of the History view after the table's own, as Open appends a log's.
    void OpenHistoryRows(std::span<const history::HistoryRow> rows);

    // Binds the window to the bridge at path (--device): Connection opens that bridge, with no
    // selection dialog, and the caption names it. Empty: the usual choice.
    void SetDevicePath(const QString& path);
    QString DevicePath() const;

    // Connection
    void btnConnectClick();
    bool OpenLink() { return FSession->Open(); }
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
    // Readings logged since the last Save or Clear that no file holds (Autosave off when they came).
    qsizetype UnsavedReadings() const { return FUnsavedReadings; }

    // Beyond the log tool bar's own buttons: the trend window, CSV export and autosave.
    void btnTrendClick() { FExtras->TrendClick(); }
    TrendWindow* Trend() const { return FExtras->Trend(); } // the open trend window, if any
    void btnExportCsvClick() { FExtras->ExportCsvClick(); }
    bool ExportCsv(const QString& TargetFile) { return FExtras->ExportCsv(TargetFile); }
    bool ExportXlsx(const QString& TargetFile) { return FExtras->ExportXlsx(TargetFile); }
    // Journals every row logged from now on to TargetFile (.csv, or tab-separated text as Save
    // writes it); false, with a message, when it cannot be started.
    bool StartAutosave(const QString& TargetFile) { return FExtras->StartAutosave(TargetFile); }
    void StopAutosave() { FExtras->StopAutosave(); }
    bool Autosaving() const { return FExtras->Autosaving(); }
    QString AutosaveFile() const { return FExtras->AutosaveFile(); }

    TReadingTable* cds1 = nullptr; // the session's table
    TCommandManager* CommandManager() const { return &FSession->CommandManager(); }
    TPoller* Poller() const { return &FSession->Poller(); }
    TReplyAssembler* Assembler() const { return &FSession->Assembler(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    IDisplayPanel& panelState() override { return FSession->Panel(); }
    void showPanel() override;

    void FormCreate();
    void wireGrid();
    void wireSession();
    void makeDeviceSelector();
    void FormDestroy();
    void createConnectionBar();
    void createLogArea();
    void layoutPanel1();
    void layoutConnectionBar();
    void createKeys();
    // Version, licence and notices (F1).
    void showAbout();
    // Tab visits the controls top to bottom, left to right; Shift+Tab the other way.
    void setTabOrders();
    bool saveLog(const QString& TargetFile);
    void updateCaption();
    void showLinkState(const QString& text, bool alert);
    // A note in the status line for kNoticeMs, then the link's state again.
    void showNotice(const QString& text);
    void applyStatus(const QString& text, bool alert);
    // The limits' verdict of the reading logged last, on the panel (none without limits).
    void showLimitsVerdict();
    void autosaveChanged(const QString& file, qsizetype rowsBefore);
    // "CP2110 SIM0002": the bridge's kind and serial, as a user tells two bridges apart.
    static QString BridgeName(const THIDDeviceInfo& info);
    // "KM305A v2.01", the caption before the bridge's name.
    static QString ProgramCaption();
    THIDDeviceInfo bridgeAt(const QString& path) const;

    Handoff& FHandoff;
    // Connection bar
    QWidget* Panel3 = nullptr;
    QPushButton* btnConnect = nullptr;
    StatusLabel* lblLinkState = nullptr;
    StatusLabel* lblAutosave = nullptr; // the file Autosave writes, while it does
    QAction* actConnect = nullptr;
    QAction* actQuit = nullptr;
    QAction* actAbout = nullptr;
    QPushButton* btnInspect = nullptr;
    QToolButton* btnHelp = nullptr;
    QAction* actInspect = nullptr;
    QToolButton* btnHistory = nullptr;
    QAction* actHistory = nullptr;
    HistoryView* FHistory = nullptr;   // a window of its own, a child of this one
    TInspectPanel* FInspect = nullptr; // in the log's place while inspecting
    // Everything below the connection bar
    QWidget* Panel1 = nullptr;
    QWidget* pnlCmd = nullptr;
    QWidget* Panel2 = nullptr;
    TLcdPanel* pnlLcd = nullptr;
    QWidget* Panel4 = nullptr;
    TLogArea Log;                  // tool bar and grid
    QTimer* timerNotice = nullptr; // ends a note in the status line
    QString FLinkText;             // the link's state, shown again after a note
    bool FLinkAlert = false;
    QString FConnectedText; // "CP2110 SIM0002 connected at 12:00:00"
    bool FFitted = false;   // placed on the screen once its frame is known
    // The grid's model: the table's columns, and the verdict while limits are set.
    TVerdictColumn* FGridModel = nullptr;
    qsizetype FLastLogged = -1; // the row of the reading the panel shows, once logged

    // Released in FormDestroy in this order: extras, session (closes the link), selector.
    std::unique_ptr<TDeviceSelector> DeviceSelector1;
    std::unique_ptr<MeterSession> FSession; // a child too, so its timer and table are found by name
    std::unique_ptr<TLogExtras> FExtras;
    qsizetype FUnsavedReadings = 0;
    // The bridge of the open link (kept after it closes, to say which one went).
    THIDDeviceInfo FLinkDevice;
    THIDDeviceInfo FBoundDevice; // the bridge --device names, as last listed
};

} // namespace km
