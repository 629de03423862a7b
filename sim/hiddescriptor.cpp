// SPDX-License-Identifier: GPL-3.0-or-later
#include "hiddescriptor.h"

namespace km::sim {

namespace {

// Short items: prefix = tag | type | size code.
void item(std::vector<uint8_t>& d, uint8_t prefix, std::initializer_list<uint8_t> data) {
    d.push_back(uint8_t(prefix | (data.size() == 4 ? 3 : data.size())));
    d.insert(d.end(), data);
}

void byteReport(std::vector<uint8_t>& d, int reportId, uint8_t count, uint8_t mainTag) {
    if (reportId >= 0) item(d, 0x84, {uint8_t(reportId)}); // Report ID
    item(d, 0x74, {8});                                    // Report Size 8
    item(d, 0x94, {count});                                // Report Count
    item(d, 0x08, {0x01});                                 // Usage 1
    item(d, mainTag, {0x02});                              // Data, Variable, Absolute
}

std::vector<uint8_t> begin(uint8_t pageLow, uint8_t pageHigh) {
    std::vector<uint8_t> d;
    item(d, 0x04, {pageLow, pageHigh}); // Usage Page (vendor)
    item(d, 0x08, {0x01});              // Usage 1
    item(d, 0xA0, {0x01});              // Collection (Application)
    item(d, 0x14, {0x00});              // Logical Minimum 0
    item(d, 0x24, {0xFF, 0x00});        // Logical Maximum 255
    return d;
}

constexpr uint8_t kInput = 0x80, kOutput = 0x90, kFeature = 0xB0;

void addProperties(hid::InterfaceInfo& info, const char* name) {
    info.properties[QStringLiteral("HID_ID")] = QStringLiteral("0003:%1:%2")
                                                    .arg(info.vendorId, 8, 16, QChar('0'))
                                                    .arg(info.productId, 8, 16, QChar('0'))
                                                    .toUpper();
    info.properties[QStringLiteral("HID_PHYS")] = QStringLiteral("usb-sim-%1/input0").arg(info.serialNumber);
    info.properties[QStringLiteral("HID_UNIQ")] = info.serialNumber;
    info.properties[QStringLiteral("HID_NAME")] = QString::fromLatin1(name);
    info.properties[QStringLiteral("DRIVER")] = QStringLiteral("hid-generic");
}

} // namespace

std::vector<uint8_t> cp2110ReportDescriptor() {
    auto d = begin(0x00, 0xFF);
    for (int id = 1; id <= 63; ++id) {
        byteReport(d, id, uint8_t(id), kInput);
        byteReport(d, -1, uint8_t(id), kOutput); // same ID, still in effect
    }
    // Payload sizes of the configuration reports as Silicon Labs' application note AN434
    // (CP2110/4 HID-to-UART interface) gives them; the string reports carry up to 63 bytes.
    const std::pair<uint8_t, uint8_t> features[] = {
        {0x40, 1},  // reset device
        {0x41, 1},  // UART enable
        {0x42, 6},  // UART status
        {0x43, 1},  // purge FIFOs
        {0x44, 2},  // GPIO values
        {0x45, 4},  // set GPIO values
        {0x46, 2},  // version
        {0x47, 2},  // lock byte
        {0x50, 8},  // UART configuration
        {0x51, 1},  // set line break
        {0x52, 1},  // stop line break
        {0x60, 10}, // USB configuration
        {0x61, 63}, // manufacturing string 1
        {0x62, 63}, // manufacturing string 2
        {0x63, 63}, // product string 1
        {0x64, 63}, // product string 2
        {0x65, 63}, // serial string
        {0x66, 18}, // pin configuration
    };
    for (auto [id, size] : features)
        byteReport(d, id, size, kFeature);
    d.push_back(0xC0); // End Collection
    return d;
}

std::vector<uint8_t> ch9329ReportDescriptor() {
    auto d = begin(0xA0, 0xFF);
    byteReport(d, -1, 64, kInput);
    byteReport(d, -1, 64, kOutput);
    byteReport(d, -1, 64, kFeature);
    d.push_back(0xC0);
    return d;
}

std::vector<uint8_t> keyboardReportDescriptor() {
    // Boot keyboard: modifiers, reserved byte, six key codes in; five LEDs out.
    std::vector<uint8_t> d;
    item(d, 0x04, {0x01}); // Usage Page (Generic Desktop)
    item(d, 0x08, {0x06}); // Usage (Keyboard)
    item(d, 0xA0, {0x01}); // Collection (Application)
    item(d, 0x74, {1});
    item(d, 0x94, {8});
    item(d, 0x80, {0x02}); // modifiers
    item(d, 0x74, {8});
    item(d, 0x94, {1});
    item(d, 0x80, {0x01}); // reserved
    item(d, 0x74, {1});
    item(d, 0x94, {5});
    item(d, 0x90, {0x02}); // LEDs
    item(d, 0x74, {3});
    item(d, 0x94, {1});
    item(d, 0x90, {0x01}); // padding
    item(d, 0x74, {8});
    item(d, 0x94, {6});
    item(d, 0x80, {0x00}); // key codes
    d.push_back(0xC0);
    return d;
}

std::vector<uint8_t> mouseReportDescriptor() {
    std::vector<uint8_t> d;
    item(d, 0x04, {0x01}); // Usage Page (Generic Desktop)
    item(d, 0x08, {0x02}); // Usage (Mouse)
    item(d, 0xA0, {0x01});
    item(d, 0x74, {8});
    item(d, 0x94, {4});
    item(d, 0x80, {0x06}); // buttons, X, Y, wheel
    d.push_back(0xC0);
    return d;
}

hid::InterfaceInfo cp2110Interface(uint16_t vid, uint16_t pid, const QString& serial) {
    hid::InterfaceInfo info;
    info.vendorId = vid;
    info.productId = pid;
    info.releaseNumber = 0x0100;
    info.serialNumber = serial;
    info.manufacturer = QStringLiteral("Silicon Laboratories");
    info.product = QStringLiteral("CP2110 HID USB-to-UART Bridge");
    info.interfaceNumber = 0;
    info.usagePage = 0xFF00;
    info.usage = 0x01;
    info.reportDescriptor = cp2110ReportDescriptor();
    addProperties(info, "Silicon Laboratories CP2110 HID USB-to-UART Bridge");
    return info;
}

hid::InterfaceInfo ch9329Interface(uint16_t vid, uint16_t pid, const QString& serial) {
    hid::InterfaceInfo info;
    info.vendorId = vid;
    info.productId = pid;
    // A real cable's strings and release (bcdDevice 36.01).
    info.releaseNumber = 0x3601;
    info.serialNumber = serial;
    info.manufacturer = QStringLiteral("WCH");
    info.product = QStringLiteral("WCH UART TO KB-MS_V1.6");
    info.interfaceNumber = 0;
    info.usagePage = 0xFFA0;
    info.usage = 0x01;
    info.reportDescriptor = ch9329ReportDescriptor();
    // usbhid names a device "<manufacturer> <product>", on every interface.
    addProperties(info, "WCH WCH UART TO KB-MS_V1.6");
    return info;
}

namespace {
hid::InterfaceInfo ch9329Other(uint16_t vid, uint16_t pid, const QString& serial, int number, uint16_t usage,
                               std::vector<uint8_t> descriptor) {
    hid::InterfaceInfo info = ch9329Interface(vid, pid, serial);
    info.interfaceNumber = number;
    info.usagePage = 0x01;
    info.usage = usage;
    info.reportDescriptor = std::move(descriptor);
    info.properties[QStringLiteral("HID_PHYS")] =
        QStringLiteral("usb-sim-%1/input%2").arg(serial).arg(number);
    return info;
}
} // namespace

hid::InterfaceInfo ch9329KeyboardInterface(uint16_t vid, uint16_t pid, const QString& serial) {
    return ch9329Other(vid, pid, serial, 1, 0x06, keyboardReportDescriptor());
}

hid::InterfaceInfo ch9329MouseInterface(uint16_t vid, uint16_t pid, const QString& serial) {
    return ch9329Other(vid, pid, serial, 2, 0x02, mouseReportDescriptor());
}

} // namespace km::sim
