// SPDX-License-Identifier: GPL-3.0-or-later
#include "ch9329api.h"

#include "timedwriter.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kOutReportSize = 65; // leading 0: no report IDs
constexpr size_t kInReportSize = 64;
constexpr size_t kFeatureSize = 65;
constexpr size_t kCfgChipOffset = 64;

struct Device {
    explicit Device(std::unique_ptr<km::hid::Handle> h) : handle(std::move(h)), writer(handle) {}
    std::shared_ptr<km::hid::Handle> handle;
    km::TimedWriter writer;
    std::atomic<uint64_t> cancelGeneration{0};
    std::atomic<uint64_t> cancelSeen{0}; // the last cancel a read honoured; a later one ends the next read
    std::mutex writeMutex;               // one write at a time; a read goes on in parallel
    std::mutex cfgMutex;
    uint32_t baud = 0; // guarded by cfgMutex
};

std::mutex gMutex; // guards gDevices and gNextHandle
std::map<int, std::shared_ptr<Device>> gDevices;
int gNextHandle = 1;
std::atomic<uint32_t> gReadTimeoutMs{CH9329_DEFAULT_TIMEOUT_MS};
std::atomic<uint32_t> gWriteTimeoutMs{CH9329_DEFAULT_TIMEOUT_MS};
thread_local km::hid::OpenError tLastOpenError = km::hid::OpenError::None;

std::shared_ptr<Device> lookup(int handle) {
    std::lock_guard lock(gMutex);
    auto it = gDevices.find(handle);
    return it == gDevices.end() ? nullptr : it->second;
}

void putBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t getBE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The chip's serial-side parameter block begins: work mode (0..3), serial mode (0..2),
// address, baud (big-endian). Take the baud only when the report looks like that block.
uint32_t baudFromChipBlock(const uint8_t* d) {
    if (d[0] > 3 || d[1] > 2) return 0;
    const uint32_t baud = getBE32(d + 3);
    static constexpr uint32_t kKnown[] = {1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};
    return std::find(std::begin(kKnown), std::end(kKnown), baud) != std::end(kKnown) ? baud : 0;
}

// Reads the chip's feature report into out (64 bytes); false when the chip offers none.
bool readChipReport(Device& dev, uint8_t* out) {
    uint8_t buf[kFeatureSize] = {0x00};
    const int got = dev.handle->getFeature(buf, sizeof buf);
    if (got < 2) return false;
    std::memcpy(out, buf + 1, std::min<size_t>(got - 1, kFeatureSize - 1));
    return true;
}

} // namespace

void CH9329Event::set() {
    {
        std::lock_guard lock(m_mutex);
        m_signalled = true;
    }
    m_cv.notify_all();
}

void CH9329Event::reset() {
    std::lock_guard lock(m_mutex);
    m_signalled = false;
}

bool CH9329Event::isSet() const {
    std::lock_guard lock(m_mutex);
    return m_signalled;
}

bool CH9329Event::wait(int timeoutMs) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_signalled; });
}

km::hid::OpenError CH9329LastOpenError() {
    return tLastOpenError;
}

bool CH9329DllInt() {
    return true;
}

int CH9329OpenDevicePath(const char* path) {
    tLastOpenError = km::hid::OpenError::None;
    if (!path || !*path) {
        tLastOpenError = km::hid::OpenError::NotFound;
        return CH9329_INVALID_HANDLE;
    }
    km::hid::OpenError why = km::hid::OpenError::None;
    auto handle = km::hid::backend().open(QString::fromLocal8Bit(path), &why);
    if (!handle) {
        tLastOpenError = why == km::hid::OpenError::None ? km::hid::OpenError::Other : why;
        return CH9329_INVALID_HANDLE;
    }
    auto dev = std::make_shared<Device>(std::move(handle));
    // Start the record from what the chip tells, when it tells anything we recognise.
    uint8_t chip[kInReportSize] = {};
    if (readChipReport(*dev, chip)) dev->baud = baudFromChipBlock(chip);

    std::lock_guard lock(gMutex);
    const int id = gNextHandle;
    gNextHandle = gNextHandle == INT32_MAX ? 1 : gNextHandle + 1;
    gDevices.emplace(id, std::move(dev));
    return id;
}

void CH9329CloseDevice(int handle) {
    std::shared_ptr<Device> dev;
    {
        std::lock_guard lock(gMutex);
        auto it = gDevices.find(handle);
        if (it == gDevices.end()) return;
        dev = std::move(it->second);
        gDevices.erase(it);
    }
    // The handle is released when the last call using it returns.
}

void CH9329CancelIo(int handle) {
    if (auto dev = lookup(handle)) {
        ++dev->cancelGeneration;
        dev->handle->wakeRead();
    }
}

namespace {

// CH9329ReadData; untilData: no time-out until a report with data comes.
bool readReport(int handle, void* buffer, uint32_t* len, CH9329EventHandle event, bool untilData) {
    auto dev = lookup(handle);
    if (!dev || !buffer || !len) return false;
    if (event) event->reset();
    *len = 0;
    const uint64_t generation = dev->cancelSeen.load();
    const auto started = Clock::now();
    auto deadline = [&] { return started + std::chrono::milliseconds(gReadTimeoutMs.load()); };
    bool ok = true;
    for (;;) {
        if (const uint64_t now = dev->cancelGeneration.load(); now != generation) {
            dev->cancelSeen = now;
            break;
        }
        // The whole time-out at once: a cancel or a new time-out wakes the read.
        const auto left =
            untilData ? -1 : std::chrono::ceil<std::chrono::milliseconds>(deadline() - Clock::now()).count();
        uint8_t report[kInReportSize];
        const int got = dev->handle->read(report, sizeof report,
                                          static_cast<int>(std::clamp<int64_t>(left, -1, INT32_MAX)));
        if (got < 0) {
            ok = false;
            break;
        }
        if (got > 0) {
            const uint32_t n = std::min<uint32_t>({report[0], CH9329_MAX_READ, uint32_t(got - 1)});
            if (n > 0) {
                std::memcpy(buffer, report + 1, n);
                *len = n;
                break;
            }
        }
        if (!untilData && Clock::now() >= deadline()) break;
    }
    if (event) event->set();
    return ok;
}

} // namespace

bool CH9329ReadData(int handle, void* buffer, uint32_t* len, CH9329EventHandle event) {
    return readReport(handle, buffer, len, event, false);
}

bool CH9329ReadDataUntilData(int handle, void* buffer, uint32_t* len, CH9329EventHandle event) {
    return readReport(handle, buffer, len, event, true);
}

bool CH9329WriteData(int handle, const void* buffer, uint32_t len, CH9329EventHandle event) {
    auto dev = lookup(handle);
    if (!dev || !buffer || len == 0) return false;
    if (event) event->reset();
    const auto* data = static_cast<const uint8_t*>(buffer);
    bool ok = true;
    {
        std::lock_guard lock(dev->writeMutex);
        for (uint32_t sent = 0; sent < len && ok;) {
            const uint32_t n = std::min(len - sent, CH9329_MAX_CHUNK);
            uint8_t report[kOutReportSize] = {0x00, uint8_t(n)};
            std::memcpy(report + 2, data + sent, n);
            const int wait = km::TimedWriter::waitFor(gWriteTimeoutMs.load());
            ok = dev->writer.write(report, sizeof report, wait) >= 0;
            sent += n;
        }
    }
    if (event) event->set();
    return ok;
}

bool CH9329GetCFG(int handle, uint8_t* cfg) {
    auto dev = lookup(handle);
    if (!dev || !cfg) return false;
    std::memset(cfg, 0, CH9329_CFG_SIZE);
    if (readChipReport(*dev, cfg + kCfgChipOffset)) cfg[0] = 1;
    {
        std::lock_guard lock(dev->cfgMutex);
        putBE32(cfg + 6, dev->baud);
    }
    putBE32(cfg + 10, gReadTimeoutMs.load());
    putBE32(cfg + 14, gWriteTimeoutMs.load());
    return true;
}

bool CH9329SetCFG(int handle, CH9329Cfg cfg) {
    auto dev = lookup(handle);
    if (!dev) return false;
    std::lock_guard lock(dev->cfgMutex);
    dev->baud = getBE32(cfg.bytes.data() + 6);
    return true;
}

void CH9329SetTimeOut(uint32_t readTimeout, uint32_t writeTimeout) {
    gReadTimeoutMs = readTimeout;
    gWriteTimeoutMs = writeTimeout;
    // Reads in progress measure their time-out afresh.
    std::lock_guard lock(gMutex);
    for (auto& [id, dev] : gDevices)
        dev->handle->wakeRead();
}
