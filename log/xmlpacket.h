#pragma once
// The table's XML data packet (.xml): writing it, and reading one back with its
// change log applied, safely against hostile files.

#include "fileresult.h"
#include "readingtable.h"

class QFile;

namespace km {

// Element nesting a data packet may use.
inline constexpr int kMaxXmlDepth = 16;
// Input a single packet token (element with its attributes, text run) may span.
inline constexpr qsizetype kMaxXmlToken = 16 * 1024 * 1024;

FileResult saveXmlPacket(const TReadingTable& t, const QString& fileName);
// Appends the packet's rows; f is open for reading. The whole packet is read
// before the first row is added, so a malformed file adds nothing.
FileResult loadXmlPacket(QFile& f, TReadingTable& t);

} // namespace km
