// SPDX-License-Identifier: GPL-3.0-or-later
#include "ch9329.h"

namespace km {

TCH9329::TCH9329(Handoff& handoff, uint16_t Vid, uint16_t Pid) : TDevice(handoff, Vid, Pid) {
    FDev = CH9329_INVALID_HANDLE;
    Init();
}

TCH9329::~TCH9329() {
    Close();
}

THIDDeviceInfoList TCH9329::GetDevices() {
    // A chip in a composite work mode shows its keyboard and mouse under the same IDs; only
    // the data interface has the 65-byte feature report that arrival already asks for.
    THIDDeviceInfoList list;
    for (auto& dev : TDevice::GetDevices())
        if (AcceptArrived(dev)) list.push_back(dev);
    for (auto& dev : list)
        dev.Model = DMCH9329;
    THIDDeviceInfoList denied;
    for (const auto& dev : FDeniedDevices)
        if (AcceptArrived(dev)) denied.push_back(dev);
    FDeniedDevices = std::move(denied);
    return list;
}

bool TCH9329::Init() {
    return CH9329DllInt();
}

bool TCH9329::OpenBridge(const THIDDeviceInfo& dev) {
    const QByteArray path = dev.DevicePath.toLocal8Bit();
    FDev = CH9329OpenDevicePath(path.constData());
    return FDev != CH9329_INVALID_HANDLE;
}

void TCH9329::CloseBridge() {
    const int handle = FDev.exchange(CH9329_INVALID_HANDLE);
    if (handle != CH9329_INVALID_HANDLE) CH9329CloseDevice(handle);
}

bool TCH9329::ReadData() {
    const int handle = FDev;
    if (!FActived || handle == CH9329_INVALID_HANDLE) return false;
    // Each transfer gets an event of its own; a write may be in the library meanwhile.
    CH9329Event event(true);
    const bool ok = CH9329ReadDataUntilData(handle, FReadBuff.Data, &FReadBuff.Len, &event);
    return ok && FReadBuff.Len > 0;
}

void TCH9329::WakeRead() {
    const int handle = FDev;
    if (handle != CH9329_INVALID_HANDLE) CH9329CancelIo(handle);
}

bool TCH9329::Write(const uint8_t* Data, int32_t Len) {
    const int handle = FDev;
    if (!FActived || handle == CH9329_INVALID_HANDLE) return false;
    CH9329Event event(true);
    for (int32_t done = 0; done < Len;) {
        const int32_t n = std::min(Len - done, kWriteChunk);
        if (!CH9329WriteData(handle, Data + done, static_cast<uint32_t>(n), &event)) return false;
        done += n;
    }
    return true;
}

bool TCH9329::SetConfig(uint32_t Baudrate, uint32_t ReadTimeout, uint32_t WriteTimeout) {
    const int handle = FDev;
    if (!FActived || handle == CH9329_INVALID_HANDLE) return false;
    CH9329Cfg cfg;
    if (!CH9329GetCFG(handle, cfg.bytes.data())) return false;
    cfg.bytes[6] = uint8_t(Baudrate >> 24);
    cfg.bytes[7] = uint8_t(Baudrate >> 16);
    cfg.bytes[8] = uint8_t(Baudrate >> 8);
    cfg.bytes[9] = uint8_t(Baudrate);
    CH9329SetCFG(handle, cfg);
    CH9329SetTimeOut(ReadTimeout, WriteTimeout);
    return true;
}

bool TCH9329::AcceptArrived(const THIDDeviceInfo& dev) {
    return dev.FeatureReportByteLength == kFeatureReportByteLength;
}

} // namespace km
