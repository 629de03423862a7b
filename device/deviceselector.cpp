// SPDX-License-Identifier: GPL-3.0-or-later
#include "deviceselector.h"

#include "ch9329.h"
#include "ch9329api.h"
#include "cp2110.h"
#include "cp2110api.h"

namespace km {

namespace {

const THIDDeviceInfo* findPath(const THIDDeviceInfoList& list, const QString& path) {
    // Matches the exact path. The returned pointer points into list and stays valid only while
    // list is unchanged.
    for (const auto& dev : list)
        if (dev.DevicePath == path) return &dev;
    return nullptr;
}

void addDenied(THIDDeviceInfoList& to, const THIDDeviceInfoList& from) {
    // Entries are merged by path, so repeated listings add no duplicates.
    for (const auto& dev : from)
        if (!findPath(to, dev.DevicePath)) to.push_back(dev);
}

} // namespace

TDeviceSelector::TDeviceSelector(Handoff& handoff, QObject* AOwner) : QObject(AOwner), FHandoff(handoff) {}

TDeviceSelector::~TDeviceSelector() {
    Close();
    FRetired.clear();
}

THIDDeviceInfoList TDeviceSelector::GetDevices(TDeviceModel DeviceModel) {
    // A temporary device object used only for listing; it is never opened and is destroyed on
    // return.
    std::unique_ptr<TDevice> lister;
    switch (DeviceModel) {
    case DMCH9329:
        lister = std::make_unique<TCH9329>(FHandoff, FCH9329VID, FCH9329PID);
        break;
    case DMCP2110:
        lister = std::make_unique<TCP2110>(FHandoff, FCP2110VID, FCP2110PID);
        break;
    default:
        return {};
    }
    THIDDeviceInfoList list = lister->GetDevices();
    // FDenied collects entries across listings until Open clears it.
    addDenied(FDenied, lister->DeniedDevices());
    return list;
}

THIDDeviceInfo TDeviceSelector::ChooseDevice() {
    THIDDeviceInfo result; // the zeroed record: Model DMCH9329, everything else empty
    const THIDDeviceInfoList ch = GetDevices(DMCH9329);
    const THIDDeviceInfoList cp = GetDevices(DMCP2110);
    const size_t c = ch.size(), p = cp.size();

    // A preferred path overrides every other choice. If no listed device has it, the empty record
    // is returned, not another device.
    if (!FPreferredPath.isEmpty()) {
        if (const auto* dev = findPath(ch, FPreferredPath)) return *dev;
        if (const auto* dev = findPath(cp, FPreferredPath)) return *dev;
        return result;
    }

    // The chooser is asked only when there is more than one candidate. For c=1, p=0 it is skipped
    // and ch.front() is taken. For c=0, p=2 it opens on CP2110 with the model fixed. For c=1, p=1
    // the model can be switched.
    if (FChooser && ((c > 0 && p > 0) || c > 1 || p > 1)) {
        int initialModel = DMCH9329;
        bool modelEnabled = false;
        if (c > 0 && p > 0)
            modelEnabled = true;
        else if (c <= 1)
            initialModel = DMCP2110;
        // The dialog lists afresh each time its model changes.
        const TDeviceLister lister = [this](int model) {
            QStringList paths;
            for (const auto& dev : GetDevices(static_cast<TDeviceModel>(model)))
                paths << dev.DevicePath;
            return paths;
        };
        // An empty path means nothing was picked. The path is looked up in the lists made before
        // the dialog, so a device seen only in the dialog's fresh listing yields the empty record.
        const QString path = FChooser(initialModel, modelEnabled, lister);
        if (!path.isEmpty()) {
            if (const auto* dev = findPath(ch, path))
                result = *dev;
            else if (const auto* dev = findPath(cp, path))
                result = *dev;
        }
        return result;
    }

    // Without a chooser, CH9329 devices take precedence.
    if (c > 0)
        result = ch.front();
    else if (p > 0)
        result = cp.front();
    return result;
}

template <typename Fn> auto TDeviceSelector::Guarded(Fn handler) {
    return [this, handler](auto&&... args) {
        // An empty handler does nothing and leaves the depth unchanged.
        if (!handler) return;
        ++FDispatchDepth;
        struct Leave {
            TDeviceSelector* s;
            ~Leave() {
                // Only the outermost dispatch frees retired devices, after its handler has
                // returned; the destructor also runs if the handler throws.
                if (--s->FDispatchDepth == 0) s->FRetired.clear();
            }
        } leave{this};
        handler(std::forward<decltype(args)>(args)...);
    };
}

void TDeviceSelector::ReleaseDevice() {
    if (!FDevice) return;
    // Inside one of FDevice's own events, destroying it would free the object whose call is still
    // on the stack, so it is parked in FRetired instead.
    if (FDispatchDepth > 0)
        FRetired.push_back(std::move(FDevice));
    else
        FDevice.reset();
}

bool TDeviceSelector::HeldElsewhere(const QString& path) {
    // Taken and let go at once: a bridge someone holds refuses, a free one stays free.
    hid::OpenError why = hid::OpenError::None;
    // True only for a hold refused as Held; a permission refusal or success gives false.
    return !hid::backend().hold(path, &why) && why == hid::OpenError::Held;
}

bool TDeviceSelector::Open() {
    // Reset on each attempt, so the denied list and FFailure describe only this Open.
    FDenied.clear();
    FFailure = {};
    const THIDDeviceInfo dev = ChooseDevice();
    // A device object that closed itself when its bridge was unplugged is still held.
    if (FDevice) {
        FDevice->Close();
        ReleaseDevice();
    }
    // The empty record has Model DMCH9329, so when nothing was chosen a CH9329 object is made and
    // its Open of the empty path fails.
    if (dev.Model == DMCP2110)
        FDevice = std::make_unique<TCP2110>(FHandoff, FCP2110VID, FCP2110PID);
    else
        FDevice = std::make_unique<TCH9329>(FHandoff, FCH9329VID, FCH9329PID);

    FDevice->SetOnOpened(Guarded(FOnOpened));
    FDevice->SetOnClosed(Guarded(FOnClosed));
    FDevice->SetOnArrived(Guarded(FOnArrived));
    FDevice->SetOnRemoved(Guarded(FOnRemoved));
    // Data is handed over while the read thread waits; nothing can be released in it.
    FDevice->SetOnReadyRead(FOnReadyRead);

    if (FDevice->Open(dev)) return true;

    // Refused before the bridge was touched (the hold), or by the bridge itself.
    hid::OpenError why = FDevice->HoldError();
    // None means the hold succeeded and the bridge itself refused, so this thread's last open
    // error from the matching bridge library gives the reason.
    if (why == hid::OpenError::None)
        why = dev.Model == DMCP2110 ? HidUart_LastOpenError() : CH9329LastOpenError();
    // A non-empty path means a device was chosen and its own open failed.
    if (!dev.DevicePath.isEmpty()) {
        if (why == hid::OpenError::PermissionDenied) addDenied(FDenied, {dev});
        FFailure.path = dev.DevicePath;
        FFailure.kind = why == hid::OpenError::Held               ? TOpenFailure::Held
                        : why == hid::OpenError::PermissionDenied ? TOpenFailure::Denied
                                                                  : TOpenFailure::Failed;
    } else if (!FPreferredPath.isEmpty()) {
        // Discovery leaves out a bridge the user may not open: that is not "not present".
        FFailure = {findPath(FDenied, FPreferredPath) ? TOpenFailure::Denied : TOpenFailure::NotPresent,
                    FPreferredPath};
    }
    // After a failure no device is kept, so Write, SetConfig and Actived return false.
    ReleaseDevice();
    return false;
}

void TDeviceSelector::Close() {
    if (!FDevice) return;
    FDevice->Close();
    ReleaseDevice();
}

bool TDeviceSelector::Write(const uint8_t* Data, int32_t Len) {
    return FDevice && FDevice->Write(Data, Len);
}

bool TDeviceSelector::SetConfig(uint32_t Baudrate, uint32_t ReadTimeout, uint32_t WriteTimeout) {
    return FDevice && FDevice->SetConfig(Baudrate, ReadTimeout, WriteTimeout);
}

bool TDeviceSelector::Actived() const {
    return FDevice && FDevice->Actived();
}

THIDDeviceInfo TDeviceSelector::ActiveDevice() const {
    return FDevice ? FDevice->ActiveDevice() : THIDDeviceInfo{};
}

} // namespace km
