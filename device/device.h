// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The device base shared by the two bridge classes, and its read thread.
//
// Open and Close are the base's: the sequence (bridge, read thread, state, event) is
// written once here, and a bridge fills in OpenBridge/CloseBridge/ReadData. What C++
// leaves to the concrete class (no dispatch to it from the base's constructor or
// destructor): its constructor calls Init() once at its end, ignoring the result, and its
// destructor calls Close(), so an open bridge is closed and OnClosed raised while the
// whole object still exists.

#include "devicetypes.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace km {

class Handoff;
class TDevice;
class TUSBPNPDetector;
class WorkerThread;

// The read loop of one open device.
class TReadThread {
public:
    TReadThread(Handoff& handoff, TDevice* device);
    ~TReadThread(); // stops and waits (serving hand-offs) if still running
    TReadThread(const TReadThread&) = delete;
    TReadThread& operator=(const TReadThread&) = delete;

    void Start();
    // Ask the loop to end after the read in progress; cuts a pause short.
    void Terminate();
    // Wait for the loop to end, serving its pending hand-off when called on the UI thread.
    void WaitFor();

    // After a ReadData that fails at once the loop waits this long before the next one,
    // so a device that is gone or not yet marked open does not make it spin.
    static constexpr int kIdlePauseMs = 5;

private:
    void Execute();
    void SyncReadyRead();
    bool Terminated();

    Handoff& FHandoff;
    TDevice* FDevice;
    std::unique_ptr<WorkerThread> FThread;
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FTerminated = false; // guarded by FMutex
};

class TDevice : public QObject {
    Q_OBJECT
public:
    // Sets up the detector for the HID class; see above about Init(). Read threads hand
    // their data to handoff's UI thread, which owns this object.
    TDevice(Handoff& handoff, uint16_t Vid, uint16_t Pid);
    ~TDevice() override;

    // Present interfaces with this object's VID/PID, in discovery order. Interfaces with the
    // pair that were refused for lack of permission are kept in DeniedDevices().
    virtual THIDDeviceInfoList GetDevices();
    virtual bool Init() = 0;
    // False when already open, when the bridge is held by another session (here or in
    // another km305) or does not open; otherwise the bridge is held for this object, the read
    // thread runs, Actived() holds and OnOpened has been raised.
    bool Open(const THIDDeviceInfo& dev);
    // Nothing when not open; otherwise the read thread ends before the bridge is closed and
    // let go, then OnClosed is raised.
    void Close();
    // Why the last Open could not hold its bridge (Held: someone else does); None when it
    // held it, whether or not the bridge then opened.
    hid::OpenError HoldError() const { return FHoldError; }
    virtual bool Write(const uint8_t* Data, int32_t Len) = 0;
    virtual bool SetConfig(uint32_t Baudrate, uint32_t ReadTimeout, uint32_t WriteTimeout) = 0;

    bool Actived() const { return FActived.load(); }
    THIDDeviceInfo ActiveDevice() const { return FActiveDevice; }
    uint16_t VID() const { return FVID; }
    uint16_t PID() const { return FPID; }
    const THIDDeviceInfoList& DeniedDevices() const { return FDeniedDevices; }

    TNotifyEvent OnOpened() const { return FOnOpened; }
    void SetOnOpened(TNotifyEvent e) { FOnOpened = std::move(e); }
    TNotifyEvent OnClosed() const { return FOnClosed; }
    void SetOnClosed(TNotifyEvent e) { FOnClosed = std::move(e); }
    TReadDataEvent OnReadyRead() const { return FOnReadyRead; }
    void SetOnReadyRead(TReadDataEvent e) { FOnReadyRead = std::move(e); }
    TDeviceInfoEvent OnArrived() const { return FOnArrived; }
    void SetOnArrived(TDeviceInfoEvent e) { FOnArrived = std::move(e); }
    TDeviceInfoEvent OnRemoved() const { return FOnRemoved; }
    void SetOnRemoved(TDeviceInfoEvent e) { FOnRemoved = std::move(e); }

protected:
    // Open the bridge at dev's path; false leaves nothing open.
    virtual bool OpenBridge(const THIDDeviceInfo& dev) = 0;
    // The path of the bridge OpenBridge would open for dev, which Open holds first; dev's own
    // path unless a bridge finds its device by another spelling.
    virtual QString BridgePath(const THIDDeviceInfo& dev) { return dev.DevicePath; }
    // Release what OpenBridge took. The read thread has ended.
    virtual void CloseBridge() = 0;
    // Fill FReadBuff (never more than it holds); true exactly when at least one byte came.
    // Blocks until bytes come (no idle wake-ups: the read thread costs nothing between
    // replies), WakeRead is called or the bridge fails; false at once while not open.
    virtual bool ReadData() = 0;
    // Cuts a ReadData in progress short (or the next one, when none is); called on the UI
    // thread when the read thread is asked to stop, so Close does not wait for a reply.
    virtual void WakeRead() {}
    virtual bool MatchDevice(const THIDDeviceInfo& dev);
    virtual bool AcceptArrived(const THIDDeviceInfo& dev);
    virtual bool IsActiveDevice(const THIDDeviceInfo& dev);

    void DoOpened();
    void DoClosed();
    void DoReadyRead(const uint8_t* Data, int32_t Len);
    void DoArrived(const THIDDeviceInfo& dev);
    void DoRemoved(const THIDDeviceInfo& dev);

    Handoff& FHandoff;
    TGUIDList FGUIDS;
    uint16_t FVID;
    uint16_t FPID;
    // Read by the read thread while the UI thread sets it, hence atomic.
    std::atomic<bool> FActived{false};
    THIDDeviceInfo FActiveDevice;
    // Written by ReadData on the read thread, read by OnReadyRead on the UI thread; the
    // hand-off keeps the two apart.
    TDataBuff FReadBuff;
    // The bridges of the last listing refused for lack of permission.
    THIDDeviceInfoList FDeniedDevices;

private:
    friend class TReadThread;
    void DeviceArrived(const THIDDeviceInfo& dev);
    void DeviceRemoved(const THIDDeviceInfo& dev);
    void StopReadThread();

    std::unique_ptr<TUSBPNPDetector> FUSBPNPDetector;
    std::unique_ptr<TReadThread> FReadThread;
    // Held from a successful Open to the Close, whichever way it comes (the call, removal,
    // destruction).
    std::unique_ptr<hid::Hold> FHold;
    hid::OpenError FHoldError = hid::OpenError::None;

    TNotifyEvent FOnOpened;
    TNotifyEvent FOnClosed;
    TReadDataEvent FOnReadyRead;
    TDeviceInfoEvent FOnArrived;
    TDeviceInfoEvent FOnRemoved;
};

} // namespace km
