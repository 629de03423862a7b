// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// HID report descriptors and interface records of the emulated bridges.

#include "hidseam.h"

#include <cstdint>
#include <vector>

namespace km::sim {

// Vendor-defined collection with numbered reports: data IDs 1..63 (input and output, the
// ID is the byte count) and the CP2110's whole set of feature reports, 0x40-0x47, 0x50-0x52
// and 0x60-0x66 with the string reports' 63 bytes, so its feature report length is 64.
std::vector<uint8_t> cp2110ReportDescriptor();
// Vendor-defined collection (usage page 0xFFA0) without report IDs: 64-byte input, output
// and feature reports, so the Windows-style feature report length is 65.
std::vector<uint8_t> ch9329ReportDescriptor();

// Records as the simulated backend lists them (path left empty: the backend names it).
hid::InterfaceInfo cp2110Interface(uint16_t vid, uint16_t pid, const QString& serial);
hid::InterfaceInfo ch9329Interface(uint16_t vid, uint16_t pid, const QString& serial);
// A composite CH9329's other interfaces: a boot keyboard and a mouse, same IDs, no feature report.
std::vector<uint8_t> keyboardReportDescriptor();
std::vector<uint8_t> mouseReportDescriptor();
hid::InterfaceInfo ch9329KeyboardInterface(uint16_t vid, uint16_t pid, const QString& serial);
hid::InterfaceInfo ch9329MouseInterface(uint16_t vid, uint16_t pid, const QString& serial);

} // namespace km::sim
