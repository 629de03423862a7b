// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The simulated HID backend: an in-process registry of virtual devices.
// Tests and --simulate plug devices in and pull them out; chip emulators
// (sim/) implement VirtualDeviceHandler behind each one.

#include "hidseam.h"

#include <mutex>
#include <vector>

namespace km::hid {

// Sends one input report (device -> host) to every open handle of the device.
// For numbered reports the first byte is the report ID, as hidraw delivers it.
using InputSink = std::function<void(const std::vector<uint8_t>& report)>;

// What a virtual device does with the reports the host sends. Called on the
// thread doing the I/O; implementations guard their own state.
class VirtualDeviceHandler {
public:
    virtual ~VirtualDeviceHandler() = default;
    // Called once when plugged in; keep the sink to send input reports at any time.
    virtual void attach(InputSink sink) { (void)sink; }
    virtual void detach() {}
    // Interrupt OUT report exactly as the host wrote it (report ID or leading 0 first).
    // Return false to make the host's write fail.
    virtual bool onWrite(const uint8_t* data, size_t len) = 0;
    // buf[0] holds the requested report ID. Return bytes filled (incl. ID byte) or -1.
    virtual int onGetFeature(uint8_t* buf, size_t len) = 0;
    virtual bool onSendFeature(const uint8_t* data, size_t len) = 0;
    virtual void onOpen() {}
    virtual void onClose() {}
};

class SimulatedBackend : public Backend {
    Q_OBJECT
public:
    explicit SimulatedBackend(QObject* parent = nullptr);
    ~SimulatedBackend() override;

    std::vector<InterfaceInfo> enumerate() override;
    std::unique_ptr<Handle> open(const QString& path, OpenError* error = nullptr) override;
    // One hold per path at a time in this process (a virtual device has no node to lock);
    // with a node file set, its lock is taken too, as the real backend takes the node's.
    std::unique_ptr<Hold> hold(const QString& path, OpenError* error = nullptr) override;
    bool startMonitor() override;
    void stopMonitor() override;

    // Plug a virtual device in. An empty info.path gets "sim:hidrawN". Emits arrived()
    // (on the UI thread) when the monitor runs. Returns the path.
    QString plug(InterfaceInfo info, std::shared_ptr<VirtualDeviceHandler> handler);
    // Pull it out (any thread): open handles fail from now on (reads return -1), then
    // removed() is emitted on the thread that made the backend (while the monitor runs;
    // otherwise once reads on an open handle have kept failing).
    void unplug(const QString& path);
    // A file that stands in for the path's node when it is held (empty: none), so holds
    // exclude other processes as real ones do.
    void setNodeFile(const QString& path, const QString& file);
    // Make open() of this path fail with the given error (e.g. PermissionDenied).
    void setOpenError(const QString& path, OpenError error);
    // A bridge that holds OUT reports: writes wait until this is cleared, the device is
    // pulled out, or the system's 5 s limit passes (then they fail).
    void setWriteStall(const QString& path, bool stalled);
    // The time-outs writers have waited with for their reports to be taken since the last
    // call, in order (Handle::writeWaitBegins), so a test sees the bound without timing it.
    std::vector<int> takeWriteWaits(const QString& path);
    // Reads now waiting on the device (so a test knows a read is in progress).
    int readsWaiting(const QString& path);

private:
    // Emits removed() for a pulled device once, unless its path belongs to a newer one.
    void reportRemoval(const std::shared_ptr<void>& dev);
    // Queued for the backend's own thread; notices cross threads through our pump only.
    void notice(bool arrived, const InterfaceInfo& info);
    void noticeRemoval(const std::shared_ptr<void>& device);
    void deliverNotices();

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace km::hid
