// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Turns one 23-byte display frame, given as 46 hex digits, into the LCD panel's properties.

#include "displaypanel.h"

#include <QString>
#include <functional>

namespace km {

constexpr int kDisplayFrameLen = 23;

// Byte i of a hex text: the pair at 2i, 2i+1; a missing or non-hex pair reads as 0.
int HexByteAt(const QString& hex, qsizetype i);

// Whether bytes 21 and 22 hold the sum commands carry: the sum of bytes 0 to 20, kept to
// 16 bits, high byte first. A meter may send frames without it.
bool DisplayFrameSumAgrees(const QString& frameHex46);

// "ABCD17..." as "AB CD 17 ...", the way the --trace file shows bytes.
QString HexFrameText(const QString& hex);

// A display character: 0 is a blank, anything else the Windows-1252 character.
QChar DisplayChar(int byte);

// Sets every panel property from the frame, then raises onReadingDecoded once.
// A length byte other than 23 changes nothing. Returns whether the frame was decoded.
bool DecodeDisplayFrame(const QString& frameHex46, IDisplayPanel& panel,
                        const std::function<void()>& onReadingDecoded = {});

} // namespace km
