// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The device object for a meter behind a Silicon Labs CP2110 bridge.

#include "cp2110api.h"
#include "device.h"

#include <QStringList>

#include <atomic>
#include <vector>

namespace km {

class TCP2110 : public TDevice {
public:
    static constexpr uint16_t kDefaultVID = 0x10C4;
    static constexpr uint16_t kDefaultPID = 0xEA80;
    static constexpr uint32_t kReadSize = 1024;
    static constexpr size_t kPathBufferSize = 261;
    // The meter's line besides its speed: 8 data bits, no parity, 1 stop bit, no flow control.
    static constexpr uint8_t kMeterDataBits = HID_UART_EIGHT_DATA_BITS;
    static constexpr uint8_t kMeterParity = HID_UART_NO_PARITY;
    static constexpr uint8_t kMeterStopBits = HID_UART_SHORT_STOP_BIT;
    static constexpr uint8_t kMeterFlowControl = HID_UART_NO_FLOW_CONTROL;

    explicit TCP2110(Handoff& handoff, uint16_t Vid = kDefaultVID, uint16_t Pid = kDefaultPID);
    ~TCP2110() override;

    THIDDeviceInfoList GetDevices() override;
    bool Init() override;
    bool Write(const uint8_t* Data, int32_t Len) override;
    // Sets Baudrate with the meter's 8N1 and no flow control, whatever the chip held, then the
    // time-outs.
    bool SetConfig(uint32_t Baudrate, uint32_t ReadTimeout, uint32_t WriteTimeout) override;

    // The library's device reference, null when none.
    HID_UART_DEVICE Device() const { return FDev.load(); }

protected:
    QString BridgePath(const THIDDeviceInfo& dev) override;
    bool OpenBridge(const THIDDeviceInfo& dev) override;
    void CloseBridge() override;
    bool ReadData() override;
    void WakeRead() override;

private:
    // The library's indices of the devices whose path matches dev's, in its order.
    std::vector<uint32_t> MatchingIndices(const THIDDeviceInfo& dev, QStringList* paths = nullptr);
    // Read by the read thread while the UI thread opens and closes.
    std::atomic<HID_UART_DEVICE> FDev{nullptr};
};

} // namespace km
