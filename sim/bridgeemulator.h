// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the CP2110 and CH9329 emulators share: a virtual UART to a virtual meter and the
// sink through which input reports reach the host.

#include "simbackend.h"
#include "virtualmeter.h"
#include "virtualuart.h"

#include <memory>
#include <mutex>

namespace km::sim {

class BridgeEmulator : public hid::VirtualDeviceHandler {
public:
    // The meter's UART runs at 19200 baud, 8N1.
    static constexpr uint32_t kMeterBaud = 19200;
    static constexpr int kFraming8N1 = 0;

    ~BridgeEmulator() override;

    void attach(hid::InputSink sink) override;
    void detach() override;

    VirtualMeter& meter() const { return *m_meter; }
    std::shared_ptr<VirtualMeter> meterPtr() const { return m_meter; }
    VirtualUart& uart() { return m_uart; }
    // Input reports sent to the host so far.
    uint64_t reportsSent() const;

protected:
    BridgeEmulator(std::shared_ptr<VirtualMeter> meter, uint32_t seed);
    // Called by the subclass's constructor once it can take bytes.
    void connect();
    // Bytes that reached the chip from the meter; the subclass packs them into reports.
    virtual void fromUart(const std::vector<uint8_t>& bytes) = 0;
    // Sends one input report; false when nobody is attached.
    bool sendReport(const std::vector<uint8_t>& report);

private:
    std::shared_ptr<VirtualMeter> m_meter;
    mutable std::mutex m_sinkMutex;
    hid::InputSink m_sink;
    uint64_t m_reports = 0;
    VirtualUart m_uart; // last: its worker calls into the members above
};

class CP2110Emulator : public BridgeEmulator {
public:
    static constexpr uint8_t kPartNumber = 0x0A;
    static constexpr uint8_t kDeviceVersion = 0x01;

    explicit CP2110Emulator(std::shared_ptr<VirtualMeter> meter, uint32_t seed = 1);
    ~CP2110Emulator() override;

    bool onWrite(const uint8_t* data, size_t len) override;
    int onGetFeature(uint8_t* buf, size_t len) override;
    bool onSendFeature(const uint8_t* data, size_t len) override;

    struct Config {
        bool uartEnabled = false; // off after power-up
        uint32_t baud = 115200;
        uint8_t parity = 0, flowControl = 0, dataBits = 3, stopBits = 0;
    };
    Config config() const;
    // The settings another program left in the chip (the UART's framing follows them).
    void setConfig(const Config& config);

protected:
    void fromUart(const std::vector<uint8_t>& bytes) override;

private:
    void applyLine(); // under m_mutex
    mutable std::mutex m_mutex;
    Config m_config;
};

class CH9329Emulator : public BridgeEmulator {
public:
    // programmedBaud: the speed the chip's flash was set to by the meter's maker.
    explicit CH9329Emulator(std::shared_ptr<VirtualMeter> meter, uint32_t seed = 1,
                            uint32_t programmedBaud = kMeterBaud, uint16_t vid = 0x1A86,
                            uint16_t pid = 0xE429);
    ~CH9329Emulator() override;

    bool onWrite(const uint8_t* data, size_t len) override;
    int onGetFeature(uint8_t* buf, size_t len) override;
    bool onSendFeature(const uint8_t* data, size_t len) override;

    // Set Feature requests received (each one would have reprogrammed the chip).
    uint64_t featureWrites() const;
    // The 64-byte feature report: the chip's parameter block (work mode 3, transparent
    // serial mode, baud big-endian at 3..6, VID/PID little-endian at 11..14), zero-padded.
    std::vector<uint8_t> parameterBlock() const;

protected:
    void fromUart(const std::vector<uint8_t>& bytes) override;

private:
    uint32_t m_baud;
    uint16_t m_vid, m_pid;
    std::atomic<uint64_t> m_featureWrites{0};
};

} // namespace km::sim
