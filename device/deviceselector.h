// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The device selector: the device link the main window talks to. It lists the bridges
// of both kinds, lets the user choose when there is more than one, creates the matching
// device object and forwards to it. No widgets here: the choice goes through a chooser
// function that the application binds to the selection dialog.

#include "device.h"
#include "devicetypes.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace km {

// Lists the device paths of one model (the dialog's model index is a TDeviceModel).
using TDeviceLister = std::function<QStringList(int model)>;
// Shows the choice: the model list starts on initialModel and is enabled or not; the
// device list is filled through lister. Returns the chosen path, empty when cancelled.
using TDeviceChooser =
    std::function<QString(int initialModel, bool modelEnabled, const TDeviceLister& lister)>;

class TDeviceSelector : public QObject, public IDeviceLink {
    Q_OBJECT
public:
    static constexpr uint16_t kDefaultCH9329VID = 0x1A86;
    static constexpr uint16_t kDefaultCH9329PID = 0xE429;
    static constexpr uint16_t kDefaultCP2110VID = 0x10C4;
    static constexpr uint16_t kDefaultCP2110PID = 0xEA80;

    // The bridges it opens hand their data to handoff's UI thread, which owns the selector.
    explicit TDeviceSelector(Handoff& handoff, QObject* AOwner = nullptr);
    ~TDeviceSelector() override; // closes first

    // The present bridges of one model; DMVISA (or anything else) gives an empty list.
    THIDDeviceInfoList GetDevices(TDeviceModel DeviceModel);

    bool Open() override;
    void Close() override;
    bool Write(const uint8_t* Data, int32_t Len) override;
    bool SetConfig(uint32_t Baudrate, uint32_t ReadTimeout, uint32_t WriteTimeout) override;
    bool Actived() const override;
    THIDDeviceInfo ActiveDevice() const override;

    void SetOnOpened(TNotifyEvent e) override { FOnOpened = std::move(e); }
    void SetOnClosed(TNotifyEvent e) override { FOnClosed = std::move(e); }
    void SetOnReadyRead(TReadDataEvent e) override { FOnReadyRead = std::move(e); }
    void SetOnArrived(TDeviceInfoEvent e) override { FOnArrived = std::move(e); }
    void SetOnRemoved(TDeviceInfoEvent e) override { FOnRemoved = std::move(e); }
    TNotifyEvent OnOpened() const { return FOnOpened; }
    TNotifyEvent OnClosed() const { return FOnClosed; }
    TReadDataEvent OnReadyRead() const { return FOnReadyRead; }
    TDeviceInfoEvent OnArrived() const { return FOnArrived; }
    TDeviceInfoEvent OnRemoved() const { return FOnRemoved; }

    // Bridges seen during the last Open that could not be opened for lack of permission
    // (left out by discovery, or refused when the chosen one was opened).
    THIDDeviceInfoList DeniedDevices() const override { return FDenied; }
    TOpenFailure LastOpenFailure() const override { return FFailure; }
    // Whether another session (here or in another km305) holds the bridge at path now.
    static bool HeldElsewhere(const QString& path);

    // Asked when there is more than one candidate. Without one, the first candidate is
    // taken as if there were only one.
    void SetChooser(TDeviceChooser chooser) { FChooser = std::move(chooser); }
    // When set, Open takes the bridge with exactly this path (no chooser), or fails when it
    // is not present. For the command line's --device.
    void SetPreferredPath(const QString& path) { FPreferredPath = path; }
    QString PreferredPath() const { return FPreferredPath; }

    static QString Version() { return QStringLiteral("1.02"); }
    // The four identifiers are published read/write on the selector; the program keeps the defaults.
    uint16_t CH9329VID() const { return FCH9329VID; }
    void SetCH9329VID(uint16_t v) { FCH9329VID = v; }
    uint16_t CH9329PID() const { return FCH9329PID; }
    void SetCH9329PID(uint16_t v) { FCH9329PID = v; }
    uint16_t CP2110VID() const { return FCP2110VID; }
    void SetCP2110VID(uint16_t v) { FCP2110VID = v; }
    uint16_t CP2110PID() const { return FCP2110PID; }
    void SetCP2110PID(uint16_t v) { FCP2110PID = v; }

    // The device object held, or null (for tests and diagnostics).
    TDevice* Device() const { return FDevice.get(); }

private:
    THIDDeviceInfo ChooseDevice();
    void ReleaseDevice();
    // Handlers are wrapped so a device released from inside one of its own events is
    // destroyed only after that event has returned.
    template <typename Fn> auto Guarded(Fn handler);

    std::unique_ptr<TDevice> FDevice;
    std::vector<std::unique_ptr<TDevice>> FRetired;
    int FDispatchDepth = 0;

    TNotifyEvent FOnClosed;
    TDeviceInfoEvent FOnRemoved;
    TNotifyEvent FOnOpened;
    TReadDataEvent FOnReadyRead;
    TDeviceInfoEvent FOnArrived;
    uint16_t FCH9329PID = kDefaultCH9329PID;
    Handoff& FHandoff;
    uint16_t FCH9329VID = kDefaultCH9329VID;
    uint16_t FCP2110PID = kDefaultCP2110PID;
    uint16_t FCP2110VID = kDefaultCP2110VID;

    TDeviceChooser FChooser;
    QString FPreferredPath;
    THIDDeviceInfoList FDenied;
    TOpenFailure FFailure;
};

} // namespace km
