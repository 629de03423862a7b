// SPDX-License-Identifier: GPL-3.0-or-later
#include "cp2110api.h"

#include "timedwriter.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kMaxDataPerReport = 63;
constexpr size_t kReportSize = 64;
constexpr uint8_t kPartNumberCP2110 = 0x0A;

constexpr uint8_t kUartEnable = 0x41;
constexpr uint8_t kPurgeFifos = 0x43;
constexpr uint8_t kVersion = 0x46;
constexpr uint8_t kUartConfig = 0x50;
constexpr size_t kUartConfigSize = 9;

thread_local km::hid::OpenError tLastOpenError = km::hid::OpenError::None;

std::vector<km::hid::InterfaceInfo> matching(uint16_t vid, uint16_t pid) {
    std::vector<km::hid::InterfaceInfo> out;
    for (auto& info : km::hid::backend().enumerate()) {
        if ((vid != 0 && info.vendorId != vid) || (pid != 0 && info.productId != pid)) continue;
        // One entry per top-level collection: a device is counted once.
        bool seen = std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.path == info.path; });
        if (!seen) out.push_back(std::move(info));
    }
    return out;
}

} // namespace

struct HidUartDevice {
    explicit HidUartDevice(std::unique_ptr<km::hid::Handle> h) : handle(std::move(h)), writer(handle) {}
    std::shared_ptr<km::hid::Handle> handle;
    km::TimedWriter writer;

    std::mutex mutex; // guards everything below
    std::condition_variable cancelCv;
    uint64_t cancelGeneration = 0;
    uint64_t cancelSeen = 0; // the last cancel a read has honoured; a later one ends the next read
    std::deque<uint8_t> rx;  // bytes received beyond what a read asked for
    uint32_t readTimeoutMs = HID_UART_DEFAULT_READ_TIMEOUT_MS;
    uint32_t writeTimeoutMs = HID_UART_DEFAULT_WRITE_TIMEOUT_MS;

    std::mutex writeMutex; // one write at a time; reads go on in parallel

    bool setFeature(std::initializer_list<uint8_t> bytes) {
        std::vector<uint8_t> buf(bytes);
        return handle->sendFeature(buf.data(), buf.size()) >= 0;
    }
};

km::hid::OpenError HidUart_LastOpenError() {
    return tLastOpenError;
}

HID_UART_STATUS HidUart_GetNumDevices(uint32_t* numDevices, uint16_t vid, uint16_t pid) {
    if (!numDevices) return HID_UART_INVALID_PARAMETER;
    *numDevices = static_cast<uint32_t>(matching(vid, pid).size());
    return HID_UART_SUCCESS;
}

HID_UART_STATUS HidUart_GetString(uint32_t deviceNum, uint16_t vid, uint16_t pid, char* deviceString,
                                  uint32_t options) {
    if (!deviceString || options < HID_UART_GET_VID_STR || options > HID_UART_GET_PRODUCT_STR)
        return HID_UART_INVALID_PARAMETER;
    const auto list = matching(vid, pid);
    if (deviceNum >= list.size()) return HID_UART_DEVICE_NOT_FOUND;
    const auto& info = list[deviceNum];
    QByteArray text;
    switch (options) {
    case HID_UART_GET_VID_STR:
        text = QByteArray::number(info.vendorId, 16).rightJustified(4, '0');
        break;
    case HID_UART_GET_PID_STR:
        text = QByteArray::number(info.productId, 16).rightJustified(4, '0');
        break;
    case HID_UART_GET_PATH_STR:
        text = info.path.toLocal8Bit();
        break;
    case HID_UART_GET_SERIAL_STR:
        text = info.serialNumber.toLocal8Bit();
        break;
    case HID_UART_GET_MANUFACTURER_STR:
        text = info.manufacturer.toLocal8Bit();
        break;
    default:
        text = info.product.toLocal8Bit();
        break;
    }
    const size_t n = std::min<size_t>(text.size(), HID_UART_DEVICE_STRLEN - 1);
    std::memcpy(deviceString, text.constData(), n);
    deviceString[n] = '\0';
    return HID_UART_SUCCESS;
}

HID_UART_STATUS HidUart_Open(HID_UART_DEVICE* device, uint32_t deviceNum, uint16_t vid, uint16_t pid) {
    tLastOpenError = km::hid::OpenError::None;
    if (!device) return HID_UART_INVALID_PARAMETER;
    *device = nullptr;
    const auto list = matching(vid, pid);
    if (deviceNum >= list.size()) {
        tLastOpenError = km::hid::OpenError::NotFound;
        return HID_UART_DEVICE_NOT_FOUND;
    }
    km::hid::OpenError why = km::hid::OpenError::None;
    auto handle = km::hid::backend().open(list[deviceNum].path, &why);
    if (!handle) {
        tLastOpenError = why == km::hid::OpenError::None ? km::hid::OpenError::Other : why;
        switch (tLastOpenError) {
        case km::hid::OpenError::NotFound:
            return HID_UART_DEVICE_NOT_FOUND;
        case km::hid::OpenError::PermissionDenied:
        case km::hid::OpenError::Busy:
            return HID_UART_DEVICE_ACCESS_ERROR;
        default:
            return HID_UART_DEVICE_IO_FAILED;
        }
    }
    uint8_t version[kReportSize] = {kVersion};
    if (handle->getFeature(version, sizeof version) < 3) return HID_UART_DEVICE_IO_FAILED;
    if (version[1] != kPartNumberCP2110) return HID_UART_DEVICE_NOT_SUPPORTED;

    auto dev = std::make_unique<HidUartDevice>(std::move(handle));
    // The UART is off after power-up; the vendor library turns it on when opening.
    if (!dev->setFeature({kUartEnable, 0x01})) return HID_UART_DEVICE_IO_FAILED;
    *device = dev.release();
    return HID_UART_SUCCESS;
}

HID_UART_STATUS HidUart_Close(HID_UART_DEVICE device) {
    if (!device) return HID_UART_INVALID_DEVICE_OBJECT;
    HidUart_CancelIo(device);
    // Best effort: a device that is gone cannot be told anything.
    device->setFeature({kUartEnable, 0x00});
    delete device;
    return HID_UART_SUCCESS;
}

HID_UART_STATUS HidUart_CancelIo(HID_UART_DEVICE device) {
    if (!device) return HID_UART_INVALID_DEVICE_OBJECT;
    {
        std::lock_guard lock(device->mutex);
        ++device->cancelGeneration;
    }
    device->cancelCv.notify_all();
    device->handle->wakeRead();
    return HID_UART_SUCCESS;
}

namespace {

// HidUart_Read; untilData: no time-out until bytes come (a failing device still pauses for
// the read time-out).
HID_UART_STATUS readBytes(HID_UART_DEVICE device, uint8_t* buffer, uint32_t numBytesToRead,
                          uint32_t* numBytesRead, bool untilData) {
    if (!device) return HID_UART_INVALID_DEVICE_OBJECT;
    if (!buffer || !numBytesRead) return HID_UART_INVALID_PARAMETER;
    *numBytesRead = 0;
    if (numBytesToRead < 1 || numBytesToRead > HID_UART_MAX_READ_SIZE) return HID_UART_INVALID_REQUEST_LENGTH;

    std::unique_lock lock(device->mutex);
    const uint64_t generation = device->cancelSeen;
    const auto started = Clock::now();
    // The time-out is looked up afresh on each pass: a SetTimeouts during the read applies.
    auto deadline = [&] { return started + std::chrono::milliseconds(device->readTimeoutMs); };
    auto deliver = [&](HID_UART_STATUS status) {
        const uint32_t n = std::min<uint32_t>(numBytesToRead, static_cast<uint32_t>(device->rx.size()));
        std::copy_n(device->rx.begin(), n, buffer);
        device->rx.erase(device->rx.begin(), device->rx.begin() + n);
        *numBytesRead = n;
        return n == numBytesToRead ? HID_UART_SUCCESS : status;
    };

    for (;;) {
        if (device->rx.size() >= numBytesToRead) return deliver(HID_UART_SUCCESS);
        if (device->cancelGeneration != generation) {
            device->cancelSeen = device->cancelGeneration;
            return deliver(HID_UART_READ_TIMED_OUT);
        }
        // Once bytes are in hand, the reports already queued are taken and the read ends:
        // the caller gets a reply as its last report arrives, not at a time-out. Otherwise the
        // read blocks for the whole time-out; a cancel or a new time-out wakes it.
        const bool holding = !device->rx.empty();
        const int64_t left =
            holding     ? 0
            : untilData ? -1
                        : std::chrono::ceil<std::chrono::milliseconds>(deadline() - Clock::now()).count();
        lock.unlock();
        uint8_t report[kReportSize];
        const int got = device->handle->read(report, sizeof report,
                                             static_cast<int>(std::clamp<int64_t>(left, -1, INT32_MAX)));
        lock.lock();
        if (got == 0 && holding && !device->rx.empty()) return deliver(HID_UART_READ_TIMED_OUT);
        if (got < 0) {
            // The device is gone or failing: wait out the time-out (or a cancel) so the
            // caller's read loop does not spin; what was queued stays for a later call.
            device->cancelCv.wait_until(lock, deadline(),
                                        [&] { return device->cancelGeneration != generation; });
            device->cancelSeen = device->cancelGeneration;
            return HID_UART_READ_ERROR;
        }
        if (got > 0) {
            const uint8_t n = report[0];
            // Report ID = byte count; anything else (or a truncated report) is not data.
            if (n >= 1 && n <= kMaxDataPerReport && n <= got - 1)
                device->rx.insert(device->rx.end(), report + 1, report + 1 + n);
        }
        if (!untilData && Clock::now() >= deadline() && device->rx.size() < numBytesToRead)
            return deliver(HID_UART_READ_TIMED_OUT);
    }
}

} // namespace

HID_UART_STATUS HidUart_Read(HID_UART_DEVICE device, uint8_t* buffer, uint32_t numBytesToRead,
                             uint32_t* numBytesRead) {
    return readBytes(device, buffer, numBytesToRead, numBytesRead, false);
}

HID_UART_STATUS HidUart_ReadUntilData(HID_UART_DEVICE device, uint8_t* buffer, uint32_t numBytesToRead,
                                      uint32_t* numBytesRead) {
    return readBytes(device, buffer, numBytesToRead, numBytesRead, true);
}

HID_UART_STATUS HidUart_Write(HID_UART_DEVICE device, const uint8_t* buffer, uint32_t numBytesToWrite,
                              uint32_t* numBytesWritten) {
    if (!device) return HID_UART_INVALID_DEVICE_OBJECT;
    if (!buffer || !numBytesWritten) return HID_UART_INVALID_PARAMETER;
    *numBytesWritten = 0;
    if (numBytesToWrite < 1 || numBytesToWrite > HID_UART_MAX_WRITE_SIZE)
        return HID_UART_INVALID_REQUEST_LENGTH;

    std::lock_guard writeLock(device->writeMutex);
    uint32_t sent = 0;
    while (sent < numBytesToWrite) {
        const uint8_t n = static_cast<uint8_t>(std::min<uint32_t>(numBytesToWrite - sent, kMaxDataPerReport));
        // Always a full 64-byte report, as the vendor library sends it.
        uint8_t report[kReportSize] = {n};
        std::memcpy(report + 1, buffer + sent, n);
        int wait;
        {
            std::lock_guard lock(device->mutex);
            wait = km::TimedWriter::waitFor(device->writeTimeoutMs);
        }
        const int written = device->writer.write(report, sizeof report, wait);
        if (written < 0) {
            *numBytesWritten = sent;
            return written == km::TimedWriter::kTimedOut ? HID_UART_WRITE_TIMED_OUT : HID_UART_WRITE_ERROR;
        }
        sent += n;
    }
    *numBytesWritten = sent;
    return HID_UART_SUCCESS;
}

HID_UART_STATUS HidUart_FlushBuffers(HID_UART_DEVICE device, bool flushTransmit, bool flushReceive) {
    if (!device) return HID_UART_INVALID_DEVICE_OBJECT;
    const uint8_t which = (flushTransmit ? 0x01 : 0x00) | (flushReceive ? 0x02 : 0x00);
    if (which == 0) return HID_UART_SUCCESS;
    if (!device->setFeature({kPurgeFifos, which})) return HID_UART_DEVICE_IO_FAILED;
    if (flushReceive) {
        std::lock_guard lock(device->mutex);
        device->rx.clear();
    }
    return HID_UART_SUCCESS;
}

HID_UART_STATUS HidUart_GetUartConfig(HID_UART_DEVICE device, uint32_t* baudRate, uint8_t* dataBits,
                                      uint8_t* parity, uint8_t* stopBits, uint8_t* flowControl) {
    if (!device) return HID_UART_INVALID_DEVICE_OBJECT;
    if (!baudRate || !dataBits || !parity || !stopBits || !flowControl) return HID_UART_INVALID_PARAMETER;
    uint8_t report[kReportSize] = {kUartConfig};
    const int got = device->handle->getFeature(report, sizeof report);
    if (got < static_cast<int>(kUartConfigSize) || report[0] != kUartConfig) return HID_UART_DEVICE_IO_FAILED;
    // Baud most significant byte first; the line settings follow in report order
    // (parity, flow, data, stop), which differs from the argument order.
    *baudRate = (uint32_t(report[1]) << 24) | (uint32_t(report[2]) << 16) | (uint32_t(report[3]) << 8) |
                uint32_t(report[4]);
    *parity = report[5];
    *flowControl = report[6];
    *dataBits = report[7];
    *stopBits = report[8];
    return HID_UART_SUCCESS;
}

HID_UART_STATUS HidUart_SetUartConfig(HID_UART_DEVICE device, uint32_t baudRate, uint8_t dataBits,
                                      uint8_t parity, uint8_t stopBits, uint8_t flowControl) {
    if (!device) return HID_UART_INVALID_DEVICE_OBJECT;
    if (baudRate < 300 || baudRate > 1000000 || dataBits > HID_UART_EIGHT_DATA_BITS ||
        parity > HID_UART_SPACE_PARITY || stopBits > HID_UART_LONG_STOP_BIT ||
        flowControl > HID_UART_RTS_CTS_FLOW_CONTROL)
        return HID_UART_INVALID_PARAMETER;
    if (baudRate > 500000 && dataBits < HID_UART_SEVEN_DATA_BITS) return HID_UART_INVALID_PARAMETER;
    const bool ok = device->setFeature({kUartConfig, uint8_t(baudRate >> 24), uint8_t(baudRate >> 16),
                                        uint8_t(baudRate >> 8), uint8_t(baudRate), parity, flowControl,
                                        dataBits, stopBits});
    return ok ? HID_UART_SUCCESS : HID_UART_DEVICE_IO_FAILED;
}

HID_UART_STATUS HidUart_SetTimeouts(HID_UART_DEVICE device, uint32_t readTimeout, uint32_t writeTimeout) {
    if (!device) return HID_UART_INVALID_DEVICE_OBJECT;
    {
        std::lock_guard lock(device->mutex);
        device->readTimeoutMs = readTimeout;
        device->writeTimeoutMs = writeTimeout;
    }
    // A read in progress measures its time-out afresh.
    device->handle->wakeRead();
    return HID_UART_SUCCESS;
}

HID_UART_STATUS HidUart_GetTimeouts(HID_UART_DEVICE device, uint32_t* readTimeout, uint32_t* writeTimeout) {
    if (!device) return HID_UART_INVALID_DEVICE_OBJECT;
    if (!readTimeout || !writeTimeout) return HID_UART_INVALID_PARAMETER;
    std::lock_guard lock(device->mutex);
    *readTimeout = device->readTimeoutMs;
    *writeTimeout = device->writeTimeoutMs;
    return HID_UART_SUCCESS;
}
