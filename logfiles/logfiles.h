// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Log files of the reading table: the one entry point that picks tab-separated
// text (.xls, .txt and any other name) or the XML data packet (.xml) by the
// file's name, and on opening also CSV (.csv). Pure functions: the caller shows the messages.

#include "csvimport.h"
#include "fileprogress.h"
#include "fileresult.h"
#include "readingtable.h"
#include "textlog.h"
#include "xlsxexport.h"
#include "xmlpacket.h"

#include <QString>
#include <QStringList>

namespace km {

enum class LogFormat { Text, Xml, Xlsx };

struct SaveTarget {
    QString fileName; // ".xls" appended when the extension is not one of ours
    LogFormat format;
};

// Save's choice of format and name: run1.csv -> run1.csv.xls (text), a.XML -> a.XML (packet),
// b.xlsx -> b.xlsx (workbook, written only; opening one is refused).
SaveTarget resolveSaveTarget(const QString& fileName);

// The lower-case extension with its dot, from the last dot of the last path element; empty when none.
QString lowerExtension(const QString& fileName);

// Save. titles: the grid's column titles in its order (the header line of text files).
FileResult DBToFiles(const TReadingTable& dbsource, const QString& targetFile,
                     const QStringList& titles = TReadingTable::columnTitles(),
                     const FileProgress& progress = {});

// Open: appends the file's rows, keeping their numbers. On failure the rows added
// before it stay and the row being filled is discarded. A load the progress callback
// stops while the file is being read leaves cds as it was (not cleared either); once
// the file is read, the rows go in without stopping. A .csv file (any case) is read as
// the CSV export writes it, its times back in the form this machine logs them. What the
// load left out or changed is in the result's notes, also on success.
FileResult AnyToCds(const QString& fileName, TReadingTable& cds, bool clearCds = false,
                    const FileProgress& progress = {});

// Load as Open, save as Save, or as the CSV export for a .csv name (the load's notes first).
// Writes nothing when the load fails. The reason is the line to show: the window's load
// failure text first when the load failed. The rows are judged against limits (a .csv or
// .xlsx carries the verdicts).
FileResult convertFile(const QString& in, const QString& out, const Limits& limits = {});

// The messages the window shows.
QString saveMessage(const FileResult& result);
inline constexpr const char* kLoadFailedText = "Failed to Load File!";
inline constexpr const char* kLoadFailedCaption = "Error";

} // namespace km
