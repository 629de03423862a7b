// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tab-separated text log (.xls, .txt and any other name): its header and row
// lines, and saving and loading a whole table in that form.

#include "fileprogress.h"
#include "fileresult.h"
#include "readingtable.h"

#include <QStringList>

class QFile;

namespace km {

namespace logio {
class ReadProgress;
}

// A line of a text log longer than this fails the load (a valid line is far shorter).
inline constexpr qsizetype kMaxTextLine = 64 * 1024;

// A text log's header line and one of its rows, without the line end, as Save writes them
// (journals that write a row at a time produce the same file).
QByteArray TextLogHeader(const QStringList& titles = TReadingTable::columnTitles());
void AppendTextLogRow(QByteArray& out, const TReadingTable& t, qsizetype row);

void SplitText(QStringView line, QChar delimiter, QStringList& list);

// titles: the grid's column titles in its order (the header line).
FileResult saveTextLog(const TReadingTable& t, const QString& fileName, const QStringList& titles,
                       const FileProgress& progress = {});
// Appends the file's rows; f is open for reading. A byte-order mark picks the
// encoding, otherwise the bytes are the code page. A stopped read returns cancelled, keeping
// the rows taken so far.
// The first line is the header unless its first piece is a number. Blank lines are skipped; an
// end-of-file mark (0x1A) at the start of a line ends the file. A last line without its line
// end and with fewer than five pieces was cut short while being written: it is left out with
// a note, and so is anything but blanks after an end-of-file mark. Characters the code page
// lacks load as '?', counted in a note.
FileResult loadTextLog(QFile& f, TReadingTable& t, logio::ReadProgress& progress);

} // namespace km
