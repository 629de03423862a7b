// SPDX-License-Identifier: GPL-3.0-or-later
// The real backend's reading of udev and sysfs, fed recorded devices: udev property sets
// and attributes as `udevadm info -a` shows them for a CP2110, a CH9329, a CH9329 in a
// composite work mode, an ordinary keyboard, a Bluetooth device and a node we may not open,
// over a fake sysfs tree holding their report descriptors.
#include "bridgeprobe.h"
#include "ch9329.h"
#include "cp2110.h"
#include "devicetypes.h"
#include "handoff.h"
#include "hidrawparse.h"
#include "simbackend.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <cerrno>
#include <sys/stat.h>

using namespace km;
using namespace km::hid;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes a short item: the low two bits of the prefix get the data size code, where 0, 1 and 2
// bytes map to themselves and 4 bytes to code 3; prefix 0x04 with two bytes becomes 0x06.
void item(Bytes& d, uint8_t prefix, std::initializer_list<uint8_t> data) {
    d.push_back(uint8_t(prefix | (data.size() == 4 ? 3 : data.size())));
    d.insert(d.end(), data);
}

// Numbered: data IDs 1..63 in and out (ID = count), feature reports up to 63 bytes.
Bytes cp2110Descriptor() {
    // Usage page 0xFF00, one collection, 8-bit fields; each ID from 1 to 63 gets count equal to
    // its ID, one input and one output.
    Bytes d;
    item(d, 0x04, {0x00, 0xFF});
    item(d, 0x08, {0x01});
    item(d, 0xA0, {0x01});
    item(d, 0x74, {8});
    for (uint8_t id = 1; id <= 63; ++id) {
        item(d, 0x84, {id});
        item(d, 0x94, {id});
        item(d, 0x08, {0x01});
        item(d, 0x80, {0x02});
        item(d, 0x90, {0x02});
    }
    // The largest feature report, 0x65 with 63 bytes, gives the expected feature length 64: 63
    // plus the ID byte.
    for (auto [id, n] : {std::pair<uint8_t, uint8_t>{0x41, 1}, {0x46, 2}, {0x50, 8}, {0x65, 63}}) {
        item(d, 0x84, {id});
        item(d, 0x94, {n});
        item(d, 0x08, {0x01});
        item(d, 0xB0, {0x02});
    }
    d.push_back(0xC0);
    return d;
}

// Unnumbered 64-byte input, output and feature reports on vendor page 0xFFA0.
Bytes ch9329Descriptor() {
    // No report ID item, so the expected feature length 65 is 64 data bytes plus the zero ID byte
    // counted Windows-style.
    Bytes d;
    item(d, 0x04, {0xA0, 0xFF});
    item(d, 0x08, {0x01});
    item(d, 0xA0, {0x01});
    item(d, 0x74, {8});
    // Count 64 with size 8 holds for all three main items that follow.
    item(d, 0x94, {64});
    item(d, 0x08, {0x01});
    item(d, 0x80, {0x02});
    item(d, 0x08, {0x02});
    item(d, 0x90, {0x02});
    item(d, 0x08, {0x03});
    item(d, 0xB0, {0x02});
    d.push_back(0xC0);
    return d;
}

// Generic desktop page 1, usage 6: it classifies as no bridge, and having no feature item its
// feature length is 0.
Bytes keyboardDescriptor() {
    Bytes d;
    item(d, 0x04, {0x01});
    item(d, 0x08, {0x06});
    item(d, 0xA0, {0x01});
    item(d, 0x74, {1});
    item(d, 0x94, {8});
    item(d, 0x80, {0x02});
    item(d, 0x74, {8});
    item(d, 0x94, {7});
    item(d, 0x80, {0x00});
    item(d, 0x74, {1});
    item(d, 0x94, {5});
    item(d, 0x90, {0x02});
    item(d, 0x74, {3});
    item(d, 0x94, {1});
    item(d, 0x90, {0x01});
    d.push_back(0xC0);
    return d;
}

// Generic desktop usage 2, one 4-byte input with flags 0x06 and no feature report.
Bytes mouseDescriptor() {
    Bytes d;
    item(d, 0x04, {0x01});
    item(d, 0x08, {0x02});
    item(d, 0xA0, {0x01});
    item(d, 0x74, {8});
    item(d, 0x94, {4});
    item(d, 0x80, {0x06});
    d.push_back(0xC0);
    return d;
}

// One recorded node: the udev and sysfs inputs first, then what describeNode, the descriptor
// parser and Classify must make of them.
struct Recorded {
    const char* name;
    const char* devnode;
    const char* hidDir; // under the fake sysfs root
    const char* hidId;
    const char* hidName;
    const char* phys;
    const char* uniq;
    // Whether udev found a USB device ancestor; the Bluetooth row sets it true yet expects no USB
    // fields.
    bool usb;
    const char* manufacturer;
    const char* product;
    // Release as the hex text sysfs shows; 0100 is expected to become 0x0100.
    const char* bcdDevice;
    // Hexadecimal text: the keyboard row's 0a expects 10.
    const char* interfaceNumber;
    Bytes descriptor;
    // udev tags of the node; an empty list leaves the rule state unknown unless udevKnown is set.
    QStringList tags;
    // expected
    uint16_t vid, pid, release;
    // -1 where no interface number applies, as in the Bluetooth row.
    int interface;
    uint16_t usagePage;
    // Counted Windows-style, ID byte included; 0 where the descriptor has no feature report.
    int featureLength;
    probe::Bridge bridge;
};

// Rows: a CP2110, a CH9329, the keyboard, mouse and data interfaces of one composite CH9329, an
// ordinary keyboard, and a Bluetooth device that carries CP2110 IDs.
std::vector<Recorded> recorded() {
    return {
        {"cp2110",
         "/dev/hidraw3",
         "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:10C4:EA80.0004",
         "0003:000010C4:0000EA80",
         "Silicon Laboratories CP2110 HID USB-to-UART Bridge",
         "usb-0000:00:14.0-2/input0",
         "0051A2B3",
         true,
         "Silicon Laboratories",
         "CP2110 HID USB-to-UART Bridge",
         "0100",
         "00",
         cp2110Descriptor(),
         {"uaccess", "seat"},
         0x10C4,
         0xEA80,
         0x0100,
         0,
         0xFF00,
         64,
         probe::Bridge::CP2110},
        {"ch9329",
         "/dev/hidraw4",
         "devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/0003:1A86:E429.0005",
         "0003:00001A86:0000E429",
         "WCH UART TO KB-MS_V1.7",
         "usb-0000:00:14.0-3/input0",
         "",
         true,
         "WCH",
         "WCH UART TO KB-MS_V1.7",
         "0110",
         "00",
         ch9329Descriptor(),
         {},
         0x1A86,
         0xE429,
         0x0110,
         0,
         0xFFA0,
         65,
         probe::Bridge::CH9329},
        // A composite chip: keyboard, mouse and data interface, all 1A86:E429.
        {"composite keyboard",
         "/dev/hidraw5",
         "devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/0003:1A86:E429.0006",
         "0003:00001A86:0000E429",
         "WCH UART TO KB-MS_V1.7",
         "usb-0000:00:14.0-4/input0",
         "",
         true,
         "WCH",
         "WCH UART TO KB-MS_V1.7",
         "0110",
         "00",
         keyboardDescriptor(),
         {"uaccess"},
         0x1A86,
         0xE429,
         0x0110,
         0,
         0x0001,
         0,
         probe::Bridge::None},
        {"composite mouse",
         "/dev/hidraw6",
         "devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.1/0003:1A86:E429.0007",
         "0003:00001A86:0000E429",
         "WCH UART TO KB-MS_V1.7",
         "usb-0000:00:14.0-4/input1",
         "",
         true,
         "WCH",
         "WCH UART TO KB-MS_V1.7",
         "0110",
         "01",
         mouseDescriptor(),
         {"uaccess"},
         0x1A86,
         0xE429,
         0x0110,
         1,
         0x0001,
         0,
         probe::Bridge::None},
        {"composite data",
         "/dev/hidraw7",
         "devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.2/0003:1A86:E429.0008",
         "0003:00001A86:0000E429",
         "WCH UART TO KB-MS_V1.7",
         "usb-0000:00:14.0-4/input2",
         "",
         true,
         "WCH",
         "WCH UART TO KB-MS_V1.7",
         "0110",
         "02",
         ch9329Descriptor(),
         {"uaccess"},
         0x1A86,
         0xE429,
         0x0110,
         2,
         0xFFA0,
         65,
         probe::Bridge::CH9329},
        // bInterfaceNumber is hexadecimal in sysfs: "0a" is interface 10.
        {"keyboard",
         "/dev/hidraw0",
         "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.10/0003:046D:C31C.0001",
         "0003:0000046D:0000C31C",
         "Logitech USB Keyboard",
         "usb-0000:00:14.0-1/input10",
         "",
         true,
         "Logitech",
         "USB Keyboard",
         "6400",
         "0a",
         keyboardDescriptor(),
         {"seat"},
         0x046D,
         0xC31C,
         0x6400,
         10,
         0x0001,
         0,
         probe::Bridge::None},
        // Not USB: no USB attributes apply even when udev found a USB ancestor (a USB dongle).
        {"bluetooth",
         "/dev/hidraw1",
         "devices/virtual/misc/uhid/0005:10C4:EA80.0002",
         "0005:000010C4:0000EA80",
         "BT bridge",
         "aa:bb:cc:dd:ee:ff",
         "11:22:33:44:55:66",
         true,
         "Dongle maker",
         "Dongle",
         "0200",
         "00",
         cp2110Descriptor(),
         {},
         0x10C4,
         0xEA80,
         0,
         -1,
         0xFF00,
         64,
         probe::Bridge::CP2110},
    };
}

// Each call to facts writes a row's descriptor into the temporary tree and builds the NodeFacts
// udev would have given for that node.
class Recordings : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root.isValid()); }

    // Directories are made as needed and the descriptor file is opened write-only, which truncates
    // it, so calling this twice for one row is harmless.
    detail::NodeFacts facts(const Recorded& r) {
        const QString dir = root.filePath(QString::fromLatin1(r.hidDir));
        EXPECT_TRUE(QDir().mkpath(dir));
        QFile f(dir + QStringLiteral("/report_descriptor"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // f is closed when facts returns, so the descriptor is on disk before describeNode reads
        // it.
        f.write(reinterpret_cast<const char*>(r.descriptor.data()), qint64(r.descriptor.size()));
        detail::NodeFacts n;
        n.devnode = QString::fromLatin1(r.devnode);
        n.hasHidParent = true;
        n.hidSyspath = dir;
        // MODALIAS names 10C4:EA80 for every row, so the CH9329 rows expecting 1A86:E429 show the
        // IDs are read from HID_ID.
        n.hidProperties = {{QStringLiteral("HID_ID"), QString::fromLatin1(r.hidId)},
                           {QStringLiteral("HID_NAME"), QString::fromLatin1(r.hidName)},
                           {QStringLiteral("HID_PHYS"), QString::fromLatin1(r.phys)},
                           {QStringLiteral("HID_UNIQ"), QString::fromLatin1(r.uniq)},
                           {QStringLiteral("MODALIAS"), QStringLiteral("hid:b0003g0001v000010C4p0000EA80")},
                           {QStringLiteral("DRIVER"), QStringLiteral("hid-generic")}};
        n.hasUsbDevice = r.usb;
        n.manufacturer = QString::fromLatin1(r.manufacturer);
        n.product = QString::fromLatin1(r.product);
        n.bcdDevice = QString::fromLatin1(r.bcdDevice);
        n.interfaceNumber = QString::fromLatin1(r.interfaceNumber);
        n.tags = r.tags;
        return n;
    }

    QTemporaryDir root; // the fake sysfs tree
};

} // namespace

TEST_F(Recordings, DescribeReadsTheRightFields) {
    for (const Recorded& r : recorded()) {
        const auto info = detail::describeNode(facts(r));
        ASSERT_TRUE(info) << r.name;
        EXPECT_EQ(info->path, QString::fromLatin1(r.devnode)) << r.name;
        EXPECT_EQ(info->vendorId, r.vid) << r.name;
        EXPECT_EQ(info->productId, r.pid) << r.name;
        EXPECT_EQ(info->releaseNumber, r.release) << r.name;
        EXPECT_EQ(info->interfaceNumber, r.interface) << r.name;
        EXPECT_EQ(info->serialNumber, QString::fromLatin1(r.uniq)) << r.name;
        // Product comes from the USB strings only for a USB interface with a known interface
        // number; otherwise, as for the Bluetooth row, from HID_NAME.
        EXPECT_EQ(info->product, QString::fromLatin1(r.usb && r.interface >= 0 ? r.product : r.hidName))
            << r.name;
        EXPECT_EQ(info->reportDescriptor, r.descriptor) << r.name;
        EXPECT_EQ(info->usagePage, r.usagePage) << r.name;
        EXPECT_EQ(featureReportByteLength(info->reportDescriptor), r.featureLength) << r.name;
        EXPECT_EQ(probe::Classify(*info).bridge, r.bridge) << r.name;

        // The Windows-shaped record the layers above use.
        THIDDeviceInfo rec;
        GetDeviceProperties(rec, *info, kDeviceArrival);
        EXPECT_EQ(rec.VendorID, r.vid) << r.name;
        EXPECT_EQ(rec.ProductID, r.pid) << r.name;
        // Hardware ID must start with HID\VID_xxxx&PID_xxxx, four upper-case hex digits each;
        // 046D:C31C gives HID\VID_046D&PID_C31C.
        EXPECT_TRUE(rec.HardwareID.startsWith(QStringLiteral("HID\\VID_%1&PID_%2")
                                                  .arg(r.vid, 4, 16, QLatin1Char('0'))
                                                  .arg(r.pid, 4, 16, QLatin1Char('0'))
                                                  .toUpper()))
            << rec.HardwareID.toStdString();
        // PhysName is HID_PHYS upper-cased, so the Bluetooth row's address becomes
        // AA:BB:CC:DD:EE:FF.
        EXPECT_EQ(rec.PhysName, QString::fromLatin1(r.phys).toUpper()) << r.name;

        // "Rule applied" is the node's uaccess tag.
        const probe::NodeFacts node = probe::InspectNode(*info, {});
        ASSERT_EQ(node.ruleApplied.has_value(), !r.tags.isEmpty()) << r.name;
        if (node.ruleApplied) {
            EXPECT_EQ(*node.ruleApplied, r.tags.contains(QStringLiteral("uaccess"))) << r.name;
        }
        // A node udev handled without tagging it is known to lack the rule, not "unknown".
        detail::NodeFacts handled = facts(r);
        handled.tags.clear();
        handled.udevKnown = true;
        const probe::NodeFacts untagged = probe::InspectNode(*detail::describeNode(handled), {});
        EXPECT_EQ(untagged.ruleApplied, std::optional<bool>(false)) << r.name;
    }
}

// Missing or malformed facts give zero IDs, -1 and an empty descriptor rather than a failure; only
// a missing device node drops the record.
TEST_F(Recordings, OddNodesAreDescribedWithoutGuessing) {
    detail::NodeFacts none; // no device file: not listed
    EXPECT_FALSE(detail::describeNode(none));

    detail::NodeFacts bare;
    bare.devnode = QStringLiteral("/dev/hidraw9");
    bare.hasHidParent = true;
    bare.hidSyspath = root.filePath(QStringLiteral("gone"));                        // no descriptor file
    bare.hidProperties = {{QStringLiteral("HID_ID"), QStringLiteral("0003:10C4")}}; // malformed
    bare.hasUsbDevice = true;
    // Not hexadecimal, so the interface number comes out as -1.
    bare.interfaceNumber = QStringLiteral("zz");
    const auto info = detail::describeNode(bare);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vendorId, 0);
    EXPECT_EQ(info->productId, 0);
    EXPECT_EQ(info->interfaceNumber, -1);
    EXPECT_TRUE(info->reportDescriptor.empty());
    EXPECT_EQ(probe::Classify(*info).bridge, probe::Bridge::None);
}

// For 1A86:E429 only CH9329 data interfaces are listed, so the mouse is left out, and the refused
// composite keyboard is not reported as denied; both 10C4:EA80 nodes are listed.
TEST_F(Recordings, ListingTakesTheDataInterfaceOfEachChipAndTellsRefusedOnes) {
    Handoff handoff;
    SimulatedBackend backend;
    setBackend(&backend);
    // Accepts writes but returns -1 for Get Feature and false for Send Feature, so no device
    // answers a feature request.
    struct Nothing : VirtualDeviceHandler {
        bool onWrite(const uint8_t*, size_t) override { return true; }
        int onGetFeature(uint8_t*, size_t) override { return -1; }
        bool onSendFeature(const uint8_t*, size_t) override { return false; }
    };
    std::map<QString, QString> simPath; // recorded devnode -> the backend's name for it
    for (const Recorded& r : recorded()) {
        InterfaceInfo info = *detail::describeNode(facts(r));
        const QString devnode = info.path;
        // With the path cleared, the backend picks its own name, and simPath maps it back to the
        // recorded devnode.
        info.path.clear();
        simPath[devnode] = backend.plug(info, std::make_shared<Nothing>());
    }
    // No permission on the first CH9329 and on the composite chip's keyboard.
    backend.setOpenError(simPath[QStringLiteral("/dev/hidraw4")], OpenError::PermissionDenied);
    backend.setOpenError(simPath[QStringLiteral("/dev/hidraw5")], OpenError::PermissionDenied);
    {
        // The device objects live in this block so they are destroyed before the backend is unset
        // below.
        TCH9329 ch(handoff, 0x1A86, 0xE429);
        const auto list = ch.GetDevices();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].DevicePath, simPath[QStringLiteral("/dev/hidraw7")]);
        EXPECT_EQ(list[0].Model, DMCH9329);
        ASSERT_EQ(ch.DeniedDevices().size(), 1u);
        EXPECT_EQ(ch.DeniedDevices()[0].DevicePath, simPath[QStringLiteral("/dev/hidraw4")]);

        TCP2110 cp(handoff, 0x10C4, 0xEA80);
        EXPECT_EQ(cp.GetDevices().size(), 2u); // the USB one and the Bluetooth one
    }
    setBackend(nullptr);
}

// Access errors map to PermissionDenied, missing-device errors to NotFound, EBUSY to Busy, and
// anything else, such as EIO or EMFILE, to Other.
TEST(HidrawParse, OpenFailureFromErrno) {
    const std::pair<int, OpenError> cases[] = {
        {EACCES, OpenError::PermissionDenied},
        {EPERM, OpenError::PermissionDenied},
        {ENOENT, OpenError::NotFound},
        {ENODEV, OpenError::NotFound},
        {ENXIO, OpenError::NotFound},
        {EBUSY, OpenError::Busy},
        {EIO, OpenError::Other},
        {EMFILE, OpenError::Other},
    };
    for (auto [err, expected] : cases)
        EXPECT_EQ(detail::classifyOpenErrno(err), expected) << err;
}

// The cache is keyed by sysfs path: remember replaces the record for a key, and take hands it out
// once.
TEST(HidrawParse, RemovalCacheGivesBackWhatWasKnown) {
    detail::RemovalCache cache;
    const QString sys = QStringLiteral(
        "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:10C4:EA80.0001/hidraw/hidraw3");
    InterfaceInfo a;
    a.path = QStringLiteral("/dev/hidraw3");
    a.vendorId = 0x10C4;
    a.productId = 0xEA80;
    a.properties[QStringLiteral("HID_PHYS")] = QStringLiteral("usb-0000:00:14.0-2/input0");
    cache.remember(sys, a);
    a.productId = 0xEA81; // a later description of the same device replaces the record
    cache.remember(sys, a);
    const std::optional<InterfaceInfo> gone = cache.take(sys);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->productId, 0xEA81);
    EXPECT_EQ(gone->properties.at(QStringLiteral("HID_PHYS")), QStringLiteral("usb-0000:00:14.0-2/input0"));
    // Taken once: a second removal of the device knows nothing.
    EXPECT_FALSE(cache.take(sys));
    // An empty key finds nothing.
    EXPECT_FALSE(cache.take(QString()));
}

// Unplugged and replugged onto the same node before the old removal was handled: the old
// device's removal must not name the node the new device now holds.
TEST(HidrawParse, StaleRemovalDoesNotNameTheNewDeviceOnTheSameNode) {
    detail::RemovalCache cache;
    const QString oldSys = QStringLiteral("/sys/devices/usb1/1-2/1-2:1.0/0003:10C4:EA80.0001/hidraw/hidraw3");
    // Both paths end in hidraw3 but differ in the HID device directory, .0001 against .0002;
    // remembering the new one leaves nothing under the old key.
    const QString newSys = QStringLiteral("/sys/devices/usb1/1-2/1-2:1.0/0003:10C4:EA80.0002/hidraw/hidraw3");
    InterfaceInfo info;
    info.path = QStringLiteral("/dev/hidraw3");
    info.vendorId = 0x10C4;
    info.productId = 0xEA80;
    cache.remember(oldSys, info);
    info.serialNumber = QStringLiteral("NEW");
    cache.remember(newSys, info);
    EXPECT_FALSE(cache.take(oldSys));
    const std::optional<InterfaceInfo> current = cache.take(newSys);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->serialNumber, QStringLiteral("NEW"));
}

TEST(Probe, NodeAccessAndRule) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString node = dir.filePath(QStringLiteral("hidraw3"));
    QFile f(node);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // A plain file stands in for the node; mode 0640 must read back as -rw-r-----.
    ASSERT_EQ(::chmod(QFile::encodeName(node).constData(), 0640), 0);
    const QString rules = dir.filePath(QStringLiteral("rules.d"));
    QDir().mkpath(rules);
    const QString empty = dir.filePath(QStringLiteral("empty.d"));
    QDir().mkpath(empty);

    InterfaceInfo info;
    info.path = node;
    // empty.d holds nothing and rules.d nothing yet, so no rule is found, and with no udev facts
    // the applied state stays unknown.
    probe::NodeFacts n = probe::InspectNode(info, {empty, rules});
    EXPECT_TRUE(n.isFile);
    EXPECT_EQ(n.mode, QStringLiteral("-rw-r-----"));
    EXPECT_TRUE(n.rulesFound.isEmpty());
    EXPECT_FALSE(n.ruleApplied.has_value());

    // An empty file is enough to count as found; rulesFound holds its full path.
    QFile rule(rules + QStringLiteral("/70-km305.rules"));
    ASSERT_TRUE(rule.open(QIODevice::WriteOnly));
    rule.close();
    n = probe::InspectNode(info, {empty, rules});
    EXPECT_EQ(n.rulesFound, QStringList{rule.fileName()});

    // A simulated path has no file behind it, so isFile is false.
    info.path = QStringLiteral("sim:hidraw0"); // no file behind it
    EXPECT_FALSE(probe::InspectNode(info, {}).isFile);
}

// The advice for a node the user may not open follows what was found about it, so it never
// tells to install a rule the same report lists as installed.
TEST(HidrawParse, AccessAdviceSaysWhatIsMissing) {
    struct Case {
        const char* name;
        bool ruleInstalled;
        std::optional<bool> tagged; // udev's uaccess tag on the node; unknown without udev
        const char* says;
    };
    // Rule installation is checked first: without the rule the advice asks to install it whatever
    // the tag says; with it, a false or unknown tag means the node predates the rule, and a set
    // tag leaves only the seat restriction.
    const Case cases[] = {
        {"no rule", false, std::nullopt, "install the udev rule 70-km305.rules"},
        {"no rule, node tagged by another rule", false, true, "install the udev rule 70-km305.rules"},
        {"rule, node made before it", true, false, "the node was made before it took effect"},
        {"rule, udev not asked", true, std::nullopt, "the node was made before it took effect"},
        {"rule applied, not the seat's user", true, true,
         "only for the user logged in at this machine's own"},
    };
    for (const Case& c : cases) {
        probe::NodeFacts n;
        // Only the rule's presence matters here; the full path stands for where it was found.
        if (c.ruleInstalled) n.rulesFound << QStringLiteral("/usr/lib/udev/rules.d/70-km305.rules");
        n.ruleApplied = c.tagged;
        const QString advice = probe::AccessAdvice(QStringLiteral("/dev/hidraw3"), n);
        EXPECT_TRUE(advice.startsWith(QLatin1String("no permission to open /dev/hidraw3: "))) << c.name;
        EXPECT_TRUE(advice.contains(QLatin1String(c.says))) << c.name << ": " << advice.toStdString();
        // The install wording appears exactly when no rule was found.
        EXPECT_EQ(advice.contains(QLatin1String("install the udev rule")), !c.ruleInstalled) << c.name;
        // The advice is a single line.
        EXPECT_FALSE(advice.contains(u'\n'));
    }
}
