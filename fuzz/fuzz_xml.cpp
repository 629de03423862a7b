// SPDX-License-Identifier: GPL-3.0-or-later
// The XML data-packet loader on arbitrary file contents; what it loads must survive
// a save and a second load.

#include "fuzz_logfile.inc"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kmfuzz::loadAndRoundTrip(data, size, "in.xml");
}
