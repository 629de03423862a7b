// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Our own HID-to-UART library layer for the Silicon Labs CP2110, with the calls the
// CP2110 device class expects (HidUart_*), speaking the chip's public HID report
// interface over the HID seam:
//  - data: interrupt reports whose ID is the byte count (1..63), [n][d0..dn-1];
//  - 0x41 UART enable (set to 1 on open, 0 on close), 0x46 version (part 0x0A required),
//    0x50 UART configuration (baud big-endian, then parity, flow, data bits, stop bits),
//    0x43 purge FIFOs;
//  - time-outs are host-side only.
// Every call returns a status; 0 is success.

#include "hidseam.h"

#include <cstdint>

using HID_UART_STATUS = int32_t;
struct HidUartDevice;
using HID_UART_DEVICE = HidUartDevice*;

inline constexpr HID_UART_STATUS HID_UART_SUCCESS = 0x00;
inline constexpr HID_UART_STATUS HID_UART_DEVICE_NOT_FOUND = 0x01;
inline constexpr HID_UART_STATUS HID_UART_INVALID_HANDLE = 0x02;
inline constexpr HID_UART_STATUS HID_UART_INVALID_DEVICE_OBJECT = 0x03;
inline constexpr HID_UART_STATUS HID_UART_INVALID_PARAMETER = 0x04;
inline constexpr HID_UART_STATUS HID_UART_INVALID_REQUEST_LENGTH = 0x05;
inline constexpr HID_UART_STATUS HID_UART_READ_ERROR = 0x10;
inline constexpr HID_UART_STATUS HID_UART_WRITE_ERROR = 0x11;
inline constexpr HID_UART_STATUS HID_UART_READ_TIMED_OUT = 0x12;
inline constexpr HID_UART_STATUS HID_UART_WRITE_TIMED_OUT = 0x13;
inline constexpr HID_UART_STATUS HID_UART_DEVICE_IO_FAILED = 0x14;
inline constexpr HID_UART_STATUS HID_UART_DEVICE_ACCESS_ERROR = 0x15;
inline constexpr HID_UART_STATUS HID_UART_DEVICE_NOT_SUPPORTED = 0x16;
inline constexpr HID_UART_STATUS HID_UART_UNKNOWN_ERROR = 0xFF;

// GetString options.
inline constexpr uint32_t HID_UART_GET_VID_STR = 1;
inline constexpr uint32_t HID_UART_GET_PID_STR = 2;
inline constexpr uint32_t HID_UART_GET_PATH_STR = 3;
inline constexpr uint32_t HID_UART_GET_SERIAL_STR = 4;
inline constexpr uint32_t HID_UART_GET_MANUFACTURER_STR = 5;
inline constexpr uint32_t HID_UART_GET_PRODUCT_STR = 6;
// Bytes GetString may write, terminator included.
inline constexpr uint32_t HID_UART_DEVICE_STRLEN = 260;

// Line settings as the chip encodes them.
inline constexpr uint8_t HID_UART_FIVE_DATA_BITS = 0, HID_UART_SIX_DATA_BITS = 1,
                         HID_UART_SEVEN_DATA_BITS = 2, HID_UART_EIGHT_DATA_BITS = 3;
inline constexpr uint8_t HID_UART_NO_PARITY = 0, HID_UART_ODD_PARITY = 1, HID_UART_EVEN_PARITY = 2,
                         HID_UART_MARK_PARITY = 3, HID_UART_SPACE_PARITY = 4;
inline constexpr uint8_t HID_UART_SHORT_STOP_BIT = 0, HID_UART_LONG_STOP_BIT = 1;
inline constexpr uint8_t HID_UART_NO_FLOW_CONTROL = 0, HID_UART_RTS_CTS_FLOW_CONTROL = 1;

// Defaults before SetTimeouts.
inline constexpr uint32_t HID_UART_DEFAULT_READ_TIMEOUT_MS = 1000;
inline constexpr uint32_t HID_UART_DEFAULT_WRITE_TIMEOUT_MS = 1000;
inline constexpr uint32_t HID_UART_MAX_READ_SIZE = 32768;
inline constexpr uint32_t HID_UART_MAX_WRITE_SIZE = 4096;

// Devices with this VID/PID (0 matches any).
HID_UART_STATUS HidUart_GetNumDevices(uint32_t* numDevices, uint16_t vid, uint16_t pid);
// One of the device's texts (options above), zero-terminated 8-bit text of at most
// HID_UART_DEVICE_STRLEN bytes. Option 3 is the device path as the seam lists it.
HID_UART_STATUS HidUart_GetString(uint32_t deviceNum, uint16_t vid, uint16_t pid, char* deviceString,
                                  uint32_t options);
// Opens the deviceNum-th matching device, checks it is a CP2110 and enables its UART.
HID_UART_STATUS HidUart_Open(HID_UART_DEVICE* device, uint32_t deviceNum, uint16_t vid, uint16_t pid);
// Disables the UART and releases the device object; the reference is invalid afterwards.
// No other call on it may be in progress (the device class joins its read thread first).
HID_UART_STATUS HidUart_Close(HID_UART_DEVICE device);
// Cuts a read in progress short; when none is, the next read ends at once.
HID_UART_STATUS HidUart_CancelIo(HID_UART_DEVICE device);
// Waits until numBytesToRead bytes have come or the read time-out has passed; then
// HID_UART_READ_TIMED_OUT with *numBytesRead the bytes delivered (not an error). Once bytes
// are held, the reports already queued are taken and the read ends (a reply is handed on as
// its last report arrives). A HidUart_CancelIo ends it at once; a HidUart_SetTimeouts
// meanwhile applies to it.
HID_UART_STATUS HidUart_Read(HID_UART_DEVICE device, uint8_t* buffer, uint32_t numBytesToRead,
                             uint32_t* numBytesRead);
// Ours, not the vendor's: HidUart_Read without a time-out before the first byte, for a reader
// that has nothing else to do (it wakes at a reply, a cancel or a failing device, never idly).
// Bytes held end it as they end HidUart_Read: once the reports already queued are taken.
HID_UART_STATUS HidUart_ReadUntilData(HID_UART_DEVICE device, uint8_t* buffer, uint32_t numBytesToRead,
                                      uint32_t* numBytesRead);
// Sends the bytes in reports of at most 63. Waits for the chip to take each report up to
// the write time-out, but never more than 30 ms (the caller may be the UI thread); then
// HID_UART_WRITE_TIMED_OUT, and while the chip holds that report further writes time out at once.
HID_UART_STATUS HidUart_Write(HID_UART_DEVICE device, const uint8_t* buffer, uint32_t numBytesToWrite,
                              uint32_t* numBytesWritten);
HID_UART_STATUS HidUart_FlushBuffers(HID_UART_DEVICE device, bool flushTransmit, bool flushReceive);
HID_UART_STATUS HidUart_GetUartConfig(HID_UART_DEVICE device, uint32_t* baudRate, uint8_t* dataBits,
                                      uint8_t* parity, uint8_t* stopBits, uint8_t* flowControl);
HID_UART_STATUS HidUart_SetUartConfig(HID_UART_DEVICE device, uint32_t baudRate, uint8_t dataBits,
                                      uint8_t parity, uint8_t stopBits, uint8_t flowControl);
HID_UART_STATUS HidUart_SetTimeouts(HID_UART_DEVICE device, uint32_t readTimeout, uint32_t writeTimeout);
HID_UART_STATUS HidUart_GetTimeouts(HID_UART_DEVICE device, uint32_t* readTimeout, uint32_t* writeTimeout);

// Why the last HidUart_Open of this thread could not open the device (e.g. no permission).
km::hid::OpenError HidUart_LastOpenError();
