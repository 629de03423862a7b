// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Windows-1252, the 8-bit code page of the log files and of the table's texts.
// Our own small codec: Qt 6 offers no Windows code pages without ICU.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <vector>

namespace km::cp1252 {

// Byte -> Unicode code point. The five unassigned bytes map to the C1 control
// of the same value, as Windows does, so every byte survives a round trip.
char16_t toUnicode(unsigned char b);

// Code point -> byte, '?' when the code page has no such character.
unsigned char fromUnicode(char32_t c);

QString decode(QByteArrayView bytes);

// One byte per code point (a surrogate pair gives one '?').
QByteArray encode(QStringView text);

// Appends the encoding of text to out, at most maxChars bytes; returns the count written.
qsizetype encodeInto(QStringView text, QByteArray& out, qsizetype maxChars = -1);

// As above, also appending to unmapped the index in out of each '?' that stands for a
// character the code page lacks (a load says how many it had to replace).
qsizetype encodeInto(QStringView text, QByteArray& out, qsizetype maxChars, std::vector<qsizetype>& unmapped);

// Characters among the first maxChars that the code page lacks.
qsizetype countUnmapped(QStringView text, qsizetype maxChars = -1);

} // namespace km::cp1252
