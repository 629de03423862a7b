// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The station database's rows as `km305 history` writes them (text, CSV, JSON lines) and as
// a workbook: one formatting for the command and the window's History view, so a file saved
// from either holds the same bytes for the same rows.

#include "fileprogress.h"
#include "fileresult.h"
#include "historyrows.h"

#include <QString>
#include <QStringList>

#include <span>

namespace km {

enum class HistoryFormat { Text, Csv, JsonLines, Xlsx };

// The columns' names, in the order text, CSV and the workbook show them.
const QStringList& historyHeader();
// A row's fields under those names; numbers in the shortest text that reads back the same.
QStringList historyColumns(const history::HistoryRow& row);

// The header line without its end: tab-separated for text, CSV; empty for JSON lines.
QString historyHeaderLine(HistoryFormat format);
// One row as a line without its end (text, CSV, JSON lines).
QString historyLine(const history::HistoryRow& row, HistoryFormat format);

// By the file's name: .csv, .jsonl (or .json), .xlsx; anything else tab-separated text.
HistoryFormat historyFormatForFile(const QString& fileName);

// The rows to fileName through SafeFile (an old file is replaced only by a complete new one):
// the header, then a line per row ending in LF, as `km305 history --output` writes it.
FileResult saveHistory(std::span<const history::HistoryRow> rows, HistoryFormat format,
                       const QString& fileName, const FileProgress& progress = {});

} // namespace km
