// SPDX-License-Identifier: GPL-3.0-or-later
#include "enumerator.h"

namespace km {

THIDDeviceInfoList TEnumerator::GetDevices(const TGUIDList& GUIDS, THIDDeviceInfoList* denied) {
    THIDDeviceInfoList result;
    for (const QUuid& guid : GUIDS) {
        if (guid != GUID_DEVINTERFACE_HID) continue; // no other interface class has a counterpart here
        for (const hid::InterfaceInfo& dev : hid::backend().enumerate()) {
            THIDDeviceInfo info;
            GetDeviceProperties(info, dev, kDeviceArrival);
            hid::OpenError why = hid::OpenError::None;
            if (GetHIDInterfaceInfo(info, dev, &why))
                result.push_back(info);
            else if (denied && why == hid::OpenError::PermissionDenied) {
                // The descriptor needs no open, so a refused node still tells what it is.
                info.FeatureReportByteLength =
                    uint16_t(std::min(hid::featureReportByteLength(dev.reportDescriptor), 0xFFFF));
                denied->push_back(info);
            }
        }
    }
    return result;
}

} // namespace km
