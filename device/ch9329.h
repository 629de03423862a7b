// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The device object for a meter behind a WCH CH9329 bridge.

#include "ch9329api.h"
#include "device.h"

#include <atomic>

namespace km {

class TCH9329 : public TDevice {
public:
    static constexpr uint16_t kDefaultVID = 0x1A86;
    static constexpr uint16_t kDefaultPID = 0xE429;
    // Chunk size of the writes handed to the library.
    static constexpr int32_t kWriteChunk = 31;
    // The feature report length (Windows style, ID byte counted) that marks a CH9329.
    static constexpr uint16_t kFeatureReportByteLength = 65;

    explicit TCH9329(Handoff& handoff, uint16_t Vid = kDefaultVID, uint16_t Pid = kDefaultPID);
    ~TCH9329() override;

    THIDDeviceInfoList GetDevices() override;
    bool Init() override;
    bool Write(const uint8_t* Data, int32_t Len) override;
    bool SetConfig(uint32_t Baudrate, uint32_t ReadTimeout, uint32_t WriteTimeout) override;

    // The library handle, -1 when none.
    int Handle() const { return FDev.load(); }

protected:
    bool OpenBridge(const THIDDeviceInfo& dev) override;
    void CloseBridge() override;
    bool ReadData() override;
    void WakeRead() override;
    bool AcceptArrived(const THIDDeviceInfo& dev) override;

private:
    // Read by the read thread while the UI thread opens and closes.
    std::atomic<int> FDev{CH9329_INVALID_HANDLE};
};

} // namespace km
