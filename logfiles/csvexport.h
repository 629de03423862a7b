// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The reading table as CSV (RFC 4180, UTF-8, CRLF), for spreadsheets and scripts.
//
// Columns: the table's five (NO, Time, MainValue, MainUnit, SubValue) and the
// reading in ohms (empty when the display held no number); Verdict (PASS, FAIL, or
// empty for a row the limits could not judge) when limits are set; Device after them
// when the options name one. Time is written as
// ISO 8601 local time ("2024-03-05T14:07:09") whenever the stored text can be
// read as a date and time; no UTC offset is added, because a loaded file does
// not say in which zone it was recorded. A text holding only a time of day is
// combined with the date the caller supplies (if any). Any other text is kept
// as it is rather than guessed at.

#include "fileprogress.h"

#include <QAbstractItemModel>
#include <QDate>
#include <QFile>
#include <QString>
#include <QStringList>

namespace km {

struct CsvRow {
    QString no;
    QString time;
    QString mainValue;
    QString mainUnit;
    QString subValue;
    QString verdict; // written only with CsvOptions::verdict
};

struct CsvOptions {
    QDate dateForTimeOnly; // combined with texts that hold only a time of day
    bool byteOrderMark = false;
    QString device;       // non-empty: a trailing Device column holding it, for files of several meters
    bool verdict = false; // a Verdict column after ValueOhm (a reading table's own limits set it too)
};

// The header line's fields.
QStringList csvHeader();

// One field, quoted when it holds a comma, quote, CR or LF, or starts or ends
// with a blank (so trimming readers keep the display's right alignment).
QString csvField(QStringView text);

// Stored time text -> ISO 8601, or the text unchanged when it is neither
// "yyyy-mm-dd hh:mm:ss" (any single separator in the time) nor, with a date
// given, a bare "hh:mm:ss".
QString isoTimestamp(QStringView stored, const QDate& dateForTimeOnly = {});

// One record of any fields: each as csvField writes it, commas between, CRLF, in UTF-8.
QByteArray csvRecord(const QStringList& fields);
// The same record without its line end, as text (for a stream that ends its own lines).
QString csvRecordText(const QStringList& fields);

// The header line (with CRLF), without a byte-order mark.
QByteArray csvHeaderLine(const CsvOptions& options = {});

// One complete CSV line (with CRLF) for a row.
QByteArray csvLine(const CsvRow& row, const CsvOptions& options = {});

// Reads row `row` from a model whose columns 0..4 are NO, Time, MainValue,
// MainUnit, SubValue (and a reading table's verdict).
CsvRow csvRowFromModel(const QAbstractItemModel& model, int row);

// Whole-table export, written atomically (an old file is replaced only when
// the new one is complete). On failure returns false and sets *error.
bool exportCsv(const QAbstractItemModel& model, const QString& path, const CsvOptions& options = {},
               QString* error = nullptr, const FileProgress& progress = {});

// The same for the reading table, written from its stored bytes (exportCsv takes this way for
// a TReadingTable).
class TReadingTable;
bool exportTableCsv(const TReadingTable& table, const QString& path, const CsvOptions& options = {},
                    QString* error = nullptr, const FileProgress& progress = {});

} // namespace km
