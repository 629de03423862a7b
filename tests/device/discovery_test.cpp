// SPDX-License-Identifier: GPL-3.0-or-later
// Discovery and the arrival/removal detector over the simulated backend.
#include "enumerator.h"
#include "hidfixture.h"
#include "hotplugdetector.h"

#include <thread>

using namespace km;
using km::test::makeInfo;

namespace {

// Uses only the shared seam fixture; sim is the simulated backend whose plugged devices and open
// errors the tests steer.
class Discovery : public km::test::HidSeamTest {};

// The device-class list the enumerator and detector answer to; a list holding only other UUIDs
// yields nothing.
const TGUIDList kHid{GUID_DEVINTERFACE_HID};

TEST_F(Discovery, ListsInSystemOrderWithDuplicatesAndNothingForOtherClasses) {
    plug("/dev/hidraw7", 0x10C4, 0xEA80);
    plug("/dev/hidraw2", 0x1A86, 0xE429);
    plug("/dev/hidraw5", 0x10C4, 0xEA80);

    auto paths = [](const THIDDeviceInfoList& l) {
        QStringList p;
        for (const auto& i : l)
            p << i.DevicePath;
        return p;
    };
    // Listing follows the order of plugging, not the path names.
    EXPECT_EQ(paths(TEnumerator::GetDevices(kHid)),
              QStringList({"/dev/hidraw7", "/dev/hidraw2", "/dev/hidraw5"}));
    // The class list is not de-duplicated: naming the HID class twice lists each of the 3 devices
    // twice, 6 records.
    EXPECT_EQ(TEnumerator::GetDevices({GUID_DEVINTERFACE_HID, GUID_DEVINTERFACE_HID}).size(), 6u);
    // An empty class list or a fresh random UUID lists nothing.
    EXPECT_TRUE(TEnumerator::GetDevices({}).empty());
    EXPECT_TRUE(TEnumerator::GetDevices({QUuid::createUuid()}).empty());

    // A device object lists only its own vendor and product pair, in the enumerator's order.
    km::test::TTestDevice cp(handoff, 0x10C4, 0xEA80);
    EXPECT_EQ(paths(cp.GetDevices()), QStringList({"/dev/hidraw7", "/dev/hidraw5"}));
    km::test::TTestDevice none(handoff, 0x1234, 0x5678);
    EXPECT_TRUE(none.GetDevices().empty());
}

TEST_F(Discovery, RecordFieldsFollowTheLinuxMapping) {
    auto info = makeInfo("/dev/HidRaw3", 0x1A86, 0xE429, "sn-01");
    info.releaseNumber = 0x0a1b;
    sim->plug(info, std::make_shared<km::test::RecordingHid>());

    const auto list = TEnumerator::GetDevices(kHid);
    ASSERT_EQ(list.size(), 1u);
    const THIDDeviceInfo& r = list[0];
    EXPECT_EQ(r.DevicePath, "/dev/HidRaw3"); // case kept
    // Hardware ID is HID\VID_xxxx&PID_xxxx&REV_xxxx with four upper-case hex digits each; release
    // 0x0a1b becomes 0A1B.
    EXPECT_EQ(r.HardwareID, "HID\\VID_1A86&PID_E429&REV_0A1B");
    EXPECT_EQ(r.VendorID, 0x1A86);
    EXPECT_EQ(r.ProductID, 0xE429);
    // PhysName is upper-cased, although DevicePath above keeps its case; description and enum name
    // repeat it.
    EXPECT_EQ(r.PhysName, "USB-0000:00:14.0-2/INPUT0 /DEV/HIDRAW3");
    EXPECT_EQ(r.DeviceDesc, r.PhysName);
    EXPECT_EQ(r.EnumName, r.PhysName);
    EXPECT_EQ(r.Manufacture, "WCH.CN");
    EXPECT_EQ(r.Product, "Meter Bridge");
    EXPECT_EQ(r.SerialNumber, "sn-01");
    // No indexed string is filled in, and Reserved stays an invalid value.
    EXPECT_TRUE(r.IndexedString.isEmpty());
    EXPECT_EQ(r.FeatureReportByteLength, 65);
    EXPECT_EQ(r.Index, 0);
    EXPECT_EQ(r.Model, DMCH9329);
    EXPECT_FALSE(r.Reserved.isValid());
}

// HardwareIdField reads up to four hex digits after the marker; a missing marker, no digits or a
// non-hex digit gives 0 instead of an error, and lower case is accepted, so abcd gives 0xABCD.
TEST_F(Discovery, HardwareIdFieldTable) {
    struct Row {
        const char* text;
        const char* marker;
        uint16_t value;
    } rows[] = {
        {"HID\\VID_10C4&PID_EA80&REV_0100", "VID_", 0x10C4},
        {"HID\\VID_10C4&PID_EA80&REV_0100", "PID_", 0xEA80},
        {"HID\\PID_EA80", "VID_", 0},       // no marker
        {"HID\\VID_1A", "VID_", 0x1A},      // fewer than four characters
        {"HID\\VID_", "VID_", 0},           // none at all
        {"HID\\VID_12G4&PID_1", "VID_", 0}, // not hexadecimal: 0, no failure
        {"HID\\VID_ZZZZ", "VID_", 0},
        {"HID\\VID_abcd", "VID_", 0xABCD},
    };
    // Each row names its input in the failure message.
    for (const Row& r : rows)
        EXPECT_EQ(HardwareIdField(QString::fromLatin1(r.text), QString::fromLatin1(r.marker)), r.value)
            << r.text;
}

// A HID_ID with non-hex fields gives 0 for both IDs of that entry, and the listing still reaches
// the next device.
TEST_F(Discovery, MalformedHardwareIdDoesNotEndTheListing) {
    auto odd = makeInfo("/dev/hidraw1", 0x10C4, 0xEA80);
    odd.properties["HID_ID"] = "0003:0000ZZZZ:0000EA8G";
    sim->plug(odd, std::make_shared<km::test::RecordingHid>());
    plug("/dev/hidraw2", 0x10C4, 0xEA80);

    const auto list = TEnumerator::GetDevices(kHid);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].VendorID, 0);
    EXPECT_EQ(list[0].ProductID, 0);
    EXPECT_EQ(list[1].VendorID, 0x10C4);
}

// Every open failure drops the node from the list, but only PermissionDenied nodes are reported as
// denied; the Busy node vanishes from both, so the list holds hidraw2 and denied holds hidraw0 and
// hidraw3.
TEST_F(Discovery, UnopenableInterfacesAreLeftOutAndPermissionDenialsRemembered) {
    plug("/dev/hidraw0", 0x10C4, 0xEA80);
    plug("/dev/hidraw1", 0x10C4, 0xEA80);
    plug("/dev/hidraw2", 0x10C4, 0xEA80);
    plug("/dev/hidraw3", 0x046D, 0xC52B); // someone else's device, also refused
    sim->setOpenError("/dev/hidraw0", hid::OpenError::PermissionDenied);
    sim->setOpenError("/dev/hidraw1", hid::OpenError::Busy);
    sim->setOpenError("/dev/hidraw3", hid::OpenError::PermissionDenied);

    THIDDeviceInfoList denied;
    const auto list = TEnumerator::GetDevices(kHid, &denied);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].DevicePath, "/dev/hidraw2");
    ASSERT_EQ(denied.size(), 2u);
    EXPECT_EQ(denied[0].DevicePath, "/dev/hidraw0");

    // The device object keeps only denials carrying its own IDs; hidraw3 is 046D:C52B, so one
    // remains.
    km::test::TTestDevice dev(handoff, 0x10C4, 0xEA80);
    EXPECT_EQ(dev.GetDevices().size(), 1u);
    ASSERT_EQ(dev.DeniedDevices().size(), 1u);
    EXPECT_EQ(dev.DeniedDevices()[0].DevicePath, "/dev/hidraw0");
    EXPECT_EQ(dev.DeniedDevices()[0].VendorID, 0x10C4);

    // Denials are worked out again on each GetDevices: once hidraw0 opens it is listed, giving 2
    // devices, and DeniedDevices is empty.
    sim->setOpenError("/dev/hidraw0", hid::OpenError::None);
    EXPECT_EQ(dev.GetDevices().size(), 2u);
    EXPECT_TRUE(dev.DeniedDevices().empty());
}

// An arrival record equals what listing gives; a removal record keeps path, IDs, hardware ID,
// description, enum name and model but leaves physical path, strings and feature length empty.
TEST_F(Discovery, DetectorReportsArrivalsLikeListingAndRemovalsWithIdsOnly) {
    TUSBPNPDetector det(kHid);
    EXPECT_TRUE(det.Watching());
    THIDDeviceInfoList arrived, removed;
    det.SetOnArrived([&](const THIDDeviceInfo& i) { arrived.push_back(i); });
    det.SetOnRemoved([&](const THIDDeviceInfo& i) { removed.push_back(i); });

    plugAndDeliver(makeInfo("/dev/hidraw4", 0x1A86, 0xE429, "sn"),
                   std::make_shared<km::test::RecordingHid>());
    ASSERT_EQ(arrived.size(), 1u);
    const auto listed = TEnumerator::GetDevices(kHid);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(arrived[0], listed[0]);

    unplugAndDeliver("/dev/hidraw4");
    ASSERT_EQ(removed.size(), 1u);
    const THIDDeviceInfo& r = removed[0];
    EXPECT_EQ(r.DevicePath, "/dev/hidraw4");
    EXPECT_EQ(r.HardwareID, listed[0].HardwareID);
    EXPECT_EQ(r.VendorID, 0x1A86);
    EXPECT_EQ(r.ProductID, 0xE429);
    EXPECT_EQ(r.DeviceDesc, listed[0].DeviceDesc);
    EXPECT_EQ(r.EnumName, listed[0].EnumName);
    EXPECT_TRUE(r.PhysName.isEmpty());
    EXPECT_TRUE(r.Manufacture.isEmpty() && r.Product.isEmpty() && r.SerialNumber.isEmpty());
    EXPECT_EQ(r.FeatureReportByteLength, 0);
    EXPECT_EQ(r.Model, DMCH9329);
    // The removal raised no second arrival.
    EXPECT_EQ(arrived.size(), 1u);
}

// An arrival the detector cannot open raises no event; an unreadable vendor field only zeroes
// VendorID, and the removal still carries the valid product ID.
TEST_F(Discovery, DetectorSkipsUnopenableArrivalsAndSurvivesOddIds) {
    TUSBPNPDetector det(kHid);
    THIDDeviceInfoList arrived, removed;
    det.SetOnArrived([&](const THIDDeviceInfo& i) { arrived.push_back(i); });
    det.SetOnRemoved([&](const THIDDeviceInfo& i) { removed.push_back(i); });

    // The error is set before plugging so the detector's open attempt already fails.
    sim->setOpenError("/dev/hidraw9", hid::OpenError::PermissionDenied);
    plugAndDeliver(makeInfo("/dev/hidraw9", 0x10C4, 0xEA80), std::make_shared<km::test::RecordingHid>());
    EXPECT_TRUE(arrived.empty());

    auto odd = makeInfo("/dev/hidraw8", 0x10C4, 0xEA80);
    odd.properties["HID_ID"] = "0003:0000XYZ!:0000EA80";
    plugAndDeliver(odd, std::make_shared<km::test::RecordingHid>());
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].VendorID, 0);
    unplugAndDeliver("/dev/hidraw8");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].ProductID, 0xEA80);
}

// Handlers are optional; after the detector is destroyed no callback runs, even though the lambdas
// still refer to seen.
TEST_F(Discovery, NoHandlerNoEventAndDestructionEndsNotifications) {
    THIDDeviceInfoList seen;
    {
        TUSBPNPDetector quiet(kHid); // no handlers: events are looked up and dropped
        plugAndDeliver(makeInfo("/dev/hidraw1", 0x10C4, 0xEA80), std::make_shared<km::test::RecordingHid>());
        unplugAndDeliver("/dev/hidraw1");
    }
    auto det = std::make_unique<TUSBPNPDetector>(kHid);
    det->SetOnArrived([&](const THIDDeviceInfo& i) { seen.push_back(i); });
    det->SetOnRemoved([&](const THIDDeviceInfo& i) { seen.push_back(i); });
    det.reset();
    plugAndDeliver(makeInfo("/dev/hidraw2", 0x10C4, 0xEA80), std::make_shared<km::test::RecordingHid>());
    unplugAndDeliver("/dev/hidraw2");
    EXPECT_TRUE(seen.empty());
}

// The monitor is started here, so the missing events come from the detector's class filter and not
// from an idle backend.
TEST_F(Discovery, DetectorForOtherClassesReportsNothing) {
    sim->startMonitor();
    TUSBPNPDetector det({QUuid::createUuid()});
    EXPECT_FALSE(det.Watching());
    THIDDeviceInfoList seen;
    det.SetOnArrived([&](const THIDDeviceInfo& i) { seen.push_back(i); });
    plugAndDeliver(makeInfo("/dev/hidraw1", 0x10C4, 0xEA80), std::make_shared<km::test::RecordingHid>());
    EXPECT_TRUE(seen.empty());
}

// Backend signals are raised on another thread; the detector's handlers must still run on the
// thread that created it.
TEST_F(Discovery, EventsFromAnyThreadArriveOnTheUiThread) {
    TUSBPNPDetector det(kHid);
    std::vector<std::thread::id> threads;
    det.SetOnArrived([&](const THIDDeviceInfo&) { threads.push_back(std::this_thread::get_id()); });
    det.SetOnRemoved([&](const THIDDeviceInfo&) { threads.push_back(std::this_thread::get_id()); });
    QSignalSpy arrivals(sim.get(), &hid::Backend::arrived);
    QSignalSpy removals(sim.get(), &hid::Backend::removed);
    std::thread other([&] {
        sim->plug(makeInfo("/dev/hidraw1", 0x10C4, 0xEA80), std::make_shared<km::test::RecordingHid>());
        sim->unplug("/dev/hidraw1");
    });
    other.join();
    // QSignalSpy::wait spins this thread's event loop until the removal signal is seen, for up to
    // five seconds.
    ASSERT_TRUE(removals.wait(5000));
    EXPECT_EQ(arrivals.size(), 1);
    // The arrival handler could not open the (already pulled) device, so only the removal
    // was reported; either way, on this thread.
    ASSERT_FALSE(threads.empty());
    // Every handler call, whichever events were reported, ran on this thread.
    for (auto id : threads)
        EXPECT_EQ(id, std::this_thread::get_id());
}

} // namespace
