// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// udev's own notices (after its rules ran) about hidraw nodes, for the fixtures that plug bridges in and
// wait until the node is there (or gone) the way the program will meet it. No polling: poll() on the
// monitor's descriptor, bounded by a limit that only catches a hang.

#include <QString>

#include <libudev.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <poll.h>

namespace km::test {

class UdevWatch {
public:
    UdevWatch() : m_udev(udev_new()) {
        if (!m_udev) return;
        m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
        if (m_monitor && (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "hidraw", nullptr) < 0 ||
                          udev_monitor_enable_receiving(m_monitor) < 0)) {
            udev_monitor_unref(m_monitor);
            m_monitor = nullptr;
        }
    }
    ~UdevWatch() {
        if (m_monitor) udev_monitor_unref(m_monitor);
        if (m_udev) udev_unref(m_udev);
    }
    UdevWatch(const UdevWatch&) = delete;
    UdevWatch& operator=(const UdevWatch&) = delete;

    bool ok() const { return m_monitor != nullptr; }

    // Waits for an event that match() accepts; false when none came within limitMs.
    bool waitFor(const std::function<bool(udev_device*)>& match, int limitMs) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{udev_monitor_get_fd(m_monitor), POLLIN, 0};
            const int r = ::poll(&p, 1, int(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            udev_device* dev = udev_monitor_receive_device(m_monitor);
            if (!dev) continue;
            const bool hit = match(dev);
            udev_device_unref(dev);
            if (hit) return true;
        }
    }

    // The devnode of the first event with this action that match() accepts; "" when none came.
    QString await(const char* action, const std::function<bool(udev_device*)>& match, int limitMs) {
        QString node;
        waitFor(
            [&](udev_device* dev) {
                const char* a = udev_device_get_action(dev);
                const char* n = udev_device_get_devnode(dev);
                if (!a || !n || std::strcmp(a, action) != 0 || !match(dev)) return false;
                node = QString::fromLocal8Bit(n);
                return true;
            },
            limitMs);
        return node;
    }

private:
    udev* m_udev;
    udev_monitor* m_monitor = nullptr;
};

} // namespace km::test
