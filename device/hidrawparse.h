// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The real backend's reading of what udev and sysfs say about a hidraw node, apart from
// libudev itself, so it can be fed recorded devices. Not for use above the seam.

#include "hidseam.h"

#include <QString>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace km::hid::detail {

// What the system tells about one hidraw node, as gathered from udev.
struct NodeFacts {
    QString devnode; // /dev/hidrawN; empty when udev has none
    bool hasHidParent = false;
    std::map<QString, QString> hidProperties; // the "hid" parent's udev properties (HID_ID, HID_NAME, ...)
    QString hidSyspath;                       // the "hid" parent's sysfs directory
    bool hasUsbDevice = false;
    QString manufacturer, product, bcdDevice; // the usb_device's sysfs attributes, as text
    std::optional<QString> interfaceNumber;   // the usb_interface's bInterfaceNumber, hex text
    QString driver;
    QStringList tags;       // udev's current tags of the node itself ("uaccess" while our rule applies)
    bool udevKnown = false; // udev has handled the node: no tag then means none, not "not asked"
};

// The interface record; nullopt for a node without a device file. Reads the report
// descriptor from <hidSyspath>/report_descriptor.
std::optional<InterfaceInfo> describeNode(const NodeFacts& facts);
std::vector<uint8_t> readReportDescriptor(const QString& hidSyspath);
// First Usage Page / Usage pair in front of a collection (the top-level one).
void topLevelUsage(const std::vector<uint8_t>& d, uint16_t& page, uint16_t& usage);
// Why open(2) of a node failed, from its errno.
OpenError classifyOpenErrno(int err);

// What was last known of each device, keyed by its sysfs path: on removal sysfs is gone
// already, so the removal report is built from here. A node may be reused by the next device
// while an old removal still waits in the queue; the node belongs to the newest device seen
// on it, so the older device's removal finds nothing and names no open link. Any thread.
class RemovalCache {
public:
    void remember(const QString& sysPath, const InterfaceInfo& info);
    // The record of the device at sysPath, once; nullopt when already taken, never seen,
    // or its node now belongs to a newer device.
    std::optional<InterfaceInfo> take(const QString& sysPath);

private:
    std::mutex m_mutex;
    std::map<QString, InterfaceInfo> m_known;
};

} // namespace km::hid::detail
