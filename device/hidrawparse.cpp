// SPDX-License-Identifier: GPL-3.0-or-later
#include "hidrawparse.h"

#include <QFile>
#include <QStringList>

#include <cerrno>

namespace km::hid::detail {

namespace {
constexpr int kBusUsb = 0x03;
}

void topLevelUsage(const std::vector<uint8_t>& d, uint16_t& page, uint16_t& usage) {
    uint32_t curPage = 0, curUsage = 0;
    bool haveUsage = false;
    forEachDescriptorItem(d, [&](uint8_t prefix, uint32_t v) {
        switch (prefix & 0xFC) {
        case 0x04:
            curPage = v;
            break;
        case 0x08:
            curUsage = v;
            haveUsage = true;
            break;
        case 0xA0:
            if (haveUsage) {
                page = uint16_t(curPage);
                usage = uint16_t(curUsage);
                return false;
            }
            break;
        default:
            break;
        }
        return true;
    });
}

std::vector<uint8_t> readReportDescriptor(const QString& hidSyspath) {
    if (hidSyspath.isEmpty()) return {};
    QFile f(hidSyspath + QStringLiteral("/report_descriptor"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = f.readAll();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::optional<InterfaceInfo> describeNode(const NodeFacts& facts) {
    if (facts.devnode.isEmpty()) return std::nullopt;
    InterfaceInfo info;
    info.path = facts.devnode;
    int bus = 0;
    if (facts.hasHidParent) {
        info.properties = facts.hidProperties;
        // "bbbb:vvvvvvvv:pppppppp", hexadecimal.
        const QStringList id = info.properties[QStringLiteral("HID_ID")].split(u':');
        if (id.size() == 3) {
            bus = int(id[0].toUInt(nullptr, 16));
            info.vendorId = uint16_t(id[1].toUInt(nullptr, 16));
            info.productId = uint16_t(id[2].toUInt(nullptr, 16));
        }
        info.serialNumber = info.properties[QStringLiteral("HID_UNIQ")];
        info.reportDescriptor = readReportDescriptor(facts.hidSyspath);
    }
    if (bus == kBusUsb && facts.hasUsbDevice) {
        info.manufacturer = facts.manufacturer;
        info.product = facts.product;
        info.releaseNumber = uint16_t(facts.bcdDevice.toUInt(nullptr, 16));
        if (facts.interfaceNumber) {
            bool ok = false;
            const int n = facts.interfaceNumber->toInt(&ok, 16);
            info.interfaceNumber = ok ? n : -1;
        }
    } else {
        // Bluetooth, uhid and the like: the kernel's device name is all there is.
        info.product = info.properties[QStringLiteral("HID_NAME")];
    }
    if (!facts.driver.isEmpty()) info.properties[QStringLiteral("DRIVER")] = facts.driver;
    if (facts.udevKnown || !facts.tags.isEmpty())
        info.properties[QStringLiteral("TAGS")] = facts.tags.join(u':');
    topLevelUsage(info.reportDescriptor, info.usagePage, info.usage);
    return info;
}

OpenError classifyOpenErrno(int err) {
    switch (err) {
    case EACCES:
    case EPERM:
        return OpenError::PermissionDenied;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return OpenError::NotFound;
    case EBUSY:
        return OpenError::Busy;
    default:
        return OpenError::Other;
    }
}

void RemovalCache::remember(const QString& sysPath, const InterfaceInfo& info) {
    if (sysPath.isEmpty()) return;
    std::lock_guard lock(m_mutex);
    std::erase_if(m_known, [&](const auto& e) { return e.first != sysPath && e.second.path == info.path; });
    m_known[sysPath] = info;
}

std::optional<InterfaceInfo> RemovalCache::take(const QString& sysPath) {
    std::lock_guard lock(m_mutex);
    auto it = sysPath.isEmpty() ? m_known.end() : m_known.find(sysPath);
    if (it == m_known.end()) return std::nullopt;
    InterfaceInfo info = std::move(it->second);
    m_known.erase(it);
    return info;
}

} // namespace km::hid::detail
