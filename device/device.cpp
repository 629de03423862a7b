// SPDX-License-Identifier: GPL-3.0-or-later
#include "device.h"

#include "enumerator.h"
#include "handoff.h"
#include "hotplugdetector.h"

#include <QPointer>

#include <chrono>

namespace km {

// --- TReadThread ----------------------------------------------------------------------

TReadThread::TReadThread(Handoff& handoff, TDevice* device)
    : FHandoff(handoff), FDevice(device), FThread(std::make_unique<WorkerThread>(handoff, "read")) {}

// Terminate comes before WaitFor so the loop sees the flag and a blocked ReadData is woken; a join
// alone could wait for a reply that never comes.
TReadThread::~TReadThread() {
    Terminate();
    WaitFor();
}

void TReadThread::Start() {
    // The lambda captures this, so the thread has to be joined before this object goes; the
    // destructor does that.
    FThread->start([this] { Execute(); });
}

void TReadThread::Terminate() {
    {
        std::lock_guard lock(FMutex);
        // The flag is set under FMutex to pair with the predicate wait in Execute, so a notify
        // that falls between its check and its wait is not lost.
        FTerminated = true;
    }
    FWake.notify_all();
    // The flag and notify only end a pause between reads; this call also cuts short a ReadData
    // blocked on the device.
    FDevice->WakeRead();
}

void TReadThread::WaitFor() {
    // Serving hand-offs while joining lets a reader blocked in synchronize finish, so a join from
    // the UI thread does not deadlock with it.
    FThread->joinServing();
}

bool TReadThread::Terminated() {
    std::lock_guard lock(FMutex);
    return FTerminated;
}

void TReadThread::Execute() {
    using Clock = std::chrono::steady_clock;
    const auto pause = std::chrono::milliseconds(kIdlePauseMs);
    // The flag is checked once per turn, so a read in progress ends first, normally or through
    // WakeRead.
    while (!Terminated()) {
        const auto started = Clock::now();
        if (FDevice->ReadData()) {
            // synchronize runs the handler on the UI thread while this thread waits, so FReadBuff
            // is not refilled before the handler has used it.
            FHandoff.synchronize([this] { SyncReadyRead(); });
            continue;
        }
        // A read that failed at once (not open yet, device gone) would otherwise spin.
        if (Clock::now() - started < pause) {
            std::unique_lock lock(FMutex);
            // The wait is counted from the read's start: a read that failed after 2 ms waits 3 ms
            // more. Terminate ends it early through the predicate.
            FWake.wait_until(lock, started + pause, [this] { return FTerminated; });
        }
    }
}

void TReadThread::SyncReadyRead() {
    TDataBuff& b = FDevice->FReadBuff;
    // Len is clamped to the buffer's capacity, so a count larger than the buffer never makes the
    // handler read past Data.
    FDevice->DoReadyRead(b.Data, int32_t(std::min(b.Len, TDataBuff::kCapacity)));
}

// --- TDevice --------------------------------------------------------------------------

TDevice::TDevice(Handoff& handoff, uint16_t Vid, uint16_t Pid)
    : QObject(nullptr), FHandoff(handoff), FGUIDS{GUID_DEVINTERFACE_HID}, FVID(Vid), FPID(Pid) {
    FUSBPNPDetector = std::make_unique<TUSBPNPDetector>(FGUIDS, nullptr);
    FUSBPNPDetector->SetOnArrived([this](const THIDDeviceInfo& dev) { DeviceArrived(dev); });
    FUSBPNPDetector->SetOnRemoved([this](const THIDDeviceInfo& dev) { DeviceRemoved(dev); });
    FActiveDevice = THIDDeviceInfo();
    // Init() is called by the concrete class's constructor (see device.h).
}

TDevice::~TDevice() {
    // The concrete class has closed its bridge already; make sure no reader outlives us.
    StopReadThread();
    // The detector is released explicitly, while the object its callbacks capture is still whole.
    FUSBPNPDetector.reset();
}

THIDDeviceInfoList TDevice::GetDevices() {
    THIDDeviceInfoList denied;
    // Both lists are filtered by VID/PID, and FDeniedDevices is replaced on each listing rather
    // than added to.
    const THIDDeviceInfoList all = TEnumerator::GetDevices(FGUIDS, &denied);
    THIDDeviceInfoList result;
    for (const THIDDeviceInfo& dev : all)
        if (MatchDevice(dev)) result.push_back(dev);
    FDeniedDevices.clear();
    for (const THIDDeviceInfo& dev : denied)
        if (MatchDevice(dev)) FDeniedDevices.push_back(dev);
    return result;
}

bool TDevice::Open(const THIDDeviceInfo& dev) {
    Q_ASSERT(FHandoff.onUiThread());
    if (FActived) return false;
    // Held before the bridge opens, so nothing of ours touches a bridge another session
    // polls; a bridge that then fails to open lets it go again with `hold`.
    std::unique_ptr<hid::Hold> hold = hid::backend().hold(BridgePath(dev), &FHoldError);
    if (!hold) {
        // A refusal without a reason becomes Other, so HoldError reads None only when the hold
        // succeeded.
        if (FHoldError == hid::OpenError::None) FHoldError = hid::OpenError::Other;
        return false;
    }
    // On failure the local hold goes out of scope and the bridge is let go; FHoldError stays None,
    // so the caller asks the bridge layer why.
    if (!OpenBridge(dev)) return false;
    FHold = std::move(hold);
    FActiveDevice = dev;
    // Any leftover reader is stopped first, so this object never runs two.
    StopReadThread();
    FReadThread = std::make_unique<TReadThread>(FHandoff, this);
    FReadThread->Start();
    // Set only after the reader starts; until then its ReadData fails at once and the loop pauses,
    // as the header describes.
    FActived = true;
    DoOpened();
    return true;
}

void TDevice::Close() {
    Q_ASSERT(FHandoff.onUiThread());
    if (!FActived) return;
    // Shutdown order: the read thread ends before the bridge goes away.
    StopReadThread();
    CloseBridge();
    // The hold is released only after the bridge is closed, so no other session takes a bridge
    // that is still open here.
    FHold.reset();
    FActiveDevice = THIDDeviceInfo();
    FActived = false;
    DoClosed();
}

void TDevice::StopReadThread() {
    if (!FReadThread) return;
    // Ask, wake, wait (serving the reader's pending hand-off), then release.
    FReadThread->Terminate();
    FReadThread->WaitFor();
    FReadThread.reset();
}

bool TDevice::MatchDevice(const THIDDeviceInfo& dev) {
    return dev.VendorID == FVID && dev.ProductID == FPID;
}

bool TDevice::AcceptArrived(const THIDDeviceInfo& dev) {
    return MatchDevice(dev);
}

bool TDevice::IsActiveDevice(const THIDDeviceInfo& dev) {
    return dev.DevicePath == FActiveDevice.DevicePath;
}

void TDevice::DoOpened() {
    if (TNotifyEvent e = FOnOpened) e(this);
}

void TDevice::DoClosed() {
    if (TNotifyEvent e = FOnClosed) e(this);
}

void TDevice::DoReadyRead(const uint8_t* Data, int32_t Len) {
    // Zero or negative lengths raise nothing.
    if (Len <= 0) return;
    if (TReadDataEvent e = FOnReadyRead) e(Data, Len);
}

void TDevice::DoArrived(const THIDDeviceInfo& dev) {
    if (TDeviceInfoEvent e = FOnArrived) e(dev);
}

void TDevice::DoRemoved(const THIDDeviceInfo& dev) {
    if (TDeviceInfoEvent e = FOnRemoved) e(dev);
}

void TDevice::DeviceArrived(const THIDDeviceInfo& dev) {
    if (AcceptArrived(dev)) DoArrived(dev);
}

void TDevice::DeviceRemoved(const THIDDeviceInfo& dev) {
    if (!MatchDevice(dev)) return;
    // QPointer notices if a handler raised by Close destroys this object, so DoRemoved is then
    // skipped.
    QPointer<TDevice> self(this);
    // Only the open interface is closed; removal of another matching one only raises OnRemoved.
    if (FActived && IsActiveDevice(dev)) Close();
    if (self) DoRemoved(dev);
}

} // namespace km
