// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Shared device types: the HID device record, the bridge kinds, the read buffer,
// the event slots and the device link the main window talks to. Also the
// helpers that describe one HID interface (used by discovery and the detector).

#include "hidseam.h"

#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <vector>

namespace km {

enum TDeviceModel : int { DMCH9329 = 0, DMCP2110 = 1, DMVISA = 2 };

// One HID interface. A plain value: copies are independent.
//
// Linux mapping (the record keeps its Windows shape so the layers above do not care):
//  - DevicePath: the hidraw node as the system names it (/dev/hidraw3). Case is kept and
//    paths are compared exactly; Windows upper-cases its interface paths, Linux nodes are
//    case-sensitive and would not open upper-cased.
//  - HardwareID: "HID\VID_xxxx&PID_xxxx&REV_xxxx" built from udev's HID_ID (and the
//    release number), upper case, so VendorID/ProductID are parsed from it as on Windows.
//  - PhysName, DeviceDesc, EnumName: udev's HID_PHYS, upper case (on Windows all three
//    come from the physical-device-object-name property).
//  - Manufacture, Product, SerialNumber: the HID strings as the system reports them.
//  - IndexedString stays empty: hidraw cannot ask a device for a string by index.
//  - Index and Reserved stay empty everywhere, as on Windows.
struct THIDDeviceInfo {
    QString DevicePath;
    QString DeviceDesc;
    QString HardwareID;
    QString PhysName;
    QString Manufacture;
    QString Product;
    QString SerialNumber;
    QString IndexedString;
    QString EnumName;
    uint16_t VendorID = 0;
    uint16_t ProductID = 0;
    uint16_t FeatureReportByteLength = 0;
    int32_t Index = 0;
    TDeviceModel Model = DMCH9329;
    QVariant Reserved;

    bool operator==(const THIDDeviceInfo&) const = default;
};

using THIDDeviceInfoList = std::vector<THIDDeviceInfo>;

// Read buffer of a device object.
struct TDataBuff {
    static constexpr uint32_t kCapacity = 1028;
    uint8_t Data[kCapacity] = {};
    uint32_t Len = 0;
};

// Event slots: an empty slot raises nothing; setting one replaces the previous handler.
using TNotifyEvent = std::function<void(QObject* Sender)>;
using TReadDataEvent = std::function<void(const uint8_t* Data, int32_t Length)>;
using TDeviceInfoEvent = std::function<void(const THIDDeviceInfo& DeviceInfo)>;

// Why the last Open of a link failed, naming the bridge, when there is more to tell than
// "no device".
struct TOpenFailure {
    enum Kind {
        None,       // nothing more to tell (no bridge present, the choice cancelled)
        NotPresent, // the bridge asked for by path is not present
        Held,       // another km305 (or another session here) holds it
        Denied,     // present, but the user may not open it
        Failed,     // present, but it did not open
    };
    Kind kind = None;
    QString path;
    bool operator==(const TOpenFailure&) const = default;
};

// The line that tells a user about the failure (the path named); empty for None and for
// Denied, which the permission hint explains.
QString OpenFailureText(const TOpenFailure& failure);

// The device link: what the selector offers the main window. All calls on the UI thread;
// every event is raised on the UI thread.
class IDeviceLink {
public:
    virtual ~IDeviceLink() = default;

    virtual bool Open() = 0;
    virtual void Close() = 0;
    virtual bool Write(const uint8_t* Data, int32_t Len) = 0;
    virtual bool SetConfig(uint32_t Baudrate, uint32_t ReadTimeout, uint32_t WriteTimeout) = 0;
    virtual bool Actived() const = 0;
    virtual THIDDeviceInfo ActiveDevice() const = 0;

    virtual void SetOnOpened(TNotifyEvent e) = 0;
    virtual void SetOnClosed(TNotifyEvent e) = 0;
    virtual void SetOnReadyRead(TReadDataEvent e) = 0;
    virtual void SetOnArrived(TDeviceInfoEvent e) = 0;
    virtual void SetOnRemoved(TDeviceInfoEvent e) = 0;

    // Bridges that are present but could not be opened for lack of permission during the
    // last listing (so a failed connection can point to the udev rule). Empty by default.
    virtual THIDDeviceInfoList DeniedDevices() const { return {}; }
    // Why the last Open failed; None by default.
    virtual TOpenFailure LastOpenFailure() const { return {}; }
};

// The HID device interface class; the only class Linux has a counterpart for.
inline constexpr QUuid GUID_DEVINTERFACE_HID{0x4D1E55B2, 0xF16F, 0x11CF, 0x88, 0xCB, 0x00,
                                             0x11,       0x11,   0x00,   0x00, 0x30};
using TGUIDList = std::vector<QUuid>;

// Device-change event kinds handed to GetDeviceProperties.
inline constexpr uint32_t kDeviceArrival = 0x8000;
inline constexpr uint32_t kDeviceRemoveComplete = 0x8004;

// Registry-like property codes GetDeviceRegistryProperty understands.
inline constexpr uint32_t kPropHardwareId = 0x01;
inline constexpr uint32_t kPropPhysicalDeviceObjectName = 0x0E;

// A registry-like property of the interface, upper case (ASCII letters only); empty when
// the system does not have it.
QString GetDeviceRegistryProperty(const hid::InterfaceInfo& dev, uint32_t Property);

// Fills HardwareID, PhysName (arrival/enumeration only), DeviceDesc, EnumName, VendorID and
// ProductID. An ID whose text after "VID_"/"PID_" is not hexadecimal reads as 0 instead of
// failing, so one odd device cannot end a listing. Always returns true.
bool GetDeviceProperties(THIDDeviceInfo& info, const hid::InterfaceInfo& dev, uint32_t EventKind);

// Fills DevicePath, the HID strings and FeatureReportByteLength. Returns false when the
// interface cannot be opened for reading and writing; *why then tells the reason.
bool GetHIDInterfaceInfo(THIDDeviceInfo& info, const hid::InterfaceInfo& dev, hid::OpenError* why = nullptr);

// The value of the up to four hexadecimal characters after marker ("VID_"/"PID_") in text;
// 0 when the marker is missing or the characters are not hexadecimal.
uint16_t HardwareIdField(const QString& text, const QString& marker);

// ASCII-only upper case, as the record's texts use.
QString AsciiUpper(const QString& s);

} // namespace km

Q_DECLARE_METATYPE(km::THIDDeviceInfo)
