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

    explicit TCP2110(Handoff& handoff, uint16_t Vid = kDefaultVID, uint16_t Pid = kDefaultPID);
    ~TCP2110() override;

    THIDDeviceInfoList GetDevices() override;
    bool Init() override;
    bool Write(const uint8_t* Data, int32_t Len) override;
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
