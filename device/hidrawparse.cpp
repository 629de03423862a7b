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
    size_t i = 0;
    while (i < d.size()) {
        const uint8_t prefix = d[i];
        if (prefix == 0xFE) {
            if (i + 1 >= d.size()) return;
            i += 3 + size_t(d[i + 1]);
            continue;
        }
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > d.size()) return;
        uint32_t v = 0;
        for (size_t k = 0; k < size; ++k)
            v |= uint32_t(d[i + 1 + k]) << (8 * k);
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
                return;
            }
            break;
        default:
            break;
        }
        i += 1 + size;
    }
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
    if (!facts.tags.isEmpty()) info.properties[QStringLiteral("TAGS")] = facts.tags.join(u':');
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

void RemovalCache::remember(const InterfaceInfo& info) {
    std::lock_guard lock(m_mutex);
    m_known[info.path] = info;
}

InterfaceInfo RemovalCache::forget(const QString& path) {
    std::lock_guard lock(m_mutex);
    auto it = m_known.find(path);
    if (it == m_known.end()) {
        InterfaceInfo info;
        info.path = path;
        return info;
    }
    InterfaceInfo info = std::move(it->second);
    m_known.erase(it);
    return info;
}

} // namespace km::hid::detail
