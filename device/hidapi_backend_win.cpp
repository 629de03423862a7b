// SPDX-License-Identifier: GPL-3.0-or-later
// The real HID backend on Windows. hidapi's Windows backend lists the interfaces (path, ids,
// strings, usage); reports go through our own overlapped handle and hid.dll, so that a read can
// wait on the device and on a wake-up event together. Arrival and removal come as
// WM_DEVICECHANGE notices for the HID interface class, to a message-only window on the UI thread.
// A session holds its bridge by opening it without sharing: no other program (km305 or not) can
// open it meanwhile, and this process's handles are duplicates of the held one.

#include "bridgehold.h"
#include "hidseam.h"
#include "hidseam_p.h"
#include "systemerror.h"
#include "winhidcalls.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <hidapi.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <windows.h>

#include <dbt.h>
extern "C" {
#include <hidsdi.h>
}

namespace km::hid {

namespace {

// {4D1E55B2-F16F-11CF-88CB-001111000030}: the HID device interface class.
const GUID kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

OpenError classify(DWORD code, bool holding) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DEVICE_NOT_CONNECTED:
        return OpenError::NotFound;
    case ERROR_ACCESS_DENIED:
        return OpenError::PermissionDenied;
    case ERROR_SHARING_VIOLATION:
        return holding ? OpenError::Held : OpenError::Busy;
    default:
        return OpenError::Other;
    }
}

QString key(const QString& path) {
    return path.toLower(); // Windows compares device paths without case
}

using Caps = WinHidCaps;

BOOL systemCaps(HANDLE h, Caps* caps) {
    PHIDP_PREPARSED_DATA pp = nullptr;
    if (!HidD_GetPreparsedData(h, &pp)) return FALSE;
    HIDP_CAPS c{};
    const bool ok = HidP_GetCaps(pp, &c) == HIDP_STATUS_SUCCESS;
    HidD_FreePreparsedData(pp);
    if (!ok) return FALSE;
    *caps = {c.InputReportByteLength, c.OutputReportByteLength, c.FeatureReportByteLength, c.UsagePage,
             c.Usage};
    return TRUE;
}

// Windows keeps the report descriptor to itself; the seam reads lengths and the top-level usage
// from one, so this writes the smallest descriptor that says the same: one 8-bit field per
// kind, as long as Windows's report less its ID byte.
std::vector<uint8_t> descriptorFrom(const Caps& c) {
    std::vector<uint8_t> d = {0x06,
                              uint8_t(c.usagePage),
                              uint8_t(c.usagePage >> 8), // Usage Page
                              0x0A,
                              uint8_t(c.usage),
                              uint8_t(c.usage >> 8), // Usage
                              0xA1,
                              0x01, // Collection (Application)
                              0x75,
                              0x08}; // Report Size 8
    auto field = [&d](int length, uint8_t mainItem) {
        if (length <= 1) return;
        const int count = length - 1;
        d.insert(d.end(), {0x96, uint8_t(count), uint8_t(count >> 8), 0x09, 0x01, mainItem, 0x02});
    };
    field(c.input, 0x81);   // Input (Data, Var, Abs)
    field(c.output, 0x91);  // Output
    field(c.feature, 0xB1); // Feature
    d.push_back(0xC0);
    return d;
}

HANDLE openDevice(const WinHidCalls& calls, const QString& path, DWORD share) {
    const std::wstring name = path.toStdWString();
    return calls.createFile(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, FILE_FLAG_OVERLAPPED);
}

// One open interface. A read and a write may run on two threads at once, each with its own
// overlapped structure.
class WinHandle : public Handle {
public:
    WinHandle(const WinHidCalls& calls, HANDLE h, const Caps& caps)
        : m_calls(calls), m_h(h), m_caps(caps), m_wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          m_readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_writeDone(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~WinHandle() override {
        m_calls.cancelIoEx(m_h, nullptr);
        // The system writes into m_readBuf until the cancelled read has completed.
        DWORD n = 0;
        if (m_readPending) m_calls.getOverlappedResult(m_h, &m_readOl, &n, TRUE);
        m_calls.closeHandle(m_h);
        CloseHandle(m_wake);
        CloseHandle(m_readDone);
        CloseHandle(m_writeDone);
    }
    bool valid() const { return m_wake && m_readDone && m_writeDone; }

    int read(uint8_t* buf, size_t len, int timeoutMs) override {
        // Windows hands over whole input reports, with the report-ID byte even when reports
        // are not numbered (then 0, which hidraw leaves out: so do we).
        if (!m_readPending) {
            ResetEvent(m_readDone);
            m_readOl = {};
            m_readOl.hEvent = m_readDone;
            if (!m_calls.readFile(m_h, m_readBuf.data(), DWORD(m_readBuf.size()), &m_readOl) &&
                m_calls.getLastError() != ERROR_IO_PENDING)
                return fail("read");
            m_readPending = true;
        }
        const HANDLE waits[2] = {m_readDone, m_wake};
        const DWORD rc = WaitForMultipleObjects(2, waits, FALSE, timeoutMs < 0 ? INFINITE : DWORD(timeoutMs));
        if (rc != WAIT_OBJECT_0) return rc == WAIT_FAILED ? fail("wait") : 0; // the read stays pending
        m_readPending = false;
        DWORD n = 0;
        if (!m_calls.getOverlappedResult(m_h, &m_readOl, &n, FALSE)) return fail("read");
        const uint8_t* from = m_readBuf.data();
        if (n > 0 && from[0] == 0) {
            ++from;
            --n;
        }
        n = std::min<DWORD>(n, DWORD(len));
        std::copy(from, from + n, buf);
        return int(n);
    }
    void wakeRead() override { SetEvent(m_wake); }
    int write(const uint8_t* buf, size_t len) override {
        // Windows takes only whole output reports.
        std::vector<uint8_t> report(buf, buf + len);
        if (report.size() < size_t(m_caps.output)) report.resize(size_t(m_caps.output), 0);
        OVERLAPPED ol{};
        ol.hEvent = m_writeDone;
        ResetEvent(m_writeDone);
        DWORD n = 0;
        if (!m_calls.writeFile(m_h, report.data(), DWORD(report.size()), &ol) &&
            m_calls.getLastError() != ERROR_IO_PENDING)
            return fail("write");
        if (!m_calls.getOverlappedResult(m_h, &ol, &n, TRUE)) return fail("write");
        return int(std::min<size_t>(n, len));
    }
    int getFeature(uint8_t* buf, size_t len) override {
        std::vector<uint8_t> report(std::max(len, size_t(m_caps.feature)), 0);
        report[0] = buf[0];
        if (!m_calls.getFeature(m_h, report.data(), ULONG(report.size()))) return fail("get feature");
        std::copy(report.begin(), report.begin() + std::ptrdiff_t(len), buf);
        return int(len);
    }
    int sendFeature(const uint8_t* buf, size_t len) override {
        std::vector<uint8_t> report(buf, buf + len);
        if (report.size() < size_t(m_caps.feature)) report.resize(size_t(m_caps.feature), 0);
        if (!m_calls.setFeature(m_h, report.data(), ULONG(report.size()))) return fail("send feature");
        return int(len);
    }
    QString lastError() const override {
        std::lock_guard lock(m_errMutex);
        return m_error;
    }

private:
    int fail(const char* what) {
        const DWORD code = m_calls.getLastError();
        std::lock_guard lock(m_errMutex);
        m_error = QStringLiteral("%1 failed: %2").arg(QLatin1String(what), windowsErrorText(code));
        return -1;
    }

    const WinHidCalls& m_calls;
    const HANDLE m_h;
    const Caps m_caps;
    const HANDLE m_wake;      // auto-reset: ends the read in progress, or the next one
    const HANDLE m_readDone;  // the pending read's completion
    const HANDLE m_writeDone; // writes come from one thread at a time
    // A read that timed out stays pending and is collected by the next read (reader thread only).
    bool m_readPending = false;
    OVERLAPPED m_readOl{};
    std::vector<uint8_t> m_readBuf = std::vector<uint8_t>(size_t(std::max(m_caps.input, 2)));
    mutable std::mutex m_errMutex;
    QString m_error;
};

// Handles held by sessions of this process, so their own opens duplicate them.
struct HeldHandles {
    std::mutex mutex;
    std::map<QString, HANDLE> byPath; // guarded by mutex
};

HeldHandles& held() {
    static HeldHandles h;
    return h;
}

class WinHold : public Hold {
public:
    WinHold(const WinHidCalls& calls, QString path, HANDLE h) : m_calls(calls), m_key(key(path)), m_h(h) {}
    ~WinHold() override {
        {
            std::lock_guard lock(held().mutex);
            held().byPath.erase(m_key);
        }
        m_calls.closeHandle(m_h);
    }

private:
    const WinHidCalls& m_calls;
    QString m_key;
    HANDLE m_h;
};

class WinBackend : public Backend {
public:
    explicit WinBackend(const WinHidCalls& calls) : m_calls(calls) {
        m_hidOk = m_calls.hidInit() == 0;
        if (!m_hidOk) {
            const wchar_t* why = m_calls.hidError();
            m_initError = QStringLiteral("the Windows HID services could not be started (hid_init: %1)")
                              .arg(why ? QString::fromWCharArray(why) : QStringLiteral("no reason given"));
        }
    }
    QString unavailable() const override { return m_initError; }
    ~WinBackend() override {
        stopMonitor();
        if (m_hidOk) m_calls.hidExit();
    }

    std::vector<InterfaceInfo> enumerate() override {
        std::vector<InterfaceInfo> out;
        if (!m_hidOk) return out;
        hid_device_info* all = m_calls.enumerate();
        for (hid_device_info* d = all; d; d = d->next) {
            InterfaceInfo info;
            info.path = QString::fromUtf8(d->path);
            info.vendorId = d->vendor_id;
            info.productId = d->product_id;
            info.releaseNumber = d->release_number;
            if (d->serial_number) info.serialNumber = QString::fromWCharArray(d->serial_number);
            if (d->manufacturer_string) info.manufacturer = QString::fromWCharArray(d->manufacturer_string);
            if (d->product_string) info.product = QString::fromWCharArray(d->product_string);
            info.interfaceNumber = d->interface_number;
            info.usagePage = d->usage_page;
            info.usage = d->usage;
            // Lengths need a handle; one that asks for no access opens even a keyboard.
            const std::wstring name = info.path.toStdWString();
            HANDLE h = m_calls.createFile(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
            if (h != INVALID_HANDLE_VALUE) {
                Caps caps;
                if (m_calls.caps(h, &caps)) info.reportDescriptor = descriptorFrom(caps);
                m_calls.closeHandle(h);
            }
            info.properties[QStringLiteral("HID_ID")] = QStringLiteral("0003:%1:%2")
                                                            .arg(info.vendorId, 8, 16, QLatin1Char('0'))
                                                            .arg(info.productId, 8, 16, QLatin1Char('0'))
                                                            .toUpper();
            if (!info.product.isEmpty()) info.properties[QStringLiteral("HID_NAME")] = info.product;
            {
                std::lock_guard lock(m_knownMutex);
                m_known[key(info.path)] = info;
            }
            out.push_back(std::move(info));
        }
        m_calls.freeEnumeration(all);
        return out;
    }

    std::unique_ptr<Handle> open(const QString& path, OpenError* error) override {
        auto fail = [error](OpenError e) {
            if (error) *error = e;
            return std::unique_ptr<Handle>();
        };
        if (path.isEmpty()) return fail(OpenError::NotFound);
        HANDLE h = INVALID_HANDLE_VALUE;
        {
            std::lock_guard lock(held().mutex);
            auto it = held().byPath.find(key(path));
            if (it != held().byPath.end() && !m_calls.duplicateHandle(it->second, &h))
                h = INVALID_HANDLE_VALUE;
        }
        if (h == INVALID_HANDLE_VALUE) h = openDevice(m_calls, path, FILE_SHARE_READ | FILE_SHARE_WRITE);
        if (h == INVALID_HANDLE_VALUE) return fail(classify(m_calls.getLastError(), false));
        Caps caps;
        if (!m_calls.caps(h, &caps)) { // a file named by mistake is no HID interface
            m_calls.closeHandle(h);
            return fail(OpenError::Other);
        }
        auto handle = std::make_unique<WinHandle>(m_calls, h, caps);
        if (!handle->valid()) return fail(OpenError::Other);
        if (error) *error = OpenError::None;
        auto onGone = [this, path] {
            QMetaObject::invokeMethod(
                this, [this, path] { reportRemoval(path); }, Qt::QueuedConnection);
        };
        return detail::traced(std::move(handle), std::move(onGone));
    }

    std::unique_ptr<Hold> hold(const QString& path, OpenError* error) override {
        if (path.isEmpty()) {
            if (error) *error = OpenError::NotFound;
            return nullptr;
        }
        std::lock_guard lock(held().mutex);
        if (held().byPath.count(key(path))) {
            if (error) *error = OpenError::Held;
            return nullptr;
        }
        HANDLE h = openDevice(m_calls, path, 0);
        if (h == INVALID_HANDLE_VALUE) {
            if (error) *error = classify(m_calls.getLastError(), true);
            return nullptr;
        }
        held().byPath[key(path)] = h;
        if (error) *error = OpenError::None;
        return std::make_unique<WinHold>(m_calls, path, h);
    }

    bool startMonitor() override {
        if (m_window) return true;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &WinBackend::windowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"km305HidMonitor";
        RegisterClassExW(&wc); // a second registration fails harmlessly
        m_window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   wc.hInstance, nullptr);
        if (!m_window) return false;
        SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = kHidInterfaceClass;
        m_notify = RegisterDeviceNotificationW(m_window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (!m_notify) {
            DestroyWindow(m_window);
            m_window = nullptr;
            return false;
        }
        return true;
    }

    void stopMonitor() override {
        if (m_notify) UnregisterDeviceNotification(m_notify);
        m_notify = nullptr;
        if (m_window) DestroyWindow(m_window);
        m_window = nullptr;
    }

private:
    // Qt's event loop dispatches every message of the thread, this window's too.
    static LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_DEVICECHANGE && (wp == DBT_DEVICEARRIVAL || wp == DBT_DEVICEREMOVECOMPLETE)) {
            auto* self = reinterpret_cast<WinBackend*>(GetWindowLongPtrW(w, GWLP_USERDATA));
            const auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lp);
            if (self && hdr && hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
                const auto* di = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(hdr);
                const QString path = QString::fromWCharArray(di->dbcc_name);
                if (wp == DBT_DEVICEARRIVAL)
                    self->reportArrival(path);
                else
                    self->reportRemoval(path);
            }
            return TRUE;
        }
        return DefWindowProcW(w, msg, wp, lp);
    }

    void reportArrival(const QString& path) {
        for (const InterfaceInfo& info : enumerate())
            if (key(info.path) == key(path)) emit arrived(info);
    }

    // Once per device: a failing read and the system's notice may both report it.
    void reportRemoval(const QString& path) {
        std::unique_lock lock(m_knownMutex);
        auto it = m_known.find(key(path));
        if (it == m_known.end()) return;
        const InterfaceInfo info = it->second;
        m_known.erase(it);
        lock.unlock();
        emit removed(info);
    }

    const WinHidCalls& m_calls;
    bool m_hidOk = false;
    QString m_initError;
    HWND m_window = nullptr;
    HDEVNOTIFY m_notify = nullptr;
    std::mutex m_knownMutex;
    std::map<QString, InterfaceInfo> m_known; // guarded by m_knownMutex: each path's last description
};

} // namespace

const WinHidCalls& systemWinHidCalls() {
    static const WinHidCalls calls = {
        [] { return hid_init(); },
        [] { hid_exit(); },
        [] { return hid_error(nullptr); },
        [] { return hid_enumerate(0, 0); },
        [](hid_device_info* all) { hid_free_enumeration(all); },
        [](const wchar_t* path, DWORD access, DWORD share, DWORD flags) {
            return CreateFileW(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
        },
        [](HANDLE h) { return CloseHandle(h); },
        [](HANDLE from, HANDLE* to) {
            return DuplicateHandle(GetCurrentProcess(), from, GetCurrentProcess(), to, 0, FALSE,
                                   DUPLICATE_SAME_ACCESS);
        },
        [](HANDLE h, void* buf, DWORD len, OVERLAPPED* ol) { return ReadFile(h, buf, len, nullptr, ol); },
        [](HANDLE h, const void* buf, DWORD len, OVERLAPPED* ol) {
            return WriteFile(h, buf, len, nullptr, ol);
        },
        [](HANDLE h, OVERLAPPED* ol, DWORD* n, BOOL wait) { return GetOverlappedResult(h, ol, n, wait); },
        [](HANDLE h, OVERLAPPED* ol) { return CancelIoEx(h, ol); },
        [] { return GetLastError(); },
        [](HANDLE h, void* buf, ULONG len) { return BOOL(HidD_GetFeature(h, buf, len)); },
        [](HANDLE h, void* buf, ULONG len) { return BOOL(HidD_SetFeature(h, buf, len)); },
        &systemCaps,
    };
    return calls;
}

std::unique_ptr<Backend> makeWinBackend(const WinHidCalls& calls) {
    return std::make_unique<WinBackend>(calls);
}

namespace detail {

Backend& realBackend() {
    // Lives for the whole process, like the Linux backend.
    static WinBackend* b = [] {
        auto* r = new WinBackend(systemWinHidCalls());
        if (auto* app = QCoreApplication::instance()) {
            r->moveToThread(app->thread());
            QObject::connect(app, &QObject::destroyed, r, [r] { r->stopMonitor(); });
        }
        return r;
    }();
    return *b;
}

} // namespace detail

} // namespace km::hid
