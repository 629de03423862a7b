// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The reading table as an Office Open XML workbook (.xlsx), written by libxlsxwriter:
// a "Readings" sheet with typed cells (NO and the displays' numbers as numbers, Time as
// a date-time, the value in ohms, the verdicts), its header row frozen in view and its
// columns as wide as their contents, and a "Statistics" sheet with the SPC figures.
// The library writes a file of its own in a private folder; its bytes then reach the
// target through SafeFile like every other save.

#include "fileprogress.h"
#include "fileresult.h"
#include "historyrows.h"
#include "readingtable.h"

#include <QString>

#include <span>

namespace km {

// Rows a sheet holds below its header.
inline constexpr qsizetype kXlsxMaxRows = 1048575;

FileResult saveXlsx(const TReadingTable& table, const QString& fileName, const FileProgress& progress = {});

// The station database's rows on a "History" sheet, in the columns `km305 history` writes.
FileResult saveHistoryXlsx(std::span<const history::HistoryRow> rows, const QString& fileName,
                           const FileProgress& progress = {});

} // namespace km
