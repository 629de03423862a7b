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
    QStringList tags; // udev tags of the node itself ("uaccess" once our rule applied)
};

// The interface record; nullopt for a node without a device file. Reads the report
// descriptor from <hidSyspath>/report_descriptor.
std::optional<InterfaceInfo> describeNode(const NodeFacts& facts);
std::vector<uint8_t> readReportDescriptor(const QString& hidSyspath);
// First Usage Page / Usage pair in front of a collection (the top-level one).
void topLevelUsage(const std::vector<uint8_t>& d, uint16_t& page, uint16_t& usage);
// Why open(2) of a node failed, from its errno.
OpenError classifyOpenErrno(int err);

// What was last known of each node: on removal sysfs is gone already, so the removal
// report is built from here. Any thread.
class RemovalCache {
public:
    void remember(const InterfaceInfo& info);
    // The remembered record (and forgets it), or one that carries the path alone.
    InterfaceInfo forget(const QString& path);

private:
    std::mutex m_mutex;
    std::map<QString, InterfaceInfo> m_known;
};

} // namespace km::hid::detail
