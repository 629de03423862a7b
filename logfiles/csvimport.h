// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reading back the CSV this program writes (csvexport.h): RFC 4180, UTF-8 with or without a
// byte-order mark, a header line naming the columns. Journals a killed run left behind load
// through it, so a last row cut short while being written is told apart from a whole one.

#include "fileresult.h"
#include "readingtable.h"

#include <QChar>
#include <QString>
#include <QStringView>

class QFile;

namespace km {

namespace logio {
class ReadProgress;
}

// A CSV record longer than this (line breaks quoted inside it included) fails the load.
inline constexpr qsizetype kMaxCsvLine = 64 * 1024;

// The time text the table stored for a CSV's: the export's "2024-03-05T14:07:09" goes back to
// "2024-03-05 14:07:09", with timeSeparator between hours, minutes and seconds; any other
// text is kept as it is.
QString storedTime(QStringView csvTime, QChar timeSeparator);

// Appends the file's rows; f is open for reading. Columns are matched by the header's names
// (a column's name or grid title, in any case); others, such as ValueOhm and Device, are
// passed over; a header naming none of them fails, unless its first field is a number (a file
// without a header, columns in the export's order). Blank lines are skipped. A last record
// without its line end that is short of the header's columns, inside an unterminated quote
// or cut inside a character was cut while being written: it is left out with a note.
// Characters the code page lacks load as '?', counted in a note. A stopped read returns
// cancelled, keeping the rows taken so far.
FileResult loadCsvLog(QFile& f, TReadingTable& t, logio::ReadProgress& progress, QChar timeSeparator);

} // namespace km
