// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows HID backend's logic against a scripted fake of the Win32 and hidapi calls it makes:
// listing, reads that wait on the device and a wake-up, whole reports, feature reports, the exclusive
// hold, removal during a read, and the errors Windows gives. Events and waits are the system's own
// (Wine's here): the fake completes an overlapped read by signalling its event, as Windows does.
#include "hidseam.h"
#include "winhidcalls.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace km;
using namespace km::hid;

namespace {

// Holds one simulated HID interface, changed by the call table under Fake::mutex; clearing present
// hides it from listing, makes opens fail with file not found, and makes reads, writes and feature
// calls fail with device not connected.
struct FakeDevice {
    std::wstring path;
    unsigned short vid = 0, pid = 0;
    std::wstring serial, product;
    WinHidCaps caps;
    bool present = true;
    bool accessDenied = false;
    bool otherProcessHolds = false; // opened without sharing by another program
    bool writeFails = false;
    std::deque<std::vector<uint8_t>> input; // whole reports, ID byte first
    // Each output report the fake write accepted, in order, always exactly caps.output bytes long.
    std::vector<std::vector<uint8_t>> written;
    // Feature reports keyed by their first byte, stored whole as set; get-feature copies from
    // here, and an ID with no entry fails.
    std::map<uint8_t, std::vector<uint8_t>> features;
};

// An overlapped read the fake could not finish at once; buf points into the caller's buffer and is
// written when serve or complete hands over a report.
struct PendingRead {
    HANDLE h;
    uint8_t* buf;
    DWORD len;
    OVERLAPPED* ol;
};

// The outcome kept per OVERLAPPED until the get-result entry collects it, once.
struct Result {
    DWORD n = 0;
    DWORD error = 0; // 0: success
};

// The one fake the call table's plain function pointers reach.
struct Fake {
    // Guards every field below; each call-table entry takes it, and push and serve run under it.
    std::mutex mutex;
    bool initFails = false;
    std::vector<FakeDevice> devices;
    // Indexes rather than pointers, because devices is a vector that SetUp grows.
    std::map<HANDLE, size_t> handles; // open handle -> device index
    // True for a handle opened with share mode 0, which makes later opens with access fail with a
    // sharing violation.
    std::map<HANDLE, bool> exclusive;
    std::vector<PendingRead> pending;
    std::map<OVERLAPPED*, Result> results;
    // Handles are this counter plus 8 per open or duplicate, so the first is 0x1008 and none is
    // null.
    uintptr_t next = 0x1000;

    // Gives null for a handle that was never opened or is already closed.
    FakeDevice* device(HANDLE h) {
        auto it = handles.find(h);
        return it == handles.end() ? nullptr : &devices[it->second];
    }
    // Completes a read with the device's next report or an error (under mutex).
    void complete(const PendingRead& r, FakeDevice& d) {
        // Callers only call this when the device is gone or has a report queued, since front() on
        // an empty queue is undefined.
        Result res;
        if (!d.present) {
            res.error = ERROR_DEVICE_NOT_CONNECTED;
        } else {
            // A copy, because the report is popped on the next line.
            const std::vector<uint8_t> report = d.input.front();
            d.input.pop_front();
            // Cut to the reader's buffer: a 5-byte report read into 2 bytes gives n = 2 and drops
            // the rest.
            res.n = DWORD(std::min<size_t>(report.size(), r.len));
            std::memcpy(r.buf, report.data(), res.n);
        }
        // The result is stored before the event is set, so a waiter woken by it always finds it.
        results[r.ol] = res;
        SetEvent(r.ol->hEvent);
    }
    // Hands over queued reports to reads waiting for them.
    void serve() {
        // Each pending read takes at most one report, oldest read first; reads on a device with
        // nothing queued stay pending.
        for (auto it = pending.begin(); it != pending.end();) {
            FakeDevice* d = device(it->h);
            if (d && (!d->present || !d->input.empty())) {
                complete(*it, *d);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// The call table holds captureless lambdas that become plain function pointers, so they reach the
// test's state only through this pointer, set in SetUp and cleared in TearDown.
Fake* g_fake = nullptr;
// Per thread like the system's own last error; failWith and noHandle set it for the error entry to
// return.
thread_local DWORD g_lastError = 0;

BOOL failWith(DWORD e) {
    g_lastError = e;
    return FALSE;
}

HANDLE noHandle(DWORD e) {
    g_lastError = e;
    return INVALID_HANDLE_VALUE;
}

// Aggregate initialization fills WinHidCalls's members in declaration order, so each lambda must
// stay at its position.
const WinHidCalls kFakeCalls = {
    [] { return g_fake->initFails ? -1 : 0; },
    [] {},
    []() -> const wchar_t* {
        // The text the backend passes on through unavailable() when the start-up entry fails.
        return g_fake->initFails ? L"CM_Get_Device_Interface_PropertyW failed" : nullptr;
    },
    []() -> hid_device_info* {
        // Walks the devices backwards and prepends each, so the list comes out in devices order;
        // absent devices are left out and calloc leaves the unset fields zero.
        std::lock_guard lock(g_fake->mutex);
        hid_device_info* head = nullptr;
        for (auto it = g_fake->devices.rbegin(); it != g_fake->devices.rend(); ++it) {
            if (!it->present) continue;
            auto* d = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
            // Narrows by copying each wide character, which keeps the plain ASCII paths used here
            // intact.
            const std::string narrow(it->path.begin(), it->path.end());
            d->path = _strdup(narrow.c_str());
            d->vendor_id = it->vid;
            d->product_id = it->pid;
            d->serial_number = _wcsdup(it->serial.c_str());
            d->product_string = _wcsdup(it->product.c_str());
            d->manufacturer_string = _wcsdup(L"Fake");
            d->interface_number = 0;
            d->usage_page = it->caps.usagePage;
            d->usage = it->caps.usage;
            d->next = head;
            head = d;
        }
        return head;
    },
    [](hid_device_info* all) {
        // Frees with free, matching the calloc, _strdup and _wcsdup that built the list.
        while (all) {
            hid_device_info* next = all->next;
            std::free(all->path);
            std::free(all->serial_number);
            std::free(all->product_string);
            std::free(all->manufacturer_string);
            std::free(all);
            all = next;
        }
    },
    [](const wchar_t* path, DWORD access, DWORD share, DWORD) -> HANDLE {
        std::lock_guard lock(g_fake->mutex);
        for (size_t i = 0; i < g_fake->devices.size(); ++i) {
            FakeDevice& d = g_fake->devices[i];
            // Paths match case-insensitively; absent devices are skipped, so an unknown or
            // unplugged path ends in file not found.
            if (_wcsicmp(d.path.c_str(), path) != 0 || !d.present) continue;
            if (access != 0 && d.accessDenied) return noHandle(ERROR_ACCESS_DENIED);
            // Counts as open elsewhere if another program holds it, if this request asks for no
            // sharing while any handle is open, or if any open handle was itself opened without
            // sharing.
            bool openElsewhere = d.otherProcessHolds;
            for (const auto& [h, index] : g_fake->handles)
                if (index == i && (share == 0 || g_fake->exclusive[h])) openElsewhere = true;
            // An open with access 0 is never refused for access or sharing, so it can still query
            // a held device.
            if (access != 0 && openElsewhere) return noHandle(ERROR_SHARING_VIOLATION);
            const HANDLE h = reinterpret_cast<HANDLE>(g_fake->next += 8);
            g_fake->handles[h] = i;
            g_fake->exclusive[h] = share == 0;
            return h;
        }
        return noHandle(ERROR_FILE_NOT_FOUND);
    },
    [](HANDLE h) -> BOOL {
        std::lock_guard lock(g_fake->mutex);
        if (!g_fake->handles.erase(h)) return failWith(ERROR_INVALID_HANDLE);
        g_fake->exclusive.erase(h);
        return TRUE;
    },
    [](HANDLE from, HANDLE* to) -> BOOL {
        std::lock_guard lock(g_fake->mutex);
        auto it = g_fake->handles.find(from);
        if (it == g_fake->handles.end()) return failWith(ERROR_INVALID_HANDLE);
        *to = reinterpret_cast<HANDLE>(g_fake->next += 8);
        g_fake->handles[*to] = it->second;
        g_fake->exclusive[*to] = false;
        return TRUE;
    },
    [](HANDLE h, void* buf, DWORD len, OVERLAPPED* ol) -> BOOL {
        std::lock_guard lock(g_fake->mutex);
        FakeDevice* d = g_fake->device(h);
        if (!d) return failWith(ERROR_INVALID_HANDLE);
        if (!d->present) return failWith(ERROR_DEVICE_NOT_CONNECTED);
        g_fake->results.erase(ol);
        const PendingRead r{h, static_cast<uint8_t*>(buf), len, ol};
        if (!d->input.empty()) {
            g_fake->complete(r, *d);
            return TRUE;
        }
        g_fake->pending.push_back(r);
        return failWith(ERROR_IO_PENDING);
    },
    [](HANDLE h, const void* buf, DWORD len, OVERLAPPED* ol) -> BOOL {
        std::lock_guard lock(g_fake->mutex);
        FakeDevice* d = g_fake->device(h);
        if (!d) return failWith(ERROR_INVALID_HANDLE);
        if (!d->present) return failWith(ERROR_DEVICE_NOT_CONNECTED);
        if (d->writeFails) return failWith(ERROR_GEN_FAILURE);
        // Only whole output reports pass: with the CP2110's 64, an 8-byte frame is refused unless
        // the backend pads it to 64.
        if (int(len) != d->caps.output) return failWith(ERROR_INVALID_USER_BUFFER); // whole reports only
        const auto* bytes = static_cast<const uint8_t*>(buf);
        d->written.emplace_back(bytes, bytes + len);
        g_fake->results[ol] = {len, 0};
        SetEvent(ol->hEvent);
        return TRUE;
    },
    [](HANDLE, OVERLAPPED* ol, DWORD* n, BOOL wait) -> BOOL {
        if (wait) WaitForSingleObject(ol->hEvent, INFINITE);
        std::lock_guard lock(g_fake->mutex);
        auto it = g_fake->results.find(ol);
        if (it == g_fake->results.end()) return failWith(ERROR_IO_INCOMPLETE);
        const Result r = it->second;
        g_fake->results.erase(it);
        *n = r.n;
        return r.error ? failWith(r.error) : TRUE;
    },
    [](HANDLE h, OVERLAPPED*) -> BOOL {
        std::lock_guard lock(g_fake->mutex);
        for (auto it = g_fake->pending.begin(); it != g_fake->pending.end();) {
            if (it->h == h) {
                g_fake->results[it->ol] = {0, ERROR_OPERATION_ABORTED};
                SetEvent(it->ol->hEvent);
                it = g_fake->pending.erase(it);
            } else {
                ++it;
            }
        }
        return TRUE;
    },
    [] { return g_lastError; },
    [](HANDLE h, void* buf, ULONG len) -> BOOL {
        std::lock_guard lock(g_fake->mutex);
        FakeDevice* d = g_fake->device(h);
        if (!d || !d->present) return failWith(ERROR_DEVICE_NOT_CONNECTED);
        if (int(len) != d->caps.feature) return failWith(ERROR_INVALID_PARAMETER);
        auto* bytes = static_cast<uint8_t*>(buf);
        auto it = d->features.find(bytes[0]);
        if (it == d->features.end()) return failWith(ERROR_INVALID_FUNCTION);
        std::memset(bytes, 0, len);
        std::memcpy(bytes, it->second.data(), std::min<size_t>(len, it->second.size()));
        return TRUE;
    },
    [](HANDLE h, void* buf, ULONG len) -> BOOL {
        std::lock_guard lock(g_fake->mutex);
        FakeDevice* d = g_fake->device(h);
        if (!d || !d->present) return failWith(ERROR_DEVICE_NOT_CONNECTED);
        if (int(len) != d->caps.feature) return failWith(ERROR_INVALID_PARAMETER);
        const auto* bytes = static_cast<const uint8_t*>(buf);
        d->features[bytes[0]] = std::vector<uint8_t>(bytes, bytes + len);
        return TRUE;
    },
    [](HANDLE h, WinHidCaps* out) -> BOOL {
        std::lock_guard lock(g_fake->mutex);
        FakeDevice* d = g_fake->device(h);
        if (!d) return failWith(ERROR_INVALID_HANDLE);
        *out = d->caps;
        return TRUE;
    },
};

const wchar_t* kCp2110Path =
    L"\\\\?\\hid#vid_10c4&pid_ea80#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
const wchar_t* kCh9329Path =
    L"\\\\?\\hid#vid_1a86&pid_e429&mi_00#7&2&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// Turns the wide path literals into QString for comparing with the backend's paths.
QString q(const wchar_t* w) {
    return QString::fromWCharArray(w);
}

// Other flags keep their defaults: present, no access denial, no hold elsewhere, writes succeed.
FakeDevice device(const wchar_t* path, unsigned short vid, unsigned short pid, const wchar_t* serial,
                  const wchar_t* product, WinHidCaps caps) {
    FakeDevice d;
    d.path = path;
    d.vid = vid;
    d.pid = pid;
    d.serial = serial;
    d.product = product;
    d.caps = caps;
    return d;
}

class WinBackendTest : public ::testing::Test {
protected:
    // g_fake is set before any backend exists, since the backend reaches the fake only through it.
    void SetUp() override {
        g_fake = &fake;
        // The CP2110's lengths as Windows reports them: 64-byte reports with the ID byte.
        fake.devices.push_back(device(kCp2110Path, 0x10C4, 0xEA80, L"0001", L"CP2110 HID USB-to-UART Bridge",
                                      {64, 64, 64, 0xFF00, 0x0001}));
        fake.devices.push_back(
            device(kCh9329Path, 0x1A86, 0xE429, L"SER1", L"CH9329", {65, 65, 65, 0xFF00, 0x0001}));
    }
    // The backend goes first so that its closes and cancels on destruction still find the fake.
    void TearDown() override {
        backend.reset();
        g_fake = nullptr;
    }
    // Tests that set initFails do so before this call.
    void make() { backend = makeWinBackend(kFakeCalls); }
    FakeDevice& cp2110() { return fake.devices[0]; }
    // Serving at once lets a read already pending complete by its event, as a device would.
    void push(FakeDevice& d, std::vector<uint8_t> report) {
        std::lock_guard lock(fake.mutex);
        d.input.push_back(std::move(report));
        fake.serve();
    }
    Fake fake;
    std::unique_ptr<Backend> backend;
};

} // namespace

// Listing order follows the devices vector.
TEST_F(WinBackendTest, ListsEachInterfaceWithItsIdsStringsAndLengths) {
    make();
    EXPECT_TRUE(backend->unavailable().isEmpty());
    const auto list = backend->enumerate();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, q(kCp2110Path));
    EXPECT_EQ(list[0].vendorId, 0x10C4);
    EXPECT_EQ(list[0].productId, 0xEA80);
    EXPECT_EQ(list[0].serialNumber, QStringLiteral("0001"));
    EXPECT_EQ(list[0].product, QStringLiteral("CP2110 HID USB-to-UART Bridge"));
    EXPECT_EQ(list[0].properties.at(QStringLiteral("HID_ID")), QStringLiteral("0003:000010C4:0000EA80"));
    // The descriptor written from Windows's lengths gives the same lengths back.
    EXPECT_EQ(featureReportByteLength(list[0].reportDescriptor), 64);
    EXPECT_EQ(inputReportByteLength(list[1].reportDescriptor), 65);
    EXPECT_EQ(outputReportByteLength(list[1].reportDescriptor), 65);
    // The listing entries carry no report lengths, so the backend reads them through a handle;
    // this checks that handle was closed.
    EXPECT_TRUE(fake.handles.empty()) << "listing leaves no handle open";
}

// With start-up failing, an empty list alone would look like no devices; unavailable() must name
// the failed call.
TEST_F(WinBackendTest, HidServicesThatDoNotStartAreSaidNotListedAsNoDevice) {
    fake.initFails = true;
    make();
    EXPECT_TRUE(backend->enumerate().empty());
    EXPECT_TRUE(backend->unavailable().contains(QStringLiteral("CM_Get_Device_Interface_PropertyW")))
        << backend->unavailable().toStdString();
}

// The 80-byte buffer is larger than any report, so the counts below are the reports' own lengths
// less a zero ID.
TEST_F(WinBackendTest, ReadsWholeReportsWithoutTheZeroIdAndWaitsForTheNext) {
    make();
    OpenError err = OpenError::Other;
    auto h = backend->open(q(kCp2110Path), &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(err, OpenError::None);
    uint8_t buf[80] = {};
    // Nothing there: the read times out and stays pending for the next call.
    EXPECT_EQ(h->read(buf, sizeof buf, 20), 0);
    push(cp2110(), {0x00, 0x03, 0xAB, 0xCD, 0x07});
    // The pending read from the time-out is completed by push; the 5-byte report loses its zero ID
    // and gives 4.
    EXPECT_EQ(h->read(buf, sizeof buf, 1000), 4);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0x03, 0xAB, 0xCD, 0x07}));
    // A numbered report keeps its ID.
    push(cp2110(), {0x05, 0x11});
    EXPECT_EQ(h->read(buf, sizeof buf, 1000), 2);
    EXPECT_EQ(buf[0], 0x05);
}

TEST_F(WinBackendTest, AWakeUpEndsAWaitingReadWithNothing) {
    make();
    auto h = backend->open(q(kCp2110Path));
    ASSERT_NE(h, nullptr);
    h->wakeRead();
    uint8_t buf[8];
    EXPECT_EQ(h->read(buf, sizeof buf, -1), 0); // would wait for ever without the wake-up
}

// The write returns the caller's 8 bytes, not the 64 the device received.
TEST_F(WinBackendTest, WritesArePaddedToWholeOutputReportsAndFailuresSaid) {
    make();
    auto h = backend->open(q(kCp2110Path));
    ASSERT_NE(h, nullptr);
    const uint8_t frame[] = {0x07, 0xAB, 0xCD, 0x07, 0x31, 0x00, 0x01, 0xB0};
    EXPECT_EQ(h->write(frame, sizeof frame), int(sizeof frame));
    ASSERT_EQ(cp2110().written.size(), 1u);
    EXPECT_EQ(cp2110().written[0].size(), 64u);
    EXPECT_EQ(std::vector<uint8_t>(cp2110().written[0].begin(), cp2110().written[0].begin() + 8),
              std::vector<uint8_t>(frame, frame + 8));
    cp2110().writeFails = true;
    EXPECT_EQ(h->write(frame, sizeof frame), -1);
    EXPECT_TRUE(h->lastError().startsWith(QStringLiteral("write failed"))) << h->lastError().toStdString();
}

// The backend pads the 10 bytes to the device's 64 going out and reads 64 back, returning only the
// 10 asked for.
TEST_F(WinBackendTest, FeatureReportsGoOutWholeAndComeBackCut) {
    make();
    auto h = backend->open(q(kCp2110Path));
    ASSERT_NE(h, nullptr);
    // The CP2110's UART configuration: report 0x50, 19200 8N1.
    const uint8_t set[] = {0x50, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
    EXPECT_EQ(h->sendFeature(set, sizeof set), int(sizeof set));
    EXPECT_EQ(cp2110().features[0x50].size(), 64u);
    uint8_t got[10] = {0x50};
    EXPECT_EQ(h->getFeature(got, sizeof got), int(sizeof got));
    EXPECT_EQ(std::vector<uint8_t>(got, got + 10), std::vector<uint8_t>(set, set + 10));
    uint8_t unknown[4] = {0x77};
    EXPECT_EQ(h->getFeature(unknown, sizeof unknown), -1);
    EXPECT_TRUE(h->lastError().startsWith(QStringLiteral("get feature failed")));
}

// A hold opens without sharing; the fake then refuses any further open with access from outside
// the duplicated handle.
TEST_F(WinBackendTest, TheHoldKeepsOtherProgramsOutWhileThisProcessStillOpens) {
    make();
    OpenError err = OpenError::None;
    auto hold = backend->hold(q(kCp2110Path), &err);
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(err, OpenError::None);
    // A second hold in this process: held.
    EXPECT_EQ(backend->hold(q(kCp2110Path), &err), nullptr);
    EXPECT_EQ(err, OpenError::Held);
    // This process's own open duplicates the held handle (an open of its own would be refused).
    auto h = backend->open(q(kCp2110Path), &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(err, OpenError::None);
    h.reset();
    hold.reset();
    EXPECT_TRUE(fake.handles.empty()) << "the hold's handle is closed with it";
    // Another program holding it: a hold says held, an open busy.
    cp2110().otherProcessHolds = true;
    EXPECT_EQ(backend->hold(q(kCp2110Path), &err), nullptr);
    EXPECT_EQ(err, OpenError::Held);
    EXPECT_EQ(backend->open(q(kCp2110Path), &err), nullptr);
    EXPECT_EQ(err, OpenError::Busy);
}

TEST_F(WinBackendTest, OpenErrorsAreToldApart) {
    make();
    struct Case {
        const char* what;
        std::function<void(FakeDevice&)> setUp;
        QString path;
        OpenError expected;
    };
    const std::vector<Case> cases = {
        {"not present", [](FakeDevice& d) { d.present = false; }, q(kCp2110Path), OpenError::NotFound},
        {"no such path", [](FakeDevice&) {}, QStringLiteral("\\\\?\\hid#none"), OpenError::NotFound},
        {"empty path", [](FakeDevice&) {}, QString(), OpenError::NotFound},
        {"access denied", [](FakeDevice& d) { d.accessDenied = true; }, q(kCp2110Path),
         OpenError::PermissionDenied},
    };
    // Each case restores the device afterwards so no case leaks its flag into the next.
    for (const Case& c : cases) {
        FakeDevice saved = cp2110();
        c.setUp(cp2110());
        OpenError err = OpenError::None;
        EXPECT_EQ(backend->open(c.path, &err), nullptr) << c.what;
        EXPECT_EQ(err, c.expected) << c.what;
        cp2110() = saved;
    }
}

// Removal is reported with the entry remembered from the earlier listing, which is why enumerate
// runs first.
TEST_F(WinBackendTest, ABridgePulledDuringAReadFailsItAndIsReportedRemovedOnce) {
    make();
    ASSERT_EQ(backend->enumerate().size(), 2u); // remembers what it listed
    QSignalSpy removed(backend.get(), &Backend::removed);
    auto h = backend->open(q(kCp2110Path));
    ASSERT_NE(h, nullptr);
    uint8_t buf[8];
    EXPECT_EQ(h->read(buf, sizeof buf, 10), 0); // pending
    {
        std::lock_guard lock(fake.mutex);
        cp2110().present = false;
        fake.serve(); // the pending read ends with "device not connected"
    }
    EXPECT_EQ(h->read(buf, sizeof buf, 1000), -1);
    EXPECT_FALSE(h->lastError().isEmpty());
    // Reads keep failing: the device counts as gone, once.
    for (int i = 0; i < 20 && removed.isEmpty(); ++i) {
        h->read(buf, sizeof buf, 10);
        QTest::qWait(10);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return removed.count() >= 1; }, 2000));
    // The extra wait lets any second report arrive so a duplicate would be caught.
    QTest::qWait(50);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).value<InterfaceInfo>().path, q(kCp2110Path));
}

// Closing must cancel the pending read, since the fake close leaves pending reads alone, and close
// every handle it opened.
TEST_F(WinBackendTest, ClosingAHandleWithAReadPendingCancelsItAndClosesEverything) {
    make();
    auto h = backend->open(q(kCp2110Path));
    ASSERT_NE(h, nullptr);
    uint8_t buf[8];
    EXPECT_EQ(h->read(buf, sizeof buf, 10), 0);
    EXPECT_EQ(fake.pending.size(), 1u);
    h.reset();
    EXPECT_TRUE(fake.pending.empty());
    EXPECT_TRUE(fake.handles.empty());
}
