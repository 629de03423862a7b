// SPDX-License-Identifier: GPL-3.0-or-later
#include "usbgadget.h"

#include "udevwatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km::test {

namespace {

constexpr const char* kGadgets = "/sys/kernel/config/usb_gadget";
constexpr const char* kUdcs = "/sys/class/udc";
constexpr const char* kFunction = "functions/hid.km305";
constexpr const char* kLink = "configs/c.1/hid.km305";
// How long the host may take to enumerate the gadget, or to let go of it, before plug or unplug
// gives up: a bound on a wait that otherwise never ends, not a measure of anything.
constexpr int kUdevWaitMs = 20000;
constexpr size_t kMaxData = Ch9329Gadget::kReportLength - 1;

QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool writeAttribute(const QString& path, const QByteArray& bytes, QString* error) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = QStringLiteral("cannot open %1: %2").arg(path, errnoText());
        return false;
    }
    // configfs takes an attribute in one write.
    const ssize_t n = ::write(fd, bytes.constData(), size_t(bytes.size()));
    const QString why = n < 0 ? errnoText() : QStringLiteral("short write");
    ::close(fd);
    if (n != bytes.size()) {
        if (error) *error = QStringLiteral("cannot write %1: %2").arg(path, why);
        return false;
    }
    return true;
}

bool makeDir(const QString& path, QString* error) {
    if (::mkdir(QFile::encodeName(path).constData(), 0755) == 0) return true;
    if (error) *error = QStringLiteral("cannot make %1: %2").arg(path, errnoText());
    return false;
}

QString dummyUdc() {
    const QStringList udcs =
        QDir(QString::fromLatin1(kUdcs)).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString& name : udcs)
        if (name.startsWith(QLatin1String("dummy_udc"))) return name;
    return {};
}

QString fromC(const char* s) {
    return s ? QString::fromUtf8(s) : QString();
}

} // namespace

QString gadgetUnavailable() {
    if (::geteuid() != 0) return QStringLiteral("a USB gadget needs root");
    if (!QFileInfo(QString::fromLatin1(kGadgets)).isDir())
        return QStringLiteral("no %1 (configfs not mounted or libcomposite not loaded)")
            .arg(QLatin1String(kGadgets));
    if (dummyUdc().isEmpty()) return QStringLiteral("no dummy_hcd UDC in %1").arg(QLatin1String(kUdcs));
    return {};
}

const std::vector<uint8_t>& Ch9329Gadget::reportDescriptor() {
    // Written from the chip's documents: the custom-HID interface the chip's maker tells a
    // CH9329 by has a 65-byte feature length (64 data bytes, no report ID), and its data travel
    // as 64-byte reports without IDs. The globals carry over from one main item to the next.
    static const std::vector<uint8_t> d = {
        0x06, 0xA0, 0xFF, // Usage Page (vendor 0xFFA0)
        0x09, 0x01,       // Usage 1
        0xA1, 0x01,       // Collection (Application)
        0x09, 0x02,       //   Usage 2
        0x15, 0x00,       //   Logical Minimum 0
        0x26, 0xFF, 0x00, //   Logical Maximum 255
        0x75, 0x08,       //   Report Size 8
        0x95, 0x40,       //   Report Count 64
        0x81, 0x02,       //   Input (Data, Variable, Absolute)
        0x09, 0x03,       //   Usage 3
        0x91, 0x02,       //   Output (Data, Variable, Absolute)
        0x09, 0x04,       //   Usage 4
        0xB1, 0x02,       //   Feature (Data, Variable, Absolute)
        0xC0,             // End Collection
    };
    return d;
}

Ch9329Gadget::Ch9329Gadget(const QString& serial)
    : m_serial(serial), m_dir(QStringLiteral("%1/km305_ch9329").arg(QLatin1String(kGadgets))) {
    m_meter.setOutput(
        [this](const std::vector<uint8_t>& bytes, std::chrono::microseconds) { queueForHost(bytes); });
}

Ch9329Gadget::~Ch9329Gadget() {
    if (m_bound) unplug(nullptr);
    stopUart();
    removeTree();
}

bool Ch9329Gadget::create(QString* error) {
    removeTree(); // what a killed run may have left
    const QString d = m_dir;
    const QString strings = d + QStringLiteral("/strings/0x409");
    const QString function = d + QLatin1Char('/') + QLatin1String(kFunction);
    const QByteArray desc(reinterpret_cast<const char*>(reportDescriptor().data()),
                          qsizetype(reportDescriptor().size()));
    const bool ok =
        makeDir(d, error) && writeAttribute(d + QStringLiteral("/idVendor"), "0x1a86", error) &&
        writeAttribute(d + QStringLiteral("/idProduct"), "0xe429", error) &&
        writeAttribute(d + QStringLiteral("/bcdDevice"), "0x3601", error) && makeDir(strings, error) &&
        writeAttribute(strings + QStringLiteral("/manufacturer"), kManufacturer, error) &&
        writeAttribute(strings + QStringLiteral("/product"), kProduct, error) &&
        writeAttribute(strings + QStringLiteral("/serialnumber"), m_serial.toUtf8(), error) &&
        makeDir(d + QStringLiteral("/configs/c.1"), error) &&
        writeAttribute(d + QStringLiteral("/configs/c.1/MaxPower"), "100", error) &&
        makeDir(function, error) && writeAttribute(function + QStringLiteral("/protocol"), "0", error) &&
        writeAttribute(function + QStringLiteral("/subclass"), "0", error) &&
        writeAttribute(function + QStringLiteral("/report_length"), QByteArray::number(kReportLength),
                       error) &&
        writeAttribute(function + QStringLiteral("/report_desc"), desc, error);
    if (ok && ::symlink(QFile::encodeName(function).constData(),
                        QFile::encodeName(d + QLatin1Char('/') + QLatin1String(kLink)).constData()) != 0) {
        if (error)
            *error = QStringLiteral("cannot put the hid function in the configuration: %1").arg(errnoText());
        removeTree();
        return false;
    }
    if (!ok) {
        removeTree();
        return false;
    }
    m_created = true;
    return true;
}

void Ch9329Gadget::removeTree() {
    const QByteArray d = QFile::encodeName(m_dir);
    if (!QFileInfo(m_dir).isDir()) return;
    // Children first, as configfs wants: bound gadget, link, configuration, function, strings.
    QFile udc(m_dir + QStringLiteral("/UDC"));
    if (udc.open(QIODevice::ReadOnly) && !udc.readAll().trimmed().isEmpty())
        writeAttribute(m_dir + QStringLiteral("/UDC"), "\n", nullptr);
    ::unlink((d + '/' + kLink).constData());
    ::rmdir((d + "/configs/c.1").constData());
    ::rmdir((d + '/' + kFunction).constData());
    ::rmdir((d + "/strings/0x409").constData());
    ::rmdir(d.constData());
    m_created = false;
    m_bound = false;
}

bool Ch9329Gadget::bind(bool on, QString* error) {
    const QString udc = on ? dummyUdc() : QString();
    if (on && udc.isEmpty()) {
        if (error) *error = QStringLiteral("no dummy UDC");
        return false;
    }
    if (!writeAttribute(m_dir + QStringLiteral("/UDC"), udc.toLatin1() + '\n', error)) return false;
    m_bound = on;
    return true;
}

bool Ch9329Gadget::plug(QString* error) {
    if (m_bound) return true;
    if (!m_created && !create(error)) return false;
    UdevWatch watch; // before the bind, so the node's arrival cannot slip past
    if (!watch.ok()) {
        if (error) *error = QStringLiteral("no udev monitor");
        return false;
    }
    if (!bind(true, error)) return false;
    // The gadget's node is made by the bind; its name follows from the function's device number.
    QFile dev(m_dir + QLatin1Char('/') + QLatin1String(kFunction) + QStringLiteral("/dev"));
    const QByteArray number = dev.open(QIODevice::ReadOnly) ? dev.readAll().trimmed() : QByteArray();
    QFile uevent(QStringLiteral("/sys/dev/char/%1/uevent").arg(QString::fromLatin1(number)));
    QString hidg;
    if (uevent.open(QIODevice::ReadOnly))
        for (const QByteArray& line : uevent.readAll().split('\n'))
            if (line.startsWith("DEVNAME="))
                hidg = QStringLiteral("/dev/") + QString::fromLatin1(line.mid(8));
    m_hidg =
        hidg.isEmpty() ? -1 : ::open(QFile::encodeName(hidg).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_hidg < 0) {
        if (error) *error = QStringLiteral("cannot open the gadget's node (%1): %2").arg(hidg, errnoText());
        return false;
    }
    startUart();
    const bool arrived = watch.waitFor(
        [this](udev_device* d) {
            if (fromC(udev_device_get_action(d)) != QLatin1String("add")) return false;
            udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
            if (!usb || fromC(udev_device_get_sysattr_value(usb, "serial")) != m_serial) return false;
            m_node = fromC(udev_device_get_devnode(d));
            m_sysPath = fromC(udev_device_get_syspath(d));
            return true;
        },
        kUdevWaitMs);
    if (!arrived && error) *error = QStringLiteral("the host made no hidraw node for the gadget");
    return arrived;
}

bool Ch9329Gadget::unplug(QString* error) {
    if (!m_bound) return true;
    // The chip goes with the cable: its UART stops first, so the gadget's node is closed
    // before the kernel takes the function apart.
    stopUart();
    UdevWatch watch;
    if (!bind(false, error)) return false;
    const QString node = m_node;
    const bool gone =
        node.isEmpty() ||
        (watch.ok() && watch.waitFor(
                           [&](udev_device* d) {
                               return fromC(udev_device_get_action(d)) == QLatin1String("remove") &&
                                      fromC(udev_device_get_devnode(d)) == node;
                           },
                           kUdevWaitMs));
    m_node.clear();
    m_sysPath.clear();
    if (!gone && error) *error = QStringLiteral("udev told no removal of %1").arg(node);
    return gone;
}

void Ch9329Gadget::startUart() {
    m_stop = false;
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard lock(m_mutex);
        m_toHost.clear();
    }
    m_uart = std::thread([this] { run(); });
}

void Ch9329Gadget::stopUart() {
    if (m_uart.joinable()) {
        m_stop = true;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
        m_uart.join();
    }
    if (m_wake >= 0) ::close(m_wake);
    if (m_hidg >= 0) ::close(m_hidg);
    m_wake = m_hidg = -1;
}

void Ch9329Gadget::queueForHost(const std::vector<uint8_t>& bytes) {
    {
        std::lock_guard lock(m_mutex);
        m_toHost.insert(m_toHost.end(), bytes.begin(), bytes.end());
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
}

void Ch9329Gadget::run() {
    int hidg = m_hidg;
    for (;;) {
        bool pending;
        {
            std::lock_guard lock(m_mutex);
            pending = !m_toHost.empty();
        }
        // A negative descriptor is left out by poll(): a node that failed is no longer watched.
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {hidg, short(POLLIN | (pending ? POLLOUT : 0)), 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(m_wake, &count, sizeof count);
            if (m_stop) return;
        }
        if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            hidg = -1;
            continue;
        }
        if (fds[1].revents & POLLIN) {
            // An output report: [L][L bytes for the UART][padding].
            uint8_t report[kReportLength];
            const ssize_t n = ::read(hidg, report, sizeof report);
            if (n > 0) {
                ++m_fromHost;
                const size_t len = std::min({size_t(report[0]), kMaxData, size_t(n - 1)});
                m_meter.receive(report + 1, len);
            }
        }
        if (fds[1].revents & POLLOUT) {
            // An input report: [L][L bytes from the UART]; the rest keeps what the previous report
            // held, as a captured cable shows, so only L may be trusted.
            size_t len;
            {
                std::lock_guard lock(m_mutex);
                len = std::min(m_toHost.size(), kMaxData);
                std::copy_n(m_toHost.begin(), len, m_inReport + 1);
            }
            m_inReport[0] = uint8_t(len);
            const ssize_t n = ::write(hidg, m_inReport, sizeof m_inReport);
            // Taken, or refused for good (the host has not configured the device): either way the
            // bytes are gone, as the chip's are when nobody takes them.
            if (n >= 0 || errno != EAGAIN) {
                std::lock_guard lock(m_mutex);
                m_toHost.erase(m_toHost.begin(), m_toHost.begin() + std::ptrdiff_t(len));
            }
        }
    }
}

} // namespace km::test
