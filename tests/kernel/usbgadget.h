// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A WCH CH9329 cable as a real USB device: a configfs gadget on the dummy_hcd UDC. The host
// side is what usbhid makes of a plugged cable (a USB parent in sysfs with its strings, serial
// and interface number, and a /dev/hidrawN); the gadget side, /dev/hidgN, is the chip's UART:
// the host's output reports go to a sim::VirtualMeter, and its replies come back as input
// reports framed as the chip frames them. Needs root, configfs, usb_f_hid and a dummy UDC.

#include "virtualmeter.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace km::test {

// Why no gadget can be made here, in one line; empty when one can.
QString gadgetUnavailable();

class Ch9329Gadget {
public:
    // What a cable of this kind tells about itself.
    static constexpr uint16_t kVendorId = 0x1A86, kProductId = 0xE429, kDevice = 0x3601;
    static constexpr const char* kManufacturer = "WCH";
    static constexpr const char* kProduct = "WCH UART TO KB-MS_V1.6";
    static constexpr int kReportLength = 64;

    explicit Ch9329Gadget(const QString& serial);
    // Unplugs and removes the whole configfs tree.
    ~Ch9329Gadget();
    Ch9329Gadget(const Ch9329Gadget&) = delete;
    Ch9329Gadget& operator=(const Ch9329Gadget&) = delete;

    // The chip's custom-HID data interface: vendor page 0xFFA0, no report IDs, 64-byte input,
    // output and feature reports.
    static const std::vector<uint8_t>& reportDescriptor();

    // Binds the gadget to the UDC (making its configfs tree the first time), starts the chip's
    // UART and returns once udev has handled the host's hidraw node. False, with *error, otherwise.
    bool plug(QString* error);
    // Stops the UART, unbinds the gadget and returns once udev has handled the node's removal.
    bool unplug(QString* error);

    QString serial() const { return m_serial; }
    // The host's node and its sysfs path while plugged.
    QString node() const { return m_node; }
    QString sysPath() const { return m_sysPath; }
    sim::VirtualMeter& meter() { return m_meter; }
    // Output reports the chip took from the host since it was made.
    uint64_t reportsFromHost() const { return m_fromHost.load(); }

private:
    bool create(QString* error);
    void removeTree();
    bool bind(bool on, QString* error);
    void startUart();
    void stopUart();
    void run();
    void queueForHost(const std::vector<uint8_t>& bytes);

    QString m_serial;
    QString m_dir; // the gadget's configfs directory
    bool m_created = false;
    bool m_bound = false;
    QString m_node, m_sysPath;

    sim::VirtualMeter m_meter;
    std::thread m_uart;
    int m_hidg = -1; // the gadget's end, open while plugged
    int m_wake = -1; // eventfd: the UART thread looks at m_stop and m_toHost
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::deque<uint8_t> m_toHost; // the meter's bytes not yet in an input report; guarded by m_mutex
    uint8_t m_inReport[kReportLength] = {};
    std::atomic<uint64_t> m_fromHost{0};
};

} // namespace km::test
