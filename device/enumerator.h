// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Discovery: the HID interfaces present now, one record each, in the system's order.

#include "devicetypes.h"

namespace km {

class TEnumerator {
public:
    // One record per present interface of each listed class (listed twice if a class is
    // given twice). Interfaces that cannot be opened for reading and writing are left out;
    // those refused for lack of permission are added to *denied (with IDs and
    // the feature report length, no strings).
    static THIDDeviceInfoList GetDevices(const TGUIDList& GUIDS, THIDDeviceInfoList* denied = nullptr);
};

} // namespace km
