// SPDX-License-Identifier: GPL-3.0-or-later
#include "hotplugdetector.h"

#include <QPointer>

#include <utility>

namespace km {

TUSBPNPDetector::TUSBPNPDetector(TGUIDList GUIDS, QObject* AOwner)
    : QObject(AOwner), FGUIDS(std::move(GUIDS)) {
    if (std::find(FGUIDS.begin(), FGUIDS.end(), GUID_DEVINTERFACE_HID) == FGUIDS.end()) return;
    hid::Backend& b = hid::backend();
    // Connections die with this object, so destruction ends the notifications.
    connect(&b, &hid::Backend::arrived, this,
            [this](const hid::InterfaceInfo& dev) { DeviceChange(kDeviceArrival, dev); });
    connect(&b, &hid::Backend::removed, this,
            [this](const hid::InterfaceInfo& dev) { DeviceChange(kDeviceRemoveComplete, dev); });
    // Other detectors share the monitor, so it is never stopped from here.
    FWatching = b.startMonitor();
}

TUSBPNPDetector::~TUSBPNPDetector() = default;

void TUSBPNPDetector::DeviceChange(uint32_t EventKind, const hid::InterfaceInfo& dev) {
    const TGUIDList guids = FGUIDS;
    for (const QUuid& guid : guids)
        if (!FindDevice(dev, guid, EventKind)) return;
}

bool TUSBPNPDetector::FindDevice(const hid::InterfaceInfo& dev, const QUuid& guid, uint32_t EventKind) {
    if (guid != GUID_DEVINTERFACE_HID) return true;
    QPointer<TUSBPNPDetector> self(this);
    THIDDeviceInfo info;
    info.DevicePath = dev.path;
    GetDeviceProperties(info, dev, EventKind);
    if (EventKind == kDeviceArrival) {
        // Like enumeration: an interface that cannot be opened for reading and writing
        // is not reported.
        if (!GetHIDInterfaceInfo(info, dev)) return true;
        DoArrived(info);
    } else {
        DoRemoved(info);
    }
    return !self.isNull();
}

void TUSBPNPDetector::DoArrived(const THIDDeviceInfo& info) {
    if (TDeviceInfoEvent e = FOnArrived) e(info);
}

void TUSBPNPDetector::DoRemoved(const THIDDeviceInfo& info) {
    if (TDeviceInfoEvent e = FOnRemoved) e(info);
}

} // namespace km
