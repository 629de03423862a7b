// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A bridge chip made through /dev/uhid: the kernel gets a HID device with the chip's report
// descriptor, hid-generic binds it and udev announces a /dev/hidrawN node, as for a plugged
// chip. This side plays the chip from its maker's public documents (not from sim/): the
// CP2110's feature reports (AN434) and data reports whose ID is the byte count, or the
// CH9329's 64-byte custom-HID reports and its 64-byte feature report holding the parameter
// block of its serial protocol document. Behind the chip's UART sits a sim::VirtualMeter,
// which hears the host only when the UART runs at the meter's 19200 8N1.
//
// The chip's events run on a thread of its own (poll() on the uhid descriptor and an
// eventfd that stops it).

#include "virtualmeter.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct uhid_event; // linux/uhid.h

namespace km::test {

enum class UhidChip { CP2110, CH9329 };

// One request of the host, as the kernel handed it to the chip.
struct UhidRequest {
    enum class Kind { GetFeature, SetFeature, Output };
    Kind kind;
    // GetFeature: the chip's answer; SetFeature: the report as sent; Output: the report as
    // written (report ID first; a 0 in front for the CH9329, which numbers no reports).
    std::vector<uint8_t> bytes;
};

class UhidBridge {
public:
    static constexpr uint16_t kCp2110Vid = 0x10C4, kCp2110Pid = 0xEA80;
    static constexpr uint16_t kCh9329Vid = 0x1A86, kCh9329Pid = 0xE429;
    static constexpr uint8_t kCp2110Version = 0x01;

    struct Options {
        UhidChip chip = UhidChip::CP2110;
        QByteArray serial;     // the HID serial (uniq); tells our node from any other
        uint32_t uartBaud = 0; // CH9329: the speed its flash was programmed with (0: 19200)
    };

    // The CP2110's UART: on or off (0x41) and its line settings (0x50).
    struct Cp2110Uart {
        bool enabled = false;
        uint32_t baud = 0;
        uint8_t parity = 0, flowControl = 0, dataBits = 0, stopBits = 0;
    };

    // Whether /dev/uhid can make devices here; why not in *why.
    static bool available(QString* why);
    static std::vector<uint8_t> reportDescriptor(UhidChip chip);

    explicit UhidBridge(Options options);
    ~UhidBridge(); // unplugs the device if still there
    UhidBridge(const UhidBridge&) = delete;
    UhidBridge& operator=(const UhidBridge&) = delete;

    // Creates the device and waits for udev to announce its hidraw node (node()).
    bool plug(QString* error);
    // UHID_DESTROY, then waits for udev to announce the node's removal.
    bool unplug(QString* error);
    QString node() const { return m_node; }
    const Options& options() const { return m_options; }

    sim::VirtualMeter& meter() { return m_meter; }
    std::vector<UhidRequest> requests() const;
    Cp2110Uart cp2110Uart() const;
    // The CP2110's UART as another program left it (settings hold until the chip loses power).
    void leaveCp2110Uart(const Cp2110Uart& uart);
    // The 64 data bytes of the CH9329's feature report.
    std::vector<uint8_t> ch9329FeatureData() const;
    // Host bytes that never reached the meter as sent (UART off, or at settings other than its own).
    uint64_t garbledBytes() const;

    // Waits until done() holds, woken by each event the chip handles; false when limitMs
    // passed first (a guard against a hung run, not a measure).
    bool waitUntil(const std::function<bool()>& done, int limitMs);

private:
    struct Reply {
        int err = 0;
        std::vector<uint8_t> data;
    };

    void run();
    void handle(const ::uhid_event& ev);
    Reply getFeature(uint8_t id);               // under m_mutex
    int setFeature(const uint8_t* d, size_t n); // under m_mutex
    // UART bytes from the host's output report; empty when the report carries none.
    std::vector<uint8_t> uartBytesOf(const uint8_t* d, size_t n); // under m_mutex
    bool meterHears() const;                                      // under m_mutex
    void toHost(const std::vector<uint8_t>& bytes);               // event thread
    bool sendEvent(const ::uhid_event& ev);
    bool waitForUdev(bool add, QString* error);

    Options m_options;
    sim::VirtualMeter m_meter;
    int m_fd = -1;
    int m_stopFd = -1;
    std::thread m_thread;
    bool m_created = false;
    QString m_node;

    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_changed;
    std::vector<UhidRequest> m_requests;
    Cp2110Uart m_uart;
    std::vector<uint8_t> m_lastInput; // the CH9329 leaves stale bytes after the data
    uint64_t m_garbled = 0;
    uint64_t m_events = 0; // events handled; waitUntil wakes on each
};

} // namespace km::test
