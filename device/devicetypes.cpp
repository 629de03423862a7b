// SPDX-License-Identifier: GPL-3.0-or-later
#include "devicetypes.h"

#include "bridgehold.h"

namespace km {

namespace {

// The value of one udev-style property of the interface, or an empty string when the interface
// does not have it.
QString prop(const hid::InterfaceInfo& dev, const char* key) {
    auto it = dev.properties.find(QString::fromLatin1(key));
    return it == dev.properties.end() ? QString() : it->second;
}

// The last four characters of one HID_ID field ("000010C4" -> "10C4"), as written.
QString idField(const QString& field) {
    // A field shorter than four characters comes back whole.
    return field.right(4);
}

// Windows' first hardware-ID entry, from udev's HID_ID ("bbbb:vvvvvvvv:pppppppp").
// Without HID_ID (a backend that only knows numbers) the numeric IDs stand in.
QString hardwareId(const hid::InterfaceInfo& dev) {
    QString vid, pid;
    const QString hidId = prop(dev, "HID_ID");
    // Without HID_ID the split gives one empty part, so the numeric IDs below are used. Example:
    // "0003:000010C4:0000EA80" gives "10C4" and "EA80".
    const QStringList parts = hidId.split(u':');
    if (parts.size() == 3) {
        vid = idField(parts[1]);
        pid = idField(parts[2]);
    } else {
        // The numbers are written as four lower-case hexadecimal digits (0x10c4 gives "10c4").
        // GetDeviceRegistryProperty upper-cases them afterwards.
        vid = QStringLiteral("%1").arg(dev.vendorId, 4, 16, QLatin1Char('0'));
        pid = QStringLiteral("%1").arg(dev.productId, 4, 16, QLatin1Char('0'));
    }
    // The release number is written the same way, so 0x0100 gives "REV_0100".
    return QStringLiteral("HID\\VID_%1&PID_%2&REV_%3")
        .arg(vid, pid, QStringLiteral("%1").arg(dev.releaseNumber, 4, 16, QLatin1Char('0')));
}

} // namespace

QString OpenFailureText(const TOpenFailure& failure) {
    switch (failure.kind) {
    case TOpenFailure::NotPresent:
        return QStringLiteral("%1 is not a bridge present now (km305 list shows those present).")
            .arg(failure.path);
    case TOpenFailure::Held:
        return hid::HeldMessage(failure.path);
    case TOpenFailure::Failed:
        return QStringLiteral("%1 could not be opened.").arg(failure.path);
    // Both kinds fall through to the empty text after the switch.
    case TOpenFailure::None:
    case TOpenFailure::Denied:
        break;
    }
    return {};
}

QString AsciiUpper(const QString& s) {
    QString out = s;
    for (QChar& c : out)
        if (c >= u'a' && c <= u'z') c = QChar(c.unicode() - 'a' + 'A');
    return out;
}

uint16_t HardwareIdField(const QString& text, const QString& marker) {
    const qsizetype p = text.indexOf(marker);
    if (p < 0) return 0;
    // Fewer than four characters are read when the text ends early. With "VID_10C4&..." the digits
    // are "10C4", which gives 0x10C4.
    const QString digits = text.mid(p + marker.size(), 4);
    if (digits.isEmpty()) return 0;
    uint32_t v = 0;
    for (QChar c : digits) {
        // Non-ASCII digits count as not hexadecimal, so they give 0.
        const int d = c.isDigit() && c.unicode() < 128 ? c.unicode() - '0'
                      : (c >= u'A' && c <= u'F')       ? c.unicode() - 'A' + 10
                      : (c >= u'a' && c <= u'f')       ? c.unicode() - 'a' + 10
                                                       : -1;
        if (d < 0) return 0; // not hexadecimal: read as "no ID" rather than failing the listing
        v = v * 16 + uint32_t(d);
    }
    // At most four digits are read, so v never exceeds 0xFFFF and the cast keeps the whole value.
    return uint16_t(v);
}

QString GetDeviceRegistryProperty(const hid::InterfaceInfo& dev, uint32_t Property) {
    switch (Property) {
    case kPropHardwareId:
        return AsciiUpper(hardwareId(dev));
    case kPropPhysicalDeviceObjectName:
        return AsciiUpper(prop(dev, "HID_PHYS"));
    default:
        return {};
    }
}

bool GetDeviceProperties(THIDDeviceInfo& info, const hid::InterfaceInfo& dev, uint32_t EventKind) {
    info.HardwareID = GetDeviceRegistryProperty(dev, kPropHardwareId);
    // Only an arrival sets PhysName. For any other event kind it keeps whatever the record already
    // held.
    if (EventKind == kDeviceArrival)
        info.PhysName = GetDeviceRegistryProperty(dev, kPropPhysicalDeviceObjectName);
    info.DeviceDesc = GetDeviceRegistryProperty(dev, kPropPhysicalDeviceObjectName);
    info.EnumName = GetDeviceRegistryProperty(dev, kPropPhysicalDeviceObjectName);
    // When a marker is missing, VendorID or ProductID keeps its earlier value.
    if (info.HardwareID.contains(QLatin1String("VID_")))
        info.VendorID = HardwareIdField(info.HardwareID, QStringLiteral("VID_"));
    if (info.HardwareID.contains(QLatin1String("PID_")))
        info.ProductID = HardwareIdField(info.HardwareID, QStringLiteral("PID_"));
    return true;
}

bool GetHIDInterfaceInfo(THIDDeviceInfo& info, const hid::InterfaceInfo& dev, hid::OpenError* why) {
    info.DevicePath = dev.path;
    hid::OpenError err = hid::OpenError::None;
    // The open only proves read/write access. The handle is released when h goes out of scope at
    // return.
    std::unique_ptr<hid::Handle> h = hid::backend().open(dev.path, &err);
    // A failed open that reported no reason becomes Other, so a caller asking why always gets a
    // reason.
    if (why) *why = h ? hid::OpenError::None : (err == hid::OpenError::None ? hid::OpenError::Other : err);
    if (!h) return false;
    info.Manufacture = dev.manufacturer;
    info.Product = dev.product;
    info.SerialNumber = dev.serialNumber;
    info.IndexedString.clear(); // hidraw cannot fetch a string by index
    info.FeatureReportByteLength =
        uint16_t(std::min(hid::featureReportByteLength(dev.reportDescriptor), 0xFFFF));
    return true;
}

} // namespace km
