// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Arrival and removal detector: tells its owner when a HID interface comes or goes,
// described like a listed record. Rides on the HID seam's events, which arrive on the
// UI thread; handlers run there, synchronously, one event at a time.

#include "devicetypes.h"

#include <QObject>

namespace km {

class TUSBPNPDetector : public QObject {
    Q_OBJECT
public:
    // Starts watching at once (and starts the seam's monitor). Only the HID class can be
    // watched on Linux; other GUIDs are kept but never report anything.
    explicit TUSBPNPDetector(TGUIDList GUIDS, QObject* AOwner = nullptr);
    ~TUSBPNPDetector() override; // no notification after this starts

    TDeviceInfoEvent OnArrived() const { return FOnArrived; }
    void SetOnArrived(TDeviceInfoEvent e) { FOnArrived = std::move(e); }
    TDeviceInfoEvent OnRemoved() const { return FOnRemoved; }
    void SetOnRemoved(TDeviceInfoEvent e) { FOnRemoved = std::move(e); }

    // True when the system accepted the watch (false e.g. where netlink is refused).
    bool Watching() const { return FWatching; }

private:
    void DeviceChange(uint32_t EventKind, const hid::InterfaceInfo& dev);
    // Returns false when this detector was destroyed by the handler.
    bool FindDevice(const hid::InterfaceInfo& dev, const QUuid& guid, uint32_t EventKind);
    void DoArrived(const THIDDeviceInfo& info);
    void DoRemoved(const THIDDeviceInfo& info);

    TGUIDList FGUIDS;
    TDeviceInfoEvent FOnArrived;
    TDeviceInfoEvent FOnRemoved;
    bool FWatching = false;
};

} // namespace km
