// SPDX-License-Identifier: GPL-3.0-or-later
// The real HID backend: the kernel's hidraw interface for I/O, libudev for what the system
// knows about each node and for arrival/removal events. The only file that includes libudev.

#include "bridgehold.h"
#include "hidrawparse.h"
#include "hidseam.h"
#include "hidseam_p.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QSocketNotifier>

#include <libudev.h>
#include <linux/hidraw.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km::hid {

namespace {

QString fromUtf8(const char* s) {
    return s ? QString::fromUtf8(s) : QString();
}

// Gathers what udev knows of one hidraw node; describeNode() makes the record. Nothing is opened.
std::optional<InterfaceInfo> describe(udev_device* raw) {
    detail::NodeFacts facts;
    facts.devnode = QString::fromLocal8Bit(udev_device_get_devnode(raw));
    if (udev_device* hidDev = udev_device_get_parent_with_subsystem_devtype(raw, "hid", nullptr)) {
        facts.hasHidParent = true;
        udev_list_entry* e;
        udev_list_entry_foreach(e, udev_device_get_properties_list_entry(hidDev)) {
            facts.hidProperties[fromUtf8(udev_list_entry_get_name(e))] =
                fromUtf8(udev_list_entry_get_value(e));
        }
        facts.hidSyspath = QString::fromLocal8Bit(udev_device_get_syspath(hidDev));
    }
    if (udev_device* usbDev = udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_device")) {
        facts.hasUsbDevice = true;
        facts.manufacturer = fromUtf8(udev_device_get_sysattr_value(usbDev, "manufacturer"));
        facts.product = fromUtf8(udev_device_get_sysattr_value(usbDev, "product"));
        facts.bcdDevice = fromUtf8(udev_device_get_sysattr_value(usbDev, "bcdDevice"));
        if (udev_device* intf = udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_interface"))
            if (const char* n = udev_device_get_sysattr_value(intf, "bInterfaceNumber"))
                facts.interfaceNumber = fromUtf8(n);
    }
    facts.driver = fromUtf8(udev_device_get_driver(raw));
    facts.udevKnown = udev_device_get_is_initialized(raw) > 0;
    // Current tags: udev keeps a tag in TAGS until the device goes, even once no rule sets it.
    udev_list_entry* t;
    udev_list_entry_foreach(t, udev_device_get_current_tags_list_entry(raw)) {
        facts.tags << fromUtf8(udev_list_entry_get_name(t));
    }
    return detail::describeNode(facts);
}

// One open hidraw node. The kernel's hidraw interface is a handful of calls (read, write and
// two ioctls for feature reports), made here on a descriptor of our own so that a read can
// wait on the node and on a wake-up descriptor together: it blocks for its whole time-out
// and still ends at once when asked. A read and a write may run on two threads at once.
class HidrawHandle : public Handle {
public:
    HidrawHandle(int fd, int wake) : m_fd(fd), m_wake(wake) {}
    ~HidrawHandle() override {
        ::close(m_fd);
        ::close(m_wake);
    }

    int read(uint8_t* buf, size_t len, int timeoutMs) override {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        for (;;) {
            int wait = -1;
            if (timeoutMs >= 0)
                wait = int(std::max<int64_t>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
            const int rc = ::poll(fds, 2, wait);
            if (rc < 0) {
                if (errno == EINTR) continue;
                return fail("poll");
            }
            if (rc == 0) return 0;
            if (fds[1].revents & POLLIN) {
                uint64_t n = 0;
                (void)!::read(m_wake, &n, sizeof n);
                return 0;
            }
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                setError(QStringLiteral("device disconnected"));
                return -1;
            }
            const ssize_t n = ::read(m_fd, buf, len);
            if (n >= 0) return int(n);
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail("read");
        }
    }
    void wakeRead() override {
        const uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }
    int write(const uint8_t* buf, size_t len) override {
        ssize_t n;
        do
            n = ::write(m_fd, buf, len);
        while (n < 0 && errno == EINTR);
        return n < 0 ? fail("write") : int(n);
    }
    int getFeature(uint8_t* buf, size_t len) override {
        const int n = ::ioctl(m_fd, HIDIOCGFEATURE(len), buf);
        return n < 0 ? fail("get feature") : n;
    }
    int sendFeature(const uint8_t* buf, size_t len) override {
        const int n = ::ioctl(m_fd, HIDIOCSFEATURE(len), buf);
        return n < 0 ? fail("send feature") : n;
    }
    QString lastError() const override {
        std::lock_guard lock(m_errMutex);
        return m_error;
    }

private:
    int fail(const char* what) {
        const int err = errno;
        setError(QStringLiteral("%1 failed: %2")
                     .arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(err))));
        return -1;
    }
    void setError(const QString& text) {
        std::lock_guard lock(m_errMutex);
        m_error = text;
    }

    const int m_fd;
    const int m_wake; // eventfd: a write ends the read in progress, or the next one
    mutable std::mutex m_errMutex;
    QString m_error;
};

class RealBackend : public Backend {
public:
    RealBackend() { m_udev = udev_new(); }
    QString unavailable() const override {
        return m_udev ? QString() : QStringLiteral("libudev could not be started (udev_new failed)");
    }
    ~RealBackend() override {
        stopMonitor();
        if (m_udev) udev_unref(m_udev);
    }

    std::vector<InterfaceInfo> enumerate() override {
        std::vector<InterfaceInfo> out;
        if (!m_udev) return out;
        udev_enumerate* en = udev_enumerate_new(m_udev);
        if (!en) return out;
        udev_enumerate_add_match_subsystem(en, "hidraw");
        udev_enumerate_scan_devices(en);
        udev_list_entry* e;
        udev_list_entry_foreach(e, udev_enumerate_get_list_entry(en)) {
            udev_device* raw = udev_device_new_from_syspath(m_udev, udev_list_entry_get_name(e));
            if (!raw) continue;
            if (auto info = describe(raw)) {
                remember(fromUtf8(udev_device_get_syspath(raw)), *info);
                out.push_back(std::move(*info));
            }
            udev_device_unref(raw);
        }
        udev_enumerate_unref(en);
        return out;
    }

    std::unique_ptr<Handle> open(const QString& path, OpenError* error) override {
        const QByteArray p = QFile::encodeName(path);
        if (p.isEmpty()) {
            if (error) *error = OpenError::NotFound;
            return nullptr;
        }
        const int fd = ::open(p.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            if (error) *error = detail::classifyOpenErrno(errno);
            return nullptr;
        }
        // Anything but a character device (a FIFO or file named by mistake) is no HID node.
        struct stat st {};
        const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
            ::close(fd);
            if (wake >= 0) ::close(wake);
            if (error) *error = OpenError::Other;
            return nullptr;
        }
        if (error) *error = OpenError::None;
        // Reads that keep failing mean this very device is gone (its sysfs path names it;
        // the node may be reused): report its removal if the monitor has not.
        auto onGone = [this, sys = sysPathOf(p)] {
            QMetaObject::invokeMethod(
                this, [this, sys] { reportRemoval(sys, QString()); }, Qt::QueuedConnection);
        };
        return detail::traced(std::make_unique<HidrawHandle>(fd, wake), std::move(onGone));
    }

    // The lock goes on a descriptor of its own, so it outlives no handle and needs none.
    std::unique_ptr<Hold> hold(const QString& path, OpenError* error) override {
        return NodeLock::take(path, error);
    }

    bool startMonitor() override {
        if (m_notifier) return true;
        if (!m_udev) return false;
        // "udev", not "kernel": by then the rules (and so the permissions) are applied.
        m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
        if (!m_monitor) return false;
        if (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(m_monitor) < 0) {
            udev_monitor_unref(m_monitor);
            m_monitor = nullptr;
            return false;
        }
        const int fd = udev_monitor_get_fd(m_monitor);
        m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { onMonitorReady(); });
        return true;
    }

    void stopMonitor() override {
        delete m_notifier;
        m_notifier = nullptr;
        if (m_monitor) {
            udev_monitor_unref(m_monitor);
            m_monitor = nullptr;
        }
    }

private:
    // The sysfs path of the device behind a node ("" when the node is gone).
    QString sysPathOf(const QByteArray& node) {
        struct stat st {};
        if (!m_udev || ::stat(node.constData(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
        udev_device* dev = udev_device_new_from_devnum(m_udev, 'c', st.st_rdev);
        if (!dev) return {};
        const QString sys = fromUtf8(udev_device_get_syspath(dev));
        udev_device_unref(dev);
        return sys;
    }

    void remember(const QString& sys, const InterfaceInfo& info) { m_cache.remember(sys, info); }

    // Reports the removal of the device at sys once. node is what the event names, if any.
    void reportRemoval(const QString& sys, const QString& node) {
        std::optional<InterfaceInfo> info = m_cache.take(sys);
        if (!info) {
            // Already reported, never seen, or its node taken by a newer device: a monitor
            // event is passed on with the node alone, which matches no bridge.
            if (node.isEmpty()) return;
            info.emplace();
            info->path = node;
        }
        emit removed(*info);
    }

    void onMonitorReady() {
        udev_device* dev = udev_monitor_receive_device(m_monitor);
        if (!dev) return;
        const QString action = fromUtf8(udev_device_get_action(dev));
        if (action == QLatin1String("add")) {
            if (auto info = describe(dev)) {
                remember(fromUtf8(udev_device_get_syspath(dev)), *info);
                emit arrived(*info);
            }
        } else if (action == QLatin1String("remove")) {
            // sysfs is gone already: report what was known of the device.
            if (const char* node = udev_device_get_devnode(dev))
                reportRemoval(fromUtf8(udev_device_get_syspath(dev)), QString::fromLocal8Bit(node));
        }
        udev_device_unref(dev);
    }

    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    QSocketNotifier* m_notifier = nullptr; // child of this
    detail::RemovalCache m_cache;          // sysfs path -> last description, for removals
};

} // namespace

namespace detail {

Backend& realBackend() {
    // Lives for the whole process (it may be asked for until the very end); the pointer
    // stays reachable, so leak checkers do not count it.
    static RealBackend* b = [] {
        auto* r = new RealBackend;
        if (auto* app = QCoreApplication::instance()) {
            r->moveToThread(app->thread());
            QObject::connect(app, &QObject::destroyed, r, [r] { r->stopMonitor(); });
        }
        return r;
    }();
    return *b;
}

} // namespace detail

} // namespace km::hid
