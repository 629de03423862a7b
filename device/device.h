#pragma once
// The device base shared by the two bridge classes, and its read thread.
//
// Subclass duties (C++ cannot dispatch to a subclass from the base's constructor or
// destructor):
//  - the concrete class's constructor calls Init() once at its end, ignoring the result;
//  - the concrete class's destructor calls its own Close() first, so an open bridge is
//    closed and OnClosed raised before the base goes away.
// Open(dev) of a subclass: return false when Actived(); open the bridge; call
// TDevice::Open(dev) (false -> close the bridge, return false); set FActived; DoOpened().
// Close() of a subclass: return when !Actived(); call TDevice::Close() first (the read
// thread ends before the bridge goes away); close the bridge; clear FActived; DoClosed().

#include "devicetypes.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace km {

class TDevice;
class TUSBPNPDetector;
class WorkerThread;

// The read loop of one open device.
class TReadThread {
public:
    explicit TReadThread(TDevice* device);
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

    TDevice* FDevice;
    std::unique_ptr<WorkerThread> FThread;
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FTerminated = false; // guarded by FMutex
};

class TDevice : public QObject {
    Q_OBJECT
public:
    // Sets up the detector for the HID class; see the subclass duties above about Init().
    TDevice(uint16_t Vid, uint16_t Pid);
    ~TDevice() override;

    // Present interfaces with this object's VID/PID, in discovery order. Interfaces with the
    // pair that were refused for lack of permission are kept in DeniedDevices().
    virtual THIDDeviceInfoList GetDevices();
    virtual bool Init() = 0;
    virtual bool Open(const THIDDeviceInfo& dev);
    virtual void Close();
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

    // The detector, for tests and for knowing whether hot-plug is watched at all.
    TUSBPNPDetector* Detector() const { return FUSBPNPDetector.get(); }

protected:
    // Fill FReadBuff (never more than it holds); true exactly when at least one byte came.
    // Blocks at most about the bridge's read time-out; false at once while not open.
    virtual bool ReadData() = 0;
    virtual bool MatchDevice(const THIDDeviceInfo& dev);
    virtual bool AcceptArrived(const THIDDeviceInfo& dev);
    virtual bool IsActiveDevice(const THIDDeviceInfo& dev);

    void DoOpened();
    void DoClosed();
    void DoReadyRead(const uint8_t* Data, int32_t Len);
    void DoArrived(const THIDDeviceInfo& dev);
    void DoRemoved(const THIDDeviceInfo& dev);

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

    TNotifyEvent FOnOpened;
    TNotifyEvent FOnClosed;
    TReadDataEvent FOnReadyRead;
    TDeviceInfoEvent FOnArrived;
    TDeviceInfoEvent FOnRemoved;
};

} // namespace km
