// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The Win32 and hidapi calls the Windows HID backend makes, as one table: the system's own, or a test's
// scripted fake, so the backend's logic (listing, reads that wait on two events, whole reports, the
// exclusive hold, removal) runs under test without a device. Events and waits stay the system's: a
// fake completes an overlapped call by signalling its event, as the system does.
// Windows only: included by *_win.cpp files.

#include <windows.h>

#include <hidapi.h>

#include <cstdint>
#include <memory>

namespace km::hid {

class Backend;

// Report lengths as Windows gives them (with the report-ID byte), and the top-level usage.
struct WinHidCaps {
    int input = 0, output = 0, feature = 0;
    uint16_t usagePage = 0, usage = 0;
};

struct WinHidCalls {
    int (*hidInit)();
    void (*hidExit)();
    const wchar_t* (*hidError)();
    hid_device_info* (*enumerate)();
    void (*freeEnumeration)(hid_device_info*);
    HANDLE (*createFile)(const wchar_t* path, DWORD access, DWORD share, DWORD flags);
    BOOL (*closeHandle)(HANDLE h);
    BOOL (*duplicateHandle)(HANDLE from, HANDLE* to); // within this process, same access
    BOOL (*readFile)(HANDLE h, void* buf, DWORD len, OVERLAPPED* ol);
    BOOL (*writeFile)(HANDLE h, const void* buf, DWORD len, OVERLAPPED* ol);
    BOOL (*getOverlappedResult)(HANDLE h, OVERLAPPED* ol, DWORD* n, BOOL wait);
    BOOL (*cancelIoEx)(HANDLE h, OVERLAPPED* ol);
    DWORD (*getLastError)();
    BOOL (*getFeature)(HANDLE h, void* buf, ULONG len);
    BOOL (*setFeature)(HANDLE h, void* buf, ULONG len);
    BOOL (*caps)(HANDLE h, WinHidCaps* out); // HidD_GetPreparsedData + HidP_GetCaps
};

// The system's calls (hid.dll, kernel32, hidapi).
const WinHidCalls& systemWinHidCalls();

// A backend of its own over calls, for tests; the process's backend uses the system's calls.
std::unique_ptr<Backend> makeWinBackend(const WinHidCalls& calls);

} // namespace km::hid
