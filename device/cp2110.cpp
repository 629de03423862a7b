// SPDX-License-Identifier: GPL-3.0-or-later
#include "cp2110.h"

#include <cstring>

namespace km {

TCP2110::TCP2110(Handoff& handoff, uint16_t Vid, uint16_t Pid) : TDevice(handoff, Vid, Pid) {
    FDev = nullptr;
    Init();
}

TCP2110::~TCP2110() {
    Close();
}

THIDDeviceInfoList TCP2110::GetDevices() {
    THIDDeviceInfoList list = TDevice::GetDevices();
    for (auto& dev : list)
        dev.Model = DMCP2110;
    return list;
}

bool TCP2110::Init() {
    return true;
}

std::vector<uint32_t> TCP2110::MatchingIndices(const THIDDeviceInfo& dev, QStringList* paths) {
    std::vector<uint32_t> found;
    uint32_t count = 0;
    if (HidUart_GetNumDevices(&count, FVID, FPID) != HID_UART_SUCCESS) return found;
    // The library numbers devices its own way: find the index whose path is ours.
    // Both sides are upper-cased: Windows paths come upper-cased from discovery while
    // Linux keeps the node's own spelling; either way the same device matches.
    const QString wanted = AsciiUpper(dev.DevicePath);
    for (uint32_t index = 0; index < count; ++index) {
        char path[kPathBufferSize] = {};
        if (HidUart_GetString(index, FVID, FPID, path, HID_UART_GET_PATH_STR) != HID_UART_SUCCESS) continue;
        path[kPathBufferSize - 1] = '\0';
        const QString listed = QString::fromLocal8Bit(path);
        if (AsciiUpper(listed) != wanted) continue;
        found.push_back(index);
        if (paths) *paths << listed;
    }
    return found;
}

QString TCP2110::BridgePath(const THIDDeviceInfo& dev) {
    // The node's own spelling, which is what gets locked.
    QStringList paths;
    MatchingIndices(dev, &paths);
    return paths.isEmpty() ? dev.DevicePath : paths.front();
}

bool TCP2110::OpenBridge(const THIDDeviceInfo& dev) {
    HID_UART_DEVICE opened = nullptr;
    for (uint32_t index : MatchingIndices(dev)) {
        HID_UART_DEVICE candidate = nullptr;
        if (HidUart_Open(&candidate, index, FVID, FPID) == HID_UART_SUCCESS) {
            opened = candidate;
            break;
        }
    }
    if (!opened) return false;
    FDev = opened;
    return true;
}

void TCP2110::CloseBridge() {
    if (HID_UART_DEVICE dev = FDev.exchange(nullptr)) {
        HidUart_CancelIo(dev);
        HidUart_Close(dev);
    }
}

bool TCP2110::ReadData() {
    HID_UART_DEVICE dev = FDev;
    if (!FActived || !dev) return false;
    const HID_UART_STATUS status = HidUart_ReadUntilData(dev, FReadBuff.Data, kReadSize, &FReadBuff.Len);
    if (status != HID_UART_SUCCESS && status != HID_UART_READ_TIMED_OUT) return false;
    return FReadBuff.Len > 0;
}

void TCP2110::WakeRead() {
    if (HID_UART_DEVICE dev = FDev) HidUart_CancelIo(dev);
}

bool TCP2110::Write(const uint8_t* Data, int32_t Len) {
    HID_UART_DEVICE dev = FDev;
    if (!FActived || !dev) return false;
    if (Len <= 0) return false;
    uint32_t written = 0;
    return HidUart_Write(dev, Data, static_cast<uint32_t>(Len), &written) == HID_UART_SUCCESS;
}

bool TCP2110::SetConfig(uint32_t Baudrate, uint32_t ReadTimeout, uint32_t WriteTimeout) {
    HID_UART_DEVICE dev = FDev;
    if (!FActived || !dev) return false;
    // The whole line, not only the speed: the chip keeps what another program set until it
    // loses power, and at 7E1 or with RTS/CTS the meter hears nothing.
    if (HidUart_SetUartConfig(dev, Baudrate, kMeterDataBits, kMeterParity, kMeterStopBits,
                              kMeterFlowControl) != HID_UART_SUCCESS)
        return false;
    return HidUart_SetTimeouts(dev, ReadTimeout, WriteTimeout) == HID_UART_SUCCESS;
}

} // namespace km
