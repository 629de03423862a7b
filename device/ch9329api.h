// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Our own library layer for the WCH CH9329 in custom-HID (transparent UART) mode, with the
// calls the CH9329 device class expects (CH9329*), over the HID seam:
//  - writes: 65-byte reports [0x00][L][L data bytes][zero padding], L at most 63; a longer
//    CH9329WriteData is sent as several such reports;
//  - reads: 64-byte reports [L][data], one report per CH9329ReadData; L = 0 is skipped;
//  - configuration: the chip's parameter block is not reachable over HID in a documented
//    way, so the 128-byte block is this layer's own record (layout below) plus a copy of
//    what the chip's 64-byte feature report holds. CH9329SetCFG keeps the record and sends
//    nothing to the chip: a Set Feature could rewrite the chip's flash.
// Handles are small positive numbers; -1 means none.

#include "hidseam.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A manual-reset event the caller hands to each read and write, as the vendor's calls
// take one. The layer resets it when the transfer starts and sets it when it has ended.
class CH9329Event {
public:
    explicit CH9329Event(bool signalled = true) : m_signalled(signalled) {}
    void set();
    void reset();
    bool isSet() const;
    // Waits until set; false when the time passed first.
    bool wait(int timeoutMs) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_signalled;
};
using CH9329EventHandle = CH9329Event*;

// The configuration block, 128 bytes:
//   0      1 when bytes 64..127 hold the chip's feature report, else 0
//   1..5   reserved, 0
//   6..9   UART baud rate, most significant byte first (0 = not known)
//   10..13 read time-out in ms, most significant byte first (informational)
//   14..17 write time-out in ms, most significant byte first (informational)
//   18..63 reserved, 0
//   64..127 the 64 data bytes of the chip's feature report, as read (never written back)
struct CH9329Cfg {
    std::array<uint8_t, 128> bytes{};
};
inline constexpr size_t CH9329_CFG_SIZE = 128;
inline constexpr int CH9329_INVALID_HANDLE = -1;
// A read places at most this many bytes (one report's data).
inline constexpr uint32_t CH9329_MAX_READ = 63;
inline constexpr uint32_t CH9329_MAX_CHUNK = 63;
inline constexpr uint32_t CH9329_DEFAULT_TIMEOUT_MS = 1000;

// Prepares the layer; always succeeds (there is nothing to load on this platform).
bool CH9329DllInt();
// Opens a HID interface by path; -1 when it cannot (an empty or null path always fails).
int CH9329OpenDevicePath(const char* path);
void CH9329CloseDevice(int handle);
// Ends a CH9329ReadData in progress on this handle at once (it returns true, *len 0);
// when none is, the next one ends at once.
void CH9329CancelIo(int handle);
// Waits up to the read time-out for one input report and places its data (at most
// CH9329_MAX_READ bytes) at buffer, the count in *len. The value in *len on entry is
// not used. True also when the time-out passed with nothing (then *len is 0); false
// for a bad handle or a failing device. A CH9329SetTimeOut meanwhile applies to it.
bool CH9329ReadData(int handle, void* buffer, uint32_t* len, CH9329EventHandle event);
// Ours, not the vendor's: CH9329ReadData without the time-out, for a reader that has nothing
// else to do; it ends at a report with data, a CH9329CancelIo or a failing device.
bool CH9329ReadDataUntilData(int handle, void* buffer, uint32_t* len, CH9329EventHandle event);
// Sends len bytes (1 or more) in reports of at most 63; false when one could not be sent
// or was not taken within the write time-out (capped at 30 ms: the caller may be the UI
// thread). While the chip holds a report, further writes fail at once.
bool CH9329WriteData(int handle, const void* buffer, uint32_t len, CH9329EventHandle event);
// Fills the 128-byte block (layout above); false only for a bad handle.
bool CH9329GetCFG(int handle, uint8_t* cfg);
// Records the baud rate of the block for this handle. Nothing is sent to the chip; its
// UART keeps the speed it was programmed with. False for a bad handle.
bool CH9329SetCFG(int handle, CH9329Cfg cfg);
// Read and write time-outs of every handle, in ms.
void CH9329SetTimeOut(uint32_t readTimeout, uint32_t writeTimeout);

// Why the last CH9329OpenDevicePath of this thread failed (e.g. no permission).
km::hid::OpenError CH9329LastOpenError();
