// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's connection bar: the session's news, the bridge chosen or bound, the
// caption and the status line.
#include "mainwindow.h"

#include "bridgeprobe.h"
#include "deviceselectdialog.h"
#include "deviceselector.h"
#include "lcdpanel.h"
#include "logextras.h"
#include "messagedialog.h"
#include "metersession.h"
#include "station.h"

#include <QHash>
#include <QPushButton>
#include <QTime>
#include <QTimer>

namespace km {

// A fixed text of the program, whatever the build's version (--version and the package carry that).
QString TfrmMain::ProgramCaption() {
    return QString::asprintf("%s v%s", "KM305A", "2.01");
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
    connect(FSession.get(), &MeterSession::readingLogged, Log.DBGrid1, &TLogGrid::rowLogged);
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

} // namespace km
