// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Devices over the simulated HID seam: an interface record like a bridge's, a minimal
// concrete device, and a fixture that installs a fresh simulated backend per test.

#include "device.h"
#include "handoff.h"
#include "recordinghid.h"
#include "simbackend.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace km::test {

inline std::vector<uint8_t> ch9329Descriptor() {
    // Unnumbered 64-byte input, output and feature reports.
    return {0x06, 0xA0, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x09,
            0x01, 0x81, 0x02, 0x09, 0x02, 0x91, 0x02, 0x09, 0x03, 0xB1, 0x02, 0xC0};
}

inline km::hid::InterfaceInfo makeInfo(const QString& path, uint16_t vid, uint16_t pid,
                                       const QString& serial = {}) {
    km::hid::InterfaceInfo i;
    i.path = path;
    i.vendorId = vid;
    i.productId = pid;
    i.releaseNumber = 0x0100;
    i.manufacturer = QStringLiteral("WCH.CN");
    i.product = QStringLiteral("Meter Bridge");
    i.serialNumber = serial;
    i.interfaceNumber = 0;
    i.reportDescriptor = ch9329Descriptor();
    i.properties[QStringLiteral("HID_ID")] = QStringLiteral("0003:0000%1:0000%2")
                                                 .arg(vid, 4, 16, QLatin1Char('0'))
                                                 .arg(pid, 4, 16, QLatin1Char('0'))
                                                 .toUpper();
    i.properties[QStringLiteral("HID_PHYS")] = QStringLiteral("usb-0000:00:14.0-2/input0 ") + path;
    return i;
}

// A concrete device: reads input reports straight from the seam.
class TTestDevice : public km::TDevice {
public:
    TTestDevice(km::Handoff& handoff, uint16_t vid, uint16_t pid) : TDevice(handoff, vid, pid) { Init(); }
    ~TTestDevice() override { Close(); }

    bool Init() override {
        ++inits;
        return true;
    }
    bool OpenBridge(const km::THIDDeviceInfo& dev) override {
        if (failOpenBridge) return false;
        handle = km::hid::backend().open(dev.DevicePath);
        return handle != nullptr;
    }
    void CloseBridge() override { handle.reset(); }
    bool Write(const uint8_t* Data, int32_t Len) override {
        return FActived && handle && handle->write(Data, size_t(Len)) == Len;
    }
    bool SetConfig(uint32_t, uint32_t, uint32_t) override { return FActived; }

    // Runs on the read thread at the start of each read of an open device.
    std::function<void()> beforeRead;
    int inits = 0;
    bool failOpenBridge = false; // the bridge refuses to open (after the hold was taken)

protected:
    bool ReadData() override {
        if (!FActived) return false;
        if (beforeRead) beforeRead();
        const int n = handle->read(FReadBuff.Data, 64, 50);
        FReadBuff.Len = n > 0 ? uint32_t(n) : 0;
        return n > 0;
    }

private:
    std::unique_ptr<km::hid::Handle> handle;
};

class HidSeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        qRegisterMetaType<km::hid::InterfaceInfo>();
        sim = std::make_unique<km::hid::SimulatedBackend>();
        km::hid::setBackend(sim.get());
    }
    void TearDown() override {
        km::hid::setBackend(nullptr);
        sim.reset();
    }

    QString plug(const QString& path, uint16_t vid, uint16_t pid, std::shared_ptr<RecordingHid> h = nullptr) {
        return sim->plug(makeInfo(path, vid, pid), h ? h : std::make_shared<RecordingHid>());
    }
    // Unplug and let the removal event reach its handlers.
    void unplugAndDeliver(const QString& path) {
        QSignalSpy spy(sim.get(), &km::hid::Backend::removed);
        sim->unplug(path);
        ASSERT_TRUE(spy.wait(5000));
    }
    void plugAndDeliver(const km::hid::InterfaceInfo& info, std::shared_ptr<RecordingHid> h) {
        QSignalSpy spy(sim.get(), &km::hid::Backend::arrived);
        sim->plug(info, h);
        ASSERT_TRUE(spy.wait(5000));
    }

    km::Handoff handoff; // this thread serves the devices' read threads
    std::unique_ptr<km::hid::SimulatedBackend> sim;
};

} // namespace km::test
