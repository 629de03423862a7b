// SPDX-License-Identifier: GPL-3.0-or-later
#include "uhidbridge.h"

#include "udevwatch.h"

#include <libudev.h>
#include <linux/uhid.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace km::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kUdevLimitMs = 10000;

// ---- report descriptors ----------------------------------------------------------------

void item(std::vector<uint8_t>& d, uint8_t prefix, std::initializer_list<uint8_t> data) {
    d.push_back(uint8_t(prefix | (data.size() == 4 ? 3 : data.size())));
    d.insert(d.end(), data);
}

// CP2110 feature reports (AN434): ID, payload bytes, whether the host may Get and Set it.
struct Cp2110Feature {
    uint8_t id;
    uint8_t size;
    bool get, set;
};
constexpr Cp2110Feature kCp2110Features[] = {
    {0x40, 1, false, true}, // reset device
    {0x41, 1, true, true},  // UART enable
    {0x42, 6, true, false}, // UART status: TX count, RX count (big-endian), errors, break
    {0x43, 1, false, true}, // purge FIFOs: 1 TX, 2 RX, 3 both
    {0x44, 2, true, false}, // GPIO latch
    {0x45, 4, false, true}, // set GPIO latch: value, mask
    {0x46, 2, true, false}, // version: part number, device version
    {0x47, 2, true, true},  // lock byte (one-time PROM)
    {0x50, 8, true, true},  // UART config: baud (big-endian), parity, flow, data bits, stop bits
    {0x51, 1, false, true}, // line break for n ms
    {0x52, 1, false, true}, // stop line break
    {0x60, 10, true, true}, // USB configuration (PROM)
    {0x61, 63, true, true}, // manufacturer string, first half (PROM)
    {0x62, 63, true, true}, // manufacturer string, second half
    {0x63, 63, true, true}, // product string, first half
    {0x64, 63, true, true}, // product string, second half
    {0x65, 63, true, true}, // serial string
    {0x66, 15, true, true}, // pin configuration: 10 GPIO modes, suspend latch and mode, clock divider
};

const Cp2110Feature* cp2110Feature(uint8_t id) {
    for (const auto& f : kCp2110Features)
        if (f.id == id) return &f;
    return nullptr;
}

std::vector<uint8_t> cp2110Descriptor() {
    std::vector<uint8_t> d;
    item(d, 0x04, {0x00, 0xFF}); // Usage Page (vendor 0xFF00)
    item(d, 0x08, {0x01});       // Usage 1
    item(d, 0xA0, {0x01});       // Collection (Application)
    item(d, 0x14, {0x00});       // Logical Minimum 0
    item(d, 0x24, {0xFF, 0x00}); // Logical Maximum 255
    item(d, 0x74, {8});          // Report Size 8
    // Interrupt data: report n carries n UART bytes, in and out.
    for (uint8_t n = 1; n <= 63; ++n) {
        item(d, 0x84, {n}); // Report ID
        item(d, 0x94, {n}); // Report Count
        item(d, 0x08, {0x01});
        item(d, 0x80, {0x02}); // Input (Data, Variable, Absolute)
        item(d, 0x08, {0x01});
        item(d, 0x90, {0x02}); // Output
    }
    for (const auto& f : kCp2110Features) {
        item(d, 0x84, {f.id});
        item(d, 0x94, {f.size});
        item(d, 0x08, {0x01});
        item(d, 0xB0, {0x02}); // Feature
    }
    d.push_back(0xC0);
    return d;
}

// CH9329 custom-HID interface: no report IDs, 64 bytes each way and a 64-byte feature report.
std::vector<uint8_t> ch9329Descriptor() {
    std::vector<uint8_t> d;
    item(d, 0x04, {0xA0, 0xFF}); // Usage Page (vendor 0xFFA0)
    item(d, 0x08, {0x01});
    item(d, 0xA0, {0x01});
    item(d, 0x14, {0x00});
    item(d, 0x24, {0xFF, 0x00});
    item(d, 0x74, {8});
    item(d, 0x94, {64});
    item(d, 0x08, {0x02});
    item(d, 0x80, {0x02});
    item(d, 0x08, {0x03});
    item(d, 0x90, {0x02});
    item(d, 0x08, {0x04});
    item(d, 0xB0, {0x02});
    d.push_back(0xC0);
    return d;
}

// ---- udev: the node appears and goes as the system announces it ------------------------

void copyText(__u8* to, size_t size, const QByteArray& text) {
    std::memcpy(to, text.constData(), std::min<size_t>(size - 1, size_t(text.size())));
}

// A USB string as AN434's string reports carry it: length, type 3, UTF-16LE.
std::vector<uint8_t> usbString(const QString& text) {
    std::vector<uint8_t> s{uint8_t(2 + 2 * text.size()), 0x03};
    for (QChar c : text) {
        s.push_back(uint8_t(c.unicode()));
        s.push_back(uint8_t(c.unicode() >> 8));
    }
    return s;
}

} // namespace

// ---- the bridge ------------------------------------------------------------------------

bool UhidBridge::available(QString* why) {
    if (::access("/dev/uhid", F_OK) != 0) {
        *why = QStringLiteral("/dev/uhid is missing");
        return false;
    }
    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *why = QStringLiteral("/dev/uhid cannot be opened for writing: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::close(fd);
    return true;
}

std::vector<uint8_t> UhidBridge::reportDescriptor(UhidChip chip) {
    return chip == UhidChip::CP2110 ? cp2110Descriptor() : ch9329Descriptor();
}

UhidBridge::UhidBridge(Options options) : m_options(std::move(options)), m_meter(1) {
    if (m_options.uartBaud == 0) m_options.uartBaud = 19200;
    // After power-up (AN434): UART off, 115200 baud, no parity, no flow control, 8 data bits,
    // short stop bit.
    m_uart.baud = 115200;
    m_uart.dataBits = 3;
    m_lastInput.assign(64, 0);
    m_meter.setOutput(
        [this](const std::vector<uint8_t>& bytes, std::chrono::microseconds) { toHost(bytes); });
}

UhidBridge::~UhidBridge() {
    if (m_created) unplug(nullptr);
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_stopFd, &one, sizeof one);
        m_thread.join();
    }
    if (m_fd >= 0) ::close(m_fd);
    if (m_stopFd >= 0) ::close(m_stopFd);
}

bool UhidBridge::plug(QString* error) {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    if (m_created) return fail(QStringLiteral("already plugged"));
    if (m_fd < 0) {
        m_fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (m_fd < 0)
            return fail(QStringLiteral("/dev/uhid: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        m_stopFd = ::eventfd(0, EFD_CLOEXEC);
        if (m_stopFd < 0) return fail(QStringLiteral("eventfd failed"));
        m_thread = std::thread([this] { run(); });
    }
    UdevWatch watch;
    if (!watch.ok()) return fail(QStringLiteral("no udev monitor"));

    const bool cp = m_options.chip == UhidChip::CP2110;
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    auto& c = ev.u.create2;
    const QByteArray name = cp ? "CP2110 HID USB-to-UART Bridge" : "WCH CH9329 Custom HID";
    copyText(c.name, sizeof c.name, name);
    copyText(c.phys, sizeof c.phys, "usb-uhid-" + m_options.serial + "/input0");
    copyText(c.uniq, sizeof c.uniq, m_options.serial);
    const std::vector<uint8_t> rd = reportDescriptor(m_options.chip);
    c.rd_size = __u16(rd.size());
    std::memcpy(c.rd_data, rd.data(), rd.size());
    c.bus = BUS_USB;
    c.vendor = cp ? kCp2110Vid : kCh9329Vid;
    c.product = cp ? kCp2110Pid : kCh9329Pid;
    c.version = 0x0100;
    if (!sendEvent(ev))
        return fail(QStringLiteral("UHID_CREATE2: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    m_created = true;

    const QByteArray serial = m_options.serial;
    m_node = watch.await(
        "add",
        [&serial](udev_device* dev) {
            udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
            const char* uniq = hid ? udev_device_get_property_value(hid, "HID_UNIQ") : nullptr;
            return uniq && serial == uniq;
        },
        kUdevLimitMs);
    if (m_node.isEmpty())
        return fail(QStringLiteral("udev announced no hidraw node for %1").arg(QString::fromLatin1(serial)));
    return true;
}

bool UhidBridge::unplug(QString* error) {
    if (!m_created) {
        if (error) *error = QStringLiteral("not plugged");
        return false;
    }
    UdevWatch watch;
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    const bool sent = sendEvent(ev);
    m_created = false;
    const QString node = m_node;
    const bool gone = sent && watch.ok() &&
                      !watch
                           .await(
                               "remove",
                               [&node](udev_device* dev) {
                                   return QString::fromLocal8Bit(udev_device_get_devnode(dev)) == node;
                               },
                               kUdevLimitMs)
                           .isEmpty();
    if (!gone && error) *error = QStringLiteral("udev announced no removal of %1").arg(node);
    return gone;
}

std::vector<UhidRequest> UhidBridge::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

UhidBridge::Cp2110Uart UhidBridge::cp2110Uart() const {
    std::lock_guard lock(m_mutex);
    return m_uart;
}

void UhidBridge::leaveCp2110Uart(const Cp2110Uart& uart) {
    std::lock_guard lock(m_mutex);
    m_uart = uart;
}

uint64_t UhidBridge::garbledBytes() const {
    std::lock_guard lock(m_mutex);
    return m_garbled;
}

std::vector<uint8_t> UhidBridge::ch9329FeatureData() const {
    // The parameter block of WCH's serial protocol document (GET_PARA_CFG), 50 bytes; the
    // report's other 14 bytes are 0. Custom HID only (work mode 3), transparent serial
    // mode (2), address 0, baud big-endian, packet interval 3 ms, VID and PID little-endian,
    // keyboard timings, Enter as the auto-enter character, no filter strings.
    std::vector<uint8_t> d(64, 0);
    d[0] = 0x03;
    d[1] = 0x02;
    const uint32_t baud = m_options.uartBaud;
    d[3] = uint8_t(baud >> 24);
    d[4] = uint8_t(baud >> 16);
    d[5] = uint8_t(baud >> 8);
    d[6] = uint8_t(baud);
    d[10] = 0x03;
    d[11] = uint8_t(kCh9329Vid);
    d[12] = uint8_t(kCh9329Vid >> 8);
    d[13] = uint8_t(kCh9329Pid);
    d[14] = uint8_t(kCh9329Pid >> 8);
    d[18] = 0x01;
    d[20] = 0x0D;
    return d;
}

bool UhidBridge::waitUntil(const std::function<bool()>& done, int limitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard lock(m_mutex);
            seen = m_events;
        }
        if (done()) return true;
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_until(lock, deadline, [&] { return m_events != seen; })) return done();
    }
}

bool UhidBridge::sendEvent(const uhid_event& ev) {
    return ::write(m_fd, &ev, sizeof ev) == ssize_t(sizeof ev);
}

void UhidBridge::run() {
    // The kernel queues only a few events for us: read them as they come.
    auto ev = std::make_unique<uhid_event>();
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(m_fd, ev.get(), sizeof *ev);
            if (n >= ssize_t(sizeof ev->type)) handle(*ev);
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            ++m_events;
        }
        m_changed.notify_all();
    }
}

void UhidBridge::handle(const uhid_event& ev) {
    switch (ev.type) {
    case UHID_GET_REPORT: {
        const auto& q = ev.u.get_report;
        Reply reply;
        {
            std::lock_guard lock(m_mutex);
            if (q.rtype == UHID_FEATURE_REPORT) {
                reply = getFeature(q.rnum);
                if (reply.err == 0) m_requests.push_back({UhidRequest::Kind::GetFeature, reply.data});
            } else {
                reply.err = EIO; // input reports come on the interrupt pipe only
            }
        }
        auto answer = std::make_unique<uhid_event>();
        answer->type = UHID_GET_REPORT_REPLY;
        answer->u.get_report_reply.id = q.id;
        answer->u.get_report_reply.err = __u16(reply.err);
        answer->u.get_report_reply.size = __u16(reply.data.size());
        std::copy(reply.data.begin(), reply.data.end(), answer->u.get_report_reply.data);
        sendEvent(*answer);
        break;
    }
    case UHID_SET_REPORT: {
        const auto& q = ev.u.set_report;
        int err = EIO;
        {
            std::lock_guard lock(m_mutex);
            const size_t n = std::min<size_t>(q.size, UHID_DATA_MAX);
            if (q.rtype == UHID_FEATURE_REPORT) {
                m_requests.push_back(
                    {UhidRequest::Kind::SetFeature, std::vector<uint8_t>(q.data, q.data + n)});
                err = setFeature(q.data, n);
            }
        }
        auto answer = std::make_unique<uhid_event>();
        answer->type = UHID_SET_REPORT_REPLY;
        answer->u.set_report_reply.id = q.id;
        answer->u.set_report_reply.err = __u16(err);
        sendEvent(*answer);
        break;
    }
    case UHID_OUTPUT: {
        const auto& o = ev.u.output;
        const size_t n = std::min<size_t>(o.size, UHID_DATA_MAX);
        std::vector<uint8_t> bytes;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back({UhidRequest::Kind::Output, std::vector<uint8_t>(o.data, o.data + n)});
            bytes = uartBytesOf(o.data, n);
            if (!bytes.empty() && !meterHears()) {
                m_garbled += bytes.size();
                bytes.clear();
            }
        }
        // Outside the lock: the meter answers through toHost at once.
        if (!bytes.empty()) m_meter.receive(bytes.data(), bytes.size());
        break;
    }
    default: // START, STOP, OPEN, CLOSE: nothing the chip answers
        break;
    }
}

UhidBridge::Reply UhidBridge::getFeature(uint8_t id) {
    Reply r;
    if (m_options.chip == UhidChip::CH9329) {
        if (id != 0) {
            r.err = EPIPE;
            return r;
        }
        // Unnumbered: the report comes to the host behind a 0 in the ID's place.
        r.data.push_back(0x00);
        const std::vector<uint8_t> block = ch9329FeatureData();
        r.data.insert(r.data.end(), block.begin(), block.end());
        return r;
    }
    const Cp2110Feature* f = cp2110Feature(id);
    if (!f || !f->get) {
        r.err = EPIPE; // the chip stalls a Get it does not have
        return r;
    }
    std::vector<uint8_t>& d = r.data;
    d.assign(size_t(1 + f->size), 0);
    d[0] = id;
    const auto stringHalf = [&](const QString& text, int half) {
        const std::vector<uint8_t> s = usbString(text);
        const size_t from = size_t(half) * 63;
        for (size_t i = from; i < s.size() && i < from + 63; ++i)
            d[1 + i - from] = s[i];
    };
    switch (id) {
    case 0x41:
        d[1] = m_uart.enabled ? 1 : 0;
        break;
    case 0x46:
        d[1] = 0x0A; // CP2110
        d[2] = kCp2110Version;
        break;
    case 0x47:
        d[1] = d[2] = 0xFF; // every PROM field still programmable
        break;
    case 0x50:
        d[1] = uint8_t(m_uart.baud >> 24);
        d[2] = uint8_t(m_uart.baud >> 16);
        d[3] = uint8_t(m_uart.baud >> 8);
        d[4] = uint8_t(m_uart.baud);
        d[5] = m_uart.parity;
        d[6] = m_uart.flowControl;
        d[7] = m_uart.dataBits;
        d[8] = m_uart.stopBits;
        break;
    case 0x60:
        d[1] = uint8_t(kCp2110Vid);
        d[2] = uint8_t(kCp2110Vid >> 8);
        d[3] = uint8_t(kCp2110Pid);
        d[4] = uint8_t(kCp2110Pid >> 8);
        d[5] = 0x32; // 100 mA
        d[7] = 0x01; // release 1.0
        break;
    case 0x61:
    case 0x62:
        stringHalf(QStringLiteral("Silicon Laboratories"), id - 0x61);
        break;
    case 0x63:
    case 0x64:
        stringHalf(QStringLiteral("CP2110 HID USB-to-UART Bridge"), id - 0x63);
        break;
    case 0x65:
        stringHalf(QString::fromLatin1(m_options.serial), 0);
        break;
    default: // 0x42 status (FIFOs empty, no errors), 0x44 latch, 0x66 pins: zeros
        break;
    }
    return r;
}

int UhidBridge::setFeature(const uint8_t* d, size_t n) {
    if (m_options.chip == UhidChip::CH9329) return 0; // undocumented: taken, and left alone
    const Cp2110Feature* f = n >= 1 ? cp2110Feature(d[0]) : nullptr;
    if (!f || !f->set || n < 2) return EPIPE;
    switch (d[0]) {
    case 0x40: // reset: the settings go back to their power-up values
        m_uart = Cp2110Uart{};
        m_uart.baud = 115200;
        m_uart.dataBits = 3;
        break;
    case 0x41:
        if (d[1] > 1) return EPIPE;
        m_uart.enabled = d[1] == 1;
        break;
    case 0x43:
        if (d[1] < 1 || d[1] > 3) return EPIPE;
        break; // nothing waits in this chip's FIFOs: the meter's replies go out at once
    case 0x50: {
        if (n < 9) return EPIPE;
        const uint32_t baud = (uint32_t(d[1]) << 24) | (uint32_t(d[2]) << 16) | (uint32_t(d[3]) << 8) | d[4];
        const bool fits = baud >= 300 && baud <= 1000000 && d[5] <= 4 && d[6] <= 1 && d[7] <= 3 &&
                          d[8] <= 1 && !(baud > 500000 && d[7] < 2);
        if (!fits) return EPIPE;
        m_uart.baud = baud;
        m_uart.parity = d[5];
        m_uart.flowControl = d[6];
        m_uart.dataBits = d[7];
        m_uart.stopBits = d[8];
        break;
    }
    default: // GPIO, line break and the PROM reports: taken
        break;
    }
    return 0;
}

std::vector<uint8_t> UhidBridge::uartBytesOf(const uint8_t* d, size_t n) {
    if (m_options.chip == UhidChip::CP2110) {
        // [count][data]: the report ID is the number of UART bytes.
        if (n < 2 || d[0] < 1 || d[0] > 63 || d[0] > n - 1) return {};
        return std::vector<uint8_t>(d + 1, d + 1 + d[0]);
    }
    // hidraw hands the host's buffer over whole, the 0 of the unnumbered report first (a
    // USB host controller would drop it): then [length][data] of the 64-byte report.
    if (n < 3 || d[0] != 0x00) return {};
    const uint8_t len = d[1];
    if (len < 1 || len > 63 || len > n - 2) return {};
    return std::vector<uint8_t>(d + 2, d + 2 + len);
}

bool UhidBridge::meterHears() const {
    if (m_options.chip == UhidChip::CH9329) return m_options.uartBaud == 19200;
    return m_uart.enabled && m_uart.baud == 19200 && m_uart.parity == 0 && m_uart.flowControl == 0 &&
           m_uart.dataBits == 3 && m_uart.stopBits == 0;
}

void UhidBridge::toHost(const std::vector<uint8_t>& bytes) {
    for (size_t from = 0; from < bytes.size(); from += 63) {
        const size_t len = std::min<size_t>(63, bytes.size() - from);
        auto ev = std::make_unique<uhid_event>();
        ev->type = UHID_INPUT2;
        {
            std::lock_guard lock(m_mutex);
            if (m_options.chip == UhidChip::CP2110) {
                if (!m_uart.enabled) return; // the receiver is off
                ev->u.input2.data[0] = uint8_t(len);
                std::copy_n(bytes.begin() + long(from), len, ev->u.input2.data + 1);
                ev->u.input2.size = __u16(len + 1);
            } else {
                // Always 64 bytes; past the length, whatever the last report left there.
                m_lastInput[0] = uint8_t(len);
                std::copy_n(bytes.begin() + long(from), len, m_lastInput.begin() + 1);
                std::copy(m_lastInput.begin(), m_lastInput.end(), ev->u.input2.data);
                ev->u.input2.size = 64;
            }
        }
        sendEvent(*ev);
    }
}

} // namespace km::test
