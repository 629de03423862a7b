// SPDX-License-Identifier: GPL-3.0-or-later
#include "bridgeemulator.h"

#include <algorithm>

namespace km::sim {

namespace {
constexpr size_t kMaxData = 63;
// Pauses on the meter's line after which the chips hand what they have to USB.
constexpr auto kCP2110Gap = std::chrono::microseconds(1000);
constexpr auto kCH9329Gap = std::chrono::microseconds(2000);
} // namespace

// ---------------------------------------------------------------- shared part

BridgeEmulator::BridgeEmulator(std::shared_ptr<VirtualMeter> meter, uint32_t seed)
    : m_meter(meter ? std::move(meter) : std::make_shared<VirtualMeter>(seed)), m_uart(seed) {
    m_uart.setLine(VirtualUart::End::Meter, kMeterBaud, kFraming8N1);
}

BridgeEmulator::~BridgeEmulator() {
    // Nothing may run on the line's thread once the parts it calls start going away.
    m_uart.stop();
    m_meter->setOutput(nullptr);
}

void BridgeEmulator::connect() {
    m_uart.setReceiver(VirtualUart::End::Meter, [this](const std::vector<uint8_t>& bytes) {
        m_meter->receive(bytes.data(), bytes.size());
    });
    m_uart.setReceiver(VirtualUart::End::Host,
                       [this](const std::vector<uint8_t>& bytes) { fromUart(bytes); });
    m_meter->setOutput([this](const std::vector<uint8_t>& bytes, std::chrono::microseconds gap) {
        m_uart.send(VirtualUart::End::Meter, bytes, gap);
    });
}

void BridgeEmulator::attach(hid::InputSink sink) {
    std::lock_guard lock(m_sinkMutex);
    m_sink = std::move(sink);
}

void BridgeEmulator::detach() {
    std::lock_guard lock(m_sinkMutex);
    m_sink = nullptr;
}

bool BridgeEmulator::sendReport(const std::vector<uint8_t>& report) {
    std::lock_guard lock(m_sinkMutex);
    if (!m_sink) return false;
    m_sink(report);
    ++m_reports;
    return true;
}

uint64_t BridgeEmulator::reportsSent() const {
    std::lock_guard lock(m_sinkMutex);
    return m_reports;
}

// ---------------------------------------------------------------- CP2110

CP2110Emulator::CP2110Emulator(std::shared_ptr<VirtualMeter> meter, uint32_t seed)
    : BridgeEmulator(std::move(meter), seed) {
    uart().setPacketing(VirtualUart::End::Host, kCP2110Gap, kMaxData);
    {
        std::lock_guard lock(m_mutex);
        applyLine();
    }
    connect();
}

CP2110Emulator::~CP2110Emulator() {
    uart().stop();
}

CP2110Emulator::Config CP2110Emulator::config() const {
    std::lock_guard lock(m_mutex);
    return m_config;
}

void CP2110Emulator::setConfig(const Config& config) {
    std::lock_guard lock(m_mutex);
    m_config = config;
    applyLine();
}

void CP2110Emulator::applyLine() {
    // The meter talks 8 data bits, no parity, one stop bit and drives no CTS line: other framing
    // garbles, and RTS/CTS may hold the chip's output; either way the meter hears no frame.
    const bool is8N1 =
        m_config.dataBits == 3 && m_config.parity == 0 && m_config.stopBits == 0 && m_config.flowControl == 0;
    uart().setLine(VirtualUart::End::Host, m_config.baud, is8N1 ? kFraming8N1 : 1);
}

bool CP2110Emulator::onWrite(const uint8_t* data, size_t len) {
    if (meter().takeWriteFailure()) return false;
    if (len < 2) return false;
    const size_t n = data[0];
    if (n < 1 || n > kMaxData || n > len - 1) return false; // not a data report
    std::lock_guard lock(m_mutex);
    if (m_config.uartEnabled) uart().send(VirtualUart::End::Host, data + 1, n);
    return true;
}

int CP2110Emulator::onGetFeature(uint8_t* buf, size_t len) {
    std::vector<uint8_t> report;
    {
        std::lock_guard lock(m_mutex);
        switch (buf[0]) {
        case 0x41:
            report = {0x41, uint8_t(m_config.uartEnabled ? 1 : 0)};
            break;
        case 0x42: // FIFO counts and errors: nothing waits in our FIFOs
            report = {0x42, 0, 0, 0, 0, 0, 0};
            break;
        case 0x44: // GPIO latch, big-endian: every pin high, as after reset
            report = {0x44, 0xFF, 0xFF};
            break;
        case 0x46:
            report = {0x46, kPartNumber, kDeviceVersion};
            break;
        case 0x47: // lock byte: every field still programmable
            report = {0x47, 0xFF, 0xFF};
            break;
        case 0x50:
            report = {0x50,
                      uint8_t(m_config.baud >> 24),
                      uint8_t(m_config.baud >> 16),
                      uint8_t(m_config.baud >> 8),
                      uint8_t(m_config.baud),
                      m_config.parity,
                      m_config.flowControl,
                      m_config.dataBits,
                      m_config.stopBits};
            break;
        default:
            return -1; // the chip stalls an unknown Get
        }
    }
    if (len < report.size()) return -1;
    std::copy(report.begin(), report.end(), buf);
    return int(report.size());
}

bool CP2110Emulator::onSendFeature(const uint8_t* data, size_t len) {
    if (len < 2) return false;
    std::lock_guard lock(m_mutex);
    switch (data[0]) {
    case 0x41:
        if (data[1] > 1) return false;
        m_config.uartEnabled = data[1] == 1;
        return true;
    case 0x43:
        if (data[1] < 1 || data[1] > 3) return false;
        if (data[1] & 0x01) uart().purge(VirtualUart::End::Meter);
        if (data[1] & 0x02) uart().purge(VirtualUart::End::Host);
        return true;
    case 0x45: // GPIO: no pin of the meter's cable is wired
    case 0x51: // line break: the meter ignores it
    case 0x52:
        return true;
    case 0x50: {
        if (len < 9) return false;
        const uint32_t baud =
            (uint32_t(data[1]) << 24) | (uint32_t(data[2]) << 16) | (uint32_t(data[3]) << 8) | data[4];
        if (baud < 300 || baud > 1000000 || data[5] > 4 || data[6] > 1 || data[7] > 3 || data[8] > 1)
            return false;
        m_config.baud = baud;
        m_config.parity = data[5];
        m_config.flowControl = data[6];
        m_config.dataBits = data[7];
        m_config.stopBits = data[8];
        applyLine();
        return true;
    }
    default:
        return false;
    }
}

void CP2110Emulator::fromUart(const std::vector<uint8_t>& bytes) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_config.uartEnabled) return; // a disabled UART receives nothing
    }
    for (size_t from = 0; from < bytes.size(); from += kMaxData) {
        const size_t n = std::min(kMaxData, bytes.size() - from);
        std::vector<uint8_t> report(n + 1);
        report[0] = uint8_t(n);
        std::copy_n(bytes.begin() + from, n, report.begin() + 1);
        sendReport(report);
    }
}

// ---------------------------------------------------------------- CH9329

CH9329Emulator::CH9329Emulator(std::shared_ptr<VirtualMeter> meter, uint32_t seed, uint32_t programmedBaud,
                               uint16_t vid, uint16_t pid)
    : BridgeEmulator(std::move(meter), seed), m_baud(programmedBaud), m_vid(vid), m_pid(pid) {
    uart().setPacketing(VirtualUart::End::Host, kCH9329Gap, kMaxData);
    uart().setLine(VirtualUart::End::Host, m_baud, kFraming8N1);
    connect();
}

CH9329Emulator::~CH9329Emulator() {
    uart().stop();
}

bool CH9329Emulator::onWrite(const uint8_t* data, size_t len) {
    if (meter().takeWriteFailure()) return false;
    // Unnumbered: the host's leading 0 comes first, then [L][data].
    if (len < 2 || data[0] != 0x00) return false;
    const size_t n = data[1];
    if (n == 0 || n > kMaxData || n > len - 2) return true; // the chip ignores a bad length
    uart().send(VirtualUart::End::Host, data + 2, n);
    return true;
}

std::vector<uint8_t> CH9329Emulator::parameterBlock() const {
    std::vector<uint8_t> block(64, 0);
    block[0] = 0x03; // custom HID only
    block[1] = 0x02; // transparent serial mode
    block[2] = 0x00;
    block[3] = uint8_t(m_baud >> 24);
    block[4] = uint8_t(m_baud >> 16);
    block[5] = uint8_t(m_baud >> 8);
    block[6] = uint8_t(m_baud);
    block[10] = 0x03; // packet interval, ms
    block[11] = uint8_t(m_vid);
    block[12] = uint8_t(m_vid >> 8);
    block[13] = uint8_t(m_pid);
    block[14] = uint8_t(m_pid >> 8);
    return block;
}

int CH9329Emulator::onGetFeature(uint8_t* buf, size_t len) {
    if (buf[0] != 0x00 || len < 65) return -1;
    const auto block = parameterBlock();
    std::copy(block.begin(), block.end(), buf + 1);
    return 65;
}

bool CH9329Emulator::onSendFeature(const uint8_t*, size_t) {
    ++m_featureWrites;
    return false;
}

uint64_t CH9329Emulator::featureWrites() const {
    return m_featureWrites.load();
}

void CH9329Emulator::fromUart(const std::vector<uint8_t>& bytes) {
    for (size_t from = 0; from < bytes.size(); from += kMaxData) {
        const size_t n = std::min(kMaxData, bytes.size() - from);
        std::vector<uint8_t> report(64, 0);
        report[0] = uint8_t(n);
        std::copy_n(bytes.begin() + from, n, report.begin() + 1);
        sendReport(report);
    }
}

} // namespace km::sim
