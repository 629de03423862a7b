// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The HID seam: the only door between the device layer and HID hardware.
// Two backends sit behind it: the real one (the kernel's hidraw calls + libudev) and a
// simulated one (virtual devices that tests and --simulate plug in).
// Nothing outside the real backend's source includes the hidraw or libudev headers.

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace km::hid {

// One HID interface as the system lists it.
struct InterfaceInfo {
    QString path; // hidraw node as the system names it (/dev/hidraw3), or a sim path
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t releaseNumber = 0; // bcdDevice
    QString serialNumber;       // HID strings, as the device reports them
    QString manufacturer;
    QString product;
    int interfaceNumber = -1;
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    std::vector<uint8_t> reportDescriptor;
    // Registry-like texts taken from udev (HID_ID, HID_NAME, HID_PHYS, DRIVER, ...).
    // HID_ID is "bbbb:vvvvvvvv:pppppppp" as udev gives it.
    std::map<QString, QString> properties;
};

// Held: another km305 (a window or logger here or in another process) holds the bridge.
enum class OpenError { None, NotFound, PermissionDenied, Busy, Held, Other };

// A bridge held for one km305 session while this lives: no other hold of the same bridge is
// granted meanwhile, in this process or (for real nodes) in another km305. Released when
// destroyed.
class Hold {
public:
    virtual ~Hold() = default;
};

// An open interface. Every call may come from any one thread at a time per
// direction: a read thread reads while the UI thread writes.
class Handle {
public:
    virtual ~Handle() = default;
    // Returns bytes read, 0 on time-out or wake-up, -1 on error (e.g. device gone). timeoutMs < 0
    // blocks.
    virtual int read(uint8_t* buf, size_t len, int timeoutMs) = 0;
    // Any thread: a read in progress returns 0 at once; when none is, the next one does. Lets a
    // reader block for its whole time-out and still be stopped or given a new time-out at once.
    virtual void wakeRead() = 0;
    // buf[0] is the report ID (0 for unnumbered reports). Returns bytes written or -1.
    virtual int write(const uint8_t* buf, size_t len) = 0;
    // The writing thread's caller waits at most timeoutMs (<= 0: as long as it takes) for the
    // write it just handed over (timedwriter.h). The simulated backend keeps it for tests.
    virtual void writeWaitBegins(int timeoutMs) { (void)timeoutMs; }
    // buf[0] holds the report ID on entry; returns bytes received (incl. ID byte) or -1.
    virtual int getFeature(uint8_t* buf, size_t len) = 0;
    virtual int sendFeature(const uint8_t* buf, size_t len) = 0;
    virtual QString lastError() const = 0;
};

// Arrival/removal events and enumeration. Events are delivered on the UI thread.
class Backend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Backend() override = default;

    virtual std::vector<InterfaceInfo> enumerate() = 0;
    virtual std::unique_ptr<Handle> open(const QString& path, OpenError* error = nullptr) = 0;
    // Holds the bridge at path for one session; null, with the reason in *error (Held when
    // someone else holds it), otherwise. Opening does not hold: a session holds first.
    virtual std::unique_ptr<Hold> hold(const QString& path, OpenError* error = nullptr) = 0;
    // Start watching for arrivals/removals (idempotent). Returns false if the
    // system refuses; enumeration still works.
    virtual bool startMonitor() = 0;
    virtual void stopMonitor() = 0;
    // Why the system's HID devices cannot be reached at all (the HID library or udev did not
    // start); empty when they can. Listing then finds nothing, which must not read as "no bridge".
    virtual QString unavailable() const { return {}; }

signals:
    void arrived(const km::hid::InterfaceInfo& info);
    // On removal sysfs is gone: info carries what the backend remembered of the path.
    void removed(const km::hid::InterfaceInfo& info);
};

// The backend in use. Defaults to the real one; --simulate and tests install
// the simulated one. The caller keeps ownership of what it installs.
Backend& backend();
void setBackend(Backend* b); // nullptr restores the real backend

// Calls fn(prefix, value) for each short item of a report descriptor, in order, until fn
// returns false. Long items carry nothing we read and are skipped; a truncated item ends
// the walk where the data ends, so a hostile descriptor cannot read past it.
void forEachDescriptorItem(const std::vector<uint8_t>& descriptor,
                           const std::function<bool(uint8_t prefix, uint32_t value)>& fn);

// Windows-style feature report byte length from a report descriptor: the largest
// feature report in bytes plus one for the report-ID byte (counted even when IDs are unused).
int featureReportByteLength(const std::vector<uint8_t>& descriptor);
int inputReportByteLength(const std::vector<uint8_t>& descriptor);
int outputReportByteLength(const std::vector<uint8_t>& descriptor);

// Trace of every report crossing the seam (--trace FILE): "> out 07 AB CD ..." lines.
// Empty path turns tracing off. False, with the reason in *error, when the new file cannot be
// opened or when a line could not be written to the file being closed (tracing stops at the
// first failed line).
bool setTraceFile(const QString& path, QString* error = nullptr);
// A line of what the program made of the reports ("# " and the text), while a trace is set.
void traceNote(const QString& text);

} // namespace km::hid

Q_DECLARE_METATYPE(km::hid::InterfaceInfo)
