// SPDX-License-Identifier: GPL-3.0-or-later
#include "hidseam.h"
#include "hidseam_p.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace km::hid {

namespace {

std::atomic<Backend*> g_installed{nullptr};

// --- trace -------------------------------------------------------------------------

struct Trace {
    std::mutex mutex;
    std::unique_ptr<QFile> file; // guarded by mutex
    QString path;                // guarded by mutex
    QString failure;             // the first write that failed; guarded by mutex
    std::atomic<bool> on{false};
};

Trace& trace() {
    static Trace t;
    return t;
}

void traceWrite(const QByteArray& line) {
    Trace& t = trace();
    std::lock_guard lock(t.mutex);
    if (t.file && t.failure.isEmpty() && (t.file->write(line) != line.size() || !t.file->flush()))
        t.failure = t.file->errorString();
}

void traceLine(const char* head, const uint8_t* buf, int len) {
    Trace& t = trace();
    if (!t.on.load(std::memory_order_relaxed) || len <= 0) return;
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray line(head);
    line.reserve(line.size() + 3 * len + 1);
    for (int i = 0; i < len; ++i) {
        line += ' ';
        line += kHex[buf[i] >> 4];
        line += kHex[buf[i] & 0xF];
    }
    line += '\n';
    traceWrite(line);
}

// Decorator: every backend's handles pass through it, so tracing covers both.
class TracingHandle : public Handle {
public:
    TracingHandle(std::unique_ptr<Handle> inner, std::function<void()> onGone)
        : m_inner(std::move(inner)), m_onGone(std::move(onGone)) {}
    int read(uint8_t* buf, size_t len, int timeoutMs) override {
        int n = m_inner->read(buf, len, timeoutMs);
        traceLine("< in", buf, n);
        noteRead(n);
        return n;
    }
    void wakeRead() override { m_inner->wakeRead(); }
    int write(const uint8_t* buf, size_t len) override {
        traceLine("> out", buf, static_cast<int>(len));
        return m_inner->write(buf, len);
    }
    void writeWaitBegins(int timeoutMs) override { m_inner->writeWaitBegins(timeoutMs); }
    int getFeature(uint8_t* buf, size_t len) override {
        int n = m_inner->getFeature(buf, len);
        traceLine("< get-feature", buf, n);
        return n;
    }
    int sendFeature(const uint8_t* buf, size_t len) override {
        traceLine("> set-feature", buf, static_cast<int>(len));
        return m_inner->sendFeature(buf, len);
    }
    QString lastError() const override { return m_inner->lastError(); }

private:
    // Reads come from one thread at a time, so no lock is needed here.
    void noteRead(int n) {
        using Clock = std::chrono::steady_clock;
        if (n >= 0) {
            m_failures = 0;
            return;
        }
        const auto now = Clock::now();
        if (m_failures++ == 0) m_firstFailure = now;
        if (m_goneReported || !m_onGone || m_failures < detail::kGoneAfterReads ||
            now - m_firstFailure < std::chrono::milliseconds(detail::kGoneAfterMs))
            return;
        m_goneReported = true;
        m_onGone();
    }

    std::unique_ptr<Handle> m_inner;
    std::function<void()> m_onGone;
    int m_failures = 0;
    std::chrono::steady_clock::time_point m_firstFailure;
    bool m_goneReported = false;
};

// --- report descriptor -------------------------------------------------------------

enum class MainKind { Input = 0x8, Output = 0x9, Feature = 0xB };

} // namespace

void forEachDescriptorItem(const std::vector<uint8_t>& d,
                           const std::function<bool(uint8_t prefix, uint32_t value)>& fn) {
    size_t i = 0;
    while (i < d.size()) {
        const uint8_t prefix = d[i];
        if (prefix == 0xFE) { // long item: FE size tag data...
            if (i + 2 >= d.size()) return;
            i += 3 + size_t(d[i + 1]);
            continue;
        }
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > d.size()) return;
        uint32_t value = 0;
        for (size_t k = 0; k < size; ++k)
            value |= uint32_t(d[i + 1 + k]) << (8 * k);
        i += 1 + size;
        if (!fn(prefix, value)) return;
    }
}

namespace {

// Windows-style report length for one kind of main item: the largest report of that kind
// in bytes plus the report-ID byte; 0 when the descriptor declares none.
int reportByteLength(const std::vector<uint8_t>& d, MainKind kind) {
    struct Globals {
        uint64_t reportSize = 0;
        uint64_t reportCount = 0;
        uint32_t reportId = 0;
    };
    constexpr size_t kMaxPush = 64; // far beyond any real descriptor; bounds hostile ones
    Globals g;
    std::vector<Globals> stack;
    std::map<uint32_t, uint64_t> bitsPerId;
    bool any = false;

    forEachDescriptorItem(d, [&](uint8_t prefix, uint32_t value) {
        const int type = (prefix >> 2) & 3;
        const int tag = prefix >> 4;
        if (type == 0) { // main
            if (tag == int(kind)) {
                any = true;
                // Both factors fit 32 bits, so the product fits 64; cap sums well below overflow.
                constexpr uint64_t kCap = uint64_t(1) << 40;
                uint64_t& bits = bitsPerId[g.reportId];
                bits = std::min(bits + std::min(g.reportSize * g.reportCount, kCap), kCap);
            }
        } else if (type == 1) { // global
            switch (tag) {
            case 0x7:
                g.reportSize = value;
                break;
            case 0x8:
                g.reportId = value;
                break;
            case 0x9:
                g.reportCount = value;
                break;
            case 0xA:
                if (stack.size() < kMaxPush) stack.push_back(g);
                break;
            case 0xB:
                if (!stack.empty()) {
                    g = stack.back();
                    stack.pop_back();
                }
                break;
            default:
                break;
            }
        }
        return true;
    });
    if (!any) return 0;
    uint64_t maxBytes = 0;
    for (const auto& [id, bits] : bitsPerId)
        maxBytes = std::max(maxBytes, (bits + 7) / 8);
    return int(std::min<uint64_t>(maxBytes + 1, 0x7FFFFFFF));
}

} // namespace

Backend& backend() {
    if (Backend* b = g_installed.load()) return *b;
    return detail::realBackend();
}

void setBackend(Backend* b) {
    g_installed.store(b);
}

int featureReportByteLength(const std::vector<uint8_t>& descriptor) {
    return reportByteLength(descriptor, MainKind::Feature);
}
int inputReportByteLength(const std::vector<uint8_t>& descriptor) {
    return reportByteLength(descriptor, MainKind::Input);
}
int outputReportByteLength(const std::vector<uint8_t>& descriptor) {
    return reportByteLength(descriptor, MainKind::Output);
}

bool setTraceFile(const QString& path, QString* error) {
    Trace& t = trace();
    std::lock_guard lock(t.mutex);
    t.on.store(false);
    const QString failure = t.failure;
    const QString previous = t.path;
    t.file.reset();
    t.failure.clear();
    if (!failure.isEmpty()) {
        if (error) *error = QStringLiteral("%1: %2").arg(previous, failure);
        return false;
    }
    if (path.isEmpty()) return true;
#ifdef _WIN32
    // No FIFOs to block on; QFile opens by the Unicode name. Lines end as on Linux: one trace
    // format everywhere.
    auto f = std::make_unique<QFile>(path);
    if (!f->open(QIODevice::WriteOnly | QIODevice::Append)) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, f->errorString());
        return false;
    }
#else
    // Not blocking on a FIFO no one reads (it fails at once instead); a device such as
    // /dev/stderr is fine, and so is a FIFO being read.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto f = std::make_unique<QFile>(path);
    if (!f->open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                 QFileDevice::AutoCloseHandle)) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, f->errorString());
        ::close(fd);
        return false;
    }
#endif
    t.file = std::move(f);
    t.path = path;
    t.on.store(true);
    return true;
}

void traceNote(const QString& text) {
    if (!trace().on.load(std::memory_order_relaxed)) return;
    // One line whatever the text holds, so a reader of the trace can tell notes from reports.
    QString oneLine = text;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    traceWrite("# " + oneLine.toUtf8() + '\n');
}

namespace detail {
std::unique_ptr<Handle> traced(std::unique_ptr<Handle> h, std::function<void()> onGone) {
    if (!h) return h;
    return std::make_unique<TracingHandle>(std::move(h), std::move(onGone));
}
} // namespace detail

} // namespace km::hid
